#!/bin/sh
# The torrent chooser as a person uses it, on an X server (Xvfb) at 240x320: the downloading
# tab's menu "新建任务" / "BT下载" opens the BT dialog; the torrent row opens the file browser in
# the download folder (folders and *.torrent files only); Down and Enter walk into a folder with
# a Chinese name and choose the torrent mktorrent made there; the row then holds its path and
# "确定" reads the torrent (the file-selection step shows its file). The browser's Cancel leaves
# the row as it was. Then a toast ("确定" without a torrent) taken away by the steered clock, and
# the menu's "退出" confirm box answered no, then yes. Pictures go to OUT (chooser-*.png).
set -eu
program=$1
out=$2
mkdir -p "$out"
exec xvfb-run -a -s "-screen 0 1024x1024x24" sh -s "$program" "$out" "$(dirname "$0")" <<'RUN'
set -eu
program=$1
out=$2
here=$3
. "$here/work.sh"
# The user's folders: the device root is this home, the storage card its Downloads folder.
export SDL_VIDEODRIVER=x11 TZ=UTC HOME="$work/user" XDG_CONFIG_HOME="$work/user/.config"
mkdir -p "$HOME/Downloads/种子" "$HOME/Downloads/empty" "$work/payload"
head -c 300000 /dev/urandom > "$work/payload/sample.bin"
mktorrent -l 15 -a http://127.0.0.1:9/announce -o "$HOME/Downloads/种子/sample.torrent" \
    "$work/payload/sample.bin" >/dev/null
echo notes > "$HOME/Downloads/notes.txt"

fail() {
    echo "$*"
    [ -f "$work/trace" ] && tail -20 "$work/trace"
    exit 1
}
grab() {
    import -window root -crop 240x320+0+0 +repage "$out/chooser-$1.png"
}
differ() {
    compare -metric AE -crop "$3" "$1" "$2" null: 2>&1 || true
}
same() {
    [ "$(differ "$1" "$2" "$3")" = "0" ]
}
click() {
    xdotool mousemove "$1" "$2" mousedown 1
    sleep 0.05
    xdotool mouseup 1
}
settle() {
    sleep 1.5
}
# Waits (at most 30 s) until the area of the screen differs from (or, with "same", equals) a
# picture; the last grab is left in FILE.
wait_area() {
    mode=$1 file=$2 reference=$3 area=$4
    end=$(($(date +%s) + 30))
    while [ "$(date +%s)" -le "$end" ]; do
        import -window root -crop 240x320+0+0 +repage "$file"
        if [ "$mode" = same ]; then same "$file" "$reference" "$area" && return 0
        else same "$file" "$reference" "$area" || return 0; fi
        sleep 0.1
    done
    return 1
}
# The window timers' clock SHIFT ms ahead of the real one.
clock="$work/clock"
export KORVANE_TEST_CLOCK="$clock"
steer() {
    echo "$1 0" > "$clock.new"
    mv "$clock.new" "$clock"
}
steer 0

KV_TRACE=app,ui KV_TRACE_FILE="$work/trace" "$program" --home "$work/home" --screen 240x320 \
    --splash-ms 100 &
pid=$!
window=$(find_window '^Korvane$')
[ -n "$window" ] || fail "no window named Korvane"
sleep 2
timeout 5 xdotool windowfocus --sync "$window" 2>/dev/null || true

# The downloading tab, its menu (left soft key, F1): "1. 新建任务", then "2. BT下载".
click 120 304
settle
xdotool key F1
settle
xdotool key 1
sleep 0.5
xdotool key 2
settle
grab 1-bt-dialog
# Enter on the torrent row opens the browser; Cancel (F2) closes it, the dialog unchanged.
xdotool key Return
settle
grab 2-browser
same "$out/chooser-1-bt-dialog.png" "$out/chooser-2-browser.png" "240x280+0+20" && fail "no browser opened"
xdotool key F2
settle
grab 3-cancelled
same "$out/chooser-1-bt-dialog.png" "$out/chooser-3-cancelled.png" "240x320+0+0" ||
    fail "cancelling the browser changed the dialog"
# Again: the rows are "..", "empty\", "KXDownload\" (the program's), "种子\" (notes.txt is no
# torrent): down three times, into 种子, down to sample.torrent, Enter chooses it.
xdotool key Return
settle
xdotool key Down Down Down
settle
grab 4-folder-selected
xdotool key Return
settle
grab 5-in-folder
xdotool key Down
settle
grab 6-torrent-selected
xdotool key Return
settle
grab 7-chosen
same "$out/chooser-1-bt-dialog.png" "$out/chooser-7-chosen.png" "240x30+0+290" ||
    fail "the browser did not close"
same "$out/chooser-1-bt-dialog.png" "$out/chooser-7-chosen.png" "190x30+25+55" &&
    fail "the torrent row did not take the path"
# "确定" (F1) reads the torrent: the file-selection step opens.
xdotool key F1
settle
grab 8-files
same "$out/chooser-7-chosen.png" "$out/chooser-8-files.png" "240x280+0+20" &&
    fail "the chosen torrent did not open"
grep -q "torrent chooser" "$work/trace" && fail "the chooser failed"

# A toast: the BT dialog's "确定" with no torrent says so for 1.5 s on the window timers' clock;
# the clock steered 5 s ahead takes it away, the dialog as it was.
xdotool key F2
settle
xdotool key F1
settle
xdotool key 1
sleep 0.5
xdotool key 2
settle
grab 9-empty-dialog
xdotool key F1
wait_area differ "$out/chooser-10-toast.png" "$out/chooser-9-empty-dialog.png" "240x280+0+20" ||
    fail "no toast"
steer 5000
wait_area same "$out/chooser-11-toast-gone.png" "$out/chooser-9-empty-dialog.png" "240x280+0+20" ||
    fail "the toast did not go"
xdotool key F2
settle

# A confirm box: the menu's last entry "退出" asks first; "取消" (F2) keeps the program, "确定"
# (F1) ends it with status 0.
grab 12-page
xdotool key F1
settle
grab 13-menu
xdotool key Up Return
settle
grab 14-confirm
same "$out/chooser-13-menu.png" "$out/chooser-14-confirm.png" "240x280+0+20" && fail "no confirm box"
xdotool key F2
settle
grab 15-kept
same "$out/chooser-12-page.png" "$out/chooser-15-kept.png" "240x260+0+24" ||
    fail "the confirm box did not close on cancel"
kill -0 "$pid" || fail "cancel ended the program"
xdotool key F1
settle
xdotool key Up Return
settle
grab 16-confirm-again
xdotool key F1
end=$(($(date +%s) + 30))
while kill -0 "$pid" 2>/dev/null && [ "$(date +%s)" -le "$end" ]; do
    sleep 0.2
done
kill -0 "$pid" 2>/dev/null && fail "OK did not end the program"
wait "$pid" || fail "the program ended with $?"
pid=
RUN
