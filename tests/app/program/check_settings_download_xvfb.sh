#!/bin/sh
# The settings dialog's rows seen on real downloads, on an X server (Xvfb) at 240x320 with a
# loopback nginx whose log gives each request's start and end, as a person sets them:
# - "下载默认路径" moved to a second storage card (a folder mounted at /media/KVCARD in a mount
#   namespace of the test's own; without one the list offers the one card, which is then taken);
# - "同时最大下载任务数" 1 and "下载速度限制K/S" 50 through the dialog;
# - two links made tasks with the URL dialog: the second waits ("等待", its row still) while the first
#   runs and asks nginx for nothing before the first's last byte went out; the first (2500000
#   bytes) cannot take less time than 50 KB/s allows; both land byte-identical on the card;
# - "恢复默认设置" puts the three rows back in qvm.cfg and in the manager: a second task now runs
#   while a first still comes (a slow one on a limited location), unlimited, into the default folder.
# Pictures go to OUT (settings-download-*.png).
set -eu
# A mount namespace of its own, when the system grants one, for the second storage card.
if [ -z "${KV_CARD_NS:-}" ] && unshare -m --propagation private true 2>/dev/null; then
    KV_CARD_NS=1 exec unshare -m --propagation private sh "$0" "$@"
fi
program=$1
out=$2
shots=settings-download
mkdir -p "$out"
here=$(dirname "$0")
. "$here/work.sh"
. "$here/xserver.sh"
card=
if [ -n "${KV_CARD_NS:-}" ] && mkdir -p "$work/card" && mount -t tmpfs -o size=1m none /media 2>/dev/null; then
    mkdir -p /media/KVCARD && mount --bind "$work/card" /media/KVCARD && card="$work/card"
fi
x_start
simulated_connection
export SDL_VIDEODRIVER=x11 TZ=UTC HOME="$work/user" XDG_CONFIG_HOME="$work/user/.config"
mkdir -p "$HOME/Downloads"

# nginx: /files/ at full speed, /slow/ at 4 KiB/s a connection; its "timed" log has a line per
# request at its end: the end in seconds, the time it took, the status, the body bytes, the path.
nginx_start "location /slow/ { limit_rate 4k; } access_log $work/nginx/timed.log timed;" \
    'log_format timed "$msec $request_time $status $body_bytes_sent $uri";'
timed="$web/timed.log"
mkdir -p "$web/www/files" "$web/www/slow"
head -c 2500000 /dev/urandom > "$web/www/files/first.bin"
head -c 200000 /dev/urandom > "$web/www/files/second.bin"
head -c 8000000 /dev/urandom > "$web/www/slow/third.bin"
head -c 4000000 /dev/urandom > "$web/www/files/fourth.bin"

# Body bytes nginx sent for a path; the start of its first request; the end of its last one.
bytes_of() {
    awk -v p="$1" '$5 == p { n += $4 } END { print n + 0 }' "$timed" 2>/dev/null || echo 0
}
start_of() {
    awk -v p="$1" '$5 == p { s = $1 - $2; if (m == "" || s < m) m = s } END { printf "%.3f\n", m }' "$timed"
}
end_of() {
    awk -v p="$1" '$5 == p { if ($1 > m) m = $1 } END { printf "%.3f\n", m }' "$timed"
}
logged() {
    [ "$(bytes_of "$1")" -ge "$2" ]
}
# Whether the file NAME is complete in the folder DIR (its size that of the server's copy).
landed() {
    [ -f "$1/$2" ] && [ "$(stat -c %s "$1/$2")" = "$(stat -c %s "$3")" ]
}
# A task of the link through the menu's "1. 新建任务" / "1. 普通下载" and "确定"; with tasks on
# the page the menu's "新建任务" is its fourth item. The rows of running tasks change all the
# time: the menu is watched below them.
new_task() {
    clipboard "http://127.0.0.1:$port$2"
    act "$1-menu" "$low" xdotool key F1
    act "$1-new" "$low" xdotool key "$3"
    act "$1-dialog" "$keys" xdotool key 1
    act "$1-created" "$keys" xdotool key F1
    traced "task of .* not created" && fail "the task of $2 was not created"
    return 0
}

keys="240x33+0+287"
low="240x130+0+150"
row1="216x40+8+44"     # the list's first and second rows
row2="216x40+8+92"
list="228x200+6+30"
KV_TRACE=app,ui KV_TRACE_FILE="$work/trace" "$program" --home "$work/home" --screen 240x320 --splash-ms 100 &
pid=$!
wait_window

# The settings dialog (downloading page's menu, "2"); its second row (下载默认路径) opens the
# folder choice: the card's row when there is one, else the one row offered.
act 0-downloading - click 120 304
act 1-menu - xdotool key F1
act 2-dialog - xdotool key 2
act 3-folder-row - xdotool key Down
act 3-folder - xdotool key Return
if [ -n "$card" ]; then
    act 3-card - xdotool key Down
    xdotool key Return
    wait_cfg 'system.download_path=\KVCARD\KXDownload'
    folder="$card/KXDownload"
else
    echo "no mount namespace: the folder list offers the one storage card"
    xdotool key Return
    wait_cfg 'system.download_path=\Storage Card\KXDownload'
    folder="$HOME/Downloads/KXDownload"
fi
wait_screen differs 4-folder-taken "$(pic 3-folder)" -
# Two rows down (同时最大下载任务数), its choice opens on 3; up twice to 1, Enter.
act 5-tasks-row - xdotool key Down Down
act 5-tasks - xdotool key Return
act 5-one - xdotool key Up Up
xdotool key Return
wait_cfg "system.max_running_tasks=1"
wait_screen differs 6-one-taken "$(pic 5-one)" -
# The next row (下载速度限制K/S): 50 through the number input.
act 7-speed-row - xdotool key Down
act 8-input - xdotool key Return
act 9-fifty - xdotool type --delay 50 50
xdotool key F1
wait_cfg "system.download_limit_speed=50"
wait_screen differs 10-fifty-taken "$(pic 9-fifty)" -
# The dialog closes with its right soft key.
act 11-closed - xdotool key F2

new_task 12 /files/first.bin 1
new_task 13 /files/second.bin 4
# One task at a time. The second row shows "等待" and stands still while the first row's figures
# move; the pictures are compared when the first file was not yet whole on the card after them.
# On a loaded machine the first file (about 50 s at the limit) can be whole before the first
# picture, its row gone: then nothing moves, and the order is checked by nginx's log below.
grab 14-second-waits
if landed "$folder" first.bin "$web/www/files/first.bin"; then
    echo "the first file was whole before the pictures: its rows not compared"
else
    wait_screen changes 14-first-moves "$(pic 14-second-waits)" "$row1"
    if ! landed "$folder" first.bin "$web/www/files/first.bin"; then
        same "$(pic 14-second-waits)" "$(pic 14-first-moves)" "$row2" ||
            fail "the second task's row moved while the first ran"
    else
        echo "the first file was whole before the pictures: its rows not compared"
    fi
fi
poll 180 landed "$folder" first.bin "$web/www/files/first.bin" || fail "the first download did not complete"
first_done=$(date +%s.%N)
poll 120 landed "$folder" second.bin "$web/www/files/second.bin" || fail "the second download did not complete"
cmp "$web/www/files/first.bin" "$folder/first.bin" || fail "the first file differs from the server's"
cmp "$web/www/files/second.bin" "$folder/second.bin" || fail "the second file differs from the server's"
# nginx logs a request when it has handed its last byte to the system: the second file was not
# asked for before that (the first's end on the task's side comes later still).
poll "$x_wait" logged /files/second.bin 200000 || fail "nginx did not log the second file"
first_end=$(end_of /files/first.bin)
second_start=$(start_of /files/second.bin)
awk -v a="$second_start" -v b="$first_end" 'BEGIN { exit !(a >= b) }' ||
    fail "the second file was asked for at $second_start, before the first ended at $first_end: $(cat "$timed")"
# From nginx's first request to the file whole on the card (seen at most a poll late); the
# limit's arithmetic gives 48.8 s for 2500000 bytes, a burst may come early.
took=$(awk -v a="$(start_of /files/first.bin)" -v b="$first_done" 'BEGIN { printf "%.1f", b - a }')
awk -v t="$took" 'BEGIN { exit !(t >= 40) }' ||
    fail "2500000 bytes came in $took s: faster than 50 KB/s allows"
echo "first file in $took s at 50 KB/s ($(awk -v t="$took" 'BEGIN { printf "%.1f", 2500000 / t / 1024 }') KiB/s); the second asked for after it"

# Restore defaults: the page empty again, its menu "2", the dialog's menu, its second item, OK.
wait_screen equals 15-done "$(pic 0-downloading)" "$list"
act 16-menu - xdotool key F1
act 17-dialog - xdotool key 2
act 18-dialog-menu - xdotool key F1
act 19-restore-ask - click 60 271
xdotool key F1
wait_cfg "system.download_limit_speed=-1"
wait_cfg "system.max_running_tasks=3"
wait_cfg 'system.download_path=\Storage Card\KXDownload'
wait_screen differs 20-restored "$(pic 19-restore-ask)" -
act 21-closed - xdotool key F2

# The manager follows: a slow first task (8000000 bytes at 4 KiB/s a connection) still comes
# while a second one, unlimited, lands whole in the default folder.
new_task 22 /slow/third.bin 1
new_task 23 /files/fourth.bin 4
home_folder="$HOME/Downloads/KXDownload"
poll 120 landed "$home_folder" fourth.bin "$web/www/files/fourth.bin" ||
    fail "the second task did not complete while the first ran"
fourth_done=$(date +%s.%N)
landed "$home_folder" third.bin "$web/www/slow/third.bin" &&
    fail "the slow file was whole before the other: nothing ran at once"
grab 24-both
cmp "$web/www/files/fourth.bin" "$home_folder/fourth.bin" || fail "the fourth file differs from the server's"
poll "$x_wait" logged /files/fourth.bin 4000000 || fail "nginx did not log the fourth file"
took=$(awk -v a="$(start_of /files/fourth.bin)" -v b="$fourth_done" 'BEGIN { printf "%.1f", b - a }')
# 50 KB/s would take 78 s for it.
awk -v t="$took" 'BEGIN { exit !(t < 60) }' || fail "4000000 bytes took $took s: still limited"
echo "after restore: the fourth file in $took s while the third still came"
cp "$timed" "$out/$shots-nginx.log"
kill -TERM "$pid"
wait "$pid" 2>/dev/null || true
pid=
echo "settings on downloads: folder, one task at a time, the speed limit held, defaults restored"
