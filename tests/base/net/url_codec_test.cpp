// Percent encoding and decoding: the rules on small cases, the output bounds at every room
// size, then agreement with Python's urllib.parse (support/urllib_oracle.py) on every single
// byte, every escape and thousands of random texts, run at test time.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/net/url.h"

namespace {

using Codec = int32_t (*)(const char*, char*, size_t);

struct Coded {
    int32_t status;
    std::string text;
};

// Runs a codec into `room` bytes followed by guard bytes, checking that nothing is written
// past the room and that a failure leaves the room cleared.
Coded run(Codec codec, const std::string& in, size_t room)
{
    std::vector<char> out(room + 4, '#');
    int32_t status = codec(in.c_str(), out.data(), room);
    for (size_t i = room; i < out.size(); ++i) EXPECT_EQ(out[i], '#') << "wrote past the output, room " << room;
    if (status < 0) {
        for (size_t i = 0; i < room; ++i) EXPECT_EQ(out[i], '\0') << "failure left bytes, room " << room;
        return {status, ""};
    }
    EXPECT_NE(memchr(out.data(), '\0', room), nullptr) << "not terminated";
    return {status, std::string(out.data(), strnlen(out.data(), room))};
}

int32_t percent_decode_all(const char* text, char* out, size_t out_len)
{
    return url_percent_decode(text, strlen(text), out, out_len);
}

int32_t decode_len_all(const char* text, char* out, size_t out_len)
{
    return url_decode_len(text, strlen(text), out, out_len);
}

TEST(UrlCodec, Rules)
{
    struct {
        Codec codec;
        const char* in;
        int32_t count;
        const char* out;
    } cases[] = {
        {url_encode, "%41", 0, "%41"},
        {url_encode, "%", 1, "%25"},
        {url_encode, "50%!", 1, "50%25!"},
        {url_encode, "%4g%4", 2, "%254g%254"},
        {url_encode, "a b", 1, "a%20b"},
        {url_encode, "~x^", 2, "%7Ex%5E"},
        {url_encode, "\x01\x7F\x80\xFF", 4, "%01%7F%80%FF"},
        {url_encode, "/a?b=c&d;e:f@g$h+i,", 0, "/a?b=c&d;e:f@g$h+i,"},
        {url_encode, "", 0, ""},
        {url_decode, "%41%2f%2F%e4", 4, "A//\xE4"},
        {url_decode, "%4", 0, "%4"},
        {url_decode, "%%41%", 1, "%A%"},
        {url_decode, "%zz+", 0, "%zz+"},
        {url_decode_unreserved, "%2F", 0, "%2F"},
        {url_decode_unreserved, "%41", 1, "A"},
        {url_decode_unreserved, "%3f%3D%40%25%20", 2, "%3f%3D%40% "},
        {url_percent_encode, "a b%41", 1, "a%20b%41"},
        {percent_decode_all, "a%20b%2F", 2, "a b/"},
        // A value inside a link or a document: reserved characters are escaped as well.
        {url_encode_component, "a b%2Fc%zz", 2, "a%20b%2Fc%25zz"},
        {url_encode_component, "x/y?z=1", 3, "x%2Fy%3Fz%3D1"},
        {url_encode_component, "$&+,:;@~-._!*'()", 8, "%24%26%2B%2C%3A%3B%40%7E-._!*'()"},
        {url_encode_component, "\xE4\xB8\xAD%e4", 3, "%E4%B8%AD%e4"},
        // A service's value: control bytes stay escaped, everything else is decoded.
        {decode_len_all, "a%41%4", 1, "aA%4"},
        {decode_len_all, "%0D%0ASet-Cookie:%20x", 1, "%0D%0ASet-Cookie: x"},
        {decode_len_all, "a%00b%7f%7E%2f", 2, "a%00b%7f~/"},
        // A request line's path: only what the line cannot carry raw is escaped.
        {url_escape_request_path, "/da ta.bin", 1, "/da%20ta.bin"},
        {url_escape_request_path, "/a%20b/100%", 1, "/a%20b/100%25"},
        {url_escape_request_path, "/\"<>\\^`{|}", 9, "/%22%3C%3E%5C%5E%60%7B%7C%7D"},
        {url_escape_request_path, "/~a/b?c=d&e#f", 0, "/~a/b?c=d&e#f"},
        {url_escape_request_path, "/\xC4\xE3\x01", 0, "/\xC4\xE3\x01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        Coded got = run(c.codec, c.in, 64);
        EXPECT_EQ(got.status, c.count);
        EXPECT_EQ(got.text, c.out);
    }
}

// An escape is written whole with its terminator or the call fails; a decoder fails on an
// output shorter than its input even when the result would fit.
TEST(UrlCodec, OutputBounds)
{
    struct {
        Codec codec;
        std::string in;
        std::string out;
    } cases[] = {
        {url_encode, "ab", "ab"},
        {url_encode, "a b", "a%20b"},
        {url_encode, "\xE4\xB8\xAD", "%E4%B8%AD"},
        {url_encode, "%41%", "%41%25"},
        {url_decode, "ab", "ab"},
        {url_decode, "%41%42", "AB"},
        {url_decode_unreserved, "%2F%41", "%2FA"},
        {url_percent_encode, "~", "%7E"},
        {percent_decode_all, "%41b", "Ab"},
        {url_encode_component, "a/", "a%2F"},
        {decode_len_all, "%41%0A", "A%0A"},
        {url_escape_request_path, "a b", "a%20b"},
    };
    for (const auto& c : cases) {
        for (size_t room = 0; room <= c.out.size() + 2; ++room) {
            SCOPED_TRACE(c.in + " in " + std::to_string(room));
            Coded got = run(c.codec, c.in, room);
            bool fits = room > c.out.size() && room >= c.in.size();
            EXPECT_EQ(got.status >= 0, fits);
            if (fits) {
                EXPECT_EQ(got.text, c.out);
            }
        }
    }
    char out[8];
    memset(out, '#', sizeof out);
    EXPECT_EQ(url_encode(nullptr, out, sizeof out), -1);
    EXPECT_EQ(out[0], '\0');  // cleared all the same
    EXPECT_EQ(url_decode("a", nullptr, 8), -1);
    EXPECT_EQ(url_decode_unreserved(nullptr, out, sizeof out), -1);
    EXPECT_EQ(url_percent_decode(nullptr, 0, out, sizeof out), -1);
    EXPECT_EQ(url_encode_component("a", nullptr, 8), -1);
    EXPECT_EQ(url_decode_len(nullptr, 0, out, sizeof out), -1);
}

// Only the first `length` bytes count, so a length that ends inside an escape leaves it undecoded.
TEST(UrlCodec, DecodeLenTakesOnlyTheLength)
{
    char out[16];
    memset(out, '#', sizeof out);
    EXPECT_EQ(url_decode_len("a%41%4", 6, out, sizeof out), 1);
    EXPECT_STREQ(out, "aA%4");
    EXPECT_EQ(url_decode_len("%41%42%43", 5, out, 6), 1);
    EXPECT_STREQ(out, "A%4");
    EXPECT_EQ(url_decode_len("%41%42%43", 6, out, 5), -1);  // shorter than the length
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(url_decode_len("ab\0%41", 5, out, sizeof out), 0);  // stops at the NUL
    EXPECT_STREQ(out, "ab");
}

TEST(UrlCodec, PercentDecodeTakesOnlyTheCount)
{
    char out[16];
    memset(out, '#', sizeof out);
    EXPECT_EQ(url_percent_decode("%41%42%43", 6, out, 6), 2);
    EXPECT_STREQ(out, "AB");
    EXPECT_EQ(url_percent_decode("%41%42%43", 5, out, 6), 1);  // "%4" at the end is not an escape
    EXPECT_STREQ(out, "A%4");
    EXPECT_EQ(url_percent_decode("%41%42%43", 6, out, 5), -1);  // shorter than the count
}

TEST(UrlCodec, CharacterClasses)
{
    const std::string unsafe = " \"#%<>[\\]^`{|}~";
    const std::string reserved = "$&+,/:;=?@";
    for (int c = 0; c < 256; ++c) {
        bool is_unsafe = c < 0x20 || c == 0x7F || (c != 0 && unsafe.find(static_cast<char>(c)) != std::string::npos);
        bool is_reserved = c != 0 && reserved.find(static_cast<char>(c)) != std::string::npos;
        EXPECT_EQ(url_is_unsafe_char(c), is_unsafe ? 1 : 0) << c;
        EXPECT_EQ(url_is_reserved_char(c), is_reserved ? 1 : 0) << c;
        EXPECT_EQ(url_is_unsafe_char(static_cast<char>(c)), url_is_unsafe_char(c)) << "signed char " << c;
    }
}

// ---- Python's urllib.parse as the oracle ----

struct OracleLine {
    std::string encoded;
    int32_t written;
    std::string decoded;
    int32_t decoded_count;
    std::string unreserved;
    int32_t unreserved_count;
    std::string component;
    int32_t component_written;
    std::string no_controls;
    int32_t no_controls_count;
};

std::string to_hex(const std::string& s)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out.empty() ? "-" : out;
}

std::string from_hex(const std::string& h)
{
    std::string out;
    if (h == "-") return out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

// Runs the oracle script over the inputs (no NUL bytes in them) and parses its lines.
std::vector<OracleLine> oracle(const std::vector<std::string>& inputs)
{
    const char* source = getenv("KV_SOURCE_DIR");
    std::string script = std::string(source != nullptr ? source : ".") + "/tests/base/net/support/urllib_oracle.py";
    char path[] = "/tmp/url_oracle_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    std::string all;
    for (const std::string& in : inputs) all += (in.empty() ? "" : to_hex(in)) + "\n";
    EXPECT_EQ(write(fd, all.data(), all.size()), static_cast<ssize_t>(all.size()));
    close(fd);
    std::string command = "python3 '" + script + "' < '" + path + "'";
    FILE* pipe = popen(command.c_str(), "r");
    std::string text;
    if (pipe != nullptr) {
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, n);
        EXPECT_EQ(pclose(pipe), 0) << command;
    }
    unlink(path);
    std::vector<OracleLine> lines;
    std::istringstream stream(text);
    std::string enc, dec, unr, com, noc;
    int32_t w, d, u, cw, nc;
    while (stream >> enc >> w >> dec >> d >> unr >> u >> com >> cw >> noc >> nc)
        lines.push_back({from_hex(enc), w, from_hex(dec), d, from_hex(unr), u, from_hex(com), cw, from_hex(noc), nc});
    EXPECT_EQ(lines.size(), inputs.size()) << "oracle output incomplete: " << command;
    lines.resize(inputs.size());
    return lines;
}

std::vector<std::string> oracle_inputs()
{
    std::vector<std::string> inputs;
    for (int c = 1; c < 256; ++c) inputs.push_back(std::string(1, static_cast<char>(c)));
    for (int c = 0; c < 256; ++c) {
        char escape[4];
        snprintf(escape, sizeof escape, "%%%02X", c);
        inputs.push_back(escape);
        snprintf(escape, sizeof escape, "%%%02x", c);
        inputs.push_back(escape);
    }
    // Random texts biased towards '%', hex digits, reserved and unsafe bytes.
    const std::string alphabet = "%%%%0123456789abcdefABCDEFxyz/?=&;:@+$,# ~<>\"\\^`{|}[]._-";
    std::mt19937 rng(118);
    for (int i = 0; i < 3000; ++i) {
        std::string s;
        size_t len = rng() % 40;
        for (size_t k = 0; k < len; ++k) {
            uint32_t pick = rng() % 8;
            s += pick == 0 ? static_cast<char>(1 + rng() % 255) : alphabet[rng() % alphabet.size()];
        }
        inputs.push_back(s);
    }
    return inputs;
}

TEST(UrlCodec, AgreesWithUrllib)
{
    std::vector<std::string> inputs = oracle_inputs();
    std::vector<OracleLine> want = oracle(inputs);
    for (size_t i = 0; i < inputs.size(); ++i) {
        const std::string& in = inputs[i];
        const OracleLine& w = want[i];
        SCOPED_TRACE("input " + to_hex(in));
        size_t room = 3 * in.size() + 1;  // what every encoding fits in
        Coded enc = run(url_encode, in, room);
        EXPECT_EQ(enc.text, w.encoded);
        EXPECT_EQ(enc.status, w.written);
        EXPECT_EQ(run(url_percent_encode, in, room).text, w.encoded);
        // The encoded form fits exactly in its length plus the terminator, and not in less.
        EXPECT_EQ(run(url_encode, in, w.encoded.size() + 1).text, w.encoded);
        EXPECT_EQ(run(url_encode, in, w.encoded.size()).status, -1);

        Coded dec = run(url_decode, in, in.size() + 1);
        // A decoded NUL ends the C string; compare up to it.
        EXPECT_EQ(dec.text, w.decoded.substr(0, w.decoded.find('\0')));
        EXPECT_EQ(dec.status, w.decoded_count);
        EXPECT_EQ(run(percent_decode_all, in, in.size() + 1).text, dec.text);
        Coded unr = run(url_decode_unreserved, in, in.size() + 1);
        EXPECT_EQ(unr.text, w.unreserved.substr(0, w.unreserved.find('\0')));
        EXPECT_EQ(unr.status, w.unreserved_count);
        Coded com = run(url_encode_component, in, room);
        EXPECT_EQ(com.text, w.component);
        EXPECT_EQ(com.status, w.component_written);
        Coded noc = run(decode_len_all, in, in.size() + 1);
        EXPECT_EQ(noc.text, w.no_controls);  // never a NUL: its escape stays
        EXPECT_EQ(noc.status, w.no_controls_count);
        if (in.size() == 1) {
            bool escaped = w.encoded != in;
            EXPECT_EQ(url_is_unsafe_char(in[0]) == 1 || static_cast<unsigned char>(in[0]) >= 0x80, escaped);
        }
        if (HasFailure()) break;  // one input's trace is enough
    }
}

// Decoding what the encoder wrote gives back the text whenever the text held no '%' of its own.
TEST(UrlCodec, EncodeThenDecodeRoundTrips)
{
    std::mt19937 rng(2);
    for (int i = 0; i < 2000; ++i) {
        std::string s;
        size_t len = 1 + rng() % 60;
        for (size_t k = 0; k < len; ++k) {
            char c = static_cast<char>(1 + rng() % 255);
            s += c == '%' ? 'p' : c;
        }
        std::vector<char> enc(3 * s.size() + 1);
        ASSERT_GE(url_encode(s.c_str(), enc.data(), enc.size()), 0);
        std::vector<char> dec(enc.size());
        ASSERT_GE(url_decode(enc.data(), dec.data(), dec.size()), 0);
        EXPECT_EQ(std::string(dec.data()), s);
    }
}

}  // namespace
