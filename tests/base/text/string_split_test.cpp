#include "base/containers/list.h"
#include "base/memory/pool.h"
#include "base/text/string.h"
#include "tests/base/support/pools.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sim_device.h"

namespace {

// Takes every string out of the list, freeing it as a caller must.
std::vector<std::string> take_all(List* list)
{
    std::vector<std::string> out;
    void* piece = nullptr;
    while (list_size(list) > 0) {
        list_pop_front(list, &piece);
        out.emplace_back(static_cast<const char*>(piece));
        pool_free(piece);
    }
    return out;
}

class StringSplit : public PoolsTest {};

} // namespace

TEST_F(StringSplit, Pieces)
{
    struct Case {
        const char* text;
        char separator;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"a,,b,", ',', {"a", "", "b"}},      // an empty rest after the last separator is dropped
        {",a", ',', {"", "a"}},              // an empty piece before the first is kept
        {"no comma", ',', {}},               // no separator: nothing at all
        {"", ',', {}},
        {",", ',', {""}},
        {"k1=v1;k2=v2;k3", ';', {"k1=v1", "k2=v2", "k3"}},
        {"\xcf\xc2,\xd4\xd8", ',', {"\xcf\xc2", "\xd4\xd8"}},
        {"abc", '\0', {}},
    };
    for (const Case& c : cases) {
        List list;
        list_init(&list);
        EXPECT_EQ(string_split(c.text, c.separator, &list), 0) << c.text;
        EXPECT_EQ(take_all(&list), c.pieces) << c.text;
    }
}

TEST_F(StringSplit, AppendsAfterWhatTheListHolds)
{
    List list;
    list_init(&list);
    ASSERT_EQ(string_split("a,b", ',', &list), 0);
    ASSERT_EQ(string_split("c,d", ',', &list), 0);
    EXPECT_EQ(take_all(&list), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(string_split(nullptr, ',', &list), INVALID_ARGUMENT);
    EXPECT_EQ(string_split("a,b", ',', nullptr), INVALID_ARGUMENT);
}

// Without pools every string and list node comes from the heap, whose failures the simulated
// device injects: a failure at any allocation leaves the list empty and everything freed (the
// leak checker of the sanitizer build sees the rest).
TEST(StringSplitFailure, EveryAllocationFailureEmptiesTheList)
{
    for (int32_t allowed = 0; allowed < 8; ++allowed) {
        List list;
        list_init(&list);
        ASSERT_EQ(string_split("x,", ',', &list), 0); // a string from before the call
        ASSERT_EQ(list_size(&list), 1u);
        sim_heap_fail_after(allowed);
        int32_t rc = string_split("a,b,c,d", ',', &list); // 4 strings and 4 nodes
        sim_heap_fail_after(-1);
        EXPECT_EQ(rc, OUT_OF_MEMORY) << allowed;
        EXPECT_EQ(list_size(&list), 0u) << allowed;
    }
    List list;
    list_init(&list);
    sim_heap_fail_after(8);
    EXPECT_EQ(string_split("a,b,c,d", ',', &list), 0);
    sim_heap_fail_after(-1);
    EXPECT_EQ(take_all(&list).size(), 4u);
}
