#!/usr/bin/env python3
"""Decodes a tree store file field by field with struct and prints one line per item:

    header head=0 end=E size=N version=1 counter=C
    record at=R live=1 crc=ok covered=24/24 size=48 id=2 parent=1 prev=0 next=0 first=0 last=0 count=0 data=0a0b0c0d name=Music

E is the head's end word: the file's length when last written whole (0 in files of earlier
versions). The CRC is computed here over what the record says it covers (the node id, the links that are
present, the child count, the data and name lengths, the data and the name), and "covered" shows
the stored count next to the count computed from the record's own fields. Written apart from the
manager's own code, as an oracle for the images it writes. CRC-16/X.25 from its definition
(crc16_x25.py).

Usage: tree_store_reader.py FILE
"""
import struct
import sys

from crc16_x25 import crc16_x25

HEADER = 12
FIXED = 44


def main(path):
    data = open(path, 'rb').read()
    zero, version, end, counter = struct.unpack_from('<HHII', data, 0)
    print('header head=%d end=%d size=%d version=%d counter=%d' % (zero, end, len(data), version, counter))
    at = HEADER
    while at + FIXED <= len(data):
        (live, crc, covered, node_id, parent, prev, nxt, first, last, count, d, n) = struct.unpack_from(
            '<HHIIIIIIIIII', data, at)
        body = data[at + FIXED:at + FIXED + d + n]
        links = [parent, prev, nxt, first, last]
        covers = struct.pack('<I', node_id) + b''.join(struct.pack('<I', x) for x in links if x) + \
            struct.pack('<III', count, d, n) + body
        print('record at=%d live=%d crc=%s covered=%d/%d size=%d id=%d parent=%d prev=%d next=%d first=%d '
              'last=%d count=%d data=%s name=%s' % (
                  at, live, 'ok' if crc16_x25(covers) == crc else 'bad', covered, len(covers), FIXED + d + n,
                  node_id, parent, prev, nxt, first, last, count, body[:d].hex(), body[d:].decode('latin-1')))
        at += FIXED + d + n
    if at != len(data) and not (at == HEADER and len(data) == HEADER + 1):
        print('tail=%d' % (len(data) - at))


if __name__ == '__main__':
    main(sys.argv[1])
