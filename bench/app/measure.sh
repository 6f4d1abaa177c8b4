#!/usr/bin/env bash
# Cold start to the first screen shown, and resident memory after one hour of idle watching.
#
#   bench/app/measure.sh [BUILD_DIR] [RUNS] [SPEED] [MINUTES]
#
# Runs on a virtual X display (xvfb-run) inside a private D-Bus session with an unlocked
# keyring, so the password really comes from a credential store, as on a desktop.
# Start-up: RUNS starts of each first screen (welcome: no settings; status: complete
# settings, watching started against an address where nothing listens), timed from just
# before the process is started to the first paint of the window. The first start after a
# build is the coldest one this script can give (no cache dropping without root); the first
# status start also moves the password from config.json into the keyring, the later ones
# read it from there, as every ordinary start does.
# Idle memory: the status screen's poll and the watcher's folder passes run SPEED times as
# often as in the program (200 ms / SPEED and 3 s / SPEED), so one hour of their work takes
# MINUTES / SPEED minutes (defaults: 60 at 100x, 36 seconds); resident memory is sampled
# once per program minute. SPEED 1 gives a real-time run to compare against.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
RUNS="${2:-10}"
SPEED="${3:-100}"
MINUTES="${4:-60}"
BIN="$BUILD/bench/app/bench_app"

if [ "${KALVIDO_BENCH_INNER:-}" != 1 ]; then
    [ -x "$BIN" ] || { echo "build bench_app first: cmake --build $BUILD --target bench_app" >&2; exit 1; }
    command -v xvfb-run >/dev/null || { echo "xvfb-run is missing (package xvfb)" >&2; exit 1; }
    export KALVIDO_BENCH_INNER=1
    exec xvfb-run -a -s "-screen 0 1024x800x24" dbus-run-session -- "$0" "$BUILD" "$RUNS" "$SPEED" "$MINUTES"
fi

export QT_QPA_PLATFORM=xcb
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
# A keyring of its own, in a temporary home, whose "login" collection takes new entries
# without asking (a fresh keyring folder would otherwise prompt for a default one).
export HOME="$WORK/keyring-home"
mkdir -p "$HOME/.local/share/keyrings"
printf login > "$HOME/.local/share/keyrings/default"
printf kalvido-bench | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
mkdir -p "$WORK/program"
cp "$BIN" "$WORK/program/"
[ -f "$BUILD/src/interface/icon.png" ] && cp "$BUILD/src/interface/icon.png" "$WORK/program/"

start_runs() {  # $1 label; HOME prepared by the caller
    local times=() line main painted began rss screen
    for i in $(seq 1 "$RUNS"); do
        began=$(date +%s%N)
        line=$("$WORK/program/bench_app" start 2>>"$WORK/stderr.log")
        main=$(sed -E 's/.*main_ns=([0-9]+).*/\1/' <<<"$line")
        painted=$(sed -E 's/.*painted_ns=([0-9]+).*/\1/' <<<"$line")
        rss=$(sed -E 's/.*rss_kb=([0-9]+).*/\1/' <<<"$line")
        screen=$(sed -E 's/.*screen=([a-z]+).*/\1/' <<<"$line")
        times+=("$(( (painted - began) / 1000000 ))")
        printf '  %-8s run %2d: %4d ms to first paint (%d ms of it in main), %d kB resident, %s screen\n' \
            "$1" "$i" "$(( (painted - began) / 1000000 ))" "$(( (painted - main) / 1000000 ))" "$rss" "$screen"
    done
    printf '  %-8s first %d ms, median %d ms\n' "$1" "${times[0]}" \
        "$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (RUNS + 1) / 2 ))p")"
}

echo "== Start-up to the first screen ($RUNS runs each)"
export HOME="$WORK/home-welcome"
mkdir -p "$HOME"
start_runs welcome
export HOME="$WORK/home-status"
mkdir -p "$HOME/.config/kalvido" "$HOME/scans"
cat > "$HOME/.config/kalvido/config.json" <<JSON
{
  "email": "bench@example.ru",
  "password": "secret1",
  "scan_folder": "$HOME/scans",
  "server_url": "http://127.0.0.1:9"
}
JSON
start_runs status

echo "== Idle watching, $MINUTES minutes at ${SPEED}x"
export HOME="$WORK/home-idle"
mkdir -p "$HOME"
"$BIN" idle "$SPEED" "$MINUTES" 2>>"$WORK/stderr.log" | awk -v every=$(( MINUTES > 12 ? 10 : 1 )) '
    /^speed=/ { print "  " $0; next }
    { split($2, r, "="); split($1, m, "="); kb[m[2]] = r[2]
      if (m[2] % every == 0) printf "  minute %2d: %d kB resident\n", m[2], r[2] }
    END { printf "  growth from minute 1 to %d: %d kB\n", m[2], kb[m[2]] - kb[1] }'
