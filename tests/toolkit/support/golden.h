// Golden images: a surface compared with a PNG file committed beside the test.
//
//     EXPECT_TRUE(matches_golden(surface, "tests/toolkit/gfx/golden/blend_sheet.png"));
//
// The path is relative to the source tree (KV_SOURCE_DIR). Colours are compared after decoding
// by the surface's layout; alpha only when the surface has the alpha flag. A channel may differ
// by at most `tolerance`. On a mismatch the actual picture and a difference picture (differing
// pixels red on a darkened copy of the golden) are written as PNG files under
// $KV_BINARY_DIR/test-output/ and named in the failure message.
//
// To make or renew goldens after a deliberate change, run the test with KV_UPDATE_GOLDEN=1: the
// surface is written over the golden file and the comparison passes. Look at the new files
// before committing them.
#pragma once

#include "toolkit/gfx/surface.h"

#include <gtest/gtest.h>

#include <string>

::testing::AssertionResult matches_golden(const Surface* surface, const std::string& golden_path,
                                          int tolerance = 0);

// Folder for pictures a test writes for people to look at ($KV_BINARY_DIR/test-output, made when
// missing; the system's temporary folder outside ctest).
std::string test_output_dir();
