#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Exit code = the tests' result.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"

# The credential-store test needs a Secret Service: give the run a private
# D-Bus session with an unlocked keyring. Tests that cannot reach one skip.
cd "$BUILD_DIR"
export QT_QPA_PLATFORM=offscreen
exec dbus-run-session -- sh -c \
    'printf kalvido-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; \
     ctest --output-on-failure --timeout 600 -j 2'
