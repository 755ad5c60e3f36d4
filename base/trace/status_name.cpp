#include "base/trace/status_name.h"

#include <algorithm>
#include <iterator>

namespace {

struct StatusName {
    int32_t code;
    const char* name;
    const char* words;  // "" when no header says
};

// {code, name, words} rows in ascending code order, one per code.
constexpr StatusName kStatusNames[] = {
#include "status_names.inc"
};

// Statuses a server may answer in place of the file.
constexpr int32_t kHttpStatusFirst = 200;
constexpr int32_t kHttpStatusLast = 599;

const StatusName* row_of(int32_t code)
{
    const StatusName* end = std::end(kStatusNames);
    const StatusName* it =
        std::lower_bound(std::begin(kStatusNames), end, code,
                         [](const StatusName& row, int32_t value) { return row.code < value; });
    return it != end && it->code == code ? it : nullptr;
}

}  // namespace

const char* status_words(int32_t code)
{
    const StatusName* row = row_of(code);
    return row != nullptr && row->words[0] != '\0' ? row->words : nullptr;
}

bool status_code_at(size_t index, int32_t* code)
{
    if (index >= std::size(kStatusNames) || code == nullptr)
        return false;
    *code = kStatusNames[index].code;
    return true;
}

const char* status_name(int32_t code)
{
    if (const StatusName* row = row_of(code))
        return row->name;
    // The HTTP pipe fails with a server's status as it came when no code of its own fits it.
    return code >= kHttpStatusFirst && code <= kHttpStatusLast ? "HTTP status" : "?";
}
