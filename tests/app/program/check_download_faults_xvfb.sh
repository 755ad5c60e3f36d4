#!/bin/sh
# The downloading page's failures as a first user meets them, on an X server (Xvfb) at 240x320,
# one start of the program against a loopback nginx: a link nginx does not have fails, its row
# says why in words and the details say the task failed and why; a name that is taken ("已存在同
# 名文件!") gives a box that stays until it is answered, with the ed2k dialog and its input still
# there under it; a running task's row and the status line show the same speed, and the title
# counts it but not the failed one; a download folder that cannot be made gives a box that says
# why and stays, with the URL dialog still there under it. Pictures go to OUT (faults-*.png).
set -eu
program=$1
out=$2
shots=faults
mkdir -p "$out"
here=$(dirname "$0")
. "$here/work.sh"
. "$here/xserver.sh"
x_start
simulated_connection
export SDL_VIDEODRIVER=x11 TZ=UTC HOME="$work/user" XDG_CONFIG_HOME="$work/user/.config"
mkdir -p "$HOME/Downloads/KXDownload"

# The trace is UTF-8, the boxes it quotes too.
traced_words() {
    grep -q "$1" "$work/trace" 2>/dev/null
}

# Grabs the box of the step NAME at rest, and again past a notice's 1.5 s (2 s later, as
# NAME-later): the box is still there.
box_stays() {
    wait_rest "$1"
    sleep 2
    grab "$1-later"
    same "$(pic "$1")" "$(pic "$1-later")" "$box" || fail "$1: the failure's box went by itself"
}

# nginx on a free loopback port, its /slow/ files at 16 KiB/s a connection.
nginx_start 'location /slow/ { limit_rate 16k; }'
mkdir -p "$web/www/slow"
# At 16 KiB/s the slow file lasts about 40 minutes: it is still coming when the torrent's row is
# tapped below it, however long the steps before take on a loaded machine.
head -c 40000000 /dev/urandom > "$web/www/slow/big.bin"
keys="240x33+0+287"    # the soft keys
list="228x200+6+30"    # the page's list or notice
box="240x75+0+212"     # a message box
typed="240x110+0+90"   # the ed2k dialog's name and folder rows (the link row scrolls its text)
url_rows="240x115+0+90"   # the URL dialog's name and folder rows (the address row scrolls its text)
url_name="240x55+0+90"    # the URL dialog's name row

KV_TRACE=app,ui KV_TRACE_FILE="$work/trace" "$program" --home "$work/home" --screen 240x320 --splash-ms 100 &
pid=$!
wait_window
act 1-downloading - click 120 304

# A link nginx does not have: "新建任务" / "普通下载" with the clipboard's link, "确定". The row
# turns red and says why ("文件不存在"), not only "失败".
clipboard "http://127.0.0.1:$port/missing.bin"
act 2-menu - xdotool key F1
act 2-new-task - xdotool key 1
act 2-dialog "$keys" xdotool key 1
act 2-created "$keys" xdotool key F1
# While the missing file's task tries its link:
# A name that is taken: a file of that name lies in the download folder. The ed2k dialog with a
# typed link is refused; the box says so and stays past a notice's 1.5 s (watched for 2 s, the
# length of the check); Enter answers it and the dialog is still there with the link.
: > "$HOME/Downloads/KXDownload/song.mp3"
ed2k="ed2k://|file|song.mp3|1000|0123456789ABCDEF0123456789ABCDEF|/"
"$program" --home "$work/home" "$ed2k" || fail "the second start failed: $?"
wait_screen differs 5-ed2k-dialog "$(pic 2-created)" "$keys"
boxes=$(trace_lines "message box shown")
xdotool key F1
poll "$x_wait" trace_more "message box shown" "$boxes" || fail "no box for the taken name"
traced_words "until answered): 已存在同名文件" || fail "the taken name's box is not a failure's box"
box_stays 5-clash-box
act 5-answered - xdotool key Return
same "$(pic 5-ed2k-dialog)" "$(pic 5-answered)" "$typed" || fail "the ed2k dialog or its input went with the box"
act 5-cancelled "$keys" xdotool key F2

# The missing file's task has failed meanwhile.
poll 90 traced "task [0-9]* failed: 文件不存在(" || fail "the missing file's task did not fail for its cause"
wait_rest 3-failed-row
# The only row is the selected one (expanded: the state "失败" and the cause on its own line; a
# tap on it would start it again); the menu's "任务详细信息" shows the task failed with its cause.
act 4-menu - xdotool key F1
act 4-details - xdotool key 3
wait_trace "detail of task [0-9]* shown: state 4"
act 4-closed "$keys" xdotool key F1

# A download folder that cannot be made (a file took its place): "新建任务" / "普通下载" and
# "确定" say why in a box that stays until it is answered, and the dialog is still there under
# it with its rows as they were; nothing is created.
mv "$HOME/Downloads/KXDownload" "$HOME/Downloads/KXDownload.away"
: > "$HOME/Downloads/KXDownload"
clipboard "http://127.0.0.1:$port/slow/big.bin"
act 9-menu - xdotool key F1
act 9-new-task - xdotool key 4
act 9-dialog "$keys" xdotool key 1
boxes=$(trace_lines "message box shown")
created=$(trace_lines "app: task [0-9]* of ")
xdotool key F1
poll "$x_wait" trace_more "message box shown" "$boxes" || fail "no box for the folder that cannot be made"
wait_trace "new task: the folder .*KXDownload.* cannot be made"
traced_words "until answered): 无法创建保存路径:已存在同名文件(80)" ||
    fail "the folder's box does not say why in words, or goes by itself"
box_stays 9-folder-box
act 9-answered - xdotool key Return
# Under the box and after it the same rows (the folder row took the focus), the name as it was.
same "$(pic 9-folder-box)" "$(pic 9-answered)" "$url_rows" || fail "the URL dialog or its rows went with the box"
same "$(pic 9-dialog)" "$(pic 9-answered)" "$url_name" || fail "the URL dialog's name went with the box"
act 9-cancelled "$keys" xdotool key F2
trace_more "app: task [0-9]* of " "$created" && fail "a task was created without its folder"
rm "$HOME/Downloads/KXDownload"
mv "$HOME/Downloads/KXDownload.away" "$HOME/Downloads/KXDownload"

# A running task at 16 KiB/s: its row (selected, expanded) and the status line show the same
# speed, and the title counts one task downloading, not the failed one.
clipboard "http://127.0.0.1:$port/slow/big.bin"
refused=$(trace_lines "not created")
act 6-menu - xdotool key F1
act 6-new-task - xdotool key 4
act 6-dialog "$keys" xdotool key 1
act 6-created "$keys" xdotool key F1
trace_more "not created" "$refused" && fail "the slow task was not created"
wait_screen changes 7-running "$(pic 6-created)" "216x40+8+92"
# The new task's row is selected as it is made (a tap on it now would pause it).
wait_trace "task [0-9]*: its row shown, row 1 of 2"
wait_rest 7-selected
# The status line's speed and the row's are read of the same running table: once the speed has
# settled both show 16K (the row without decimals, the line with one).
wait_screen changes 7-speeds "$(pic 7-selected)" "240x20+0+0"

# A torrent (mktorrent: two files) handed over by a second start: the BT dialog, its file
# selection, the task. Its row selected as it is made, "任务详细信息" opens its file list, as on
# the completed page, not the plain details.
mkdir -p "$work/src/pack"
head -c 200000 /dev/urandom > "$work/src/pack/b.bin"
head -c 300000 /dev/urandom > "$work/src/pack/c.bin"
mktorrent -a "http://127.0.0.1:$port/announce" -o "$HOME/Downloads/pack.torrent" "$work/src/pack" >/dev/null
"$program" --home "$work/home" "$HOME/Downloads/pack.torrent" || fail "the second start failed: $?"
wait_screen differs 8-bt-dialog "$(pic 7-speeds)" "$keys"
act 8-bt-files "240x200+0+20" xdotool key F1
act 8-bt-created "$keys" xdotool key F1
wait_trace "pack.torrent: 2 of 2 files chosen (first 0), task [0-9]*: 0"
wait_trace "task [0-9]*: its row shown, row 2 of 3"
act 8-menu - xdotool key F1
act 8-bt-details - xdotool key 3
wait_trace "detail of task [0-9]* shown: its BT file list"
kill -TERM "$pid"
wait "$pid" || fail "the program ended with $?"
pid=
