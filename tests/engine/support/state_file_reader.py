#!/usr/bin/env python3
"""Decodes a download's state file field by field with struct and prints one "key: value" line
per field (texts as they are, bytes in hex, ranges as "first,count" pairs).

Written apart from the engine's own reader, as an oracle for the images the engine writes. A
version 6 file ends with zlib's CRC-32 of every byte before it: "check" is "ok" when it holds.
Usage: state_file_reader.py FILE
"""
import struct
import sys
import zlib


def main(path):
    data = open(path, 'rb').read()
    at = 0

    def take(fmt):
        nonlocal at
        values = struct.unpack_from('<' + fmt, data, at)
        at += struct.calcsize('<' + fmt)
        return values if len(values) > 1 else values[0]

    def raw(n):
        nonlocal at
        if at + n > len(data):
            raise ValueError('short file')
        out = data[at:at + n]
        at += n
        return out

    out = {}
    out['version'] = take('I')
    out['unit'] = take('I') if out['version'] >= 5 else 65536
    out['file_size'] = take('Q')
    out['kx_ending'] = take('B')
    out['name'] = raw(take('I')).decode('latin-1')
    out['origin'] = raw(take('I')).decode('latin-1')
    out['referer'] = raw(take('I')).decode('latin-1')
    out['block_size'] = take('I')
    out['cid_length'] = take('I')
    out['cid_present'] = take('I')
    out['cid'] = raw(20).hex() if out['cid_present'] == 1 else ''
    count = take('I')
    out['ranges'] = ' '.join('%d,%d' % take('II') for _ in range(count))
    if out['version'] != 3:
        out['bitmap_present'] = take('I')
        out['bitmap'] = raw(take('I')).hex() if out['bitmap_present'] == 1 else ''
        out['validator'] = ''
        if len(data) - at >= 8 and struct.unpack_from('<I', data, at)[0] == 0x4C41564B:
            at += 4
            out['validator'] = raw(take('I')).decode('latin-1')
    if out['version'] == 6:
        covered = at
        out['check'] = 'ok' if take('I') == zlib.crc32(data[:covered]) else 'fails'
    out['end'] = at
    out['length'] = len(data)
    for key in sorted(out):
        print('%s: %s' % (key, out[key]))


if __name__ == '__main__':
    main(sys.argv[1])
