#!/bin/sh
# A first download in the window, as a person makes it, on an X server (Xvfb) at 240x320: the
# clipboard (xclip) holds the link of a file on a loopback nginx that sends 32 KiB/s a connection; the
# downloading tab, the menu's "新建任务" / "普通下载" and "确定" create the task; its row appears
# and changes as the data comes; a tap pauses it and the row stays still; after a restart the
# page shows the same paused row; a tap resumes it and the file completes byte-identical. Then
# an ed2k link handed over by a second start opens the ed2k dialog with the link and its name,
# and "确定" gives it a row. Last a torrent made by mktorrent: the BT dialog, the file selection
# (small files unchecked, the total following the boxes) and a task of the chosen file alone.
# The finished file leaves the downloading page for the completed page; "全部暂停" pauses the
# other two, and after a last restart both pages are as they were. Pictures go to OUT (download-*.png).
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
shots=download
. "$here/xserver.sh"
# The user's folders (the storage card is the download folder below this home).
export SDL_VIDEODRIVER=x11 TZ=UTC HOME="$work/user" XDG_CONFIG_HOME="$work/user/.config"
mkdir -p "$HOME/Downloads"

settle() {
    sleep 1.5
}
start_program() {
    KV_TRACE=app KV_TRACE_FILE="$work/trace" "$program" --home "$work/home" --screen 240x320 --splash-ms 100 &
    pid=$!
    window=$(find_window '^Korvane$')
    [ -n "$window" ] || fail "no window named Korvane"
    sleep 2
    timeout 5 xdotool windowfocus --sync "$window" 2>/dev/null || true
}
stop_program() {
    kill -TERM "$pid"
    wait "$pid" || fail "the program ended with $?"
    pid=
}

# nginx on a free loopback port, its /slow/ files at 32 KiB/s a connection.
nginx_start 'location /slow/ { limit_rate 32k; }'
mkdir -p "$web/www/slow"
head -c 4000000 /dev/urandom > "$web/www/slow/sample.bin"
url="http://127.0.0.1:$port/slow/sample.bin"
printf %s "$url" | xclip -selection clipboard

row="216x40+8+44"  # the first row of the downloading list
start_program
click 160 304
settle
grab 1-completed-empty
click 120 304
settle
grab 1-empty
# The menu (left soft key, F1): "1. 新建任务", then "1. 普通下载".
xdotool key F1
settle
grab 2-menu
xdotool key 1
sleep 0.5
xdotool key 1
settle
grab 3-dialog
same "$out/download-1-empty.png" "$out/download-3-dialog.png" "240x200+0+20" && fail "no dialog opened"
xdotool key F1
settle
grab 4-created
grep -q "task of .* not created" "$work/trace" && fail "the task was not created"
# The row changes as the data comes (the bar, the figures), within 30 s.
end=$(($(date +%s) + 30))
while :; do
    sleep 2
    grab 5-moving
    same "$out/download-4-created.png" "$out/download-5-moving.png" "$row" || break
    [ "$(date +%s)" -le "$end" ] || fail "the row did not move"
done
# A tap on the selected row pauses the task: the row then stays as it is.
click 100 64
sleep 3
grab 6-paused
sleep 3
grab 6-paused-later
same "$out/download-6-paused.png" "$out/download-6-paused-later.png" "$row" || fail "the paused row still moves"
[ -e "$HOME/Downloads/KXDownload/sample.bin" ] && fail "the file finished before the pause"

# After a restart the page shows the same paused row.
stop_program
start_program
click 120 304
settle
grab 7-restarted
same "$out/download-6-paused-later.png" "$out/download-7-restarted.png" "$row" || fail "after the restart the row differs"
# A tap resumes it; the file completes byte-identical (32 KiB/s a connection: about 30 s).
click 100 64
settle
grab 8-resumed
end=$(($(date +%s) + 120))
done_file=
while [ -z "$done_file" ]; do
    done_file=$(find "$HOME" -name sample.bin -type f | head -1)
    [ "$(date +%s)" -le "$end" ] || fail "the download did not complete"
    sleep 1
done
settle
grab 9-complete
cmp "$web/www/slow/sample.bin" "$done_file" || fail "the file differs from the server's"
# The finished task leaves the downloading page (its notice shows again) and is filed on the
# completed page.
same "$out/download-1-empty.png" "$out/download-9-complete.png" "228x200+6+30" || fail "the finished row stayed"
click 160 304
settle
grab 9-completed-page
same "$out/download-1-completed-empty.png" "$out/download-9-completed-page.png" "228x200+6+30" &&
    fail "the completed page did not get the file"
click 120 304
settle

# An ed2k link handed over by a second start opens the ed2k dialog with the link and its name.
ed2k="ed2k://|file|song.mp3|1000|0123456789ABCDEF0123456789ABCDEF|/"
"$program" --home "$work/home" "$ed2k" || fail "the second start failed: $?"
settle
grab 10-ed2k-dialog
same "$out/download-9-complete.png" "$out/download-10-ed2k-dialog.png" "240x200+0+20" && fail "no ed2k dialog"
xdotool key F1
settle
grab 11-ed2k-created
grep -q "task of .* not created" "$work/trace" && fail "the ed2k task was not created"

# A torrent made by mktorrent (files of 100, 200000 and 300000 bytes) on the storage card: the BT
# dialog takes its path, the file selection starts with the two larger files checked; a tap
# clears the third, and the task is made with the second file alone.
mkdir -p "$work/src/pack"
head -c 100 /dev/urandom > "$work/src/pack/a.bin"
head -c 200000 /dev/urandom > "$work/src/pack/b.bin"
head -c 300000 /dev/urandom > "$work/src/pack/c.bin"
mktorrent -a "http://127.0.0.1:$port/announce" -o "$HOME/Downloads/pack.torrent" "$work/src/pack" >/dev/null
# Handed over by a second start, the torrent opens the BT dialog with its path on the storage
# card; cancelled here, the same dialog is then reached from the menu with the path typed.
"$program" --home "$work/home" "$HOME/Downloads/pack.torrent" || fail "the second start failed: $?"
settle
grab 12-bt-handed-over
xdotool key F2
settle
# With a row selected the menu begins with the task's entries: "4. 新建任务", "2. BT下载".
xdotool key F1
sleep 0.7
xdotool key 4
sleep 0.7
xdotool key 2
settle
grab 12-bt-dialog
# The torrent row opens the file browser in the download folder: "..", "KXDownload\",
# "pack.torrent"; Enter on the torrent chooses it.
xdotool key Return
settle
xdotool key Down Down Return
settle
grab 13-bt-path
same "$out/download-12-bt-handed-over.png" "$out/download-13-bt-path.png" "240x120+0+20" ||
    fail "the handed-over torrent did not open the BT dialog with its path"
xdotool key F1
settle
grab 14-bt-files
same "$out/download-13-bt-path.png" "$out/download-14-bt-files.png" "240x200+0+20" && fail "no file selection"
click 40 170
settle
grab 15-bt-cleared
same "$out/download-14-bt-files.png" "$out/download-15-bt-cleared.png" "240x200+0+20" && fail "the tap did not clear the file"
# The header's "文件大小:" line follows the checked files (488.2K, then 195.3K).
same "$out/download-14-bt-files.png" "$out/download-15-bt-cleared.png" "240x16+0+60" && fail "the size of the checked files did not change"
xdotool key F1
settle
grab 16-bt-created
grep -q "pack.torrent: 1 of 3 files chosen (first 1), task [0-9]*: 0" "$work/trace" ||
    fail "the torrent's task was not made with its second file alone"

# "任务操作" / "全部暂停" (the fourth entry with the ed2k task selected) pauses both tasks; after a
# restart both pages are as they were.
xdotool key F1
sleep 0.7
xdotool key 1
sleep 0.7
xdotool key 4
sleep 3
grab 16-paused-all
same "$out/download-16-bt-created.png" "$out/download-16-paused-all.png" "228x200+6+30" && fail "nothing was paused"
stop_program
start_program
click 120 304
settle
grab 17-restarted-downloading
same "$out/download-16-paused-all.png" "$out/download-17-restarted-downloading.png" "228x200+6+30" ||
    fail "after the restart the downloading page differs"
click 160 304
settle
grab 18-restarted-completed
same "$out/download-9-completed-page.png" "$out/download-18-restarted-completed.png" "228x200+6+30" ||
    fail "after the restart the completed page differs"
stop_program
RUN
