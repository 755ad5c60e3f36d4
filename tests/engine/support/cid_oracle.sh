#!/bin/sh
# Prints the cid and the gcid of a file in hex, one per line, computed with coreutils alone:
#   cid   up to 61440 bytes the SHA-1 of the whole file; above, the SHA-1 of 20480 bytes at
#         offset 0, 20480 bytes at offset size / 3 and the last 20480 bytes, in that order;
#   gcid  the SHA-1 of the binary SHA-1s of the file's blocks of BLOCK bytes, in order.
# Usage: cid_oracle.sh FILE BLOCK
set -eu
file=$1
block=$2
size=$(stat -c %s "$file")
if [ "$size" -le 61440 ]; then
    sha1sum < "$file" | cut -c1-40
else
    {
        head -c 20480 "$file"
        dd if="$file" bs=65536 iflag=skip_bytes,count_bytes skip=$((size / 3)) count=20480 status=none
        tail -c 20480 "$file"
    } | sha1sum | cut -c1-40
fi
blocks=$(mktemp -d)
trap 'rm -rf "$blocks"' EXIT
split -a 6 -b "$block" "$file" "$blocks/b"
sha1sum "$blocks"/b* | cut -c1-40 | tr a-f A-F | basenc --base16 -d | sha1sum | cut -c1-40
