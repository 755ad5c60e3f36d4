#include "tests/engine/support/recorded_ranges.h"

#include "engine/state_file.h"
#include "tests/base/file/support/device_tree.h"

bool state_file_recorded_ranges(const std::string& path, RecordedRanges* out)
{
    std::string bytes = read_linux_file(path);
    StateFileContents c{};
    if (state_file_decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &c) != 0)
        return false;
    out->clear();
    for (uint32_t i = 0; i < c.range_count; ++i) {
        uint32_t first = 0;
        uint32_t count = 0;
        state_file_range(&c, i, &first, &count);
        out->emplace_back(static_cast<uint64_t>(first) * c.unit, (static_cast<uint64_t>(first) + count) * c.unit);
    }
    return true;
}

bool recorded_ranges_cover(const RecordedRanges& ranges, uint64_t start, uint64_t end)
{
    for (const auto& r : ranges) {
        if (r.first <= start && end <= r.second)
            return true;
    }
    return false;
}
