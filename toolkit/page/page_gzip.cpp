// gzip member headers, raw and zlib inflation with a size limit, and the file forms.
#include "toolkit/page/page_gzip.h"

#include "toolkit/toolkit_pool.h"

#include "base/file/file.h"
#include "base/status.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr uint8_t kGzipMagic0 = 0x1f;
constexpr uint8_t kGzipMagic1 = 0x8b;
constexpr uint8_t kMethodDeflate = 8;
constexpr uint8_t kReservedFlags = 0xe0;
constexpr size_t kFixedHeader = 10;
constexpr size_t kTrailer = 8;

uint32_t le16(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8;
}

uint32_t le32(const uint8_t* p)
{
    return le16(p) | le16(p + 2) << 16;
}

// The input as the unpacking consumes it: one buffered piece at a time.
struct Input {
    const PageUnpackIo* io;
    uint8_t buffer[PAGE_UNPACK_CHUNK];
    size_t have;  // bytes in buffer
    bool ended;   // the reader reported the end
    bool failed;  // the reader reported an error
};

// Fills the buffer from `from` on (up to its size or the end of the input); the bytes before
// `from` stay.
void refill(Input* in, size_t from)
{
    in->have = from;
    while (in->have < sizeof in->buffer && !in->ended) {
        size_t count = 0;
        if (in->io->read(in->io->context, in->buffer + in->have, sizeof in->buffer - in->have, &count) != 0) {
            in->failed = true;
            in->ended = true;
            return;
        }
        if (count == 0)
            in->ended = true;
        in->have += count;
    }
}

// Whether the gzip header's fixed fields and its CRC (when present) are sound.
bool gzip_header_sound(const uint8_t* bytes, int32_t length)
{
    if (bytes[0] != kGzipMagic0 || bytes[1] != kGzipMagic1 || bytes[2] != kMethodDeflate) {
        KV_TRACE(TRACE_PAGE, "unpack: not a gzip member (%x %x, method %u)", bytes[0], bytes[1], bytes[2]);
        return false;
    }
    if ((bytes[3] & kReservedFlags) != 0) {
        KV_TRACE(TRACE_PAGE, "unpack: reserved gzip flags %x", bytes[3]);
        return false;
    }
    if ((bytes[3] & GZIP_FLAG_HCRC) != 0) {
        uint32_t crc = uint32_t(crc32(0, bytes, uInt(length - 2))) & 0xffff;
        if (crc != le16(bytes + length - 2)) {
            KV_TRACE(TRACE_PAGE, "unpack: gzip header CRC %x, computed %x", le16(bytes + length - 2), crc);
            return false;
        }
    }
    return true;
}

// Whether the first bytes start a zlib stream (deflate method, a window of at most 2^15, the
// header check) rather than raw deflate data.
bool zlib_wrapped(const uint8_t* bytes, size_t length)
{
    if (length < 2)
        return false;
    uint32_t cmf = bytes[0];
    return (cmf & 0x0f) == kMethodDeflate && (cmf >> 4) <= 7 && ((cmf << 8) | bytes[1]) % 31 == 0;
}

// Inflates from the input's buffer at `start` until the stream ends. On success *rest is the
// offset in the buffer of the first byte after the stream, and crc and total describe the output.
bool inflate_all(Input* in, size_t start, int32_t window_bits, const PageUnpackIo* io, uint64_t limit,
                 size_t* rest, uint32_t* crc, uint64_t* total)
{
    z_stream z{};
    if (inflateInit2(&z, window_bits) != Z_OK) {
        KV_TRACE(TRACE_PAGE, "unpack: inflate cannot start (%s)", z.msg ? z.msg : "no memory");
        return false;
    }
    z.next_in = in->buffer + start;
    z.avail_in = uInt(in->have - start);
    uint8_t out[PAGE_UNPACK_CHUNK];
    bool ok = false;
    for (;;) {
        if (z.avail_in == 0 && !in->ended) {
            refill(in, 0);
            z.next_in = in->buffer;
            z.avail_in = uInt(in->have);
        }
        if (in->failed) {
            KV_TRACE(TRACE_PAGE, "unpack: the input cannot be read");
            break;
        }
        z.next_out = out;
        z.avail_out = sizeof out;
        int rc = inflate(&z, Z_NO_FLUSH);
        size_t produced = sizeof out - z.avail_out;
        if (produced > limit - *total) {
            KV_TRACE(TRACE_PAGE, "unpack: more than %llu bytes: stopped", static_cast<unsigned long long>(limit));
            break;
        }
        *total += produced;
        *crc = uint32_t(crc32(*crc, out, uInt(produced)));
        if (produced > 0 && io->write(io->context, out, produced) != 0) {
            KV_TRACE(TRACE_PAGE, "unpack: the output cannot be written");
            break;
        }
        if (rc == Z_STREAM_END) {
            *rest = size_t(z.next_in - in->buffer);
            ok = true;
            break;
        }
        bool stuck = rc == Z_BUF_ERROR && z.avail_in == 0 && in->ended;
        if ((rc != Z_OK && rc != Z_BUF_ERROR) || stuck) {
            KV_TRACE(TRACE_PAGE, "unpack: %s after %llu bytes", stuck ? "the stream is cut" : (z.msg ? z.msg : "inflate error"),
                     static_cast<unsigned long long>(*total));
            break;
        }
    }
    (void)inflateEnd(&z);
    return ok;
}

int32_t unpack_gzip(Input* in, uint64_t limit)
{
    int32_t header = gzip_header_length(in->buffer, in->have);
    if (header < 0) {
        KV_TRACE(TRACE_PAGE, "unpack: bad gzip header (%u bytes at hand)", static_cast<uint32_t>(in->have));
        return -1;
    }
    if (!gzip_header_sound(in->buffer, header))
        return -1;
    size_t rest = 0;
    uint32_t crc = uint32_t(crc32(0, nullptr, 0));
    uint64_t total = 0;
    if (!inflate_all(in, size_t(header), -MAX_WBITS, in->io, limit, &rest, &crc, &total))
        return -1;
    // The trailer: what is left in the buffer, then more input when it ends there.
    if (in->have - rest < kTrailer) {
        std::memmove(in->buffer, in->buffer + rest, in->have - rest);
        refill(in, in->have - rest);
        rest = 0;
    }
    if (in->have - rest < kTrailer) {
        KV_TRACE(TRACE_PAGE, "unpack: gzip trailer missing");
        return -1;
    }
    uint32_t want_crc = le32(in->buffer + rest);
    uint32_t want_size = le32(in->buffer + rest + 4);
    if (want_crc != crc || want_size != uint32_t(total)) {
        KV_TRACE(TRACE_PAGE, "unpack: gzip trailer CRC %x size %u, unpacked CRC %x size %u", want_crc, want_size, crc,
                 uint32_t(total));
        return -1;
    }
    return 0;
}

int32_t unpack_deflate(Input* in, uint64_t limit)
{
    size_t rest = 0;
    uint32_t crc = 0;
    uint64_t total = 0;
    int32_t bits = zlib_wrapped(in->buffer, in->have) ? MAX_WBITS : -MAX_WBITS;
    return inflate_all(in, 0, bits, in->io, limit, &rest, &crc, &total) ? 0 : -1;
}

// ---- Files --------------------------------------------------------------------------------------

struct FileIo {
    VzFile in;
    VzFile out;
};

int32_t file_read(void* context, uint8_t* buffer, size_t capacity, size_t* count)
{
    return vz_read_file(static_cast<FileIo*>(context)->in, buffer, capacity, count);
}

int32_t file_write(void* context, const uint8_t* data, size_t n)
{
    size_t count = 0;
    int32_t rc = vz_write_file(static_cast<FileIo*>(context)->out, data, n, &count);
    return rc != 0 ? rc : count == n ? 0 : -1;
}

int32_t unpack_file(const char* input, const char* output, int32_t coding)
{
    if (!input || !output)
        return -1;
    // The file layer creates what it opens: a missing input must not be made.
    if (!vz_check_file_exist(input)) {
        KV_TRACE(TRACE_PAGE, "unpack: %s is missing", input);
        return -1;
    }
    FileIo files{VZ_INVALID_FILE, VZ_INVALID_FILE};
    int32_t rc = vz_open_file(input, 0, &files.in);
    if (rc != 0) {
        KV_TRACE(TRACE_PAGE, "unpack: cannot open %s: %s (%d)", input, status_name(rc), rc);
        return -1;
    }
    rc = vz_open_file(output, 0, &files.out);
    if (rc == 0) {
        rc = vz_truncate_file(files.out, 0);
        if (rc == 0) {
            PageUnpackIo io{&files, file_read, file_write};
            rc = page_unpack(&io, coding, PAGE_UNPACK_LIMIT);
        } else {
            KV_TRACE(TRACE_PAGE, "unpack: cannot empty %s: %s (%d)", output, status_name(rc), rc);
        }
        (void)vz_close_file(files.out);
        if (rc != 0)
            (void)vz_delete_file(output);
    } else {
        KV_TRACE(TRACE_PAGE, "unpack: cannot open %s: %s (%d)", output, status_name(rc), rc);
    }
    (void)vz_close_file(files.in);
    return rc == 0 ? 0 : -1;
}

}  // namespace

int32_t gzip_header_length(const uint8_t* bytes, size_t length)
{
    if (!bytes || length < kFixedHeader)
        return -1;
    uint8_t flags = bytes[3];
    size_t at = kFixedHeader;
    if (flags & GZIP_FLAG_EXTRA) {
        if (length - at < 2)
            return -1;
        size_t extra = le16(bytes + at);
        at += 2;
        if (length - at < extra)
            return -1;
        at += extra;
    }
    for (uint8_t field : {GZIP_FLAG_NAME, GZIP_FLAG_COMMENT}) {
        if ((flags & field) == 0)
            continue;
        const void* end = std::memchr(bytes + at, 0, length - at);
        if (!end)
            return -1;
        at = size_t(static_cast<const uint8_t*>(end) - bytes) + 1;
    }
    if (flags & GZIP_FLAG_HCRC) {
        if (length - at < 2)
            return -1;
        at += 2;
    }
    return at <= size_t(INT32_MAX) ? int32_t(at) : -1;
}

int32_t page_unpack(const PageUnpackIo* io, int32_t coding, uint64_t limit)
{
    if (!io || !io->read || !io->write)
        return -1;
    // A piece of the UI pool (any thread may use it) keeps the callers' stack frames small.
    auto* in = tk_pool_new<Input>();
    if (!in) {
        KV_TRACE(TRACE_PAGE, "unpack: no memory");
        return -1;
    }
    in->io = io;
    refill(in, 0);
    int32_t rc = -1;
    if (in->failed)
        KV_TRACE(TRACE_PAGE, "unpack: the input cannot be read");
    else if (coding == PAGE_CODING_GZIP)
        rc = unpack_gzip(in, limit);
    else if (coding == PAGE_CODING_DEFLATE)
        rc = unpack_deflate(in, limit);
    (void)ui_pool_free(in);
    return rc;
}

int32_t gunzip_file(const char* input, const char* output)
{
    return unpack_file(input, output, PAGE_CODING_GZIP);
}

int32_t inflate_file(const char* input, const char* output)
{
    return unpack_file(input, output, PAGE_CODING_DEFLATE);
}
