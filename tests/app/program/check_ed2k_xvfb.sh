#!/bin/sh
# An ed2k link handed over by a second start downloads, on an X server (Xvfb) at 240x320: the link
# (made by rhash for a file on a loopback nginx, with the nginx copy as its web source "s=")
# opens the ed2k dialog filled in; "确定" creates the task, and the file completes byte-identical
# and is filed on the completed page. Pictures go to OUT (ed2k-*.png).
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
export SDL_VIDEODRIVER=x11 TZ=UTC HOME="$work/user" XDG_CONFIG_HOME="$work/user/.config"
mkdir -p "$HOME/Downloads"

fail() {
    echo "$*"
    [ -f "$work/trace" ] && tail -20 "$work/trace"
    exit 1
}
grab() {
    import -window root -crop 240x320+0+0 +repage "$out/ed2k-$1.png"
}
same() {
    [ "$(compare -metric AE -crop "$3" "$1" "$2" null: 2>&1 || true)" = "0" ]
}
click() {
    xdotool mousemove "$1" "$2" mousedown 1
    sleep 0.05
    xdotool mouseup 1
}
# Grabs until the picture's area differs from the given one (at most 30 s).
grab_changed() {
    end=$(($(date +%s) + 30))
    while :; do
        grab "$1"
        same "$2" "$out/ed2k-$1.png" "$3" || return 0
        [ "$(date +%s)" -le "$end" ] || return 1
        sleep 0.5
    done
}

# nginx on a free loopback port serving the file.
web="$work/nginx"
mkdir -p "$web/www/e" "$web/tmp"
head -c 3000000 /dev/urandom > "$web/www/e/song.mp3"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
user=
[ "$(id -u)" = 0 ] && user="user $(id -un);"
cat > "$web/nginx.conf" <<CONF
daemon off; master_process off; worker_processes 1;
pid $web/nginx.pid; error_log $web/error.log warn; $user
events { worker_connections 64; }
http {
  access_log $web/access.log;
  client_body_temp_path $web/tmp/body; proxy_temp_path $web/tmp/proxy;
  fastcgi_temp_path $web/tmp/fastcgi; uwsgi_temp_path $web/tmp/uwsgi; scgi_temp_path $web/tmp/scgi;
  default_type application/octet-stream; sendfile off;
  server { listen 127.0.0.1:$port; root $web/www; }
}
CONF
nginx -p "$web/" -c "$web/nginx.conf" -e "$web/error.log" &
web_pid=$!
trap 'kill "$web_pid" 2>/dev/null; cleanup' EXIT
i=0
until curl -sf -r 0-0 -o /dev/null "http://127.0.0.1:$port/e/song.mp3"; do
    i=$((i + 1))
    [ $i -lt 100 ] || fail "nginx did not start: $(cat "$web/error.log")"
    sleep 0.1
done
# rhash's link with the web source put before its closing "|/".
link=$(cd "$web/www/e" && rhash --ed2k-link song.mp3)
link="${link%/}s=http://127.0.0.1:$port/e/song.mp3|/"

KV_TRACE=app KV_TRACE_FILE="$work/trace" "$program" --home "$work/home" --screen 240x320 --splash-ms 100 &
pid=$!
window=$(find_window '^Korvane$')
[ -n "$window" ] || fail "no window named Korvane"
# The downloading tab, then the link handed over by a second start: the ed2k dialog.
grep_until() {
    end=$(($(date +%s) + 30))
    until grep -q "$1" "$work/trace" 2>/dev/null; do
        [ "$(date +%s)" -le "$end" ] || return 1
        sleep 0.2
    done
}
grep_until "interface built" || fail "the interface was not built"
sleep 1
click 120 304
sleep 1
grab 1-downloading
"$program" --home "$work/home" "$link" || fail "the second start failed: $?"
grab_changed 2-dialog "$out/ed2k-1-downloading.png" "240x200+0+20" || fail "no ed2k dialog"
sleep 1
grab 2-dialog
timeout 5 xdotool windowfocus --sync "$window" 2>/dev/null || true
xdotool key F1
sleep 1
grab 3-created
grep -q "task of .* not created" "$work/trace" && fail "the ed2k task was not created"
# The file completes byte-identical from its web source.
end=$(($(date +%s) + 120))
done_file=
while [ -z "$done_file" ]; do
    done_file=$(find "$HOME" -name song.mp3 -type f | head -1)
    [ -n "$done_file" ] && break
    [ "$(date +%s)" -le "$end" ] || fail "the ed2k download did not complete"
    sleep 1
done
cmp "$web/www/e/song.mp3" "$done_file" || fail "the file differs from the source"
sleep 2
grab 4-complete
# Filed on the completed page.
click 160 304
sleep 1.5
grab 5-completed-page
kill -TERM "$pid"
wait "$pid" || fail "the program ended with $?"
pid=
RUN
