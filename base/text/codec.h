// Codecs between bytes and text: hexadecimal (content ids, gcids, ed2k hashes), base32 (the AICH
// hash of an ed2k link) and base64 (link bodies and HTTP Basic authorization). Every call writes
// into the caller's buffer and allocates nothing; all are re-entrant.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/status.h"

// Longest text base64_decode accepts, in characters (the terminator not counted), plus one.
inline constexpr size_t BASE64_DECODE_TEXT_LIMIT = 512;
// Characters per line of the wrapping base64 encoder.
inline constexpr size_t BASE64_LINE_CHARS = 76;

// Writes two upper-case hex digits per byte for as many bytes as whole pairs fit in out_len; no
// terminator. Returns 0 (INVALID_ARGUMENT when a pointer is null but its length is not zero).
[[nodiscard]] int32_t hex_encode(const uint8_t* bytes, size_t count, char* out, size_t out_len);

// Decodes `length` hex digits (either case) into ceil(length / 2) bytes; an odd length leaves a
// last byte holding only its high nibble. The characters ':' to '@' read as 9. Returns 0, or -1
// for a character outside '0'-'F' (after upper-casing), an output shorter than ceil(length / 2)
// or a null pointer with a length; bytes before a bad character stay written.
[[nodiscard]] int32_t hex_decode(const char* text, size_t length, uint8_t* out, size_t out_len);

// Decodes RFC 4648 base32 without padding (A-Z or a-z, 2-7) into length * 5 / 8 bytes (rounded
// down; leftover bits are dropped). Returns 0, or -1 for a character outside the alphabet ('='
// included), an output shorter than length * 5 / 8 or a null pointer with a length; bytes before
// a bad character stay written.
[[nodiscard]] int32_t base32_decode(const char* text, size_t length, uint8_t* out, size_t out_len);

// Decodes the NUL-terminated base64 `text` (standard alphabet) into `out` and terminates it with
// a NUL, so a decoded text can be used as a string. A character outside the alphabet counts as
// 0 (no error); the first '=' ends the data. *decoded (may be null) receives the byte count
// without the terminator. Returns 0; -1 for a null text or one of 512 characters or more;
// INVALID_ARGUMENT for a null output; BUFFER_OVERFLOW, writing nothing, when out_len cannot hold
// the bytes and the terminator.
[[nodiscard]] int32_t base64_decode(const char* text, uint8_t* out, size_t out_len,
                                    size_t* decoded);

// Encodes the NUL-terminated `text` as base64 with '=' padding, starting a new line (a single
// line feed) before a group that would pass 76 characters on the current line; the output is
// terminated. Returns 0; -1 for a null argument; BUFFER_OVERFLOW, writing nothing, when out_len
// is under base64_encoded_size(strlen(text), true).
[[nodiscard]] int32_t base64_encode(const char* text, char* out, size_t out_len);

// Encodes `count` bytes as one line of base64 with '=' padding and no line breaks (as HTTP
// headers need), terminated. Returns 0; INVALID_ARGUMENT for a null output or null data with a
// count; BUFFER_OVERFLOW, writing nothing, when out_len is under
// base64_encoded_size(count, false).
[[nodiscard]] int32_t base64_encode_unwrapped(const uint8_t* data, size_t count, char* out,
                                              size_t out_len);

// Buffer size, terminator included, that encoding `count` bytes needs (wrapped: with the line
// feeds of the wrapping encoder). 0 when the size does not fit in size_t.
size_t base64_encoded_size(size_t count, bool wrapped);
