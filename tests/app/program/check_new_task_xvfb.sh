#!/bin/sh
# The new-task dialogs as a new user meets them, on an X server (Xvfb) at 240x320 with a loopback
# nginx, one program start:
# - a copied link that ends in a newline fills the URL dialog without it: the task is named
#   file.bin and the file lands byte-identical;
# - before that, "确定" while the download folder cannot be made (a file lies in its place) says
#   why in a box and keeps the dialog with the user's input; once the way is clear "确定" works;
# - Shift+3 (the "#" of a desktop keyboard) on the portal page starts the search: the search box
#   takes the focus, as its hint "按#号或点击开始搜索" says;
# - "任务排序" puts a running task above a paused one (the selection going with its task);
# - a torrent handed over from a folder outside the phone's (a browser's temporary folder) is
#   taken into the download folder and opens the BT dialog with its path; "确定" shows its files;
# - the BT task deleted with "同时删除文件" takes every file it made.
# Pictures go to OUT (new-task-*.png).
set -eu
program=$1
out=$2
shots=new-task
mkdir -p "$out"
here=$(dirname "$0")
. "$here/work.sh"
. "$here/xserver.sh"
x_start
simulated_connection
export SDL_VIDEODRIVER=x11 TZ=UTC HOME="$work/user" XDG_CONFIG_HOME="$work/user/.config"
mkdir -p "$HOME/Downloads" "$work/outside/src/pack"
folder="$HOME/Downloads/KXDownload"
nginx_start "location /slow/ { limit_rate 4k; }"
mkdir -p "$web/www/files" "$web/www/slow"
head -c 300000 /dev/urandom > "$web/www/files/file.bin"
head -c 4000000 /dev/urandom > "$web/www/slow/slow.bin"
cp "$web/www/slow/slow.bin" "$web/www/slow/first.bin"
head -c 70000 /dev/urandom > "$work/outside/src/pack/a.bin"
(cd "$work/outside/src" && mktorrent -l 15 -a "http://127.0.0.1:$port/announce" -o "$work/outside/pack.torrent" pack >/dev/null)

# Every hub of the engine on a loopback port nothing listens on: the BT task asks no one else.
: > "$work/engine.cfg"
for hub in shub phub partner_cdn tracker bt_hub emule_hub cdn_manager; do
    printf 'res_query_setting.%s_addr=127.0.0.1\nres_query_setting.%s_port=9\n' "$hub" "$hub" >> "$work/engine.cfg"
done
export KORVANE_TEST_ENGINE_SETTINGS="$work/engine.cfg"

keys="240x33+0+287"
low="240x130+0+150"
KV_TRACE=app,ui KV_TRACE_FILE="$work/trace" "$program" --home "$work/home" --screen 240x320 --splash-ms 100 &
pid=$!
wait_window
act 1-downloading - click 120 304

# A file where the download folder would be: it cannot be made.
rm -rf "$folder"
: > "$folder"
printf 'http://127.0.0.1:%s/files/file.bin\n' "$port" | xclip -selection clipboard >>"$work/xclip.log" 2>&1
act 2-menu "$low" xdotool key F1
act 3-new "$low" xdotool key 1
act 4-dialog "$keys" xdotool key 1
xdotool key F1
wait_trace "the folder .* cannot be made"
grab 5-folder-box
traced "task [0-9]* of " && fail "a task was made without its folder"
# The way cleared, "确定" (the box answered first when it still shows) makes the task of the
# link without its newline, named as the link says.
rm -f "$folder"
settle 6-box-answered
created="task [0-9]* of http://127.0.0.1:$port/files/file.bin named file.bin$"
for press in 1 2; do
    traced "$created" && break
    xdotool key F1
    settle "7-ok-$press"
done
wait_trace "$created"
wait_rest 8-created
poll 60 cmp -s "$web/www/files/file.bin" "$folder/file.bin" || fail "file.bin did not land byte-identical"

# "任务排序": a paused task above a running one changes places with it: two slow downloads, the
# first paused by "任务操作" / "暂停下载" (with tasks on the page "新建任务" is the menu's fourth
# item).
list="228x200+6+30"
clipboard "http://127.0.0.1:$port/slow/first.bin"
# Once first.bin runs, its row's figures change by themselves: each step waits for what it
# causes in the trace (a menu open, the task made, the task paused), not for a changed screen.
opened="ui: menu: open with"
act_traced 9-menu "$opened" xdotool key F1
act_traced 9-new "$opened" xdotool key 1
act 9-dialog "$keys" xdotool key 1
act_traced 9-created "task [0-9]* of http://127.0.0.1:$port/slow/first.bin" xdotool key F1
first=$(grep -o "task [0-9]* of http://127.0.0.1:$port/slow/first.bin" "$work/trace" | head -1 | cut -d' ' -f2)
act_traced 9-ops-menu "$opened" xdotool key F1
act_traced 9-ops "$opened" xdotool key 1
act_traced 9-paused "app: task $first: state 2$" xdotool key 1
clipboard "http://127.0.0.1:$port/slow/slow.bin"
act_traced 9-menu-2 "$opened" xdotool key F1
act_traced 9-new-2 "$opened" xdotool key 4
act 9-dialog-2 "$keys" xdotool key 1
xdotool key F1
wait_trace "task [0-9]* of http://127.0.0.1:$port/slow/slow.bin"
wait_rest 9-two-rows
act 9-sort-menu "$low" xdotool key F1
xdotool key 2
wait_trace "sorted: 2 rows"
wait_screen differs 9-sorted "$(pic 9-two-rows)" "$list"

# Shift+3 on the portal page: the search box takes the focus.
tab_to 10-portal 0 Left
act 11-hash - xdotool key shift+3

# A torrent from outside the phone's folders, handed over by a second start.
"$program" --home "$work/home" "$work/outside/pack.torrent" || fail "the second start failed: $?"
wait_trace "torrent $work/outside/pack.torrent taken in as .*pack.torrent: 0"
wait_screen differs 12-bt-dialog "$(pic 11-hash)" "240x200+0+20"
cmp -s "$work/outside/pack.torrent" "$folder/pack.torrent" || fail "the torrent was not taken in whole"
act 13-bt-files - xdotool key F1
traced "cannot be taken in" && fail "the torrent was refused"
# The BT task (its hubs answer nothing) makes its files; the clear key on its row asks with
# "同时删除文件" (checked), and "确定" takes the task and every file it made, the folder too.
# The new task is shown: the downloading page in front with its row selected.
act 14-bt-created - xdotool key F1
wait_trace "task [0-9]*: its row shown"
[ "$(last_tab)" = 1 ] || fail "the BT task's page is not in front (tab $(last_tab))"
wait_rest 16-bt-selected
poll "$x_wait" test -f "$folder/pack/a.bin.kx" || fail "the BT task made no file"
act 17-delete-box - xdotool key BackSpace
act 18-deleted "$list" xdotool key F1
# The BT task's own files only: the slow tasks of the sort above have theirs beside them (made
# sooner or later by their first data, so a loaded machine found slow.bin.kx here).
gone_files() {
    [ ! -e "$folder/pack" ] && [ -z "$(find "$folder" -name '*.tmp*' -o -name 'pack*.kx*')" ]
}
poll "$x_wait" gone_files || fail "the BT task's files stayed: $(find "$folder")"
[ -f "$folder/file.bin" ] || fail "a file of another task went too"
kill -TERM "$pid"
wait "$pid" || fail "the program ended with $?"
pid=
