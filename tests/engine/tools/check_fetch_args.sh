#!/bin/sh
# engine_fetch refuses a bad call before it starts anything: an unknown option, an option without
# its value, a --pipes that is not a number from 1 to 64, a third operand. Exit 2, the reason and
# the usage on stderr, nothing written. The bounds themselves are taken (--recorded: nothing is
# downloaded, 0 is printed).
fetch="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
url=http://127.0.0.1:9/f.bin
check_refused() {
    reason="$1"
    shift
    "$fetch" "$@" > "$work/out" 2> "$work/err"
    rc=$?
    if [ "$rc" -ne 2 ] || ! grep -q -e "$reason" "$work/err" || ! grep -q "^usage: engine_fetch" "$work/err" ||
       [ -s "$work/out" ] || [ -e "$work/card" ]; then
        echo "engine_fetch $*: exit $rc, stdout: $(cat "$work/out"), stderr: $(cat "$work/err")"
        fail=1
    fi
}
for pipes in x 0 65 -1 4x "" 99999999999999999999; do
    check_refused "--pipes takes a number from 1 to 64" --pipes "$pipes" "$url" "$work/card"
done
check_refused "--pipes needs a value" "$url" "$work/card" --pipes
check_refused "--name needs a value" "$url" "$work/card" --name
check_refused "unknown option --pipe" --pipe 4 "$url" "$work/card"
check_refused "not also" "$url" "$work/card" "$work/other"
check_refused "no FOLDER" "$url"
mkdir "$work/kept"
for pipes in 1 64; do
    out=$("$fetch" --pipes "$pipes" --recorded "$url" "$work/kept" 2> "$work/err")
    rc=$?
    if [ "$rc" -ne 0 ] || [ "$out" != "0" ]; then
        echo "engine_fetch --pipes $pipes --recorded: exit $rc, stdout: $out, stderr: $(cat "$work/err")"
        fail=1
    fi
done
exit $fail
