// MD5, SHA-1, MD4 and AES-ECB against OpenSSL's libcrypto on random inputs, random key sizes and
// random split points. MD4 comes from OpenSSL's legacy provider.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <random>
#include <vector>

#include "base/hash/aes.h"
#include "base/hash/md4.h"
#include "base/hash/md5.h"
#include "base/hash/sha1.h"

namespace {

std::vector<uint8_t> oracle_digest(EVP_MD* md, const std::vector<uint8_t>& data)
{
    // Room for the largest digest OpenSSL can return; the vector is cut to the reported length
    // below, so comparing it also compares digest sizes.
    std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr), 1);
    out.resize(len);
    return out;
}

// Our digest of `data` cut at the sorted `cuts`.
template <class Context, size_t N, void (*Init)(Context*), void (*Update)(Context*, const void*, size_t),
          void (*Final)(Context*, uint8_t*)>
std::vector<uint8_t> our_digest(const std::vector<uint8_t>& data, const std::vector<size_t>& cuts)
{
    Context ctx;
    Init(&ctx);
    size_t from = 0;
    // Cuts must be in ascending order, because cut - from is unsigned. Equal cuts, or a cut at 0,
    // give an Update of zero bytes, which must change nothing.
    for (size_t cut : cuts) {
        Update(&ctx, data.data() + from, cut - from);
        from = cut;
    }
    // The tail after the last cut, or the whole message when there are no cuts. For 100 bytes cut
    // at 30 and 70 the pieces are 30, 40 and 30.
    Update(&ctx, data.data() + from, data.size() - from);
    std::vector<uint8_t> out(N);
    Final(&ctx, out.data());
    return out;
}

// Holds the providers for the whole suite and the random source for one test. GoogleTest makes a
// new fixture object for each test, so each starts again from the same seed and does not depend on
// which tests ran before.
class OpensslOracle : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        legacy_ = OSSL_PROVIDER_load(nullptr, "legacy");
        // Loading any provider explicitly stops OpenSSL from loading the default one by itself, so
        // it is loaded here too; MD5, SHA-1 and AES come from it.
        default_ = OSSL_PROVIDER_load(nullptr, "default");
    }
    static void TearDownTestSuite()
    {
        // A provider that failed to load is null and is skipped.
        if (legacy_ != nullptr) OSSL_PROVIDER_unload(legacy_);
        if (default_ != nullptr) OSSL_PROVIDER_unload(default_);
    }

    // A fixed seed makes a failing round come up again on the next run.
    std::mt19937 rng_{20240611};

    // Both ends are included.
    size_t uniform(size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng_); }

    std::vector<uint8_t> random_bytes(size_t n)
    {
        std::vector<uint8_t> v(n);
        for (auto& b : v) b = static_cast<uint8_t>(rng_());
        return v;
    }

    // Half the time a length within 5 bytes of a block boundary; anywhere up to `max` otherwise.
    size_t random_length(size_t max)
    {
        // For a factor of 1 this gives 59 to 69, and for 40 it gives 2555 to 2565.
        if (rng_() & 1) return std::min(max, 64 * uniform(1, 40) - 5 + uniform(0, 10));
        return uniform(0, max);
    }

    std::vector<size_t> random_cuts(size_t size)
    {
        std::vector<size_t> cuts(uniform(0, 4));
        // May be 0 or size itself, so empty pieces occur at either end.
        for (auto& c : cuts) c = uniform(0, size);
        // our_digest relies on this order.
        std::sort(cuts.begin(), cuts.end());
        return cuts;
    }

    static OSSL_PROVIDER* legacy_;
    static OSSL_PROVIDER* default_;
};

OSSL_PROVIDER* OpensslOracle::legacy_ = nullptr;
OSSL_PROVIDER* OpensslOracle::default_ = nullptr;

TEST_F(OpensslOracle, DigestsOfRandomMessagesCutAtRandomPoints)
{
    // Fetched digests belong to the caller and are freed at the end of the test.
    EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    EVP_MD* md4 = EVP_MD_fetch(nullptr, "MD4", nullptr);
    ASSERT_NE(md5, nullptr);
    ASSERT_NE(sha1, nullptr);
    ASSERT_NE(md4, nullptr) << "OpenSSL's legacy provider did not load";

    for (int round = 0; round < 400; ++round) {
        // Every 100th message is large, so whole blocks also go straight from the caller's data.
        size_t size = round % 100 == 99 ? (1u << 20) + uniform(0, 200) : random_length(3000);
        // The data and the cuts are drawn once per round, so all three algorithms see the same
        // message and the same pieces.
        auto data = random_bytes(size);
        auto cuts = random_cuts(size);
        SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(size) + " bytes, " +
                     std::to_string(cuts.size()) + " cuts");
        // The extra parentheses keep the commas of the template arguments from splitting the
        // macro's arguments.
        EXPECT_EQ((our_digest<Md5Context, MD5_DIGEST_BYTES, md5_init, md5_update, md5_final>(data, cuts)),
                  oracle_digest(md5, data));
        EXPECT_EQ((our_digest<Sha1Context, SHA1_DIGEST_BYTES, sha1_init, sha1_update, sha1_final>(data, cuts)),
                  oracle_digest(sha1, data));
        EXPECT_EQ((our_digest<Md4Context, MD4_DIGEST_BYTES, md4_init, md4_update, md4_final>(data, cuts)),
                  oracle_digest(md4, data));
        // Stops at the first bad round but still reaches the frees below.
        if (HasFailure()) break;
    }
    EVP_MD_free(md5);
    EVP_MD_free(sha1);
    EVP_MD_free(md4);
}

TEST_F(OpensslOracle, AesEcbWithRandomKeysBothWays)
{
    for (int round = 0; round < 300; ++round) {
        // Gives 16, 24 or 32 bytes, the three AES key sizes.
        size_t key_len = 16 + 8 * uniform(0, 2);
        auto key = random_bytes(key_len);
        // One to eight whole blocks, since the block functions take 16 bytes at a time.
        auto plain = random_bytes(16 * uniform(1, 8));
        SCOPED_TRACE("round " + std::to_string(round) + ", key of " + std::to_string(key_len) + " bytes");

        const EVP_CIPHER* cipher = key_len == 16 ? EVP_aes_128_ecb() : key_len == 24 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
        EVP_CIPHER_CTX* evp = EVP_CIPHER_CTX_new();
        ASSERT_EQ(EVP_EncryptInit_ex(evp, cipher, nullptr, key.data(), nullptr), 1);
        // The input is whole blocks, so without padding the ciphertext is as long as the plaintext
        // and Update delivers all of it; no final call is made.
        EVP_CIPHER_CTX_set_padding(evp, 0);
        std::vector<uint8_t> expected(plain.size());
        int len = 0;
        ASSERT_EQ(EVP_EncryptUpdate(evp, expected.data(), &len, plain.data(), static_cast<int>(plain.size())), 1);
        ASSERT_EQ(static_cast<size_t>(len), plain.size());
        EVP_CIPHER_CTX_free(evp);

        AesContext ctx;
        ASSERT_EQ(aes_set_key(&ctx, key_len, key.data()), 0);
        std::vector<uint8_t> ours(plain.size());
        // ECB treats each block on its own, so a plain loop over the blocks must match OpenSSL's
        // output for the whole buffer.
        for (size_t off = 0; off < plain.size(); off += AES_BLOCK_BYTES) aes_encrypt_block(&ctx, &plain[off], &ours[off]);
        EXPECT_EQ(ours, expected);
        // Decrypts in place, which also checks that input and output may be the same block.
        for (size_t off = 0; off < plain.size(); off += AES_BLOCK_BYTES) aes_decrypt_block(&ctx, &ours[off], &ours[off]);
        EXPECT_EQ(ours, plain);
        if (HasFailure()) break;
    }
}

}  // namespace
