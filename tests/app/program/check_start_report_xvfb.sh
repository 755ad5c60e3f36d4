#!/bin/sh
# What the manager's start could not read, as a person at the screen meets it, on an X server
# (Xvfb, SDL's x11 driver) at the screen SIZE (240x320 unless given): the category store holds one record whose CRC fails (and
# a whole one); once the window is up, one box says that one record could not be read and that
# the damaged file was kept (the record stays where it is), and it stays, also a minute later on the steered clock, until it is
# answered (Enter). Then a task store that cannot be read: the box names it and the cause. Last,
# the record and a damaged line of qvm.cfg together.
# Pictures go to OUT (start-report-SIZE-*.png).
#   check_start_report_xvfb.sh PROGRAM OUT [SIZE]
set -eu
program=$1
out=$2
size=${3:-240x320}
shots=start-report-$size
mkdir -p "$out"
here=$(dirname "$0")
. "$here/work.sh"
. "$here/xserver.sh"
x_start
w=${size%x*} h=${size#*x}
# Below the status line (its clock may turn a minute): the page and the box over it.
below_status="${w}x$((h - h / 8))+0+$((h / 8))"
export SDL_VIDEODRIVER=x11 TZ=UTC
clock="$work/clock"
echo "0 0" > "$clock"
export KORVANE_TEST_CLOCK="$clock"

# The category store, written field by field: the header, a category "Music" whose record is
# whole, and one "Films" whose CRC does not hold (CRC-16/X.25 from its definition).
mkdir -m 700 -p "$work/home"
PYTHONPATH="$here/../../manager/store/support" python3 - "$work/home/qvm_tree_store.dat" <<'PY'
import struct, sys
from crc16_x25 import crc16_x25

def record(node, parent, name, good):
    links = [parent, 0, 0, 0, 0]
    covered = 4 + 12 + len(name) + 4 * sum(1 for l in links if l)
    fixed = struct.pack('<II5IIII', covered, node, *links, 0, 0, len(name))
    crc_bytes = struct.pack('<I', node) + b''.join(struct.pack('<I', l) for l in links if l) + \
        struct.pack('<III', 0, 0, len(name)) + name
    crc = crc16_x25(crc_bytes) ^ (0 if good else 0x5A5A)
    return struct.pack('<HH', 1, crc) + fixed + name

body = record(2, 1, b'Music', True) + record(3, 1, b'Films', False)
size = 12 + len(body)
open(sys.argv[1], 'wb').write(struct.pack('<HHII', 0, 1, size, 3) + body)
PY
# The damaged record's bytes, which the program keeps where they are (never trusted, never deleted).
dd if="$work/home/qvm_tree_store.dat" of="$work/films" bs=1 skip=$((12 + 49)) 2>/dev/null

KV_TRACE=app,ui KV_TRACE_FILE="$work/trace" "$program" --home "$work/home" --screen "$size" --splash-ms 100 &
pid=$!
wait_window
wait_trace "message box shown"
wait_rest 1-box
last_box_is "until answered" || fail "the box would go by itself"
said=$(grep -a "message box shown" "$work/trace" | tail -1)
case "$said" in
*"有1条下载或分类记录无法读取,已跳过,损坏的文件已保留。"*) ;;
*) fail "the box says: $said" ;;
esac
dd if="$work/home/qvm_tree_store.dat" of="$work/films-now" bs=1 skip=$((12 + 49)) count=$(wc -c < "$work/films") 2>/dev/null
cmp -s "$work/films" "$work/films-now" || fail "the damaged record was not kept"

# A minute later on the steered clock the box is still there.
echo "60000 0" > "$clock"
settle 2-later
grab 2-later
same "$(pic 1-box)" "$(pic 2-later)" "$below_status" || fail "the box went by itself"
grep -aq "message box closed" "$work/trace" && fail "the box was closed"

# Answered: Enter closes it.
act 3-answered "$below_status" xdotool key Return
kill "$pid"
wait "$pid" 2>/dev/null || true
pid=

# A task store that cannot be read at all (a folder stands in its place): the manager does not
# start on it, and the box names the file and the cause; the folder stays as it was.
rm "$work/home/qvm_task_store.dat"
mkdir "$work/home/qvm_task_store.dat"
: > "$work/trace"
echo "0 0" > "$clock"
KV_TRACE=app,ui KV_TRACE_FILE="$work/trace" "$program" --home "$work/home" --screen "$size" --splash-ms 100 &
pid=$!
wait_window
wait_trace "message box shown"
wait_rest 4-store-refused
last_box_is "until answered" || fail "the box would go by itself"
said=$(grep -a "message box shown" "$work/trace" | tail -1)
case "$said" in
*"无法读取下载记录qvm_task_store.dat("*"),下载功能未启动。"*) ;;
*) fail "the box says: $said" ;;
esac
[ -d "$work/home/qvm_task_store.dat" ] && [ -z "$(ls -A "$work/home/qvm_task_store.dat")" ] || fail "the store's place was changed"
act 5-store-answered "$below_status" xdotool key Return
kill "$pid"
wait "$pid" 2>/dev/null || true
pid=

# The store readable again, the damaged category record still there, and a line of qvm.cfg
# damaged (a control byte in a number): one box tells both, short enough for the smallest screen.
rmdir "$work/home/qvm_task_store.dat"
printf 'system.max_running_tasks=3\001\n' >> "$work/home/qvm.cfg"
: > "$work/trace"
KV_TRACE=app,ui KV_TRACE_FILE="$work/trace" "$program" --home "$work/home" --screen "$size" --splash-ms 100 &
pid=$!
wait_window
wait_trace "message box shown"
wait_rest 6-both
said=$(grep -a "message box shown" "$work/trace" | tail -1)
case "$said" in
*"1条记录无法读取,设置有1行损坏,损坏的文件已保留。"*) ;;
*) fail "the box says: $said" ;;
esac
[ -f "$work/home/qvm.cfg.old" ] || fail "the damaged qvm.cfg was not kept"
act 7-both-answered "$below_status" xdotool key Return
kill "$pid"
wait "$pid" 2>/dev/null || true
pid=
echo "start report: the boxes stayed until answered"
