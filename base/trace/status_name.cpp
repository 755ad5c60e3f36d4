#include "base/trace/status_name.h"

#include <algorithm>
#include <iterator>

namespace {

struct StatusName {
    int32_t code;
    const char* name;
};

// {code, name} rows in ascending code order, one per code.
constexpr StatusName kStatusNames[] = {
#include "status_names.inc"
};

}  // namespace

const char* status_name(int32_t code)
{
    const StatusName* end = std::end(kStatusNames);
    const StatusName* it =
        std::lower_bound(std::begin(kStatusNames), end, code,
                         [](const StatusName& row, int32_t value) { return row.code < value; });
    return it != end && it->code == code ? it->name : "?";
}
