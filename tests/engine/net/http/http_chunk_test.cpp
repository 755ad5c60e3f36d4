#include "engine/net/http/http_chunk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Decodes `wire` cut into receives at the given sizes; answers the data, or "error".
std::string decode_in_pieces(const std::string& wire, size_t piece, bool* done)
{
    HttpChunkState s;
    http_chunk_reset(&s);
    std::string data;
    for (size_t at = 0; at < wire.size(); at += piece) {
        std::vector<uint8_t> bytes(wire.begin() + static_cast<long>(at),
                                   wire.begin() + static_cast<long>(std::min(wire.size(), at + piece)));
        size_t n = 0;
        if (http_chunk_decode(&s, bytes.data(), bytes.size(), &n) != 0)
            return "error";
        data.append(reinterpret_cast<const char*>(bytes.data()), n);
    }
    *done = s.phase == HTTP_CHUNK_DONE;
    return data;
}

TEST(HttpChunk, DecodesAtEveryCut)
{
    struct Case {
        std::string wire;
        std::string data;
        bool done;
    };
    const Case cases[] = {
        // RFC 9112 style: sizes in either case, an extension, a trailer after the last chunk.
        {"4\r\nWiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\n\r\n", "Wikipedia in\r\n\r\nchunks.", true},
        {"1a;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nExpires: x\r\n\r\n", "abcdefghijklmnopqrstuvwxyz", true},
        {"00000000003\r\nabc\r\n0\r\n\r\nHTTP/1.1 200 OK", "abc", true},  // 11 digits; bytes after the end dropped
        {"3\r\nabc\r\n", "abc", false},                                     // body not ended yet
        {"3\nabc\n0\n\n", "abc", true},                                    // bare line feeds
        {"000000000003\r\nabc\r\n0\r\n\r\n", "error", false},              // 12 digits
        {"\r\nabc", "error", false},                                        // no digit
        {"3\r\nabcd\r\n", "error", false},                                  // data longer than its size
        {"g\r\n", "error", false},
    };
    for (const Case& c : cases) {
        for (size_t piece : {c.wire.size(), size_t{1}, size_t{2}, size_t{7}}) {
            bool done = false;
            EXPECT_EQ(decode_in_pieces(c.wire, piece, &done), c.data) << c.wire << " in pieces of " << piece;
            if (c.data != "error") {
                EXPECT_EQ(done, c.done) << c.wire;
            }
        }
    }
}

}  // namespace
