#!/bin/sh
# Makes a generated corpus for the recall benchmarks, once per version of the generator,
# judges it with the independent readers (judge.sh), and prints its folder.
# Usage: bench/server/corpus.sh SET NAME COUNT DRAW
#   SET: make_sheets.py's set (corpus, photo); the folder is
#   $TMPDIR/kalvido-NAME-COUNT-DRAW-VERSION.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
scripts="$here/../../server/tests/scripts"
set=$1 name=$2 count=$3 draw=$4
version=$(cat "$scripts/make_sheets.py" "$scripts/sheet_photo.py" | sha1sum | cut -c1-8)
dir=${TMPDIR:-/tmp}/kalvido-$name-$count-$draw-$version
if [ ! -f "$dir/manifest.json" ]; then
    /usr/bin/python3 "$scripts/make_sheets.py" "$dir" --set "$set" --count "$count" \
        --draw "$draw" >&2
fi
"$here/judge.sh" "$dir" >&2
echo "$dir"
