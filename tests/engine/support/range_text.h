// Test support: range lists written one character per unit ('#' in the list, '.' not), and a
// check of the list invariant.
//
//     range_list_from_text(&list, "##..###");   // {0, 2}, {4, 3}
//     EXPECT_EQ(range_list_text(&list), "##..###");
#pragma once

#include "engine/range.h"

#include <gtest/gtest.h>

#include <string>

// Clears the list, then adds every run of '#' in the text (other characters are gaps).
void range_list_from_text(RangeList* list, const std::string& text);
// The one run of '#' in the text as a Range ({0, 0} when there is none).
Range range_from_text(const std::string& text);
// The list, one character per unit up to its last unit (at least width characters).
std::string range_list_text(const RangeList* list, size_t width = 0);
// The list as "{first, count} {first, count} ..." (for lists too long to draw).
std::string range_list_pairs(const RangeList* list);
// Sorted, non-zero, neither overlapping nor touching; links, tail and count consistent.
::testing::AssertionResult range_list_valid(const RangeList* list);
