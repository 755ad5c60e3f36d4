// The streaming bencode reader: values, their errors and window independence. Each case is
// parsed through windows of every size from 16 to 48 bytes (so elements start and end at every
// window boundary) and through the default 1024-byte window; all must agree.
#include "engine/bt/torrent.h"
#include "tests/engine/bt/support/parser_fixture.h"
#include "tests/engine/bt/support/seed_build.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Outcome of one parse. Equality covers both members, so two windows that agree on the status but
// rebuild different values still count as a mismatch. A failed parse leaves encoded empty, which
// is why failing cases expect "".
struct Parsed {
    int32_t rc;
    std::string encoded;  // the value written back in bencode form when rc is 0
    bool operator==(const Parsed&) const = default;
};

// Lets gtest print the status and text when an assertion on Parsed fails.
std::ostream& operator<<(std::ostream& os, const Parsed& p)
{
    return os << "{" << p.rc << ", \"" << p.encoded << "\"}";
}

class BencodeTest : public ParserTest {
protected:
    // Runs one value through a fresh reader: open, parse, write back, free. It returns a value, so
    // its checks are EXPECT; the ASSERT macros only work in functions returning void. The window
    // buffer is declared before the reader and outlives it.
    Parsed parse(const std::string& text, uint32_t window)
    {
        std::vector<uint8_t> buffer(window);
        TorrentReader* reader = nullptr;
        EXPECT_EQ(torrent_reader_create(&parser, buffer.data(), window, 0, &reader), 0);
        // A refused open becomes the result and the parse is skipped, so callers see open errors
        // and parse errors the same way.
        Parsed out{torrent_reader_open_memory(reader, seed_bytes(text), text.size()), ""};
        BencodeNode* node = nullptr;
        if (out.rc == 0)
            out.rc = torrent_parse_value(reader, &node);
        if (out.rc == 0) {
            // The written form can be shorter than the input, as i007e (5 bytes) comes back as i7e
            // (3 bytes). The 16 extra bytes are slack.
            std::vector<char> encoded(text.size() + 16);
            size_t used = 0;
            EXPECT_EQ(torrent_node_encode(node, encoded.data(), encoded.size(), &used), 0);
            out.encoded.assign(encoded.data(), used);
        } else {
            // A failed parse must hand back no partial value, so on this path the free below
            // receives null.
            EXPECT_EQ(node, nullptr);
        }
        torrent_node_free(node);
        torrent_reader_destroy(reader);
        return out;
    }

    // The same answer through every small window and the default one.
    void expect_everywhere(const std::string& text, const Parsed& expected)
    {
        // A failed ASSERT leaves only this helper, so a caller looping over cases goes on to the
        // next one. The text is cut to 80 characters to keep messages for long inputs readable.
        for (uint32_t window = TORRENT_MIN_WINDOW; window <= 48; ++window)
            ASSERT_EQ(parse(text, window), expected) << "window " << window << " text " << text.substr(0, 80);
        ASSERT_EQ(parse(text, TORRENT_DEFAULT_WINDOW), expected) << text.substr(0, 80);
    }
};

TEST_F(BencodeTest, ValuesAndTheirErrors)
{
    // Longer than even the 1024-byte window, so the string has to be gathered over several
    // refills.
    const std::string long_text(3000, 'q');
    // More digits than the 20 of the largest 64-bit value, and more than a 16-byte window holds.
    // It serves both as an integer and as a string length.
    const std::string digits25(25, '1');
    // Several numbers are chosen to expose wraparound: 18446744073709551617 is 2^64 + 1 and would
    // wrap to 1, making "1:x" a valid string, while 4294967296 would wrap to 0 in 32 bits. A wrong
    // character inside a number gives INVALID_ARGUMENT; truncation and overflow give
    // BT_ERR_INVALID_SEED.
    struct Case {
        std::string text;
        int32_t rc;
        std::string encoded;
    } cases[] = {
        // integers
        {"i42e", 0, "i42e"},
        {"i0e", 0, "i0e"},
        {"i007e", 0, "i7e"},
        {"i18446744073709551615e", 0, "i18446744073709551615e"},
        {"i18446744073709551616e", BT_ERR_INVALID_SEED, ""},  // beyond 64 bits
        {"i99999999999999999999e", BT_ERR_INVALID_SEED, ""},
        {"i" + digits25 + "e", BT_ERR_INVALID_SEED, ""},
        {"i-5e", INVALID_ARGUMENT, ""},
        {"ie", INVALID_ARGUMENT, ""},
        {"i1x2e", INVALID_ARGUMENT, ""},
        {"i+3e", INVALID_ARGUMENT, ""},
        {"i12", BT_ERR_INVALID_SEED, ""},  // truncated
        // strings
        {"4:spam", 0, "4:spam"},
        {"0:", 0, "0:"},
        {"3000:" + long_text, 0, "3000:" + long_text},
        {"5:spam", BT_ERR_INVALID_SEED, ""},           // longer than the seed
        {"4294967295:abc", BT_ERR_INVALID_SEED, ""},   // longer than the seed
        {"4294967296:abc", BT_ERR_INVALID_SEED, ""},   // beyond 32 bits
        {"18446744073709551617:x", BT_ERR_INVALID_SEED, ""},
        {"4x:spam", INVALID_ARGUMENT, ""},
        {"4", BT_ERR_INVALID_SEED, ""},
        {digits25 + ":x", BT_ERR_INVALID_SEED, ""},
        // lists
        {"le", 0, "le"},
        {"l4:spami7elee", 0, "l4:spami7elee"},
        {"l", BT_ERR_INVALID_SEED, ""},
        {"l4:spam", BT_ERR_INVALID_SEED, ""},
        {"lxe", BT_ERR_INVALID_SEED, ""},
        // dictionaries: kept in key order whatever the order in the seed
        {"de", 0, "de"},
        {"d3:cow3:moo4:spam4:eggse", 0, "d3:cow3:moo4:spam4:eggse"},
        {"d4:spam4:eggs3:cow3:mooe", 0, "d3:cow3:moo4:spam4:eggse"},
        {"d1:ai1e1:ai2ee", MAP_DUPLICATE_KEY, ""},
        {"di1ei2ee", BT_ERR_INVALID_SEED, ""},  // a key that is not a string
        {"dl1:ae1:be", BT_ERR_INVALID_SEED, ""},
        {"d1:ae", BT_ERR_INVALID_SEED, ""},     // a key without a value
        {"d1:a", BT_ERR_INVALID_SEED, ""},
        {"d1:ai1e", BT_ERR_INVALID_SEED, ""},
        // other bytes
        {"x", BT_ERR_INVALID_SEED, ""},
        {"e", BT_ERR_INVALID_SEED, ""},
        {"-1:a", BT_ERR_INVALID_SEED, ""},
        // trailing bytes after the first value are not read
        {"i1ejunk", 0, "i1e"},
    };
    for (const Case& c : cases)
        expect_everywhere(c.text, Parsed{c.rc, c.encoded});
}

TEST_F(BencodeTest, StringsKeepTheirBytesAndATerminator)
{
    // Joined from pieces because a plain literal would end at the zero byte.
    std::string bytes = std::string("4:sp") + '\0' + "m";
    uint8_t window[16];
    TorrentReader* reader = nullptr;
    ASSERT_EQ(torrent_reader_create(&parser, window, sizeof window, 0, &reader), 0);
    ASSERT_EQ(torrent_reader_open_memory(reader, seed_bytes(bytes), bytes.size()), 0);
    BencodeNode* node = nullptr;
    ASSERT_EQ(torrent_parse_value(reader, &node), 0);
    ASSERT_EQ(node->kind, BENCODE_STRING);
    EXPECT_EQ(node->string.length, 4u);
    // Reads one byte past the length of 4 to check the terminator; the embedded zero must not
    // shorten the string.
    EXPECT_EQ(std::string(node->string.bytes, 5), std::string("sp\0m", 4) + '\0');
    // Two bytes of "4:" plus four of content.
    EXPECT_EQ(node->string.encoded_length, 6u);
    torrent_node_free(node);
    torrent_reader_destroy(reader);
}

TEST_F(BencodeTest, NestingIsBounded)
{
    // nest(2) gives "llee".
    auto nest = [](size_t levels) { return std::string(levels, 'l') + std::string(levels, 'e'); };
    expect_everywhere(nest(TORRENT_MAX_NESTING), Parsed{0, nest(TORRENT_MAX_NESTING)});
    expect_everywhere(nest(TORRENT_MAX_NESTING + 1), Parsed{BT_ERR_INVALID_SEED, ""});
    // A small seed that would otherwise recurse a million levels deep.
    EXPECT_EQ(parse(std::string(1000000, 'l'), TORRENT_DEFAULT_WINDOW).rc, BT_ERR_INVALID_SEED);
    // The same through dictionaries, each being the value of key "a" in the one before. None is
    // closed, so truncation would give the same status; what matters is that the call returns
    // without exhausting the stack.
    std::string dicts;
    for (int i = 0; i < 100000; ++i)
        dicts += "d1:a";
    EXPECT_EQ(parse(dicts, TORRENT_DEFAULT_WINDOW).rc, BT_ERR_INVALID_SEED);
}

TEST_F(BencodeTest, ReaderRefusals)
{
    uint8_t window[16];
    TorrentReader* reader = nullptr;
    EXPECT_EQ(torrent_reader_create(&parser, window, 15, 0, &reader), BT_ERR_READ_WINDOW_TOO_SMALL);
    EXPECT_EQ(reader, nullptr);
    ASSERT_EQ(torrent_reader_create(&parser, window, 16, 0, &reader), 0);
    EXPECT_EQ(torrent_reader_open_memory(reader, window, 0), BT_ERR_INVALID_SEED);
    // Only the claimed length is 4 GiB, one more than 32 bits can hold. The array has 16 bytes, so
    // the refusal must come before any copying.
    EXPECT_EQ(torrent_reader_open_memory(reader, window, size_t{1} << 32), BT_ERR_SEED_FILE_TOO_LARGE);
    // Nothing to read: the next value is missing.
    BencodeNode* node = nullptr;
    EXPECT_EQ(torrent_parse_value(reader, &node), BT_ERR_INVALID_SEED);
    torrent_reader_destroy(reader);

    // A seed already whole in the window needs no source.
    std::string text = "l1:ai2ee";
    std::vector<uint8_t> held(text.begin(), text.end());
    // Pads the 8 bytes of text to the minimum window size. The reader is told that only those 8
    // are filled, so the padding is not seed data.
    held.resize(16);
    ASSERT_EQ(torrent_reader_create(&parser, held.data(), 16, static_cast<uint32_t>(text.size()), &reader), 0);
    ASSERT_EQ(torrent_parse_value(reader, &node), 0);
    EXPECT_EQ(node->kind, BENCODE_LIST);
    EXPECT_EQ(list_size(&node->list), 2u);
    torrent_node_free(node);
    torrent_reader_destroy(reader);

    BencodeNode* value = nullptr;
    // A null dictionary is an error, unlike a missing key, which returns 0 and a null node.
    EXPECT_EQ(torrent_dict_get(nullptr, "a", &value), INVALID_ARGUMENT);
}

TEST_F(BencodeTest, DictionaryLookupIsByWholeKey)
{
    // Each key is a prefix of the next, so comparing only the shorter length would find the wrong
    // entry.
    std::string text = bd({{"inf", bi(1)}, {"info", bi(2)}, {"infos", bi(3)}});
    std::vector<uint8_t> window(64);
    TorrentReader* reader = nullptr;
    ASSERT_EQ(torrent_reader_create(&parser, window.data(), 64, 0, &reader), 0);
    ASSERT_EQ(torrent_reader_open_memory(reader, seed_bytes(text), text.size()), 0);
    BencodeNode* dict = nullptr;
    ASSERT_EQ(torrent_parse_value(reader, &dict), 0);
    for (auto [key, value] : {std::pair{"inf", 1}, {"info", 2}, {"infos", 3}}) {
        BencodeNode* found = nullptr;
        ASSERT_EQ(torrent_dict_get(dict, key, &found), 0);
        ASSERT_NE(found, nullptr) << key;
        EXPECT_EQ(found->integer.value, static_cast<uint64_t>(value));
    }
    BencodeNode* found = nullptr;
    // "in" is a prefix of all three keys yet matches none. Status 0 does not mean found; callers
    // have to test the node.
    EXPECT_EQ(torrent_dict_get(dict, "in", &found), 0);
    EXPECT_EQ(found, nullptr);
    // Nodes returned by the lookup still belong to the dictionary, so only the dictionary is
    // freed.
    torrent_node_free(dict);
    torrent_reader_destroy(reader);
}

}  // namespace
