// Test support: fresh pools and one parser instance per test. At the end every slab of the
// instance must hold all its objects again: a node, record or sub-file kept by mistake fails
// the test.
#pragma once

#include "engine/bt/torrent.h"
#include "tests/base/support/pools.h"

#include <gtest/gtest.h>

#include <string>

class ParserTest : public PoolsTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Title pass then full pass over a seed in memory, as the engine runs them. 0 or the first
    // error; *out holds the torrent (also after a failed full pass) until the test ends.
    int32_t load(const std::string& seed, uint32_t mode = 0, Torrent** out = nullptr, Set* selected = nullptr);

    TorrentParser parser{};
    Torrent* torrent = nullptr;
};
