#!/usr/bin/env python3
"""Decodes a task store file field by field with struct and prints one line per item:

    header head=0,1 end=E size=N version=1 next_id=N resume=a,b,... order=a,b,...

where E is the head's end word (the file's length when last written whole; 0 in files of
earlier versions).
    record at=R live=1 crc=ok L=106 id=5 kind=0 state=2 flags=0x6200 ...

then the record's parts, its user-data elements (resource heads with their pointer words) and
its BT sub-file records, each on a line of its own. Written apart from the manager's own code,
as an oracle for the images it writes. The CRC is CRC-16/X.25 from its definition
(crc16_x25.py).

Usage: task_store_reader.py FILE
"""
import struct
import sys

from crc16_x25 import crc16_x25

HEADER = 262220


def text(b):
    return b.decode('latin-1')


def elements(blob):
    """The lines of a user-data blob: its head, then each element."""
    lines = []
    zero, marker, spare, count = struct.unpack_from('<HHHH', blob, 0)
    lines.append('  user_data head=%d,%#x,%d count=%d size=%d' % (zero, marker, spare, count, len(blob)))
    at = 8
    for _ in range(count):
        kind, n = struct.unpack_from('<HH', blob, at)
        body = blob[at + 4:at + 4 + n]
        at += 4 + n
        if kind == 0:
            lines.append('  element type=0 text=%s' % text(body))
            continue
        (res_kind, index, second, url_ptr, url_len, ref_ptr, ref_len, cookie_ptr, cookie_len,
         last) = struct.unpack_from('<10I', body, 0)
        rest = body[40:]
        url, rest = rest[:url_len], rest[url_len:]
        ref, rest = rest[:ref_len], rest[ref_len:]
        cookie = rest[:cookie_len]
        lines.append('  element type=%d length=%d kind=%d index=%#x second=%d pointers=%d,%d,%d last=%d '
                     'url=%s referer=%s cookie=%s' % (kind, n, res_kind, index, second, url_ptr, ref_ptr,
                                                      cookie_ptr, last, text(url), text(ref), text(cookie)))
    if at != len(blob):
        lines.append('  user_data trailing=%d' % (len(blob) - at))
    return lines


def main(path):
    data = open(path, 'rb').read()
    zero, version, end, next_id = struct.unpack_from('<HHII', data, 0)
    resume = struct.unpack_from('<16I', data, 12)
    (count,) = struct.unpack_from('<I', data, 76)
    order = struct.unpack_from('<%dI' % count, data, 80)
    print('header head=%d,%d end=%d size=%d version=%d next_id=%d resume=%s order=%s' % (
        zero, len(data) >= HEADER + 1, end, len(data), version, next_id,
        ','.join(str(i) for i in resume if i), ','.join(str(i) for i in order)))
    at = HEADER
    while at + 8 <= len(data):
        live, crc, length = struct.unpack_from('<HHI', data, at)
        body = data[at + 8:at + 8 + length]
        info = struct.unpack_from('<IIBBHHHI20sQQIIIIII', body, 0)
        (task_id, flags, folder_len, name_len, w10, w12, zero14, user_len, key, size, downloaded,
         start, stop, error, bt_count, name_key, zero76) = info
        kind = flags & 0xF
        print('record at=%d live=%d crc=%s L=%d id=%d kind=%d state=%d flags=%#x key=%s size=%d '
              'downloaded=%d start=%d stop=%d error=%d bt_files=%d name_key=%#x zeros=%d,%d' % (
                  at, live, 'ok' if crc16_x25(body) == crc else 'bad', length, task_id, kind,
                  (flags >> 4) & 0xF, flags, key.hex(), size, downloaded, start, stop, error, bt_count,
                  name_key, zero14, zero76))
        p = 80
        parts = []

        def take(n):
            nonlocal p
            out = body[p:p + n]
            p += n
            return out

        folder = take(folder_len)
        name = take(name_len)
        if kind == 1:
            seed = take(w12)
            user = take(user_len)
            indices = struct.unpack_from('<%dH' % w10, take(2 * w10), 0)
            subs = [struct.unpack_from('<HHIQQII', take(32), 0) for _ in range(w10)]
            print('  folder=%s name=%s seed=%s indices=%s' % (text(folder), text(name), text(seed),
                                                             ','.join(str(i) for i in indices)))
            parts = elements(user) if user else []
            for s in subs:
                parts.append('  sub_file index=%d status=%d zero=%d size=%d downloaded=%d error=%d zero=%d' % s)
        else:
            url = take(w10)
            referer = take(w12)
            user = take(user_len)
            cid = take(20) if flags & 0x800 else b''
            print('  folder=%s name=%s url=%s referer=%s cid=%s' % (text(folder), text(name), text(url),
                                                                   text(referer), cid.hex()))
            parts = elements(user) if user else []
        for line in parts:
            print(line)
        if p != length:
            print('  length mismatch: parts end at %d' % p)
        at += 8 + length
    if at != len(data) and not (at == HEADER and len(data) == HEADER + 1):
        print('tail=%d' % (len(data) - at))


if __name__ == '__main__':
    main(sys.argv[1])
