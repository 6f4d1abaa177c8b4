#!/bin/sh
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs one of them for a given time from generated starting inputs.
#
#   bench/fuzz/run.sh TARGET SECONDS [BUILD_DIR]
#
# TARGET is zip, sheet, workbook or jpeg. New inputs collect in BUILD_DIR/corpus-TARGET; crashes,
# leaks and timeouts land in BUILD_DIR/findings-TARGET. Memory is capped at 2 GiB and one
# input at 10 seconds, so a bomb or a hang shows as a finding, not as a stuck machine.
set -eu
target=${1:?usage: run.sh zip|sheet|workbook|jpeg SECONDS [BUILD_DIR]}
seconds=${2:?usage: run.sh zip|sheet|workbook|jpeg SECONDS [BUILD_DIR]}
here="$(cd "$(dirname "$0")" && pwd)"
build=${3:-"$here/../../build-fuzz"}

cmake -S "$here" -B "$build" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_COMPILER_LAUNCHER="$(command -v ccache || true)" >/dev/null
cmake --build "$build" --target "fuzz_$target" -j2 >/dev/null

starting="$build/starting-$target"
corpus="$build/corpus-$target"
findings="$build/findings-$target"
rm -rf "$starting"
mkdir -p "$starting" "$corpus" "$findings"
if [ "$target" = jpeg ]; then
    cmake --build "$build" --target make_jpeg_inputs -j2 >/dev/null
    "$build/make_jpeg_inputs" "$starting"
else
    /usr/bin/python3 "$here/make_inputs.py" "$target" "$starting"
fi

export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
"$build/fuzz_$target" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=2048 \
    -timeout=10 -max_len=262144 -print_final_stats=1 -artifact_prefix="$findings/" \
    "$corpus" "$starting"
