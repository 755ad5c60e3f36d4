/*
 * Walks the format once, copying plain text and writing each conversion straight into the caller's
 * buffer. string_format only gathers its arguments into a va_list and passes them to
 * string_vformat, which does the work. Each converted piece ends in a terminator, from which its
 * length is read back, and the next piece overwrites it.
 */
#include "base/text/format.h"

#include <cstring>

#include "base/text/number.h"
#include "base/text/string.h"

int32_t string_format(char* out, size_t out_len, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int32_t n = string_vformat(out, out_len, format, args);
    va_end(args);
    return n;
}

int32_t string_vformat(char* out, size_t out_len, const char* format, va_list args)
{
    if (out == nullptr || out_len == 0) {
        return 0; // no room even for the terminator
    }
    if (out_len > INT32_MAX) {
        out_len = INT32_MAX; // the count is returned as a 32-bit value
    }
    out[out_len - 1] = '\0';
    if (format == nullptr) {
        out[0] = '\0';
        return 0;
    }
    size_t count = 0;
    const char* f = format;
    // Inside the loop room is at least 2, one character and a terminator. With out_len 4 and
    // "ab%d", the number 57 meets room 2 and leaves "ab7"; count is then 3 and the walk stops,
    // fetching no further arguments.
    while (count < out_len - 1 && *f != '\0') {
        if (*f != '%') {
            out[count++] = *f++;
            continue;
        }
        char* at = out + count;
        size_t room = out_len - count;
        int32_t rc = 0;
        const char* next = f + 1;
        if (next[0] == 'd') {
            rc = i32_to_str_base(va_arg(args, int), at, room, 10);
            next += 1;
        } else if (next[0] == 'u') {
            rc = u32_to_str_base(va_arg(args, unsigned int), at, room, 10);
            next += 1;
        } else if (next[0] == 'x' || next[0] == 'X') {
            rc = u32_to_str_base(va_arg(args, unsigned int), at, room, 16);
            next += 1;
        } else if (next[0] == 's') {
            const char* s = va_arg(args, const char*);
            // The bound also limits reading: a long string is scanned only as far as it can fit.
            size_t n = s == nullptr ? 0 : strnlen(s, room - 1);
            string_ncpy(at, s, n);
            at[n] = '\0';
            next += 1;
        } else if (next[0] == 'l' && (next[1] == 'd' || next[1] == 'u')) {
            // The caller passes a long (64 bits here); the value is its low 32 bits.
            if (next[1] == 'd') {
                rc = i32_to_str_base(static_cast<int32_t>(va_arg(args, long)), at, room, 10);
            } else {
                rc = u32_to_str_base(static_cast<uint32_t>(va_arg(args, unsigned long)), at, room,
                                     10);
            }
            next += 2;
        } else if (next[0] == 'l' && next[1] == 'l' && (next[2] == 'd' || next[2] == 'u')) {
            if (next[2] == 'd') {
                rc = i64_to_str_base(va_arg(args, long long), at, room, 10);
            } else {
                rc = u64_to_str_base(va_arg(args, unsigned long long), at, room, 10);
            }
            next += 3;
        } else {
            // Not a conversion: the percent sign is text, and the walk resumes right after it.
            out[count++] = '%';
            f = next;
            continue;
        }
        if (rc != 0) {
            return rc;
        }
        count += strnlen(at, room - 1);
        f = next;
    }
    out[count] = '\0';
    return static_cast<int32_t>(count);
}
