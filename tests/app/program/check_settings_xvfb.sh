#!/bin/sh
# The settings dialog of the program on an X server (Xvfb, SDL's x11 driver) at 240x320, driven
# with xdotool as a person would: the downloading page's menu (F1, "2") opens it; the arrow keys
# and Enter open the completion-notice choice, whose third row is taken; the speed-limit row takes
# 250 through the input dialog; the menu's "恢复默认设置", confirmed, puts both back. Each step is
# checked in qvm.cfg; pictures go to OUT (settings-*.png).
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
fail() {
    echo "$*"
    exit 1
}
grab() {
    import -window root -crop 240x320+0+0 +repage "$out/settings-$1.png"
}
settle() {
    sleep 1.2
}
# Waits (at most 30 s) until qvm.cfg holds the line.
wait_cfg() {
    end=$(($(date +%s) + 30))
    while [ "$(date +%s)" -le "$end" ]; do
        grep -qx "$1" "$work/home/qvm.cfg" 2>/dev/null && return 0
        sleep 0.2
    done
    fail "qvm.cfg never held $1"
}

"$program" --home "$work/home" --screen 240x320 --splash-ms 100 &
pid=$!
window=$(timeout 30 xdotool search --sync --name '^Korvane$' | head -1)
[ -n "$window" ] || fail "no window named Korvane"
sleep 2
timeout 5 xdotool windowfocus --sync "$window" 2>/dev/null || true

# The downloading tab, its menu, "2. 下载设置".
xdotool mousemove 120 304 mousedown 1
sleep 0.05
xdotool mouseup 1
settle
xdotool key F1
sleep 0.7
grab 1-menu
xdotool key 2
settle
grab 2-dialog
# Third row (完成提示), Enter: its choice; down to the third choice (震动), Enter.
xdotool key Down Down
sleep 0.5
xdotool key Return
settle
grab 3-notice
xdotool key Down Return
wait_cfg "system.prompt_tone_mode=2"
settle
grab 4-notice-taken
# Two rows further down (速度限制), Enter: the number input; 250, OK.
xdotool key Down Down
sleep 0.5
xdotool key Return
settle
xdotool type --delay 50 250
sleep 0.5
grab 5-speed-input
xdotool key F1
wait_cfg "system.download_limit_speed=250"
settle
grab 6-speed-taken
# The menu's second item, then OK in the confirm box.
xdotool key F1
sleep 0.7
grab 7-menu
xdotool mousemove 60 271 mousedown 1
sleep 0.05
xdotool mouseup 1
settle
grab 8-restore-ask
xdotool key F1
wait_cfg "system.download_limit_speed=-1"
wait_cfg "system.prompt_tone_mode=1"
settle
grab 9-restored
kill "$pid"
wait "$pid" 2>/dev/null || true
pid=
echo "settings dialog: every step reached qvm.cfg"
RUN
