# Sourced by the program's test scripts: a fresh work folder $work holding a private runtime folder
# (exported as XDG_RUNTIME_DIR) and the user's cache folder (XDG_CACHE_HOME), removed at the end.
# The program the script started ($pid) and the servers it noted in $servers (process ids, each
# with its output in $work) are stopped then, on every way out: the script's end, a failure (set -e
# or fail), a signal (a time-out). The clean-up itself cannot fail: a process that already ended
# is no error.
work=$(mktemp -d)
pid=
servers=
# Stops the program and the servers, each with TERM and KILL when it still runs 5 s later, and
# waits for them. Written out here, not through helper functions: a test script that defines a
# function of the same name (a "stop" of its own) would otherwise replace it, and the servers
# would outlive the test.
cleanup() {
    set +e
    if [ -n "$pid" ]; then
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    fi
    for server in $servers; do
        kill -TERM "$server" 2>/dev/null || continue
        cleanup_end=$(($(date +%s) + 5))
        while kill -0 "$server" 2>/dev/null && [ "$(date +%s)" -le "$cleanup_end" ]; do
            sleep 0.05
        done
        kill -KILL "$server" 2>/dev/null
        wait "$server" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT
# A script ended by a signal (a time-out) cleans up too.
trap 'exit 1' HUP INT TERM
mkdir -m 700 "$work/run"
export XDG_RUNTIME_DIR="$work/run"
# The program's page cache (the user's cache folder) stays in the work folder too.
export XDG_CACHE_HOME="$work/cache"
# xdotool types the tests' Chinese text only in a UTF-8 locale (an unset one is C: "Invalid
# multi-byte sequence encountered").
export LC_ALL=C.UTF-8

# The program's connection manager: the simulated one, which comes up whatever the machine's
# interfaces (the host connection stays down with loopback alone). Appended to the program's
# qvm.cfg, so it goes after a script's own settings.
simulated_connection() {
    mkdir -p "$work/home"
    echo "netconn.connection=simulated" >> "$work/home/qvm.cfg"
}

# Says what failed (and the end of the program's trace file $work/trace when there is one) and
# ends the script with status 1.
fail() {
    echo "$*"
    if [ -f "$work/trace" ]; then tail -20 "$work/trace"; fi
    exit 1
}
# Ends the script with the program's status when the program it started ($pid) has ended by
# itself: no wait for its window or for a step of it runs to its time-out then. Its own error
# came before (its output is the script's).
check_program() {
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
        check_program_status=0
        wait "$pid" || check_program_status=$?
        pid=
        fail "the program ended by itself with status $check_program_status"
    fi
}
# Runs the command (with its arguments) until it succeeds, every 0.1 s for at most SECONDS s;
# the status is the command's last one. The program's end ends the wait (the command is tried
# once more then: it may wait for just that).
poll() {
    poll_end=$(($(date +%s) + $1))
    shift
    until "$@"; do
        if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
            "$@" && return 0
            check_program
        fi
        [ "$(date +%s)" -le "$poll_end" ] || return 1
        sleep 0.1
    done
}
# How long the program may take to start (its window, its first frame) while it runs: the start
# is a few seconds of work, which on a machine loaded many times over took up to 36 s. A program
# that ended ends the wait at once, so the bound costs nothing when it fails.
start_wait=${start_wait:-120}
# Sets found to the id of the first window whose name matches the pattern, waiting for it at most
# start_wait s (empty when none came, at once when the program ended). Not a command substitution: the
# shell would take a signal (a time-out) only once that ended. xdotool's search walks the window
# tree and dies of a BadWindow error when a window it met vanishes meanwhile (the splash closing):
# a search that failed is made again.
find_window() {
    end=$(($(date +%s) + start_wait))
    found=
    while [ -z "$found" ] && [ "$(date +%s)" -le "$end" ]; do
        found=$(xdotool search --name "$1" 2>/dev/null | head -1) || found=
        if [ -z "$found" ]; then
            [ -z "$pid" ] || kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        fi
    done
}
