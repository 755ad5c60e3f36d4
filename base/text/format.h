// The bounded formatter with which every message, file name, setting value and protocol line
// is built.
//
// Conversions: %d %u (32-bit), %x %X (32-bit, digits A-F in upper case for both), %s (a null
// pointer prints nothing), %ld %lu (the caller passes a long; its low 32 bits are printed),
// %lld %llu (64-bit). No flags, widths or precisions. A percent sign before anything else (also
// before another percent sign, or at the end of the format) is written as itself and the walk
// goes on with the next character, so "%%d" prints a percent sign and then a number.
//
// The output is always terminated and never longer than out_len - 1 bytes; text and numbers are
// cut to the room left, numbers keeping their least significant digits. The result is the
// number of bytes written before the terminator.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

int32_t string_format(char* out, size_t out_len, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int32_t string_vformat(char* out, size_t out_len, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
