// Hub packets against the openssl command line: the key is `openssl md5 -binary` over the first
// eight bytes, the body `openssl enc -aes-128-ecb` with its default padding; bad padding is made
// with `-nopad`. Then the reply framing and the POST header text.
#include "engine/net/hub/hub_packet.h"

#include "base/status.h"
#include "base/text/codec.h"
#include "tests/engine/net/support/servers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::string to_hex(const std::string& bytes)
{
    std::string out(bytes.size() * 2 + 1, '\0');
    EXPECT_EQ(hex_encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out.data(), out.size()), 0);
    out.resize(bytes.size() * 2);
    return out;
}

// The header and body of a plain packet: a long or short header, then body bytes of a pattern.
std::string plain_packet(bool long_form, uint32_t sequence, uint32_t fields)
{
    uint32_t header = long_form ? HUB_LONG_HEADER : HUB_SHORT_HEADER;
    std::string p(header + fields, '\0');
    auto* cursor = reinterpret_cast<uint8_t*>(p.data());
    int32_t room = static_cast<int32_t>(p.size());
    uint32_t body = header + fields - HUB_PLAIN_PREFIX;
    int32_t rc = long_form ? hub_packet_write_long_header(&cursor, &room, sequence, body, 2001)
                           : hub_packet_write_short_header(&cursor, &room, sequence, body, 59);
    EXPECT_EQ(rc, 0);
    std::string tail = pattern_bytes(fields, sequence + fields);
    std::memcpy(p.data() + header, tail.data(), fields);
    return p;
}

struct Oracle {
    TempDir dir;

    std::string run(const std::vector<std::string>& argv)
    {
        std::string out;
        EXPECT_TRUE(run_program(argv, &out)) << argv[0] << " " << argv[1];
        return out;
    }
    std::string key_of(const std::string& packet)
    {
        EXPECT_TRUE(write_file(dir.file("head"), packet.substr(0, HUB_KEY_SOURCE)));
        return run({"openssl", "md5", "-binary", dir.file("head")});
    }
    // The body after the prefix enciphered by openssl (padding on unless no_pad).
    std::string encipher(const std::string& key, const std::string& body, bool no_pad = false)
    {
        EXPECT_TRUE(write_file(dir.file("body"), body));
        std::vector<std::string> argv = {"openssl", "enc", "-aes-128-ecb", "-K", to_hex(key), "-in", dir.file("body")};
        if (no_pad)
            argv.push_back("-nopad");
        return run(argv);
    }
};

uint32_t u32_at(const std::string& bytes, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
    return v;
}

// Enciphers through the engine; the buffer has the 16 bytes of room the call needs.
std::string engine_encrypt(const std::string& plain)
{
    std::vector<uint8_t> buffer(plain.begin(), plain.end());
    buffer.resize(plain.size() + HUB_CIPHER_BLOCK);
    uint32_t length = static_cast<uint32_t>(plain.size());
    EXPECT_EQ(hub_packet_encrypt(buffer.data(), &length), 0);
    return std::string(buffer.begin(), buffer.begin() + length);
}

int32_t engine_decrypt(std::string* reply)
{
    uint32_t length = static_cast<uint32_t>(reply->size());
    int32_t rc = hub_packet_decrypt(reinterpret_cast<uint8_t*>(reply->data()), &length);
    reply->resize(length);
    return rc;
}

}  // namespace

TEST(HubPacket, EncipheredBodyMatchesOpensslAndComesBack)
{
    struct Case {
        bool long_form;
        uint32_t sequence;
        uint32_t fields;      // bytes after the header
        uint32_t wire_body;   // enciphered bytes after the prefix
    };
    const Case cases[] = {
        {true, 0, 0, 16},        // the header rest alone (8 bytes) pads to one block
        {true, 7, 24, 48},       // a plain body of 32 bytes: two blocks and a whole block of 16s
        {true, 1, 53, 64},       // 61 bytes (the BT-hub query): three pad bytes of 3
        {false, 3, 125, 128},    // 126 bytes (the peer query)
        {false, 0xFFFFFFFF, 3, 16},
        {true, 12345, 45, 64},   // 53 bytes
    };
    Oracle oracle;
    for (const Case& c : cases) {
        SCOPED_TRACE("sequence " + std::to_string(c.sequence) + " fields " + std::to_string(c.fields));
        std::string plain = plain_packet(c.long_form, c.sequence, c.fields);
        std::string wire = engine_encrypt(plain);
        ASSERT_EQ(wire.size(), HUB_PLAIN_PREFIX + c.wire_body);
        EXPECT_EQ(hub_packet_wire_length(static_cast<uint32_t>(plain.size())), wire.size());
        EXPECT_EQ(u32_at(wire, 8), c.wire_body);
        EXPECT_EQ(wire.substr(0, 8), plain.substr(0, 8));
        std::string expected = oracle.encipher(oracle.key_of(plain), plain.substr(HUB_PLAIN_PREFIX));
        EXPECT_EQ(to_hex(wire.substr(HUB_PLAIN_PREFIX)), to_hex(expected));

        std::string back = wire;
        ASSERT_EQ(engine_decrypt(&back), 0);
        EXPECT_EQ(back.substr(HUB_PLAIN_PREFIX), plain.substr(HUB_PLAIN_PREFIX));
    }
}

TEST(HubPacket, SequenceChangesTheKey)
{
    std::string a = engine_encrypt(plain_packet(true, 5, 40));
    std::string b = plain_packet(true, 6, 40);
    // Same body bytes under the other sequence number.
    std::string same_body = plain_packet(true, 5, 40);
    std::memcpy(b.data() + HUB_KEY_SOURCE, same_body.data() + HUB_KEY_SOURCE, b.size() - HUB_KEY_SOURCE);
    b = engine_encrypt(b);
    EXPECT_EQ(a.substr(8, 4), b.substr(8, 4));
    EXPECT_NE(a.substr(HUB_PLAIN_PREFIX), b.substr(HUB_PLAIN_PREFIX));
}

// Replies enciphered by openssl without padding, so that the last plain byte is whatever the
// test puts there: only 1..16 is a valid pad; a length that is not 12 + 16n is read as plain.
TEST(HubPacket, DecipheringRepliesAndTheirPadding)
{
    Oracle oracle;
    std::string head = plain_packet(true, 9, 0).substr(0, HUB_PLAIN_PREFIX);
    std::string key = oracle.key_of(head);
    struct Case {
        uint8_t last;
        int32_t rc;
        uint32_t plain_body;  // after the prefix, when deciphered
    };
    const Case cases[] = {{1, 0, 31}, {16, 0, 16}, {5, 0, 27}, {0, -1, 0}, {17, -1, 0}, {0x80, -1, 0}, {0xFF, -1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE("last byte " + std::to_string(c.last));
        std::string body = pattern_bytes(32, c.last);
        body.back() = static_cast<char>(c.last);
        std::string reply = head + oracle.encipher(key, body, true);
        ASSERT_EQ(reply.size(), HUB_PLAIN_PREFIX + 32);
        std::string original = reply;
        EXPECT_EQ(engine_decrypt(&reply), c.rc);
        if (c.rc == 0) {
            ASSERT_EQ(reply.size(), HUB_PLAIN_PREFIX + c.plain_body);
            EXPECT_EQ(reply.substr(HUB_PLAIN_PREFIX), body.substr(0, c.plain_body));
        } else {
            EXPECT_EQ(reply.size(), original.size());
        }
    }

    // 12 + 33 bytes: not the enciphered form; left as it is for the readers.
    std::string plain = head + pattern_bytes(33, 4);
    std::string copy = plain;
    EXPECT_EQ(engine_decrypt(&copy), 0);
    EXPECT_EQ(copy, plain);
    // The prefix alone has no enciphered block to carry a pad.
    std::string bare = head;
    EXPECT_EQ(engine_decrypt(&bare), -1);
    uint32_t length = 0;
    EXPECT_EQ(hub_packet_decrypt(nullptr, &length), 0);
    EXPECT_EQ(hub_packet_encrypt(nullptr, &length), -1);
}

TEST(HubPacket, ReplyFraming)
{
    // Twelve plain bytes announcing a body of 20.
    std::string prefix = plain_packet(false, 1, 0).substr(0, 8) + std::string("\x14\0\0\0", 4);
    const std::string header = "HTTP/1.1 200 OK\r\nContent-Length: 32\r\n\r\n";
    const uint32_t total = static_cast<uint32_t>(header.size() + 12 + 20);
    struct Case {
        std::string bytes;
        uint32_t limit;
        int32_t state;
        uint32_t total;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\n", HUB_REPLY_LIMIT, HUB_FRAME_NEED_HEADER, 0},
        {header + prefix.substr(0, 11), HUB_REPLY_LIMIT, HUB_FRAME_NEED_PREFIX, 0},
        {header + prefix, HUB_REPLY_LIMIT, HUB_FRAME_NEED_BODY, total},
        {header + prefix + std::string(20, 'x'), HUB_REPLY_LIMIT, HUB_FRAME_COMPLETE, total},
        {header + prefix + std::string(25, 'x'), HUB_REPLY_LIMIT, HUB_FRAME_COMPLETE, total},  // surplus ignored
        {header + prefix, total - 1, HUB_FRAME_TOO_LARGE, 0},
        // A body length near 2^32 must not wrap into a small total.
        {header + prefix.substr(0, 8) + std::string("\xFF\xFF\xFF\xFF", 4), HUB_REPLY_LIMIT, HUB_FRAME_TOO_LARGE, 0},
    };
    for (const Case& c : cases) {
        HubFrame f = hub_packet_frame(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                      static_cast<uint32_t>(c.bytes.size()), c.limit);
        EXPECT_EQ(f.state, c.state) << c.bytes.size();
        EXPECT_EQ(f.total, c.total) << c.bytes.size();
        if (c.state != HUB_FRAME_NEED_HEADER) {
            EXPECT_EQ(f.header_length, header.size());
        }
    }
}

TEST(HubPacket, PostHeaderBothForms)
{
    char text[1024];
    int32_t n = hub_packet_post_header(text, sizeof text, "127.0.0.1", 3076, 60, false);
    EXPECT_EQ(std::string(text, n),
              "POST http://127.0.0.1:3076/ HTTP/1.1\r\nHost: 127.0.0.1:3076\r\nContent-Length: 60\r\n"
              "Content-Type: application/octet-stream\r\nConnection: Close\r\nUser-Agent: Mozilla/4.0\r\n"
              "Accept: */*\r\n\r\n");
    n = hub_packet_post_header(text, sizeof text, "hub.test", 80, 76, true);
    EXPECT_EQ(std::string(text, n),
              "POST http://hub.test:80/ HTTP/1.1\r\nX-Online-Host: hub.test:80\r\nContent-Length: 76\r\n"
              "Content-Type: application/octet-stream\r\nConnection: Close\r\nAccept: */*\r\n\r\n");
    EXPECT_EQ(hub_packet_post_header(text, sizeof text, "evil\r\nX: y", 80, 1, false), -1);
    EXPECT_EQ(hub_packet_post_header(nullptr, 10, "h", 80, 1, false), -1);
    // Content length for a plain body of L bytes after the prefix: 12 + 16 (L div 16) + 16.
    EXPECT_EQ(hub_packet_wire_length(12 + 32), 60u);
    EXPECT_EQ(hub_packet_wire_length(12 + 61), 76u);
}
