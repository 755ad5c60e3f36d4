#!/bin/sh
# The program on an X server (Xvfb, SDL's x11 driver) at the emulated screens 240x320, 480x640
# and 480x800: the splash, the empty main frame, and the frame after F11 turned the screen
# (pressed with xdotool). Each picture is grabbed from the X server (ImageMagick's import) into
# OUT (screens-WxH-*.png) and checked where the skin's colours must be: the splash's blue, the
# status band, the page and the bottom band of the frame in both orientations; and the splash and
# first frame of a turned 240x400 screen (400x240).
set -eu
program=$1
out=$2
shots=screens
mkdir -p "$out"
here=$(dirname "$0")
. "$here/work.sh"
. "$here/xserver.sh"
x_start
export SDL_VIDEODRIVER=x11
# The window timers run on a steered clock: the splash stays until the test has grabbed it.
clock="$work/clock"
export KORVANE_TEST_CLOCK="$clock"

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
    wait_pixel "$screen-splash" 4 "$((h / 2))" "$(pixel "$logo" 4 $((h / 2)))" "$screen"
    echo "60000 0" > "$clock"
    wait_pixel "$screen-frame" "$((w / 2))" 3 "$status_band" "$screen"
    near "$out/screens-$screen-frame.png" "$((w / 2))" "$((h / 2))" "$page" || \
        { echo "$screen: the page is $(pixel "$out/screens-$screen-frame.png" $((w / 2)) $((h / 2)))"; exit 1; }
    # The bottom band at its left edge (the tab bar's buttons fill its middle).
    near "$out/screens-$screen-frame.png" 1 "$((h - 3))" "$band" || \
        { echo "$screen: the bottom band is $(pixel "$out/screens-$screen-frame.png" 1 $((h - 3)))"; exit 1; }
    find_window '^Korvane$'
    window=$found
    [ -n "$window" ] || fail "$screen: no window named Korvane"
    timeout 5 xdotool windowfocus --sync "$window" 2>/dev/null || true
    xdotool key F11
    poll "$x_wait" wide "$h" || fail "$screen: F11 did not turn the window (width $(window_width))"
    wait_pixel "$screen-rotated" 1 "$((w - 3))" "$band" "${h}x$w"
    near "$out/screens-$screen-rotated.png" "$((h / 2))" 3 "$status_band" || \
        { echo "$screen turned: the status band is $(pixel "$out/screens-$screen-rotated.png" $((h / 2)) 3)"; exit 1; }
    kill -TERM "$pid"
    wait "$pid"
    pid=
done
# The turned 240x400 screen starts with its own landscape splash, whole: the upright logo it
# showed before filled only its left 240 columns (the right ones stayed black) and lost its
# bottom; then its frame.
screen=400x240
rm -rf "$work/home"
echo "0 0" > "$clock"
"$program" --home "$work/home" --screen "$screen" --splash-ms 60000 &
pid=$!
logo="$(dirname "$program")/resource/image_240_400/logo_portrait_cross.jpg"
wait_pixel "$screen-splash" 396 120 "$(pixel "$logo" 396 120)" "$screen"
near "$out/screens-$screen-splash.png" 200 200 "$(pixel "$logo" 200 200)" || \
    { echo "$screen: the splash is $(pixel "$out/screens-$screen-splash.png" 200 200) at 200,200"; exit 1; }
echo "60000 0" > "$clock"
wait_pixel "$screen-frame" 200 3 "$status_band" "$screen"
kill -TERM "$pid"
wait "$pid"
pid=
