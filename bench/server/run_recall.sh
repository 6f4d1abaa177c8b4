#!/bin/sh
# Recall, false rows, reading order and time per sheet of kalvido-server's recognition on a
# generated corpus of office-scanner look-alikes (server/tests/scripts/make_sheets.py --set
# corpus), then again with each recognition step switched off, on one core.
# Usage: bench/server/run_recall.sh [BUILD_DIR] [COUNT] [SEED]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
count=${2:-120}
seed=${3:-20261215}
dir=${TMPDIR:-/tmp}/kalvido-recall-$count-$seed
if [ ! -f "$dir/manifest.json" ]; then
    /usr/bin/python3 "$root/server/tests/scripts/make_sheets.py" "$dir" --set corpus \
        --count "$count" --seed "$seed"
fi
echo "corpus: $dir ($count files, seed $seed)"
# The speed target is per core: the benchmark is held to the first one.
exec taskset -c 0 "$build/bench/server/bench_server_recognition" --steps --list "$dir"
