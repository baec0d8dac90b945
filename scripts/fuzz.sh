#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Build the libFuzzer targets of fuzz/ with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) in build-fuzz and run each for $1 seconds
# (default 12), seeded from its corpus (fuzz/corpus/TARGET; the XML reader's
# is tests/data/xml-corpus). Further arguments name the targets to run
# (default: all). New inputs go to build-fuzz/corpus/TARGET, crash
# reproducers to build-fuzz/artifacts; build-fuzz/fuzz-stats.txt gets the
# executions per target. Exits non-zero on any crash, leak, timeout or
# sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-12}
shift || true
build=build-fuzz
all_targets=(xml_node_fuzz path_fuzz dir_config_fuzz service_fuzz rfb_fuzz wayland_fuzz)
targets=("${@:-${all_targets[@]}}")

# ccache where installed (scripts/test.sh installs it)
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	-DTARNIC_FUZZ=ON -DTARNIC_TESTS=OFF -DTARNIC_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" --target "${targets[@]}"

mkdir -p "$build/artifacts"
: >"$build/fuzz-stats.txt"

for target in "${targets[@]}"; do
	seeds=fuzz/corpus/$target
	options=(-max_len=4096)
	case $target in
	xml_node_fuzz)
		seeds=tests/data/xml-corpus
		options=(-max_len=4096 -dict=fuzz/xml.dict)
		;;
	service_fuzz) options=(-max_len=2048) ;;
	esac
	mkdir -p "$build/corpus/$target"

	echo "fuzzing $target for ${seconds}s"
	log=$build/$target.log
	status=0
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
		"$build/bin/$target" \
		-max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 "${options[@]}" \
		-print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
		"$build/corpus/$target" "$seeds" >"$log" 2>&1 || status=$?
	runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
	echo "$target ${runs:-0} executions in ${seconds}s" | tee -a "$build/fuzz-stats.txt"
	if [ "$status" -ne 0 ]; then
		tail -n 60 "$log"
		echo "$target failed (status $status); reproducers in $build/artifacts"
		exit 1
	fi
done
