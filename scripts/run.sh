#!/usr/bin/env bash
# Installs what is missing, builds, starts the local recognition service when
# nothing listens on its address yet, then starts the desktop program.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"

SERVER_BIN="$BUILD_DIR/server/kalvido-server"
if [ -x "$SERVER_BIN" ] && ! (exec 3<>/dev/tcp/127.0.0.1/8765) 2>/dev/null; then
    DATA_DIR="${XDG_DATA_HOME:-$HOME/.local/share}/kalvido-server"
    mkdir -p "$DATA_DIR"
    echo "Starting kalvido-server (data in $DATA_DIR, log in $DATA_DIR/server.log)"
    nohup "$SERVER_BIN" --data-dir "$DATA_DIR" >>"$DATA_DIR/server.log" 2>&1 &
fi
exec "$BUILD_DIR/src/interface/kalvido"
