#!/usr/bin/env bash
# Shows each page of the Windows installer under Wine on a virtual screen and saves
# a picture of it, for checking by eye that no text is cut off:
#   scripts/installer_screenshots.sh [SETUP_EXE]
# SETUP_EXE defaults to the one scripts/windows.sh --package made in build/windows.
# The pictures go to build/windows/screenshots/; Wine runs in a prefix of its own
# there (build/windows/screenshot-wineprefix), made afresh each time. Installs the
# virtual screen and its tools when missing (scripts/setup.sh --screenshots).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [[ ${1:-} != --on-screen ]]; then
  setup=${1:-$(ls build/windows/lyravale-library-*-windows-x64-setup.exe | tail -1)}
  setup=$(cd "$(dirname "$setup")" && pwd)/$(basename "$setup")
  scripts/setup.sh --screenshots
  exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" --on-screen "$setup"
fi
setup=$2
out=$root/build/windows/screenshots
export WINEDEBUG=-all WINEPREFIX=$root/build/windows/screenshot-wineprefix LC_ALL=C.UTF-8
rm -rf "$out" "$WINEPREFIX"
mkdir -p "$out"
wineboot --init >/dev/null 2>&1 || true
program='C:\users\'"$(basename "$(ls -d "$WINEPREFIX"/drive_c/users/*/ | grep -v Public | head -1)")"'\AppData\Local\Programs\Lyravale'
a_file=$out/not-a-folder.txt
echo "a file" >"$a_file"

# Starts a program under Wine, gives its window time to appear, and saves the screen.
shoot() {
  local name=$1 wait=$2
  sleep "$wait"
  import -window root "$out/$name.png"
  echo "$out/$name.png"
}

wineserver -p >/dev/null 2>&1 || true
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT

# The settings page, as a new user sees it.
wine "$setup" & pid=$!
shoot 1-settings 6
# Its Browse button (where the page puts it on this 1024 x 768 screen) opens the
# folder picker.
xdotool mousemove 728 313 click 1
shoot 1-folder-picker 3
# Refusals on the page: an empty passcode, a library folder that is a file.
kill $pid; wait $pid 2>/dev/null || true
wine "$setup" /PASSCODE= & pid=$!
sleep 5; xdotool key Return
shoot 2-settings-no-passcode 2
kill $pid; wait $pid 2>/dev/null || true
wine "$setup" "/MUSIC=Z:${a_file//\//\\}" & pid=$!
sleep 5; xdotool key Return
shoot 3-settings-folder-is-a-file 2
kill $pid; wait $pid 2>/dev/null || true

# Install with the page's values (the server is not started: the window is closed
# on the last page), then the uninstaller's page and its end.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
wine "$setup" /NETWORK=no /PORT="$port" & pid=$!
sleep 5; xdotool key Return
shoot 4-finish 5
kill $pid; wait $pid 2>/dev/null || true
# An upgrade over the running server: it asks to close it, and keeps the settings.
menu=$(ls -d "$WINEPREFIX"/drive_c/users/*/AppData/Roaming/Microsoft/Windows/Start\ Menu/Programs/Lyravale | head -1)
wine start /unix "$menu/Lyravale library.lnk"
sleep 3
wine "$setup" & pid=$!
shoot 4-upgrade-server-running 5
xdotool key Return
shoot 4-upgrade-finish 4
kill $pid; wait $pid 2>/dev/null || true
wine "$program\\allow-phones.exe" & pid=$!
shoot 5-allow-phones 5
kill $pid; wait $pid 2>/dev/null || true
wine "$program\\uninstall.exe" & pid=$!
shoot 6-uninstall 5
xdotool key Return
shoot 7-uninstall-done 3
xdotool key Return
sleep 1
