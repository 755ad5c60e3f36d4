#!/bin/sh
# The torrent chooser as a person uses it, on an X server (Xvfb) at 240x320, the storage card
# (the user's download folder) outside the home: the downloading tab's menu "新建任务" / "BT下载"
# opens the BT dialog; the torrent row opens the file browser in the download folder (folders and
# *.torrent files only); Down and Enter walk into a folder with a Chinese name and choose the
# torrent mktorrent made there; the row then holds its path and "确定" reads the torrent (the
# file-selection step shows its file). The browser's Cancel leaves the row as it was. A path
# typed ('*', the field cleared, a folder outside the home typed with xdotool) enters that
# folder, and its torrent is chosen and read the same way; one in a folder outside the home and
# the card is copied into the download folder and read from there. Then a refusal ("确定" without a
# torrent) that stays until Enter answers it, and the menu's "退出" confirm box answered no, then
# yes. Pictures go to OUT (chooser-*.png).
set -eu
program=$1
out=$2
shots=chooser
mkdir -p "$out"
here=$(dirname "$0")
. "$here/work.sh"
. "$here/xserver.sh"
x_start
# The user's folders: the device root is this home; the storage card is the download folder the
# user's folder settings name (xdg-user-dir), a card mounted outside the home.
export SDL_VIDEODRIVER=x11 TZ=UTC HOME="$work/user" XDG_CONFIG_HOME="$work/user/.config"
card="$work/card"
mkdir -p "$XDG_CONFIG_HOME" "$card/种子" "$card/empty" "$work/payload"
echo "XDG_DOWNLOAD_DIR=\"$card\"" > "$XDG_CONFIG_HOME/user-dirs.dirs"
head -c 300000 /dev/urandom > "$work/payload/sample.bin"
mktorrent -l 15 -a http://127.0.0.1:9/announce -o "$card/种子/sample.torrent" \
    "$work/payload/sample.bin" >/dev/null
echo notes > "$card/notes.txt"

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
wait_window

# The downloading tab, its menu (left soft key, F1): "1. 新建任务", then "2. BT下载".
act 0-downloading - click 120 304
act 0-menu - xdotool key F1
act 0-new-task - xdotool key 1
act 1-bt-dialog - xdotool key 2
# Enter on the torrent row opens the browser; Cancel (F2) closes it, the dialog unchanged (below
# the status line, whose clock may have turned a minute).
act 2-browser "240x280+0+20" xdotool key Return
act 3-cancelled - xdotool key F2
same "$(pic 1-bt-dialog)" "$(pic 3-cancelled)" "240x298+0+22" ||
    fail "cancelling the browser changed the dialog"
# Again: the rows are "..", "empty\", "KXDownload\" (the program's), "种子\" (notes.txt is no
# torrent): down three times, into 种子, down to sample.torrent, Enter chooses it.
act 4-browser - xdotool key Return
act 4-folder-selected - xdotool key --delay 0 Down Down Down
act 5-in-folder - xdotool key Return
act 6-torrent-selected - xdotool key Down
act 7-chosen - xdotool key Return
same "$(pic 1-bt-dialog)" "$(pic 7-chosen)" "240x30+0+290" ||
    fail "the browser did not close"
same "$(pic 1-bt-dialog)" "$(pic 7-chosen)" "190x30+25+55" &&
    fail "the torrent row did not take the path"
# "确定" (F1) reads the torrent: the file-selection step opens.
act 8-files "240x280+0+20" xdotool key F1
traced "torrent chooser" && fail "the chooser failed"
act 8-closed - xdotool key F2

# A path typed: a folder outside the home, made after the browser was last open, with a torrent
# of another file. '*' in the browser opens the input dialog holding the folder shown (the card,
# "$card/"); its characters rubbed out with Backspace, the folder's whole path is typed and OK
# enters it: the header shows it below the browser's root (the folder holding the home and the
# card), the rows are ".." and the torrent. Down and Enter choose the torrent, "确定" reads it.
# ASCII only: xdotool types a character outside the keymap by remapping a spare key first, and the
# program can read the key before the new mapping (a typed "收到" arrived as "到").
typed="$card/inbox/seeds"
mkdir -p "$typed" "$work/payload/letter"
head -c 200000 /dev/urandom > "$work/payload/letter/letter.bin"
mktorrent -l 15 -a http://127.0.0.1:9/announce -o "$typed/mail.torrent" \
    "$work/payload/letter/letter.bin" >/dev/null
retype() {
    xdotool key --repeat "$1" --delay 10 BackSpace
    xdotool type --delay 30 "$2"
}
act 8-typed-menu - xdotool key F1
act 8-typed-new-task - xdotool key 1
act 8-typed-bt-dialog - xdotool key 2
act 8-typed-browser "240x280+0+20" xdotool key Return
act 8-typed-input - xdotool key asterisk
act 8-typed-path - retype "$(printf %s "$card/" | wc -m)" "$typed"
act 8-typed-folder - xdotool key Return
traced "file dialog: typed path refused" && fail "the typed folder was refused"
wait_trace "file dialog: typed folder $typed entered, 2 rows"
act 8-typed-selected - xdotool key Down
act 8-typed-chosen - xdotool key Return
wait_trace "file dialog: $typed/mail.torrent chosen"
same "$(pic 1-bt-dialog)" "$(pic 8-typed-chosen)" "190x30+25+55" &&
    fail "the torrent row did not take the typed folder's torrent"
act 8-typed-files "240x280+0+20" xdotool key F1
traced "torrent chooser" && fail "the chooser failed"
# Another torrent's file selection: its file's name and size, not sample.bin's.
same "$(pic 8-files)" "$(pic 8-typed-files)" "240x200+0+40" &&
    fail "the typed folder's torrent was not read"
act 8-typed-closed - xdotool key F2

# A torrent outside the home and the card (as a browser's download folder in /tmp is): the phone
# paths cannot name it, so once chosen it is copied into the download folder, as a handed-over
# torrent is, and the row holds the copy, which "确定" reads.
elsewhere="$work/elsewhere"
mkdir -p "$elsewhere"
cp "$typed/mail.torrent" "$elsewhere/outside.torrent"
act 8o-menu - xdotool key F1
act 8o-new-task - xdotool key 1
act 8o-bt-dialog - xdotool key 2
act 8o-browser "240x280+0+20" xdotool key Return
act 8o-input - xdotool key asterisk
act 8o-path - retype "$(printf %s "$card/" | wc -m)" "$elsewhere"
act 8o-folder - xdotool key Return
wait_trace "file dialog: typed folder $elsewhere entered, 2 rows"
act 8o-selected - xdotool key Down
act 8o-chosen - xdotool key Return
wait_trace "torrent $elsewhere/outside.torrent taken in as"
copy=$(find "$card" -name outside.torrent)
[ -n "$copy" ] && cmp -s "$elsewhere/outside.torrent" "$copy" ||
    fail "the torrent from outside was not copied into the download folder"
same "$(pic 8o-bt-dialog)" "$(pic 8o-chosen)" "190x30+25+55" &&
    fail "the torrent row did not take the copy"
act 8o-files "240x280+0+20" xdotool key F1
traced "cannot be taken in" && fail "the torrent from outside was refused"
# The same torrent's title and file list (the free space above the list may differ).
same "$(pic 8-typed-files)" "$(pic 8o-files)" "240x20+0+24" &&
    same "$(pic 8-typed-files)" "$(pic 8o-files)" "240x40+0+100" ||
    fail "the copy's file selection is not the typed folder's torrent's"
act 8o-closed - xdotool key F2

# A refusal: the BT dialog's "确定" with no torrent says "请选择种子文件!", which the clock steered
# 5 s ahead leaves on screen; Enter answers it and the dialog is as it was.
act 9-menu - xdotool key F1
act 9-new-task - xdotool key 1
act 9-empty-dialog - xdotool key 2
act 10-box "240x280+0+20" xdotool key F1
steer 5000
wait_rest 10-box-stays
same "$(pic 10-box)" "$(pic 10-box-stays)" "240x280+0+20" || fail "the refusal went by itself"
act 11-box-answered "240x280+0+20" xdotool key Return
same "$(pic 9-empty-dialog)" "$(pic 11-box-answered)" "240x280+0+20" || fail "the dialog did not stay"
act 12-page - xdotool key F2

# A confirm box: the menu's last entry "退出" asks first; "取消" (F2) keeps the program, "确定"
# (F1) ends it with status 0.
act 13-menu - xdotool key F1
act 14-confirm "240x280+0+20" xdotool key --delay 0 Up Return
act 15-kept - xdotool key F2
same "$(pic 12-page)" "$(pic 15-kept)" "240x260+0+24" ||
    fail "the confirm box did not close on cancel"
gone "$pid" && fail "cancel ended the program"
act 16-menu - xdotool key F1
act 16-confirm-again - xdotool key --delay 0 Up Return
xdotool key F1
wait_gone "$pid"
wait "$pid" || fail "the program ended with $?"
pid=
