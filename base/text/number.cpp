/*
 * Turns integers, raw bytes, 20-byte identifiers and IPv4 addresses into text and back. The base-N
 * writers for narrower or signed values funnel into u64_to_str_base, while decimal output without
 * a base argument goes through string_format. Both identifier parsers check the length in their
 * own way and then share id20_convert. The functions have only the constant digit table in common,
 * and the caller owns each buffer.
 */
#include "base/text/number.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

#include "base/text/codec.h"
#include "base/text/format.h"
#include "base/text/string.h"

static const char digit_alphabet[] = "0123456789ABCDEF";

int32_t u64_to_str_base(uint64_t value, char* out, size_t out_len, uint32_t base)
{
    // Base 1 would never reach 0 and fill the buffer with zeros: refused like base 0.
    if (base < 2 || base > 16 || out == nullptr) {
        return INVALID_ARGUMENT;
    }
    if (out_len == 0) {
        return 0;
    }
    // Zero is handled apart because the digit loop below would produce no digits for it. A
    // one-byte buffer gets only the terminator.
    if (value == 0) {
        if (out_len >= 2) {
            *out++ = '0';
        }
        *out = '\0';
        return 0;
    }
    size_t n = 0;
    // Digits come out lowest first, so a short buffer loses the high ones: 1234 in base 10 with
    // out_len 3 stores '4', then '3', and the reversal gives "34". The subtraction cannot wrap,
    // since an out_len of 0 has returned above.
    while (n < out_len - 1 && value != 0) {
        out[n++] = digit_alphabet[value % base];
        value /= base;
    }
    std::reverse(out, out + n);
    out[n] = '\0';
    return 0;
}

int32_t i64_to_str_base(int64_t value, char* out, size_t out_len, uint32_t base)
{
    if (base < 2 || base > 16 || out == nullptr) {
        return INVALID_ARGUMENT;
    }
    if (value >= 0) {
        return u64_to_str_base(static_cast<uint64_t>(value), out, out_len, base);
    }
    // A sign, one digit and the terminator need at least 3 bytes.
    if (out_len <= 2) {
        mem_set(out, 0, out_len);
        return 0;
    }
    out[0] = '-';
    // Negating as unsigned is defined for INT64_MIN too, where it yields 2^63; negating the signed
    // value would overflow.
    return u64_to_str_base(0 - static_cast<uint64_t>(value), out + 1, out_len - 1, base);
}

int32_t u32_to_str_base(uint32_t value, char* out, size_t out_len, uint32_t base)
{
    return u64_to_str_base(value, out, out_len, base);
}

int32_t i32_to_str_base(int32_t value, char* out, size_t out_len, uint32_t base)
{
    return i64_to_str_base(value, out, out_len, base);
}

int32_t u64_to_str(uint64_t value, char* out, size_t out_len)
{
    return string_format(out, out_len, "%llu", static_cast<unsigned long long>(value));
}

int32_t u32_to_str(uint32_t value, char* out, size_t out_len)
{
    return string_format(out, out_len, "%u", value);
}

int32_t string_to_int(const char* text)
{
    if (text == nullptr) {
        return 0;
    }
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    // Accumulated as a magnitude that stops growing once it is past the 32-bit range.
    int64_t magnitude = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // The check comes before the multiplication, so the magnitude never exceeds 2147483647 *
        // 10 + 9 and fits 64 bits. For "-9999999999" it reaches 9999999999, any further digits
        // would be skipped, and the clamp gives INT32_MIN.
        if (magnitude <= INT32_MAX) {
            magnitude = magnitude * 10 + (*p - '0');
        }
    }
    int64_t v = negative ? -magnitude : magnitude;
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

int32_t string_to_u64(const char* text, size_t n, uint64_t* out)
{
    if (text == nullptr || out == nullptr || n == 0) {
        return INVALID_ARGUMENT;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return INVALID_ARGUMENT; // also stops at the terminator of a shorter text
        }
        v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    *out = v;
    return 0;
}

int32_t int_abs(int32_t value)
{
    // Subtracting in unsigned arithmetic avoids the signed overflow that -INT32_MIN would cause.
    return value < 0 ? static_cast<int32_t>(0u - static_cast<uint32_t>(value)) : value;
}

int32_t hex_encode_byte(uint8_t byte, char* out, size_t out_len)
{
    if (out == nullptr || out_len < 3) {
        return -1;
    }
    out[0] = digit_alphabet[byte >> 4];
    out[1] = digit_alphabet[byte & 0x0F];
    out[2] = '\0';
    return 0;
}

int32_t hex_digit_value(int ch)
{
    if (ch >= '0' && ch <= '9') {
        return ch - '0';
    }
    if (ch >= 'a' && ch <= 'f') {
        return ch - 'a' + 10;
    }
    if (ch >= 'A' && ch <= 'F') {
        return ch - 'A' + 10;
    }
    return 0;
}

int32_t hex_to_int(const char* text, size_t length)
{
    if (text == nullptr || length > 10) {
        return 0;
    }
    // The prefix counts towards length, so 10 bytes allow 0x plus eight digits. "0xFFFFFFFF" fills
    // v completely and is returned as -1.
    bool prefix = length >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (length >= 9 && !prefix) {
        return 0;
    }
    // Unsigned: eight digits fill all 32 bits.
    uint32_t v = 0;
    for (size_t i = prefix ? 2 : 0; i < length; ++i) {
        v = v * 16 + static_cast<uint32_t>(hex_digit_value(text[i]));
    }
    return static_cast<int32_t>(v);
}

// Pairs are converted from the front; a non-hex character stops with -1 and the bytes before
// it stay written.
static int32_t id20_convert(const char* text, uint8_t* out)
{
    if (hex_decode(text, 2 * ID20_SIZE, out, ID20_SIZE) != 0) {
        return -1;
    }
    return id20_is_valid(out) ? 0 : 1;
}

int32_t id20_from_hex(const char* text, uint8_t* out)
{
    // strnlen reads no more than 40 bytes, so the text need not be terminated.
    if (text == nullptr || out == nullptr || strnlen(text, 2 * ID20_SIZE) < 2 * ID20_SIZE) {
        return -1;
    }
    return id20_convert(text, out);
}

int32_t ui_id20_from_hex(const char* text, uint8_t* out)
{
    // Looking one byte further reveals a 41st character, which makes the length 41 and the text
    // refused.
    if (text == nullptr || out == nullptr || strnlen(text, 2 * ID20_SIZE + 1) != 2 * ID20_SIZE) {
        return -1;
    }
    return id20_convert(text, out);
}

bool id20_equal(const uint8_t* a, const uint8_t* b)
{
    return (a != nullptr && b != nullptr && memcmp(a, b, ID20_SIZE) == 0) ? 1 : 0;
}

bool id20_is_valid(const uint8_t* id)
{
    if (id == nullptr) {
        return false;
    }
    for (size_t i = 0; i < ID20_SIZE; ++i) {
        if (id[i] != 0) {
            return true;
        }
    }
    return false;
}

uint32_t ip_from_text(const char* text)
{
    return text == nullptr ? INADDR_NONE : inet_addr(text);
}

int32_t ip_parse(const char* text, uint32_t* out)
{
    uint32_t addr = ip_from_text(text);
    // A null text ends here too, because ip_from_text maps it to INADDR_NONE. On this path out is
    // left unwritten.
    if (addr == INADDR_NONE) {
        return ERROR_INVALID_INADDR;
    }
    *out = addr;
    return 0;
}

void ip_to_text(uint32_t addr, char* out, size_t out_len)
{
    if (out == nullptr || out_len == 0) {
        return;
    }
    char text[INET_ADDRSTRLEN] = {};
    in_addr in{};
    in.s_addr = addr;
    inet_ntop(AF_INET, &in, text, sizeof text);
    // Cut copies stay terminated, unlike a plain bounded copy.
    string_ncpy(out, text, out_len - 1);
    out[std::min(out_len - 1, strlen(text))] = '\0';
}

uint16_t vz_htons(uint16_t value)
{
    return htons(value);
}

uint16_t vz_ntohs(uint16_t value)
{
    return ntohs(value);
}
