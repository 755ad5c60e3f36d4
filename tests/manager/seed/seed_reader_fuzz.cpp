// Feeds arbitrary bytes to the seed reader as a seed file on the card: the first byte picks the
// encoding mode (0..5), the rest is the file. A summary it gives must hold what the new-task
// dialog relies on: a terminated title within its field, each file's name terminated with no
// separator in it, its folder under the title, offsets that add the sizes up to the total.
#include "base/containers/list.h"
#include "base/containers/map.h"
#include "base/containers/set.h"
#include "base/memory/pool.h"
#include "base/queue/queue.h"
#include "manager/seed/seed_reader.h"
#include "platform/sim_device.h"

#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

std::string g_file;

void check(bool ok)
{
    if (!ok)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    int32_t (*const steps[])() = {
        pool_init,    list_pool_init,    set_pool_init,    map_pool_init, queue_pool_init,
        ui_pool_init, ui_list_pool_init, ui_set_pool_init, ui_map_pool_init,
    };
    for (auto step : steps)
        check(step() == 0);
    char folder[] = "/tmp/kv-seed-fuzz-XXXXXX";
    check(mkdtemp(folder) != nullptr);
    sim_storage_cards_clear();
    sim_storage_card_add("Storage Card", folder);
    sim_file_sync_set(false);
    g_file = std::string(folder) + "/fuzz.torrent";
    check(seed_reader_init() == 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 65536)
        return 0;
    std::ofstream(g_file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    TorrentSeedInfo* info = nullptr;
    int32_t rc = seed_reader_parse_file("\\Storage Card\\fuzz.torrent", data[0] % 6, &info);
    if (rc != 0) {
        check(info == nullptr);
        return 0;
    }
    check(info != nullptr);
    check(info->title_length < TORRENT_TITLE_SIZE && std::strlen(info->title) == info->title_length);
    check(info->file_count == 0 || info->files != nullptr);
    uint64_t offset = 0;
    for (uint32_t i = 0; i < info->file_count; ++i) {
        const TorrentSeedFileInfo& f = info->files[i];
        check(f.file_index == i && f.offset == offset);
        check(f.name != nullptr && std::strlen(f.name) == f.name_length && f.name_length > 0);
        check(std::strchr(f.name, '/') == nullptr && std::strchr(f.name, '\\') == nullptr);
        check(f.folder != nullptr && std::strlen(f.folder) == f.folder_length);
        if (f.folder_length > 0) {
            check(f.folder_length > info->title_length && f.folder[f.folder_length - 1] == '/');
            check(std::memcmp(f.folder, info->title, info->title_length) == 0 && f.folder[info->title_length] == '/');
            check(std::strstr(f.folder, "//") == nullptr);
        }
        offset += f.size;
    }
    check(offset == info->total_size);
    check(seed_reader_free_info(info) == 0);
    return 0;
}
