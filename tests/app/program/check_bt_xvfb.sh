#!/bin/sh
# A torrent's chosen files downloaded in the window, on an X server of its own at 240x320. A seed
# made by mktorrent holds a.bin (100 bytes), b.bin, c.bin and d.bin; the program's engine asks the
# fake hubs of the engine's tests (tests/engine/net/support/fake_hubs.py, on 127.0.0.1, preset
# through $KORVANE_TEST_ENGINE_SETTINGS): the BT hub knows each sub-file by its ids and block
# hashes (coreutils: tests/engine/support/cid_oracle.sh), the server hub names a loopback nginx
# mirror of each. The torrent handed over by a second start opens the BT dialog; its file
# selection starts with the small a.bin cleared, a tap clears d.bin; b.bin and c.bin complete
# byte-identical, a.bin and d.bin are never written nor fetched, and the task is filed on the
# completed page under "其它", where "任务详细信息" lists the two chosen files downloaded whole.
# Pictures go to OUT (bt-*.png).
set -eu
program=$1
out=$2
shots=bt
mkdir -p "$out"
here=$(dirname "$0")
root=$(cd "$here/../../.." && pwd)
. "$here/work.sh"
. "$here/xserver.sh"
x_start
simulated_connection
export SDL_VIDEODRIVER=x11 TZ=UTC HOME="$work/user" XDG_CONFIG_HOME="$work/user/.config"
mkdir -p "$HOME/Downloads" "$work/src/pack"
folder="$HOME/Downloads/KXDownload/pack"
block=262144

nginx_start
mkdir -p "$web/www/m"
head -c 100 /dev/urandom > "$work/src/pack/a.bin"
head -c 700001 /dev/urandom > "$work/src/pack/b.bin"
head -c 400003 /dev/urandom > "$work/src/pack/c.bin"
head -c 300000 /dev/urandom > "$work/src/pack/d.bin"
(cd "$work/src" && mktorrent -l 15 -a "http://127.0.0.1:$port/announce" -o "$HOME/Downloads/pack.torrent" pack >/dev/null)

# The fake hubs, told what to answer through a pipe; every hub's host and port preset to them.
mkfifo "$work/hubs.in"
python3 "$root/tests/engine/net/support/fake_hubs.py" < "$work/hubs.in" > "$work/hubs.out" 2> "$work/hubs.err" &
servers="$servers $!"
exec 3> "$work/hubs.in"
poll "$x_wait" grep -q '^PORTS ' "$work/hubs.out" || fail "the fake hubs did not start: $(cat "$work/hubs.err")"
ports=$(sed -n 's/^PORTS //p' "$work/hubs.out")
: > "$work/engine.cfg"
for pair in shub=shub phub=phub partner=partner_cdn tracker=tracker bthub=bt_hub emule=emule_hub cdn=cdn_manager; do
    hub_port=$(echo "$ports" | tr ' ' '\n' | sed -n "s/^${pair%%=*}=//p")
    printf 'res_query_setting.%s_addr=127.0.0.1\nres_query_setting.%s_port=%s\n' \
        "${pair#*=}" "${pair#*=}" "$hub_port" >> "$work/engine.cfg"
done
# One command a line.
hubs() {
    printf '%s\n' "$1" >&3
}
# The peer hub and the tracker know no peers.
hubs '{"cmd": "default", "hub": "phub", "reply": {"answer": {"result": 1}}}'
hubs '{"cmd": "default", "hub": "tracker", "reply": {"answer": {"peers": [], "tag": 0}}}'
# Sub-file i (seed order) is mirror /m/i.bin; the BT hub knows it by its index, the server hub
# by its cid.
i=0
for name in a b c d; do
    path="$work/src/pack/$name.bin"
    cp "$path" "$web/www/m/$i.bin"
    set -- $(sh "$root/tests/engine/support/cid_oracle.sh" "$path" $block)
    cid=$1 gcid=$2
    mkdir "$work/blocks"
    split -a 6 -b $block "$path" "$work/blocks/b"
    hashes=$(sha1sum "$work/blocks"/b* | cut -c1-40 | tr -d '\n')
    rm -rf "$work/blocks"
    ids="\"size\": $(stat -c %s "$path"), \"cid\": \"$cid\", \"gcid\": \"$gcid\""
    bt_answer="{\"result\": 1, \"x\": 1, $ids, \"a\": 0, \"b\": $block, \"c\": 0, \"trailing\": \"$hashes\"}"
    mirror="[{\"url\": \"http://127.0.0.1:$port/m/$i.bin\", \"kind\": \"a\"}]"
    server_answer="{\"result\": 1, $ids, \"b\": $block, \"hashes\": \"$hashes\", \"servers\": $mirror}"
    hubs "{\"cmd\": \"answer_by\", \"hub\": \"bthub\", \"field\": \"file_index\", \"value\": \"$i\", \"reply\": {\"answer\": $bt_answer}}"
    hubs "{\"cmd\": \"answer_by\", \"hub\": \"shub\", \"field\": \"cid\", \"value\": \"$cid\", \"reply\": {\"answer\": $server_answer}}"
    i=$((i + 1))
done
# Every command is answered "OK" once taken: ten of them.
hubs_ready() {
    [ "$(grep -c '^OK' "$work/hubs.out")" -ge 10 ]
}
poll "$x_wait" hubs_ready || fail "the fake hubs did not take their answers: $(cat "$work/hubs.err")"

KORVANE_TEST_ENGINE_SETTINGS="$work/engine.cfg" KV_TRACE=app,ui KV_TRACE_FILE="$work/trace" \
    "$program" --home "$work/home" --screen 240x320 --splash-ms 100 &
pid=$!
wait_window
act 1-downloading - click 120 304

# Handed over by a second start, the torrent opens the BT dialog with its path; "确定" opens the
# file selection (b, c and d checked); a tap clears d.bin; "确定" makes the task.
"$program" --home "$work/home" "$HOME/Downloads/pack.torrent" || fail "the second start failed: $?"
wait_screen differs 2-bt-dialog "$(pic 1-downloading)" "240x200+0+20"
act 3-bt-files - xdotool key F1
act 4-d-cleared "20x20+8+186" click 40 195
act 5-created - xdotool key F1

# The chosen files complete byte-identical; the row leaves the downloading page.
complete() {
    cmp -s "$work/src/pack/b.bin" "$folder/b.bin" && cmp -s "$work/src/pack/c.bin" "$folder/c.bin"
}
poll 90 complete || fail "the chosen files did not complete"
wait_screen equals 6-done "$(pic 1-downloading)" "228x200+6+30"
for name in a d; do
    [ -e "$folder/$name.bin" ] && fail "$name.bin was not chosen but written"
done
grep -q 'GET /m/[03]\.bin' "$web/access.log" && fail "a file that was not chosen was fetched"

# The finished torrent is filed under "其它" (its group opened shows the task "pack").
act 7-completed - click 160 304
act 8-other - click 100 211
# Down selects the task under its group; the menu's "3. 任务详细信息" opens its file list: b.bin and
# c.bin, 1100004 bytes, every one downloaded.
act 9-selected - xdotool key Down
act 9-menu - xdotool key F1
act 10-file-list - xdotool key 3
wait_trace "task [0-9]*: file list of 2 rows, 1100004 of 1100004 bytes downloaded"
kill -TERM "$pid"
wait "$pid" || fail "the program ended with $?"
pid=
