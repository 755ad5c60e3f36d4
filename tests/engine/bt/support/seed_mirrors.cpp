/*
 * Serves a torrent's sub-files from a local nginx and has the fake hubs point to them. put fills
 * prefix and files, which mirror and announce read, so it must come first. The place in the tree
 * ties the parts together, as it names the file on nginx and is the file_index the BT hub answers.
 */
#include "tests/engine/bt/support/seed_mirrors.h"

#include "tests/base/file/support/device_tree.h"

bool SeedMirrors::make_seed_of(const std::string& src, const std::vector<TreeFile>& tree, const std::string& seed_file)
{
    return put_tree(src, "pack", tree) && make_seed("mktorrent -l 15", src, seed_file, "pack") == 0;
}

bool SeedMirrors::put(NginxServer& nginx, const std::string& src, const std::vector<TreeFile>& tree,
                      const std::string& path_prefix, uint32_t block)
{
    prefix = path_prefix;
    files.clear();
    for (uint32_t i = 0; i < tree.size(); ++i) {
        const std::string path = src + "/pack/" + tree[i].path;
        files.push_back(hub_file_of(path, block));
        // The size is compared first, so a file that differs from the tree's entry is not put on
        // nginx.
        if (files.back().size != tree[i].size || !nginx.put(prefix + "m/" + std::to_string(i) + ".bin", read_linux_file(path)))
            return false;
    }
    return true;
}

std::string SeedMirrors::mirror(const NginxServer& nginx, uint32_t i) const
{
    return "http://127.0.0.1:" + std::to_string(nginx.http_port()) + "/" + prefix + "m/" + std::to_string(i) + ".bin";
}

bool SeedMirrors::announce(FakeHubs& hubs, const NginxServer& nginx) const
{
    bool ok = hubs.set_default("phub", R"({"answer": {"result": 1}})") &&
              hubs.set_default("tracker", R"({"answer": {"peers": [], "tag": 0}})");
    // The first refused command clears ok, which ends the loop and is the result.
    for (uint32_t i = 0; ok && i < files.size(); ++i) {
        ok = hubs.answer_by("bthub", "file_index", std::to_string(i), bt_hub_found(files[i])) &&
             hubs.answer_by("shub", "cid", files[i].cid, shub_found(files[i], {mirror(nginx, i)}));
    }
    return ok;
}
