#!/usr/bin/env python3
"""Percent-coding oracle built on urllib.parse, for the URL codec tests.

Reads one hex-encoded byte string per line on stdin and writes, per input, one line:
    <encoded> <escapes written> <decoded> <escapes decoded> <decoded unreserved> <escapes decoded>
    <component encoded> <escapes written> <decoded without controls> <escapes decoded>
every text hex-encoded. The rules mirrored here:
  - encoding keeps each valid %XX escape and quotes everything else with quote_from_bytes,
    whose safe set is every printable ASCII byte that is not unsafe; quote_from_bytes never
    escapes '~', which the URL rules count as unsafe, so its '~' becomes %7E afterwards;
  - component encoding is the same with the reserved characters left out of the safe set;
  - decoding is unquote_to_bytes;
  - unreserved decoding is unquote_to_bytes on the text between escapes of reserved characters,
    which stay as they are; decoding without controls likewise keeps the escapes of control
    bytes (%00 to %1F and %7F).
"""
import re
import sys
from urllib.parse import quote_from_bytes, unquote_to_bytes

UNSAFE = b' "#%<>[\\]^`{|}~'
SAFE = bytes(c for c in range(0x21, 0x7F) if c not in UNSAFE)
ESCAPE = re.compile(rb'%[0-9A-Fa-f]{2}')
RESERVED = b'$&+,/:;=?@'


COMPONENT_SAFE = bytes(c for c in SAFE if c not in RESERVED)
CONTROLS = bytes(range(0x20)) + b'\x7f'


def encode(data, safe=SAFE):
    out, count, at = b'', 0, 0
    for m in list(ESCAPE.finditer(data)) + [None]:
        piece = data[at:m.start()] if m else data[at:]
        quoted = quote_from_bytes(piece, safe=safe).encode().replace(b'~', b'%7E')
        out += quoted
        count += sum(1 for c in piece if c not in safe)
        if m:
            out += m.group(0)
            at = m.end()
    return out, count


def decode_unreserved(data, kept=RESERVED):
    out, count, at = b'', 0, 0
    for m in ESCAPE.finditer(data):
        if int(m.group(0)[1:], 16) in kept:
            piece = data[at:m.start()]
            out += unquote_to_bytes(piece) + m.group(0)
            count += len(ESCAPE.findall(piece))
            at = m.end()
    piece = data[at:]
    return out + unquote_to_bytes(piece), count + len(ESCAPE.findall(piece))


for line in sys.stdin:
    data = bytes.fromhex(line.strip())
    encoded, written = encode(data)
    decoded = unquote_to_bytes(data)
    unreserved, kept_count = decode_unreserved(data)
    component, component_written = encode(data, COMPONENT_SAFE)
    no_controls, no_controls_count = decode_unreserved(data, CONTROLS)
    print(encoded.hex() or '-', written, decoded.hex() or '-', len(ESCAPE.findall(data)),
          unreserved.hex() or '-', kept_count, component.hex() or '-', component_written,
          no_controls.hex() or '-', no_controls_count)
