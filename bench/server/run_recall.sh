#!/bin/sh
# Recall (of all receipts and of the legible ones, as other makers' readers judge them),
# false rows, reading order and time per sheet of kalvido-server's recognition on a
# generated corpus of office-scanner look-alikes (server/tests/scripts/make_sheets.py
# --set corpus), then again with each recognition step switched off, on one core.
# Usage: bench/server/run_recall.sh [BUILD_DIR] [COUNT] [DRAW]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
count=${2:-120}
draw=${3:-20261215}
# A corpus is kept between runs, one per version of the generator.
dir=$("$root/bench/server/corpus.sh" corpus recall "$count" "$draw")
echo "corpus: $dir ($count files, draw $draw)"
# The speed target is per core: the benchmark is held to the first one.
exec taskset -c 0 "$build/bench/server/bench_server_recognition" --steps --list "$dir"
