#!/bin/sh
# An ed2k link handed over by a second start downloads, on an X server (Xvfb) at 240x320: the link
# (made by rhash for a file on a loopback nginx, with the nginx copy as its web source "s=")
# opens the ed2k dialog filled in; "确定" creates the task, and the file completes byte-identical
# and is filed on the completed page. Pictures go to OUT (ed2k-*.png).
set -eu
program=$1
out=$2
shots=ed2k
mkdir -p "$out"
here=$(dirname "$0")
. "$here/work.sh"
. "$here/xserver.sh"
x_start
export SDL_VIDEODRIVER=x11 TZ=UTC HOME="$work/user" XDG_CONFIG_HOME="$work/user/.config"
mkdir -p "$HOME/Downloads"
# The finished file below the user's home (empty until there is one), and whether there is one.
found_file() {
    done_file=$(find "$HOME" -name "$1" -type f | head -1)
    [ -n "$done_file" ]
}

# nginx on a free loopback port serving the file.
nginx_start
mkdir -p "$web/www/e"
head -c 3000000 /dev/urandom > "$web/www/e/song.mp3"
# rhash's link with the web source put before its closing "|/".
link=$(cd "$web/www/e" && rhash --ed2k-link song.mp3)
link="${link%/}s=http://127.0.0.1:$port/e/song.mp3|/"

KV_TRACE=app KV_TRACE_FILE="$work/trace" "$program" --home "$work/home" --screen 240x320 --splash-ms 100 &
pid=$!
wait_window
# The downloading tab, then the link handed over by a second start: the ed2k dialog.
wait_trace "interface built"
act 1-downloading - click 120 304
"$program" --home "$work/home" "$link" || fail "the second start failed: $?"
# (Below the link's row, which scrolls its text while it has the focus.)
wait_screen differs 2-dialog "$(pic 1-downloading)" "240x180+0+85"
timeout 5 xdotool windowfocus --sync "$window" 2>/dev/null || true
# "确定": the dialog's soft keys give way to the page's (the page's row moves as data comes).
act 3-created "240x33+0+287" xdotool key F1
traced "task of .* not created" && fail "the ed2k task was not created"
# The file completes byte-identical from its web source.
poll 120 found_file song.mp3 || fail "the ed2k download did not complete"
cmp "$web/www/e/song.mp3" "$done_file" || fail "the file differs from the source"
# The finished task leaves the downloading page (its notice shows again), then is filed on the
# completed page.
wait_screen equals 4-complete "$(pic 1-downloading)" "228x200+6+30"
act 5-completed-page - click 160 304
kill -TERM "$pid"
wait "$pid" || fail "the program ended with $?"
pid=
