#!/bin/sh
# The search portal page of the program on an X server (Xvfb, SDL's x11 driver) at 240x320, as a
# person uses it. The portal host setting names a loopback nginx that serves a result page; the
# member servers are the project's fake (fake_member.py) on loopback.
# - The page starts on the home page, the greeting of the hour and the login button.
# - A tap on the search box opens the input dialog; "音乐" is typed (xdotool, the two characters
#   on keys of their own in the keymap before the program starts), OK opens the category popup; "搜软件" is taken: nginx's access log holds the search address with the query
#   in UTF-8, percent-encoded, the category 2 and the screen size, and the result page shows.
# - A tap on the result page's download link opens the URL dialog with the link's address and
#   file name; the dialog is cancelled.
# - The member button opens the login dialog; account and password typed, the login button: the
#   greeting shows the member's nickname and rank title, the button turns into logout; the
#   member button again logs out and the greeting of the hour is back.
# - Again with the search host and the member servers at a name the name lookup does not know:
#   a search made first, before the data connection is up, shows the failure page, runs once the
#   connection came up and says "找不到服务器" in a box as a search made online does; the search
#   and the login fail at the lookup's answer (no connect is tried again), each box says
#   "找不到服务器" and stays until answered, and qvm.cfg keeps neither the failed login's account
#   nor its password's digest (the accepted login before kept both).
# Pictures go to OUT (portal-*.png).
set -eu
program=$1
out=$2
shots=portal
mkdir -p "$out"
here=$(dirname "$0")
source_root=$(cd "$here/../../.." && pwd)
. "$here/work.sh"
. "$here/xserver.sh"
x_wait=40
x_start
x_keymap_add "音乐"
export SDL_VIDEODRIVER=x11 TZ=UTC

# The trace is UTF-8, the boxes it quotes too.
traced_words() {
    grep -q "$1" "$work/trace" 2>/dev/null
}
# Whether the trace holds at least N lines that match the pattern (boxes quoted in UTF-8).
traced_times() {
    [ "$(grep -c "$2" "$work/trace" 2>/dev/null)" -ge "$1" ]
}
# The member button, then the login dialog's account and password typed (alice, secret): the
# steps N-login to N+4-password-typed.
type_login() {
    act $1-login - click 207 39
    act $(($1 + 1))-account - xdotool key Return
    act $(($1 + 1))-account-typing - xdotool type --delay 100 alice
    act $(($1 + 2))-account-typed - xdotool key F1
    act $(($1 + 3))-password - xdotool key Down Return
    act $(($1 + 3))-password-typing - xdotool type --delay 100 secret
    act $(($1 + 4))-password-typed - xdotool key F1
}
logged() {
    grep -q -- "$1" "$web/access.log" 2>/dev/null
}

# nginx on a free loopback port: the result page and a file to download.
nginx_start 'location = /wap_search { default_type text/xml; }'
mkdir -p "$web/www/files"
head -c 100000 /dev/urandom > "$web/www/files/sample.bin"
file_url="http://127.0.0.1:$port/files/sample.bin"
# The download link carries the address between two marker characters at each end, base64-coded.
dlink="korvane://$(printf '##%s##' "$file_url" | base64 -w0)"
cat > "$web/www/wap_search" <<PAGE
<?xml version="1.0" encoding="UTF-8"?>
<minihtml>
  <element><text fontsize="16" color="1F2933">搜索结果</text></element>
  <element><dlink><text fontsize="16" color="1E5AA8">下载 sample.bin</text><url>$dlink</url><filename>sample.bin</filename></dlink></element>
</minihtml>
PAGE

# The fake member service with one member; its commands go through a pipe.
mkfifo "$work/member.in"
python3 "$source_root/tests/manager/services/support/fake_member.py" <"$work/member.in" >"$work/member.out" 2>&1 &
servers="$servers $!"
exec 8>"$work/member.in"
poll "$x_wait" grep -q '^PORTS' "$work/member.out" || fail "the fake member service did not start"
member_port() {
    tr ' ' '\n' <"$work/member.out" | sed -n "s/^$1=//p" | head -1
}
key_line=$(sed -n 's/.* KEY //p' "$work/member.out" | head -1)
echo '{"cmd": "account", "name": "alice", "password": "secret", "user_id": 42, "account_number": 1000042,
  "name_kind": 1, "nickname": "小明", "points": 1400, "level": 4, "rank": 77, "vip_flag": 0}' | tr -d '\n' >&8
echo >&8

mkdir -p "$work/home"
cat > "$work/home/qvm.cfg" <<CFG
ui.search_portal_host=127.0.0.1:$port
member.main_server_host=127.0.0.1
member.main_server_port=$(member_port main)
member.portal_server_host=127.0.0.1
member.portal_server_port=$(member_port portal)
member.vip_main_server_host=127.0.0.1
member.vip_main_server_port=$(member_port vip)
member.vip_portal_server_host=127.0.0.1
member.vip_portal_server_port=$(member_port vip_portal)
member.cipher_modulus=${key_line% *}
member.cipher_exponent=${key_line#* }
CFG
simulated_connection

hour=$(date +%H)
KV_TRACE=app,ui KV_TRACE_FILE="$work/trace" "$program" --home "$work/home" --screen 240x320 --splash-ms 100 &
pid=$!
wait_window
greeting="170x28+4+25"   # the greeting's text in the greeting bar
member="50x28+182+25"    # the member button
page="230x185+5+102"     # the page view
# The home page (read from the resource folder before the first frame).
wait_rest 1-home

# The search box: the input dialog; "音乐" typed; OK: the category popup.
act 2-input - click 120 78
act 3-typed - xdotool type --delay 100 "音乐"
act 4-categories - xdotool key F1
# The second row, "搜软件": the search address reaches nginx; the result page shows.
act 5-category - xdotool key Down
query="/wap_search?search=%E9%9F%B3%E4%B9%90&c=2&x=1&sr=240x320"
xdotool key Return
poll "$x_wait" logged "GET $query " || fail "nginx never saw $query: $(tail -3 "$web/access.log")"
wait_screen differs 6-results "$(pic 1-home)" "$page"

# The download link: the URL dialog with its address and name.
# The dialog's address row scrolls while it has the focus: the rows below it are watched.
act 7-url-dialog "240x190+0+100" click 60 134
wait_trace "handed over: $file_url"
act 8-url-cancelled - xdotool key F2
same "$(pic 8-url-cancelled)" "$(pic 6-results)" "$page" || fail "the result page did not come back"

# The member button: the login dialog; account, password, the login button.
type_login 9
act 14-logged-in - xdotool key Down Down Down Return
wait_screen differs 15-greeting "$(pic 1-home)" "$greeting"
# "记住密码" is checked as the dialog starts: the accepted login's account and digest are kept.
digest=$(printf %s secret | md5sum | cut -d' ' -f1)
wait_cfg "ui.member.name=alice"
wait_cfg "ui.member.password=$digest"
! same "$(pic 15-greeting)" "$(pic 1-home)" "$member" || fail "the member button still says login"
# Logout: the greeting of the hour and the login button are back. The tap may leave the focus on
# the button (its focused picture); Down then moves it to the search box, so that the button
# shows as at the start.
act 16-logged-out "$greeting" click 207 39
last=16-logged-out
if ! same "$(pic 16-logged-out)" "$(pic 1-home)" "$member"; then
    act 17-search-focused "$member" xdotool key Down
    last=17-search-focused
fi
same "$(pic $last)" "$(pic 1-home)" "$member" || fail "the member button did not turn back to login"
same "$(pic $last)" "$(pic 1-home)" "$greeting" || [ "$(date +%H)" != "$hour" ] ||
    fail "the greeting of the hour did not come back"

kill -TERM "$pid"
wait "$pid" || fail "the program ended with $?"
pid=

# A host that does not exist: the program again, its search host and member servers named by a
# name the resolver table lacks (loopback-only mode: the table answers every lookup, none reaches
# the system's resolver), and a fresh qvm.cfg remembering no account.
missing=nohost.test
cat > "$work/home/qvm.cfg" <<CFG
ui.search_portal_host=$missing:$port
member.main_server_host=$missing
member.main_server_port=$(member_port main)
member.portal_server_host=$missing
member.portal_server_port=$(member_port portal)
member.vip_main_server_host=$missing
member.vip_main_server_port=$(member_port vip)
member.vip_portal_server_host=$missing
member.vip_portal_server_port=$(member_port vip_portal)
member.cipher_modulus=${key_line% *}
member.cipher_exponent=${key_line#* }
CFG
simulated_connection
mv "$work/trace" "$work/trace-first"
KV_LOOPBACK_ONLY=1 KV_RESOLVER_NAMES="known.test=127.0.0.1" KV_TRACE=app,ui,http KV_TRACE_FILE="$work/trace" \
    "$program" --home "$work/home" --screen 240x320 --splash-ms 100 &
pid=$!
wait_window
wait_rest 20-home
# The search before the data connection is up: the HTTP service refuses it and starts the
# connection, the page view shows its failure page; the connection comes up, the page view loads
# the search again, and its failure at the lookup says why in the box a search made online shows.
act 21-input - click 120 78
act 22-typed - xdotool type --delay 100 "音乐"
act 23-categories - xdotool key F1
act 24-category - xdotool key Down
xdotool key Return
wait_trace "portal: the page view did not take the search"
wait_trace "portal: the search http://$missing:$port/wap_search?.* failed: .* (2148)$"
poll "$x_wait" traced_words "until answered): 搜索失败,找不到服务器(2148)!" ||
    fail "the search made before the connection does not say the host was not found"
wait_rest 25-offline-search-failed
act 26-offline-search-answered - xdotool key Return
# The login (the connection is up): account and password typed, "记住密码" checked as it starts;
# the login fails at the lookup's answer, its box says why and stays, and qvm.cfg keeps neither
# the account nor the digest.
type_login 27
login_start=$(date +%s%N)
xdotool key Down Down Down Return
poll "$x_wait" traced_words "until answered): 登录失败,找不到服务器(2148)!" ||
    fail "the login's box does not say the host was not found"
echo "the login failed $((($(date +%s%N) - login_start) / 1000000)) ms after Return"
traced "$missing: state " || fail "the trace shows no connection to $missing"
! traced "$missing: state .* -> reconnect wait" || fail "the login waited to connect again"
wait_rest 32-login-failed
act 33-login-answered - xdotool key Return
# The search, the connection up: it fails at the lookup's answer, not after ten connects a
# second apart (no pipe waits to connect again), and its box says why in words and stays.
act 34-input - click 120 78
act 35-typed - xdotool type --delay 100 "音乐"
act 36-categories - xdotool key F1
act 37-category - xdotool key Down
search_start=$(date +%s%N)
xdotool key Return
poll "$x_wait" traced_times 2 "portal: the search http://$missing:$port/wap_search?.* failed: .* (2148)$" ||
    fail "the search made online never failed"
echo "the search failed $((($(date +%s%N) - search_start) / 1000000)) ms after Return"
poll "$x_wait" traced_times 2 "until answered): 搜索失败,找不到服务器(2148)!" ||
    fail "the search's box does not say the host was not found"
! traced "$missing: state .* -> reconnect wait" || fail "the search waited to connect again"
wait_rest 38-search-failed
act 39-search-answered - xdotool key Return
kill -TERM "$pid"
wait "$pid" || fail "the program ended with $?"
pid=
! grep -q "alice\|$digest" "$work/home/qvm.cfg" || fail "qvm.cfg kept the failed login: $(grep 'member' "$work/home/qvm.cfg")"
echo '{"cmd": "quit"}' >&8
echo "portal page: search, download link, login and logout as expected; a missing host fails at once, says so"
