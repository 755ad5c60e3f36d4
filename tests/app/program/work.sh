# Sourced by the program's test scripts: a fresh work folder $work holding a private runtime folder
# (exported as XDG_RUNTIME_DIR), removed at the end, and the program the script started as $pid
# killed when it still runs then.
work=$(mktemp -d)
pid=
cleanup() {
    [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -m 700 "$work/run"
export XDG_RUNTIME_DIR="$work/run"
