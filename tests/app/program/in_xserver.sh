#!/bin/sh
# Runs a test program on an X server of its own: in_xserver.sh WxHxDEPTH PROGRAM [ARGUMENTS...].
# The server picks a free display itself, so tests started together never share one.
set -eu
screen=$1
shift
here=$(dirname "$0")
. "$here/work.sh"
. "$here/xserver.sh"
x_start "$screen"
status=0
"$@" || status=$?
exit $status
