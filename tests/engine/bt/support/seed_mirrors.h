// Test support: a torrent whose sub-files come from web mirrors, as the hubs tell. The files of a
// tree below src/pack are put on nginx (before it starts) at "<prefix>m/<index>.bin"; once it
// runs, the fake BT hub knows each sub-file (its ids and block hashes computed by coreutils) and
// the fake server hub names its mirror. The peer hub and the tracker know no peers.
//
//     SeedMirrors mirrors;
//     ASSERT_TRUE(mirrors.put(nginx, src, kFiles, "slow/"));
//     ASSERT_TRUE(nginx.start(options));
//     ASSERT_TRUE(mirrors.announce(hubs, nginx));   // hubs started
#pragma once

#include "tests/engine/bt/support/bt_seed.h"
#include "tests/engine/bt/support/seed_tools.h"
#include "tests/engine/net/support/fake_hubs.h"
#include "tests/engine/net/support/servers.h"

#include <cstdint>
#include <string>
#include <vector>

struct SeedMirrors {
    std::vector<HubFile> files;  // what the hubs know of each sub-file, by index
    std::string prefix;          // of the mirrors' paths on nginx

    // Writes the tree below src/pack and makes its seed with mktorrent (-l 15); false on failure.
    static bool make_seed_of(const std::string& src, const std::vector<TreeFile>& tree, const std::string& seed_file);
    // Puts the tree's files on nginx; false when one cannot be read or put.
    bool put(NginxServer& nginx, const std::string& src, const std::vector<TreeFile>& tree,
             const std::string& path_prefix = "", uint32_t block = 262144);
    // The running nginx's URL of sub-file i.
    std::string mirror(const NginxServer& nginx, uint32_t i) const;
    // Scripts the started hubs; false when the fake refuses a command.
    bool announce(FakeHubs& hubs, const NginxServer& nginx) const;
};
