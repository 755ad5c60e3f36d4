#!/bin/sh
# Keys typed while a menu opens are never lost, on an X server that repeats a held key as a
# desktop does (after 60 ms, every 20 ms), at 240x320 on the downloading page: twenty times the
# menu key and the item's key typed with no pause ("xdotool key F1 1"), and twenty times the menu
# key held past the repeat delay with the item's key typed meanwhile (as a loaded machine holds a
# key xdotool presses). Each time the menu and its sub-menu open (the trace's "menu: open with"
# twice, no more) and the return key closes both, the program staying in front. A held menu key
# came as more presses: they closed the menu the first one opened, the item's key went to the
# page, and the next return key sent the program to the background. Pictures go to OUT
# (keys-*.png).
set -eu
program=$1
out=$2
shots=keys
mkdir -p "$out"
here=$(dirname "$0")
. "$here/work.sh"
x_keys="-ardelay 60 -arinterval 20"
. "$here/xserver.sh"
x_start
simulated_connection
export SDL_VIDEODRIVER=x11 TZ=UTC HOME="$work/user" XDG_CONFIG_HOME="$work/user/.config"
mkdir -p "$HOME/Downloads"
KV_TRACE=app,ui KV_TRACE_FILE="$work/trace" "$program" --home "$work/home" --screen 240x320 --splash-ms 100 &
pid=$!
wait_window
tab_to 0-downloading 1 Right
page="240x265+0+22"
opened="ui: menu: open with"

# One round: xdotool with the arguments given; then the menu and its sub-menu are open (two
# lines of the trace, a grab that differs from the page), and the return key closes both: the
# page shows as before and the window stays mapped.
round() {
    round_name=$1
    shift
    round_seen=$(trace_lines "$opened")
    xdotool "$@"
    settle "$round_name"
    round_opened=$(($(trace_lines "$opened") - round_seen))
    [ "$round_opened" -eq 2 ] || fail "$round_name: $round_opened menus opened, not the menu and its sub-menu"
    grab "$round_name"
    same "$(pic 0-downloading)" "$(pic "$round_name")" "$page" && fail "$round_name: no menu shows"
    xdotool key Escape
    wait_screen equals "$round_name-closed" "$(pic 0-downloading)" "$page"
    xwininfo -id "$window" | grep -q IsViewable || fail "$round_name: the return key sent the program away"
    rm -f "$(pic "$round_name-closed")"
}
for i in $(seq 1 20); do
    round "typed-$i" key --delay 0 F1 1
done
for i in $(seq 1 20); do
    round "held-$i" keydown F1 sleep 0.3 key 1 keyup F1
done
kill -TERM "$pid"
wait "$pid" || fail "the program ended with $?"
pid=
