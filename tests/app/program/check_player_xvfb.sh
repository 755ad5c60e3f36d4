#!/bin/sh
# The play list page, the player window and the menus on an X server (Xvfb, SDL's x11 driver) at
# 240x320, with SDL's disk audio driver, driven with xdotool as a person would. Music made by sox
# (a WAV and an MP3; an OGG and a video that the play list does not take, a listed MP3 that is
# not there) is put in the play list through $KORVANE_TEST_PLAY_LIST. Each menu is opened by the
# menu key (F1) and measured on the screen: a popup is (rows x row height + 10) high, so its
# entries are counted against the one-entry offline menu. Enter on a row plays it in the player
# window; the missing file is skipped, a box says why ("文件不存在") and it shows red on the list; Enter pauses (nothing moves)
# and resumes; Down and Up move the volume bar; the player's menu shows "暂停" while playing; the return key closes the menu,
# then the player. "退出" asks first and "确定" ends the program with status 0. The device file
# holds the music. Pictures go to OUT (player-*.png).
set -eu
program=$1
out=$2
shots=player
mkdir -p "$out"
here=$(dirname "$0")
. "$here/work.sh"
. "$here/xserver.sh"
x_start
export SDL_VIDEODRIVER=x11 SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$work/audio.raw"
body="240x268+0+22"     # below the status line, above the soft keys
button="30x30+110+231"  # the player's play / pause button
header="228x70+6+25"    # the player's track
volume="110x14+12+267"  # the player's volume bar

# The height of the open popups' frame colour in the picture of a step (0 when no menu shows).
menu_height() {
    convert "$(pic "$1")" -fill black +opaque '#9AA5B1' -fill white -opaque '#9AA5B1' \
        -trim -format '%h' info: 2>/dev/null | sed 's/^1$/0/'
}
# Grabs the step NAME and says whether its menus are H pixels high ("!" H: not H).
menus_high() {
    grab "$1"
    if [ "$2" = "!" ]; then [ "$(menu_height "$1")" != "$3" ]; else [ "$(menu_height "$1")" = "$2" ]; fi
}
# Presses the key and waits until the open menus are no longer as high as they were (a menu
# opened, a submenu added, one closed), grabbed as the step NAME (a popup shows in one frame).
menu_key() {
    grab "$1"
    menu_key_was=$(menu_height "$1")
    xdotool key "$2"
    poll "$x_wait" menus_high "$1" ! "$menu_key_was" || fail "$1: $2 did not change the menus"
}
start() {
    KV_TRACE=app,ui KV_TRACE_FILE="$work/trace" "$program" --home "$work/home" --screen 240x320 --splash-ms 100 &
    pid=$!
    wait_window
}
stop_program() {
    kill -TERM "$pid"
    wait "$pid"
    pid=
}

mkdir -p "$work/home/Music"
# Ten minutes each, longer than the test may last: on a loaded machine the steps took more than a
# track of 20 s, which then ended by itself, and the box saying why the missing one was skipped
# came in the middle of other steps. Mono at 8 kHz keeps the WAV at 9.6 MB.
sox -n -r 8000 -c 1 "$work/home/Music/first.wav" synth 600 sine 440
sox -n -r 8000 -c 1 -C 16 "$work/home/Music/second.mp3" synth 600 sine 660
sox -n -r 44100 -c 2 "$work/home/Music/clip.ogg" synth 1 sine 550
: > "$work/home/Music/film.mp4"
list="$work/list.txt"

# An empty play list: its menu lacks "播放当前曲目"; the offline page without login holds
# "退出" only; the menu key's button closes an open menu.
: > "$list"
export KORVANE_TEST_PLAY_LIST="$list"
start
menu_key portal-menu F1
portal=$(menu_height portal-menu)
# The menu key's button (inside the open menu the key itself chooses the focused entry).
click 20 304
poll "$x_wait" menus_high portal-closed 0 || fail "the menu key left the portal menu open"
tab_to list-empty 3 Right
menu_key list-empty-menu F1
empty=$(menu_height list-empty-menu)
menu_key list-empty-closed F2
tab_to offline 4 Right
menu_key offline-menu F1
one=$(menu_height offline-menu)
menu_key offline-closed F2
stop_program

printf 'Music\\first.wav\nMusic\\gone.mp3\nMusic/second.mp3\nMusic\\clip.ogg\nMusic\\film.mp4\n' > "$list"
start
tab_to list 3 Right
menu_key list-menu F1
four=$(menu_height list-menu)
menu_key list-closed F2
[ "$one" -gt 10 ] && [ "$four" -gt "$one" ] || fail "menus of $one and $four pixels"
row=$(( (four - one) / 3 ))
[ $((one + 3 * row)) = "$four" ] || fail "the play-list menu is $four high, not 4 rows of $row over $one"
[ "$empty" = $((one + 2 * row)) ] || fail "the empty play list's menu is $empty high, not 3 rows"
[ "$portal" = $((one + 4 * row)) ] || fail "the portal menu is $portal high, not 5 rows"
# Three rows: the OGG and the video are not music of the list.
plain "$(pic list)" 228x34+6+92 && fail "the third row (second.mp3) is missing"
plain "$(pic list)" 228x34+6+126 || fail "a fourth row shows"

# Enter plays the first row in the player window (its track shows above the moving progress).
act window "$header" xdotool key Return
menu_key window-menu F1
[ "$(menu_height window-menu)" = $((one + 2 * row)) ] || fail "the player menu is not 3 rows"
menu_key window-control 1
xdotool key F2
poll "$x_wait" menus_high window-closed-menu 0 || fail "the return key left the player menu open"
# Paused (the button shows "play"), nothing moves for the second and a half it is watched (the
# length of the check, not a wait for the program); resumed, the progress moves again.
act paused-a "$button" xdotool key Return
wait_rest paused-a
sleep 1.5
grab paused-b
same "$(pic paused-a)" "$(pic paused-b)" "$body" || fail "the paused player moved"
act resumed-button "$button" xdotool key Return
wait_screen changes resumed "$(pic paused-b)" "$body"
# Right: the next track; the missing one is skipped to second.mp3, and a box says why; it stays
# until Enter answers it.
grab next-before
boxes=$(trace_lines "message box shown")
xdotool key Right
poll "$x_wait" trace_more "message box shown" "$boxes" || fail "nothing said why gone.mp3 was skipped"
grab next-box
traced "music: .*gone.mp3 is missing" || fail "gone.mp3 was not skipped as missing"
last_box_is "until answered" ||
    fail "the box saying why went by itself"
act next-answered "240x70+0+215" xdotool key Return
wait_screen differs next "$(pic next-before)" "$header"
# The volume starts full: Down turns it to 91 (the bar's knob moves left), Up back to full (the
# bar as it was; a full volume does not go higher).
grab volume-full
act volume-down "$volume" xdotool key Down
act volume-up "$volume" xdotool key Up
same "$(pic volume-full)" "$(pic volume-up)" "$volume" || fail "Up did not turn the volume back to full"
act back - xdotool key F2
# The missing file's row is red now (the text red of the styles).
convert "$(pic back)" -crop 228x34+6+58 +repage -fuzz 10% -fill black +opaque '#B3261E' \
    -format '%[fx:maxima.r>0.5]' info: | grep -q '^1$' || fail "the missing file is not shown red"

# Exit: asked first; "确定" ends the program cleanly.
menu_key exit-menu F1
act exit-question - xdotool key 4
xdotool key F1
wait_gone "$pid"
wait "$pid" || fail "the program ended with status $?"
pid=
max=$(sox -t raw -r 44100 -e signed -b 16 -c 2 "$work/audio.raw" -n stat 2>&1 | sed -n 's/^Maximum amplitude: *//p')
awk "BEGIN { exit !($max > 0.3) }" || fail "no music reached the device (maximum $max)"
