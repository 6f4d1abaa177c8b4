#!/usr/bin/env bash
# A burst of scans dropped at once into the running program's folder, against the local
# service: time until the last sheet has been moved aside, beside the service's own time
# for the same sheets uploaded one after another.
#
#   bench/e2e/burst.sh [BUILD_DIR] [SHEETS]      (defaults: build, 24 sheets, ~130 receipts)
#
# Runs the built kalvido on a virtual X display in a private D-Bus session with an unlocked
# keyring, and a kalvido-server of its own on a free loopback port, in a temporary folder.
# Everything it starts is stopped at the end; traffic goes to 127.0.0.1 only.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
SHEETS="${2:-24}"
PY=/usr/bin/python3

if [ "${KALVIDO_BENCH_INNER:-}" != 1 ]; then
    for bin in src/interface/kalvido server/kalvido-server; do
        [ -x "$BUILD/$bin" ] || { echo "build $bin first" >&2; exit 1; }
    done
    export KALVIDO_BENCH_INNER=1
    exec xvfb-run -a -s "-screen 0 1024x800x24" dbus-run-session -- "$0" "$BUILD" "$SHEETS"
fi

WORK="$(mktemp -d)"
PIDS=()
cleanup() {
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    [ -n "${KEEP:-}" ] && echo "kept $WORK" || rm -rf "$WORK"
}
trap cleanup EXIT
now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }

export HOME="$WORK/home" QT_QPA_PLATFORM=xcb
# A session of its own: a Kalvido already open on this desktop would take the launch over.
export XDG_RUNTIME_DIR="$WORK/run"
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
mkdir -p "$HOME/.local/share/keyrings" "$HOME/.config/kalvido" "$HOME/scans" "$WORK/staging"
printf login > "$HOME/.local/share/keyrings/default"
printf kalvido-bench | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true

echo "== Making $SHEETS sheets"
RECEIPTS=$("$PY" "$ROOT/bench/e2e/make_burst.py" "$WORK/sheets" "$SHEETS")
echo "  $SHEETS sheets, $RECEIPTS receipts (300 dpi JPEG)"

PORT=$("$PY" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
URL="http://127.0.0.1:$PORT"
"$BUILD/server/kalvido-server" --data-dir "$WORK/server" --port "$PORT" >"$WORK/server.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do curl -s -o /dev/null "$URL/" && break; sleep 0.1; done

EMAIL=bench@example.ru PASSWORD=bench-secret
post() { curl -s --max-time 30 -H 'Content-Type: application/json' -d "$2" "$URL$1"; }
post /v1/register/start "{\"email\":\"$EMAIL\"}" >/dev/null
for _ in $(seq 100); do ls "$WORK/server/outbox/"*.eml >/dev/null 2>&1 && break; sleep 0.1; done
CODE=$(grep -ohE '\b[0-9]{6}\b' "$WORK/server/outbox/"*.eml | head -1)
post /v1/register/confirm "{\"email\":\"$EMAIL\",\"code\":\"$CODE\",\"password\":\"$PASSWORD\"}" >/dev/null
TOKEN=$(post /v1/login "{\"email\":\"$EMAIL\",\"password\":\"$PASSWORD\"}" | "$PY" -c 'import json,sys; print(json.load(sys.stdin)["token"])')

echo "== The service alone, one sheet after another"
began=$(now)
found=0
for sheet in "$WORK/sheets"/*.jpg; do
    rows=$(curl -s --max-time 240 -H "Authorization: Bearer $TOKEN" -F "file=@$sheet" "$URL/v1/process" |
        "$PY" -c 'import json,sys; print(len(json.load(sys.stdin)["rows"]))')
    found=$((found + rows))
done
SERVICE=$(seconds "$began" "$(now)")
echo "  ${SERVICE} s for $SHEETS sheets, $found of $RECEIPTS receipts found"

echo "== The program: all sheets dropped at once"
mkdir -p "$WORK/program"
cp "$BUILD/src/interface/kalvido" "$WORK/program/"
cat >"$HOME/.config/kalvido/config.json" <<JSON
{"email": "$EMAIL", "password": "$PASSWORD", "scan_folder": "$HOME/scans", "server_url": "$URL"}
JSON
"$WORK/program/kalvido" >"$WORK/program.log" 2>&1 &
PIDS+=($!)
# Watching has begun once the password has moved from the settings file into the keyring.
for _ in $(seq 100); do grep -q password "$HOME/.config/kalvido/config.json" || break; sleep 0.1; done
sleep 1
cp "$WORK/sheets"/*.jpg "$WORK/staging/"
began=$(now)
mv "$WORK/staging"/*.jpg "$HOME/scans/"
# `ls` of a glob fails when a file is moved between the glob and the listing, which would
# end the wait early: find lists what is there at each look.
while [ -n "$(find "$HOME/scans" -maxdepth 1 -name '*.jpg' -print -quit 2>/dev/null)" ]; do
    sleep 0.2
    if [ "$(seconds "$began" "$(now)" | cut -d. -f1)" -gt ${BURST_LIMIT:-1200} ]; then echo "  gave up after 20 min" >&2; exit 1; fi
done
PROGRAM=$(seconds "$began" "$(now)")
ROWS=$(($(wc -l <"$WORK/program/Чеки.csv") - 1))
count() { if [ -d "$1" ]; then find "$1" -maxdepth 1 -type f | wc -l; else echo 0; fi; }
MOVED=$(count "$HOME/scans/Обработано")
FAILED=$(count "$HOME/scans/Не удалось")
echo "  ${PROGRAM} s until the last sheet was moved; $MOVED sheets in Обработано, $FAILED in Не удалось, $ROWS rows in Чеки.csv"
if [ "$FAILED" -gt 0 ]; then
    echo "  the service's answers to the program:"
    grep '/v1/process' "$WORK/server.log" | tail -n +$((SHEETS + 1)) | awk '{print $5}' | sort | uniq -c
fi
awk -v p="$PROGRAM" -v s="$SERVICE" 'BEGIN { printf "== Program / service: %.2f (%.1f s more than the service)\n", p / s, p - s }'
