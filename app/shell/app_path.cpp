/*
 * Joins two or three path parts through one bounded loop, adding no separator, so the parts must
 * bring their own.
 */
#include "app/shell/app_path.h"

#include "app/app_status.h"

#include "base/trace/trace.h"

#include <cstring>

namespace {

// The trace prints three parts even for a two-part join, so an index past count gives "".
const char* part_or_empty(const char* const* parts, size_t count, size_t i)
{
    return i < count && parts[i] ? parts[i] : "";
}

int32_t join(char* out, size_t out_len, const char* const* parts, size_t count)
{
    if (!out || out_len == 0)
        return APP_PATH_TOO_LONG;
    size_t used = 0;
    for (size_t i = 0; i < count; ++i) {
        const char* part = parts[i] ? parts[i] : "";
        size_t n = std::strlen(part);
        // Keeps used below out_len, so the subtraction cannot wrap and the terminator fits: with
        // out_len 8 and used 3, four characters fit, five are refused.
        if (n >= out_len - used) {
            KV_TRACE(TRACE_APP, "path too long for %llu bytes: %s%s%s", static_cast<unsigned long long>(out_len), part_or_empty(parts, count, 0),
                     part_or_empty(parts, count, 1), part_or_empty(parts, count, 2));
            // Earlier parts may already be copied.
            out[0] = '\0';
            return APP_PATH_TOO_LONG;
        }
        std::memcpy(out + used, part, n);
        used += n;
    }
    out[used] = '\0';
    return 0;
}

}  // namespace

int32_t app_path_join(char* out, size_t out_len, const char* a, const char* b)
{
    const char* parts[] = {a, b};
    return join(out, out_len, parts, 2);
}

int32_t app_path_join3(char* out, size_t out_len, const char* a, const char* b, const char* c)
{
    const char* parts[] = {a, b, c};
    return join(out, out_len, parts, 3);
}
