#!/usr/bin/env bash
# Installs what is missing, builds, then starts the desktop program (which starts the local
# recognition service, built beside it, when nothing answers on its address).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"
exec "$BUILD_DIR/src/interface/kalvido"
