// Fuzz target: arbitrary bytes as a document for the XML reader, in memory. The handlers check
// that every call names the element it belongs to (words, depth, parent), that ends match
// starts, that no depth passes the limit and that texts are non-empty; any breach traps. One
// reader serves every input, so each parse also starts from whatever the last one left.
#include "base/xml/xml_reader.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

struct Check {
    std::vector<uintptr_t> open;  // ids of the open elements; extra = ~id
    uintptr_t next = 1;
};

void require(bool ok)
{
    if (!ok)
        __builtin_trap();
}

void same_element(Check* c, uintptr_t id, uintptr_t extra, int32_t depth)
{
    require(!c->open.empty() && c->open.back() == id && extra == ~id &&
            depth == int32_t(c->open.size()) - 1);
}

const XmlHandlers kChecks = {
    [](void* user, uintptr_t parent_id, uintptr_t parent_extra, int32_t depth, const char* name,
       uintptr_t* id, uintptr_t* extra) {
        auto* c = static_cast<Check*>(user);
        uintptr_t parent = c->open.empty() ? 0 : c->open.back();
        require(parent_id == parent && parent_extra == (parent ? ~parent : 0) &&
                depth == int32_t(c->open.size()) && depth < XML_MAX_DEPTH && name[0] != '\0' &&
                *id == 0 && *extra == 0);
        *id = c->next++;
        *extra = ~*id;
        c->open.push_back(*id);
    },
    [](void* user, uintptr_t id, uintptr_t extra, int32_t depth, const char*) {
        auto* c = static_cast<Check*>(user);
        same_element(c, id, extra, depth);
        c->open.pop_back();
    },
    [](void* user, uintptr_t id, uintptr_t extra, int32_t depth, const char* name, const char*) {
        same_element(static_cast<Check*>(user), id, extra, depth);
        require(name[0] != '\0');
    },
    [](void* user, uintptr_t id, uintptr_t extra, int32_t depth, const char* text) {
        same_element(static_cast<Check*>(user), id, extra, depth);
        require(std::strlen(text) > 0);
    },
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static XmlReader* reader = xml_reader_create();
    Check check;
    require(xml_parse_buffer(reader, reinterpret_cast<const char*>(data), size, &check, &kChecks) ==
            0);
    return 0;
}
