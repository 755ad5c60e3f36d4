// Unpacking replies: gzip members made by the gzip program (-n: no name; -N: with the name) and by
// zlib with every optional header field (each checked by gzip -t), zlib and raw deflate streams
// made by Python, damaged and oversized input, and input read a byte at a time.
#include "tests/base/file/support/device_tree.h"
#include "tests/base/support/pools.h"
#include "tests/toolkit/support/programs.h"

#include "toolkit/page/page_gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

// Packs repeatable sample text in several ways and checks that it comes back byte for byte, while
// damaged or oversized input gives -1 and leaves no output file. The Unpack tests go through
// files: the fixture writes in.gz into the device tree, calls the unpacker with relative names and
// reads out.xml back. The gzip program serves there as an outside judge of the packed bytes. The
// last test uses no files and drives page_unpack through two callbacks that share one Trickle as
// their context.
KV_BASE_POOLS_ENVIRONMENT();

namespace {

// Builds lines whose number is i * 7919 modulo 1000 (0, 919, 838, ...), so the text is the same on
// every run yet not one repeated line. The final resize cuts it to exactly n bytes, often in the
// middle of a line.
std::string sample_text(size_t n)
{
    std::string s;
    for (size_t i = 0; s.size() < n; ++i)
        s += "<element><text>line " + std::to_string(i * 7919 % 1000) + "</text></element>\n";
    s.resize(n);
    return s;
}

// A gzip member made by zlib with the header fields given (empty: absent).
std::string zlib_gzip(const std::string& data, const std::string& extra, const char* name, const char* comment,
                      bool header_crc)
{
    z_stream z{};
    // Window bits of 15 + 16 ask zlib for a gzip wrapper in place of its own zlib one.
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    gz_header h{};
    // The header struct keeps only a pointer, so this writable copy has to live until deflate has
    // written the header.
    std::string extra_copy = extra;
    if (!extra.empty()) {
        h.extra = reinterpret_cast<Bytef*>(extra_copy.data());
        h.extra_len = uInt(extra.size());
    }
    // A null pointer leaves the field and its flag out of the header, for the comment below as
    // well.
    h.name = reinterpret_cast<Bytef*>(const_cast<char*>(name));
    h.comment = reinterpret_cast<Bytef*>(const_cast<char*>(comment));
    h.hcrc = header_crc ? 1 : 0;
    // zlib takes the header only after deflateInit2 and before the first deflate call.
    EXPECT_EQ(deflateSetHeader(&z, &h), Z_OK);
    // The buffer must hold the whole member, because the single Z_FINISH call below reports
    // Z_STREAM_END only if nothing is left to write.
    std::string out(deflateBound(&z, uLong(data.size())) + 512, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

int32_t header_of(const std::string& bytes)
{
    return gzip_header_length(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Each test gets a fresh fixture and so its own tree, but calls within one test share in.gz and
// out.xml. An out.xml left by an earlier success would therefore show up in a later failure.
class Unpack : public ::testing::Test {
protected:
    // Writes the input file, unpacks it; the result, and the output (or "<none>" without file).
    int32_t unpack(const std::string& packed, std::string* out, bool gzip = true)
    {
        EXPECT_TRUE(write_linux_file(tree.program + "/in.gz", packed));
        int32_t rc = gzip ? gunzip_file("in.gz", "out.xml") : inflate_file("in.gz", "out.xml");
        *out = linux_exists(tree.program + "/out.xml") ? read_linux_file(tree.program + "/out.xml") : "<none>";
        return rc;
    }
    bool gzip_accepts(const std::string& packed)
    {
        EXPECT_TRUE(write_linux_file(tree.program + "/check.gz", packed));
        return run_program({"gzip", "-t", tree.program + "/check.gz"});
    }

    DeviceTree tree;
};

TEST_F(Unpack, MembersFromTheGzipProgramUnpackWholeWithOrWithoutTheName)
{
    std::string text = sample_text(30000);
    ASSERT_TRUE(write_linux_file(tree.program + "/page.xml", text));
    for (const char* flag : {"-n", "-N"}) {
        SCOPED_TRACE(flag);
        std::string packed;
        ASSERT_TRUE(run_program({"gzip", "-c", flag, tree.program + "/page.xml"}, &packed));
        bool named = std::strcmp(flag, "-N") == 0;
        // Byte 3 of a gzip header holds the flags, so this proves that the two runs really differ
        // in the name field.
        ASSERT_EQ((uint8_t(packed[3]) & GZIP_FLAG_NAME) != 0, named);
        // sizeof counts the closing zero byte that the header stores too: 10 fixed bytes + 9 = 19
        // with the name.
        EXPECT_EQ(header_of(packed), named ? 10 + int32_t(sizeof "page.xml") : 10);
        std::string out;
        EXPECT_EQ(unpack(packed, &out), 0);
        EXPECT_EQ(out, text);
    }
}

TEST_F(Unpack, EveryOptionalHeaderFieldIsSkippedAndItsEndFound)
{
    std::string text = sample_text(5000);
    // One extra subfield: the id AB, the length 4 in little-endian order, then four bytes. The
    // explicit size 8 is needed because the literal contains a zero byte.
    const std::string extra = std::string("AB\x04\x00wxyz", 8);
    for (int flags = 0; flags < 16; ++flags) {
        bool with_extra = flags & 1, with_name = flags & 2, with_comment = flags & 4, with_crc = flags & 8;
        SCOPED_TRACE(flags);
        std::string packed = zlib_gzip(text, with_extra ? extra : "", with_name ? "name.xml" : nullptr,
                                       with_comment ? "a comment" : nullptr, with_crc);
        ASSERT_TRUE(gzip_accepts(packed));
        // The extra field costs its two-byte length plus 8 bytes, and each string its closing
        // zero. With all four fields the sum is 10 + 10 + 9 + 10 + 2 = 41.
        int32_t want = 10 + (with_extra ? 2 + 8 : 0) + (with_name ? 9 : 0) + (with_comment ? 10 : 0) + (with_crc ? 2 : 0);
        EXPECT_EQ(header_of(packed), want);
        // A header cut anywhere before its end is not a header.
        for (int32_t n = 0; n < want; ++n)
            ASSERT_EQ(gzip_header_length(reinterpret_cast<const uint8_t*>(packed.data()), size_t(n)), -1) << n;
        std::string out;
        EXPECT_EQ(unpack(packed, &out), 0);
        EXPECT_EQ(out, text);
    }
}

TEST_F(Unpack, DamagedMembersFailAndLeaveNoOutput)
{
    std::string text = sample_text(20000);
    // The name "n" and the header CRC make the header 10 + 2 + 2 = 14 bytes, with the CRC in its
    // last two.
    std::string good = zlib_gzip(text, "", "n", nullptr, true);
    int32_t header = header_of(good);
    // Returns a copy with one byte changed by exclusive or; any x other than 0 is sure to alter
    // it, whatever the byte was.
    auto with_byte = [&](size_t at, uint8_t x) {
        std::string s = good;
        s[at] = char(uint8_t(s[at]) ^ x);
        return s;
    };
    struct Damage {
        const char* what;
        std::string packed;
    };
    // The trailer is 8 bytes, the CRC-32 and then the length, both little-endian. So size - 8 hits
    // the lowest CRC byte and size - 1 the highest length byte.
    const Damage cases[] = {
        {"cut in the stream", good.substr(0, good.size() / 2)},
        {"cut in the trailer", good.substr(0, good.size() - 3)},
        {"no trailer", good.substr(0, good.size() - 8)},
        {"wrong CRC-32", with_byte(good.size() - 8, 1)},
        {"wrong length", with_byte(good.size() - 1, 1)},
        {"corrupt deflate data", with_byte(size_t(header) + 40, 0x55)},
        {"not gzip magic", with_byte(0, 0xff)},
        {"not the deflate method", with_byte(2, 1)},
        {"a reserved flag", with_byte(3, 0x20)},
        {"a wrong header CRC", with_byte(size_t(header) - 1, 1)},
        {"too short for a header", good.substr(0, 9)},
        {"empty", ""},
    };
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(c.packed.empty() ? false : gzip_accepts(c.packed));
        std::string out;
        EXPECT_EQ(unpack(c.packed, &out), -1);
        EXPECT_EQ(out, "<none>");
    }
    // A missing input is neither read nor made.
    EXPECT_EQ(gunzip_file("missing.gz", "out.xml"), -1);
    EXPECT_FALSE(linux_exists(tree.program + "/missing.gz"));
    // Data after the member is ignored, as gzip does.
    std::string out;
    EXPECT_EQ(unpack(good + "trailing bytes", &out), 0);
    EXPECT_EQ(out, text);
}

TEST_F(Unpack, ABombStopsAtTheLimit)
{
    // 9 MiB of zeros pack into a few kilobytes.
    std::string zeros(9u * 1024 * 1024, '\0');
    std::string packed = zlib_gzip(zeros, "", nullptr, nullptr, false);
    ASSERT_LT(packed.size(), 20000u);
    // The member itself is valid, so the failure below can only come from the size limit.
    ASSERT_TRUE(gzip_accepts(packed));
    std::string out;
    EXPECT_EQ(unpack(packed, &out), -1);
    EXPECT_EQ(out, "<none>");
    // Exactly the limit still unpacks.
    std::string most(PAGE_UNPACK_LIMIT, 'a');
    EXPECT_EQ(unpack(zlib_gzip(most, "", nullptr, nullptr, false), &out), 0);
    EXPECT_EQ(out.size(), PAGE_UNPACK_LIMIT);
}

TEST_F(Unpack, DeflateCodingTakesZlibStreamsAndRawDeflate)
{
    std::string text = sample_text(12000);
    ASSERT_TRUE(write_linux_file(tree.program + "/page.xml", text));
    // The first stream carries zlib's two-byte header and its checksum; the second, made with
    // window bits of -15, has neither. Both go through the same inflate_file call, which is not
    // told which one it gets.
    const std::pair<const char*, const char*> makers[] = {
        {"zlib", "import sys, zlib; sys.stdout.buffer.write(zlib.compress(open(sys.argv[1], 'rb').read()))"},
        {"raw", "import sys, zlib; c = zlib.compressobj(9, zlib.DEFLATED, -15); "
                "sys.stdout.buffer.write(c.compress(open(sys.argv[1], 'rb').read()) + c.flush())"},
    };
    for (auto [what, script] : makers) {
        SCOPED_TRACE(what);
        std::string packed;
        ASSERT_TRUE(run_program({"/usr/bin/python3", "-c", script, tree.program + "/page.xml"}, &packed));
        std::string out;
        EXPECT_EQ(unpack(packed, &out, false), 0);
        EXPECT_EQ(out, text);
        // Cut short, it fails.
        EXPECT_EQ(unpack(packed.substr(0, packed.size() / 2), &out, false), -1);
        // out.xml existed after the success above, so this also checks that a failed unpacking
        // does not leave the older output behind.
        EXPECT_EQ(out, "<none>");
    }
}

// Memory input handed over `step` bytes per read, to reach every piece boundary.
struct Trickle {
    std::string in;
    size_t at = 0;
    size_t step = 1;
    std::string out;
};

// Hands over the smallest of the capacity, the step and what is left, so `at` never passes the
// end. At the end of the input it reports a count of 0 and still returns 0 for success.
int32_t trickle_read(void* context, uint8_t* buffer, size_t capacity, size_t* count)
{
    auto* t = static_cast<Trickle*>(context);
    *count = std::min({capacity, t->step, t->in.size() - t->at});
    std::memcpy(buffer, t->in.data() + t->at, *count);
    t->at += *count;
    return 0;
}

// Appends without checking any limit, so keeping the output within bounds is left wholly to
// page_unpack.
int32_t trickle_write(void* context, const uint8_t* data, size_t n)
{
    static_cast<Trickle*>(context)->out.append(reinterpret_cast<const char*>(data), n);
    return 0;
}

TEST(PageUnpack, InputInAnyPiecesUnpacksTheSame)
{
    std::string text = sample_text(40000);
    std::string packed = zlib_gzip(text, "", "trickle.xml", "c", true);
    // One byte per read splits every header field and the trailer, 4095 to 4097 straddle a
    // 4096-byte boundary, and the last step offers everything at once, cut only by the reader's
    // capacity.
    for (size_t step : {size_t(1), size_t(7), size_t(4095), size_t(4096), size_t(4097), packed.size()}) {
        SCOPED_TRACE(step);
        Trickle t{packed, 0, step, {}};
        PageUnpackIo io{&t, trickle_read, trickle_write};
        EXPECT_EQ(page_unpack(&io, PAGE_CODING_GZIP, PAGE_UNPACK_LIMIT), 0);
        EXPECT_EQ(t.out, text);
    }
    // A limit below the size stops the unpacking.
    Trickle t{packed, 0, 4096, {}};
    PageUnpackIo io{&t, trickle_read, trickle_write};
    EXPECT_EQ(page_unpack(&io, PAGE_CODING_GZIP, text.size() - 1), -1);
    // Output may already have been written when the limit is met, so the check is that it stays
    // within 39999 bytes, not that it is empty.
    EXPECT_LE(t.out.size(), text.size() - 1);
}

}  // namespace
