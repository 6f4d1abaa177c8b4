#!/usr/bin/env bash
# Photographs the running program's window: the live status screen fed through the log and
# status channels, with every status badge, and the boxes that the controller shows.
# Usage: scripts/screenshots_app.sh OUT_DIR [BUILD_DIR]   (scripts/screenshots.sh calls it)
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

cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKALVIDO_BUILD_TESTS=ON \
  -DCMAKE_PROJECT_kalvido_INCLUDE="$root/scripts/screenshot_app/hook.cmake" >/dev/null
cmake --build "$build_dir" --target kalvido-app-screenshots -j"${JOBS:-2}"

tool="$build_dir/screenshot_app/kalvido-app-screenshots"
dbus-run-session -- xvfb-run -a -s "-screen 0 1024x800x24 -dpi 96 -nolisten tcp" \
  env QT_QPA_PLATFORM=xcb "$tool" "$out_dir"
