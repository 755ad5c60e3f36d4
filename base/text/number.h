// Conversions between numbers and text: decimal, any base from 2 to 16, hexadecimal, 20-byte
// identifiers (content ids, gcids, info hashes) and IPv4 addresses.
//
// Number writers fill a caller buffer of out_len bytes and always terminate it when out_len is
// at least 1; a value with more digits than fit keeps its least significant digits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/status.h"
#include "base/text/number_status.h"

// Size of a raw 20-byte identifier; all zeros means "not set".
constexpr size_t ID20_SIZE = 20;

// Text of value in base 2-16 with the digits 0-9A-F. 0, or INVALID_ARGUMENT for another base.
[[nodiscard]] int32_t u64_to_str_base(uint64_t value, char* out, size_t out_len, uint32_t base);
// As above with a leading minus sign for a negative value; a negative value into 2 bytes or
// fewer clears the output and returns 0.
[[nodiscard]] int32_t i64_to_str_base(int64_t value, char* out, size_t out_len, uint32_t base);
[[nodiscard]] int32_t u32_to_str_base(uint32_t value, char* out, size_t out_len, uint32_t base);
[[nodiscard]] int32_t i32_to_str_base(int32_t value, char* out, size_t out_len, uint32_t base);
// Decimal text of value; the number of bytes written before the terminator.
[[nodiscard]] int32_t u64_to_str(uint64_t value, char* out, size_t out_len);
[[nodiscard]] int32_t u32_to_str(uint32_t value, char* out, size_t out_len);

// atoi: leading white space, an optional sign, decimal digits; 0 when there are none. Values
// beyond the 32-bit range saturate at INT32_MIN / INT32_MAX.
[[nodiscard]] int32_t string_to_int(const char* text);
// Exactly n decimal digits to an unsigned 64-bit value (wrapping modulo 2^64). INVALID_ARGUMENT
// for a null text or out, n of 0 or a byte outside 0-9 among the first n; out is written only
// on success.
[[nodiscard]] int32_t string_to_u64(const char* text, size_t n, uint64_t* out);
// Absolute value (INT32_MIN stays INT32_MIN).
[[nodiscard]] int32_t int_abs(int32_t value);

// Two upper-case hex digits and a terminator; -1 when out_len is under 3.
[[nodiscard]] int32_t hex_encode_byte(uint8_t byte, char* out, size_t out_len);
// Value of 0-9, a-f, A-F; 0 for any other character.
[[nodiscard]] int32_t hex_digit_value(int ch);
// Value of the first length bytes as hex, with an optional 0x / 0X prefix. 0 when length is
// above 10, or 9 or 10 without the prefix. A non-hex character counts as the digit 0.
[[nodiscard]] int32_t hex_to_int(const char* text, size_t length);
// Converts the first 40 hex characters (either case) of text into 20 bytes. 0 when some byte
// is non-zero, 1 when all are zero, -1 for a null argument, a text shorter than 40 characters
// or a non-hex character (the bytes before it stay written). The engine form ignores
// characters after the 40th; the user-interface form requires exactly 40.
[[nodiscard]] int32_t id20_from_hex(const char* text, uint8_t* out);
[[nodiscard]] int32_t ui_id20_from_hex(const char* text, uint8_t* out);
// True when both are non-null and their 20 bytes are equal.
bool id20_equal(const uint8_t* a, const uint8_t* b);
// True when id is non-null and not all zeros.
bool id20_is_valid(const uint8_t* id);

// Address in network byte order from dotted text (inet_addr); all ones when it is not one.
uint32_t ip_from_text(const char* text);
// 0 and the network-order address, or ERROR_INVALID_INADDR (also for 255.255.255.255).
[[nodiscard]] int32_t ip_parse(const char* text, uint32_t* out);
// Dotted decimal text of a network-order address, cut to out_len - 1 bytes and terminated
// (16 bytes always suffice).
void ip_to_text(uint32_t addr, char* out, size_t out_len);

uint16_t vz_htons(uint16_t value);
uint16_t vz_ntohs(uint16_t value);
