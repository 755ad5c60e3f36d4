#!/bin/sh
# cmake --install into a fresh prefix gives the program, its resource folder beside it, the icon
# and a desktop entry that desktop-file-validate accepts and that registers the program for ed2k
# links and torrents by its installed path. The installed program finds its skins (no bitmap
# refused while it starts headless).
set -eu
build=$1
. "$(dirname "$0")/work.sh"
prefix=$work
cmake --install "$build" --prefix "$prefix/usr" >/dev/null
entry="$prefix/usr/share/applications/korvane.desktop"
desktop-file-validate "$entry"
grep -qx "Exec=$prefix/usr/bin/korvane %U" "$entry" || { echo "Exec: $(grep Exec "$entry")"; exit 1; }
grep -qx "MimeType=x-scheme-handler/ed2k;application/x-bittorrent;" "$entry"
[ -x "$prefix/usr/bin/korvane" ]
[ -f "$prefix/usr/share/icons/hicolor/128x128/apps/korvane.png" ]
[ -f "$prefix/usr/share/korvane/resource/image_240_320/menu_btn_240_320.bmp" ]
[ -f "$prefix/usr/share/korvane/resource/audios/download-complete.wav" ]
export SDL_VIDEODRIVER=dummy XDG_DATA_HOME="$prefix/data" XDG_CACHE_HOME="$prefix/cache"
# Nothing of the run may be written into the installed, shared files.
touch "$prefix/installed"
sleep 1
KV_TRACE=app KV_TRACE_FILE="$prefix/trace" "$prefix/usr/bin/korvane" --class 6 &
pid=$!
i=0
while ! grep -q "interface built: screen class 6, 480x800" "$prefix/trace" 2>/dev/null &&
      [ $i -lt 200 ]; do
    sleep 0.05
    i=$((i + 1))
done
kill -TERM "$pid"
wait "$pid"
pid=
grep -q "interface built: screen class 6, 480x800" "$prefix/trace" || { cat "$prefix/trace"; exit 1; }
[ -f "$prefix/data/korvane/qvm.cfg" ] || { echo "no program folder in XDG_DATA_HOME"; exit 1; }
[ -d "$prefix/cache/korvane" ] || { echo "no cache folder in XDG_CACHE_HOME"; exit 1; }
written=$(find "$prefix/usr" -newer "$prefix/installed")
[ -z "$written" ] || { echo "written into the installed files: $written"; exit 1; }
if grep -q "no bitmap" "$prefix/trace" 2>/dev/null; then
    grep "no bitmap" "$prefix/trace" | head
    exit 1
fi
