#!/usr/bin/env bash
# Build the XML reader's fuzzer with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) in build-fuzz and run it for $1 seconds
# (default 60), seeded from tests/data/xml-corpus. New inputs go to
# build-fuzz/corpus, crash reproducers to build-fuzz/artifacts. Exits non-zero
# on any crash, leak, timeout or sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build=build-fuzz

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	-DTARNIC_FUZZ=ON -DTARNIC_TESTS=OFF -DTARNIC_BENCH=OFF >/dev/null
cmake --build "$build" --target xml_node_fuzz

mkdir -p "$build/corpus" "$build/artifacts"

echo "fuzzing the XML reader for ${seconds}s"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	"$build/bin/xml_node_fuzz" \
	-max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
	-dict=fuzz/xml.dict -print_final_stats=1 -artifact_prefix="$build/artifacts/" \
	"$build/corpus" tests/data/xml-corpus
