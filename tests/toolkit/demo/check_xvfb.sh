#!/bin/sh
# The real presentation path: the demo on an X server (Xvfb, SDL's x11 driver) shows on the
# screen exactly the back buffer it writes as its screenshot (an X grab of the root window by
# ImageMagick's import, compared pixel by pixel).
set -eu
demo=$1
programs="$(dirname "$0")/../../app/program"
. "$programs/work.sh"
. "$programs/xserver.sh"
out=$work
shots=demo
x_start 400x400x24
# Whether the screen shows the back buffer (the window may still be mapping).
shows_back_buffer() {
    grab screen
    same "$work/back.png" "$(pic screen)" 240x320+0+0
}
SDL_VIDEODRIVER=x11 "$demo" --script --shot "$work/back.png" --wait-for "$work/grabbed" &
pid=$!
poll "$x_wait" test -s "$work/back.png" || fail "the demo wrote no screenshot"
poll "$x_wait" shows_back_buffer ||
    fail "the screen differs from the back buffer in $(differ "$work/back.png" "$(pic screen)" 240x320+0+0) pixels"
touch "$work/grabbed"
wait "$pid"
pid=
