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
mkdir -p "$out"
exec xvfb-run -a -s "-screen 0 1024x1024x24" sh -s "$program" "$out" "$(dirname "$0")" <<'RUN'
set -eu
program=$1
out=$2
here=$3
. "$here/work.sh"
export SDL_VIDEODRIVER=x11 TZ=UTC
clock="$work/clock"
export KORVANE_TEST_CLOCK="$clock"

# The wall clock at a UTC time of today (milliseconds), the timers' clock SHIFT ms ahead.
steer() {
    shift=$1 time=$2
    echo "$shift $(( $(date -u -d "today $time" +%s) * 1000 ))" > "$clock.new"
    mv "$clock.new" "$clock"
}
grab() {
    import -window root -crop "${2}x${3}+0+0" +repage "$out/main-$1.png"
}
# How many pixels of two pictures' area differ.
differ() {
    compare -metric AE -crop "$3" "$1" "$2" null: 2>&1 || true
}
same() {
    [ "$(differ "$1" "$2" "$3")" = "0" ]
}
fail() {
    echo "$*"
    exit 1
}
# Waits (at most 30 s) until the area of the screen differs from (or, with "same", equals) a
# picture; the last grab is left in FILE.
wait_area() {
    mode=$1 file=$2 reference=$3 area=$4 w=$5 h=$6
    end=$(($(date +%s) + 30))
    while [ "$(date +%s)" -le "$end" ]; do
        import -window root -crop "${w}x${h}+0+0" +repage "$file"
        if [ "$mode" = same ]; then same "$file" "$reference" "$area" && return 0
        else same "$file" "$reference" "$area" || return 0; fi
        sleep 0.2
    done
    return 1
}
click() {
    xdotool mousemove "$1" "$2" mousedown 1
    sleep 0.05
    xdotool mouseup 1
}
settle() {
    sleep 1.2
}
# The floating window (33 pixels wide, no title) once it shows, in $floating (at most 30 s).
find_floating() {
    floating=
    end=$(($(date +%s) + 30))
    while [ -z "$floating" ] && [ "$(date +%s)" -le "$end" ]; do
        for id in $(xdotool search --onlyvisible --name '^$' 2>/dev/null); do
            size=$(xwininfo -id "$id" | sed -n 's/.*Width: \([0-9]*\).*/\1/p')
            [ "$size" = 33 ] && floating=$id
        done
        sleep 0.2
    done
}
# A window's top-left corner on the screen as "x y".
place() {
    xwininfo -id "$1" | sed -n 's/.*Absolute upper-left [XY]: *\([0-9-]*\).*/\1/p' | tr '\n' ' '
}

w=240 h=320
steer 0 09:05:30
"$program" --home "$work/home" --screen 240x320 --splash-ms 100 &
pid=$!
window=$(find_window '^Korvane$')
[ -n "$window" ] || fail "no window named Korvane"
# The frame: the tab bar painted (the portal tab's button).
sleep 2
grab p0 $w $h
timeout 5 xdotool windowfocus --sync "$window" 2>/dev/null || true

status="161x20+35+3"     # rc_status_text
clockarea="38x20+198+3"  # rc_clock
notice="228x262+6+24"    # rc_notice_area
bar="120x33+63+287"      # rc_tab_bar

# The pen: the downloading tab, then the completed tab.
click 120 304
settle
grab p1 $w $h
same "$out/main-p0.png" "$out/main-p1.png" "$bar" && fail "the downloading tab did not take the pen"
same "$out/main-p0.png" "$out/main-p1.png" "$notice" && fail "the downloading page shows no notice"
click 160 304
settle
grab p2 $w $h
same "$out/main-p1.png" "$out/main-p2.png" "$bar" && fail "the completed tab did not take the pen"
# The keys: right to tab 3 (the strip slides), right once more while it slides: ignored.
xdotool key Right
xdotool key Right
settle
grab p3 $w $h
same "$out/main-p2.png" "$out/main-p3.png" "$bar" && fail "right did not reach tab 3"
xdotool key Right
settle
grab p4 $w $h
same "$out/main-p3.png" "$out/main-p4.png" "$bar" && fail "the key after the slide did not reach tab 4"
# Back by key to tab 3: the same picture as when tab 3 was first reached after the slide? The
# strip rests elsewhere now (tabs 2-4 in view), so only the page is compared.
xdotool key Left
settle
grab p3b $w $h
same "$out/main-p3.png" "$out/main-p3b.png" "$notice" || fail "tab 3 shows another page the second time"

# The clock on the steered clocks: 09:05 now; the wall at 09:06 and the timers 50 s ahead
# show 09:06; back at 09:05 another 50 s on, the first picture again.
grab c0 $w $h
steer 50000 09:06:10
wait_area differ "$out/main-c1.png" "$out/main-c0.png" "$clockarea" $w $h || fail "the clock did not turn to 09:06"
steer 100000 09:05:00
wait_area same "$out/main-c2.png" "$out/main-c0.png" "$clockarea" $w $h || fail "the clock did not come back to 09:05"
# The status line: written within a second of the start (the system default access point).
convert "$out/main-c0.png" -crop "$status" +repage -format '%k' info: | grep -qv '^1$' || fail "the status line is empty"

# Landscape (F11) on tab 3, then every page by key: down to 0, then up to 4 (no slide).
xdotool key F11
sleep 2
grab l3 $h $w
for t in 2 1 0; do
    xdotool key Left
    settle
    grab "l$t" $h $w
done
xdotool key Right Right Right Right
settle
grab l4 $h $w
for t in 2 1 0; do
    same "$out/main-l$t.png" "$out/main-l$((t + 1)).png" "195x32+50+208" && fail "landscape: tab $t looks like tab $((t + 1))"
done
same "$out/main-l3.png" "$out/main-l4.png" "195x32+50+208" && fail "landscape: tab 4 looks like tab 3"
xdotool key F11
sleep 2

# The return key (F2) sends the program to the background: the floating window shows.
xdotool key F2
find_floating
[ -n "$floating" ] || fail "no floating window after the return key"
import -window root -crop 300x300+0+0 +repage "$out/main-floating.png"
read x0 y0 <<EOF
$(place "$floating")
EOF
# A drag: its centre follows the pen, (30, 45) away. The hold is counted from when the program
# saw the pen go down, so the pen is lifted only 400 ms after the window followed it (the
# program saw the press and the move by then, however loaded the machine is).
xdotool mousemove $((x0 + 16)) $((y0 + 16)) mousedown 1
xdotool mousemove $((x0 + 46)) $((y0 + 61))
end=$(($(date +%s) + 30))
while [ "$(place "$floating")" != "$((x0 + 30)) $((y0 + 45)) " ] && [ "$(date +%s)" -le "$end" ]; do
    sleep 0.1
done
sleep 0.4
xdotool mouseup 1
sleep 0.5
read x1 y1 <<EOF
$(place "$floating")
EOF
[ "$x1" = $((x0 + 30)) ] && [ "$y1" = $((y0 + 45)) ] || fail "the drag left the window at $x1,$y1 (from $x0,$y0)"
xwininfo -id "$floating" | grep -q "IsViewable" || fail "the drag was taken for a tap"
import -window root -crop 300x300+0+0 +repage "$out/main-floating-dragged.png"
kill -TERM "$pid"
wait "$pid"
pid=
grep -q "ui.floating_wnd.left.*$x1" "$work/home/qvm.cfg" || fail "qvm.cfg lacks the left $x1: $(grep floating "$work/home/qvm.cfg")"

# After a restart the window shows at the kept place; a tap brings the main window back.
"$program" --home "$work/home" --screen 240x320 --splash-ms 100 &
pid=$!
window=$(find_window '^Korvane$')
sleep 2
timeout 5 xdotool windowfocus --sync "$window" 2>/dev/null || true
xdotool key F2
find_floating
[ -n "$floating" ] || fail "no floating window after the restart"
read x2 y2 <<EOF
$(place "$floating")
EOF
[ "$x2" = "$x1" ] && [ "$y2" = "$y1" ] || fail "after the restart the window is at $x2,$y2, not $x1,$y1"
# A tap is a press shorter than 300 ms as the program sees it: a machine so loaded that the
# program stalls between the press and the release sees a hold; a person would tap again.
for attempt in 1 2 3; do
    click $((x2 + 16)) $((y2 + 16))
    end=$(($(date +%s) + 10))
    while ! xwininfo -id "$floating" | grep -q "IsUnMapped" && [ "$(date +%s)" -le "$end" ]; do
        sleep 0.1
    done
    xwininfo -id "$floating" | grep -q "IsUnMapped" && break
done
xwininfo -id "$floating" | grep -q "IsUnMapped" || fail "the tap left the floating window shown"
kill -TERM "$pid"
wait "$pid"
pid=
RUN
