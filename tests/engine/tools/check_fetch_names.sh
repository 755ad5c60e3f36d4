#!/bin/sh
# engine_fetch refuses a URL or a --name that names no file of its own in the folder, before it
# starts anything: exit 2, the reason on stderr, nothing written.
fetch="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
for args in "http://127.0.0.1:9/" "http://127.0.0.1:9/dir/.." "http://127.0.0.1:9/." \
            "http://127.0.0.1:9/dir/?q=a/b" "--name .. http://127.0.0.1:9/f" "--name a/b http://127.0.0.1:9/f"; do
    # shellcheck disable=SC2086
    "$fetch" $args "$work/card" > "$work/out" 2> "$work/err"
    rc=$?
    if [ "$rc" -ne 2 ] || ! grep -q "no file name" "$work/err" || grep -q "is complete" "$work/out" ||
       [ -e "$work/card" ]; then
        echo "engine_fetch $args: exit $rc, stdout: $(cat "$work/out"), stderr: $(cat "$work/err")"
        fail=1
    fi
done
exit $fail
