/*
 * Turns bytes into hex or base64 text, and hex, base32 or base64 text back into bytes, using
 * constant tables and the caller's buffers. The decoders and the base64 encoders check the room
 * for the whole result before the first write, while hex_encode shortens its output to fit. The
 * base32 and base64 decoders shift character values into a small bit store and take a byte out
 * whenever eight bits are waiting. Both base64 encoders size the output with base64_encoded_size
 * and fill it with base64_write, so these two must agree on where line feeds go.
 */
#include "base/text/codec.h"

#include <array>
#include <cstring>

#include "base/status.h"

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kBase64GroupsPerLine = BASE64_LINE_CHARS / 4;
// Real base32 values end at 31, so this marker cannot be mistaken for one.
constexpr uint8_t kNotInAlphabet = 0xFF;

// Value of each character in the base64 alphabet; any other character decodes as 0.
constexpr std::array<uint8_t, 256> make_base64_values()
{
    std::array<uint8_t, 256> values{};
    for (size_t i = 0; i < 64; ++i) values[static_cast<uint8_t>(kBase64Alphabet[i])] = static_cast<uint8_t>(i);
    return values;
}
constexpr std::array<uint8_t, 256> kBase64Values = make_base64_values();

// Value of each base32 character, either case; kNotInAlphabet elsewhere.
constexpr std::array<uint8_t, 256> make_base32_values()
{
    std::array<uint8_t, 256> values{};
    for (auto& v : values) v = kNotInAlphabet;
    for (int i = 0; i < 26; ++i) {
        values['A' + i] = static_cast<uint8_t>(i);
        values['a' + i] = static_cast<uint8_t>(i);
    }
    for (int i = 0; i < 6; ++i) values['2' + i] = static_cast<uint8_t>(26 + i);
    return values;
}
constexpr std::array<uint8_t, 256> kBase32Values = make_base32_values();

// Hex digit value after upper-casing, -1 outside '0'..'F'. The seven characters between '9' and
// 'A' read as 9, as links made by the older writers expect.
int hex_value(char ch)
{
    // Unsigned, so that bytes from 0x80 up compare above 'F' and are refused instead of turning
    // negative.
    auto c = static_cast<uint8_t>(ch);
    if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 'a' + 'A');
    if (c < '0' || c > 'F') return -1;
    if (c <= '9') return c - '0';
    if (c >= 'A') return c - 'A' + 10;
    return 9;
}

// Writes the base64 text of `count` bytes and a terminator; with `wrap` a line feed precedes
// every group that starts a new line of 76 characters. The caller has checked the room.
void base64_write(const uint8_t* data, size_t count, char* out, bool wrap)
{
    size_t group = 0;
    for (size_t i = 0; i < count; i += 3, ++group) {
        // A line holds 19 groups, or 57 bytes. The feed is written only when another group
        // follows, so 57 bytes give one full line without a feed at its end.
        if (wrap && group != 0 && group % kBase64GroupsPerLine == 0) *out++ = '\n';
        size_t left = count - i;
        // Three bytes form 24 bits, cut into four 6-bit indexes. The single byte 'M' (0x4D) gives
        // indexes 19 and 16, then padding: "TQ==".
        uint32_t bits = static_cast<uint32_t>(data[i]) << 16;
        if (left > 1) bits |= static_cast<uint32_t>(data[i + 1]) << 8;
        if (left > 2) bits |= data[i + 2];
        out[0] = kBase64Alphabet[(bits >> 18) & 63];
        out[1] = kBase64Alphabet[(bits >> 12) & 63];
        out[2] = left > 1 ? kBase64Alphabet[(bits >> 6) & 63] : '=';
        out[3] = left > 2 ? kBase64Alphabet[bits & 63] : '=';
        out += 4;
    }
    *out = '\0';
}

}  // namespace

int32_t hex_encode(const uint8_t* bytes, size_t count, char* out, size_t out_len)
{
    // With room for 5 characters and 4 bytes given, 2 bytes are written as 4 digits and the call
    // still returns 0.
    size_t pairs = out_len / 2 < count ? out_len / 2 : count;
    if (pairs != 0 && (bytes == nullptr || out == nullptr)) return INVALID_ARGUMENT;
    for (size_t i = 0; i < pairs; ++i) {
        out[2 * i] = kHexDigits[bytes[i] >> 4];
        out[2 * i + 1] = kHexDigits[bytes[i] & 15];
    }
    return VZ_OK;
}

int32_t hex_decode(const char* text, size_t length, uint8_t* out, size_t out_len)
{
    // Rounds up without computing length + 1, which could wrap. "ABC" needs 2 bytes and decodes to
    // AB C0.
    size_t need = length / 2 + (length & 1);
    if (out_len < need) return -1;
    if (length != 0 && (text == nullptr || out == nullptr)) return -1;
    for (size_t i = 0; i < length; i += 2) {
        int high = hex_value(text[i]);
        if (high < 0) return -1;
        int low = 0;
        if (i + 1 < length) {
            low = hex_value(text[i + 1]);
            if (low < 0) return -1;
        }
        out[i / 2] = static_cast<uint8_t>(high << 4 | low);
    }
    return VZ_OK;
}

int32_t base32_decode(const char* text, size_t length, uint8_t* out, size_t out_len)
{
    // Whole groups and the rest are computed apart so that length * 5 cannot overflow: 10
    // characters give 5 + 1 = 6 bytes.
    size_t need = length / 8 * 5 + length % 8 * 5 / 8;
    if (out_len < need) return -1;
    // A single character carries only 5 bits and yields no byte, so a null output is accepted for
    // it.
    if (length != 0 && (text == nullptr || (need != 0 && out == nullptr))) return -1;
    uint32_t bits = 0;
    int have = 0;
    for (size_t i = 0; i < length; ++i) {
        uint8_t v = kBase32Values[static_cast<uint8_t>(text[i])];
        if (v == kNotInAlphabet) return -1;
        bits = (bits << 5 | v) & 0xFFF;  // at most 7 + 5 bits are ever pending
        have += 5;
        if (have >= 8) {
            // For "MZ" the values 12 and 25 make 409 in 10 bits; shifting out the 2 spare bits
            // leaves 102, the letter 'f'.
            have -= 8;
            *out++ = static_cast<uint8_t>(bits >> have);
        }
    }
    return VZ_OK;
}

int32_t base64_decode(const char* text, uint8_t* out, size_t out_len, size_t* decoded)
{
    if (text == nullptr) return -1;
    // The bounded scan reads no more than 512 characters, even when no terminator comes.
    size_t length = strnlen(text, BASE64_DECODE_TEXT_LIMIT);
    if (length >= BASE64_DECODE_TEXT_LIMIT) return -1;
    if (out == nullptr) return INVALID_ARGUMENT;
    const char* pad = static_cast<const char*>(memchr(text, '=', length));
    size_t chars = pad != nullptr ? static_cast<size_t>(pad - text) : length;
    // A last group of 2 or 3 characters carries 1 or 2 bytes; a lone character carries none.
    static constexpr size_t kTailBytes[4] = {0, 0, 1, 2};
    // "TWE=" has 3 characters before the padding and gives 2 bytes. The loop below writes exactly
    // this many.
    size_t bytes = chars / 4 * 3 + kTailBytes[chars % 4];
    if (out_len < bytes + 1) return BUFFER_OVERFLOW;

    uint8_t* w = out;
    uint32_t bits = 0;
    int have = 0;
    for (size_t i = 0; i < chars; ++i) {
        bits = (bits << 6 | kBase64Values[static_cast<uint8_t>(text[i])]) & 0x3FFF;
        have += 6;
        if (have >= 8) {
            have -= 8;
            *w++ = static_cast<uint8_t>(bits >> have);
        }
    }
    *w = 0;
    if (decoded != nullptr) *decoded = bytes;
    return VZ_OK;
}

size_t base64_encoded_size(size_t count, bool wrapped)
{
    // Rounds up without adding to count, which could wrap near SIZE_MAX.
    size_t groups = count / 3 + (count % 3 != 0);
    if (groups > (SIZE_MAX - 1) / 5) return 0;  // 4 characters and at most 1 line feed each
    size_t size = groups * 4 + 1;
    // Counts the feeds base64_write puts between lines: 58 bytes make 20 groups, so 80 characters,
    // 1 feed and the terminator, 82 in all.
    if (wrapped && groups != 0) size += (groups - 1) / kBase64GroupsPerLine;
    return size;
}

int32_t base64_encode(const char* text, char* out, size_t out_len)
{
    if (text == nullptr || out == nullptr) return -1;
    size_t count = strlen(text);
    size_t need = base64_encoded_size(count, true);
    // A need of 0 means the size does not fit in size_t; even an empty text needs 1 for its
    // terminator.
    if (need == 0 || out_len < need) return BUFFER_OVERFLOW;
    base64_write(reinterpret_cast<const uint8_t*>(text), count, out, true);
    return VZ_OK;
}

int32_t base64_encode_unwrapped(const uint8_t* data, size_t count, char* out, size_t out_len)
{
    // Null data with a count of 0 is valid and gives an empty, terminated text.
    if (out == nullptr || (data == nullptr && count != 0)) return INVALID_ARGUMENT;
    size_t need = base64_encoded_size(count, false);
    if (need == 0 || out_len < need) return BUFFER_OVERFLOW;
    base64_write(data, count, out, false);
    return VZ_OK;
}
