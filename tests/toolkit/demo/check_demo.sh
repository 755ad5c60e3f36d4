#!/bin/sh
# The demo's scripted session on the headless SDL host gives the golden pictures, upright and
# rotated (ImageMagick counts the differing pixels). KV_REGENERATE_GOLDEN=1 rewrites them.
set -eu
demo=$1
golden=$2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for kind in upright rotated; do
    extra=""
    [ "$kind" = rotated ] && extra=--rotate
    SDL_VIDEODRIVER=dummy "$demo" --script $extra --shot "$out/$kind.png"
    if [ "${KV_REGENERATE_GOLDEN:-}" = 1 ]; then
        cp "$out/$kind.png" "$golden/demo_$kind.png"
    fi
    diff=$(compare -metric AE "$golden/demo_$kind.png" "$out/$kind.png" "$out/diff_$kind.png" 2>&1) || true
    if [ "$diff" != 0 ]; then
        echo "$kind: $diff pixels differ from $golden/demo_$kind.png"
        exit 1
    fi
done
