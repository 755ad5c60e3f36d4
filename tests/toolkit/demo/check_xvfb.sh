#!/bin/sh
# The real presentation path: the demo on an X server (Xvfb, SDL's x11 driver) shows on the
# screen exactly the back buffer it writes as its screenshot (an X grab of the root window by
# ImageMagick's import, compared pixel by pixel).
set -eu
demo=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
xvfb-run -a -s "-screen 0 400x400x24" sh -c '
    demo=$1
    out=$2
    SDL_VIDEODRIVER=x11 "$demo" --script --shot "$out/back.png" --wait-for "$out/grabbed" &
    pid=$!
    i=0
    while [ ! -s "$out/back.png" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
    # The window may still be mapping: grab until the picture settles (at most 4 s).
    i=0
    while [ $i -lt 40 ]; do
        import -window root -crop 240x320+0+0 +repage "$out/grab.png"
        diff=$(compare -metric AE "$out/back.png" "$out/grab.png" null: 2>&1) || true
        [ "$diff" = 0 ] && break
        sleep 0.1
        i=$((i + 1))
    done
    echo "$diff" > "$out/diff"
    touch "$out/grabbed"
    wait $pid
' sh "$demo" "$out"
diff=$(cat "$out/diff")
if [ "$diff" != 0 ]; then
    echo "the screen differs from the back buffer in $diff pixels"
    exit 1
fi
