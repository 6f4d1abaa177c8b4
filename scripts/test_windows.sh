#!/usr/bin/env bash
# Builds the core libraries (no Qt) and their tests for 64-bit Windows with mingw-w64 and
# runs every test binary under Wine. Exit code = the tests' result.
#
# The libraries they need are built once from Debian's source packages (windows_deps.sh)
# into build/windows-deps. Tests that hand our files to readers on Linux (python3 with
# openpyxl and xlrd, LibreOffice) run twice: the first run leaves each file and command in
# build/windows/readers, this script runs the commands here, and the second run of those
# tests gets the readers' answers.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
WIN_BUILD_DIR="${WIN_BUILD_DIR:-$ROOT/build/windows}"
DEPS_DIR="${KALVIDO_WINDOWS_DEPS:-$ROOT/build/windows-deps}"
JOBS="${JOBS:-$(nproc)}"
TESTS=(test_common test_settings test_service test_xls test_xlsx test_processing test_intake)

# The Linux packages (the readers among them), then the cross tools and Wine.
source "$ROOT/scripts/setup.sh" --packages-only
missing=()
while read -r pkg; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$pkg")
    fi
done < <(grep -v '^\s*#' "$ROOT/scripts/packages_windows.txt" | grep -v '^\s*$')
if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

bash "$ROOT/scripts/windows_deps.sh" "$DEPS_DIR"

# A Wine prefix of our own, without the .NET and HTML engines nobody here needs.
export WINEPREFIX="$WIN_BUILD_DIR/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
unset DISPLAY
mkdir -p "$WIN_BUILD_DIR"
if [ ! -e "$WINEPREFIX/system.reg" ]; then
    echo "Preparing the Wine prefix $WINEPREFIX"
    wine wineboot --init >/dev/null 2>&1 || true
    wineserver -w
fi

cmake -S "$ROOT" -B "$WIN_BUILD_DIR" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
    -DKALVIDO_WINDOWS_DEPS="$DEPS_DIR" -DKALVIDO_CORE_ONLY=ON \
    -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null
nice cmake --build "$WIN_BUILD_DIR" --parallel "$JOBS" --target "${TESTS[@]}" program_dir_probe

READERS="$WIN_BUILD_DIR/readers"
RESULTS="$WIN_BUILD_DIR/results"
rm -rf "$READERS" "$RESULTS"
mkdir -p "$READERS" "$RESULTS"
TEST_HOME="$(mktemp -d "${TMPDIR:-/tmp}/kalvido-wine-home.XXXXXX")"
trap 'rm -rf "$TEST_HOME"' EXIT

run_binary() {  # name mode [filter]
    local name="$1" mode="$2" filter="${3:-*}"
    # Tests start in the build folder: Wine shows it as a Z: path, and so do the source
    # folders the tests read their data from.
    mkdir -p "$READERS/$name"
    (cd "$WIN_BUILD_DIR/tests" &&
        KALVIDO_READERS="$(winepath -w "$READERS/$name")" KALVIDO_READERS_MODE="$mode" timeout 1200 wine "$name.exe" --gtest_filter="$filter" \
            --gtest_output="xml:$(winepath -w "$RESULTS/$name.$mode.xml")" \
            >"$RESULTS/$name.$mode.log" 2>&1) || true
}

status=0
for name in "${TESTS[@]}"; do
    echo "== $name (Wine)"
    run_binary "$name" record
done
wineserver -w || true

# The readers, here on Linux, on the files the Windows tests wrote; the tests that asked
# run again with the answers (and ask further, until they ask nothing new).
for round in 1 2 3 4 5 6 7 8; do
    answered="$(python3 "$ROOT/scripts/windows_readers.py" run "$READERS")"
    echo "$answered"
    [ "$answered" != "Linux readers: 0 files checked with python3 and LibreOffice" ] || break
    for name in "${TESTS[@]}"; do
        filter="$(python3 "$ROOT/scripts/windows_readers.py" tests "$READERS" "$name")"
        if [ -n "$filter" ]; then
            echo "== $name again with the readers' answers (round $round)"
            run_binary "$name" replay "$filter"
        fi
    done
    wineserver -w || true
done
python3 "$ROOT/scripts/windows_readers.py" report "$READERS" "$RESULTS" "${TESTS[@]}" || status=1
exit $status
