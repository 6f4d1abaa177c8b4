#!/bin/sh
# Makes DIR/legible.json with the independent readers, once per corpus.
# Usage: bench/server/judge.sh DIR
set -eu
here=$(cd "$(dirname "$0")" && pwd)
dir=$1
[ -f "$dir/legible.json" ] && exit 0
missing=""
for pkg in $(grep -v '^\s*#' "$here/packages.txt"); do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
        missing="$missing $pkg"
done
if [ -n "$missing" ]; then
    echo "the legible judge needs:$missing (apt-get install$missing)" >&2
    exit 1
fi
/usr/bin/python3 "$here/judge_legible.py" "$dir" | tail -1
