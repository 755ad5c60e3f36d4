// Hex, base32 and base64: the rules of each codec on small cases, then agreement with the
// coreutils tools (base64, base32) and xxd, run on random data at test time.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/status.h"
#include "base/text/codec.h"

namespace {

std::vector<uint8_t> bytes_of(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// ---- hex ----------------------------------------------------------------------------------

TEST(Hex, EncodeWritesWholePairsOnly)
{
    // The buffer has one byte more than the four digits need, so the '#' left in it shows where
    // writing stopped.
    const uint8_t in[] = {0x0A, 0xFF};
    char out[5];
    memset(out, '#', sizeof out);
    EXPECT_EQ(hex_encode(in, 2, out, 4), 0);
    EXPECT_EQ(std::string(out, 5), "0AFF#");  // no terminator
    memset(out, '#', sizeof out);
    // Room for three characters holds one whole pair. The status is still 0, so a caller can't
    // tell from it that the second byte was left out.
    EXPECT_EQ(hex_encode(in, 2, out, 3), 0);
    EXPECT_EQ(std::string(out, 3), "0A#");
    // Null pointers pass with a length of 0; the same null input with a length of 2 is refused.
    EXPECT_EQ(hex_encode(nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(hex_encode(nullptr, 2, out, 4), INVALID_ARGUMENT);
}

TEST(Hex, DecodeCases)
{
    // out_len is the room given to the decoder and, in the rows that succeed, also the number of
    // bytes expected. In "ABC" the pair AB gives 0xAB and the lone C becomes the high half of a
    // second byte, 0xC0, which is why a room of 1 fails.
    struct Case {
        const char* text;
        size_t out_len;
        int32_t status;
        std::vector<uint8_t> out;  // expected bytes (on success)
    } cases[] = {
        {"0a", 1, 0, {0x0A}},
        {"0AfF", 2, 0, {0x0A, 0xFF}},
        {"G", 1, -1, {}},
        {"g0", 1, -1, {}},
        {"/0", 1, -1, {}},
        {":", 1, 0, {0x90}},         // ':' to '@' read as 9
        {"0@", 1, 0, {0x09}},
        {"ABC", 2, 0, {0xAB, 0xC0}},  // odd length: a last half byte
        {"ABC", 1, -1, {}},           // ... which needs room too
        {"ABCD", 1, -1, {}},
        {"", 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The extra byte is a guard: it must still be 0xEE after failures as well as successes. It
        // also gives the decoder a real address when out_len is 0.
        std::vector<uint8_t> out(c.out_len + 1, 0xEE);
        EXPECT_EQ(hex_decode(c.text, strlen(c.text), out.data(), c.out_len), c.status);
        if (c.status == 0) {
            EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + c.out.size()), c.out);
        }
        EXPECT_EQ(out[c.out_len], 0xEE) << "wrote past the output";
    }
}

// A failed decode is not rolled back. The pair 12 is stored before the x is met, so after -1 the
// start of the buffer may have changed while the rest has not.
TEST(Hex, DecodeStopsAtTheFirstBadCharacter)
{
    uint8_t out[3] = {0xEE, 0xEE, 0xEE};
    EXPECT_EQ(hex_decode("12x456", 6, out, 3), -1);
    EXPECT_EQ(out[0], 0x12);
    EXPECT_EQ(out[1], 0xEE);
    EXPECT_EQ(out[2], 0xEE);
}

// ---- base32 -------------------------------------------------------------------------------

TEST(Base32, DecodeCases)
{
    // Each character carries 5 bits and only whole bytes come out: "ME" has 10 bits, giving one
    // byte with 2 bits dropped, and "M" has 5, giving none. The rows with bad characters or
    // padding have room for 5 bytes, so it is the text that makes them fail, not the room.
    struct Case {
        const char* text;
        size_t out_len;
        int32_t status;
        std::string out;
    } cases[] = {
        {"MFRGGZDF", 5, 0, "abcde"},
        {"mfrggzdf", 5, 0, "abcde"},
        {"MFRGGZA", 4, 0, "abcd"},  // 35 bits: 4 bytes, 3 bits dropped
        {"ME", 1, 0, "a"},
        {"M", 0, 0, ""},
        {"MFRGGZDF", 4, -1, ""},    // output too short
        {"ME======", 5, -1, ""},    // padding is not accepted
        {"MFRG1ZDF", 5, -1, ""},    // 1 and 8 are not base32 digits
        {"MFRG8ZDF", 5, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<uint8_t> out(c.out_len + 1, 0xEE);
        EXPECT_EQ(base32_decode(c.text, strlen(c.text), out.data(), c.out_len), c.status);
        if (c.status == 0) {
            EXPECT_EQ(std::string(out.begin(), out.begin() + c.out.size()), c.out);
        }
        EXPECT_EQ(out[c.out_len], 0xEE) << "wrote past the output";
    }
}

TEST(Base32, TwentyByteHashFromThirtyTwoCharacters)
{
    // The AICH hash of an ed2k link: 32 characters, 160 bits, no padding.
    const std::string text = "KRUGKIDROVUWG2ZAMJZG653OEBTG66BA";
    uint8_t out[20];
    ASSERT_EQ(base32_decode(text.data(), text.size(), out, sizeof out), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 20), "The quick brown fox ");
    // 33 characters would be 165 bits, still 20 whole bytes, so the refusal comes from the '=' and
    // not from a lack of room.
    std::string padded = text + "=";
    EXPECT_EQ(base32_decode(padded.c_str(), padded.size(), out, sizeof out), -1);
}

// ---- base64 -------------------------------------------------------------------------------

TEST(Base64, DecodeCases)
{
    // Every row succeeds, even the malformed ones, as the decoder is lenient. In "QU*D" the digits
    // are 16, 20, 0 and 3, whose 24 bits read 41 40 03. A lone "Q" has only 6 bits and gives no
    // byte.
    struct Case {
        const char* text;
        std::string out;
    } cases[] = {
        {"QUJD", "ABC"},
        {"QQ", "A"},
        {"QQ==", "A"},
        {"QUI=", "AB"},
        {"QUJDRA==QUJD", "ABCD"},     // the first '=' ends the data
        {"QU*D", "A\x40\x03"},         // outside the alphabet counts as 0
        {"Q", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t out[16];
        // Filled with a value other than 0, so the terminator checked below must have been written
        // by the decoder.
        memset(out, 0xEE, sizeof out);
        // No row decodes to 99 bytes, so a length left unset would be noticed, also where 0 is
        // expected.
        size_t decoded = 99;
        ASSERT_EQ(base64_decode(c.text, out, sizeof out, &decoded), 0);
        EXPECT_EQ(decoded, c.out.size());
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), decoded), c.out);
        EXPECT_EQ(out[decoded], 0) << "terminator";
    }
}

TEST(Base64, DecodeLimitsAndRoom)
{
    uint8_t out[400];
    // 511 characters hold 383 whole bytes, and 512 hold 384. Either fits in out with its
    // terminator, so the second call fails on the length of the text alone.
    std::string longest(511, 'Q');
    EXPECT_EQ(base64_decode(longest.c_str(), out, sizeof out, nullptr), 0);
    std::string too_long(512, 'Q');
    EXPECT_EQ(base64_decode(too_long.c_str(), out, sizeof out, nullptr), -1);
    EXPECT_EQ(base64_decode(nullptr, out, sizeof out, nullptr), -1);
    EXPECT_EQ(base64_decode("QUJD", nullptr, 4, nullptr), INVALID_ARGUMENT);

    // Still 0xEE after the refusal: the room is checked before the first byte is written.
    memset(out, 0xEE, 4);
    EXPECT_EQ(base64_decode("QUJD", out, 3, nullptr), BUFFER_OVERFLOW);  // no room for the NUL
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_EQ(base64_decode("QUJD", out, 4, nullptr), 0);
}

TEST(Base64, EncodeWrapsBeforeColumn77)
{
    // 57 bytes are 19 groups of 3 and fill one line of 76 characters. The 58th byte opens a second
    // line: 76, a line feed and 4 more make 81.
    std::string in57(57, 'x'), in58(58, 'x');
    char out[200];
    ASSERT_EQ(base64_encode(in57.c_str(), out, sizeof out), 0);
    EXPECT_EQ(strlen(out), 76u);
    EXPECT_EQ(strchr(out, '\n'), nullptr);

    ASSERT_EQ(base64_encode(in58.c_str(), out, sizeof out), 0);
    ASSERT_EQ(strlen(out), 81u);
    EXPECT_EQ(out[76], '\n');
    EXPECT_STREQ(out + 77, "eA==");

    // The sizes count the terminator, so even an empty input needs 1. That leaves 0 free to report
    // a length whose encoded size can't be represented.
    EXPECT_EQ(base64_encoded_size(57, true), 77u);
    EXPECT_EQ(base64_encoded_size(58, true), 82u);
    EXPECT_EQ(base64_encoded_size(58, false), 81u);
    EXPECT_EQ(base64_encoded_size(0, true), 1u);
    EXPECT_EQ(base64_encoded_size(SIZE_MAX, false), 0u);
}

TEST(Base64, UnwrappedEncodingForHeaders)
{
    // A credential longer than 57 bytes stays on one line, as an HTTP header must.
    std::string cred = "a-rather-long-user-name@example.org:and-a-long-password-too!";
    // A credential of 57 bytes or fewer would stay on one line with the wrapping encoder too and
    // prove nothing.
    ASSERT_GT(cred.size(), 57u);
    std::vector<char> out(base64_encoded_size(cred.size(), false));
    // The temporary vector from bytes_of lives until the end of this statement, so its pointer is
    // valid for the whole call.
    ASSERT_EQ(base64_encode_unwrapped(bytes_of(cred).data(), cred.size(), out.data(), out.size()), 0);
    EXPECT_EQ(strchr(out.data(), '\n'), nullptr);
    EXPECT_EQ(strlen(out.data()), out.size() - 1);

    // The example credential of RFC 7617.
    char basic[64];
    std::string aladdin = "Aladdin:open sesame";
    ASSERT_EQ(base64_encode_unwrapped(bytes_of(aladdin).data(), aladdin.size(), basic, sizeof basic), 0);
    EXPECT_STREQ(basic, "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    // basic still holds the previous text, so the empty string below shows that a terminator is
    // written for empty input.
    EXPECT_EQ(base64_encode_unwrapped(nullptr, 0, basic, sizeof basic), 0);
    EXPECT_STREQ(basic, "");
}

TEST(Base64, EncodeRefusesWithoutWritingAnything)
{
    char out[8];
    memset(out, '#', sizeof out);
    EXPECT_EQ(base64_encode("ABCD", out, 8), BUFFER_OVERFLOW);  // needs 9
    EXPECT_EQ(out[0], '#');
    // 3 bytes become 4 characters and a terminator, so 4 is one short; the call with a room of 5
    // below just fits.
    EXPECT_EQ(base64_encode_unwrapped(reinterpret_cast<const uint8_t*>("ABC"), 3, out, 4), BUFFER_OVERFLOW);
    EXPECT_EQ(out[0], '#');
    EXPECT_EQ(base64_encode(nullptr, out, 8), -1);
    EXPECT_EQ(base64_encode("A", nullptr, 8), -1);
    EXPECT_EQ(base64_encode_unwrapped(nullptr, 3, out, 8), INVALID_ARGUMENT);
    EXPECT_EQ(base64_encode("ABC", out, 5), 0);
    EXPECT_STREQ(out, "QUJD");
}

// ---- agreement with the system tools --------------------------------------------------------

std::string without(std::string s, char drop)
{
    // s is a copy, so the caller's text keeps its dropped characters.
    s.erase(std::remove(s.begin(), s.end(), drop), s.end());
    return s;
}

// Random inputs of lengths around every codec's group size and line width, each in its own file
// for the tools to read. The largest still encodes to base64 text under 512 characters.
class ToolFixture : public ::testing::Test {
protected:
    // 57 and 114 bytes fill one and two base64 lines exactly. 381 bytes make 508 characters; 382
    // would make 512, which base64_decode refuses.
    static constexpr size_t kLengths[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,   9,   10,  15,  19, 20,
                                          21, 55, 56, 57, 58, 59, 60, 113, 114, 115, 200, 380, 381};

    void SetUp() override
    {
        std::string templ = ::testing::TempDir() + "codec_XXXXXX";
        // mkdtemp replaces the X's in place, so it needs a writable, terminated buffer.
        std::vector<char> dir(templ.begin(), templ.end());
        dir.push_back('\0');
        ASSERT_NE(mkdtemp(dir.data()), nullptr);
        dir_ = dir.data();
    }

    void TearDown() override
    {
        // The files go first because rmdir removes only an empty directory.
        for (const std::string& f : files_) unlink(f.c_str());
        rmdir(dir_.c_str());
    }

    // Fills the inputs with random bytes (1 to 255 when `no_nul`) and writes their files.
    void make_inputs(uint32_t seed, bool no_nul)
    {
        // The same seed gives the same bytes on every run, so a failure can be repeated.
        std::mt19937 rng(seed);
        // files_ is not cleared, so this is called once per test; a second call would list the
        // same paths twice and put files_ out of step with inputs_.
        inputs_.clear();
        for (size_t len : kLengths) {
            std::vector<uint8_t> data(len);
            for (auto& b : data) b = static_cast<uint8_t>(no_nul ? 1 + rng() % 255 : rng());
            std::string path = dir_ + "/" + std::to_string(inputs_.size());
            FILE* f = fopen(path.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            // An empty vector may have a null data pointer, so nothing is written; the empty file
            // still exists for the tools.
            if (len != 0) {
                EXPECT_EQ(fwrite(data.data(), 1, len, f), len);
            }
            fclose(f);
            files_.push_back(path);
            inputs_.push_back(std::move(data));
        }
    }

    // Runs the shell `command` once per input, its first program reading the input file; returns
    // the output of each run. One shell runs them all.
    std::vector<std::string> tool(const std::string& command)
    {
        // The marker begins with its own line feed, so one printed by the tool stays in the
        // output: "QQ==", its line feed and the marker give back "QQ==" with the line feed. '#' is
        // in none of the encoded alphabets, so the data can't imitate it.
        static const std::string kEnd = "\n#end-of-output#\n";
        std::string line = "for f in";
        for (const std::string& f : files_) line += " '" + f + "'";
        // The redirection stands before the command so that in a pipeline it feeds the first
        // program; placed at the end it would feed tr instead of base32.
        line += "; do < \"$f\" " + command + "; printf '\\n#end-of-output#\\n'; done";
        std::vector<std::string> outputs;
        FILE* pipe = popen(line.c_str(), "r");
        if (pipe == nullptr) {
            ADD_FAILURE() << "cannot run " << command;
            return outputs;
        }
        std::string all;
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) all.append(chunk, n);
        EXPECT_EQ(pclose(pipe), 0) << command;
        for (size_t at = 0, end; (end = all.find(kEnd, at)) != std::string::npos; at = end + kEnd.size())
            outputs.push_back(all.substr(at, end - at));
        EXPECT_EQ(outputs.size(), inputs_.size()) << command;
        // Keeps every index of inputs_ valid in the callers after a count mismatch, as the check
        // above doesn't stop the test.
        outputs.resize(inputs_.size());
        return outputs;
    }

    std::string dir_;
    // files_[i] holds the bytes of inputs_[i], and entry i of a tool's outputs belongs to both.
    std::vector<std::string> files_;
    std::vector<std::vector<uint8_t>> inputs_;
};

TEST_F(ToolFixture, HexMatchesXxd)
{
    make_inputs(7, false);
    auto upper = tool("xxd -p -u");
    auto lower = tool("xxd -p");
    for (size_t i = 0; i < inputs_.size(); ++i) {
        const auto& data = inputs_[i];
        SCOPED_TRACE(data.size());
        // Exactly two digits per byte, as hex_encode adds no terminator.
        std::string ours(2 * data.size(), '\0');
        ASSERT_EQ(hex_encode(data.data(), data.size(), ours.data(), ours.size()), 0);
        // xxd breaks long output into lines, which hex_encode does not.
        EXPECT_EQ(ours, without(upper[i], '\n'));
        std::string text = without(lower[i], '\n');
        std::vector<uint8_t> back(data.size());
        ASSERT_EQ(hex_decode(text.data(), text.size(), back.data(), back.size()), 0);
        EXPECT_EQ(back, data);
    }
}

TEST_F(ToolFixture, Base32MatchesCoreutils)
{
    make_inputs(32, false);
    auto upper = tool("base32 -w0");
    auto lower = tool("base32 -w0 | tr A-Z a-z");
    for (size_t i = 0; i < inputs_.size(); ++i) {
        const auto& data = inputs_[i];
        SCOPED_TRACE(data.size());
        // Our decoder takes the text without its '=' padding, in either case.
        for (const std::string& t : {without(upper[i], '='), without(lower[i], '=')}) {
            // The exact size is enough without padding: 1 byte encodes to 2 characters, whose 10
            // bits decode to 1 byte again.
            std::vector<uint8_t> back(data.size());
            ASSERT_EQ(base32_decode(t.data(), t.size(), back.data(), back.size()), 0) << t;
            EXPECT_EQ(back, data);
        }
    }
}

TEST_F(ToolFixture, Base64MatchesCoreutils)
{
    make_inputs(64, false);
    auto one_line = tool("base64 -w0");
    for (size_t i = 0; i < inputs_.size(); ++i) {
        const auto& data = inputs_[i];
        SCOPED_TRACE(data.size());
        std::vector<char> ours(base64_encoded_size(data.size(), false));
        ASSERT_EQ(base64_encode_unwrapped(data.data(), data.size(), ours.data(), ours.size()), 0);
        EXPECT_EQ(std::string(ours.data()), one_line[i]);

        // One byte more for the terminator the decoder adds; it is cut off again before the
        // comparison.
        std::vector<uint8_t> back(data.size() + 1);
        size_t decoded = 0;
        ASSERT_EQ(base64_decode(one_line[i].c_str(), back.data(), back.size(), &decoded), 0);
        EXPECT_EQ(decoded, data.size());
        back.resize(data.size());
        EXPECT_EQ(back, data);
    }
}

TEST_F(ToolFixture, WrappedBase64MatchesCoreutilsLines)
{
    // The wrapping encoder takes a string, so no NUL bytes; base64 writes lines of 76 characters
    // by default and ends the last line with a line feed as well.
    make_inputs(76, true);
    auto wrapped = tool("base64");
    for (size_t i = 0; i < inputs_.size(); ++i) {
        std::string text(inputs_[i].begin(), inputs_[i].end());
        SCOPED_TRACE(text.size());
        std::vector<char> ours(base64_encoded_size(text.size(), true));
        ASSERT_EQ(base64_encode(text.c_str(), ours.data(), ours.size()), 0);
        // For empty input base64 prints nothing at all, so no line feed is added there.
        EXPECT_EQ(std::string(ours.data()) + (text.empty() ? "" : "\n"), wrapped[i]);
    }
}

}  // namespace
