#!/bin/sh
# The main window on an X server (Xvfb, SDL's x11 driver) at 240x320, driven with xdotool as a
# person would: tabs by pen and by key (a second key while the strip slides is ignored), each
# empty page grabbed in portrait and, after F11, in landscape; the clock and the status line on
# the steered clocks ($KORVANE_TEST_CLOCK); the return key sending the program to the background,
# which shows the floating window; a drag of the floating window kept in qvm.cfg across a
# restart; a tap bringing the main window back. Pictures go to OUT (main-*.png).
set -eu
program=$1
out=$2
shots=main
mkdir -p "$out"
here=$(dirname "$0")
. "$here/work.sh"
. "$here/xserver.sh"
x_start
export SDL_VIDEODRIVER=x11 TZ=UTC
clock="$work/clock"
export KORVANE_TEST_CLOCK="$clock"

# The wall clock at a UTC time of today (milliseconds), the timers' clock SHIFT ms ahead.
steer() {
    shift=$1 time=$2
    echo "$shift $(( $(date -u -d "today $time" +%s) * 1000 ))" > "$clock.new"
    mv "$clock.new" "$clock"
}
# Presses the tab keys given and waits for the tab they reach (the trace's "tab N"), then for the
# screen to stand still, grabbed as the step NAME.
tab_keys() {
    tab_keys_name=$1 tab_keys_to=$2
    shift 2
    tab_keys_seen=$(trace_lines "app: tab $tab_keys_to\$")
    xdotool key --delay 0 "$@"
    poll "$x_wait" trace_more "app: tab $tab_keys_to\$" "$tab_keys_seen" ||
        fail "$tab_keys_name: the keys $* did not reach tab $tab_keys_to"
    wait_rest "$tab_keys_name"
}
# The floating window (33 pixels wide, no title) once it shows on the screen, in $floating (a
# shaped window is mapped out of sight until it has its shape).
floating_shown() {
    floating=
    for id in $(xdotool search --onlyvisible --name '^$' 2>/dev/null); do
        [ "$(xwininfo -id "$id" 2>/dev/null | sed -n 's/.*Width: \([0-9]*\).*/\1/p')" = 33 ] &&
            [ "$(xwininfo -id "$id" | sed -n 's/.*Absolute upper-left X: *\([0-9-]*\).*/\1/p')" -ge 0 ] &&
            floating=$id
    done
    [ -n "$floating" ]
}
# A window's top-left corner on the screen as "x y ", and whether it is at (X, Y).
place() {
    xwininfo -id "$1" | sed -n 's/.*Absolute upper-left [XY]: *\([0-9-]*\).*/\1/p' | tr '\n' ' '
}
placed() {
    [ "$(place "$1")" = "$2 $3 " ]
}
unmapped() {
    xwininfo -id "$1" | grep -q "IsUnMapped"
}
start_program() {
    KV_TRACE=app,ui KV_TRACE_FILE="$work/trace" "$program" --home "$work/home" --screen 240x320 \
        --splash-ms 100 &
    pid=$!
    wait_window
}

w=240 h=320
steer 0 09:05:30
start_program
# The frame: the tab bar painted (the portal tab's button).
wait_rest p0

status="161x20+35+3"     # rc_status_text
clockarea="38x20+198+3"  # rc_clock
notice="228x262+6+24"    # rc_notice_area
bar="120x33+63+287"      # rc_tab_bar

# The pen: the downloading tab, then the completed tab.
act p1 "$bar" click 120 304
same "$(pic p0)" "$(pic p1)" "$notice" && fail "the downloading page shows no notice"
act p2 "$bar" click 160 304
# The keys: right to tab 3 (the strip slides), right once more while it slides: ignored. Both
# keys go in one burst, so the second reaches the program long before the slide's half second
# of timer steps is over, however loaded the machine is.
ignored=$(trace_lines "tab key ignored")
tab_keys p3 3 Right Right
poll "$x_wait" trace_more "tab key ignored" "$ignored" || fail "the second right was not ignored"
traced "app: tab 4$" && fail "the second right reached tab 4"
same "$(pic p2)" "$(pic p3)" "$bar" && fail "right did not reach tab 3"
# Right once the slide is over reaches tab 4. On a machine so loaded that the slide still runs,
# the key is ignored (traced) and a person presses again.
tab_to p4 4 Right
same "$(pic p3)" "$(pic p4)" "$bar" && fail "the key after the slide did not reach tab 4"
# Back by key to tab 3: the same page as when tab 3 was first reached (the strip rests elsewhere
# now, tabs 2-4 in view, so only the page is compared).
tab_to p3b 3 Left
same "$(pic p3)" "$(pic p3b)" "$notice" || fail "tab 3 shows another page the second time"

# The clock on the steered clocks. It turns when its timer comes (every 50 s of the timers'
# clock), so each step moves the timers 50 s on with the wall: first to 08:00, a time the clock
# cannot show yet (the start's 09:05 or, on a slow machine, a later minute); then 09:05; the wall
# at 09:06 shows 09:06; back at 09:05, the 09:05 picture again.
grab c-start
steer 50000 08:00:00
wait_screen differs c-eight "$(pic c-start)" "$clockarea"
steer 100000 09:05:00
wait_screen differs c0 "$(pic c-eight)" "$clockarea"
steer 150000 09:06:10
wait_screen differs c1 "$(pic c0)" "$clockarea"
steer 200000 09:05:00
wait_screen equals c2 "$(pic c0)" "$clockarea"
# The status line: written within a second of the start (the system default access point).
plain "$(pic c0)" "$status" && fail "the status line is empty"

# Landscape (F11) on tab 3, then every page by key: down to 0, then up to 4 (no slide).
xdotool key F11
poll "$x_wait" wide $h || fail "F11 did not turn the window (width $(window_width))"
size=${h}x$w
wait_rest l3
for t in 2 1 0; do
    tab_to "l$t" $t Left
done
tab_keys l4 4 Right Right Right Right
for t in 2 1 0; do
    same "$(pic l$t)" "$(pic l$((t + 1)))" "195x32+50+208" && fail "landscape: tab $t looks like tab $((t + 1))"
done
same "$(pic l3)" "$(pic l4)" "195x32+50+208" && fail "landscape: tab 4 looks like tab 3"
xdotool key F11
poll "$x_wait" wide $w || fail "F11 did not turn the window back (width $(window_width))"
size=${w}x$h
wait_rest portrait-again

# The return key (F2) sends the program to the background: the floating window shows.
xdotool key F2
poll "$x_wait" floating_shown || fail "no floating window after the return key"
grab floating 300x300
read x0 y0 <<EOF
$(place "$floating")
EOF
# The window's key colour under its picture does not show at the round icon's corners (the page
# behind does), while the icon itself does at the window's middle.
near "$(pic floating)" "$x0" "$y0" "128 0 128" && fail "the floating window's corner shows its key colour"
near "$(pic floating)" $((x0 + 16)) $((y0 + 16)) "244 246 249" && fail "no floating icon at its window's middle"
# A drag: its centre follows the pen, (30, 45) away. The hold is counted from when the program
# saw the pen go down, so the pen is lifted only 400 ms after the window followed it (the
# program saw the press and the move by then, however loaded the machine is). The release of a
# drag keeps the place in qvm.cfg.
xdotool mousemove $((x0 + 16)) $((y0 + 16)) mousedown 1
xdotool mousemove $((x0 + 46)) $((y0 + 61))
poll "$x_wait" placed "$floating" $((x0 + 30)) $((y0 + 45)) ||
    fail "the window did not follow the pen: $(place "$floating")"
sleep 0.4
xdotool mouseup 1
x1=$((x0 + 30)) y1=$((y0 + 45))
poll "$x_wait" cfg_holds "ui.floating_wnd.left=$x1" ||
    fail "qvm.cfg lacks the left $x1: $(grep floating "$work/home/qvm.cfg")"
placed "$floating" $x1 $y1 || fail "the drag left the window at $(place "$floating") (from $x0,$y0)"
xwininfo -id "$floating" | grep -q "IsViewable" || fail "the drag was taken for a tap"
grab floating-dragged 300x300
kill -TERM "$pid"
wait "$pid"
pid=

# After a restart the window shows at the kept place; a tap brings the main window back.
start_program
xdotool key F2
poll "$x_wait" floating_shown || fail "no floating window after the restart"
read x2 y2 <<EOF
$(place "$floating")
EOF
[ "$x2" = "$x1" ] && [ "$y2" = "$y1" ] || fail "after the restart the window is at $x2,$y2, not $x1,$y1"
# A tap is a press shorter than 300 ms as the program sees it: a machine so loaded that the
# program stalls between the press and the release sees a hold; a person would tap again.
for attempt in 1 2 3; do
    click $((x2 + 16)) $((y2 + 16))
    poll 10 unmapped "$floating" && break
done
unmapped "$floating" || fail "the tap left the floating window shown"
kill -TERM "$pid"
wait "$pid"
pid=
