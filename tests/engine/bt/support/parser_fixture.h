// Test support: fresh pools and one parser instance per test. At the end every slab of the
// instance must hold all its objects again: a node, record or sub-file kept by mistake fails
// the test.
#pragma once

#include "engine/bt/torrent.h"
#include "tests/base/support/pools.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

class ParserTest : public PoolsTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Title pass then full pass, as the engine runs them, over a seed in memory (load) or a seed
    // file by its phone path (load_path). 0 or the first error; `torrent` (also *out) holds the
    // torrent, also after a failed full pass, until the next load or the end of the test.
    int32_t load(const std::string& seed, uint32_t mode = 0, Torrent** out = nullptr, Set* selected = nullptr);
    int32_t load_path(const std::string& phone_path, uint32_t mode = 0);

    TorrentParser parser{};
    Torrent* torrent = nullptr;
    uint32_t length_keys = 0;  // the title pass's count of "length" keys

private:
    using TitlePass = std::function<int32_t(uint32_t* encoding, char* title, uint32_t* title_length)>;
    using FullPass = std::function<int32_t(Torrent* torrent)>;
    int32_t run_passes(uint32_t mode, Set* selected, const TitlePass& title_pass, const FullPass& full_pass);
};
