#!/bin/sh
# The completed page as a person uses it, on an X server of its own at 240x320: three files from a
# loopback nginx (notes.txt, pack.zip, clip.mp4) are downloaded through the new-task dialog and
# filed under their categories. On the completed page the "最近下载" group opens with the newest
# first; a tap selects notes.txt and a second tap opens it (the desktop's opener is a stand-in
# that notes its argument); the menu's "任务操作" / "重新命名" renames it to diary.txt; the C key
# (the clear key, BackSpace) asks to delete pack.zip with "同时删除文件" checked and removes the
# task and its file; the pen through the menu deletes clip.mp4 with the box cleared, so the file
# stays. After a restart the manager holds diary.txt alone and the page shows it as before.
# Pictures go to OUT (completed-*.png).
set -eu
program=$1
out=$2
shots=completed
mkdir -p "$out"
here=$(dirname "$0")
. "$here/work.sh"
. "$here/xserver.sh"
x_start
simulated_connection
# The user's folders (the storage card is the download folder below this home) and the desktop's
# opener, a stand-in that notes what it was asked to open.
export SDL_VIDEODRIVER=x11 TZ=UTC HOME="$work/user" XDG_CONFIG_HOME="$work/user/.config"
mkdir -p "$HOME/Downloads" "$work/bin"
printf '#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s/opened"\n' "$work" > "$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"
export PATH="$work/bin:$PATH"
folder="$HOME/Downloads/KXDownload"

nginx_start
printf 'notes of the day\n' > "$web/www/notes.txt"
head -c 300000 /dev/urandom > "$web/www/pack.zip"
head -c 200000 /dev/urandom > "$web/www/clip.mp4"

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
# Downloads a file of the server through the clipboard, the menu's "1. 新建任务" / "1. 普通下载"
# (the list is empty: the task entries are hidden) and the dialog's "确定", and waits for it to
# be finished and filed (its row gone, the downloading page's notice back).
download() {
    clipboard "http://127.0.0.1:$port/$1"
    act "$2-menu" - xdotool key F1
    act "$2-submenu" - xdotool key 1
    act "$2-dialog" - xdotool key 1
    act "$2-created" - xdotool key F1
    poll 60 test -f "$folder/$1" || fail "$1 was not downloaded"
    wait_screen equals "$2-done" "$(pic 1-downloading)" "228x200+6+30"
    cmp "$web/www/$1" "$folder/$1" || fail "$1 differs from the server's"
}
# Whether a file was handed to the opener.
opened() {
    grep -qx "$1" "$work/opened" 2>/dev/null
}

start_program
act 1-downloading - click 120 304
download notes.txt 2
download pack.zip 3
download clip.mp4 4

# The completed page: six categories with their counts; "最近下载" opens with the newest first
# (clip.mp4, pack.zip, notes.txt at 87, 118 and 149).
act 5-completed - click 160 304
act 6-recent - click 100 56
# A tap selects notes.txt; a tap on the selected row opens it.
act 7-selected "216x24+8+138" click 100 149
click 100 149
poll "$x_wait" opened "$folder/notes.txt" || fail "notes.txt was not opened"

# "2. 任务操作" / "2. 重新命名": the input holds the name; it becomes diary.txt. The box
# "文件名已更改!" closes by itself after a moment, over rows that the rename left as they were.
act 8-menu - xdotool key F1
act 8-ops - xdotool key 2
act 9-rename - xdotool key 2
xdotool key --delay 30 BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace
act 10-typed - xdotool type --delay 50 diary.txt
act 11-renamed - click 20 303   # the input's OK: the left soft key at the bottom
wait_screen equals 12-renamed-closed "$(pic 7-selected)" "228x70+6+215"
[ -f "$folder/diary.txt" ] && [ ! -e "$folder/notes.txt" ] || fail "notes.txt was not renamed on the disk"
cmp "$web/www/notes.txt" "$folder/diary.txt" || fail "the renamed file differs"

# The C key on pack.zip: the question names it, "同时删除文件" is checked; "确定" removes the task
# and the file.
act 13-pack-selected "216x24+8+107" click 100 118
act 14-c-key - xdotool key BackSpace
act 15-c-deleted - xdotool key F1
[ -e "$folder/pack.zip" ] && fail "the C key left pack.zip on the disk"

# The pen on clip.mp4 through the menu (菜单, "2.任务操作", "3.删除任务(C键)"); the box cleared
# by a tap, "确定": the task goes, the file stays.
act 16-clip-selected "216x24+8+76" click 100 87
act 17-menu - click 20 304
act 17-ops - click 60 200
act 18-ask - click 160 250
act 19-unchecked "20x20+32+241" click 42 251
act 20-pen-deleted - click 32 273
cmp "$web/www/clip.mp4" "$folder/clip.mp4" || fail "the file of clip.mp4 went with its task"

# After a restart the manager knows diary.txt alone: the page shows it as before.
stop_program
start_program
act 21-restarted - click 160 304
act 22-restarted-recent - click 100 56
act 23-restarted-selected "216x24+8+76" click 100 87
same "$(pic 20-pen-deleted)" "$(pic 23-restarted-selected)" "228x230+6+40" ||
    fail "after the restart the completed page differs"
stop_program
