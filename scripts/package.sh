#!/usr/bin/env bash
# Builds a Release of Kalvido and kalvido-server and packs it as one Debian package:
# build/packages/kalvido_<version>_amd64.deb (install it with apt-get install ./that.deb).
# Installs the missing build packages first, as scripts/run.sh does.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
RELEASE_DIR="${RELEASE_DIR:-$ROOT/build/release}"
OUT_DIR="$ROOT/build/packages"

source "$ROOT/scripts/setup.sh" --packages-only

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# Debian's hardening flags: _FORTIFY_SOURCE, the strong stack protector, full RELRO and
# immediate binding.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags="$(dpkg-buildflags --get LDFLAGS)"
cmake -S "$ROOT" -B "$RELEASE_DIR" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
    -DKALVIDO_BUILD_TESTS=OFF -DKALVIDO_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$RELEASE_DIR" --parallel "${JOBS:-$(nproc)}"

rm -rf "$RELEASE_DIR/cpack"
(cd "$RELEASE_DIR" && cpack -G DEB -B "$RELEASE_DIR/cpack" >/dev/null)
mkdir -p "$OUT_DIR"
rm -f "$OUT_DIR"/kalvido_*.deb
mv "$RELEASE_DIR"/cpack/kalvido_*.deb "$OUT_DIR/"
package="$(ls "$OUT_DIR"/kalvido_*.deb)"
echo "$package"
dpkg-deb --field "$package" Package Version Architecture Depends Recommends
