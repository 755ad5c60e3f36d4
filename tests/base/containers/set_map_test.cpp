/*
 * Tests the red-black Set and the Map that shares its nodes by running long random sequences of
 * operations next to std::set and std::map and comparing the results. Both differential tests run
 * once for each entry of kSides, so the engine and the UI variants meet the same checks.
 * check_tree verifies the structure from the root down, while the two walks verify stepping from
 * node to node. Slab free counts taken before a run must be back after the clear, which shows that
 * nodes and pairs are returned. The shorter tests pin down node identity, end handling, duplicates
 * and key order.
 */
#include "base/containers/map.h"
#include "base/containers/set.h"
#include "tests/base/support/pools.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

// Elements are small integers stored as pointers; ordered by value.
int32_t compare_values(const void* a, const void* b)
{
    return set_compare_pointers(a, b);
}

void* item(uintptr_t v)
{
    // The value is the pointer itself and is never dereferenced. Value 0 would become nullptr,
    // which check_subtree reads as "no bound", so the set tests start at 1.
    return reinterpret_cast<void*>(v);
}

// Checks the red-black rules and the header's links; returns the black height.
int check_subtree(Set* s, SetNode* n, SetNode* parent, const void* lo, const void* hi)
{
    // The end node stands in for every missing child and for the parent of the root, so links are
    // compared with it and not with nullptr.
    SetNode* nil = set_end(s);
    if (n == nil)
        return 1;
    EXPECT_EQ(n->parent, parent);
    // lo and hi are exclusive bounds inherited from the ancestors; nullptr means the side is open.
    // Passing them down catches a node that is ordered against its parent but lies on the wrong
    // side of a grandparent.
    if (lo != nullptr) {
        EXPECT_LT(set_compare_elements(s, lo, n->data), 0);
    }
    if (hi != nullptr) {
        EXPECT_GT(set_compare_elements(s, hi, n->data), 0);
    }
    if (n->colour == SET_RED) {
        EXPECT_TRUE(n->left == nil || n->left->colour == SET_BLACK) << "red node with a red child";
        EXPECT_TRUE(n->right == nil || n->right->colour == SET_BLACK) << "red node with a red child";
    }
    int l = check_subtree(s, n->left, n, lo, n->data);
    int r = check_subtree(s, n->right, n, n->data, hi);
    EXPECT_EQ(l, r) << "unequal black heights";
    // Only black nodes add to the height. A black root with two red leaves gives 1 for each leaf,
    // from its end links, and 2 for the root.
    return l + (n->colour == SET_BLACK ? 1 : 0);
}

void check_tree(Set* s)
{
    // Also called with a Map, whose elements are pairs; the ordering checks then go through the
    // map's own comparison.
    SetNode* nil = set_end(s);
    SetNode* root = s->head.parent;
    EXPECT_EQ(s->head.colour, SET_BLACK);
    EXPECT_EQ(s->head.data, nullptr);
    if (root == nil) {
        EXPECT_EQ(s->count, 0u);
        EXPECT_EQ(set_first(s), nil);
        EXPECT_EQ(set_last(s), nil);
        return;
    }
    EXPECT_EQ(root->colour, SET_BLACK);
    check_subtree(s, root, nil, nullptr, nullptr);
    // Descending from the root finds both ends independently of set_first and set_last, so an end
    // left stale by an insert or erase shows up here.
    SetNode* lm = root;
    while (lm->left != nil)
        lm = lm->left;
    SetNode* rm = root;
    while (rm->right != nil)
        rm = rm->right;
    EXPECT_EQ(set_first(s), lm);
    EXPECT_EQ(set_last(s), rm);
}

std::vector<uintptr_t> walk_forward(Set* s)
{
    std::vector<uintptr_t> out;
    for (SetNode* n = set_first(s); n != set_end(s); n = set_next(s, n))
        out.push_back(reinterpret_cast<uintptr_t>(n->data));
    return out;
}

std::vector<uintptr_t> walk_backward(Set* s)
{
    std::vector<uintptr_t> out;
    // Stepping back from the end node yields the last element, and stepping back from the first
    // yields the end node again, which stops the loop. Inserting at the front gives ascending
    // order, so the result can be compared with the same vector as walk_forward.
    for (SetNode* n = set_prev(s, set_end(s)); n != set_end(s); n = set_prev(s, n))
        out.insert(out.begin(), reinterpret_cast<uintptr_t>(n->data));
    return out;
}

// Ties a memory side to the init functions whose containers draw from its slabs. The pairing must
// match, or the free counts would be read from slabs the container does not use.
struct Side {
    MemSide* (*side)();
    void (*set_init)(Set*, SetCompare);
    void (*map_init)(Map*, MapKeyCompare);
};

const Side kSides[] = {{mem_engine_side, set_init, map_init}, {mem_ui_side, ui_set_init, ui_map_init}};

}  // namespace

TEST(SetDifferential, RandomOperationsMatchStdSetAndKeepTheTreeBalanced)
{
    for (const Side& side : kSides) {
        MemSide* ms = side.side();
        size_t free_before = test_slab_free_count(ms->set_slab);
        // A fixed seed replays the same operations on each run, so a failing step can be
        // reproduced.
        std::mt19937 rng(99);
        Set s;
        side.set_init(&s, compare_values);
        std::set<uintptr_t> model;
        for (int step = 0; step < 100000; ++step) {
            // Key range of 6000: the tree grows past the slab's node count.
            uintptr_t v = 1 + rng() % 6000;
            // Half of the steps insert, three in ten erase and two in ten look up. A value is
            // therefore present about 0.5 / 0.8 of the time, and the set settles near 3750 of the
            // 6000 values, with plenty of hits and misses for each operation.
            int op = static_cast<int>(rng() % 10);
            if (op < 5) {
                int32_t rc = set_insert(&s, item(v));
                EXPECT_EQ(rc, model.insert(v).second ? 0 : MAP_DUPLICATE_KEY);
            } else if (op < 8) {
                int32_t rc = set_erase_key(&s, item(v));
                EXPECT_EQ(rc, model.erase(v) ? 0 : MAP_KEY_NOT_FOUND);
            } else {
                // Preset to a non-null value, so a miss passes only if set_find itself writes
                // nullptr.
                void* found = item(1);
                set_find(&s, item(v), &found);
                EXPECT_EQ(found, model.count(v) ? item(v) : nullptr);
            }
            // A fatal check: once the sizes differ, the later steps would only repeat the same
            // failure.
            ASSERT_EQ(s.count, model.size());
            if (step % 5000 == 0)
                check_tree(&s);
        }
        check_tree(&s);
        std::vector<uintptr_t> expected(model.begin(), model.end());
        EXPECT_EQ(walk_forward(&s), expected);
        EXPECT_EQ(walk_backward(&s), expected);
        set_clear(&s);
        check_tree(&s);
        EXPECT_EQ(test_slab_free_count(ms->set_slab), free_before);
    }
}

TEST(MapDifferential, RandomOperationsMatchStdMap)
{
    for (const Side& side : kSides) {
        MemSide* ms = side.side();
        size_t nodes_before = test_slab_free_count(ms->set_slab);
        // A map entry takes a node from one slab and a pair from another, so both are counted.
        size_t pairs_before = test_slab_free_count(ms->map_slab);
        std::mt19937 rng(7);
        Map m;
        side.map_init(&m, map_compare_words);
        std::map<uintptr_t, uintptr_t> model;
        for (int step = 0; step < 100000; ++step) {
            uintptr_t k = rng() % 3000;  // key 0 is a valid key
            uintptr_t v = rng();
            int op = static_cast<int>(rng() % 10);
            if (op < 4) {
                MapPair p = {k, item(v)};
                int32_t rc = map_insert(&m, &p);
                EXPECT_EQ(rc, model.emplace(k, v).second ? 0 : MAP_DUPLICATE_KEY);
            } else if (op < 6) {
                int32_t rc = map_erase_key(&m, k);
                EXPECT_EQ(rc, model.erase(k) ? 0 : MAP_KEY_NOT_FOUND);
            } else if (op < 7) {
                // Erases through a node instead of a key. A missing key yields the end node, which
                // map_erase must refuse without changing the map.
                SetNode* n = nullptr;
                map_find_node(&m, k, &n);
                auto it = model.find(k);
                if (it == model.end()) {
                    EXPECT_EQ(n, set_end(&m));
                    EXPECT_EQ(map_erase(&m, n), INVALID_ITERATOR);
                } else {
                    // The key is read before the erase, because the node and its pair are given
                    // back by it.
                    EXPECT_EQ(map_pair_of(n)->key, k);
                    EXPECT_EQ(map_erase(&m, n), 0);
                    model.erase(it);
                }
            } else {
                void* value = item(1);
                map_find(&m, k, &value);
                auto it = model.find(k);
                EXPECT_EQ(value, it == model.end() ? nullptr : item(it->second));
            }
            ASSERT_EQ(m.count, model.size());
            if (step % 5000 == 0)
                check_tree(&m);
        }
        check_tree(&m);
        auto it = model.begin();
        for (SetNode* n = set_first(&m); n != set_end(&m); n = set_next(&m, n), ++it) {
            // Guards the dereference of the model's iterator if the map holds more entries than
            // the model; the check after the loop catches the opposite case.
            ASSERT_NE(it, model.end());
            EXPECT_EQ(map_pair_of(n)->key, it->first);
            EXPECT_EQ(map_pair_of(n)->value, item(it->second));
        }
        EXPECT_EQ(it, model.end());
        map_clear(&m);
        EXPECT_EQ(m.count, 0u);
        EXPECT_EQ(test_slab_free_count(ms->set_slab), nodes_before);
        EXPECT_EQ(test_slab_free_count(ms->map_slab), pairs_before);
    }
}

TEST(Set, ErasingANodeWithTwoChildrenMovesNoOtherNode)
{
    Set s;
    set_init(&s, compare_values);
    for (uintptr_t v = 1; v <= 31; ++v)
        ASSERT_EQ(set_insert(&s, item(v)), 0);
    SetNode* victim = s.head.parent;  // the root of a full tree has two children
    ASSERT_NE(victim->left, set_end(&s));
    ASSERT_NE(victim->right, set_end(&s));
    // Records the node address of each value. If erasing copied a neighbour's data into the victim
    // and freed the neighbour instead, that value would turn up at another address and the two
    // maps would differ. Callers holding node pointers depend on this.
    std::map<uintptr_t, SetNode*> before;
    for (SetNode* n = set_first(&s); n != set_end(&s); n = set_next(&s, n))
        before[reinterpret_cast<uintptr_t>(n->data)] = n;
    // Saved first, since the victim must not be read after set_erase.
    uintptr_t erased = reinterpret_cast<uintptr_t>(victim->data);
    ASSERT_EQ(set_erase(&s, victim), 0);
    check_tree(&s);
    before.erase(erased);
    std::map<uintptr_t, SetNode*> after;
    for (SetNode* n = set_first(&s); n != set_end(&s); n = set_next(&s, n))
        after[reinterpret_cast<uintptr_t>(n->data)] = n;
    EXPECT_EQ(after, before);
    set_clear(&s);
}

TEST(Set, EndsAndErrors)
{
    Set s;
    set_init(&s, compare_values);
    // The set is still empty here, so the end node is also what stepping back from the end
    // returns.
    EXPECT_EQ(set_erase(&s, set_end(&s)), INVALID_ITERATOR);
    EXPECT_EQ(set_erase_key(&s, item(5)), MAP_KEY_NOT_FOUND);
    EXPECT_EQ(set_prev(&s, set_end(&s)), set_end(&s));
    for (uintptr_t v : {5, 3, 8})
        ASSERT_EQ(set_insert(&s, item(v)), 0);
    EXPECT_EQ(set_next(&s, set_last(&s)), set_end(&s));
    EXPECT_EQ(set_prev(&s, set_first(&s)), set_end(&s));
    EXPECT_EQ(set_insert(&s, item(3)), MAP_DUPLICATE_KEY);
    EXPECT_EQ(s.count, 3u);

    // set_unlink keeps the node for the caller.
    SetNode* n = nullptr;
    set_find_node(&s, item(5), &n);
    set_unlink(&s, n);
    EXPECT_EQ(walk_forward(&s), (std::vector<uintptr_t>{3, 8}));
    EXPECT_EQ(n->data, item(5));
    // The unlinked node is out of set_clear's reach, so it is returned by hand, to the engine slab
    // that set_init's sets draw from.
    slab_free(mem_engine_side()->set_slab, n);
    set_clear(&s);
}

TEST(Map, DuplicateKeepsTheOldValueAndFreesTheNewPair)
{
    for (const Side& side : kSides) {
        MemSide* ms = side.side();
        size_t pairs_before = test_slab_free_count(ms->map_slab);
        Map m;
        side.map_init(&m, map_compare_words);
        MapPair first = {42, item(1)};
        MapPair second = {42, item(2)};
        ASSERT_EQ(map_insert(&m, &first), 0);
        EXPECT_EQ(map_insert(&m, &second), MAP_DUPLICATE_KEY);
        // Only the first pair may remain allocated; a pair taken for the rejected insert must
        // already be back.
        EXPECT_EQ(test_slab_free_count(ms->map_slab), pairs_before - 1);
        void* v = nullptr;
        map_find(&m, 42, &v);
        EXPECT_EQ(v, item(1));
        // v still holds the value of key 42, so nullptr proves that the miss overwrote it.
        map_find(&m, 43, &v);
        EXPECT_EQ(v, nullptr);
        EXPECT_EQ(map_erase_key(&m, 43), MAP_KEY_NOT_FOUND);
        EXPECT_EQ(map_erase_key(&m, 42), 0);
        EXPECT_EQ(test_slab_free_count(ms->map_slab), pairs_before);
    }
}

TEST(Map, KeysComparedThreeWayNotByDifference)
{
    // Keys whose difference does not fit 32 bits still order correctly.
    Map m;
    map_init(&m, map_compare_words);
    // Cutting the difference to 32 bits would misplace these keys: 0x100000000 minus 1 is
    // 0xFFFFFFFF, which reads as -1 and would sort the larger key first.
    uintptr_t keys[] = {0x100000000ull, 1, 0xFFFFFFFFFFFFFFFFull, 0x80000000ull};
    for (uintptr_t k : keys) {
        MapPair p = {k, nullptr};
        ASSERT_EQ(map_insert(&m, &p), 0);
    }
    std::vector<uintptr_t> order;
    for (SetNode* n = set_first(&m); n != set_end(&m); n = set_next(&m, n))
        order.push_back(map_pair_of(n)->key);
    EXPECT_EQ(order, (std::vector<uintptr_t>{1, 0x80000000ull, 0x100000000ull, 0xFFFFFFFFFFFFFFFFull}));
    map_clear(&m);
}
