// MD5, SHA-1 and MD4 against the published vectors of RFC 1321, FIPS 180 and RFC 1320, and the
// same digests when the message arrives in pieces of any size.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hash/md4.h"
#include "base/hash/md5.h"
#include "base/hash/sha1.h"
#include "tests/base/hash/support/hex_text.h"

namespace {

// Hashes `message` fed in pieces whose sizes cycle through `pieces` (empty: all in one call).
template <class Context, size_t N, void (*Init)(Context*), void (*Update)(Context*, const void*, size_t),
          void (*Final)(Context*, uint8_t*)>
std::string digest_in_pieces(const std::string& message, const std::vector<size_t>& pieces)
{
    Context ctx;
    Init(&ctx);
    size_t off = 0;
    // An empty message never enters the loop, so its digest comes from Init and Final alone.
    for (size_t k = 0; off < message.size(); ++k) {
        // The last piece is cut to what remains: 80 bytes with pieces of 63 go in as 63 and 17,
        // and with the pattern 1, 63, 64 as 1, 63 and 16.
        size_t len = pieces.empty() ? message.size() : std::min(pieces[k % pieces.size()], message.size() - off);
        Update(&ctx, message.data() + off, len);
        off += len;
    }
    uint8_t digest[N];
    Final(&ctx, digest);
    return hex_of(digest, N);
}

// Hides the context type and digest size of each algorithm behind one function signature, so a
// single table and loop can drive all three.
struct HashKind {
    const char* name;
    std::string (*digest)(const std::string& message, const std::vector<size_t>& pieces);
};

const HashKind kMd5 = {"md5", digest_in_pieces<Md5Context, MD5_DIGEST_BYTES, md5_init, md5_update, md5_final>};
const HashKind kSha1 = {"sha1", digest_in_pieces<Sha1Context, SHA1_DIGEST_BYTES, sha1_init, sha1_update, sha1_final>};
const HashKind kMd4 = {"md4", digest_in_pieces<Md4Context, MD4_DIGEST_BYTES, md4_init, md4_update, md4_final>};

// 62 bytes: they fit in one block, but the padding byte and the 8-byte length do not fit behind
// them, so a second block is needed.
const std::string kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// 80 bytes: one full block and 16 bytes left over for the final one.
const std::string kDigits80 = "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
// Exactly 15625 blocks of 64 bytes, so nothing is left over and the padding forms a block of its
// own.
const std::string kMillionA(1000000, 'a');
// 56 bytes: the length no longer fits in the last block, so padding takes a second one.
const std::string kFips448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

// Exactly one of message and text is set in each row; the test looks at message first and builds a
// string from text only when message is null.
struct Vector {
    const HashKind* kind;
    const std::string* message;  // one of the long messages, or null to use `text`
    const char* text;
    const char* digest;
};

const Vector kVectors[] = {
    {&kMd5, nullptr, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {&kMd5, nullptr, "a", "0cc175b9c0f1b6a831c399e269772661"},
    {&kMd5, nullptr, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {&kMd5, nullptr, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {&kMd5, nullptr, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {&kMd5, &kAlnum, nullptr, "d174ab98d277d9f5a5611c2c9f419d9f"},
    {&kMd5, &kDigits80, nullptr, "57edf4a22be3c955ac49da2e2107b67a"},
    {&kMd5, &kMillionA, nullptr, "7707d6ae4e027c70eea2a935c2296f21"},

    {&kSha1, nullptr, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {&kSha1, nullptr, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {&kSha1, &kFips448, nullptr, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {&kSha1, &kMillionA, nullptr, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},

    {&kMd4, nullptr, "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
    {&kMd4, nullptr, "a", "bde52cb31de33e46245e05fbdbd6fb24"},
    {&kMd4, nullptr, "abc", "a448017aaf21d8525fc10ae87aa6729d"},
    {&kMd4, nullptr, "message digest", "d9130a8164549fe818874806e1c7014b"},
    {&kMd4, nullptr, "abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
    {&kMd4, &kAlnum, nullptr, "043f8582f241db351ce627e153e7f0e4"},
    {&kMd4, &kDigits80, nullptr, "e33b4ddc9c38f2199c3e7b164fcc0536"},
    {&kMd4, &kMillionA, nullptr, "bbce80cc6bb65e5c6745e30d4eeca9a4"},
};

// Runs each vector through each pattern, so a digest that depends on how the message was split
// shows up with the pattern's index. The empty pattern is the single call.
TEST(Digest, PublishedVectorsInOneCallAndInPieces)
{
    // The last pattern enters the block buffer at every fill level in turn.
    const std::vector<std::vector<size_t>> patterns = {{}, {1}, {63}, {64}, {65}, {4096}, {1, 63, 64, 65, 1000, 3}};
    for (const Vector& v : kVectors) {
        std::string message = v.message != nullptr ? *v.message : std::string(v.text);
        SCOPED_TRACE(std::string(v.kind->name) + " of " + std::to_string(message.size()) + " bytes");
        // Pieces of 63 and 65 bytes shift the fill level of the block by one with each call, while
        // 64 keeps it at zero.
        for (size_t i = 0; i < patterns.size(); ++i) EXPECT_EQ(v.kind->digest(message, patterns[i]), v.digest) << "pattern " << i;
    }
}

// Final has to leave the context as Init does: the second message is added without another Init,
// and its digest must be the plain one of "abc".
TEST(Digest, Md5AndSha1ContextsServeAgainAfterFinal)
{
    // Sized for SHA-1's 20 bytes, which also holds MD5's 16.
    uint8_t digest[SHA1_DIGEST_BYTES];
    Md5Context md5;
    md5_init(&md5);
    md5_update(&md5, "message digest", 14);
    md5_final(&md5, digest);
    md5_update(&md5, "abc", 3);
    md5_final(&md5, digest);
    EXPECT_EQ(hex_of(digest, MD5_DIGEST_BYTES), "900150983cd24fb0d6963f7d28e17f72");

    Sha1Context sha1;
    sha1_init(&sha1);
    // 1000 bytes are 15 blocks and 40 bytes left over, so a buffered count or total length that
    // survived Final would spoil the next digest.
    sha1_update(&sha1, kMillionA.data(), 1000);
    sha1_final(&sha1, digest);
    sha1_update(&sha1, "abc", 3);
    sha1_final(&sha1, digest);
    EXPECT_EQ(hex_of(digest, SHA1_DIGEST_BYTES), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Digest, NullDataOrZeroCountAddsNothing)
{
    uint8_t digest[MD5_DIGEST_BYTES];
    Md4Context md4;
    md4_init(&md4);
    // A null pointer is ignored even with a count of 10, so the result must still be the digest of
    // the empty message.
    md4_update(&md4, nullptr, 10);
    md4_update(&md4, "abc", 0);
    md4_final(&md4, digest);
    EXPECT_EQ(hex_of(digest, MD4_DIGEST_BYTES), "31d6cfe0d16ae931b73c59d7e0c089c0");
}

TEST(Digest, TransformIsTheBareCompressionFunction)
{
    // One block holding the padded empty message: the compression of the initial state gives the
    // digest of the empty input.
    uint8_t block[64] = {0x80};
    // The standard initial state, given by hand because the transform works on bare words without
    // a context. The block's length field is zero, so the same block serves all three algorithms
    // despite their different byte orders.
    uint32_t md5_state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    md5_transform(md5_state, block);
    uint8_t digest[MD5_DIGEST_BYTES];
    // Words are written low byte first: a first word of 0xd98c1dd4 becomes the bytes d4 1d 8c d9
    // that open the digest.
    md5_encode(digest, md5_state, sizeof digest);
    EXPECT_EQ(hex_of(digest, sizeof digest), "d41d8cd98f00b204e9800998ecf8427e");
    uint32_t words[4];
    // The reverse step must give back the words that were encoded; the first and last are
    // compared.
    md5_decode(words, digest, sizeof digest);
    EXPECT_EQ(words[0], md5_state[0]);
    EXPECT_EQ(words[3], md5_state[3]);

    uint32_t md4_state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    md4_transform(md4_state, block);
    // MD4 stores its words low byte first as MD5 does, so MD5's encoder serves for it too.
    md5_encode(digest, md4_state, sizeof digest);
    EXPECT_EQ(hex_of(digest, sizeof digest), "31d6cfe0d16ae931b73c59d7e0c089c0");

    uint32_t sha1_state[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    sha1_transform(sha1_state, block);
    // SHA-1 writes words high byte first, so the state words read like the digest text: da39a3ee
    // at the start and afd80709 at the end.
    EXPECT_EQ(sha1_state[0], 0xda39a3eeu);
    EXPECT_EQ(sha1_state[4], 0xafd80709u);
}

}  // namespace
