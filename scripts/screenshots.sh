#!/usr/bin/env bash
# Renders every screen in its notable states at 700x760 and 640x600 into PNG files, taken
# from a real X screen (Xvfb) with ImageMagick's `import`.
# Usage: scripts/screenshots.sh OUT_DIR [BUILD_DIR]
# BUILD_DIR defaults to build-screenshots beside this repository's sources; the tool is
# built there with its own CMake hook, so no project CMake file needs to know about it.
set -euo pipefail

if [[ $# -lt 1 ]]; then
  echo "usage: $0 OUT_DIR [BUILD_DIR]" >&2
  exit 2
fi
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out_dir="$(mkdir -p "$1" && cd "$1" && pwd)"
build_dir="${2:-$root/build-screenshots}"

for tool in xvfb-run dbus-run-session import cmake; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_PROJECT_kalvido_INCLUDE="$root/scripts/screenshot_tool/hook.cmake" >/dev/null
cmake --build "$build_dir" --target kalvido-screenshots -j"${JOBS:-2}"

tool="$build_dir/screenshot_tool/kalvido-screenshots"
# A plain X server without a window manager: the window's top-left corner is the screen's.
dbus-run-session -- xvfb-run -a -s "-screen 0 1024x800x24 -dpi 96 -nolisten tcp" \
  env QT_QPA_PLATFORM=xcb "$tool" "$out_dir"

# --- The running window (application controller) --------------------------------------------
# The live status screen fed through the channels, every badge, and the controller's boxes.
"$root/scripts/screenshots_app.sh" "$out_dir" "$build_dir"
