// Feeds arbitrary bytes to the state file reader. What it accepts must keep every promise the
// loader relies on: lengths within their limits and within the bytes, ranges ascending, disjoint
// and inside the file, a bitmap no longer than its blocks need.
#include "engine/state_file.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    StateFileContents c{};
    if (state_file_decode(data, size, &c) != 0)
        return 0;
    const uint8_t* end = data + size;
    auto inside = [&](const uint8_t* p, uint64_t n) { return p == nullptr ? n == 0 : p >= data && n <= static_cast<uint64_t>(end - p); };
    if (c.unit == 0 || c.name_length > STATE_FILE_NAME_MAX || c.origin_length > STATE_FILE_URL_MAX ||
        c.referer_length > STATE_FILE_URL_MAX || !inside(c.name, c.name_length) ||
        !inside(c.origin, c.origin_length) || !inside(c.referer, c.referer_length) ||
        !inside(c.cid, c.cid_present != 0 ? STATE_FILE_CID_LENGTH : 0) ||
        !inside(c.ranges, static_cast<uint64_t>(c.range_count) * 8) || !inside(c.bitmap, c.bitmap_length))
        abort();
    auto ceil_div = [](uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); };
    uint64_t units = c.file_size != 0 ? ceil_div(c.file_size, c.unit) : UINT64_MAX;
    uint64_t previous_end = 0;
    for (uint32_t i = 0; i < c.range_count; ++i) {
        uint32_t first = 0;
        uint32_t count = 0;
        state_file_range(&c, i, &first, &count);
        uint64_t range_end = static_cast<uint64_t>(first) + count;
        if (count == 0 || first < previous_end || range_end > units)
            abort();
        previous_end = range_end;
    }
    if (c.bitmap_present != 0 && c.file_size != 0 &&
        c.bitmap_length > (ceil_div(c.file_size, c.block_size) + 7) / 8)
        abort();
    return 0;
}
