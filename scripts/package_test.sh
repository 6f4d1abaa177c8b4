#!/usr/bin/env bash
# Checks the Debian package as a user meets it: builds it from a clean clone of this
# repository's HEAD with scripts/package.sh, installs it with apt-get, validates the menu
# entry, then, as an unprivileged user with a fresh home on a virtual X screen, starts the
# installed `kalvido` (which starts the bundled kalvido-server), registers an account with
# the code from the service's outbox letter, drops a scanned sheet into the scan folder and
# waits for its rows in ~/Documents/Kalvido/Чеки.xlsx; then tries a second launch, the
# service killed, a workbook held by LibreOffice's lock file and the window closed in the
# middle of a batch. Finally removes the package and checks that the user's files are
# still there.
# Needs root (apt-get, dropping to the user "nobody") and a few minutes.
# Usage: scripts/package_test.sh [--reuse] [WORK_DIR]   (screenshots are left in WORK_DIR/shots)
#   --reuse: take the clone and package already in WORK_DIR instead of building them again.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
REUSE=0
if [ "${1:-}" = "--reuse" ]; then REUSE=1; shift; fi
WORK="${1:-$(mktemp -d /tmp/kalvido-package-test.XXXXXX)}"
mkdir -p "$WORK"
WORK="$(cd "$WORK" && pwd)"
[ "$(id -u)" -eq 0 ] || { echo "run as root" >&2; exit 2; }

fail() { echo "FAILED: $*" >&2; exit 1; }
step() { echo "== $*"; }

PY=/usr/bin/python3  # Debian's, with the readers and the sheet maker's modules
if [ "$REUSE" -eq 0 ] || ! ls "$WORK"/src/build/packages/kalvido_*.deb >/dev/null 2>&1; then
    step "clean clone of $(git -C "$ROOT" rev-parse --short HEAD) into $WORK/src"
    rm -rf "$WORK/src"
    git clone --quiet --no-hardlinks "$ROOT" "$WORK/src"
    step "package"
    JOBS="${JOBS:-2}" "$WORK/src/scripts/package.sh"
fi
debs=("$WORK"/src/build/packages/kalvido_*_amd64.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one package, found: ${debs[*]}"
deb="${debs[0]}"

step "lintian"
# Any error or warning fails the check; lintian itself prints what it found.
lintian --fail-on error,warning "$deb" || fail "lintian reports errors or warnings"

step "install $(basename "$deb")"
if dpkg-query -W kalvido >/dev/null 2>&1; then apt-get remove -y -qq kalvido >/dev/null; fi
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >/dev/null
for file in /usr/bin/kalvido /usr/bin/kalvido-server /usr/share/applications/kalvido.desktop \
    /usr/share/icons/hicolor/256x256/apps/kalvido.png /usr/share/kalvido/icon.png \
    /usr/share/doc/kalvido/README.md /usr/share/doc/kalvido/changelog.gz \
    /usr/share/doc/kalvido/copyright /usr/share/man/man1/kalvido.1.gz \
    /usr/share/man/man1/kalvido-server.1.gz /usr/share/qt6/translations/qtbase_ru.qm; do
    [ -f "$file" ] || fail "not installed: $file"
done
desktop-file-validate /usr/share/applications/kalvido.desktop || fail "menu entry invalid"
grep -qx 'Name=Kalvido' /usr/share/applications/kalvido.desktop || fail "menu entry name"
grep -qx 'Categories=Office;Finance;' /usr/share/applications/kalvido.desktop ||
    fail "menu entry category"
for program in /usr/bin/kalvido /usr/bin/kalvido-server; do
    ! ldd "$program" | grep -q 'not found' || fail "$program misses libraries"
done
echo "Depends: $(dpkg-deb --field "$deb" Depends)"

step "first start as a new user on a virtual screen"
home="$WORK/home"
rm -rf "$home" "$WORK/shots"
mkdir -p "$home" "$WORK/shots" "$WORK/sheets"
"$PY" "$WORK/src/server/tests/scripts/make_sheets.py" "$WORK/sheets" --set tests >/dev/null
cp "$WORK/src/tests/interface/scripts/app_close_window.py" "$WORK/close_window.py"
chown -R nobody:nogroup "$home" "$WORK/shots"
chmod 755 "$WORK" "$WORK/sheets"
chmod 644 "$WORK/sheets"/* "$WORK/close_window.py"

cat >"$WORK/session.sh" <<'SESSION'
#!/bin/bash
# Runs as the user inside the virtual screen and a private session bus.
set -euo pipefail
work="$1"
fail() { echo "FAILED: $*" >&2; exit 1; }
mkdir -p "$HOME/.local/share/keyrings" && printf login >"$HOME/.local/share/keyrings/default"
printf kalvido-package | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
answers() { (exec 3<>/dev/tcp/127.0.0.1/8765) 2>/dev/null; }
wait_for() { # seconds, command...
    local until=$((SECONDS + $1)); shift
    until "$@"; do [ $SECONDS -lt $until ] || return 1; sleep 0.5; done
}
window_shown() { xwininfo -name Kalvido >/dev/null 2>&1; }
close_and_wait() {
    python3 "$work/close_window.py" Kalvido || fail "no window to close"
    wait "$1" || fail "kalvido ended with an error"
    ! answers || fail "the service still answers after the program ended"
}
served_by_child() { pgrep -P "$1" -x kalvido-server >/dev/null; }
scans="$HOME/Сканы"
tables="$HOME/Documents/Kalvido"
drop() { # a sheet, written under a temporary name and renamed as a scanner does
    cp "$work/sheets/$1" "$scans/.incoming" && mv "$scans/.incoming" "$scans/$1"
}
rows() { # data rows in Чеки.xlsx, read by openpyxl
    python3 -c 'import sys, openpyxl
print(openpyxl.load_workbook(sys.argv[1], read_only=True).active.max_row - 1)' "$tables/Чеки.xlsx"
}
post() { # path json
    python3 - "$1" "$2" <<'PY'
import json, sys, urllib.request
request = urllib.request.Request("http://127.0.0.1:8765" + sys.argv[1], sys.argv[2].encode(),
                                 {"Content-Type": "application/json"})
try:
    print(urllib.request.urlopen(request, timeout=10).status)
except urllib.error.HTTPError as error:
    print(error.code, error.read().decode())
PY
}

! answers || fail "something already answers on 127.0.0.1:8765"
kalvido >"$work/shots/kalvido-1.log" 2>&1 &
pid=$!
wait_for 30 window_shown || fail "no window"
wait_for 30 answers || fail "kalvido did not start kalvido-server"
pgrep -P "$pid" -x kalvido-server >/dev/null || fail "kalvido-server is not the program's child"
sleep 1
import -window root "$work/shots/1_welcome.png"

# The account, registered with the code from the outbox letter the program would link.
email=buh@example.ru
[ "$(post /v1/register/start "{\"email\":\"$email\"}")" = 200 ] || fail "register/start"
letter="$(ls -t "$HOME"/.local/share/kalvido-server/outbox/*.eml | head -1)"
code="$(grep -aoE 'регистрации: [0-9]+' "$letter" | grep -oE '[0-9]+$')"
[ -n "$code" ] || fail "no code in $letter"
[ "$(post /v1/register/confirm \
    "{\"email\":\"$email\",\"code\":\"$code\",\"password\":\"secret12\"}")" = 200 ] ||
    fail "register/confirm"
close_and_wait "$pid"

mkdir -p "$HOME/.config/kalvido" "$HOME/Сканы"
printf '{\n  "email": "%s",\n  "password": "secret12",\n  "scan_folder": "%s"\n}' \
    "$email" "$HOME/Сканы" >"$HOME/.config/kalvido/config.json"
kalvido >"$work/shots/kalvido-2.log" 2>&1 &
pid=$!
wait_for 30 window_shown || fail "no window at the second start"
wait_for 30 served_by_child "$pid" || fail "kalvido did not start its service at the second start"

# A second launch hands over to the open copy and ends at once.
timeout 20 kalvido >"$work/shots/kalvido-second.log" 2>&1 || fail "the second launch did not end"
[ "$(pgrep -u "$(id -u)" -x kalvido | wc -l)" -eq 1 ] || fail "two copies run"
window_shown || fail "the open window went away at a second launch"

drop sheet15.png
wait_for 120 test -f "$scans/Обработано/sheet15.png" || fail "the scan was not processed"
sleep 1
import -window root "$work/shots/2_status.png"
[ "$(rows)" -eq 15 ] || fail "expected 15 rows, found $(rows)"
for file in Чеки.xls Чеки.csv Чеки.реестр.txt; do
    [ -f "$tables/$file" ] || fail "missing $file"
done

# The service killed from outside is started again, and the next scan is recorded.
old="$(pgrep -P "$pid" -x kalvido-server)"
kill -KILL "$old"
restarted() { local now; now="$(pgrep -P "$pid" -x kalvido-server)" && [ "$now" != "$old" ]; }
wait_for 60 restarted || fail "the killed service was not started again"
drop sheet15.jpg
wait_for 120 test -f "$scans/Обработано/sheet15.jpg" || fail "no scan recorded after the restart"
[ "$(rows)" -eq 30 ] || fail "expected 30 rows after the restart, found $(rows)"

# A workbook open in LibreOffice Calc holds the rows and the scan; closing it lets them in.
lock="$tables/.~lock.Чеки.xlsx#"
printf ',Бухгалтер,host,16.12.2026 09:00,file:///home/buh/.config/libreoffice/4;\n' >"$lock"
drop sheet15.bmp
sleep 20
[ -f "$scans/sheet15.bmp" ] || fail "the scan left the folder while the workbook was open"
[ "$(rows)" -eq 30 ] || fail "rows were written under another program's lock"
rm "$lock"
wait_for 120 test -f "$scans/Обработано/sheet15.bmp" || fail "the rows did not catch up"
[ "$(rows)" -eq 45 ] || fail "expected 45 rows after the lock, found $(rows)"

# Closing the window in the middle of a batch leaves the scans in place; the next start
# finishes them, and nothing is written twice.
drop sheet15.tif
drop sheet15.pdf
sleep 7  # the first of them is being read by now
close_and_wait "$pid"
[ -z "$(ls -A "$scans/Не удалось" 2>/dev/null)" ] || fail "closing sent scans to Не удалось"
kalvido >"$work/shots/kalvido-3.log" 2>&1 &
pid=$!
wait_for 180 test -f "$scans/Обработано/sheet15.tif" -a -f "$scans/Обработано/sheet15.pdf" ||
    fail "the next start did not finish the batch"
[ "$(rows)" -eq 75 ] || fail "expected 75 rows after the batch, found $(rows)"
[ "$(sort "$tables/Чеки.реестр.txt" | uniq -d | wc -l)" -eq 0 ] || fail "a receipt recorded twice"
close_and_wait "$pid"
[ -z "$(ls -A "$scans/Не удалось" 2>/dev/null)" ] || fail "a good scan went to Не удалось"
log_file="$(find "$HOME" -name kalvido.log -size +0 | head -1)"
[ -n "$log_file" ] || fail "no log file of the program"
grep -q 'Записан чек' "$log_file" || fail "the log file keeps no history"
SESSION
chmod 755 "$WORK/session.sh"

setpriv --reuid=nobody --regid=nogroup --clear-groups \
    env -i PATH=/usr/bin:/bin HOME="$home" LANG=C.UTF-8 QT_QPA_PLATFORM=xcb \
    dbus-run-session -- xvfb-run -a -s "-screen 0 1024x800x24 -dpi 96 -nolisten tcp" \
    "$WORK/session.sh" "$WORK" || fail "session (logs in $WORK)"
cp "$home/Documents/Kalvido/Чеки.xlsx" "$WORK/shots/" 2>/dev/null || true

step "remove the package; the user's files stay"
apt-get remove -y -qq kalvido >/dev/null
[ ! -e /usr/bin/kalvido ] || fail "kalvido still installed"
for file in "$home/Documents/Kalvido/Чеки.xlsx" "$home/.config/kalvido/config.json" \
    "$home/.local/share/kalvido-server/accounts.sqlite3"; do
    [ -f "$file" ] || fail "removal took $file"
done
echo "package test passed: $deb (screenshots in $WORK/shots)"
