/*
 * Checks the doubly linked list, which closes into a ring through its own header: the end of a
 * list is that header, before the first node and after the last. Fixed cases cover empty lists,
 * swapping and splicing. A long random run then applies the same operations to the list and to a
 * std::list and compares the two, once for each of the two memory sides. After clearing, the free
 * count of the side's slab must be back where it began.
 */
#include "base/containers/list.h"
#include "tests/base/support/pools.h"

#include <gtest/gtest.h>

#include <iterator>
#include <list>
#include <random>
#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

// The lists store plain numbers dressed up as pointers, which are not followed. The random test
// numbers its items from 1, so a null from a pop cannot be mistaken for one.
void* item(uintptr_t v)
{
    return reinterpret_cast<void*>(v);
}

// The list's contents, walking forward; also checks every back link and the count.
std::vector<uintptr_t> contents(List* l)
{
    std::vector<uintptr_t> out;
    // The node before the first is the header itself, so the walk starts with the end as
    // predecessor. For an empty list the loop is skipped, and list_last must then give the header
    // too.
    ListNode* prev = list_end(l);
    for (ListNode* n = list_first(l); n != list_end(l); n = n->next) {
        EXPECT_EQ(n->prev, prev);
        out.push_back(reinterpret_cast<uintptr_t>(n->data));
        prev = n;
    }
    EXPECT_EQ(list_last(l), prev);
    EXPECT_EQ(list_size(l), out.size());
    return out;
}

std::vector<uintptr_t> contents(const std::list<uintptr_t>& m)
{
    return {m.begin(), m.end()};
}

// An index equal to the size runs one step past the last node and gives the end, which is how the
// random test inserts at the back.
ListNode* node_at(List* l, size_t i)
{
    ListNode* n = list_first(l);
    while (i-- > 0)
        n = n->next;
    return n;
}

}  // namespace

TEST(List, EdgeCases)
{
    List a;
    List b;
    list_init(&a);
    list_init(&b);
    EXPECT_EQ(list_size(nullptr), 0u);

    // The variable starts as 7 to show that popping from an empty list really writes null and does
    // not just leave it alone.
    void* out = item(7);
    list_pop_front(&a, &out);
    EXPECT_EQ(out, nullptr);

    ASSERT_EQ(list_push_back(&b, item(1)), 0);
    ASSERT_EQ(list_push_back(&b, item(2)), 0);
    EXPECT_EQ(list_erase(&b, list_end(&b)), INVALID_ITERATOR);
    EXPECT_EQ(contents(&b), (std::vector<uintptr_t>{1, 2}));

    // Swap an empty and a full list: each ends at its own header.
    list_swap(&a, &b);
    EXPECT_EQ(contents(&a), (std::vector<uintptr_t>{1, 2}));
    EXPECT_EQ(list_first(&a)->prev, list_end(&a));
    EXPECT_EQ(list_first(&b), list_end(&b));
    EXPECT_EQ(list_last(&b), list_end(&b));
    EXPECT_EQ(contents(&b), (std::vector<uintptr_t>{}));

    // Splicing an empty list changes nothing; splicing moves everything and empties the source.
    EXPECT_EQ(list_splice(&a, &b), 0);
    EXPECT_EQ(contents(&a), (std::vector<uintptr_t>{1, 2}));
    EXPECT_EQ(list_splice(&b, &a), 0);
    EXPECT_EQ(contents(&b), (std::vector<uintptr_t>{1, 2}));
    EXPECT_EQ(contents(&a), (std::vector<uintptr_t>{}));

    // Lists of different sides do not exchange nodes by splicing.
    List u;
    ui_list_init(&u);
    ASSERT_EQ(list_push_back(&u, item(3)), 0);
    EXPECT_EQ(list_splice(&b, &u), INVALID_ARGUMENT);
    list_clear(&u);
    list_clear(&b);
}

TEST(List, RandomOperationsMatchStdListAndGiveNodesBack)
{
    struct Side {
        MemSide* side;
        void (*init)(List*);
    } sides[] = {{mem_engine_side(), list_init}, {mem_ui_side(), ui_list_init}};
    for (auto& s : sides) {
        size_t free_before = test_slab_free_count(s.side->list_slab);
        // The seed is fixed, so a failure comes back at the same step, and both sides run the same
        // sequence of operations.
        std::mt19937 rng(1234);
        List l;
        List other;
        s.init(&l);
        s.init(&other);
        std::list<uintptr_t> m;
        std::list<uintptr_t> mo;
        uintptr_t next = 1;
        for (int step = 0; step < 20000; ++step) {
            // Larger than the slab on purpose at times: the dry slab still answers.
            int op = static_cast<int>(rng() % 100);
            if (op < 35) {
                ASSERT_EQ(list_push_back(&l, item(next)), 0);
                m.push_back(next++);
            } else if (op < 55) {
                // One more than the size is drawn from, so the positions run from the front to the
                // end; with 3 items the index is 0 to 3.
                size_t i = m.empty() ? 0 : rng() % (m.size() + 1);
                ASSERT_EQ(list_insert(&l, item(next), node_at(&l, i)), 0);
                m.insert(std::next(m.begin(), static_cast<long>(i)), next++);
            } else if (op < 75) {
                if (m.empty())
                    continue;
                size_t i = rng() % m.size();
                ASSERT_EQ(list_erase(&l, node_at(&l, i)), 0);
                m.erase(std::next(m.begin(), static_cast<long>(i)));
            } else if (op < 90) {
                void* d = nullptr;
                list_pop_front(&l, &d);
                EXPECT_EQ(reinterpret_cast<uintptr_t>(d), m.empty() ? 0 : m.front());
                if (!m.empty())
                    m.pop_front();
            } else if (op < 94) {
                list_swap(&l, &other);
                m.swap(mo);
            } else if (op < 97) {
                EXPECT_EQ(list_splice(&l, &other), 0);
                m.splice(m.end(), mo);
            } else if (op < 98) {
                list_clear(&other);
                mo.clear();
            } else {
                ASSERT_EQ(list_push_back(&other, item(next)), 0);
                mo.push_back(next++);
            }
            // Walking both lists is costly as they grow, so the full comparison is made only at
            // steps divisible by 500 and once more after the loop.
            if (step % 500 == 0) {
                ASSERT_EQ(contents(&l), contents(m)) << "step " << step;
                ASSERT_EQ(contents(&other), contents(mo)) << "step " << step;
            }
        }
        EXPECT_EQ(contents(&l), contents(m));
        EXPECT_EQ(contents(&other), contents(mo));
        list_clear(&l);
        list_clear(&other);
        // Swaps and splices have moved nodes between the two lists, so the count is compared after
        // both are cleared.
        EXPECT_EQ(test_slab_free_count(s.side->list_slab), free_before) << s.side->name;
    }
}
