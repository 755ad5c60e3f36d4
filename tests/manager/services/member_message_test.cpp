// Member packets: every request byte for byte against images written from the protocol's field
// tables, at every buffer size below its length; every answer parsed whole, cut short at every
// length, and with texts longer than their fields.
#include "manager/services/member_message.h"
#include "tests/manager/services/support/member_bytes.h"
#include "tests/manager/services/support/member_vectors.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = MemberBytes;

// A request: header {100, sequence, length, 0, 0}, command, fields.
std::vector<uint8_t> request(uint32_t sequence, uint16_t command, const Bytes& fields)
{
    return member_packet(sequence, command, fields);
}

// An answer: a header the parsers must not check, the command, the fields.
std::vector<uint8_t> answer(uint16_t command, const Bytes& fields)
{
    Bytes b;
    // The first four words and the 16-bit field make the 18-byte header, with values that do not
    // fit the packet; the command follows at offset 18. Only the third word is looked at, when a
    // later test reads 12345 back as the header's length.
    b.u32(0xDEADBEEF).u32(77).u32(12345).u32(9).u16(3).u16(command);
    b.data.insert(b.data.end(), fields.data.begin(), fields.data.end());
    return b.data;
}

// Reads the sequence number, little-endian, from bytes 4 to 7; the packet must have at least 8
// bytes. The top byte is widened to unsigned first, because shifting it as an int could reach the
// sign bit.
uint32_t sequence_of(const std::vector<uint8_t>& packet)
{
    return packet[4] | packet[5] << 8 | packet[6] << 16 | static_cast<uint32_t>(packet[7]) << 24;
}

// Picks the vector whose password is "abc" under the default modulus. Its seed goes into the
// fixture and its digests into the expected login packet, so all three belong to the same
// computation. The first vector serves as a fallback so that the reference is valid in any case.
const CipherVector& abc_vector()
{
    for (const CipherVector& v : kCipherVectors) {
        if (std::string(v.password) == "abc" && std::string(v.modulus) == MEMBER_CIPHER_MODULUS_DEFAULT)
            return v;
    }
    return kCipherVectors[0];
}

// Copies are clipped to the fields but the lengths are not, so a test can claim a length beyond
// the field without writing past it. The builder, not this helper, has to notice.
MemberLoginRequest login_request(const std::string& name, const std::string& digest)
{
    MemberLoginRequest r{};
    memcpy(r.user_name, name.data(), std::min(name.size(), sizeof r.user_name));
    r.name_length = static_cast<uint32_t>(name.size());
    memcpy(r.password_digest, digest.data(), std::min(digest.size(), sizeof r.password_digest));
    r.digest_length = static_cast<uint32_t>(digest.size());
    memcpy(r.device_text, MEMBER_DEVICE_TEXT, 16);
    r.device_text_length = 16;
    return r;
}

const char kStoredAbc[] = "900150983cd24fb0d6963f7d28e17f72";  // md5hex("abc")
const std::string kKey = "session-key-0123";
const std::string kCid = "0123456789ABCDEF0123456789abcdef01234567";

MemberServerFamily family_with_host(const std::string& host)
{
    MemberServerFamily f{};
    memcpy(f.main_host, host.data(), std::min(host.size(), sizeof f.main_host));
    f.main_host_length = static_cast<uint32_t>(host.size());
    // Port 80 must not show up in a request: the expected list packets carry port 0 with the
    // address 0.0.0.0.
    f.main_port = 80;
    return f;
}

// One builder and the packet it must write when it is the sequence-th packet.
struct BuilderCase {
    const char* name;
    std::function<int32_t(uint8_t*, size_t, size_t*)> build;
    std::function<std::vector<uint8_t>(uint32_t sequence)> expected;
};

// Lists the builders with fixed inputs. The request, key and families are static because the
// returned lambdas use them after this function has ended; the digests are captured by value for
// the same reason. The order matters to callers: RequestsAreByteExact numbers packets by it and
// WorkedSizes picks entries 0 and 2.
std::vector<BuilderCase> builder_cases()
{
    static MemberLoginRequest alice = login_request("alice", kStoredAbc);
    static MemberCipherKey key;
    member_cipher_key_default(&key);
    static MemberServerFamily member = family_with_host("member.example.test");
    static MemberServerFamily vip = family_with_host("vip.example.test");
    const CipherVector& v = abc_vector();
    std::string encrypted = v.encrypted;
    std::string second = v.second_digest;
    return {
        {"login",
         [](uint8_t* b, size_t c, size_t* n) { return member_build_login(&alice, &key, b, c, n); },
         [=](uint32_t s) {
             // Name, a zero byte and a zero word, the trailer, then encrypted digest, device text
             // and second digest. The encrypted digest matches only while the fixture's seed is in
             // force.
             return request(s, 1, Bytes().text("alice").u8(0).u32(0).trailer().text(encrypted)
                                      .text("000000000000000V").text(second));
         }},
        {"user info",
         [](uint8_t* b, size_t c, size_t* n) {
             // Eight different bytes, so a wrong byte order or a lost half would show.
             return member_build_user_info_req(0x1122334455667788ull, kKey.data(), kKey.size(), b, c, n);
         },
         [](uint32_t s) { return request(s, 3, Bytes().u64(0x1122334455667788ull).text(kKey).trailer()); }},
        {"vip info",
         [](uint8_t* b, size_t c, size_t* n) { return member_build_vip_info_req(0xCAFEull, b, c, n); },
         [](uint32_t s) { return request(s, 19, Bytes().u64(0xCAFE).trailer()); }},
        {"keep-alive",
         [](uint8_t* b, size_t c, size_t* n) { return member_build_keepalive(42, kKey.data(), kKey.size(), b, c, n); },
         [](uint32_t s) { return request(s, 17, Bytes().u64(42).text(kKey).trailer()); }},
        {"logout",
         [](uint8_t* b, size_t c, size_t* n) { return member_build_logout(42, kKey.data(), kKey.size(), b, c, n); },
         [](uint32_t s) { return request(s, 9, Bytes().u64(42).text(kKey).trailer()); }},
        {"download report",
         [](uint8_t* b, size_t c, size_t* n) {
             // 0x100000003 needs more than 32 bits; cut to 32 it would arrive as 3.
             return member_build_download_report(42, kKey.data(), kKey.size(), 0x100000003ull, kCid.data(),
                                                 "http://a/b.zip", 14, b, c, n);
         },
         [](uint32_t s) {
             return request(s, 5, Bytes().u64(42).text(kKey).trailer().u64(0x100000003ull).text(kCid)
                                      .text("http://a/b.zip").u8(0).u32(0));
         }},
        {"torrent report",
         [](uint8_t* b, size_t c, size_t* n) {
             // A null text with length 0 is accepted and sent as an empty text: its zero length
             // stays in the packet and no bytes of it follow.
             return member_build_download_report(42, kKey.data(), kKey.size(), 7, kCid.data(), nullptr, 0, b, c, n);
         },
         [](uint32_t s) {
             return request(s, 5, Bytes().u64(42).text(kKey).trailer().u64(7).text(kCid).text("").u8(0).u32(0));
         }},
        {"member server list",
         [](uint8_t* b, size_t c, size_t* n) { return member_build_server_list_req(&member, b, c, n); },
         [](uint32_t s) {
             // The closing word tells the two lists apart: 3 here, 4 for the vip family.
             // Everything else but the host is the same.
             return request(s, 23, Bytes().trailer().text("member.example.test").text("0.0.0.0").u16(0).u32(3));
         }},
        {"vip server list",
         [](uint8_t* b, size_t c, size_t* n) { return member_build_vip_server_list_req(&vip, b, c, n); },
         [](uint32_t s) {
             return request(s, 23, Bytes().trailer().text("vip.example.test").text("0.0.0.0").u16(0).u32(4));
         }},
    };
}

// Runs one builder on a heap buffer of exactly capacity bytes, so a memory checker sees a write
// past its end. Returns the packet cut to its reported length, or nothing on refusal.
std::vector<uint8_t> build(const BuilderCase& c, size_t capacity, int32_t* status)
{
    std::vector<uint8_t> buffer(capacity);
    // A value that does not match any packet here: a refusal must overwrite it with 0, and a
    // success with the true length.
    size_t length = 12345;
    *status = c.build(buffer.data(), buffer.size(), &length);
    if (*status != 0) {
        EXPECT_EQ(length, 0u) << c.name;
        return {};
    }
    buffer.resize(length);
    return buffer;
}

// Every test starts with sequence number 1 and the padding seed of the abc vector, without which
// neither headers nor the login's encrypted digest could be predicted. Going back to the clock
// afterwards keeps the seed from leaking into tests outside the fixture.
class MemberMessage : public ::testing::Test {
protected:
    void SetUp() override
    {
        member_reset_sequence();
        member_cipher_fix_seed(abc_vector().seed);
    }
    void TearDown() override { member_cipher_clock_seed(); }
};

TEST_F(MemberMessage, RequestsAreByteExact)
{
    uint32_t sequence = 1;
    for (const BuilderCase& c : builder_cases()) {
        SCOPED_TRACE(c.name);
        int32_t status = 0;
        std::vector<uint8_t> packet = build(c, MEMBER_SEND_BUFFER_SIZE, &status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(packet, c.expected(sequence));
        // All builders draw from one counter, so each packet that succeeds moves the next expected
        // number up by one.
        ++sequence;
    }
}

// Login: 20 bytes of header and command, 9 for the name, 5 zero bytes, 12 of trailer, then 68, 20
// and 36 for the three texts, each with a 4-byte length, make 170. Vip info: 20 + 8 + 12 = 40.
TEST_F(MemberMessage, WorkedSizes)
{
    std::vector<BuilderCase> cases = builder_cases();
    int32_t status = 0;
    std::vector<uint8_t> login = build(cases[0], MEMBER_SEND_BUFFER_SIZE, &status);
    ASSERT_EQ(login.size(), 170u);
    // The length field at offset 8 leaves out the first 12 bytes: 170 - 12 = 158. Below 256 its
    // low byte is the whole value.
    EXPECT_EQ(login[8], 158);
    EXPECT_EQ(sequence_of(login), 1u);
    std::vector<uint8_t> vip = build(cases[2], MEMBER_SEND_BUFFER_SIZE, &status);
    ASSERT_EQ(vip.size(), 40u);
    EXPECT_EQ(vip[8], 28);
    EXPECT_EQ(sequence_of(vip), 2u);

    // The longest name fits: 165 + 63 bytes.
    MemberLoginRequest longest = login_request(std::string(63, 'n'), kStoredAbc);
    MemberCipherKey key;
    member_cipher_key_default(&key);
    uint8_t buffer[MEMBER_SEND_BUFFER_SIZE];
    size_t length = 0;
    ASSERT_EQ(member_build_login(&longest, &key, buffer, sizeof buffer, &length), 0);
    EXPECT_EQ(length, 228u);
}

// Every buffer shorter than the packet is refused without a byte written past it (the buffers
// are heap blocks of exactly that size) and without using up a sequence number.
TEST_F(MemberMessage, ShortBuffersAreRefused)
{
    for (const BuilderCase& c : builder_cases()) {
        SCOPED_TRACE(c.name);
        // Starting each case at 1 makes the final number predictable: the full-size build takes 1
        // and, if no refusal takes any, the last build gets 2.
        member_reset_sequence();
        int32_t status = 0;
        size_t size = build(c, MEMBER_SEND_BUFFER_SIZE, &status).size();
        ASSERT_EQ(status, 0);
        // Capacity 0 is left out because an empty vector may hand over a null pointer, which is a
        // bad argument rather than a short buffer.
        for (size_t capacity = 1; capacity < size; ++capacity) {
            build(c, capacity, &status);
            ASSERT_EQ(status, BUFFER_OVERFLOW) << "capacity " << capacity;
        }
        EXPECT_EQ(build(c, size, &status), c.expected(2));
    }
}

// Three limits are tested from both sides: 64 and 65 bytes of key, 256 and 257 of report text, 128
// and 129 of host. Except for the case without a length pointer, every refusal must also set the
// length to 0.
TEST_F(MemberMessage, BadArgumentsAreRefused)
{
    MemberCipherKey key;
    member_cipher_key_default(&key);
    MemberCipherKey bad_key = key;
    bad_key.exponent[0] = '\0';
    MemberLoginRequest ok = login_request("bob", kStoredAbc);
    MemberLoginRequest long_name = login_request(std::string(64, 'n'), kStoredAbc);
    MemberLoginRequest short_digest = login_request("bob", std::string(kStoredAbc, 31));
    MemberLoginRequest long_digest = login_request("bob", std::string(kStoredAbc) + kStoredAbc);
    long_digest.digest_length = 65;
    MemberLoginRequest long_device = ok;
    long_device.device_text_length = 17;
    MemberServerFamily long_host = family_with_host(std::string(128, 'h'));
    long_host.main_host_length = 129;
    MemberServerFamily full_host = family_with_host(std::string(128, 'h'));
    std::string key65(65, 'k');
    std::string text257(257, 't');
    uint8_t buffer[MEMBER_SEND_BUFFER_SIZE];
    size_t length = 0;

    struct Case {
        const char* name;
        std::function<int32_t()> build;
        int32_t status;
    };
    const Case cases[] = {
        {"login", [&] { return member_build_login(&ok, &key, buffer, sizeof buffer, &length); }, 0},
        {"name of 64 bytes", [&] { return member_build_login(&long_name, &key, buffer, sizeof buffer, &length); },
         INVALID_ARGUMENT},
        {"digest of 31", [&] { return member_build_login(&short_digest, &key, buffer, sizeof buffer, &length); },
         INVALID_ARGUMENT},
        {"digest of 65", [&] { return member_build_login(&long_digest, &key, buffer, sizeof buffer, &length); },
         INVALID_ARGUMENT},
        {"device text of 17", [&] { return member_build_login(&long_device, &key, buffer, sizeof buffer, &length); },
         INVALID_ARGUMENT},
        {"bad key", [&] { return member_build_login(&ok, &bad_key, buffer, sizeof buffer, &length); },
         MEMBER_BAD_CIPHER_KEY},
        {"no key", [&] { return member_build_login(&ok, nullptr, buffer, sizeof buffer, &length); },
         MEMBER_BAD_CIPHER_KEY},
        {"no request", [&] { return member_build_login(nullptr, &key, buffer, sizeof buffer, &length); },
         INVALID_ARGUMENT},
        {"no buffer", [&] { return member_build_vip_info_req(1, nullptr, 100, &length); }, INVALID_ARGUMENT},
        {"no length", [&] { return member_build_vip_info_req(1, buffer, sizeof buffer, nullptr); }, INVALID_ARGUMENT},
        {"key of 64",
         [&] { return member_build_keepalive(1, key65.data(), 64, buffer, sizeof buffer, &length); }, 0},
        {"key of 65",
         [&] { return member_build_keepalive(1, key65.data(), 65, buffer, sizeof buffer, &length); },
         INVALID_ARGUMENT},
        {"null key with a length",
         [&] { return member_build_user_info_req(1, nullptr, 3, buffer, sizeof buffer, &length); },
         INVALID_ARGUMENT},
        {"report text of 256",
         [&] {
             // Comes to 20 + 8 + 5 + 12 + 8 + 44 + 260 + 5 = 362 bytes, which must still fit the
             // send buffer.
             return member_build_download_report(1, "k", 1, 1, kCid.data(), text257.data(), 256, buffer,
                                                 sizeof buffer, &length);
         },
         0},
        {"report text of 257",
         [&] {
             return member_build_download_report(1, "k", 1, 1, kCid.data(), text257.data(), 257, buffer,
                                                 sizeof buffer, &length);
         },
         INVALID_ARGUMENT},
        {"report without content id",
         [&] {
             return member_build_download_report(1, "k", 1, 1, nullptr, "x", 1, buffer, sizeof buffer, &length);
         },
         INVALID_ARGUMENT},
        {"host of 128", [&] { return member_build_server_list_req(&full_host, buffer, sizeof buffer, &length); }, 0},
        {"host of 129", [&] { return member_build_server_list_req(&long_host, buffer, sizeof buffer, &length); },
         INVALID_ARGUMENT},
        {"no family", [&] { return member_build_vip_server_list_req(nullptr, buffer, sizeof buffer, &length); },
         INVALID_ARGUMENT},
    };
    for (const Case& c : cases) {
        length = 999;
        EXPECT_EQ(c.build(), c.status) << c.name;
        // That case hands over a null pointer, so length still holds 999.
        if (c.status != 0 && std::string(c.name) != "no length") {
            EXPECT_EQ(length, 0u) << c.name;
        }
    }
}

TEST_F(MemberMessage, ConsecutiveSequenceNumbers)
{
    uint8_t buffer[MEMBER_SEND_BUFFER_SIZE];
    size_t length = 0;
    std::vector<uint32_t> seen;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(member_build_vip_info_req(1, buffer, sizeof buffer, &length), 0);
        seen.push_back(sequence_of(std::vector<uint8_t>(buffer, buffer + length)));
        // A refused packet in between takes no number.
        ASSERT_EQ(member_build_vip_info_req(1, buffer, 39, &length), BUFFER_OVERFLOW);
    }
    // Three refusals at 39 bytes, one short of the packet's 40, leave no gap.
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 3}));

    uint8_t header[MEMBER_HEADER_SIZE];
    uint8_t* cursor = header;
    int32_t remaining = sizeof header;
    // The number 9 comes from the caller, not from the builders' counter. The expected length of 6
    // is the header's own 18 bytes less the first 12.
    ASSERT_EQ(member_write_header(&cursor, &remaining, 9), 0);
    EXPECT_EQ(remaining, 0);
    EXPECT_EQ(std::vector<uint8_t>(header, header + sizeof header),
              Bytes().u32(100).u32(9).u32(6).u32(0).u16(0).data);
    cursor = header;
    // One byte too few: nothing may be consumed, so the cursor stays at the start.
    remaining = 17;
    EXPECT_EQ(member_write_header(&cursor, &remaining, 9), BUFFER_OVERFLOW);
    EXPECT_EQ(cursor, header);
}

// ---- Answers ----

std::string field(const char* bytes, uint32_t length)
{
    return std::string(bytes, length);
}

// Result, user id, account, account number, name kind, session key, a text that is skipped,
// avatar. The user id comes before the texts, so a parser that stored fields as it read them would
// be caught when a later text is refused.
Bytes login_fields(const std::string& account, const std::string& key, const std::string& skipped,
                   const std::string& avatar)
{
    return Bytes().u8(0).u64(0x0102030405060708ull).text(account).u64(987654321).u8(1).text(key).text(skipped)
        .text(avatar);
}

// Nickname, points, level and rank are read back by the tests; the rest is not looked at but must
// still be complete. The text passed in may have up to 32 bytes: 32 are accepted and 33 refused.
Bytes user_info_fields(const std::string& unused32)
{
    return Bytes().u8(0).text("nick").u32(6500).u8(10).u32(777).u8(1).text("a").text(unused32).text("").u8(2).u8(3)
        .u32(4).u32(5).text(std::string(64, 'z'));
}

// The result is 16 bits wide here, against 8 in the login, user info, keep-alive and report
// answers.
Bytes vip_fields(uint16_t result)
{
    return Bytes().u16(result).u8(1).u32(0).u16(5).u32(0).u32(0).text(std::string(64, 'v')).text("x").u8(0).u8(0)
        .u32(0);
}

// The kick flag is the last byte, behind a text of variable length, so misjudging the text's
// length would read the flag from the wrong place.
Bytes keepalive_fields(const std::string& text, uint8_t kick)
{
    return Bytes().u8(0).u64(42).u8(0).text(text).u8(kick);
}

// The announced count is independent of the addresses that follow, so a list can promise more than
// it sends. Ports run from 8000 in order, which ties each address to its slot.
Bytes server_list_fields(uint32_t announced, const std::vector<std::string>& addresses)
{
    Bytes b;
    b.u32(announced);
    for (size_t i = 0; i < addresses.size(); ++i)
        b.text(addresses[i]).u16(8000 + i);
    return b;
}

// One kind of answer: its bytes and its parser over a record that starts as a fixed pattern.
struct AnswerCase {
    const char* name;
    std::vector<uint8_t> bytes;
    std::function<int32_t(const uint8_t*, size_t, void* record)> parse;
    size_t record_size;
};

std::vector<AnswerCase> answer_cases()
{
    auto reply = [](auto parse) {
        return [parse](const uint8_t* d, size_t n, void* r) { return parse(d, n, static_cast<MemberReply*>(r)); };
    };
    // The list announces 20 but sends 16, the most the parser keeps. Its last byte is thus still
    // needed; with all 20 present, a cut after the sixteenth would rightly be accepted and the
    // test of short answers would fail.
    std::vector<std::string> sixteen;
    for (int i = 1; i <= 16; ++i)
        sixteen.push_back("10.0.0." + std::to_string(i));
    return {
        {"login", answer(1, login_fields("account", "key", std::string(300, 's'), "http://avatar/1.jpg")),
         reply(member_parse_login_resp), sizeof(MemberReply)},
        {"user info", answer(3, user_info_fields("b")), reply(member_parse_user_info_resp), sizeof(MemberReply)},
        {"vip info", answer(19, vip_fields(0)), reply(member_parse_vip_info_resp), sizeof(MemberReply)},
        {"keep-alive", answer(17, keepalive_fields("t", 2)),
         [](const uint8_t* d, size_t n, void* r) {
             return member_parse_keepalive_resp(d, n, static_cast<uint8_t*>(r));
         },
         1},
        {"report", answer(5, Bytes().u8(0).u32(1).u32(2).u32(31337).u32(4)),
         [](const uint8_t* d, size_t n, void* r) { return member_parse_report_resp(d, n, static_cast<uint32_t*>(r)); },
         4},
        {"server list", answer(23, server_list_fields(20, sixteen)),
         [](const uint8_t* d, size_t n, void* r) {
             uint32_t count = 0;
             return member_parse_server_list_resp(d, n, static_cast<MemberServerFamily*>(r), &count);
         },
         sizeof(MemberServerFamily)},
    };
}

// Every answer cut anywhere before its end is refused and leaves the record as it was.
TEST(MemberAnswer, ShortAnswersAreRefusedAndChangeNothing)
{
    for (const AnswerCase& c : answer_cases()) {
        SCOPED_TRACE(c.name);
        // A pattern instead of zeros, so that clearing the record shows as a change too.
        std::vector<uint8_t> record(c.record_size, 0xA5);
        std::vector<uint8_t> before = record;
        for (size_t n = 0; n < c.bytes.size(); ++n) {
            std::vector<uint8_t> cut(c.bytes.begin(), c.bytes.begin() + n);  // exactly n bytes on the heap
            ASSERT_EQ(c.parse(cut.data(), cut.size(), record.data()), BUFFER_OVERFLOW) << "length " << n;
            ASSERT_EQ(record, before) << "length " << n;
        }
        EXPECT_EQ(c.parse(c.bytes.data(), c.bytes.size(), record.data()), 0);
        EXPECT_EQ(c.parse(nullptr, 0, record.data()), BUFFER_OVERFLOW);
        EXPECT_EQ(c.parse(c.bytes.data(), c.bytes.size(), nullptr), INVALID_ARGUMENT);
    }
}

TEST(MemberAnswer, LoginFields)
{
    MemberReply reply{};
    std::string avatar(128, 'u');
    // The stored texts have exactly the largest accepted length; the skipped one is far longer, as
    // it has no field to fit.
    std::vector<uint8_t> bytes =
        answer(1, login_fields(std::string(64, 'a'), std::string(64, 'k'), std::string(900, 's'), avatar));
    ASSERT_EQ(member_parse_login_resp(bytes.data(), bytes.size(), &reply), 0);
    EXPECT_EQ(reply.login_result, 0);
    EXPECT_EQ(reply.user_id, 0x0102030405060708ull);
    EXPECT_EQ(field(reply.account_name, reply.account_name_length), std::string(64, 'a'));
    // The terminator sits behind the 64th byte, so a full field is still a C string.
    EXPECT_EQ(reply.account_name[64], '\0');
    EXPECT_EQ(reply.account_number, 987654321u);
    EXPECT_EQ(reply.name_kind, 1);
    EXPECT_EQ(field(reply.session_key, reply.session_key_length), std::string(64, 'k'));
    EXPECT_STREQ(reply.avatar_url, avatar.c_str());
    EXPECT_EQ(reply.avatar_url_length, 128u);
}

// A text longer than its field is refused, never cut and never read on from its inside.
TEST(MemberAnswer, OversizedTextsAreRefused)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::function<int32_t(const std::vector<uint8_t>&)> parse;
    };
    MemberReply reply{};
    uint8_t kick = 9;
    auto login = [&](const std::vector<uint8_t>& b) { return member_parse_login_resp(b.data(), b.size(), &reply); };
    auto info = [&](const std::vector<uint8_t>& b) { return member_parse_user_info_resp(b.data(), b.size(), &reply); };
    auto keepalive = [&](const std::vector<uint8_t>& b) {
        return member_parse_keepalive_resp(b.data(), b.size(), &kick);
    };
    // In the keep-alive answer a 33-byte text whose 33rd byte is 0 would otherwise pass as a
    // 32-byte text and a kick flag of 0.
    std::string text33 = std::string(32, 't') + std::string(1, '\0');
    // 0xFFFFFFFF would turn negative as a signed 32-bit length, and 0x7FFFFFFF is the largest
    // positive one; neither may pass the check against the bytes left.
    const Case cases[] = {
        {"account name of 65", answer(1, login_fields(std::string(65, 'a'), "k", "", "u")), login},
        {"session key of 65", answer(1, login_fields("a", std::string(65, 'k'), "", "u")), login},
        {"avatar of 129", answer(1, login_fields("a", "k", "", std::string(129, 'u'))), login},
        {"count past the end", answer(1, Bytes().u8(0).u64(1).u32(0xFFFFFFFF)), login},
        {"skipped text past the end", answer(1, Bytes().u8(0).u64(1).text("a").u64(2).u8(1).text("k").u32(0x7FFFFFFF)),
         login},
        {"unused text of 33", answer(3, user_info_fields(std::string(33, 'b'))), info},
        {"keep-alive text of 33", answer(17, keepalive_fields(text33, 1)), keepalive},
    };
    for (const Case& c : cases) {
        reply = MemberReply{};
        kick = 9;
        EXPECT_EQ(c.parse(c.bytes), BUFFER_OVERFLOW) << c.name;
        EXPECT_EQ(reply.user_id, 0u) << c.name;
        EXPECT_EQ(kick, 9) << c.name;
    }
}

// A non-zero result is the answer: it is stored and returned, and nothing after it is read.
TEST(MemberAnswer, ServerResultsStopTheParse)
{
    MemberReply reply{};
    reply.user_id = 5;
    // Nothing follows the result, so reading on would end in BUFFER_OVERFLOW instead of 7.
    std::vector<uint8_t> locked = answer(1, Bytes().u8(7));
    EXPECT_EQ(member_parse_login_resp(locked.data(), locked.size(), &reply), 7);
    EXPECT_EQ(reply.login_result, 7);
    EXPECT_EQ(reply.user_id, 5u);

    // The nickname's length is impossible, so returning 3 shows that it was not looked at.
    std::vector<uint8_t> wrong = answer(3, Bytes().u8(3).u32(0xFFFFFFFF));
    EXPECT_EQ(member_parse_user_info_resp(wrong.data(), wrong.size(), &reply), 3);
    EXPECT_EQ(reply.user_info_result, 3);

    // The low byte of 256 is 0, which a parser reading only 8 bits would take for success.
    std::vector<uint8_t> vip = answer(19, Bytes().u16(0x0100));
    EXPECT_EQ(member_parse_vip_info_resp(vip.data(), vip.size(), &reply), 256);
    EXPECT_EQ(reply.vip_result, 256);

    uint8_t kick = 9;
    std::vector<uint8_t> ignored = answer(17, Bytes().u8(1));
    EXPECT_EQ(member_parse_keepalive_resp(ignored.data(), ignored.size(), &kick), 1);
    EXPECT_EQ(kick, 9);

    uint32_t points = 11;
    std::vector<uint8_t> refused = answer(5, Bytes().u8(8));
    EXPECT_EQ(member_parse_report_resp(refused.data(), refused.size(), &points), 8);
    EXPECT_EQ(points, 11u);
}

TEST(MemberAnswer, UserInfoVipKeepAliveAndReportFields)
{
    MemberReply reply{};
    std::vector<uint8_t> info = answer(3, user_info_fields(std::string(32, 'b')));
    ASSERT_EQ(member_parse_user_info_resp(info.data(), info.size(), &reply), 0);
    EXPECT_STREQ(reply.nickname, "nick");
    EXPECT_EQ(reply.points, 6500u);
    EXPECT_EQ(reply.level, 10);
    EXPECT_EQ(reply.rank, 777u);

    std::vector<uint8_t> vip = answer(19, vip_fields(0));
    ASSERT_EQ(member_parse_vip_info_resp(vip.data(), vip.size(), &reply), 0);
    EXPECT_EQ(reply.vip_flag, 1);
    EXPECT_EQ(reply.vip_type, 5);
    EXPECT_EQ(reply.points, 6500u);  // other answers' fields stay

    for (uint8_t flag : {MEMBER_KICK_NONE, MEMBER_KICK_ELSEWHERE, MEMBER_KICK_EXPIRED}) {
        uint8_t kick = 9;
        std::vector<uint8_t> alive = answer(17, keepalive_fields(std::string(32, 't'), flag));
        ASSERT_EQ(member_parse_keepalive_resp(alive.data(), alive.size(), &kick), 0);
        EXPECT_EQ(kick, flag);
    }

    uint32_t points = 0;
    // The points are the third word after the result; the others differ, so reading the wrong one
    // shows.
    std::vector<uint8_t> report = answer(5, Bytes().u8(0).u32(1).u32(2).u32(31337).u32(4));
    ASSERT_EQ(member_parse_report_resp(report.data(), report.size(), &points), 0);
    EXPECT_EQ(points, 31337u);

    uint32_t length = 0;
    const uint8_t* cursor = info.data();
    int32_t remaining = 17;
    EXPECT_EQ(member_parse_header(&cursor, &remaining, &length), BUFFER_OVERFLOW);
    // The cursor is not set back, so this also depends on the refused call having left it in
    // place. Exactly 18 bytes are enough.
    remaining = 18;
    ASSERT_EQ(member_parse_header(&cursor, &remaining, &length), 0);
    // The 12345 comes from the made-up header: the length is handed to the caller, not compared
    // with the packet.
    EXPECT_EQ(length, 12345u);
    EXPECT_EQ(remaining, 0);
}

TEST(MemberAnswer, ServerLists)
{
    std::vector<std::string> twenty;
    for (int i = 1; i <= 20; ++i)
        twenty.push_back("192.168.1." + std::to_string(i));
    struct Case {
        const char* name;
        Bytes fields;
        int32_t status;
        uint32_t count;
    };
    const Case cases[] = {
        {"three", server_list_fields(3, {"127.0.0.1", "10.1.2.3", "8.8.4.4"}), 0, 3},
        {"none", server_list_fields(0, {}), 0, 0},
        {"twenty announced, sixteen sent",
         server_list_fields(20, std::vector<std::string>(twenty.begin(), twenty.begin() + 16)), 0, 16},
        {"twenty", server_list_fields(20, twenty), 0, 16},
        {"fewer than announced", server_list_fields(4, {"1.1.1.1", "2.2.2.2", "3.3.3.3"}), BUFFER_OVERFLOW, 0},
        {"a name", server_list_fields(2, {"1.1.1.1", "localhost"}), ERROR_INVALID_INADDR, 0},
        {"five parts", server_list_fields(1, {"1.2.3.4.5"}), ERROR_INVALID_INADDR, 0},
        {"out of range", server_list_fields(1, {"256.1.1.1"}), ERROR_INVALID_INADDR, 0},
        {"empty", server_list_fields(1, {""}), ERROR_INVALID_INADDR, 0},
        {"embedded NUL", server_list_fields(1, {std::string("1.2.3.4\0.9", 10)}), ERROR_INVALID_INADDR, 0},
        {"32 bytes", server_list_fields(1, {std::string(32, '1')}), ERROR_INVALID_INADDR, 0},
        {"33 bytes", server_list_fields(1, {std::string(33, '1')}), BUFFER_OVERFLOW, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemberServerFamily family{};
        for (MemberServerAddr& slot : family.slots)
            slot = {0xEEEEEEEE, 0xEEEE};
        MemberServerFamily before = family;
        uint32_t count = 99;
        std::vector<uint8_t> bytes = answer(23, c.fields);
        ASSERT_EQ(member_parse_server_list_resp(bytes.data(), bytes.size(), &family, &count), c.status);
        if (c.status != 0) {
            EXPECT_EQ(count, 99u);
            // Neither the count nor any slot may change on refusal, even for addresses read before
            // the bad one.
            EXPECT_EQ(memcmp(&family, &before, sizeof family), 0);
            continue;
        }
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(family.slots[0].address, 0xEEEEEEEEu);  // slot 0 is the caller's
        for (uint32_t i = 1; i < MEMBER_SERVER_SLOTS; ++i) {
            if (i <= c.count) {
                // Lists start at slot 1, so the address with port 8000 belongs there and slot 3
                // has 8002.
                EXPECT_EQ(family.slots[i].port, 8000 + i - 1);
            } else {
                EXPECT_EQ(family.slots[i].address, 0u) << "slot " << i;  // a shorter list leaves no stale servers
                EXPECT_EQ(family.slots[i].port, 0u) << "slot " << i;
            }
        }
    }
    MemberServerFamily family{};
    uint32_t count = 0;
    std::vector<uint8_t> bytes = answer(23, server_list_fields(1, {"127.0.0.1"}));
    ASSERT_EQ(member_parse_server_list_resp(bytes.data(), bytes.size(), &family, &count), 0);
    // The address is kept in network byte order: 7F 00 00 01 in memory. Ports are compared with
    // plain numbers above, so they are in host order.
    EXPECT_EQ(family.slots[1].address, htonl(0x7F000001));
    EXPECT_EQ(member_parse_server_list_resp(bytes.data(), bytes.size(), &family, nullptr), INVALID_ARGUMENT);
}

}  // namespace
