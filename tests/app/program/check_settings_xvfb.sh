#!/bin/sh
# The settings dialog of the program on an X server (Xvfb, SDL's x11 driver) at 240x320, driven
# with xdotool as a person would: the downloading page's menu (F1, "2") opens it; the arrow keys
# and Enter open the completion-notice choice, whose third row is taken; the speed-limit row takes
# 250 through the input dialog; the menu's "恢复默认设置", confirmed, puts both back. Each step is
# checked in qvm.cfg; pictures go to OUT (settings-*.png).
set -eu
program=$1
out=$2
shots=settings
mkdir -p "$out"
here=$(dirname "$0")
. "$here/work.sh"
. "$here/xserver.sh"
x_start
export SDL_VIDEODRIVER=x11 TZ=UTC

KV_TRACE=app,ui KV_TRACE_FILE="$work/trace" "$program" --home "$work/home" --screen 240x320 --splash-ms 100 &
pid=$!
wait_window

# The downloading tab, its menu, "2. 下载设置".
act 0-downloading - click 120 304
act 1-menu - xdotool key F1
act 2-dialog - xdotool key 2
# Third row (完成提示), Enter: its choice; down to the third choice (震动), Enter.
act 3-row - xdotool key Down Down
act 3-notice - xdotool key Return
xdotool key Down Return
wait_cfg "system.prompt_tone_mode=2"
wait_screen differs 4-notice-taken "$(pic 3-notice)" -
# Two rows further down (速度限制), Enter: the number input; 250, OK.
act 5-row - xdotool key Down Down
act 5-input - xdotool key Return
act 5-speed-input - xdotool type --delay 50 250
xdotool key F1
wait_cfg "system.download_limit_speed=250"
wait_screen differs 6-speed-taken "$(pic 5-speed-input)" -
# The menu's second item, then OK in the confirm box.
act 7-menu - xdotool key F1
act 8-restore-ask - click 60 271
xdotool key F1
wait_cfg "system.download_limit_speed=-1"
wait_cfg "system.prompt_tone_mode=1"
wait_screen differs 9-restored "$(pic 8-restore-ask)" -
kill "$pid"
wait "$pid" 2>/dev/null || true
pid=
echo "settings dialog: every step reached qvm.cfg"
