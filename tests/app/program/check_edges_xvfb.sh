#!/bin/sh
# The program at the edges of a screen class (SIZE, WxH), on an X server of its own with a loopback
# nginx, walked as a user meets the pages where faults were (each step's picture is looked at):
# - a link longer than any row, from a slow download: the URL dialog and the details keep its
#   start and file name with an ellipsis between (the details name the task as its row does);
#   its row at a few percent shows speed, sizes and a bar; the task sub-menu beside (or over)
#   the page's menu;
# - a torrent of four files handed over by a second start: the file selection, a row per file
#   (the small one unchosen), moved through by key; "确定" chooses three of the four (trace);
# - the clear key on the torrent's row: the delete question with its check row below it;
# - 176x208 only: the same pages turned (F11), the count title above the list;
# - the return key: the program's window is hidden (no window manager runs here), the floating
#   window shows without its key colour, its percentage in white; a tap brings the window back,
#   and it takes the keys again (a tab key reaches it).
# Pictures go to OUT (edges-SIZE-*.png).
set -eu
program=$1
out=$2
size=$3
shots=edges-$size
mkdir -p "$out"
here=$(dirname "$0")
. "$here/work.sh"
. "$here/xserver.sh"
x_start
simulated_connection
export SDL_VIDEODRIVER=x11 TZ=UTC HOME="$work/user" XDG_CONFIG_HOME="$work/user/.config"
mkdir -p "$HOME/Downloads" "$work/src/pack"
w=${size%x*} h=${size#*x}
nginx_start "location /slow/ { limit_rate 16k; }"
long="slow/a-folder-with-a-long-name/and-another-one"
mkdir -p "$web/www/$long"
head -c 8000000 /dev/urandom > "$web/www/$long/big.bin"
head -c 100 /dev/urandom > "$work/src/pack/a-small-note.txt"
for name in b-music c-movie d-pictures; do
    head -c 300000 /dev/urandom > "$work/src/pack/$name-of-the-pack.bin"
done
(cd "$work/src" && mktorrent -l 15 -a "http://127.0.0.1:$port/announce" -o "$HOME/Downloads/pack.torrent" pack >/dev/null)
# Every hub of the engine on a loopback port nothing listens on: the BT task asks no one else.
: > "$work/engine.cfg"
for hub in shub phub partner_cdn tracker bt_hub emule_hub cdn_manager; do
    printf 'res_query_setting.%s_addr=127.0.0.1\nres_query_setting.%s_port=9\n' "$hub" "$hub" >> "$work/engine.cfg"
done
export KORVANE_TEST_ENGINE_SETTINGS="$work/engine.cfg"

KV_TRACE=app,ui KV_TRACE_FILE="$work/trace" "$program" --home "$work/home" --screen "$size" --splash-ms 100 &
pid=$!
wait_window
tab_to 1-downloading 1 Right
opened="ui: menu: open with"

# The URL dialog of a long link on the clipboard, then its task.
clipboard "http://127.0.0.1:$port/$long/big.bin"
act_traced 2-menu "$opened" xdotool key F1
act_traced 2-new "$opened" xdotool key 1
act 3-url-dialog - xdotool key 1
act_traced 4-created "task [0-9]* of http://127.0.0.1:$port/$long/big.bin named big.bin" xdotool key F1
task=$(grep -o "task [0-9]* of http://127.0.0.1:$port/$long/big.bin" "$work/trace" | head -1 | cut -d' ' -f2)
# Its row at a few percent: the bar moved (the progress timer's repaint), its second line.
wait_trace "app: task $task: state 1$"
poll 60 grep -q "GET /$long/big.bin" "$web/access.log" || fail "the download never asked nginx"
sleep 3
wait_rest 5-row-running
# The details: the link and the name (not empty), the folder.
act_traced 6-menu "$opened" xdotool key F1
xdotool key 3
wait_trace "detail of task $task shown"
wait_rest 7-details
act 7-details-back - xdotool key F1
# The task sub-menu ("任务操作") of the page's menu and its first entry, which pauses a running
# task and starts a paused one: the steps NAME-menu, NAME-task-submenu and NAME-STATE, the last
# once the task has the state (2 paused, 1 running).
task_first_entry() {
    act_traced "$1-menu" "$opened" xdotool key F1
    act_traced "$1-task-submenu" "$opened" xdotool key 1
    act_traced "$1-state-$2" "app: task $task: state $2$" xdotool key 1
}
# Paused, the screen stands still for the steps that follow.
task_first_entry 9 2

# The torrent's file selection: a row per file, moved through by key.
bt_files() {
    bt_name=$1 bt_before=$2
    "$program" --home "$work/home" "$HOME/Downloads/pack.torrent" || fail "the second start failed: $?"
    wait_screen differs "$bt_name-bt-dialog" "$(pic "$bt_before")" -
    act "$bt_name-bt-files" - xdotool key F1
    for down in 1 2 3; do
        act "$bt_name-bt-files-down-$down" - xdotool key Down
    done
}
bt_files 10 9-state-2
chosen=$(trace_lines "files chosen")
xdotool key F1
poll "$x_wait" trace_more "files chosen" "$chosen" || fail "the file selection made no task"
grep "files chosen" "$work/trace" | tail -1 | grep -q ": 3 of 4 files chosen (first 1), task [0-9]*: 0$" ||
    fail "not the three larger files chosen: $(grep 'files chosen' "$work/trace" | tail -1)"
wait_rest 11-bt-created
# The delete question of the torrent's row (selected as it was made): its check row below the
# question.
act 13-delete-box - xdotool key BackSpace
act 13-delete-cancelled - xdotool key Escape

if [ "$size" = 176x208 ]; then
    # Turned: the count title above the list, the delete question, the file selection.
    xdotool key F11
    poll "$x_wait" wide "$h" || fail "F11 did not turn the window (width $(window_width))"
    size=${h}x$w
    wait_rest 14-turned
    act 15-turned-delete-box - xdotool key BackSpace
    act 15-turned-delete-cancelled - xdotool key Escape
    bt_files 16-turned 15-turned-delete-cancelled
    act 16-turned-cancelled - xdotool key Escape
    xdotool key F11
    poll "$x_wait" wide "$w" || fail "F11 did not turn the window back (width $(window_width))"
    size=${w}x$h
    wait_rest 17-upright
fi

# The link's task (the row above the torrent's) runs again ("任务操作", "继续下载"), so that the
# floating window has a percentage to show.
act 18-url-selected - xdotool key Up
task_first_entry 18 1

# The return key: the window hides (no window manager), the floating window shows.
floating_shown() {
    floating=
    for id in $(xdotool search --onlyvisible --name '^$' 2>/dev/null); do
        [ "$id" != "$window" ] && floating=$id
    done
    [ -n "$floating" ]
}
unmapped() {
    xwininfo -id "$1" | grep -q "IsUnMapped"
}
xdotool key Escape
poll "$x_wait" floating_shown || fail "no floating window after the return key"
poll "$x_wait" unmapped "$window" || fail "the program's window stayed in sight under the floating window"
eval "$(xwininfo -id "$floating" | sed -n 's/.*Absolute upper-left X: *\([0-9-]*\).*/fx=\1/p; s/.*Absolute upper-left Y: *\([0-9-]*\).*/fy=\1/p; s/.*Width: *\([0-9]*\).*/fw=\1/p; s/.*Height: *\([0-9]*\).*/fh=\1/p')"
# No pixel of the key colour (purple) shows, nor one half mixed with it; the percentage is white
# (light pixels on the dark face: the glyphs' strokes).
count_near() {
    convert "$work/floating.png" -fuzz "$2" -fill black +opaque "$1" -fill white -opaque "$1" \
        -format '%[fx:round(mean*w*h)]' info:
}
floating_ok() {
    grab 19-floating "$((fx + fw))x$((fy + fh))"
    convert "$(pic 19-floating)" -crop "${fw}x${fh}+$fx+$fy" +repage "$work/floating.png"
    purple=$(count_near "#800080" 12%)
    white=$(convert "$work/floating.png" -colorspace Gray -threshold 60% -format '%[fx:round(mean*w*h)]' info:)
    [ "$purple" = 0 ] && [ "$white" -gt 10 ]
}
poll "$x_wait" floating_ok || fail "the floating window shows $purple purple pixels and $white white ones"
# A tap brings the window back, and it takes the keys: a tab key reaches it. A tap is a press
# shorter than 300 ms as the program sees it; on a machine so loaded that the program stalls
# between the press and the release it sees a hold, and a person taps again.
for attempt in 1 2 3; do
    click $((fx + fw / 2)) $((fy + fh / 2))
    poll 10 unmapped "$floating" && break
done
unmapped "$floating" || fail "the tap left the floating window shown"
xwininfo -id "$window" | grep -q IsViewable || fail "the tap did not bring the window back"
tab_to 20-back-keys 0 Left
kill -TERM "$pid"
wait "$pid" || fail "the program ended with $?"
pid=
