#!/bin/sh
# The play list page, the player window and the menus on an X server (Xvfb, SDL's x11 driver) at
# 240x320, with SDL's disk audio driver, driven with xdotool as a person would. Music made by sox
# (a WAV and an MP3; an OGG and a video that the play list does not take, a listed MP3 that is
# not there) is put in the play list through $KORVANE_TEST_PLAY_LIST. Each menu is opened by the
# menu key (F1) and measured on the screen: a popup is (rows x row height + 10) high, so its
# entries are counted against the one-entry offline menu. Enter on a row plays it in the player
# window; the missing file is skipped and shown red on the list; Enter pauses (nothing moves)
# and resumes; the player's menu shows "暂停" while playing; the return key closes the menu,
# then the player. "退出" asks first and "确定" ends the program with status 0. The device file
# holds the music. Pictures go to OUT (player-*.png).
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
export SDL_VIDEODRIVER=x11 SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$work/audio.raw"
w=240 h=320
body="240x268+0+22"   # below the status line, above the soft keys

fail() {
    echo "$*"
    exit 1
}
grab() {
    import -window root -crop "${w}x${h}+0+0" +repage "$out/player-$1.png"
}
same() {
    [ "$(compare -metric AE -crop "$3" "$1" "$2" null: 2>&1 || true)" = "0" ]
}
# The height of the open popups' fill colour (0 when no menu shows).
menu_height() {
    convert "$out/player-$1.png" -fill black +opaque '#BADCFF' -fill white -opaque '#BADCFF' \
        -trim -format '%h' info: 2>/dev/null | sed 's/^1$/0/'
}
key() {
    xdotool key "$1"
    sleep "${2:-1}"
}
start() {
    "$program" --home "$work/home" --screen 240x320 --splash-ms 100 &
    pid=$!
    window=$(timeout 30 xdotool search --sync --name '^Korvane$' | head -1)
    [ -n "$window" ] || fail "no window named Korvane"
    sleep 2
    timeout 5 xdotool windowfocus --sync "$window" 2>/dev/null || true
}
stop() {
    kill -TERM "$pid"
    wait "$pid"
    pid=
}

mkdir -p "$work/home/Music"
sox -n -r 44100 -c 2 "$work/home/Music/first.wav" synth 20 sine 440
sox -n -r 44100 -c 2 "$work/home/Music/second.mp3" synth 20 sine 660
sox -n -r 44100 -c 2 "$work/home/Music/clip.ogg" synth 1 sine 550
: > "$work/home/Music/film.mp4"
list="$work/list.txt"

# An empty play list: its menu lacks "播放当前曲目"; the offline page without login holds
# "退出" only; the menu key's button closes an open menu.
: > "$list"
export KORVANE_TEST_PLAY_LIST="$list"
start
key F1
grab portal-menu
portal=$(menu_height portal-menu)
# The menu key's button (inside the open menu the key itself chooses the focused entry).
xdotool mousemove 20 304 mousedown 1
sleep 0.05
xdotool mouseup 1
sleep 0.5
grab portal-closed
[ "$(menu_height portal-closed)" = 0 ] || fail "the menu key left the portal menu open"
for t in 1 2 3; do key Right 1.2; done
key F1
grab list-empty-menu
empty=$(menu_height list-empty-menu)
key F2
key Right 1.2
key F1
grab offline-menu
one=$(menu_height offline-menu)
key F2
stop

printf 'Music\\first.wav\nMusic\\gone.mp3\nMusic/second.mp3\nMusic\\clip.ogg\nMusic\\film.mp4\n' > "$list"
start
for t in 1 2 3; do key Right 1.2; done
grab list
key F1
grab list-menu
four=$(menu_height list-menu)
key F2
[ "$one" -gt 10 ] && [ "$four" -gt "$one" ] || fail "menus of $one and $four pixels"
row=$(( (four - one) / 3 ))
[ $((one + 3 * row)) = "$four" ] || fail "the play-list menu is $four high, not 4 rows of $row over $one"
[ "$empty" = $((one + 2 * row)) ] || fail "the empty play list's menu is $empty high, not 3 rows"
[ "$portal" = $((one + 4 * row)) ] || fail "the portal menu is $portal high, not 5 rows"
# Three rows: the OGG and the video are not music of the list.
convert "$out/player-list.png" -crop 228x34+6+92 +repage -format '%k' info: | grep -qv '^1$' ||
    fail "the third row (second.mp3) is missing"
convert "$out/player-list.png" -crop 228x34+6+126 +repage -format '%k' info: | grep -q '^1$' ||
    fail "a fourth row shows"

# Enter plays the first row in the player window; it moves while playing.
key Return 1.5
grab window
key F1
grab window-menu
[ "$(menu_height window-menu)" = $((one + 2 * row)) ] || fail "the player menu is not 3 rows"
key 1
grab window-control
key F2
grab window-closed-menu
[ "$(menu_height window-closed-menu)" = 0 ] || fail "the return key left the player menu open"
# Paused, nothing moves; resumed, the progress moves again.
key Return 0.3
grab paused-a
sleep 1.5
grab paused-b
same "$out/player-paused-a.png" "$out/player-paused-b.png" "$body" || fail "the paused player moved"
key Return 1.5
grab resumed
same "$out/player-paused-b.png" "$out/player-resumed.png" "$body" && fail "the resumed player did not move"
# Right: the next track; the missing one is skipped to second.mp3.
key Right 1.5
grab next
same "$out/player-resumed.png" "$out/player-next.png" "228x70+6+25" && fail "right did not change the track"
key Up
key Up 0.5
grab louder
key F2 1
grab back
# The missing file's row is red now.
convert "$out/player-back.png" -crop 228x34+6+58 +repage -fuzz 10% -fill black +opaque '#FF0000' \
    -format '%[fx:maxima.r]' info: | grep -q '^1$' || fail "the missing file is not shown red"

# Exit: asked first; "确定" ends the program cleanly.
key F1
key 4 0.8
grab exit-question
key F1 0.5
end=$(($(date +%s) + 30))
while kill -0 "$pid" 2>/dev/null && [ "$(date +%s)" -le "$end" ]; do sleep 0.2; done
wait "$pid" || fail "the program ended with status $?"
pid=
max=$(sox -t raw -r 44100 -e signed -b 16 -c 2 "$work/audio.raw" -n stat 2>&1 | sed -n 's/^Maximum amplitude: *//p')
awk "BEGIN { exit !($max > 0.3) }" || fail "no music reached the device (maximum $max)"
RUN
