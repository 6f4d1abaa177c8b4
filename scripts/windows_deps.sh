#!/usr/bin/env bash
# Builds the libraries the core needs for Windows from Debian's own source packages, with
# mingw-w64, into one prefix (static libraries, headers, pkg-config and CMake files).
#   scripts/windows_deps.sh PREFIX
# The sources are the versions pinned below; `apt-get source` fetches them (a deb-src line
# for the machine's own mirror and suite is added when apt knows none). A library already
# built at its pinned version is kept, so a second run costs nothing.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PREFIX="$(mkdir -p "$1" && cd "$1" && pwd)"
JOBS="${JOBS:-$(nproc)}"
TRIPLE=x86_64-w64-mingw32
TOOLCHAIN="$ROOT/cmake/mingw-w64.cmake"
SRC="$PREFIX/src"
WORK="$PREFIX/work"
mkdir -p "$SRC" "$WORK" "$PREFIX/lib/pkgconfig" "$PREFIX/include"

# Source package, Debian version.
PINNED=(
    "fmtlib 9.1.0+ds1-2"
    "spdlog 1:1.10.0+ds-0.4"
    "nlohmann-json3 3.11.2-2"
    "pugixml 1.13-0.2"
    "googletest 1.12.1-0.2"
    "libdeflate 1.14-1"
    "libzip 1.7.3-1"
    "curl 7.88.1-10+deb12u15"
    "cpp-httplib 0.11.4+ds-1+deb12u1"
)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# A deb-src entry for every deb entry of the Debian mirrors apt already uses (same mirror,
# same suites), unless apt knows the sources already.
ensure_deb_src() {
    if apt-cache showsrc libzip 2>/dev/null | grep -q '^Version:'; then return; fi
    local tmp
    tmp="$(mktemp -d)"
    for file in /etc/apt/sources.list.d/*.sources; do
        [ -e "$file" ] || continue
        awk 'BEGIN { RS = ""; ORS = "\n\n" }
             /(^|\n)Types:[^\n]*deb([ \n]|$)/ && /URIs:[^\n]*debian/ {
                 gsub(/Types:[^\n]*/, "Types: deb-src"); print }' "$file"
    done >"$tmp/kalvido-deb-src.sources"
    grep -hE '^\s*deb\s' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
        grep debian | sed -E 's/^\s*deb\s/deb-src /' >"$tmp/kalvido-deb-src.list" || true
    for file in "$tmp"/*; do
        if [ -s "$file" ]; then
            echo "Adding source entries: /etc/apt/sources.list.d/$(basename "$file")"
            as_root cp "$file" /etc/apt/sources.list.d/
        fi
    done
    rm -rf "$tmp"
    as_root apt-get update -qq
}

# Unpacks the pinned source package into $WORK/NAME (patches applied) unless it is there.
unpack() {
    local package="$1" version="$2" upstream
    upstream="${version#*:}"
    local dsc="$SRC/${package}_${upstream}.dsc"
    if [ ! -e "$dsc" ]; then
        (cd "$SRC" && apt-get source -qq --download-only "$package=$version")
    fi
    local dir="$WORK/$package"
    if [ ! -e "$dir/.unpacked-$upstream" ]; then
        rm -rf "$dir"
        dpkg-source --no-check -x "$dsc" "$dir" >/dev/null
        touch "$dir/.unpacked-$upstream"
    fi
    echo "$dir"
}

# A package whose build options changed gets a new mark, so that a cached build is redone.
recipe() {
    case "$1" in
    spdlog) echo "-wide-names" ;;
    esac
}
built() { [ -e "$PREFIX/.built-$1-${2#*:}$(recipe "$1")" ]; }
mark_built() { touch "$PREFIX/.built-$1-${2#*:}$(recipe "$1")"; }

cmake_install() {
    local source="$1" name="$2"
    shift 2
    cmake -S "$source" -B "$WORK/build-$name" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
        -DKALVIDO_WINDOWS_DEPS="$PREFIX" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=OFF \
        -DCMAKE_POSITION_INDEPENDENT_CODE=OFF "$@" >"$WORK/$name.configure.log" 2>&1
    nice cmake --build "$WORK/build-$name" --parallel "$JOBS" >"$WORK/$name.build.log" 2>&1
    cmake --install "$WORK/build-$name" >"$WORK/$name.install.log"
}

build_one() {
    local package="$1" version="$2" dir
    if built "$package" "$version"; then return; fi
    echo "Building $package $version for Windows"
    dir="$(unpack "$package" "$version")"
    case "$package" in
    fmtlib)
        cmake_install "$dir" fmt -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_INSTALL=ON ;;
    spdlog)
        # Wide file names: the log file opens at any path (a Cyrillic profile folder), not
        # only at one the ANSI code page can spell.
        cmake_install "$dir" spdlog -DSPDLOG_FMT_EXTERNAL=ON -DSPDLOG_BUILD_EXAMPLE=OFF \
            -DSPDLOG_BUILD_TESTS=OFF -DSPDLOG_BUILD_BENCH=OFF -DSPDLOG_BUILD_SHARED=OFF \
            -DSPDLOG_WCHAR_FILENAMES=ON ;;
    nlohmann-json3)
        cmake_install "$dir" json -DJSON_BuildTests=OFF -DJSON_Install=ON ;;
    pugixml)
        cmake_install "$dir" pugixml -DPUGIXML_BUILD_TESTS=OFF ;;
    googletest)
        cmake_install "$dir" googletest -DBUILD_GMOCK=ON -Dgtest_disable_pthreads=OFF ;;
    libdeflate)
        # 1.14 builds with a Makefile meant for the host: the library's sources compiled here.
        local objects=() source object
        mkdir -p "$WORK/build-libdeflate"
        for source in "$dir"/lib/*.c "$dir"/lib/x86/*.c; do
            object="$WORK/build-libdeflate/$(basename "$(dirname "$source")")-$(basename "$source" .c).o"
            nice "$TRIPLE-gcc-posix" -O2 -std=c99 -I"$dir" -c "$source" -o "$object"
            objects+=("$object")
        done
        rm -f "$PREFIX/lib/libdeflate.a"
        "$TRIPLE-ar" rcs "$PREFIX/lib/libdeflate.a" "${objects[@]}"
        cp "$dir/libdeflate.h" "$PREFIX/include/"
        local upstream="${version#*:}"
        cat >"$PREFIX/lib/pkgconfig/libdeflate.pc" <<PC
prefix=$PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: libdeflate
Description: Fast implementation of DEFLATE, zlib, and gzip
Version: ${upstream%-*}
Libs: -L\${libdir} -ldeflate
Cflags: -I\${includedir}
PC
        ;;
    libzip)
        # zlib only: no other compression, no encryption, no tools.
        cmake_install "$dir" libzip -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
            -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF \
            -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF -DBUILD_TOOLS=OFF \
            -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
        # A static library: its users compile with ZIP_STATIC and link what it needs itself.
        local pc="$PREFIX/lib/pkgconfig/libzip.pc" private
        private="$(sed -n 's/^Libs.private: *//p' "$pc")"
        sed -i -E "s|^Libs: (.*)$|Libs: \1 ${private}|; s|^Libs.private:.*$||; s|^Cflags: (.*)$|Cflags: \1 -DZIP_STATIC|" "$pc"
        ;;
    curl)
        # HTTP and HTTPS through Windows' own TLS (Schannel) and certificate store.
        cmake_install "$dir" curl -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
            -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DHTTP_ONLY=ON -DCURL_USE_LIBSSH2=OFF \
            -DUSE_LIBIDN2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF \
            -DCURL_DISABLE_LDAP=ON -DENABLE_UNICODE=ON -DCURL_STATIC_CRT=OFF ;;
    cpp-httplib)
        # The test service: one header, Winsock and the certificate store from the system.
        cp "$dir/httplib.h" "$PREFIX/include/"
        local upstream="${version#*:}"
        cat >"$PREFIX/lib/pkgconfig/cpp-httplib.pc" <<PC
prefix=$PREFIX
includedir=\${prefix}/include

Name: cpp-httplib
Description: A C++ header-only HTTP/HTTPS server and client library
Version: ${upstream%%+*}
Libs: -lws2_32 -lcrypt32
Cflags: -I\${includedir}
PC
        ;;
    esac
    mark_built "$package" "$version"
}

ensure_deb_src
for entry in "${PINNED[@]}"; do
    read -r package version <<<"$entry"
    build_one "$package" "$version"
done
echo "Windows libraries ready in $PREFIX"
