#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Install what is missing, check the formatting, build, and run every test:
# the suites in a g++ Release build, the suites again under AddressSanitizer +
# UndefinedBehaviorSanitizer (Debug), the suites of a clang++ build of the
# default build type, and every fuzz target for a bounded time (FUZZ_SECONDS
# each, default 12). Every build treats warnings as errors (TARNIC_WERROR); a
# user's build does not. The builds are this script's own (build-test/,
# build-sanitize/, build-clang/, build-fuzz/): the user's build/ is left as
# it was, and the script fails if it is not.
set -euo pipefail
cd "$(dirname "$0")/.."

# what identifies the user's build: its cache and build files, their sizes and times
user_build() { stat -c '%n %s %Y' build/CMakeCache.txt build/build.ninja build/Makefile 2>/dev/null || true; }
user_build_before=$(user_build)

jobs=$(nproc)

scripts/deps.sh --test

# ccache for every build (scripts/fuzz.sh's too): paths relative to the
# clone, so that a fresh clone of the same sources hits an earlier one's cache
launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR=1

# each step's time, listed at the end
times=""
step_name="" step_start=$SECONDS
step() {
	[ -z "$step_name" ] || times+="$(printf '%5d s  %s' $((SECONDS - step_start)) "$step_name")"$'\n'
	step_name="$*" step_start=$SECONDS
	printf '\n==> %s\n' "$*"
}

# the skipped tests of each build, with their reasons, listed at the end
skips=""
note_skips() { skips+="$(printf '%s:\n%s' "$1" "$(scripts/skipped.sh "$1" || true)")"$'\n'; }

step "format"
find src tests bench fuzz examples -name '*.h' -o -name '*.cc' | xargs clang-format --dry-run --Werror

step "build (g++, Release)"
# (the /usr prefix, as packages have it: Debian's multiarch libdir, in the build tree too)
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DTARNIC_WERROR=ON \
	"${launcher[@]}" >/dev/null
cmake --build build-test -j "$jobs"

step "tests"
ctest --test-dir build-test --output-on-failure -j "$jobs"
note_skips build-test

step "benchmarks, briefly (bench/compare --quick: they run; no figure is checked)"
bench/compare --quick --build build-test

step "build with sanitizers"
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNIC_SANITIZE=ON \
	-DTARNIC_BENCH=OFF -DTARNIC_WERROR=ON "${launcher[@]}" >/dev/null
cmake --build build-sanitize -j "$jobs"

step "tests with sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	ctest --test-dir build-sanitize --output-on-failure -j "$jobs"
note_skips build-sanitize

step "build with clang++ (default build type)"
cmake -S . -B build-clang -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
	-DTARNIC_BENCH=OFF -DTARNIC_WERROR=ON "${launcher[@]}" >/dev/null
cmake --build build-clang -j "$jobs"

step "tests with clang++"
TARNIC_LOAD_SHARE=4 ctest --test-dir build-clang --output-on-failure -j "$jobs"
note_skips build-clang

if [ -x scripts/fuzz.sh ]; then
	step "fuzz"
	scripts/fuzz.sh "${FUZZ_SECONDS:-12}"
fi

step "the user's build/ is as it was"
if [ "$(user_build)" != "$user_build_before" ]; then
	echo "test.sh: build/ changed while the tests ran:" >&2
	diff <(echo "$user_build_before") <(user_build) >&2 || true
	exit 1
fi

step "skipped tests, with their reasons"
printf '%s' "$skips"

step "time each step took"
printf '%s' "$times"

step "all tests passed"
