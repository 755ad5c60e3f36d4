#!/bin/sh
# An ed2k link handed over by a second start downloads, on an X server (Xvfb) at 240x320: the link
# (made by rhash for a file on a loopback nginx, with the nginx copy as its web source "s=")
# opens the ed2k dialog filled in; "确定" creates the task, and the file completes byte-identical
# and is filed on the completed page. The boxes that close by themselves lose no input: a tap on
# a row while the box "添加本地任务成功!" shows pauses that row's task, and a link handed over by a
# second start while it shows opens its dialog, whose task completes. Pictures go to OUT (ed2k-*.png).
set -eu
program=$1
out=$2
shots=ed2k
mkdir -p "$out"
here=$(dirname "$0")
. "$here/work.sh"
. "$here/xserver.sh"
x_start
simulated_connection
export SDL_VIDEODRIVER=x11 TZ=UTC HOME="$work/user" XDG_CONFIG_HOME="$work/user/.config"
mkdir -p "$HOME/Downloads"
# The finished file below the user's home (empty until there is one), and whether there is one.
found_file() {
    done_file=$(find "$HOME" -name "$1" -type f | head -1)
    [ -n "$done_file" ]
}

# Whether the row whose name begins at (40, Y) of a picture shows its task paused: a paused or
# waiting task's name is drawn grey (its darkest pixel about half way), a running one's dark.
row_paused() {
    [ "$(convert "$1" -crop "60x12+40+$2" +repage -colorspace gray -format '%[fx:minima > 0.3]' info:)" = 1 ]
}
first_row_paused() {
    grab "$1"
    row_paused "$(pic "$1")" 52
}
first_row_running() {
    ! first_row_paused "$1"
}
# The window timers run on a steered clock 60 s ahead of the real one. Once a new box shows (the
# trace has more than COUNT lines "message box shown") the clock is set back to the real one, so
# that the box stays on screen (its timer is due 60 s later) whatever the machine's load, until
# release_box steers it ahead again.
clock="$work/clock"
printf '60000 0' > "$clock"
export KORVANE_TEST_CLOCK="$clock"
hold_box() {
    poll "$x_wait" trace_more "message box shown" "$1" || fail "no box after the task was made"
    printf '0 0' > "$clock"
}
release_box() {
    printf '60000 0' > "$clock"
}

# nginx on a free loopback port serving the files, those below /slow/ at 32 KiB/s a connection.
nginx_start 'location /slow/ { limit_rate 32k; }'
mkdir -p "$web/www/e" "$web/www/slow"
head -c 3000000 /dev/urandom > "$web/www/e/song.mp3"
head -c 200000 /dev/urandom > "$web/www/e/clip.bin"
head -c 600000 /dev/urandom > "$web/www/slow/notes.bin"
keys="240x33+0+287"    # the soft keys
# rhash's link with the web source put before its closing "|/".
link=$(cd "$web/www/e" && rhash --ed2k-link song.mp3)
link="${link%/}s=http://127.0.0.1:$port/e/song.mp3|/"

KV_TRACE=app,ui KV_TRACE_FILE="$work/trace" "$program" --home "$work/home" --screen 240x320 --splash-ms 100 &
pid=$!
wait_window
wait_trace "interface built"
act 1-downloading - click 120 304

# A task from the clipboard's link through the menu ("新建任务" / "普通下载", "确定"); while the box
# "添加本地任务成功!" shows, a tap on its row (selected) closes the box and pauses the task.
clipboard "http://127.0.0.1:$port/slow/notes.bin"
act 2-menu - xdotool key F1
act 2-new-task - xdotool key 1
act 2-url-dialog "$keys" xdotool key 1
boxes=$(trace_lines "message box shown")
xdotool key F1
hold_box "$boxes"
# The task runs once the connection is up, which may come after the box (a tap on a task that
# still waits does not pause it).
wait_trace "network of access point .*: status 0"
poll "$x_wait" first_row_running 2-box || fail "the new task never ran"
click 100 64
poll "$x_wait" first_row_paused 2-paused || fail "the tap during the box did not pause the task"
traced "message box closed by a tap at (100, 64)" ||
    echo "note: the box had gone by itself before its clock was held (a loaded machine)"
release_box

# The ed2k link handed over by a second start: the ed2k dialog.
"$program" --home "$work/home" "$link" || fail "the second start failed: $?"
# (Below the link's row, which scrolls its text while it has the focus.)
wait_screen differs 3-dialog "$(pic 2-paused)" "240x180+0+85"
timeout 5 xdotool windowfocus --sync "$window" 2>/dev/null || true
# "确定", and while the box "添加本地任务成功!" shows, a plain link handed over by a second start: the box
# gives way to the link's dialog, which stays (before, it went with the box when its time was up).
boxes=$(trace_lines "message box shown")
xdotool key F1
hold_box "$boxes"
grab 4-box
"$program" --home "$work/home" "http://127.0.0.1:$port/e/clip.bin" || fail "the second start failed: $?"
wait_trace "handed over: http://127.0.0.1:$port/e/clip.bin"
traced "message box closed: a window comes over it" ||
    echo "note: the box had gone by itself before its clock was held (a loaded machine)"
wait_screen differs 5-url-dialog "$(pic 4-box)" "$keys"
# The box's time is up: the dialog stays.
release_box
traced "task of .* not created" && fail "the ed2k task was not created"
# "确定" makes the task; "添加本地任务成功!" is a notice and goes by itself (the clock is ahead
# again), leaving no box and no menu over the page.
boxes=$(trace_lines "message box shown")
act 6-url-created "240x200+0+20" xdotool key F1
poll "$x_wait" trace_more "message box shown" "$boxes" || fail "no notice after the task was made"
last_box_is "goes by itself" ||
    fail "the success waited for an answer"
wait_rest 6-notice-gone
traced "task of .* not created" && fail "the handed-over link's task was not created"
# Every file completes byte-identical: the two others first; then the paused task, its row the
# one left and selected, goes on by a tap (a paused task would not complete).
complete() {
    source=$(find "$web/www" -name "$1")
    poll 120 found_file "$1" || fail "$1 did not complete"
    cmp "$source" "$done_file" || fail "$1 differs from the source"
}
complete song.mp3
complete clip.bin
[ -e "$HOME/Downloads/KXDownload/notes.bin" ] && fail "the paused task completed"
wait_screen equals 7-paused "$(pic 2-paused)" "216x40+8+44"
click 100 64
complete notes.bin
# The finished tasks leave the downloading page (its notice shows again), then are filed on the
# completed page.
wait_screen equals 8-complete "$(pic 1-downloading)" "228x200+6+30"
act 9-completed-page - click 160 304
kill -TERM "$pid"
wait "$pid" || fail "the program ended with $?"
pid=
