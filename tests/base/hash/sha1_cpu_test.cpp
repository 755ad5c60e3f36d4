// SHA-1 through the CPU's SHA instructions against the portable compression function: the FIPS 180
// vectors through both, and random states and blocks. Skipped on a CPU without them.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/hash/sha1.h"
#include "tests/base/hash/support/hex_text.h"

namespace {

// SHA-1 of a message with the given compression function, padded as the standard pads.
std::string digest_with(Sha1BlocksFn blocks, const std::string& message)
{
    // The padding is built by hand here because the functions under test take whole 64-byte blocks
    // only. The vector already holds the message, so an empty one still gives one full block of
    // padding.
    std::vector<uint8_t> padded(message.begin(), message.end());
    padded.push_back(0x80);
    // Stops with 8 bytes left in the last block for the length. A 56-byte message is 57 bytes long
    // after the 0x80, so zeros run on to 120 and the padded text takes two blocks.
    while (padded.size() % 64 != 56)
        padded.push_back(0);
    uint64_t bits = static_cast<uint64_t>(message.size()) * 8;
    // The length goes in with its highest byte first: "abc" is 24 bits, so the last byte is 0x18
    // and the seven before it are 0.
    for (int i = 7; i >= 0; --i)
        padded.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    uint32_t state[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    blocks(state, padded.data(), padded.size() / 64);
    uint8_t digest[SHA1_DIGEST_BYTES];
    for (int i = 0; i < 5; ++i) {
        // State words are numbers in the host's byte order; shifting by 24, 16, 8 and 0 writes
        // them high byte first on any host.
        for (int j = 0; j < 4; ++j)
            digest[4 * i + j] = static_cast<uint8_t>(state[i] >> (24 - 8 * j));
    }
    return hex_of(digest, sizeof digest);
}

class Sha1Cpu : public ::testing::Test {
protected:
    void SetUp() override
    {
        cpu = sha1_blocks_cpu();
        // A skip in SetUp also keeps the test body from running, so no test calls through the null
        // pointer.
        if (cpu == nullptr)
            GTEST_SKIP() << "this CPU has no SHA instructions";
    }
    Sha1BlocksFn cpu = nullptr;
};

TEST_F(Sha1Cpu, PublishedVectorsThroughBothForms)
{
    const struct {
        std::string message;
        const char* digest;
    } vectors[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
         "nopqrstu",
         "a49b2446a02c645bf419f995b67091253a04a259"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(std::to_string(v.message.size()) + " bytes");
        EXPECT_EQ(digest_with(cpu, v.message), v.digest);
        EXPECT_EQ(digest_with(sha1_blocks_portable, v.message), v.digest);
    }
}

TEST_F(Sha1Cpu, RandomStatesAndBlocksGiveTheSameState)
{
    // The fixed seed gives the same states and blocks in each run, so the round number in a
    // failure can be reproduced.
    std::mt19937 rng(20);
    std::vector<uint8_t> data(64 * 40);
    for (int round = 0; round < 2000; ++round) {
        for (uint8_t& b : data)
            b = static_cast<uint8_t>(rng());
        uint32_t ours[5];
        uint32_t portable[5];
        for (int i = 0; i < 5; ++i)
            ours[i] = portable[i] = static_cast<uint32_t>(rng());
        // From 1 to 40 blocks, which is as many as data holds.
        size_t blocks = 1 + rng() % 40;
        cpu(ours, data.data(), blocks);
        sha1_blocks_portable(portable, data.data(), blocks);
        ASSERT_EQ(std::vector<uint32_t>(ours, ours + 5), std::vector<uint32_t>(portable, portable + 5))
            << "round " << round << ", " << blocks << " blocks";
    }
}

}  // namespace
