// Fuzz target: arbitrary bytes as a reply in the gzip and the deflate coding, unpacked from
// memory in pieces of a size the input chooses, with a limit of 1 MiB. Checks (any breach
// traps): the header length is -1 or lies inside the input; the output never passes the limit;
// and an unpacking that succeeds gives the same bytes as zlib's own gzip reader.
#include "toolkit/page/page_gzip.h"

#include "base/memory/pool.h"

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

constexpr uint64_t kLimit = 1u << 20;

void require(bool ok)
{
    if (!ok)
        __builtin_trap();
}

struct Memory {
    const uint8_t* data;
    size_t size;
    size_t at;
    size_t step;
    std::string out;
};

int32_t memory_read(void* context, uint8_t* buffer, size_t capacity, size_t* count)
{
    auto* m = static_cast<Memory*>(context);
    size_t n = m->size - m->at;
    n = n < capacity ? n : capacity;
    n = n < m->step ? n : m->step;
    std::memcpy(buffer, m->data + m->at, n);
    m->at += n;
    *count = n;
    return 0;
}

int32_t memory_write(void* context, const uint8_t* data, size_t n)
{
    static_cast<Memory*>(context)->out.append(reinterpret_cast<const char*>(data), n);
    return 0;
}

// zlib's reading of the first gzip member; false when it does not end properly.
bool zlib_gunzip(const uint8_t* data, size_t size, std::string* out)
{
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
        return false;
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = uInt(size);
    uint8_t buffer[4096];
    int rc = Z_OK;
    while (rc == Z_OK && out->size() <= kLimit) {
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_NO_FLUSH);
        out->append(reinterpret_cast<const char*>(buffer), sizeof buffer - z.avail_out);
        if (rc == Z_BUF_ERROR && z.avail_in == 0)
            break;
        if (rc == Z_BUF_ERROR)
            rc = Z_OK;
    }
    inflateEnd(&z);
    return rc == Z_STREAM_END;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool pools = ui_pool_init() == 0;
    if (!pools || size < 1)
        return 0;
    size_t step = size_t(data[0]) * 97 + 1;
    data += 1;
    size -= 1;
    int32_t header = gzip_header_length(data, size);
    require(header == -1 || (header >= 10 && size_t(header) <= size));
    for (int32_t coding : {PAGE_CODING_GZIP, PAGE_CODING_DEFLATE}) {
        Memory m{data, size, 0, step, {}};
        PageUnpackIo io{&m, memory_read, memory_write};
        int32_t rc = page_unpack(&io, coding, kLimit);
        require(rc == 0 || rc == -1);
        require(m.out.size() <= kLimit);
        if (rc == 0 && coding == PAGE_CODING_GZIP && size_t(header) + 8 <= size && header < 4096) {
            std::string theirs;
            require(zlib_gunzip(data, size, &theirs) && theirs == m.out);
        }
    }
    return 0;
}
