#!/bin/sh
# The X server harness on its ways out, with the portal page's test (an X server, nginx and the fake
# member service beside the program) run in a session of its own for each case:
# - a program that exits at once: the test fails, saying so with its status;
# - a program that cannot open its window (DISPLAY names no server): the test fails with the
#   program's cause, SDL's words;
# - a test ended by a signal (SIGTERM, as a time-out sends) while it waits for the window.
# Each ends within 20 s of the program's start (the harness waits up to 120 s for a window that
# is slow to come), and nothing of the session is left (pgrep -s), its output pipe closed.
set -eu
program=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/work.sh"

# Stand-ins for the program, each a script that notes its start: exits at once; the real one on
# a display no server has; one that never shows a window.
printf '#!/bin/sh\ntouch "%s"\nexit 3\n' "$work/started" >"$work/exits"
printf '#!/bin/sh\ntouch "%s"\nDISPLAY=:59999 exec "%s" "$@"\n' "$work/started" "$program" >"$work/no-display"
printf '#!/bin/sh\ntouch "%s"\nexec sleep 600\n' "$work/started" >"$work/sleeps"
chmod +x "$work/exits" "$work/no-display" "$work/sleeps"

# run_case NAME SECONDS EXPECTED [SIGNAL]: runs the portal test with the stand-in NAME in a
# session of its own (setsid: the test's process id is the session's), its output through a pipe
# into NAME.out (cat ends only when every writer has closed it). With SIGNAL, the signal is sent
# once the stand-in runs. The test must end with a failure within SECONDS of the stand-in's start,
# its output holding EXPECTED, and leave no process of its session.
run_case() {
    rm -f "$work/started"
    { setsid sh "$here/check_portal_xvfb.sh" "$work/$1" "$work/$1-shots" 2>&1 &
      echo $! >"$work/$1.pid"; wait $! || echo "status $?"; } | cat >"$work/$1.out" &
    reader=$!
    servers="$servers $reader"
    poll 10 test -s "$work/$1.pid" || fail "$1: the test did not start"
    session=$(cat "$work/$1.pid")
    poll 120 test -e "$work/started" || fail "$1: the stand-in never ran: $(cat "$work/$1.out")"
    start=$(date +%s)
    [ -z "${4:-}" ] || kill "-$4" "$session"
    poll $(($2 + 5)) gone "$reader" || {
        pkill -KILL -s "$session" || true
        fail "$1: the test still ran after $2 s: $(cat "$work/$1.out")"
    }
    took=$(($(date +%s) - start))
    left=$(pgrep -a -s "$session" || true)
    if [ -n "$left" ]; then
        pkill -KILL -s "$session" || true
        fail "$1: left behind: $left"
    fi
    grep -q '^status [1-9]' "$work/$1.out" || fail "$1: the test did not fail: $(cat "$work/$1.out")"
    grep -qF -- "$3" "$work/$1.out" || fail "$1: no \"$3\" in: $(cat "$work/$1.out")"
    [ "$took" -le "$2" ] || fail "$1: took $took s: $(cat "$work/$1.out")"
    echo "$1: failed in $took s, nothing left: $(grep -F -- "$3" "$work/$1.out" | head -1)"
}
gone() {
    ! kill -0 "$1" 2>/dev/null
}

run_case exits 20 "the program ended by itself with status 3"
run_case no-display 20 "korvane: no window: "
run_case sleeps 20 "" TERM
