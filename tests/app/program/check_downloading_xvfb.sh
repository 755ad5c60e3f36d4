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
shots=download
mkdir -p "$out"
here=$(dirname "$0")
. "$here/work.sh"
. "$here/xserver.sh"
x_start
simulated_connection
# The user's folders (the storage card is the download folder below this home).
export SDL_VIDEODRIVER=x11 TZ=UTC HOME="$work/user" XDG_CONFIG_HOME="$work/user/.config"
mkdir -p "$HOME/Downloads"

start_program() {
    KV_TRACE=app,ui KV_TRACE_FILE="$work/trace" "$program" --home "$work/home" --screen 240x320 --splash-ms 100 &
    pid=$!
    wait_window
}
stop_program() {
    kill -TERM "$pid"
    wait "$pid" || fail "the program ended with $?"
    pid=
}
# Whether the row whose name begins at (40, Y) of a picture shows its task paused: a paused or
# waiting task's name is drawn grey (its darkest pixel about half way), a running one's dark.
row_paused() {
    [ "$(convert "$1" -crop "60x12+40+$2" +repage -colorspace gray -format '%[fx:minima > 0.3]' info:)" = 1 ]
}
# Grabs the step NAME and says whether its first row shows the task paused (or running: "!").
first_row_paused() {
    grab "$1"
    row_paused "$(pic "$1")" 52
}
first_row_running() {
    grab "$1"
    ! row_paused "$(pic "$1")" 52
}
# Grabs the step NAME and says whether both rows show their tasks paused with the menu closed
# (the soft keys as in the picture REFERENCE).
both_rows_paused() {
    grab "$1"
    row_paused "$(pic "$1")" 52 && row_paused "$(pic "$1")" 100 && same "$2" "$(pic "$1")" "240x33+0+287"
}
# The finished file below the user's home (empty until there is one), and whether there is one.
found_file() {
    done_file=$(find "$HOME" -name "$1" -type f | head -1)
    [ -n "$done_file" ]
}

# nginx on a free loopback port, its /slow/ files at 32 KiB/s a connection.
nginx_start 'location /slow/ { limit_rate 32k; }'
mkdir -p "$web/www/slow"
head -c 4000000 /dev/urandom > "$web/www/slow/sample.bin"
url="http://127.0.0.1:$port/slow/sample.bin"
clipboard "$url"

row="216x40+8+44"      # the first row of the downloading list
keys="240x33+0+287"    # the soft keys (a dialog's "确定" and "取消", the page's "菜单" and "返回")
list="228x200+6+30"    # the page's list or notice
start_program
act 1-completed-empty - click 160 304
act 1-empty - click 120 304
# The menu (left soft key, F1): "1. 新建任务", then "1. 普通下载". The dialog's link row scrolls its
# text while it has the focus: the dialog is taken as shown once the soft keys are its own.
act 2-menu - xdotool key F1
act 2-new-task - xdotool key 1
act 3-dialog "$keys" xdotool key 1
same "$(pic 1-empty)" "$(pic 3-dialog)" "240x200+0+20" && fail "no dialog opened"
act 4-created "$keys" xdotool key F1
traced "task of .* not created" && fail "the task was not created"
# The row changes as the data comes (the bar, the figures).
wait_screen changes 5-moving "$(pic 4-created)" "$row"
# A tap on the selected row pauses the task (its name turns grey); the row then stays as it is
# for the three seconds it is watched (the length of the check, not a wait for the program).
click 100 64
poll "$x_wait" first_row_paused 6-paused || fail "the tap did not pause the task"
wait_rest 6-paused
sleep 3
grab 6-paused-later
same "$(pic 6-paused)" "$(pic 6-paused-later)" "$row" || fail "the paused row still moves"
[ -e "$HOME/Downloads/KXDownload/sample.bin" ] && fail "the file finished before the pause"

# After a restart the page shows the same paused row.
stop_program
start_program
click 120 304
wait_screen equals 7-restarted "$(pic 6-paused-later)" "$row"
# A tap resumes it; the file completes byte-identical (32 KiB/s a connection: about 30 s).
click 100 64
poll "$x_wait" first_row_running 8-resumed || fail "the tap did not resume the task"
poll 120 found_file sample.bin || fail "the download did not complete"
cmp "$web/www/slow/sample.bin" "$done_file" || fail "the file differs from the server's"
# The finished task leaves the downloading page (its notice shows again) and is filed on the
# completed page.
wait_screen equals 9-complete "$(pic 1-empty)" "$list"
act 9-completed-page - click 160 304
same "$(pic 1-completed-empty)" "$(pic 9-completed-page)" "$list" &&
    fail "the completed page did not get the file"
act 9-downloading - click 120 304

# An ed2k link handed over by a second start opens the ed2k dialog with the link and its name.
ed2k="ed2k://|file|song.mp3|1000|0123456789ABCDEF0123456789ABCDEF|/"
"$program" --home "$work/home" "$ed2k" || fail "the second start failed: $?"
wait_screen differs 10-ed2k-dialog "$(pic 9-downloading)" "$keys"
same "$(pic 9-downloading)" "$(pic 10-ed2k-dialog)" "240x200+0+20" && fail "no ed2k dialog"
act 11-ed2k-created "$keys" xdotool key F1
traced "task of .* not created" && fail "the ed2k task was not created"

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
wait_screen differs 12-bt-handed-over "$(pic 11-ed2k-created)" "240x120+0+20"
act 12-cancelled "$keys" xdotool key F2
# With a row selected the menu begins with the task's entries: "4. 新建任务", "2. BT下载".
act 12-menu - xdotool key F1
act 12-new-task - xdotool key 4
act 12-bt-dialog - xdotool key 2
# The torrent row opens the file browser in the download folder: "..", "KXDownload\",
# "pack.torrent"; Enter on the torrent chooses it.
act 12-browser - xdotool key Return
act 13-torrent-selected - xdotool key --delay 0 Down Down
act 13-bt-path - xdotool key Return
same "$(pic 12-bt-handed-over)" "$(pic 13-bt-path)" "240x120+0+20" ||
    fail "the handed-over torrent did not open the BT dialog with its path"
act 14-bt-files "240x200+0+20" xdotool key F1
act 15-bt-cleared "240x200+0+20" click 40 170
# The header's "文件大小:" line follows the checked files (488.2K, then 195.3K).
same "$(pic 14-bt-files)" "$(pic 15-bt-cleared)" "240x16+0+60" && fail "the size of the checked files did not change"
act 16-bt-created "$keys" xdotool key F1
wait_trace "pack.torrent: 1 of 3 files chosen (first 1), task [0-9]*: 0"

# "任务操作" / "全部暂停" (the third entry with the new BT task selected: no "重新下载") pauses
# both tasks; after a restart both pages are as they were.
act 16-menu - xdotool key F1
act 16-task-menu - xdotool key 1
xdotool key 3
poll "$x_wait" both_rows_paused 16-paused-all "$(pic 16-bt-created)" || fail "the tasks were not paused"
wait_rest 16-paused-all
same "$(pic 16-bt-created)" "$(pic 16-paused-all)" "$list" && fail "nothing was paused"
stop_program
start_program
click 120 304
# A start selects the first row; the new BT task was selected before, as Down selects it again.
wait_rest 17-restarted-first
# (The rows, not the list's right edge: a row selected by a key leaves the scroll bar's room
# beside its highlight, one the program selected reaches it.)
act 17-restarted-bt-selected "$list" xdotool key Down
wait_screen equals 17-restarted-downloading "$(pic 16-paused-all)" "216x200+6+30"
click 160 304
wait_screen equals 18-restarted-completed "$(pic 9-completed-page)" "$list"
stop_program
