#!/bin/sh
# The offline page of the program on an X server (Xvfb) at 240x320, as a person uses it, with the
# fake member and offline services and an nginx on loopback: the offline tab shows "自动登录";
# Enter opens the login dialog, whose remembered account logs in from its login row; the page then
# lists the fake's finished task; the menu's "任务操作" / "下载到本地" makes it a local task whose
# file (served by the nginx) completes byte-identical; the menu's "离线任务刷新时间" takes "不刷新";
# a new offline task whose link needs more than the member's space is refused with the words.
# Pictures go to OUT (offline-*.png).
set -eu
program=$1
out=$2
shots=offline
mkdir -p "$out"
here=$(dirname "$0")
support="$here/../../manager/services/support"
. "$here/work.sh"
. "$here/xserver.sh"
x_start
export SDL_VIDEODRIVER=x11 TZ=UTC HOME="$work/user" XDG_CONFIG_HOME="$work/user/.config"
mkdir -p "$HOME/Downloads" "$work/home"

# A fake service: its control pipe on descriptor FD, its output in $work/NAME.out.
fake_start() {
    mkfifo "$work/$1.in"
    python3 "$support/fake_$1.py" < "$work/$1.in" > "$work/$1.out" 2> "$work/$1.err" &
    servers="$servers $!"
}
has_line() {
    grep -q "$1" "$2"
}
oks() {
    [ "$(grep -c '^OK' "$2")" -ge "$1" ]
}
fake_start member
exec 7> "$work/member.in"
fake_start offline
exec 8> "$work/offline.in"
poll "$x_wait" has_line '^PORTS' "$work/member.out" || fail "the fake member service did not start"
poll "$x_wait" has_line '^PORTS' "$work/offline.out" || fail "the fake offline service did not start"
ports=$(grep '^PORTS' "$work/member.out")
member_port() {
    printf %s "$ports" | tr ' ' '\n' | sed -n "s/^$1=//p"
}
key_words=$(printf %s "$ports" | sed 's/.* KEY //')
offline_port=$(sed -n 's/^PORTS offline=//p' "$work/offline.out")

# The file the service fetched for the member, on the nginx.
nginx_start
mkdir -p "$web/www/cloud"
head -c 300000 /dev/urandom > "$web/www/cloud/cloud.bin"

echo '{"cmd": "account", "name": "alice", "password": "secret", "user_id": 42, "account_number": 1000042, "name_kind": 1, "nickname": "alice", "points": 1400, "level": 4, "rank": 77, "vip_flag": 1, "vip_type": 3}' >&7
poll "$x_wait" oks 1 "$work/member.out" || fail "the fake member service took no account"
echo "{\"cmd\": \"task\", \"task\": {\"id\": 701, \"status\": 2, \"progress\": 10000, \"name\": \"cloud.bin\", \"size\": 300000, \"url\": \"http://127.0.0.1:$port/cloud/cloud.bin\"}}" >&8
poll "$x_wait" oks 1 "$work/offline.out" || fail "the fake offline service took no task"

# qvm.cfg: both services, and the remembered account (the digest of "secret", coreutils md5sum).
digest=$(printf secret | md5sum | cut -d' ' -f1)
{
    echo "member.main_server_host=127.0.0.1"
    echo "member.main_server_port=$(member_port main)"
    echo "member.portal_server_host=127.0.0.1"
    echo "member.portal_server_port=$(member_port portal)"
    echo "member.vip_main_server_host=127.0.0.1"
    echo "member.vip_main_server_port=$(member_port vip)"
    echo "member.vip_portal_server_host=127.0.0.1"
    echo "member.vip_portal_server_port=$(member_port vip_portal)"
    echo "member.cipher_modulus=${key_words% *}"
    echo "member.cipher_exponent=${key_words#* }"
    echo "ui.offline_server_host=127.0.0.1"
    echo "ui.offline_server_host_port=$offline_port"
    echo "ui.member.name=alice"
    echo "ui.member.password=$digest"
    echo "ui.member.remember_pwd=1"
} > "$work/home/qvm.cfg"
simulated_connection

KV_TRACE=app,ui KV_TRACE_FILE="$work/trace" "$program" --home "$work/home" --screen 240x320 --splash-ms 100 &
pid=$!
wait_window

keys="240x33+0+287"    # the soft keys
list="228x200+6+30"    # the page's list or notice
# The downloading tab, then three tabs to the right: the offline page with its login button.
act 0-downloading - click 120 304
act 1-completed - xdotool key Right
act 1-player - xdotool key Right
act 1-offline - xdotool key Right
# Enter on "自动登录": the login dialog with the remembered account; its login row (the fifth).
act 2-login - xdotool key Return
act 2-login-row - xdotool key Down Down Down Down
xdotool key Return
# The first request brings the data connection up; a login sent before it is refused (its
# message goes by itself) and is made again once the connection is there.
wait_trace "network of access point .*: status 0"
poll "$x_wait" traced "member: result 0\|the login was refused" || fail "the login did not end"
if ! traced "member: result 0"; then
    # The dialog stays with its login row focused once the refusal's message has gone.
    wait_screen equals 3-refused "$(pic 2-login-row)" "$list"
    xdotool key Return
fi
wait_trace "member: result 0"
# The page lists the fake's finished task.
wait_screen differs 5-list "$(pic 1-offline)" "$list"
same "$(pic 1-offline)" "$(pic 5-list)" "$list" && fail "the offline page shows no task"
# The menu: "3. 任务操作", then "1. 下载到本地".
act 6-menu - xdotool key F1
act 7-task-ops - xdotool key 3
act 8-to-local - xdotool key 1
found_file() {
    done_file=$(find "$HOME" -name "$1" -type f | head -1)
    [ -n "$done_file" ]
}
poll 120 found_file cloud.bin || fail "the local task did not complete"
cmp "$web/www/cloud/cloud.bin" "$done_file" || fail "the file differs from the server's"
grep -q "GET /cloud/cloud.bin" "$web/access.log" || fail "the file did not come from the nginx"
# "4. 离线任务刷新时间": the dialog opens on "不刷新" (nothing stored yet); up to "3分钟", Enter;
# opened again on "3分钟", down to "不刷新", Enter.
act 10-menu - xdotool key F1
act 11-refresh-time - xdotool key 4
act 12-three - xdotool key Up Up
xdotool key Return
wait_cfg "ui.offline_listview_time_out=180000"
wait_screen differs 13-three-taken "$(pic 12-three)" -
act 14-menu - xdotool key F1
act 15-refresh-time - xdotool key 4
same "$(pic 12-three)" "$(pic 15-refresh-time)" "240x180+0+30" || fail "the dialog did not open on 3分钟"
act 16-never - xdotool key Down Down
xdotool key Return
wait_cfg "ui.offline_listview_time_out=-1"
wait_screen differs 17-never-taken "$(pic 16-never)" -
# "2. 新建离线任务" / "1. 普通下载" with a copied link: the space row and its check come at once,
# "确定" with the answer; the member's space is short: "确定" says "离线空间不足，提交任务失败",
# which stays until Enter answers it, commits nothing, and the dialog stays under it.
echo '{"cmd": "set", "check": {"available_space": 100000, "size": 300000}}' >&8
poll "$x_wait" oks 2 "$work/offline.out" || fail "the fake offline service took no figures"
clipboard "http://127.0.0.1:$port/cloud/other.bin"
act 18-menu - xdotool key F1
act 19-new - xdotool key 2
xdotool key 1
wait_trace "offline: the space check answered: 300000 of 100000 bytes needed"
wait_rest 20-space-row
xdotool key F1
wait_trace "offline: the space is short"
grab 21-space-short
wait_rest 22-box-stays
same "$(pic 20-space-row)" "$(pic 22-box-stays)" "240x180+0+140" && fail "the box did not show"
last_box_is "until answered" || fail "the refusal was a notice"
act 23-dialog-stays - xdotool key Return
same "$(pic 20-space-row)" "$(pic 23-dialog-stays)" "240x180+0+140" || fail "the dialog did not stay"
xdotool key F2
kill -TERM "$pid"
wait "$pid" 2>/dev/null || true
pid=
echo "offline page: listed, downloaded to local, refresh time taken, short space refused"
