/*
 * Picks the storage card with the most free space by walking the cards once and keeping the best
 * folder so far, then joins the download folder's name to it.
 */
#include "app/shell/storage.h"

#include "app/shell/app_path.h"
#include "app/shell/app_start.h"

#include "platform/sim_device.h"

#include "base/file/file.h"
#include "base/file/path.h"
#include "base/text/codepage.h"

#include <cstring>
#include <string>

void app_best_storage_folder(char* buffer, size_t* length)
{
    std::string best;
    uint32_t best_kb = 0;
    bool found = false;
    for (int32_t i = 0; i < sim_storage_card_count(); ++i) {
        std::string name = sim_storage_card_name(i);
        char gbk[VZ_PATH_SIZE] = {};
        size_t n = sizeof gbk - 1;
        if (!name.empty() && utf8_to_gbk(name.data(), name.size(), gbk, &n) != 0)
            continue;
        std::string folder = name.empty() ? std::string("\\My Documents\\")
                                          : "\\" + std::string(gbk, n) + "\\";
        uint32_t free_kb = 0;
        // A failed query counts as 0, so such a card wins only when it is the first usable one and
        // no later card reports free space.
        if (vz_query_free_disk(folder.c_str(), &free_kb) != 0)
            free_kb = 0;
        if (!found || free_kb > best_kb) {
            best = folder;
            best_kb = free_kb;
            found = true;
        }
    }
    // The + 1 counts the terminator: "\My Documents\" has 14 characters and needs a *length of at
    // least 15.
    if (!found || best.size() + 1 > *length)
        return;
    std::memcpy(buffer, best.c_str(), best.size() + 1);
    *length = best.size();
}

int32_t app_default_download_folder(char* buffer, size_t size)
{
    char best[VZ_PATH_SIZE] = {};
    size_t length = sizeof best;
    app_best_storage_folder(best, &length);
    return app_path_join(buffer, size, best, APP_DEFAULT_DOWNLOAD_FOLDER);
}
