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
# The account store's PostgreSQL cases must run here, never skip.
export KALVIDO_REQUIRE_POSTGRES=1

cd "$BUILD_DIR"
dbus-run-session -- sh -c \
    'printf kalvido-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; \
     ctest --output-on-failure --timeout 600 -j 2'

# The table and registry code reads files anyone may hand it: its tests run once more with
# AddressSanitizer and UndefinedBehaviorSanitizer, in a build folder of their own.
ASAN_BUILD_DIR="${ASAN_BUILD_DIR:-$ROOT/build-asan}"
SANITIZE="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S "$ROOT" -B "$ASAN_BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS="$SANITIZE" -DCMAKE_EXE_LINKER_FLAGS="$SANITIZE" \
    -DKALVIDO_BUILD_SERVER=OFF -DKALVIDO_BUILD_BENCH=OFF >/dev/null
cmake --build "$ASAN_BUILD_DIR" --target test_xlsx test_xls test_processing --parallel "$(nproc)"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1"
"$ASAN_BUILD_DIR/tests/test_xlsx"
"$ASAN_BUILD_DIR/tests/test_xls"
"$ASAN_BUILD_DIR/tests/test_processing" \
    --gtest_filter='ParseDate.*:ParseMoney.*:CsvRecord.*:TableFiles.*:SeenReceipts*'
