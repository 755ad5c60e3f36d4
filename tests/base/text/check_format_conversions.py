#!/usr/bin/env python3
"""Every format handed to the bounded formatter (string_format, string_vformat and the traces that
go through it) uses only the conversions it implements: %d %u %x %X %s %ld %lu %lld %llu. Any other
(%zu, %.*s, %p, %lx, widths) is written as text and leaves its argument to the next conversion,
so a following %s would read a number as a pointer. The compiler's format check accepts them all;
this check refuses them. Usage: check_format_conversions.py SOURCE_DIR"""
import os
import re
import sys

CALLS = re.compile(r'\b(string_format|string_vformat|KV_TRACE|trace_write|image_trace)\s*\(')
LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
CONVERSION = re.compile(r'%(ll[du]|l[du]|[duxXs])')
FOLDERS = ('base', 'engine', 'manager', 'toolkit', 'app', 'platform')


def format_of(text, start):
    """The adjacent string literals from start on, up to the call's first comma or its end."""
    parts = []
    at = start
    while True:
        while at < len(text) and text[at] in ' \t\r\n,':
            if text[at] == ',' and parts:
                return ''.join(parts)
            at += 1
        match = LITERAL.match(text, at)
        if not match:
            return ''.join(parts) if parts else None
        parts.append(match.group(1))
        at = match.end()


def bad_conversions(fmt):
    bad = []
    at = 0
    while True:
        at = fmt.find('%', at)
        if at < 0:
            return bad
        if not CONVERSION.match(fmt, at) and at + 1 < len(fmt) and (fmt[at + 1].isalnum() or fmt[at + 1] in '.*-+#'):
            bad.append(fmt[at:at + 4])
        at += 1


def main():
    root = sys.argv[1]
    failures = []
    for folder in FOLDERS:
        for dirpath, _, files in os.walk(os.path.join(root, folder)):
            for name in files:
                if not name.endswith(('.cpp', '.h')):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding='utf-8', errors='replace') as f:
                    text = f.read()
                for call in CALLS.finditer(text):
                    # The format is the first literal argument: after the buffer and its size, or
                    # after the trace's module or source.
                    fmt = None
                    at = call.end()
                    for _ in range(4):
                        fmt = format_of(text, at)
                        if fmt is not None:
                            break
                        comma = text.find(',', at)
                        close = text.find(')', at)
                        if comma < 0 or (0 <= close < comma):
                            break
                        at = comma + 1
                    if not fmt:
                        continue
                    for bad in bad_conversions(fmt):
                        line = text.count('\n', 0, call.start()) + 1
                        failures.append(f'{os.path.relpath(path, root)}:{line}: "{bad}..." in "{fmt}"')
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
