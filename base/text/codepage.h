// Code pages: GBK (the local code page of texts, file names and paths), Big5, UTF-8 and UCS-2.
// Conversions use our own constant tables (base/text/codepage_tables.h), never the host's
// converters, and cover the 16-bit plane only (UTF-8 sequences of one to three bytes).
// Stateless and re-entrant.
//
// Text arguments are byte strings (char); UCS-2 text is uint16_t units. A "code" is a two-byte
// GBK or Big5 character as a 16-bit number, lead byte in the high half (B0 A1 is 0xB0A1).
#pragma once

#include <cstddef>
#include <cstdint>

// Region classes of a two-byte GBK code (dbcs_code_class).
enum : int32_t {
    DBCS_CLASS_COMMON_HANZI = 0,      // lead 0xB0-0xF7, trail 0xA0-0xFE
    DBCS_CLASS_EXTENDED_FIRST = 1,    // lead 0x81-0xA0, trail 0x40-0xFE
    DBCS_CLASS_EXTENDED_SECOND = 2,   // lead 0xAA-0xFE, trail 0x40-0xA0
    DBCS_CLASS_SYMBOL = 3,            // lead 0xA1-0xA9, trail 0xA0-0xEF
    DBCS_CLASS_EXTENDED_SYMBOL = 4,   // lead 0xA8-0xA9, trail 0x40-0x95
    DBCS_CLASS_OTHER = 255,
};

// Answers of charset_detect.
enum : int32_t {
    CHARSET_ASCII = 0,   // no double-byte encoding recognised
    CHARSET_GBK = 1,
    CHARSET_UTF8 = 2,
    CHARSET_BIG5 = 3,
};

// ---- Single characters ----

// Writes the UTF-8 form of a code point into out (room for 3 bytes), with a terminator after
// the one- and two-byte forms. Returns the bytes written (1-3); -1 above 0xFFE5 (the highest
// value of the GBK table), for a UTF-16 surrogate or a null out.
[[nodiscard]] int32_t utf8_encode_char(uint32_t code_point, char* out);
// Code point of the 1- to 3-byte sequence at the start of a terminated text; 0xFFFF for an
// empty or null text, a lead byte of 0xF0 or above, a continuation byte in lead position, or a
// sequence whose continuation bytes are missing.
uint32_t utf8_decode_char(const char* text);

// Index of a GBK code in the GBK table, -1 when it has none; the reverse gives 0xFFFF.
[[nodiscard]] int32_t gbk_code_to_index(uint16_t code);
uint16_t gbk_index_to_code(int32_t index);
// Index of a Big5 code in the Big5 table, -1 when it has none; the reverse gives 0xFFFF.
[[nodiscard]] int32_t big5_code_to_index(uint16_t code);
uint16_t big5_index_to_code(int32_t index);
// GBK index whose entry holds the code point; -1 below 0x80, for 0xFFFF and above, or when
// no entry holds it.
[[nodiscard]] int32_t unicode_to_gbk_index(uint32_t code_point);

// Two GBK bytes to UTF-8 (out: 3 bytes): the byte count, -1 when the code has no conversion.
[[nodiscard]] int32_t gbk_char_to_utf8(const char* gbk, char* out);
// Two GBK bytes to a UCS-2 unit: 0 with the table value (0xFFFF for the five unassigned codes
// 0xD7FA-0xD7FE), -1 when the code has no index.
[[nodiscard]] int32_t gbk_char_to_ucs2(const char* gbk, uint16_t* out);
// A UTF-8 sequence or a UCS-2 unit to two GBK bytes (lead byte first): 0, -1 when none.
[[nodiscard]] int32_t utf8_char_to_gbk(const char* utf8, char* out);
[[nodiscard]] int32_t ucs2_char_to_gbk(uint16_t unit, char* out);
// Two Big5 bytes to UTF-8 (out: 3 bytes): the byte count, -1 when the code has no conversion.
[[nodiscard]] int32_t big5_char_to_utf8(const char* big5, char* out);
// A UTF-8 sequence to two Big5 bytes: 0, -1 when the code point is not in the Big5 table.
[[nodiscard]] int32_t utf8_char_to_big5(const char* utf8, char* out);
// Two Big5 bytes to two GBK bytes through their Unicode value: 2, -1 when there is none.
[[nodiscard]] int32_t big5_char_to_gbk(const char* big5, char* out);
// Region class of a two-byte GBK code (DBCS_CLASS_*).
[[nodiscard]] int32_t dbcs_code_class(uint16_t code);

// ---- Strings ----
//
// A converter takes (input, input length, output, in/out output length). The input length must
// equal the input's string length. With a null output the converter only measures: the out
// length receives the length the text needs (without terminator; give one more for it). With
// an output, the output is cleared first (out length units) and the out length receives the
// units written, not counting the terminator. A character that cannot be converted, or an
// output without room for the text and its terminator, fails the whole conversion: -1 with
// the out length 0 (the output then holds what was converted before the failure).
//
// The _count forms return the number of double-byte characters converted; the plain forms
// return 0. Both return -1 on failure.

// Any of the byte-text converters below, for a caller that picks one by the text's encoding.
using TextConverter = int32_t (*)(const char* in, size_t in_len, char* out, size_t* out_len);

[[nodiscard]] int32_t gbk_to_utf8_count(const char* in, size_t in_len, char* out, size_t* out_len);
[[nodiscard]] int32_t gbk_to_utf8(const char* in, size_t in_len, char* out, size_t* out_len);
[[nodiscard]] int32_t utf8_to_gbk_count(const char* in, size_t in_len, char* out, size_t* out_len);
[[nodiscard]] int32_t utf8_to_gbk(const char* in, size_t in_len, char* out, size_t* out_len);
[[nodiscard]] int32_t big5_to_utf8_count(const char* in, size_t in_len, char* out, size_t* out_len);
[[nodiscard]] int32_t big5_to_utf8(const char* in, size_t in_len, char* out, size_t* out_len);
[[nodiscard]] int32_t utf8_to_big5_count(const char* in, size_t in_len, char* out, size_t* out_len);
[[nodiscard]] int32_t utf8_to_big5(const char* in, size_t in_len, char* out, size_t* out_len);
[[nodiscard]] int32_t big5_to_gbk_count(const char* in, size_t in_len, char* out, size_t* out_len);
// Output lengths count 16-bit units.
[[nodiscard]] int32_t gbk_to_ucs2_count(const char* in, size_t in_len, uint16_t* out,
                                        size_t* out_len);
[[nodiscard]] int32_t gbk_to_ucs2(const char* in, size_t in_len, uint16_t* out, size_t* out_len);
// UCS-2 input of `count` units; a zero unit ends it earlier.
[[nodiscard]] int32_t ucs2_to_gbk_count(const uint16_t* in, size_t count, char* out,
                                        size_t* out_len);
[[nodiscard]] int32_t ucs2_to_gbk(const uint16_t* in, size_t count, char* out, size_t* out_len);
// UCS-2 input of exactly `count` units. A unit above 0xFFE5 or a surrogate fails, also when
// measuring; an output of length 0 fails.
[[nodiscard]] int32_t ucs2_to_utf8(const uint16_t* in, size_t count, char* out, size_t* out_len);

// Guesses the encoding of `len` bytes (CHARSET_*); a byte past the end counts as zero.
[[nodiscard]] int32_t charset_detect(const char* text, size_t len);
// Length of the longest prefix of the first `len` bytes of a GBK text that is at most `max`
// bytes long and ends on a whole character: a lead byte (0x81-0xFE) and its trail byte are kept
// or left out together, and a lead byte with no trail byte before the end is half a character,
// never kept. A name cut to fit a path stays a name the file layer takes.
size_t gbk_whole_prefix(const char* text, size_t len, size_t max);
// As gbk_whole_prefix for a text of unknown encoding: whole UTF-8 sequences when the text reads as
// UTF-8 (charset_detect), whole GBK or Big5 characters otherwise.
size_t text_whole_prefix(const char* text, size_t len, size_t max);
// Converts a text of unknown encoding to GBK: ASCII and UTF-8 through utf8_to_gbk, Big5
// through big5_to_gbk_count, GBK copied unchanged. 0, or -1 (out length 0) when the conversion
// fails, the input or out length is null, or the length is 0.
[[nodiscard]] int32_t string_to_gbk(const char* in, size_t in_len, char* out, size_t* out_len);
