# Sourced by the program's test scripts: a fresh work folder $work holding a private runtime folder
# (exported as XDG_RUNTIME_DIR), removed at the end, and the program the script started as $pid
# killed when it still runs then, as are the servers the script noted in $servers (process ids).
work=$(mktemp -d)
pid=
servers=
cleanup() {
    [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
    for server in $servers; do
        kill "$server" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT
# A script ended by a signal (a time-out) cleans up too.
trap 'exit 1' HUP INT TERM
mkdir -m 700 "$work/run"
export XDG_RUNTIME_DIR="$work/run"
# Runs the command (with its arguments) until it succeeds, every 0.1 s for at most SECONDS s;
# the status is the command's last one.
poll() {
    poll_end=$(($(date +%s) + $1))
    shift
    until "$@"; do
        [ "$(date +%s)" -le "$poll_end" ] || return 1
        sleep 0.1
    done
}
# The id of the first window whose name matches the pattern, waiting for it at most 30 s (empty
# when none came). xdotool's search walks the window tree and dies of a BadWindow error when a
# window it met vanishes meanwhile (the splash closing): a search that failed is made again.
find_window() {
    end=$(($(date +%s) + 30))
    found=
    while [ -z "$found" ] && [ "$(date +%s)" -le "$end" ]; do
        found=$(xdotool search --name "$1" 2>/dev/null | head -1) || found=
        [ -n "$found" ] || sleep 0.1
    done
    echo "$found"
}
