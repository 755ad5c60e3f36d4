# Sourced by the program's X server tests after work.sh: an X server of the script's own, a
# loopback nginx, and the steps of a person at the screen. Every wait polls for what it waits for
# and gives up after $x_wait seconds (30 unless set): nothing waits for the program by sleeping.
#
# The script sets: out (the folder of its pictures), shots (their name prefix: "$out/$shots-NAME.png")
# and, when it grabs another part of the screen than 240x320 at the top left, size (WxH).
# Areas are ImageMagick geometries (WxH+X+Y); colours are "r g b".
x_wait=${x_wait:-30}
size=${size:-240x320}
shots=${shots:-shot}

# Starts Xvfb with one screen (WxHxDEPTH, 1024x1024x24 unless given) on a display number the
# server picks itself (-displayfd: two tests started together never share one) and exports DISPLAY.
x_start() {
    # -noreset: an X server resets itself when its last client leaves, and a client connecting
    # during the reset is refused; the check below is such a client, and the program that came
    # right after it was refused ("x11 not available").
    # -r: no auto-repeat. xdotool presses and releases a key in two requests; on a loaded machine
    # it can be held up between them for longer than the repeat delay (660 ms), and the server
    # then sends the program one press more per 40 ms (an F1 that opens a menu and closes it).
    # A test of held keys sets x_keys to the server's auto-repeat instead ("-ardelay MS
    # -arinterval MS").
    Xvfb -displayfd 5 -nolisten tcp -noreset ${x_keys:--r} -screen 0 "${1:-1024x1024x24}" 5>"$work/display" \
        >"$work/xvfb.log" 2>&1 &
    servers="$servers $!"
    # The server's start (its keymap compiled by a child process) is bounded like the program's:
    # on a machine loaded many times over it took longer than a step's wait.
    poll "$start_wait" test -s "$work/display" || fail "no X server: $(cat "$work/xvfb.log")"
    DISPLAY=:$(cat "$work/display")
    export DISPLAY
    # The number is written once the server listens; a client must have connected before the
    # program starts.
    poll "$start_wait" x_answers || fail "the X server on $DISPLAY takes no client: $(cat "$work/xvfb.log")"
}
x_answers() {
    xdpyinfo >/dev/null 2>&1
}

# Gives each character of TEXT outside ASCII a key of its own in the server's keymap (a key the
# keymap names and gives no symbol), before the program starts: xdotool then types those
# characters with their keys, as it types ASCII. Left to itself, xdotool maps such a character
# on a spare key just before pressing it, and the program can read the press before the new
# mapping (a typed "收到" arrived as "到"). Call it once per server, between x_start and the
# program's start, with every non-ASCII text the script types; the server never resets
# (-noreset), so the keys stay while no client is connected.
x_keymap_add() {
    xkbcomp -xkb "$DISPLAY" "$work/keymap.xkb" 2>>"$work/xkbcomp.log" || fail "the keymap cannot be read"
    python3 - "$work/keymap.xkb" "$1" <<'MAP' || fail "no spare key for $1"
import re, sys
path, text = sys.argv[1], sys.argv[2]
keymap = open(path, encoding="utf-8").read()
symbols = keymap.index("xkb_symbols")
names = re.findall(r"^\s*<(I[0-9]+)>\s*=\s*[0-9]+;", keymap[:symbols], re.M)
used = set(re.findall(r"key\s*<([A-Z0-9]+)>", keymap[symbols:]))
used |= {real for alias, real in re.findall(r"alias\s*<([A-Z0-9]+)>\s*=\s*<([A-Z0-9]+)>", keymap[:symbols])
         if alias in used}
spare = [name for name in names if name not in used]
characters = sorted({c for c in text if ord(c) > 127})
if len(characters) > len(spare):
    sys.exit(1)
end = keymap.index("\n};", symbols)
keys = "".join("\n    key <%s> { [ U%04X ] };" % (name, ord(c)) for name, c in zip(spare, characters))
open(path, "w", encoding="utf-8").write(keymap[:end] + keys + keymap[end:])
MAP
    xkbcomp -w 0 "$work/keymap.xkb" "$DISPLAY" 2>>"$work/xkbcomp.log" || fail "the keymap cannot be set: $(tail -3 "$work/xkbcomp.log")"
}

# Puts the text on the clipboard: xclip stays in the background, an X client of the script's
# server, until another selection takes over or the server ends.
clipboard() {
    printf %s "$1" | xclip -selection clipboard >>"$work/xclip.log" 2>&1
}

# The picture of a step.
pic() {
    echo "$out/$shots-$1.png"
}
# Grabs the screen's top left (size, or the size given) into the picture of the step NAME. Every
# wait for the screen grabs: a program that ended ends the script there.
grab() {
    check_program
    import -window root -crop "${2:-$size}+0+0" +repage "$(pic "$1")"
}
# The colour of a pixel of a picture file.
pixel() {
    convert "$1" -crop "1x1+$2+$3" -depth 8 txt:- | sed -n 's/.*(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1 \2 \3/p'
}
# Whether the pixel (X, Y) of a picture file is within 8 of the colour in each component.
near() {
    near_colour=$4
    set -- $(pixel "$1" "$2" "$3") $near_colour
    for i in 1 2 3; do
        eval "a=\$$i; b=\$$((i + 3))"
        d=$((a - b)); [ $d -lt 0 ] && d=$((-d))
        [ $d -le 8 ] || return 1
    done
}
# How many pixels of an area differ between two picture files.
differ() {
    compare -metric AE -crop "$3" "$1" "$2" null: 2>&1 || true
}
# Whether an area is the same in two picture files.
same() {
    [ "$(differ "$1" "$2" "$3")" = "0" ]
}
# Whether an area of a picture file is all one colour.
plain() {
    [ "$(convert "$1" -crop "$2" +repage -format '%k' info:)" = 1 ]
}

# A tap of the pen at (X, Y): down, and up 50 ms later (well inside a tap's 300 ms), in one run of
# xdotool: on a loaded machine starting a second xdotool for the release can take longer than a
# tap lasts, and the program sees a hold.
click() {
    xdotool mousemove "$1" "$2" mousedown 1 sleep 0.05 mouseup 1
}

# Grabs the step NAME until the pixel (X, Y) has the colour.
wait_pixel() {
    wait_pixel_end=$(($(date +%s) + x_wait))
    until grab "$1" "${5:-}" && near "$(pic "$1")" "$2" "$3" "$4"; do
        [ "$(date +%s)" -le "$wait_pixel_end" ] ||
            fail "$1: ($2, $3) is $(pixel "$(pic "$1")" "$2" "$3"), not $4"
        sleep 0.1
    done
}
# The steps wait on the program's trace (it runs with KV_TRACE=app,ui and KV_TRACE_FILE=$work/trace):
# the host traces a key it does not use ("key up N not used"), and "idle frame N" after a turn
# that handled input or presented a frame once the screen is at rest (nothing queued, no
# animation, no box that goes by itself). The X server hands the program its input in order, so
# after the mark key the first such line says that everything sent before was handled and
# painted.
mark_key=Pause
mark_line='ui: key up [0-9]* not used$'
rest_line='ui: idle frame [0-9]*$'
# Whether the trace has a line of rest after its Nth mark line.
rest_after_mark() {
    awk -v n="$1" -v mark="$mark_line" -v rest="$rest_line" '
        $0 ~ mark { if (++marks == n) seen = 1; next }
        seen && $0 ~ rest { found = 1; exit }
        END { exit !found }' "$work/trace" 2>/dev/null
}
# Waits until the program handled everything sent to it so far and its screen is at rest (the
# step NAME says what failed).
settle() {
    settle_marks=$(trace_lines "$mark_line")
    settle_end=$(($(date +%s) + x_wait))
    xdotool key "$mark_key"
    until rest_after_mark $((settle_marks + 1)); do
        [ "$(date +%s)" -le "$settle_end" ] ||
            fail "$1: the program never came to rest (the mark key: $(trace_lines "$mark_line") of $((settle_marks + 1)) lines)"
        sleep 0.02
    done
}
# Grabs the step NAME (of the size given, or size) once the program is at rest.
wait_rest() {
    settle "$1"
    grab "$1" "${2:-}"
}
# Grabs the step NAME until AREA ("-": the whole grab) differs from the picture file REFERENCE
# (mode "differs") or equals it (mode "equals"), each grab taken at rest, the next one after the
# program's next line of rest (what changes the screen by itself ends with one). Mode "changes"
# grabs at once and again every 0.1 s and takes the first grab that differs (for what shows only
# a moment, a box that goes by itself, or what moves all the time).
wait_screen() {
    wait_screen_end=$(($(date +%s) + x_wait))
    wait_screen_area=$4
    [ "$wait_screen_area" != - ] || wait_screen_area="${5:-$size}+0+0"
    while :; do
        if [ "$1" != changes ]; then
            settle "$2"
            wait_screen_rests=$(trace_lines "$rest_line")
        fi
        grab "$2" "${5:-}"
        if same "$3" "$(pic "$2")" "$wait_screen_area"; then
            [ "$1" = equals ] && return 0
        elif [ "$1" != equals ]; then
            return 0
        fi
        if [ "$1" = changes ]; then
            sleep 0.1
        else
            until trace_more "$rest_line" "$wait_screen_rests"; do
                [ "$(date +%s)" -le "$wait_screen_end" ] || break
                sleep 0.05
            done
        fi
        [ "$(date +%s)" -le "$wait_screen_end" ] ||
            fail "$2: $wait_screen_area never $(echo "$1" | sed 's/s$//') $3"
    done
}
# Does what follows (a command and its arguments) and waits until the screen shows it: AREA
# ("-": the whole grab) differs from before, grabbed at rest as the step NAME. For what changes
# the screen; a step that must leave the screen as it was is checked by a later step that shows
# it was taken (the program handles input in order).
act() {
    act_name=$1 act_area=$2
    shift 2
    grab "$act_name-before"
    "$@"
    wait_screen differs "$act_name" "$(pic "$act_name-before")" "$act_area"
    rm -f "$(pic "$act_name-before")"
}

# Does what follows (a command and its arguments), waits for the trace's next line matching the
# pattern LINE (the event the step causes) and grabs the step NAME at rest. For a step whose area
# also changes by itself (a running download's figures), where a changed screen proves nothing:
# the next key would come before the step was taken.
act_traced() {
    act_traced_name=$1 act_traced_line=$2
    shift 2
    act_traced_count=$(trace_lines "$act_traced_line")
    "$@"
    poll "$x_wait" trace_more "$act_traced_line" "$act_traced_count" ||
        fail "$act_traced_name: the trace never said: $act_traced_line"
    wait_rest "$act_traced_name"
}

# Waits for the program's window named Korvane (in $window) and its first frame (the status band
# at the top, the soft keys' band at the bottom of a screen of WxH, 240x320 unless given), then
# gives it the focus. The window is looked up again once the frame shows: where SDL's window
# surface is backed by a renderer that wants another visual, SDL replaces the first X window by a
# new one of the same name, and the first id found may be gone.
wait_window() {
    find_window '^Korvane$'
    window=$found
    [ -n "$window" ] || check_program
    [ -n "$window" ] || fail "no window named Korvane"
    wait_window_size=${1:-$size}
    wait_window_w=${wait_window_size%x*} wait_window_h=${wait_window_size#*x}
    # The first frame comes once the start's work is done: the start's bound.
    wait_window_steps=$x_wait x_wait=$start_wait
    wait_pixel window-ready 1 $((wait_window_h - 3)) "233 238 244" "$wait_window_size"
    wait_pixel window-ready $((wait_window_w / 2)) 3 "43 58 74" "$wait_window_size"
    x_wait=$wait_window_steps
    rm -f "$(pic window-ready)"
    find_window '^Korvane$'
    window=$found
    [ -n "$window" ] || fail "the window named Korvane went away"
    timeout 5 xdotool windowfocus --sync "$window" 2>/dev/null || true
}
# The width of the program's window ($window), and whether it is W (F11 turned it when it is the
# screen's height).
window_width() {
    xwininfo -id "$window" | sed -n 's/.*Width: \([0-9]*\).*/\1/p'
}
wide() {
    [ "$(window_width)" = "$1" ]
}
# Whether a line matching the pattern is in the trace file, and the wait for one.
traced() {
    grep -q "$1" "$work/trace" 2>/dev/null
}
wait_trace() {
    poll "$x_wait" traced "$1" || fail "the trace never said: $1"
}
# Whether the last message box shown was of the way given: "goes by itself" (a notice) or
# "until answered" (a failure).
last_box_is() {
    grep -a "message box shown" "$work/trace" 2>/dev/null | tail -1 | grep -q "$1"
}
# How many lines of the trace file match the pattern, and whether more than COUNT do (taken
# before an action, to wait for a line it adds: `poll "$x_wait" trace_more PATTERN $count`).
trace_lines() {
    grep -c "$1" "$work/trace" 2>/dev/null || true
}
trace_more() {
    [ "$(trace_lines "$1")" -gt "$2" ]
}
# The tab the main window showed last as the trace says ("tab N"; empty before the first change).
last_tab() {
    grep 'app: tab [0-9]*$' "$work/trace" 2>/dev/null | tail -1 | sed 's/.*tab //'
}
# Presses KEY (Left or Right) until the main window shows tab N, one press at a time, each
# waited for in the trace ("tab N", or "tab key ignored" for a key that came while the tab strip
# slid, which is then pressed again); then grabs the step NAME at rest (the slide over).
tab_to() {
    tab_to_presses=0
    until [ "$(last_tab)" = "$2" ]; do
        tab_to_presses=$((tab_to_presses + 1))
        [ $tab_to_presses -le 20 ] || fail "$1: $3 did not reach tab $2"
        tab_to_seen=$(trace_lines 'app: tab [0-9]*$\|tab key ignored')
        xdotool key "$3"
        poll "$x_wait" trace_more 'app: tab [0-9]*$\|tab key ignored' "$tab_to_seen" ||
            fail "$1: $3 did nothing (tab $(last_tab))"
    done
    wait_rest "$1"
}
# Whether the program folder's qvm.cfg ($work/home) holds the line (taken as it is, no pattern),
# and the wait for it.
cfg_holds() {
    grep -qxF "$1" "$work/home/qvm.cfg" 2>/dev/null
}
wait_cfg() {
    poll "$x_wait" cfg_holds "$1" || fail "qvm.cfg never held $1"
}
# Whether the process is gone, and the wait for it to end (its status is not taken).
gone() {
    ! kill -0 "$1" 2>/dev/null
}
wait_gone() {
    poll "$x_wait" gone "$1" || fail "the program $1 did not end"
}

# nginx on a free loopback port serving $web/www (web=$work/nginx), with the server block's
# extra directives given (e.g. "location /slow/ { limit_rate 32k; }") and, second, directives of
# the http block (e.g. a log_format); sets port and notes the server for the clean-up. A port another process took meanwhile makes it try the next one.
nginx_start() {
    web="$work/nginx"
    mkdir -p "$web/www" "$web/tmp"
    nginx_user=
    [ "$(id -u)" = 0 ] && nginx_user="user $(id -un);"
    for nginx_try in 1 2 3 4 5; do
        port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
        cat > "$web/nginx.conf" <<CONF
daemon off; master_process off; worker_processes 1;
pid $web/nginx.pid; error_log $web/error.log warn; $nginx_user
events { worker_connections 64; }
http {
  access_log $web/access.log; ${2:-}
  client_body_temp_path $web/tmp/body; proxy_temp_path $web/tmp/proxy;
  fastcgi_temp_path $web/tmp/fastcgi; uwsgi_temp_path $web/tmp/uwsgi; scgi_temp_path $web/tmp/scgi;
  default_type application/octet-stream; sendfile off;
  server { listen 127.0.0.1:$port; root $web/www; ${1:-} }
}
CONF
        nginx -p "$web/" -c "$web/nginx.conf" -e "$web/error.log" >"$web/nginx.out" 2>&1 &
        web_pid=$!
        servers="$servers $web_pid"
        # Any answer (a 404 too) says it listens; a process that ended did not get the port.
        poll "$x_wait" nginx_answers || fail "nginx did not answer: $(cat "$web/error.log")"
        gone "$web_pid" || return 0
    done
    fail "nginx did not start: $(cat "$web/error.log")"
}
nginx_answers() {
    curl -s -o /dev/null "http://127.0.0.1:$port/" && return 0
    # Ended: no use waiting for it.
    gone "$web_pid" && return 0
    return 1
}
