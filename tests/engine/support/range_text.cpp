/*
 * Converts between range lists and drawings in which a character's position is its unit number,
 * and walks a list to test its structure. The two printers follow only the forward links from head
 * and print whatever they find, sound or not. The validity walk also compares back links, order,
 * tail and count, so it catches damage that a matching drawing would hide.
 */
#include "tests/engine/support/range_text.h"

#include <gtest/gtest.h>

#include <cstdint>

void range_list_from_text(RangeList* list, const std::string& text)
{
    range_list_clear(list);
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '#') {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < text.size() && text[j] == '#')
            ++j;
        // In "##..###" the second run has i = 4 and j = 7, which gives {4, 3}; i then jumps to j,
        // so no run is added twice.
        Range r{static_cast<uint32_t>(i), static_cast<uint32_t>(j - i)};
        EXPECT_EQ(range_list_add(list, &r, nullptr, nullptr), 0);
        i = j;
    }
}

Range range_from_text(const std::string& text)
{
    size_t first = text.find('#');
    if (first == std::string::npos)
        return Range{0, 0};
    // Only the first run counts. One that reaches the end of the text has no closing character, so
    // "..##" takes end = 4 and gives {2, 2}.
    size_t end = text.find_first_not_of('#', first);
    if (end == std::string::npos)
        end = text.size();
    return Range{static_cast<uint32_t>(first), static_cast<uint32_t>(end - first)};
}

std::string range_list_text(const RangeList* list, size_t width)
{
    std::string out(width, '.');
    for (const RangeNode* n = list->head; n != nullptr; n = n->next) {
        size_t end = static_cast<size_t>(n->first) + n->count;
        // width is only a minimum: a node ending beyond it lengthens the drawing, with gaps as
        // '.'.
        if (out.size() < end)
            out.resize(end, '.');
        for (size_t u = n->first; u < end; ++u)
            out[u] = '#';
    }
    return out;
}

std::string range_list_pairs(const RangeList* list)
{
    std::string out;
    for (const RangeNode* n = list->head; n != nullptr; n = n->next) {
        if (!out.empty())
            out += ' ';
        out += "{" + std::to_string(n->first) + ", " + std::to_string(n->count) + "}";
    }
    return out;
}

::testing::AssertionResult range_list_valid(const RangeList* list)
{
    uint32_t count = 0;
    const RangeNode* prev = nullptr;
    for (const RangeNode* n = list->head; n != nullptr; n = n->next) {
        ++count;
        if (n->prev != prev)
            return ::testing::AssertionFailure() << "bad back link at node " << count;
        if (n->count == 0)
            return ::testing::AssertionFailure() << "empty node " << count;
        if (static_cast<uint64_t>(n->first) + n->count > RANGE_UNIT_LIMIT)
            return ::testing::AssertionFailure() << "node " << count << " ends past the unit space";
        // Equality fails too, because touching nodes should have been merged: {0, 2} before {2, 1}
        // is rejected, {0, 2} before {3, 1} passes.
        if (prev != nullptr && static_cast<uint64_t>(prev->first) + prev->count >= n->first)
            return ::testing::AssertionFailure()
                   << "nodes " << count - 1 << " and " << count << " overlap or touch: "
                   << range_list_pairs(list);
        prev = n;
    }
    // For an empty list prev is still null here, so tail must be null as well.
    if (list->tail != prev)
        return ::testing::AssertionFailure() << "tail is not the last node";
    if (list->count != count)
        return ::testing::AssertionFailure() << "count " << list->count << ", nodes " << count;
    return ::testing::AssertionSuccess();
}
