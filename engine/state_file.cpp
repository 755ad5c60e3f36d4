#include "engine/state_file.h"

#include "base/containers/byte_buffer.h"
#include "base/hash/crc32.h"
#include "base/file/file.h"
#include "base/file/path.h"
#include "base/memory/pool.h"
#include "engine/data_manager_status.h"

namespace {

// A cursor over the bytes being decoded; every read is checked against what is left.
struct StateFileReader {
    const uint8_t* at;
    int32_t left;
    bool ok = true;

    uint32_t u32()
    {
        uint32_t v = 0;
        ok = ok && buffer_get_u32(&at, &left, &v) == 0;
        return v;
    }
    uint64_t u64()
    {
        uint64_t v = 0;
        ok = ok && buffer_get_u64(&at, &left, &v) == 0;
        return v;
    }
    uint8_t u8()
    {
        uint8_t v = 0;
        ok = ok && buffer_get_u8(&at, &left, &v) == 0;
        return v;
    }
    // n bytes in place; null (and not ok) when fewer are left.
    const uint8_t* bytes(uint64_t n)
    {
        if (!ok || n > static_cast<uint64_t>(left)) {
            ok = false;
            return nullptr;
        }
        const uint8_t* p = at;
        at += n;
        left -= static_cast<int32_t>(n);
        return p;
    }
    // A length-prefixed text of at most max bytes.
    const uint8_t* text(uint32_t max, uint32_t* length)
    {
        *length = u32();
        if (*length > max)
            ok = false;
        return bytes(*length);
    }
    // A flag word of 0 or 1.
    uint32_t flag()
    {
        uint32_t v = u32();
        if (v > 1)
            ok = false;
        return v;
    }
};

uint64_t ceil_div(uint64_t a, uint64_t b)
{
    return a / b + (a % b != 0 ? 1 : 0);
}

// A byte below 0x20 or 0x7F: a validator goes into a request line as it is stored.
bool has_control(const uint8_t* text, uint32_t length)
{
    for (uint32_t i = 0; i < length; ++i) {
        if (text[i] < 0x20 || text[i] == 0x7F)
            return true;
    }
    return false;
}

// The name must name a file in the download folder: no separator or forbidden character, and
// not "." or "..".
bool name_acceptable(const uint8_t* name, uint32_t length)
{
    if (length == 0)
        return true;
    char text[STATE_FILE_NAME_MAX + 1];
    for (uint32_t i = 0; i < length; ++i) {
        if (name[i] == 0)
            return false;
        text[i] = static_cast<char>(name[i]);
    }
    text[length] = '\0';
    if ((length == 1 && text[0] == '.') || (length == 2 && text[0] == '.' && text[1] == '.'))
        return false;
    return vz_is_valid_file_name(text) != 0;
}

// Ranges: non-empty, ascending, disjoint; with a known size each starts inside the file and
// ends at most at the last, partial stored unit.
bool ranges_acceptable(const StateFileContents* c)
{
    uint64_t units = c->file_size != 0 ? ceil_div(c->file_size, c->unit) : UINT64_MAX;
    uint64_t previous_end = 0;
    for (uint32_t i = 0; i < c->range_count; ++i) {
        uint32_t first = 0;
        uint32_t count = 0;
        state_file_range(c, i, &first, &count);
        uint64_t end = static_cast<uint64_t>(first) + count;
        if (count == 0 || first < previous_end || end > units)
            return false;
        previous_end = end;
    }
    return true;
}

// A bitmap holds at most the bytes of the block count its block size gives for the size (bits
// past its end count as clear); that block size must be a whole number of stored units (it is
// divided by).
bool bitmap_acceptable(const StateFileContents* c)
{
    if (c->bitmap_present == 0)
        return true;
    if (c->file_size == 0)
        return c->bitmap_length == 0;
    if (c->block_size == 0 || c->block_size % c->unit != 0)
        return false;
    return c->bitmap_length <= (ceil_div(c->file_size, c->block_size) + 7) / 8;
}

}  // namespace

void state_file_range(const StateFileContents* c, uint32_t i, uint32_t* first, uint32_t* count)
{
    const uint8_t* at = c->ranges + static_cast<size_t>(i) * 8;
    int32_t left = 8;
    // The decoder checked that every range has its 8 bytes.
    (void)buffer_get_u32(&at, &left, first);
    (void)buffer_get_u32(&at, &left, count);
}

int32_t state_file_decode(const uint8_t* bytes, size_t n, StateFileContents* out)
{
    if (bytes == nullptr || out == nullptr || n > STATE_FILE_SIZE_MAX)
        return DATA_MANAGER_RESUME_FAILED;
    StateFileReader r{bytes, static_cast<int32_t>(n)};
    StateFileContents c{};
    c.version = r.u32();
    if (c.version == STATE_FILE_VERSION) {
        // The check first: the fields of a file that fails it are not looked at. The fields are
        // then read from the bytes before it.
        if (!r.ok || r.left < static_cast<int32_t>(STATE_FILE_CHECK_BYTES))
            return DATA_MANAGER_RESUME_FAILED;
        const uint8_t* check = bytes + n - STATE_FILE_CHECK_BYTES;
        int32_t check_left = STATE_FILE_CHECK_BYTES;
        uint32_t stored = 0;
        (void)buffer_get_u32(&check, &check_left, &stored);
        if (crc32_of(bytes, n - STATE_FILE_CHECK_BYTES) != stored)
            return DATA_MANAGER_RESUME_FAILED;
        r.left -= static_cast<int32_t>(STATE_FILE_CHECK_BYTES);
    }
    if (c.version == STATE_FILE_VERSION || c.version == 5)
        c.unit = r.u32();
    else if (c.version == 3 || c.version == 4)
        c.unit = STATE_FILE_OLD_UNIT;
    else
        return DATA_MANAGER_RESUME_FAILED;
    c.file_size = r.u64();
    c.kx_ending = r.u8() != 0 ? 1 : 0;
    c.name = r.text(STATE_FILE_NAME_MAX, &c.name_length);
    c.origin = r.text(STATE_FILE_URL_MAX, &c.origin_length);
    c.referer = r.text(STATE_FILE_URL_MAX, &c.referer_length);
    c.block_size = r.u32();
    if (r.u32() != STATE_FILE_CID_LENGTH)
        r.ok = false;
    c.cid_present = r.flag();
    if (c.cid_present != 0)
        c.cid = r.bytes(STATE_FILE_CID_LENGTH);
    c.range_count = r.u32();
    c.ranges = r.bytes(static_cast<uint64_t>(c.range_count) * 8);
    if (c.version != 3) {
        c.bitmap_present = r.flag();
        if (c.bitmap_present != 0) {
            c.bitmap_length = r.u32();
            c.bitmap = r.bytes(c.bitmap_length);
        }
        // The origin's validator, when the writer had one; other trailing bytes are not read in
        // the older versions and refuse a version 6 file (its check covers them, so the writer
        // put them there: not a layout this reader knows).
        if (r.ok && r.left >= 8) {
            StateFileReader peek = r;
            if (peek.u32() == STATE_FILE_VALIDATOR_TAG) {
                r = peek;
                c.validator = r.text(STATE_FILE_VALIDATOR_MAX, &c.validator_length);
                if (r.ok && has_control(c.validator, c.validator_length))
                    r.ok = false;
            }
        }
        if (c.version == STATE_FILE_VERSION && r.left != 0)
            r.ok = false;
    }
    if (!r.ok || c.unit == 0 || !name_acceptable(c.name, c.name_length) || !ranges_acceptable(&c) ||
        !bitmap_acceptable(&c))
        return DATA_MANAGER_RESUME_FAILED;
    *out = c;
    return 0;
}

int32_t state_file_load(const char* path, uint8_t** bytes, size_t* n)
{
    if (path == nullptr || bytes == nullptr || n == nullptr)
        return INVALID_ARGUMENT;
    *bytes = nullptr;
    *n = 0;
    // Asking the size first: opening would create a missing file.
    uint64_t size = 0;
    if (vz_get_file_info(path, &size, nullptr) != 0 || size == 0 || size > STATE_FILE_SIZE_MAX)
        return DATA_MANAGER_RESUME_FAILED;
    void* block = nullptr;
    int32_t rc = pool_alloc(static_cast<size_t>(size), &block);
    if (rc != 0)
        return rc;
    VzFile f = VZ_INVALID_FILE;
    rc = vz_open_file(path, 0, &f);
    size_t count = 0;
    if (rc == 0) {
        rc = vz_pread_file(f, block, static_cast<size_t>(size), 0, &count);
        vz_close_file(f);
    }
    if (rc != 0 || count == 0) {
        pool_free(block);
        return rc != 0 ? rc : int32_t{DATA_MANAGER_RESUME_FAILED};
    }
    *bytes = static_cast<uint8_t*>(block);
    *n = count;
    return 0;
}

uint64_t state_file_get_downloaded_size(const char* path)
{
    uint8_t* bytes = nullptr;
    size_t n = 0;
    if (state_file_load(path, &bytes, &n) != 0)
        return 0;
    StateFileContents c{};
    uint64_t sum = 0;
    if (state_file_decode(bytes, n, &c) == 0) {
        for (uint32_t i = 0; i < c.range_count; ++i) {
            uint32_t first = 0;
            uint32_t count = 0;
            state_file_range(&c, i, &first, &count);
            uint64_t start = static_cast<uint64_t>(first) * c.unit;
            uint64_t end = (static_cast<uint64_t>(first) + count) * c.unit;
            if (c.file_size != 0 && end > c.file_size)
                end = c.file_size;
            sum += end > start ? end - start : 0;
        }
        if (c.file_size != 0 && sum > c.file_size)
            sum = c.file_size;
    }
    pool_free(bytes);
    return sum;
}
