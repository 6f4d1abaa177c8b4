#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Exit code = the tests' result.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"

# Tests run in a home folder of their own, so nothing lands in the user's, and with a
# private D-Bus session whose keyring is unlocked and already the default one (a fresh
# keyring folder would otherwise ask, through a prompt nobody answers, which to use).
TEST_HOME="$(mktemp -d "${TMPDIR:-/tmp}/kalvido-test-home.XXXXXX")"
trap 'rm -rf "$TEST_HOME"' EXIT
mkdir -p "$TEST_HOME/.local/share/keyrings"
printf login >"$TEST_HOME/.local/share/keyrings/default"
export HOME="$TEST_HOME" XDG_DATA_HOME="$TEST_HOME/.local/share" XDG_CONFIG_HOME="$TEST_HOME/.config"
export QT_QPA_PLATFORM=offscreen

cd "$BUILD_DIR"
dbus-run-session -- sh -c \
    'printf kalvido-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; \
     ctest --output-on-failure --timeout 600 -j 2'
