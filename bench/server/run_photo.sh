#!/bin/sh
# Recall by pixels per module, false rows, excess "unparsed", reading order and processor
# time per photo of kalvido-server's recognition on a generated corpus of phone photos of
# sheets (server/tests/scripts/make_sheets.py --set photo): once on one core with one
# thread, then on two cores with two threads (the cores one sheet uses).
# Usage: bench/server/run_photo.sh [BUILD_DIR] [COUNT] [DRAW]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
count=${2:-40}
draw=${3:-20261216}
dir=$("$root/bench/server/corpus.sh" photo photo "$count" "$draw")
echo "corpus: $dir ($count photos, draw $draw)"
echo "one core, one thread:"
taskset -c 0 "$build/bench/server/bench_server_recognition" --list "$dir"
echo "two cores, two threads:"
exec taskset -c 0,1 "$build/bench/server/bench_server_recognition" --threads 2 "$dir"
