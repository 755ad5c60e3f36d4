#!/bin/sh
# Whether scripts/check-layers catches what it is there to catch: in a temporary copy of the
# source folders (never the tree itself) it plants includes and expects each forbidden one to be
# reported with its file and the rule it breaks, each allowed one to pass, and a known page
# include whose include is gone to fail as stale.
#   check_layers_planted.sh SOURCE_ROOT
set -u
root=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/layers.XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT INT TERM
for d in platform base engine manager toolkit app; do
  cp -R "$root/$d" "$work/$d" || exit 2
done
mkdir "$work/scripts" && cp "$root/scripts/layers.rules" "$work/scripts/" || exit 2

check() {
  python3 "$root/scripts/check-layers" "$work" > "$work/out" 2>&1
}

# The copy as it is passes: the positive control of everything below.
if ! check || ! grep -q 'none across the layers' "$work/out"; then
  echo "the clean copy does not pass:"
  cat "$work/out"
  exit 1
fi

# Each case is a new file of one include: FILE|INCLUDE|the words of the rule a forbidden one must
# be reported with (none for an allowed one). All are planted at once, for one run of the check.
cases='manager/services/planted_1.cpp|#include "toolkit/ui/ui_context.h"|never: no toolkit/ header under manager/
manager/planted_2.h|#include <toolkit/host/null_host.h>|never: no toolkit/ header under manager/
manager/services/planted_3.cpp|#include "../../toolkit/toolkit_status.h"|never: no toolkit/ header under manager/
manager/planted_4.cpp|#include "app/app_common.h"|layers: manager/ includes only its own files
engine/net/planted_5.cpp|#include "manager/qvm_api.h"|layers: engine/ includes only its own files
base/thread/planted_6.cpp|#include "engine/engine_api.h"|layers: base/ includes only its own files
platform/planted_7.cpp|#include "base/status.h"|layers: platform/ includes only its own files and nothing
toolkit/page/planted_8.cpp|#include "manager/qvm_api.h"|layers: toolkit/ includes only its own files
toolkit/planted_9.cpp|#include "engine/engine_api.h"|layers: toolkit/ includes only its own files
app/portal/planted_10.cpp|#include "app/offline/offline_page.h"|pages: app/portal/ includes no header of another page (app/offline/)
app/window/planted_11.cpp|#include "app/completed/completed_tree.h"|pages: what the pages share includes no page (app/completed/)
app/planted_12.cpp|#include "app/player/music_player.h"|pages: what the pages share includes no page (app/player/)
app/tasks/planted_13.cpp|#include "app/download/downloading_page.h"|pages: what the pages share includes no page (app/download/)
manager/services/allowed_1.cpp|#include "base/thread/ui_thread.h"|
manager/allowed_2.cpp|#include "engine/engine_api.h"|
toolkit/allowed_3.cpp|#include "base/xml/xml_reader.h"|
app/allowed_4.cpp|#include "manager/qvm_api.h"|
app/offline/allowed_5.cpp|#include "app/offline/offline_page.h"|
app/offline/allowed_6.cpp|#include "app/window/page_ops.h"|
app/portal/allowed_8.cpp|#include "app/tasks/new_task.h"|
engine/allowed_7.cpp|#include <openssl/ssl.h>|'
printf '%s\n' "$cases" > "$work/cases"

while IFS='|' read -r file include words; do
  printf '%s\n' "$include" > "$work/$file"
done < "$work/cases"
check
rc=$?
failures=0
planted=0
if [ $rc -ne 1 ]; then
  echo "the planted includes did not fail the check ($rc)"
  failures=$((failures + 1))
fi
while IFS='|' read -r file include words; do
  if [ -n "$words" ]; then
    planted=$((planted + 1))
    # The offending line, then its rules right below it.
    if ! grep -A2 -F "$file:1: $include" "$work/out" | grep -qF "$words"; then
      echo "not caught: $file: $include (expected: $words)"
      failures=$((failures + 1))
    fi
  elif grep -qF "$file:" "$work/out"; then
    echo "refused though allowed: $file: $include"
    failures=$((failures + 1))
  fi
  rm -f "$work/$file"
done < "$work/cases"
if ! grep -qF ", $planted offences:" "$work/out"; then
  echo "not exactly the $planted planted offences reported"
  failures=$((failures + 1))
fi
[ $failures -eq 0 ] || cat "$work/out"

# A known page include whose include is mended (or was never there) leaves a stale entry: that
# fails too. The entry is added to the copy's rules, which list none.
cp "$work/scripts/layers.rules" "$work/rules.kept"
echo 'known app/portal/portal_widgets.cpp: #include "app/offline/offline_page.h"' >> "$work/scripts/layers.rules"
check
rc=$?
if [ $rc -ne 1 ] || ! grep -qF "matches no include that breaks a page rule" "$work/out"; then
  echo "stale entry not caught ($rc)"
  cat "$work/out"
  failures=$((failures + 1))
fi
mv "$work/rules.kept" "$work/scripts/layers.rules"

if [ $failures -ne 0 ]; then
  echo "$failures planted cases wrong"
  exit 1
fi
echo "every planted include caught ($planted), every allowed one passed, a stale entry caught"
