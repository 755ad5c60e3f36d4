#!/bin/sh
# The program headless (SDL's dummy video driver): a first start with a link of its own, a second
# start that hands two links over and exits 0, a start on the same program folder without a
# runtime folder (no XDG_RUNTIME_DIR: its own would be another) that hands its link over through
# the program folder's lock all the same and runs no second manager, a third with a bad argument
# (exit 2), --help (exit 0, the options on stdout), a hand-over of odd length from Python's socket
# module (refused), then SIGTERM: the program exits 0 within 10 s having written its settings. The
# links reach the interface in the system's order: the first start's own, then the second start's
# last record first. Last, a start without a face for Chinese text ends with status 1. In the ASan
# build the exit status also says that nothing leaked.
set -eu
program=$1
python=python3
[ -x /usr/bin/python3 ] && python=/usr/bin/python3
. "$(dirname "$0")/work.sh"
export SDL_VIDEODRIVER=dummy
KV_TRACE=app KV_TRACE_FILE="$work/trace" "$program" --home "$work/home" "http://127.0.0.1/own.zip" &
pid=$!
socket="$work/run/korvane/KORVANE_EMBED_WINDOW.sock"
poll 30 test -S "$socket" || { echo "no instance socket"; exit 1; }

# Once the interface is up (the links of a start made earlier would wait with the first start's
# own and come in one batch).
poll 30 grep -q "interface built" "$work/trace" 2>/dev/null || { echo "the interface was not built"; exit 1; }
"$program" --home "$work/home" "http://127.0.0.1/first.zip" "ed2k://|file|x.bin|10|0123456789ABCDEF0123456789ABCDEF|/" \
    || { echo "the second start failed: $?"; exit 1; }
# Without XDG_RUNTIME_DIR the start's runtime folder would be one of $TMPDIR: it never gets that
# far, the program folder's lock is held and its holder takes the link.
mkdir -m 700 "$work/tmp"
env -u XDG_RUNTIME_DIR TMPDIR="$work/tmp" KV_TRACE=app KV_TRACE_FILE="$work/trace-elsewhere" \
    "$program" --home "$work/home" "http://127.0.0.1/elsewhere.zip" \
    || { echo "the start without a runtime folder failed: $?"; exit 1; }
[ -z "$(ls -A "$work/tmp")" ] || { echo "the start without a runtime folder made one: $(ls "$work/tmp")"; exit 1; }
# It handed over before its platform, and so its manager, would start.
grep -q "start: main" "$work/trace-elsewhere" && ! grep -q "start: platform up" "$work/trace-elsewhere" \
    || { echo "the start without a runtime folder went on:"; cat "$work/trace-elsewhere"; exit 1; }
status=0
"$program" --home "$work/home" "--what" 2>/dev/null || status=$?
[ "$status" = 2 ] || { echo "a bad argument gave $status"; exit 1; }
# --help says what the options do on stdout and exits 0, touching no instance.
help=$("$program" --help) || { echo "--help failed: $?"; exit 1; }
echo "$help" | grep -q "^usage: korvane " || { echo "--help: $help"; exit 1; }
echo "$help" | grep -q -- "--class N" || { echo "--help names no option: $help"; exit 1; }
status=0
"$program" --home "$work/home" "$work/none.torrent" 2>/dev/null || status=$?
[ "$status" = 2 ] || { echo "a missing file gave $status"; exit 1; }

answer=$("$python" - "$socket" <<'PY'
import socket, struct, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
data = "http://127.0.0.1/odd.zip\r\n\t\t\t".encode("utf-16-le") + b"x"
s.sendall(struct.pack("<III", 2, 0, len(data)) + data)
s.settimeout(10)
a = s.recv(1)
print(a[0] if a else "none")
PY
)
[ "$answer" = 2 ] || { echo "an odd-length hand-over was answered $answer"; exit 1; }

want="http://127.0.0.1/own.zip
ed2k://|file|x.bin|10|0123456789ABCDEF0123456789ABCDEF|/
http://127.0.0.1/first.zip
http://127.0.0.1/elsewhere.zip"
handed_over() {
    got=$(sed -n 's/.*app: handed over: //p' "$work/trace" 2>/dev/null || true)
    [ "$got" = "$want" ]
}
poll 30 handed_over || { echo "handed over:"; echo "$got"; echo "wanted:"; echo "$want"; exit 1; }

start=$(date +%s%N)
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
took=$(( ($(date +%s%N) - start) / 1000000 ))
[ "$status" = 0 ] || { echo "exit status $status"; cat "$work/trace"; exit 1; }
[ "$took" -lt 10000 ] || { echo "the shut-down took $took ms"; exit 1; }
grep -q "KXDownload" "$work/home/qvm.cfg" || { echo "qvm.cfg was not written"; exit 1; }
[ ! -e "$socket" ] || { echo "the socket was left behind"; exit 1; }
echo "shut down in $took ms"

# Without a face for Chinese text (a fontconfig that knows no font) the splash shows, the
# interface cannot be built after it, and the program says so and ends with status 1.
printf '<?xml version="1.0"?>\n<fontconfig></fontconfig>\n' > "$work/fonts.conf"
status=0
FONTCONFIG_FILE="$work/fonts.conf" timeout 60 "$program" --home "$work/home" 2>"$work/no-face.err" || status=$?
[ "$status" = 1 ] && grep -q "the interface did not start: APP_NO_UI" "$work/no-face.err" || \
    { echo "without a face: status $status, $(cat "$work/no-face.err")"; exit 1; }
