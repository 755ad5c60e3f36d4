#!/bin/sh
# A demo's scripted session on the headless SDL host, upright and turned: the demo checks after
# each step what the screen shows and fails when something is off; the picture of every step
# stays in OUT (a folder below the build folder's test-output) for a person to look at.
#   check_scripted_demo.sh DEMO OUT
set -eu
demo=$1
out=$2
for kind in upright rotated; do
    extra=""
    [ "$kind" = rotated ] && extra=--rotate
    mkdir -p "$out/$kind"
    rm -f "$out/$kind"/*.png
    SDL_VIDEODRIVER=dummy "$demo" --script $extra --steps "$out/$kind" --shot "$out/$kind/last.png"
done
