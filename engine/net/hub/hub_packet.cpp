/*
 * Builds, enciphers, deciphers and frames the packets of a hub exchange, working in buffers the
 * caller owns. For a query, a header writer lays down the prefix and command, then
 * hub_packet_encrypt pads and enciphers what follows the prefix; hub_packet_wire_length gives the
 * resulting size in advance, for the POST header's content length. For an answer, hub_packet_frame
 * tells where the packet starts and whether it has fully arrived, which must be so before
 * hub_packet_decrypt can work on the body. No state is kept between calls, because the key is
 * derived again from the packet's own first bytes.
 */
#include "engine/net/hub/hub_packet.h"

#include "base/containers/byte_buffer.h"
#include "base/hash/aes.h"
#include "base/hash/md5.h"
#include "base/status.h"
#include "base/text/format.h"

#include <cstring>
#include <string_view>

namespace {

constexpr char kHeaderEnd[] = "\r\n\r\n";
// sizeof counts the terminating zero, so one is taken off: 4 bytes.
constexpr size_t kHeaderEndLength = sizeof kHeaderEnd - 1;

// The per-packet key: MD5 of version and sequence as they stand on the wire.
void set_packet_key(const uint8_t* packet, AesContext* aes)
{
    Md5Context md5;
    md5_init(&md5);
    // Neither direction changes these eight bytes, so the receiver derives the same key from the
    // packet as it arrived.
    md5_update(&md5, packet, HUB_KEY_SOURCE);
    uint8_t key[MD5_DIGEST_BYTES];
    md5_final(&md5, key);
    (void)aes_set_key(aes, sizeof key, key);  // 16 bytes: cannot fail
}

bool has_control(const char* text)
{
    for (const char* c = text; *c != '\0'; ++c) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would
        // count as control bytes.
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F)
            return true;
    }
    return false;
}

}  // namespace

int32_t hub_packet_write_long_header(uint8_t** cursor, int32_t* remaining, uint32_t sequence, uint32_t body_length,
                                     uint16_t command)
{
    // The sign is tested first because a negative count would turn into a huge unsigned one. With
    // the whole header known to fit, the results of the single writes can be dropped.
    if (!(*remaining >= 0 && static_cast<uint32_t>(*remaining) >= HUB_LONG_HEADER))
        return BUFFER_OVERFLOW;
    (void)buffer_set_u32(cursor, remaining, HUB_VERSION_LONG);
    (void)buffer_set_u32(cursor, remaining, sequence);
    (void)buffer_set_u32(cursor, remaining, body_length);
    (void)buffer_set_u32(cursor, remaining, 0);
    (void)buffer_set_u16(cursor, remaining, 0);
    // The fields before it take 4 + 4 + 4 + 4 + 2 bytes, which puts the command at offset 18 and
    // ends the header at 20.
    return buffer_set_u16(cursor, remaining, command);
}

int32_t hub_packet_write_short_header(uint8_t** cursor, int32_t* remaining, uint32_t sequence, uint32_t body_length,
                                      uint8_t command)
{
    if (!(*remaining >= 0 && static_cast<uint32_t>(*remaining) >= HUB_SHORT_HEADER))
        return BUFFER_OVERFLOW;
    (void)buffer_set_u32(cursor, remaining, HUB_VERSION_SHORT);
    (void)buffer_set_u32(cursor, remaining, sequence);
    (void)buffer_set_u32(cursor, remaining, body_length);
    return buffer_set_u8(cursor, remaining, command);
}

int32_t hub_packet_read_prefix(const uint8_t* bytes, uint32_t length, HubPrefix* out)
{
    if (bytes == nullptr || length < HUB_PLAIN_PREFIX)
        return BUFFER_OVERFLOW;
    const uint8_t* cursor = bytes;
    // Counts the prefix, not length, so the three reads use it up exactly; *out is written only
    // after the length check has passed.
    int32_t remaining = HUB_PLAIN_PREFIX;
    HubPrefix p{};
    (void)buffer_get_u32(&cursor, &remaining, &p.version);
    (void)buffer_get_u32(&cursor, &remaining, &p.sequence);
    (void)buffer_get_u32(&cursor, &remaining, &p.body_length);
    *out = p;
    return 0;
}

uint32_t hub_packet_cipher_length(uint32_t plain_body)
{
    // Rounds down to whole blocks and adds one, so there is always room for padding: 0 gives 16, 5
    // gives 16, 16 gives 32.
    return HUB_CIPHER_BLOCK * (plain_body / HUB_CIPHER_BLOCK) + HUB_CIPHER_BLOCK;
}

uint32_t hub_packet_wire_length(uint32_t plain_length)
{
    // A length below the prefix counts as an empty body instead of wrapping around. A 20-byte
    // packet has a body of 8, enciphered to 16, so 28 on the wire.
    uint32_t body = plain_length > HUB_PLAIN_PREFIX ? plain_length - HUB_PLAIN_PREFIX : 0;
    return HUB_PLAIN_PREFIX + hub_packet_cipher_length(body);
}

bool hub_packet_looks_enciphered(uint32_t length)
{
    // The first test keeps the subtraction from wrapping. A bare prefix of 12 passes as well, with
    // zero blocks; hub_packet_decrypt turns that case down itself.
    return length >= HUB_PLAIN_PREFIX && (length - HUB_PLAIN_PREFIX) % HUB_CIPHER_BLOCK == 0;
}

int32_t hub_packet_encrypt(uint8_t* packet, uint32_t* length)
{
    if (packet == nullptr || length == nullptr)
        return -1;
    if (*length < HUB_PLAIN_PREFIX)
        return INVALID_ARGUMENT;
    AesContext aes;
    set_packet_key(packet, &aes);
    uint8_t* body = packet + HUB_PLAIN_PREFIX;
    uint32_t plain = *length - HUB_PLAIN_PREFIX;
    // With a plain body of 20 bytes, whole is 16 and rest is 4; 12 pad bytes of value 12 go in at
    // offset 20, the last block is enciphered at 16, and the packet ends up 12 + 32 = 44 bytes
    // long.
    uint32_t whole = plain - plain % HUB_CIPHER_BLOCK;
    // Each block on its own (no chaining); in place, since a block's output replaces only itself.
    for (uint32_t at = 0; at < whole; at += HUB_CIPHER_BLOCK)
        aes_encrypt_block(&aes, body + at, body + at);
    uint32_t rest = plain - whole;
    uint8_t pad = static_cast<uint8_t>(HUB_CIPHER_BLOCK - rest);
    std::memset(body + plain, pad, pad);
    aes_encrypt_block(&aes, body + whole, body + whole);
    uint32_t enciphered = whole + HUB_CIPHER_BLOCK;
    // The length field lies right behind the key bytes, so rewriting it leaves the key derivable.
    uint8_t* field = packet + HUB_KEY_SOURCE;
    int32_t room = 4;
    (void)buffer_set_u32(&field, &room, enciphered);
    *length = HUB_PLAIN_PREFIX + enciphered;
    return 0;
}

int32_t hub_packet_decrypt(uint8_t* reply, uint32_t* length)
{
    if (reply == nullptr || length == nullptr || !hub_packet_looks_enciphered(*length))
        return 0;
    uint32_t body_length = *length - HUB_PLAIN_PREFIX;
    if (body_length == 0)
        return -1;  // an enciphered body is never empty
    AesContext aes;
    set_packet_key(reply, &aes);
    uint8_t* body = reply + HUB_PLAIN_PREFIX;
    for (uint32_t at = 0; at < body_length; at += HUB_CIPHER_BLOCK)
        aes_decrypt_block(&aes, body + at, body + at);
    // Read as signed, a byte from 0x80 up becomes negative and fails the lower bound.
    int32_t last = static_cast<int8_t>(body[body_length - 1]);
    // By now the body has been deciphered in place, so a failed call leaves the buffer changed but
    // *length as it was. The prefix's body-length field keeps the enciphered length even on
    // success.
    if (last < 1 || last > static_cast<int32_t>(HUB_CIPHER_BLOCK))
        return -1;
    *length = HUB_PLAIN_PREFIX + body_length - static_cast<uint32_t>(last);
    return 0;
}

HubFrame hub_packet_frame(const uint8_t* bytes, uint32_t count, uint32_t limit)
{
    HubFrame f{HUB_FRAME_NEED_HEADER, 0, 0};
    std::string_view seen(reinterpret_cast<const char*>(bytes), bytes != nullptr ? count : 0);
    size_t end = seen.find(kHeaderEnd);
    if (end == std::string_view::npos)
        return f;
    f.header_length = static_cast<uint32_t>(end + kHeaderEndLength);
    HubPrefix prefix{};
    // The marker was found inside the count bytes, so header_length is at most count and the
    // subtraction cannot wrap.
    if (hub_packet_read_prefix(bytes + f.header_length, count - f.header_length, &prefix) != 0) {
        f.state = HUB_FRAME_NEED_PREFIX;
        return f;
    }
    // 64-bit sum: a body length near 2^32 must not wrap into a small total.
    uint64_t total = static_cast<uint64_t>(f.header_length) + HUB_PLAIN_PREFIX + prefix.body_length;
    // A total equal to the limit is accepted. When it is over, f.total stays 0; otherwise it fits
    // 32 bits because limit does.
    if (total > limit) {
        f.state = HUB_FRAME_TOO_LARGE;
        return f;
    }
    f.total = static_cast<uint32_t>(total);
    // With a 100-byte header and a body length of 32 the total is 144, so 120 received bytes still
    // need body and 144 are complete.
    f.state = count >= f.total ? HUB_FRAME_COMPLETE : HUB_FRAME_NEED_BODY;
    return f;
}

int32_t hub_packet_post_header(char* out, size_t size, const char* host, uint16_t port, uint32_t content_length,
                               bool via_gateway)
{
    // The null test has to come before has_control, which reads the text. A CR or LF in the host
    // would end the header line early.
    if (out == nullptr || size == 0 || host == nullptr || has_control(host))
        return -1;
    if (via_gateway)
        return string_format(out, size,
                             "POST http://%s:%u/ HTTP/1.1\r\nX-Online-Host: %s:%u\r\nContent-Length: %u\r\n"
                             "Content-Type: application/octet-stream\r\nConnection: Close\r\nAccept: */*\r\n\r\n",
                             host, static_cast<unsigned>(port), host, static_cast<unsigned>(port), content_length);
    return string_format(out, size,
                         "POST http://%s:%u/ HTTP/1.1\r\nHost: %s:%u\r\nContent-Length: %u\r\n"
                         "Content-Type: application/octet-stream\r\nConnection: Close\r\nUser-Agent: Mozilla/4.0\r\n"
                         "Accept: */*\r\n\r\n",
                         host, static_cast<unsigned>(port), host, static_cast<unsigned>(port), content_length);
}
