#include "manager/seed/seed_reader.h"

#include "base/memory/pool.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/engine_api.h"
#include "manager/manager_status.h"

#include <cstring>

namespace {

// The title pass writes the title into a buffer of this size (the torrent keeps 248 bytes).
constexpr uint32_t kTitlePassSize = 256;

// Manager thread.
struct SeedReader {
    TorrentParser parser;
    bool ready;
};

SeedReader g_reader;

// A terminated copy of length bytes in a new block of the user-interface side's pool.
int32_t copy_text(const char* text, uint32_t length, char** out)
{
    void* block = nullptr;
    int32_t rc = ui_pool_alloc(size_t{length} + 1, &block);
    if (rc != 0)
        return rc;
    *out = static_cast<char*>(block);
    if (length != 0)
        std::memcpy(*out, text, length);
    (*out)[length] = '\0';
    return 0;
}

// One sub-file of the parser into the summary's entry (cleared before); on failure the entry
// may hold its name, which the record's release frees.
int32_t copy_file(const TorrentFileInfo* from, TorrentSeedFileInfo* to)
{
    to->file_index = from->index;
    to->offset = from->offset;
    to->size = from->size;
    int32_t rc = copy_text(from->name, from->name_length, &to->name);
    if (rc != 0)
        return rc;
    to->name_length = from->name_length;
    rc = copy_text(from->path, from->path_length, &to->folder);
    if (rc != 0)
        return rc;
    to->folder_length = from->path_length;
    return 0;
}

void free_entries(TorrentSeedFileInfo* files, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        (void)ui_pool_free(files[i].name);
        (void)ui_pool_free(files[i].folder);
    }
    (void)ui_pool_free(files);
}

// The array being filled by the full pass. Its room is the title pass's count of "length" keys,
// which every file entry holds: an entry beyond it means the seed is not the one that was
// counted (it changed between the passes), and the pass is refused rather than overrun.
struct Filling {
    TorrentSeedFileInfo* files;
    uint32_t room;
    uint32_t filled;
};

// The full pass's callback: the entry is read into a scratch record and copied.
int32_t take_entry(Torrent* torrent, void* argument, BencodeNode* entry, uint32_t)
{
    Filling* filling = static_cast<Filling*>(argument);
    if (filling->filled >= filling->room)
        return BT_ERR_INVALID_SEED;
    TorrentFileInfo scratch{};
    int32_t rc = torrent_parse_file_entry(torrent, entry, &scratch);
    if (rc == 0)
        rc = copy_file(&scratch, &filling->files[filling->filled]);
    torrent_file_info_clear(&scratch);
    if (rc == 0)
        ++filling->filled;
    return rc;
}

// Both passes and the copy into a new record (*out); what was made is freed on failure.
int32_t summarise(const char* path, uint32_t mode, TorrentSeedInfo** out)
{
    uint32_t encoding = TORRENT_TEXT_GBK;
    uint32_t length_keys = 0;
    char title[kTitlePassSize] = {};
    uint32_t title_length = sizeof title;
    int32_t rc = torrent_read_title(&g_reader.parser, path, mode, &encoding, &length_keys, title, &title_length);
    if (rc != 0)
        return rc;
    if (title[0] == '\0')
        return BT_ERR_INVALID_SEED;  // no info dictionary

    void* block = nullptr;
    rc = ui_pool_alloc(sizeof(TorrentSeedInfo), &block);
    if (rc != 0)
        return rc;
    auto* info = static_cast<TorrentSeedInfo*>(block);
    std::memset(info, 0, sizeof *info);
    Filling filling{nullptr, length_keys, 0};
    if (length_keys != 0) {
        rc = ui_pool_alloc(sizeof(TorrentSeedFileInfo) * length_keys, &block);
        if (rc != 0) {
            (void)ui_pool_free(info);
            return rc;
        }
        filling.files = static_cast<TorrentSeedFileInfo*>(block);
        std::memset(filling.files, 0, sizeof(TorrentSeedFileInfo) * length_keys);
    }

    Torrent* torrent = nullptr;
    rc = torrent_create(&g_reader.parser, &torrent, mode, nullptr);
    if (rc == 0) {
        torrent->keep_piece_hashes = 0;  // a summary needs their count only
        torrent_set_title(torrent, title, title_length);
        torrent_set_text_encoding(torrent, encoding);
        rc = torrent_parse_seed(torrent, path, take_entry, &filling);
    }
    // A single-file seed: its one file is the torrent's own, named after the title.
    if (rc == 0 && !torrent_is_multi_file(torrent)) {
        TorrentFileInfo* single = nullptr;
        rc = filling.room == 0 ? int32_t{BT_ERR_INVALID_SEED} : torrent_get_file_info(torrent, 0, &single);
        if (rc == 0)
            rc = copy_file(single, &filling.files[0]);
        if (rc == 0)
            filling.filled = 1;
    }
    if (rc == 0) {
        std::memcpy(info->title, torrent->title, sizeof info->title);
        info->title_length = torrent->title_length;
        info->total_size = torrent_get_total_size(torrent);
        info->file_count = filling.filled;
        info->text_encoding = torrent->text_encoding;
        std::memcpy(info->info_hash, torrent->info_hash, sizeof info->info_hash);
        info->files = filling.files;
    }
    (void)torrent_destroy(torrent);
    if (rc != 0) {
        if (filling.files != nullptr)
            free_entries(filling.files, filling.room);
        (void)ui_pool_free(info);
        return rc;
    }
    *out = info;
    return 0;
}

// ---- The seed service's slots ------------------------------------------------------------------

int32_t get_torrent_info(const char* seed_path, int32_t mode, TorrentSeedInfo** info)
{
    return seed_reader_parse_file(seed_path, mode, info);
}

int32_t free_torrent_info(TorrentSeedInfo* info)
{
    return seed_reader_free_info(info);
}

// The engine's link parser clears the record, then fills it. It runs on this thread and touches
// no engine state, so it needs neither the data connection nor a running engine: a link is read
// the same offline.
int32_t parse_ed2k_link(const char* link, Ed2kLinkInfo* info)
{
    int32_t rc = qv_parse_ed2k_link(link, info);
    if (rc != 0)
        KV_TRACE(TRACE_MANAGER, "ed2k link not parsed: %s (%d): %s", status_name(rc), rc, link);
    return rc;
}

// The call's answer is the setting's and the engine's: a mode the reader cannot take (above 5)
// is left out here, not reported.
int32_t set_default_mode(int32_t mode)
{
    (void)seed_reader_set_default_mode(mode);
    return 0;
}

const MgrSeedOps kSeedReaderService = {
    get_torrent_info,   // get_torrent_info: both passes into a new summary
    free_torrent_info,  // free_torrent_info: the summary and everything in it
    parse_ed2k_link,    // parse_ed2k_link: the engine's parser, on this thread
    set_default_mode,   // set_default_mode: what mode 5 means from now on
};

}  // namespace

int32_t seed_reader_start()
{
    int32_t rc = seed_reader_init();
    if (rc != 0)
        return rc;
    mgr_plug_seed(&kSeedReaderService);
    return 0;
}

void seed_reader_stop()
{
    mgr_plug_seed(nullptr);
    seed_reader_close();
}

int32_t seed_reader_init()
{
    if (g_reader.ready)
        return 0;
    int32_t rc = torrent_module_init(&g_reader.parser, &TORRENT_PARSER_MANAGER);
    if (rc != 0) {
        KV_TRACE(TRACE_MANAGER, "seed reader not created: %s (%d)", status_name(rc), rc);
        return rc;
    }
    g_reader.ready = true;
    return 0;
}

void seed_reader_close()
{
    if (!g_reader.ready)
        return;
    (void)torrent_module_uninit(&g_reader.parser);
    g_reader.ready = false;
}

int32_t seed_reader_set_default_mode(int32_t mode)
{
    if (!g_reader.ready)
        return QVM_NOT_STARTED;
    if (mode < 0)
        return BT_ERR_INVALID_ENCODING_MODE;
    return torrent_set_encoding_mode(&g_reader.parser, static_cast<uint32_t>(mode));
}

int32_t seed_reader_parse_file(const char* path, int32_t mode, TorrentSeedInfo** out)
{
    if (out == nullptr || path == nullptr)
        return INVALID_ARGUMENT;
    *out = nullptr;
    if (!g_reader.ready)
        return QVM_NOT_STARTED;
    if (mode < 0)
        return BT_ERR_INVALID_ENCODING_MODE;
    int32_t rc = summarise(path, static_cast<uint32_t>(mode), out);
    if (rc != 0)
        KV_TRACE(TRACE_MANAGER, "seed %s not summarised in mode %d: %s (%d)", path, mode, status_name(rc), rc);
    return rc;
}

int32_t seed_reader_free_info(TorrentSeedInfo* info)
{
    if (info == nullptr)
        return 0;
    if (info->files != nullptr)
        free_entries(info->files, info->file_count);
    (void)ui_pool_free(info);
    return 0;
}
