#!/bin/sh
# The controls demo's scripted session on the headless SDL host (which checks what each step did)
# gives the golden pictures of its end, upright and turned, of the open menu and of the input
# dialog (ImageMagick counts the differing pixels). KV_REGENERATE_GOLDEN=1 rewrites them; look at them before
# committing.
set -eu
demo=$1
golden=$2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
SDL_VIDEODRIVER=dummy "$demo" --script --steps "$out" --shot "$out/upright.png"
SDL_VIDEODRIVER=dummy "$demo" --script --rotate --shot "$out/rotated.png"
failed=0
for name in upright rotated menu dialog; do
    if [ "${KV_REGENERATE_GOLDEN:-}" = 1 ]; then
        cp "$out/$name.png" "$golden/controls_$name.png"
    fi
    diff=$(compare -metric AE "$golden/controls_$name.png" "$out/$name.png" "$out/diff_$name.png" 2>&1) || true
    if [ "$diff" != 0 ]; then
        echo "$name: $diff pixels differ from $golden/controls_$name.png"
        failed=1
    fi
done
exit $failed
