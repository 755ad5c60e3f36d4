#!/bin/sh
# The program on an X server (Xvfb, SDL's x11 driver) at the emulated screens 240x320, 480x640
# and 480x800: the splash, the empty main frame, and the frame after F11 turned the screen
# (pressed with xdotool). Each picture is grabbed from the X server (ImageMagick's import) into
# OUT (screens-WxH-*.png) and checked where the skin's colours must be: the splash's blue, the
# status band, the page and the bottom band of the frame in both orientations.
set -eu
program=$1
out=$2
mkdir -p "$out"
exec xvfb-run -a -s "-screen 0 1024x1024x24" sh -s "$program" "$out" "$(dirname "$0")" <<'RUN'
set -eu
program=$1
out=$2
here=$3
. "$here/work.sh"
export SDL_VIDEODRIVER=x11
# The window timers run on a steered clock: the splash stays until the test has grabbed it.
clock="$work/clock"
export KORVANE_TEST_CLOCK="$clock"

# The colour of a pixel of a picture as "r g b".
pixel() {
    convert "$1" -crop "1x1+$2+$3" -depth 8 txt:- | sed -n 's/.*(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1 \2 \3/p'
}
# Whether a pixel is within 8 of a colour given as "r g b".
near() {
    colour=$4
    set -- $(pixel "$1" "$2" "$3") $colour
    for i in 1 2 3; do
        eval "a=\$$i; b=\$$((i + 3))"
        d=$((a - b)); [ $d -lt 0 ] && d=$((-d))
        [ $d -le 8 ] || return 1
    done
}
# Grabs the screen's top-left w x h into a file until the pixel (x, y) has the colour (at most
# 30 s: a loaded machine maps windows and grabs slowly).
grab_until() {
    file=$1 w=$2 h=$3 x=$4 y=$5 colour=$6
    end=$(($(date +%s) + 30))
    while [ "$(date +%s)" -le "$end" ]; do
        import -window root -crop "${w}x${h}+0+0" +repage "$file"
        near "$file" "$x" "$y" "$colour" && return 0
        sleep 0.1
    done
    echo "$file: ($x, $y) is $(pixel "$file" "$x" "$y"), not $colour"
    return 1
}

status_band="43 58 74"   # the status line's colour
page="244 246 249"       # the page
band="233 238 244"       # the soft keys' and tabs' band
for screen in 240x320 480x640 480x800; do
    w=${screen%x*} h=${screen#*x}
    rm -rf "$work/home"
    # The splash's tick is a minute away on the steered clock, which stands still until the
    # splash was grabbed; then the clock jumps the minute and the splash gives way to the frame.
    echo "0 0" > "$clock"
    "$program" --home "$work/home" --screen "$screen" --splash-ms 60000 &
    pid=$!
    # The splash: its logo as the generator drew it.
    logo="$(dirname "$program")/resource/image_${w}_${h}/logo_portrait.jpg"
    grab_until "$out/screens-$screen-splash.png" "$w" "$h" 4 "$((h / 2))" "$(pixel "$logo" 4 $((h / 2)))" || exit 1
    echo "60000 0" > "$clock"
    grab_until "$out/screens-$screen-frame.png" "$w" "$h" "$((w / 2))" 3 "$status_band" || exit 1
    near "$out/screens-$screen-frame.png" "$((w / 2))" "$((h / 2))" "$page" || \
        { echo "$screen: the page is $(pixel "$out/screens-$screen-frame.png" $((w / 2)) $((h / 2)))"; exit 1; }
    # The bottom band at its left edge (the tab bar's buttons fill its middle).
    near "$out/screens-$screen-frame.png" 1 "$((h - 3))" "$band" || \
        { echo "$screen: the bottom band is $(pixel "$out/screens-$screen-frame.png" 1 $((h - 3)))"; exit 1; }
    window=$(find_window '^Korvane$')
    [ -n "$window" ] || { echo "$screen: no window named Korvane"; exit 1; }
    timeout 5 xdotool windowfocus --sync "$window" 2>/dev/null || true
    xdotool key F11
    end=$(($(date +%s) + 30))
    while [ "$(date +%s)" -le "$end" ]; do
        geometry=$(xwininfo -id "$window" | sed -n 's/.*Width: \([0-9]*\).*/\1/p')
        [ "$geometry" = "$h" ] && break
        sleep 0.1
    done
    [ "$geometry" = "$h" ] || { echo "$screen: F11 did not turn the window (width $geometry)"; exit 1; }
    grab_until "$out/screens-$screen-rotated.png" "$h" "$w" 1 "$((w - 3))" "$band" || exit 1
    near "$out/screens-$screen-rotated.png" "$((h / 2))" 3 "$status_band" || \
        { echo "$screen turned: the status band is $(pixel "$out/screens-$screen-rotated.png" $((h / 2)) 3)"; exit 1; }
    kill -TERM "$pid"
    wait "$pid"
    pid=
done
RUN
