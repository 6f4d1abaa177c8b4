#!/usr/bin/env bash
# Checks the Windows installer definition with Debian's makensis: it is compiled against a
# stand-in of the program's folder (empty files under the real names) into build/, which
# proves the script and its includes, not the program inside.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="${1:-$ROOT/build/windows-installer}"
STAGE="$OUT/stage"
rm -rf "$OUT"
mkdir -p "$STAGE/platforms"
: >"$STAGE/kalvido.exe"
: >"$STAGE/Qt6Core.dll"
: >"$STAGE/platforms/qwindows.dll"
cp "$ROOT/src/interface/gui/icon.png" "$STAGE/icon.png"
# An icon file makensis accepts: a 32x32 icon from the program's image.
convert "$ROOT/src/interface/gui/icon.png" -resize 32x32 "$STAGE/kalvido.ico"
makensis -V2 -DSTAGE="$STAGE" -DVERSION=0.1.0 -DOUTFILE="$OUT/kalvido-0.1.0-setup.exe" \
    "$ROOT/packaging/windows/kalvido.nsi"
echo "Installer definition compiles: $OUT/kalvido-0.1.0-setup.exe"
