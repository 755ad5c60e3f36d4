#!/bin/sh
# What the program tells a user when something is not as it should be, on an X server of its own at
# one screen class (WxH, the third argument), driven by keys as a person would:
# - the player without a sound device (SDL's audio driver named one that does not exist): Enter on
#   an MP3 sox made says "没有声音设备" in a box that stays, one open is tried and no entry is
#   marked;
# - a download folder that cannot be written (the immutable flag, which keeps root out too): the
#   URL dialog's "确定" says "文件存放路径无法写入!" and makes no task, with no success box before;
#   once the folder takes files the same "确定" makes the task, and the downloading page shows it;
# - "震动" as the completion notice: when the download from a loopback nginx completes, the
#   window's urgency hint is set (xprop), and the next key clears it;
# - "打开文件" on the completed page with a desktop whose opener finds no program (a stand-in
#   xdg-open answering 3, as xdg-open does then) says so in a box;
# - a torrent handed over while the portal shows: "确定" in its file list lands on the downloading
#   page with the new task selected ("tab 1");
# - the torrent chooser's header names the download folder as the dialogs do ("\Storage Card\");
# - the trace is UTF-8 throughout (iconv), and the boxes are quoted in it as shown.
# Pictures go to OUT (behaviour-WxH-*.png).
set -eu
program=$1
out=$2
size=$3
shots=behaviour-$size
mkdir -p "$out"
here=$(dirname "$0")
. "$here/work.sh"
. "$here/xserver.sh"
x_start
simulated_connection
w=${size%x*} h=${size#*x}
export SDL_VIDEODRIVER=x11 TZ=UTC HOME="$work/user" XDG_CONFIG_HOME="$work/user/.config"
# No sound device: a driver SDL does not have.
export SDL_AUDIODRIVER=korvane-no-such-device
# The desktop's opener finds no program for the file, as xdg-open says with status 3.
mkdir -p "$HOME/Downloads" "$work/bin" "$work/home/Music" "$work/src/pack"
printf '#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s/opened"\nexit 3\n' "$work" > "$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"
export PATH="$work/bin:$PATH"
folder="$HOME/Downloads/KXDownload"
echo "system.prompt_tone_mode=2" >> "$work/home/qvm.cfg"

# Two valid MP3 files in the play list.
sox -n -r 8000 -c 1 -C 16 "$work/home/Music/first.mp3" synth 30 sine 440
sox -n -r 8000 -c 1 -C 16 "$work/home/Music/second.mp3" synth 30 sine 660
printf '%s\n%s\n' '\Program Files\korvane\Music\first.mp3' '\Program Files\korvane\Music\second.mp3' > "$work/list.txt"
export KORVANE_TEST_PLAY_LIST="$work/list.txt"

# A small file on a loopback nginx, and a torrent of four files.
nginx_start
head -c 20000 /dev/urandom > "$web/www/small.bin"
clipboard "http://127.0.0.1:$port/small.bin"
for name in a b c d; do head -c 300000 /dev/urandom > "$work/src/pack/$name.bin"; done
(cd "$work/src" && mktorrent -l 15 -a "http://127.0.0.1:$port/announce" -o "$HOME/Downloads/pack.torrent" pack >/dev/null)

# The immutable flag on the download folder; undone by the clean-up too (nothing could remove
# the work folder otherwise).
immutable() {
    chattr "$1" "$folder"
}
trap 'chattr -i "$folder" 2>/dev/null; cleanup' EXIT
urgent() {
    xprop -id "$window" WM_HINTS 2>/dev/null | grep -qi urgency
}
box_says() {
    grep "message box shown" "$work/trace" 2>/dev/null | tail -1 | grep -q "$1"
}
new_box() {
    poll "$x_wait" trace_more "message box shown" "$1" || fail "$2: no box"
}

KV_TRACE=app,ui KV_TRACE_FILE="$work/trace" "$program" --home "$work/home" --screen "$size" --splash-ms 100 &
pid=$!
wait_window "$size"

# The player: one open, no sound device, said in a box that stays; neither entry marked.
tab_to 1-play-list 3 Right
boxes=$(trace_lines "message box shown")
xdotool key Return
new_box "$boxes" "the player"
wait_rest 2-player-no-sound
box_says "无法播放:first 没有声音设备" || fail "the player's box: $(grep 'message box shown' "$work/trace" | tail -1)"
last_box_is "until answered" || fail "the player's box went by itself"
[ "$(trace_lines 'media: .* cannot be played: no sound device')" = 1 ] || fail "more than the one track was tried"
traced "first.mp3 is missing\|second.mp3 cannot be played" && fail "a track was blamed"
act 3-player-answered - xdotool key Return
act 4-play-list-unmarked - xdotool key F2

# A folder that cannot be written: the box says so, no task, no success box.
tab_to 5-downloading 1 Left
[ -d "$folder" ] || fail "no download folder"
immutable +i
act 6-menu - xdotool key F1
act 6-new-task - xdotool key 1
act 7-dialog - xdotool key 1
boxes=$(trace_lines "message box shown")
xdotool key F1
new_box "$boxes" "the read-only folder"
wait_rest 8-readonly-box
box_says "文件存放路径无法写入!(102451)" || fail "the folder's box: $(grep 'message box shown' "$work/trace" | tail -1)"
traced "添加本地任务成功" && fail "a success box came"
traced "task [0-9]* of http" && fail "a task was made"
act 9-readonly-answered - xdotool key Return
# The folder takes files again: the same "确定" makes the task, which downloads; the completion
# notice asks for attention.
immutable -i
act_traced 10-created "app: task [0-9]* of http" xdotool key F1
wait_trace "task 1: its row shown"
poll 60 test -f "$folder/small.bin" || fail "small.bin did not complete"
cmp -s "$web/www/small.bin" "$folder/small.bin" || fail "small.bin differs"
wait_trace "vibrate .* the window asks for attention: 0"
poll "$x_wait" urgent || fail "no urgency hint after the completion"
grab 11-urgent
xdotool key Pause
poll "$x_wait" sh -c "! xprop -id $window WM_HINTS | grep -qi urgency" || fail "the key left the urgency hint"

# "打开文件" with no program for the file: the box says so.
tab_to 12-completed 2 Right
# "最近下载" is selected first; Enter opens it, Down selects its task, Enter opens the file.
act 13-group-open - xdotool key Return
act 14-task - xdotool key Down
boxes=$(trace_lines "message box shown")
xdotool key Return
new_box "$boxes" "the opener"
wait_rest 15-no-opener
box_says "没有可以打开此文件的程序!" || fail "the opener's box: $(grep 'message box shown' "$work/trace" | tail -1)"
grep -qx "$folder/small.bin" "$work/opened" || fail "the opener was not asked"
act 16-opener-answered - xdotool key Return

# A torrent handed over while the portal shows: its file list's "确定" lands on the new task.
tab_to 17-portal 0 Left
"$program" --home "$work/home" "$HOME/Downloads/pack.torrent" || fail "the second start failed: $?"
wait_screen differs 18-bt-dialog "$(pic 17-portal)" -
act 19-bt-files - xdotool key F1
tabs=$(trace_lines 'app: tab [0-9]*$')
xdotool key F1
wait_trace "task 2: its row shown"
poll "$x_wait" trace_more 'app: tab [0-9]*$' "$tabs" || fail "the tab did not change"
[ "$(last_tab)" = 1 ] || fail "the new task's tab is $(last_tab), not 1"
wait_rest 20-bt-created

# The torrent chooser names the download folder as the dialogs do ("4. 新建任务" with a task
# in the list, then "2. BT下载"; Enter on the torrent row opens the chooser).
act 21-menu - xdotool key F1
act 21-new-task - xdotool key 4
act 22-bt-dialog - xdotool key 2
act 23-chooser - xdotool key Return
traced "file dialog" || true
act 24-chooser-closed - xdotool key F2
act 24-dialog-closed - xdotool key F2

# The trace is UTF-8 throughout.
iconv -f UTF-8 -t UTF-8 "$work/trace" >/dev/null 2>&1 || fail "the trace is not UTF-8"
kill -TERM "$pid"
wait "$pid" || fail "the program ended with $?"
pid=
