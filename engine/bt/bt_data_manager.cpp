/*
 * Downloads the selected sub-files of a torrent, a few at a time, with one data manager per loaded
 * sub-file and torrent-wide lists that the dispatcher works from. Pipes deliver data to
 * bt_data_manager_put_data, which copies units of edge pieces to the checker's store and hands the
 * buffer to the sub-file's data manager. Piece verdicts and block checks drop failed ranges or let
 * a sub-file complete; event_closed then moves the finished file to its name. The periodic pass
 * retries waiting work, ends idle sub-files and starts new ones. Release ends when the files and
 * the store are closed.
 */
#include "engine/bt/bt_data_manager.h"

#include "base/device/device_info.h"
#include "base/file/file.h"
#include "base/file/path.h"
#include "base/hash/sha1.h"
#include "base/loop/event_loop.h"
#include "base/memory/pool.h"
#include "base/net/url.h"
#include "base/settings/settings.h"
#include "base/text/codec.h"
#include "base/text/number.h"
#include "base/text/string.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/bt/torrent.h"
#include "engine/data_buffer.h"
#include "engine/engine_status.h"
#include "engine/name_claim.h"
#include "engine/net/data_pipe.h"
#include "engine/net/peer/peer_resource.h"
#include "engine/net/pipe_interface.h"
#include "engine/state_file.h"

// A boundary unit being copied from the piece store into its sub-file. It outlives a release
// while its read is in flight (dm is then null).
struct BtCopy {
    BtDataManager* dm;
    RangeData* request;
};

namespace {

// Values used when a setting is missing or not positive: 3 sub-files loaded at once, 300 passes
// without data before a sub-file fails, and 314572800 bytes (300 times 1048576) both as the bound
// on the size being downloaded and as the length of one window.
struct Settings {
    uint32_t max_running = 3;
    uint32_t idle_passes = 300;
    uint64_t max_downloading = 314572800;
};
Settings g_settings;

uint64_t unit_bytes()
{
    return range_get_unit_size();
}

uint32_t now_seconds()
{
    uint32_t ms = 0;
    vz_get_tick_count(&ms);
    return ms / 1000;
}

BtDataManager* owner_of(DataPipe* pipe)
{
    return static_cast<BtDataManager*>(pipe->owner);
}

BtDataSubFile* record_of(BtDataManager* dm, uint32_t index)
{
    // The result of the lookup is not needed: value stays null when the index was not selected,
    // and callers test for that.
    void* value = nullptr;
    map_find(&dm->records, index, &value);
    return static_cast<BtDataSubFile*>(value);
}

// Walks the records in index order. The step to the next node is taken after f returns, so f must
// not insert or remove records; it may change them, and may start, fail or close their sub-files,
// since that leaves the map as it is.
template <typename F>
void each_record(BtDataManager* dm, F f)
{
    for (SetNode* n = set_first(&dm->records); n != set_end(&dm->records); n = set_next(&dm->records, n))
        f(static_cast<BtDataSubFile*>(map_pair_of(n)->value));
}

// For list changes whose failure does not stop the work: the shortage is traced and the caller
// carries on, without undoing or repeating the change.
void list_short(const char* what, int32_t rc)
{
    if (rc != 0)
        KV_TRACE(TRACE_DATA, "bt data manager: %s short of memory: %s (%d)", what, status_name(rc), rc);
}

// ---- Paths --------------------------------------------------------------------------------------

// True when no element of the relative text is "." or ".." (separators '/' and '\').
bool stays_inside(const char* relative)
{
    // Looks at whole elements, not at dots as such: "a..b/c" passes, while "a/../b" is refused
    // even though it would normalise to a path inside the folder. An empty element, as in "a//b",
    // passes too.
    const char* p = relative;
    while (*p != '\0') {
        const char* e = p;
        while (*e != '\0' && *e != '/' && *e != '\\')
            ++e;
        size_t n = static_cast<size_t>(e - p);
        if ((n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.'))
            return false;
        p = *e != '\0' ? e + 1 : e;
    }
    return true;
}

// out := the save path followed by relative, normalised (VZ_PATH_SIZE bytes);
// DATA_MANAGER_NAME_TOO_LONG when too long or when relative would leave the save folder.
int32_t join_path(const BtDataManager* dm, const char* relative, bool folder, char* out)
{
    if (!stays_inside(relative))
        return DATA_MANAGER_NAME_TOO_LONG;
    char joined[2 * VZ_PATH_SIZE];
    string_ncpy(joined, dm->save_path, sizeof joined);
    // The sum leaves room for the terminator. A longer pair is refused, not cut, because a cut
    // name could be that of a different file.
    if (string_len(dm->save_path) + string_len(relative) >= VZ_PATH_SIZE)
        return DATA_MANAGER_NAME_TOO_LONG;
    string_ncat(joined, relative, sizeof joined);
    size_t n = 0;
    int32_t rc = folder ? vz_normalize_dir_path(joined, out, VZ_PATH_SIZE, &n)
                        : vz_normalize_path(joined, out, VZ_PATH_SIZE, &n);
    // Compared after normalising, when separators and elements have their final form: the result
    // must still begin with the save path, whatever the torrent's own text contained.
    if (rc != 0 || string_ncmp(out, dm->save_path, dm->save_path_length) != 0)
        return DATA_MANAGER_NAME_TOO_LONG;
    return 0;
}

// The finished file's path of a sub-file.
int32_t full_name(BtDataManager* dm, uint32_t index, char* out)
{
    TorrentFileInfo* info = nullptr;
    int32_t rc = torrent_get_file_info(dm->torrent, index, &info);
    if (rc != 0)
        return rc;
    char relative[2 * VZ_PATH_SIZE];
    // The equal case is refused as well, since the terminator needs a byte of its own.
    if (info->path_length + info->name_length >= sizeof relative)
        return DATA_MANAGER_NAME_TOO_LONG;
    string_ncpy(relative, info->path, sizeof relative);
    string_ncat(relative, info->name, sizeof relative);
    return join_path(dm, relative, false, out);
}

// ---- Files found at creation ---------------------------------------------------------------------

// Hashes the bytes [from, to) of a finished file into sha; false when it cannot be read.
bool hash_file(const char* path, uint64_t from, uint64_t to, Sha1Context* sha, uint8_t* buffer, size_t size)
{
    uint64_t length = 0;
    // A file shorter than the wanted end is turned down before it is opened, so the loop below can
    // treat a short read as an error.
    if (vz_get_file_info(path, &length, nullptr) != 0 || length < to)
        return false;
    VzFile f = VZ_INVALID_FILE;
    if (vz_open_file(path, 0, &f) != 0)
        return false;
    bool ok = true;
    while (ok && from < to) {
        size_t n = to - from < size ? static_cast<size_t>(to - from) : size;
        size_t got = 0;
        ok = vz_pread_file(f, buffer, n, from, &got) == 0 && got == n;
        if (ok)
            sha1_update(sha, buffer, n);
        from += n;
    }
    vz_close_file(f);
    return ok;
}

// Hashes a part of a piece from the piece store's units; false when one is not stored.
bool hash_stored(BtDataManager* dm, const BtPart* part, Sha1Context* sha, uint8_t* buffer, uint32_t size)
{
    // Whole units are read and the part's share is cut out of them. With units of 65536 bytes and
    // a part from 100000 to 150000, unit 1 gives 31072 bytes from buffer offset 34464, and unit 2
    // gives the remaining 18928 from offset 0.
    const BtSubFileRow* row = &dm->table.rows[part->index];
    uint64_t unit = unit_bytes();
    uint64_t from = part->next_offset;
    uint64_t to = part->next_offset + part->hash_left;
    while (from < to) {
        uint32_t local = static_cast<uint32_t>(from / unit);
        if (bt_store_read_now(dm->checker.store, row->first_unit + local, buffer, size) != 0)
            return false;
        uint64_t unit_end = (uint64_t{local} + 1) * unit;
        uint64_t n = (to < unit_end ? to : unit_end) - from;
        sha1_update(sha, buffer + (from - uint64_t{local} * unit), static_cast<size_t>(n));
        from += n;
    }
    return true;
}

// True when the finished file in place is the sub-file's content: no piece touching it differs
// and at least one was checked. The parts of a piece over its edges come from the neighbours'
// finished files or, where those are missing, from the piece store; a piece over the edge of a
// neighbour that has neither (a neighbour still downloading, whose boundary units are not kept)
// cannot be checked and is passed over: the sub-file was finished before its neighbour.
bool existing_file_passes(BtDataManager* dm, uint32_t index, const char* own)
{
    // When no pieces can be named for the sub-file, as for one without bytes, there is nothing to
    // compare and the file passes.
    uint32_t first = 0;
    uint32_t last = 0;
    if (bt_sub_file_pieces(&dm->table, index, &first, &last) != 0)
        return true;
    constexpr uint32_t kBuffer = 65536;
    uint8_t* buffer = nullptr;
    // The store is read a whole unit at a time into this buffer, so a unit larger than the buffer
    // cannot be checked at all, and the file then counts as not passing.
    if (kBuffer < unit_bytes() || pool_alloc(kBuffer, reinterpret_cast<void**>(&buffer)) != 0)
        return false;
    const uint8_t* hashes = nullptr;
    uint32_t length = 0;
    torrent_get_piece_hashes(dm->torrent, &hashes, &length);
    bool ok = true;
    // Counts the pieces that were compared and matched; pieces passed over for want of a
    // neighbour's bytes do not count, which keeps a file from passing with nothing checked.
    uint32_t checked = 0;
    for (uint32_t p = first; ok && p <= last; ++p) {
        BtSpan span{};
        List parts;
        list_init(&parts);
        ok = bt_piece_span(&dm->table, p, &span) == 0 && bt_span_split(&dm->table, &span, &parts) == 0;
        bool missing = false;  // a neighbour's part is nowhere to be had
        Sha1Context sha;
        sha1_init(&sha);
        // The parts are hashed in piece order. Trouble with the sub-file's own bytes clears ok and
        // ends the whole check, while trouble with a neighbour's sets missing and gives up this
        // piece alone.
        for (ListNode* n = list_first(&parts); ok && !missing && n != list_end(&parts); n = n->next) {
            auto* part = static_cast<BtPart*>(n->data);
            uint64_t to = part->next_offset + part->hash_left;
            if (part->index == index) {
                ok = hash_file(own, part->next_offset, to, &sha, buffer, kBuffer);
                continue;
            }
            char path[VZ_PATH_SIZE];
            TorrentFileInfo* info = nullptr;
            uint64_t found = 0;
            // A neighbour outside the selected set has no name: only the store can tell.
            bool finished = torrent_get_file_info(dm->torrent, part->index, &info) == 0 &&
                            full_name(dm, part->index, path) == 0 && vz_get_file_info(path, &found, nullptr) == 0 &&
                            found == dm->table.rows[part->index].size;
            // A neighbour counts as finished by its name and exact size; its content is not judged
            // separately, as wrong bytes in it make the shared piece differ. The store is not
            // tried when reading such a file fails.
            missing = finished ? !hash_file(path, part->next_offset, to, &sha, buffer, kBuffer)
                               : !hash_stored(dm, part, &sha, buffer, kBuffer);
        }
        bt_parts_free(&parts);
        uint8_t digest[SHA1_DIGEST_BYTES];
        sha1_final(&sha, digest);
        if (ok && missing) {
            KV_TRACE(TRACE_DATA, "bt data manager: sub-file %u: piece %u cannot be checked yet", index, p);
            continue;
        }
        bool read = ok;
        ok = ok && mem_equal(digest, hashes + size_t{p} * SHA1_DIGEST_BYTES, SHA1_DIGEST_BYTES);
        checked += ok ? 1 : 0;
        if (!ok)
            KV_TRACE(TRACE_DATA, "bt data manager: sub-file %u: piece %u %s", index, p,
                     read ? "differs" : "cannot be read");
    }
    pool_free(buffer);
    // For a sub-file touching pieces 4 to 6 whose piece 4 lacks a neighbour's bytes, matches on 5
    // and 6 give checked 2 and the file passes. A small file lying wholly inside one such piece
    // gives 0 and does not.
    return ok && checked != 0;
}

// The data file and state file names beside a finished file's path (below VZ_PATH_SIZE bytes):
// kx and cfg hold VZ_PATH_SIZE + 8 bytes.
void companion_paths(const char* path, char* kx, char* cfg)
{
    // For "a/film.mkv" the names are "a/film.mkv.kx" and "a/film.mkv.kx.cfg". The first append
    // copies the terminator along; the copy into cfg stops before it, so that ".cfg" follows
    // directly.
    size_t n = string_len(path);
    mem_copy(kx, path, n);
    mem_copy(kx + n, ".kx", 4);
    mem_copy(cfg, kx, n + 3);
    mem_copy(cfg + n + 3, ".cfg", 5);
}

// Whether a live download of another task holds the finished file's name at path (or one of its
// files): what lies there is that download's, never ours to delete or open.
bool held_elsewhere(const char* path)
{
    // Splits the path after its last separator, which stays with the folder, because claims are
    // looked up by folder and name. A path without a separator cannot be held.
    ptrdiff_t sep = vz_path_last_sep(path, string_len(path));
    if (sep < 0)
        return false;
    char folder[VZ_PATH_SIZE];
    mem_copy(folder, path, static_cast<size_t>(sep) + 1);
    folder[sep + 1] = '\0';
    return name_claim_held(nullptr, folder, path + sep + 1);
}

// Deletes what is left of an earlier download of ours; a file that stays is traced (the download
// started anew opens it again and writes every unit over its bytes).
void delete_leftover(const char* path)
{
    int32_t rc = vz_delete_file(path);
    if (rc != 0)
        KV_TRACE(TRACE_DATA, "bt data manager: %s left behind: %s (%d)", path, status_name(rc), rc);
}

// The records found at creation for one selected index.
int32_t make_record(BtDataManager* dm, uint32_t index)
{
    // Once the record is in the map it is not freed here on a later failure: bt_data_manager_init
    // frees all records together when any step fails. Before that, a record the map refused is
    // freed at once.
    uint64_t size = 0;
    int32_t rc = bt_sub_file_size(&dm->table, index, &size);
    if (rc != 0)
        return rc;
    BtDataSubFile* r = nullptr;
    rc = pool_new(&r);
    if (rc != 0)
        return rc;
    r->index = index;
    r->owner = dm;
    r->size = size;
    r->loading = BT_LOAD_NONE;
    speed_counter_init(&r->speed);
    MapPair pair{index, r};
    rc = map_insert(&dm->records, &pair);
    if (rc != 0) {
        pool_free(r);
        return rc == MAP_DUPLICATE_KEY ? int32_t{BT_ERR_DUPLICATE_PATH} : rc;
    }
    // Counted for finished sub-files as well as for those still to come, so that the progress is a
    // share of the whole selection.
    dm->selected_size += size;
    char path[VZ_PATH_SIZE];
    rc = full_name(dm, index, path);
    if (rc != 0)
        return rc;
    uint64_t found = 0;
    if (vz_get_file_info(path, &found, nullptr) == 0) {
        // A file in the sub-file's place is never deleted: it is taken as done only when it is
        // the sub-file's content.
        if (found != size || !existing_file_passes(dm, index, path)) {
            KV_TRACE(TRACE_DATA, "bt data manager: sub-file %u: a file of %llu bytes is in its place", index,
                     static_cast<unsigned long long>(found));
            return DT_ERR_FILE_EXIST;
        }
        // A file that passed is complete from the start: no data manager is loaded for it,
        // schedule passes it over, and its bytes go straight into the totals.
        r->status = BT_SUB_DONE;
        r->received_bytes = r->stored_bytes = size;
        dm->received_total += size;
        dm->stored_total += size;
        // A stop between the move to the final name and the state file's deletion left it.
        char kx[VZ_PATH_SIZE + 8];
        char cfg[VZ_PATH_SIZE + 8];
        companion_paths(path, kx, cfg);
        if (!vz_check_file_exist(kx) && vz_check_file_exist(cfg))
            (void)vz_delete_file(cfg);  // gone already is as good
        return 0;
    }
    char kx[VZ_PATH_SIZE + 8];
    char cfg[VZ_PATH_SIZE + 8];
    companion_paths(path, kx, cfg);
    bool has_kx = vz_check_file_exist(kx);
    bool has_cfg = vz_check_file_exist(cfg);
    if (held_elsewhere(path)) {
        // Another download's files: left alone; the sub-file fails when it is loaded.
        KV_TRACE(TRACE_DATA, "bt data manager: sub-file %u: another live download holds its name", index);
    } else if (has_kx && has_cfg) {
        // Taken from the state file so that progress is right before the sub-file is loaded. Once
        // it is, refresh_bytes raises these figures but does not lower them.
        uint64_t bytes = state_file_get_downloaded_size(cfg);
        r->received_bytes = r->stored_bytes = bytes;
        dm->received_total += bytes;
        dm->stored_total += bytes;
    } else {
        // Half a download of our own: started anew.
        if (has_cfg)
            delete_leftover(cfg);
        if (has_kx)
            delete_leftover(kx);
    }
    // An empty sub-file has no bytes to wait for: its folder and file are made here and it is done
    // at once. Without this it would have to go through a data manager with nothing to download.
    if (size == 0) {
        char folder[VZ_PATH_SIZE];
        ptrdiff_t sep = vz_path_last_sep(path, string_len(path));
        mem_copy(folder, path, static_cast<size_t>(sep) + 1);  // the path is normalised: sep >= 0
        folder[sep + 1] = '\0';
        VzFile f = VZ_INVALID_FILE;
        rc = vz_mkdir(folder);
        if (rc == 0)
            rc = vz_open_file(path, 0, &f);
        if (rc != 0) {
            KV_TRACE(TRACE_DATA, "bt data manager: empty sub-file %u not made: %s (%d)", index, status_name(rc), rc);
            return rc;
        }
        vz_close_file(f);
        r->status = BT_SUB_DONE;
    }
    return 0;
}

// Two selected sub-files naming one file (compared without case, as the phone's file system
// does) are refused.
int32_t check_duplicates(BtDataManager* dm, const uint32_t* selected, uint32_t count)
{
    // The set holds the path buffers themselves, compared without case, so "Readme.txt" and
    // "README.TXT" in one folder collide. Full normalised paths are compared, which also catches
    // an index selected twice. A path that entered the set is freed by the loop at the end, and
    // one that did not, right after its failure.
    Set names;
    set_init(&names, [](const void* a, const void* b) {
        return string_icmp(static_cast<const char*>(a), static_cast<const char*>(b));
    });
    int32_t rc = 0;
    for (uint32_t i = 0; rc == 0 && i < count; ++i) {
        char* path = nullptr;
        rc = pool_alloc(VZ_PATH_SIZE, reinterpret_cast<void**>(&path));
        if (rc != 0)
            break;
        rc = full_name(dm, selected[i], path);
        void* found = nullptr;
        if (rc == 0)
            set_find(&names, path, &found);
        if (rc == 0 && found != nullptr)
            rc = BT_ERR_DUPLICATE_PATH;
        if (rc == 0)
            rc = set_insert(&names, path);
        if (rc != 0)
            pool_free(path);
    }
    for (SetNode* n = set_first(&names); n != set_end(&names); n = set_next(&names, n))
        pool_free(n->data);
    set_clear(&names);
    return rc;
}

// ---- Sub-file life -------------------------------------------------------------------------------

void try_last_step(BtDataManager* dm);
void start_copy(BtDataManager* dm);
void fail_sub_file(BtDataSubFile* r, int32_t code);
void complete_sub_file(BtDataSubFile* r);

BtDataSubFile* record_of_core(void* user)
{
    return static_cast<BtDataSubFile*>(user);
}

// Received and stored bytes refreshed from the loaded data manager; growth counted.
void refresh_bytes(BtDataSubFile* r)
{
    if (r->dm == nullptr)
        return;
    BtDataManager* dm = r->owner;
    // Whole units are counted, then capped at the size, because the last unit is short: with units
    // of 65536 bytes, both units of a 100000-byte sub-file make 131072, which becomes 100000. Only
    // growth is passed on, so a range dropped after a failed check does not lower the totals, and
    // fetching it again adds nothing until the earlier mark is exceeded.
    uint64_t received = range_list_total(&r->dm->receiver.received) * unit_bytes();
    uint64_t stored = range_list_total(&r->dm->written) * unit_bytes();
    received = received < r->size ? received : r->size;
    stored = stored < r->size ? stored : r->size;
    if (received > r->received_bytes) {
        speed_counter_add(&r->speed, static_cast<uint32_t>(received - r->received_bytes));
        dm->received_total += received - r->received_bytes;
        r->received_bytes = received;
    }
    if (stored > r->stored_bytes) {
        dm->stored_total += stored - r->stored_bytes;
        r->stored_bytes = stored;
    }
}

// True when every piece touching the sub-file passed.
bool pieces_pass(BtDataSubFile* r)
{
    // The bits are those of the torrent's pieces, so an edge piece shared with a neighbour has to
    // pass as well, which needs the neighbour's bytes in the piece store.
    uint32_t first = 0;
    uint32_t last = 0;
    if (bt_sub_file_pieces(&r->owner->table, r->index, &first, &last) != 0)
        return true;
    for (uint32_t p = first; p <= last; ++p)
        if (!bitmap_get(&r->owner->pieces, p))
            return false;
    return true;
}

// Close: the task's end report (unless the data manager is being released), the sub-file's
// units leave the lists, the bits of the pieces inside it are cleared, and its data manager
// closes its file (the closed event follows).
void close_sub_file(BtDataSubFile* r)
{
    BtDataManager* dm = r->owner;
    // Told before anything is taken down, while the sub-file's record, lists and data manager can
    // still be asked for their figures.
    if (dm->stopping == 0 && dm->link.sub_file_closing != nullptr)
        dm->link.sub_file_closing(dm->link.task, r->index);
    Range units{};
    // An unfinished or failed sub-file must not leave units behind: those in wanted would go on
    // being requested, and those in received would count as held although no data manager holds
    // them any more.
    if (bt_sub_file_range(&dm->table, r->index, &units) == 0 && units.count != 0) {
        list_short("close", range_list_delete(&dm->received, &units, nullptr, nullptr));
        list_short("close", range_list_delete(&dm->wanted, &units, nullptr, nullptr));
        list_short("close", bt_checker_remove_sub_file(&dm->checker, &units));
    }
    uint32_t first = 0;
    uint32_t last = 0;
    // Only the inner pieces: a piece over an edge also serves the neighbour, whose completion
    // looks at the same bit.
    if (bt_sub_file_inner_pieces(&dm->table, r->index, &first, &last) == 0)
        for (uint32_t p = first; p <= last; ++p)
            (void)bitmap_set(&dm->pieces, p, 0);  // in range: the bitmap holds every piece
    // Tells apart a sub-file that failed to load, which has nothing to close, and one already
    // closing, so that its file is closed once. Its record goes on in event_closed.
    if (r->dm != nullptr && (r->loading == BT_LOAD_OPENING || r->loading == BT_LOAD_OPEN)) {
        r->loading = BT_LOAD_CLOSING;
        data_manager_close_file(r->dm);
    }
}

void fail_sub_file(BtDataSubFile* r, int32_t code)
{
    // The first failure wins: a later one changes neither the result nor sends a second report. A
    // sub-file that is done cannot fail any more.
    if (r->status == BT_SUB_FAILED || r->status == BT_SUB_DONE)
        return;
    KV_TRACE(TRACE_DATA, "bt data manager: sub-file %u fails: %s (%d)", r->index, status_name(code), code);
    // Set before the report and the close, so that a failure raised again from inside them returns
    // at the test above.
    r->status = BT_SUB_FAILED;
    r->result = code;
    BtDataManager* dm = r->owner;
    if (dm->stopping == 0 && dm->link.sub_file_ended != nullptr)
        dm->link.sub_file_ended(dm->link.task, r->index, code);
    close_sub_file(r);
}

// The cid of a complete sub-file without hub hashes is computed and kept; with hub hashes it
// must equal the known cid and the gcid the known gcid.
int32_t verify_ids(BtDataSubFile* r)
{
    DataManager* core = r->dm;
    uint8_t cid[SHA1_DIGEST_BYTES];
    int32_t error = 0;
    // Without hub hashes there is nothing to compare with: a cid that is already known is kept as
    // it is, and otherwise the computed one becomes the known cid. Running out of memory is kept
    // apart from a real failure in both branches, because it is retried and not held against the
    // data.
    if (r->hub_hashes == 0) {
        if (core->cid_known != 0)
            return 0;
        if (!data_manager_calc_cid(core, cid, &error))
            return error == DATA_MANAGER_CID_NO_MEMORY ? int32_t{BT_ERR_WAIT_CID} : int32_t{BT_ERR_CID_FAILED};
        mem_copy(core->cid, cid, SHA1_DIGEST_BYTES);
        core->cid_known = 1;
        return 0;
    }
    if (!data_manager_calc_cid(core, cid, &error))
        return error == DATA_MANAGER_CID_NO_MEMORY ? int32_t{BT_ERR_WAIT_CID} : int32_t{BT_ERR_CID_MISMATCH};
    // With hub hashes an unknown cid counts as a mismatch, as does an unknown gcid below.
    if (core->cid_known == 0 || !mem_equal(cid, core->cid, SHA1_DIGEST_BYTES))
        return BT_ERR_CID_MISMATCH;
    uint8_t gcid[SHA1_DIGEST_BYTES];
    if (core->gcid_known == 0 || !data_manager_calc_gcid(core, gcid) ||
        !mem_equal(gcid, core->gcid, SHA1_DIGEST_BYTES))
        return BT_ERR_GCID_MISMATCH;
    return 0;
}

// First half of a completion: the ids are verified, the figures set to the full size, the task
// told and the file closed. The second half, the move to the final name, needs the closed file and
// is done in event_closed; until then the status stays BT_SUB_DOWNLOADING and finishing keeps this
// from running twice.
void complete_sub_file(BtDataSubFile* r)
{
    if (r->dm == nullptr || r->status != BT_SUB_DOWNLOADING || r->finishing != 0)
        return;
    r->result = 0;
    int32_t rc = verify_ids(r);
    if (rc == BT_ERR_WAIT_CID) {
        r->result = rc;  // retried at the next pass
        return;
    }
    if (rc != 0) {
        fail_sub_file(r, rc);
        return;
    }
    BtDataManager* dm = r->owner;
    r->finishing = 1;
    // Adds what is still missing from the totals before the record's own figures are set to the
    // size; the other way round, both differences would be 0.
    dm->received_total += r->size - r->received_bytes;
    dm->stored_total += r->size - r->stored_bytes;
    r->received_bytes = r->stored_bytes = r->size;
    if (dm->stopping == 0 && dm->link.sub_file_ended != nullptr)
        dm->link.sub_file_ended(dm->link.task, r->index, 0);
    close_sub_file(r);
}

// ---- Events of a sub-file's data manager ------------------------------------------------------------

void event_opened(void* user, DataManager*, int32_t status)
{
    BtDataSubFile* r = record_of_core(user);
    // A close requested while the file was still opening is under way; its closed event settles
    // the record, so the late result of the opening is ignored.
    if (r->loading == BT_LOAD_CLOSING)
        return;
    if (status != 0) {
        fail_sub_file(r, BT_ERR_CREATE_FILE_FAILED);
        return;
    }
    r->loading = BT_LOAD_OPEN;
}

void range_failed(BtDataManager* dm, const Range* range, bool from_block_check);

// A block of the sub-file was checked by its own data manager. The range is turned into torrent
// units first, because the correct manager and the supplier map are kept for the whole torrent. A
// block that passed no longer needs its suppliers remembered; one that failed takes the same way
// as a failed piece, marked as coming from a block check.
void event_checked(void* user, DataManager*, const Range* range, int32_t passed)
{
    BtDataSubFile* r = record_of_core(user);
    BtDataManager* dm = r->owner;
    Range torrent_range{};
    if (bt_range_from_sub_file(&dm->table, r->index, range, &torrent_range) != 0)
        return;
    if (passed != 0) {
        correct_manager_forget_block(&dm->correct, &torrent_range);
        list_short("resource ranges",
                   resource_range_map_remove_range(&dm->resource_ranges, &torrent_range, nullptr));
    } else {
        range_failed(dm, &torrent_range, true);
    }
}

// Code 0 means that the data manager has its data together. With hub hashes that is enough to
// complete; without them the torrent's pieces decide, and the sub-file waits with
// BT_ERR_WAIT_PIECES until recheck_pending finds them all passed. Code 110 is recorded as a wait
// and not treated as a failure. A result other than 0 also keeps the periodic pass from counting
// idle time.
void event_status(void* user, DataManager*, int32_t code)
{
    BtDataSubFile* r = record_of_core(user);
    if (r->status != BT_SUB_DOWNLOADING)
        return;
    if (code == 110) {
        r->result = BT_ERR_WAIT_CHECK;
    } else if (code != 0) {
        fail_sub_file(r, code);
    } else if (r->hub_hashes != 0) {
        complete_sub_file(r);
    } else {
        r->result = BT_ERR_WAIT_PIECES;
        if (pieces_pass(r))
            complete_sub_file(r);
    }
}

void event_closed(void* user, DataManager* core)
{
    BtDataSubFile* r = record_of_core(user);
    BtDataManager* dm = r->owner;
    // Set only by complete_sub_file, so a failed or released sub-file skips the move and keeps its
    // data file under the name it was downloaded with.
    if (r->finishing != 0) {
        int32_t rc = data_manager_rename_to_final(core);
        if (rc == 0) {
            // The file is in place; a state file left behind is only clutter (traced).
            (void)data_manager_delete_state_file(core);
            r->status = BT_SUB_DONE;
        } else {
            KV_TRACE(TRACE_DATA, "bt data manager: sub-file %u not moved to its name: %s (%d)", r->index,
                     status_name(rc), rc);
            r->status = BT_SUB_FAILED;
            r->result = rc;
        }
        r->finishing = 0;
    }
    // The hub's hash list belonged to the data manager being freed, so its flag goes with it.
    r->hub_hashes = 0;
    // Gives back what start_sub_file took, which lets schedule start another sub-file. Both counts
    // stop at 0 and do not wrap round.
    dm->running_count -= dm->running_count != 0 ? 1 : 0;
    dm->downloading_size -= dm->downloading_size >= r->size ? r->size : dm->downloading_size;
    // The window is free again for the next large sub-file; the units themselves left the wanted
    // list in close_sub_file.
    if (dm->window_file == r->index) {
        dm->window_file = UINT32_MAX;
        dm->window_index = 0;
        dm->window = Range{0, 0};
    }
    r->loading = BT_LOAD_NONE;
    r->used_time += now_seconds() - r->start_time;
    // The record lets go first, so that nothing finds the data manager through it while or after
    // it is freed. During a release, the last of these events may be what ends it.
    r->dm = nullptr;
    data_manager_core_free(core);
    if (dm->stopped != 0)
        try_last_step(dm);
}

void event_spare(void*, DataManager*) {}

// ---- Starting ----------------------------------------------------------------------------------------

// The sub-file's first window joins the wanted list (its whole range when it fits one).
int32_t want_sub_file(BtDataManager* dm, BtDataSubFile* r)
{
    Range units{};
    int32_t rc = bt_sub_file_range(&dm->table, r->index, &units);
    if (rc != 0 || units.count == 0)
        return rc;
    // A window keeps the dispatcher from spreading over a very large sub-file. If a unit had 65536
    // bytes, the default 314572800 would make 4800 units, and a sub-file of 10000 units would
    // start with its first 4800. There is one window per torrent: while it is taken, another large
    // sub-file joins with its whole range.
    uint64_t per_window = g_settings.max_downloading / unit_bytes();
    if (r->size > g_settings.max_downloading && per_window != 0 && dm->window_file == UINT32_MAX) {
        dm->window_file = r->index;
        // The number of the next window to open, as number 0 is set here.
        dm->window_index = 1;
        dm->window = Range{units.first, static_cast<uint32_t>(per_window < units.count ? per_window : units.count)};
        return range_list_add(&dm->wanted, &dm->window, nullptr, nullptr);
    }
    return range_list_add(&dm->wanted, &units, nullptr, nullptr);
}

int32_t load_sub_file(BtDataManager* dm, BtDataSubFile* r)
{
    // Sets up a data manager for the sub-file and has its file opened; the outcome arrives in
    // event_opened. The steps run in a chain that stops at the first error, and the single exit
    // below frees the half-made data manager, whose name claim must not outlast it.
    if (r->dm != nullptr)
        return BT_ERR_INVALID_SUB_FILE;
    TorrentFileInfo* info = nullptr;
    int32_t rc = torrent_get_file_info(dm->torrent, r->index, &info);
    if (rc != 0)
        return rc;
    char folder[VZ_PATH_SIZE];
    rc = join_path(dm, info->path, true, folder);
    if (rc != 0)
        return rc;
    // The seed names the file: a name too long for its folder is not shortened, the sub-file
    // fails at once; nor is a name another live download holds taken from it.
    if (info->name_length > DATA_MANAGER_NAME_MAX - 3 || !name_claim_fits(folder, info->name))
        return DATA_MANAGER_NAME_TOO_LONG;
    if (name_claim_held(nullptr, folder, info->name))
        return DT_ERR_FILE_EXIST;
    char name[VZ_PATH_SIZE];
    string_ncpy(name, info->name, sizeof name);
    string_ncat(name, ".kx", sizeof name);
    rc = data_manager_core_new(r, &r->dm);
    if (rc != 0)
        return rc;
    DataManagerEvents events = {event_opened, event_closed, event_checked, event_status, event_spare, r};
    // Set before any file work, so that no event of the data manager can arrive without a
    // receiver.
    data_manager_set_events(r->dm, &events);
    rc = vz_mkdir(folder);
    if (rc == 0)
        rc = data_manager_set_folder(r->dm, folder);
    if (rc == 0)
        rc = data_manager_set_name(r->dm, name);
    if (rc == 0)
        data_manager_mark_kx_ending(r->dm);
    if (rc == 0)
        rc = data_manager_set_requested_name(r->dm, info->name);
    if (rc == 0)
        rc = data_manager_claim_name(r->dm);
    if (rc == 0)
        rc = data_manager_apply_file_size(r->dm, r->size);
    char state[VZ_PATH_SIZE + 16];
    if (rc == 0)
        rc = data_manager_state_path(r->dm, state, sizeof state);
    if (rc == 0) {
        // A state file means an earlier download to resume. It is accepted only with its data file
        // beside it, when it can be read (a return of 0 is a failure here) and when it gives the
        // size the torrent states; otherwise the load fails and nothing is overwritten.
        if (vz_check_file_exist(state)) {
            char kx[VZ_PATH_SIZE + 8];
            string_ncpy(kx, folder, sizeof kx);
            string_ncat(kx, name, sizeof kx);
            if (!vz_check_file_exist(kx) || data_manager_read_state_file(r->dm, state) == 0 ||
                r->dm->file_size != r->size)
                rc = DATA_MANAGER_RESUME_FAILED;
        } else {
            rc = data_manager_open_data_file(r->dm);
        }
    }
    if (rc != 0) {
        data_manager_core_free(r->dm);
        r->dm = nullptr;
        return rc;
    }
    // From here the sub-file counts as loaded although its file is not open yet; read_sub_file and
    // the idle count treat this state specially.
    r->loading = BT_LOAD_OPENING;
    return 0;
}

// Copies of the store's units of this sub-file wait on the copy list.
int32_t queue_store_copies(BtDataManager* dm, const Range* units)
{
    // What the store holds of this sub-file is the intersection of both lists: with sub-file units
    // 20 to 29 and stored units 18 to 21, units 20 and 21 are queued. The temporary lists are
    // cleared on the failure path too.
    RangeList stored;
    range_list_init(&stored);
    int32_t rc = bt_store_get_stored(dm->checker.store, &stored);
    RangeList mine;
    range_list_init(&mine);
    if (rc == 0)
        rc = range_list_add(&mine, units, nullptr, nullptr);
    if (rc == 0)
        rc = range_list_intersect(&mine, &stored);
    if (rc == 0)
        rc = range_list_add_list(&dm->copies, &mine);
    range_list_clear(&mine);
    range_list_clear(&stored);
    return rc;
}

// A failed load goes through fail_sub_file, so the task is told and the record is not chosen
// again. The running counts are raised only after the load succeeded, matching event_closed, which
// lowers them for loaded sub-files.
int32_t start_sub_file(BtDataManager* dm, BtDataSubFile* r)
{
    r->start_time = now_seconds();
    int32_t rc = load_sub_file(dm, r);
    if (rc != 0) {
        KV_TRACE(TRACE_DATA, "bt data manager: sub-file %u not loaded: %s (%d)", r->index, status_name(rc), rc);
        fail_sub_file(r, rc);
        return rc;
    }
    bool was_started = r->started != 0;
    r->started = 1;
    r->status = BT_SUB_DOWNLOADING;
    speed_counter_init(&r->speed);
    r->idle_passes = 0;
    dm->running_count += 1;
    dm->downloading_size += r->size;
    list_short("wanted", want_sub_file(dm, r));
    Range units{};
    if (bt_sub_file_range(&dm->table, r->index, &units) == 0 && units.count != 0) {
        // Comes before the offers below: the checker accepts pieces that touch checkable units
        // only, and it has to know which pieces belong to the store.
        list_short("checker", bt_checker_add_sub_file(&dm->checker, r->index));
        // What its data manager holds already counts as received and is checked again.
        for (RangeNode* n = range_list_first(&r->dm->receiver.received); n != nullptr; n = range_list_next(n)) {
            Range held{};
            Range local = range_of(n);
            if (bt_range_from_sub_file(&dm->table, r->index, &local, &held) != 0)
                continue;
            list_short("received", range_list_add(&dm->received, &held, nullptr, nullptr));
            list_short("offer", bt_checker_offer(&dm->checker, &held));
        }
        // Boundary units that arrived with a neighbour before this sub-file was loaded are in the
        // store already; copying them saves fetching them again.
        list_short("copies", queue_store_copies(dm, &units));
        start_copy(dm);
    }
    // Told for the first load alone, and not when the hub's hashes are already there.
    if (r->hub_hashes == 0 && !was_started && dm->link.sub_file_loaded != nullptr)
        dm->link.sub_file_loaded(dm->link.task, r->index);
    return 0;
}

// Picks the largest sub-file not yet started, and goes on until the count or the size bound is
// reached. The size is tested before a start and not with the new sub-file added, so one larger
// than the bound can still run: with nothing running, a sub-file of 1000000000 bytes starts, and
// the next round stops because the sum is above 314572800. A failed start ends the loop, and the
// next pass goes on.
void schedule(BtDataManager* dm)
{
    while (dm->running_count < g_settings.max_running && dm->downloading_size < g_settings.max_downloading) {
        BtDataSubFile* best = nullptr;
        each_record(dm, [&](BtDataSubFile* r) {
            if (r->status == BT_SUB_NOT_STARTED && r->loading == BT_LOAD_NONE && (best == nullptr || r->size > best->size))
                best = r;
        });
        if (best == nullptr || start_sub_file(dm, best) != 0)
            return;
    }
}

// ---- Failed ranges ---------------------------------------------------------------------------------

struct FailContext {
    BtDataManager* dm;
    bool from_block_check;
    int32_t verdict;
};

// Called for the part of a failed range that lies in one sub-file; part is in torrent units and is
// translated for the data manager. Returning 0 lets the split go on to the next sub-file.
int32_t fail_part(void* context, uint32_t index, const Range* part)
{
    auto* c = static_cast<FailContext*>(context);
    BtDataManager* dm = c->dm;
    BtDataSubFile* r = record_of(dm, index);
    if (r != nullptr && r->dm != nullptr) {
        // A sub-file checked by the hub's block hashes judges its own blocks.
        if (!c->from_block_check && r->dm->hash_list_from_hub != 0)
            return 0;
        Range local{};
        if (bt_range_to_sub_file(&dm->table, index, part, &local) == 0) {
            data_manager_drop_range(r->dm, &local);  // a list that cannot follow stops the sub-file
        }
    }
    // Out of the received list, the units count as missing again, and source_to_dispatch offers
    // them to the dispatcher as long as they are wanted.
    list_short("failed range", range_list_delete(&dm->received, part, nullptr, nullptr));
    // The correct manager sees no point in another attempt, so the loaded sub-files the range
    // touches fail, in place of fetching the same bytes for ever.
    if (c->verdict == CORRECT_GIVE_UP && r != nullptr && r->dm != nullptr)
        fail_sub_file(r, BT_ERR_RANGE_GIVEN_UP);
    return 0;
}

// A range failed a check (a piece from the checker, or a sub-file's block check): the correct
// manager's verdict, the range dropped where it was kept so that it is fetched again.
void range_failed(BtDataManager* dm, const Range* range, bool from_block_check)
{
    List suppliers;
    list_init(&suppliers);
    // Without a reliable list of suppliers the report is still made, with an empty list, so the
    // range is dropped even though no source can be named.
    if (resource_range_map_suppliers(&dm->resource_ranges, range, &suppliers) != 0)
        list_clear(&suppliers);
    // Blame needs certainty: a block that came from a single source can be charged to it, while
    // with two or more suppliers it is unknown which one sent the bad bytes.
    if (from_block_check && list_size(&suppliers) == 1)
        correct_manager_charge(static_cast<Resource*>(list_first(&suppliers)->data));
    int32_t verdict = correct_manager_report(&dm->correct, range, &suppliers);
    if (verdict == CORRECT_ORIGIN_ONLY) {
        // A torrent has no origin to fall back to: the task fails.
        dm->status = BT_ERR_INVALID_SUB_FILE;
        list_clear(&suppliers);
        return;
    }
    FailContext context{dm, from_block_check, verdict};
    (void)bt_range_split(&dm->table, range, fail_part, &context);  // a range outside the table has no part
    for (ListNode* n = list_first(&suppliers); n != list_end(&suppliers); n = n->next)
        list_short("resource ranges",
                   resource_range_map_remove_range(&dm->resource_ranges, range, nullptr));
    list_clear(&suppliers);
}

// ---- The checker's operations ----------------------------------------------------------------------

int32_t read_sub_file(void* owner, uint32_t index, RangeData* record, FileReadCallback callback, void* user)
{
    // An error other than the two special answers makes the checker give up the piece, so a
    // sub-file that is closing or not loaded is reported as unreadable and not as data to wait
    // for.
    BtDataSubFile* r = record_of(static_cast<BtDataManager*>(owner), index);
    if (r == nullptr || r->dm == nullptr || r->loading == BT_LOAD_CLOSING)
        return -1;
    // Resumed data waits until its file is open.
    Range range{record->first, record->count};
    // Units the state file lists as written cannot be read before the file is open. Answering that
    // they are not written makes the checker try again at a tick, where an error would lose the
    // piece.
    if (r->loading == BT_LOAD_OPENING && range_list_contains(&r->dm->written, &range))
        return DATA_MANAGER_READ_NOT_WRITTEN;
    return data_manager_read_range(r->dm, record, callback, user);
}

// The bit is set first and cleared again on failure, since a piece can be checked more than once.
// Completion is not tried here: recheck_pending looks at the bits at the next pass.
void piece_verdict(void* owner, uint32_t piece, const Range* units, bool passed)
{
    auto* dm = static_cast<BtDataManager*>(owner);
    (void)bitmap_set(&dm->pieces, piece, passed ? 1 : 0);  // the table bounds the piece
    if (passed) {
        correct_manager_forget_block(&dm->correct, units);
        list_short("resource ranges",
                   resource_range_map_remove_range(&dm->resource_ranges, units, nullptr));
        return;
    }
    range_failed(dm, units, false);
}

// Called once a boundary unit is written. If its sub-file does not have it yet, the unit is queued
// for copying, except where the correct manager is still concerned with it. The offer is made in
// either case, because the piece is checked from the store and not from the sub-files.
void unit_stored(void* owner, const Range* unit)
{
    auto* dm = static_cast<BtDataManager*>(owner);
    if (!range_list_contains(&dm->received, unit) && !correct_manager_overlaps(&dm->correct, unit))
        list_short("copies", range_list_add(&dm->copies, unit, nullptr, nullptr));
    list_short("offer", bt_checker_offer(&dm->checker, unit));
    start_copy(dm);
}

const BtCheckerOps kCheckerOps = {
    read_sub_file,  // a unit of a loaded sub-file, from memory or its file
    piece_verdict,  // the piece bitmap, the correct manager, the failed-range handling
    unit_stored,    // a boundary unit in the store: copy it to its sub-file, offer it
};

// ---- Boundary copies ----------------------------------------------------------------------------------

// Gives a unit's data to its sub-file's data manager (the buffer is taken over or freed).
int32_t give_to_sub_file(BtDataManager* dm, const Range* range, uint32_t index, const Range* local, void** buffer,
                         uint32_t length, uint32_t buffer_size)
{
    // The error tells why the sub-file cannot take the data: not selected, already ended, or not
    // loaded. On success the buffer pointer is set to null, which is how callers see that the data
    // manager has taken it over; on an error that leaves it set, the caller has to free it.
    BtDataSubFile* r = record_of(dm, index);
    int32_t rc = 0;
    if (r == nullptr)
        rc = BT_ERR_INVALID_FILE_INDEX;
    else if (r->status == BT_SUB_DONE || r->status == BT_SUB_FAILED)
        rc = BT_ERR_SUB_FILE_ENDED;
    else if (r->dm == nullptr || r->loading == BT_LOAD_CLOSING)
        rc = BT_ERR_SUB_FILE_NOT_LOADED;
    else
        rc = data_manager_store_data(r->dm, local, static_cast<uint8_t*>(*buffer), length, buffer_size);
    if (rc == 0)
        *buffer = nullptr;
    (void)range;
    return rc;
}

void on_copy_read(void* user, RangeData* request, int32_t status)
{
    auto* copy = static_cast<BtCopy*>(user);
    BtDataManager* dm = copy->dm;
    // Copied out of the request before it is freed. The false leaves the buffer alive, so from
    // here this function owns it and has to pass it on or free it on every path.
    Range unit{request->first, 1};
    void* buffer = request->buffer;
    uint32_t buffer_size = request->buffer_size;
    range_data_free(request, false);
    pool_free(copy);
    // The data manager was released while the read ran: the buffer is all that is left to clean
    // up, and nothing of the released object may be touched.
    if (dm == nullptr) {
        data_buffer_free(buffer_size, &buffer);
        return;
    }
    // Cleared before start_copy runs at the end, which returns at once while a copy is set. The
    // unit leaves the copy list whatever the outcome, so one bad unit cannot block the queue.
    dm->copy = nullptr;
    list_short("copies", range_list_delete(&dm->copies, &unit, nullptr, nullptr));
    uint32_t index = 0;
    Range local{};
    BtSpan span{};
    if (status != 0 || bt_range_to_one_sub_file(&dm->table, &unit, &index, &local) != 0 ||
        bt_range_to_file_span(&dm->table, &unit, &span) != 0) {
        if (status != 0)
            KV_TRACE(TRACE_DATA, "bt data manager: unit %u not read from the store: %s (%d)", unit.first,
                     status_name(status), status);
        list_short("received", range_list_delete(&dm->received, &unit, nullptr, nullptr));
        data_buffer_free(buffer_size, &buffer);
    } else {
        // The span's length is the number of bytes the unit really has, which for a sub-file's
        // last unit is less than a full unit.
        int32_t rc = give_to_sub_file(dm, &unit, index, &local, &buffer, static_cast<uint32_t>(span.length), buffer_size);
        if (rc == 0)
            list_short("received", range_list_add(&dm->received, &unit, nullptr, nullptr));
        else if (buffer != nullptr)
            data_buffer_free(buffer_size, &buffer);
        // Offered even if the sub-file did not take the data, as the piece can be checked from the
        // store alone.
        list_short("offer", bt_checker_offer(&dm->checker, &unit));
    }
    start_copy(dm);
}

// One copy at a time, always the first unit of the list; on_copy_read starts the next one. A start
// that fails for want of memory leaves the list as it is, and the periodic pass calls this again.
void start_copy(BtDataManager* dm)
{
    if (dm->copy != nullptr || dm->copies.count == 0 || dm->stopping != 0)
        return;
    uint32_t size = static_cast<uint32_t>(unit_bytes());
    void* buffer = nullptr;
    if (data_buffer_alloc(&size, &buffer) != 0)
        return;
    BtCopy* copy = nullptr;
    RangeData* request = nullptr;
    int32_t rc = pool_new(&copy);
    if (rc == 0)
        rc = range_data_new(&request);
    if (rc == 0) {
        *request = RangeData{range_list_first(&dm->copies)->first, 1, size, size, static_cast<uint8_t*>(buffer)};
        *copy = BtCopy{dm, request};
        // Once the read is accepted, the buffer, the request and the copy belong to on_copy_read;
        // in the failure branch below they are still freed here.
        rc = bt_store_read(dm->checker.store, request, on_copy_read, copy);
    }
    if (rc != 0) {
        // Not in the store after all: the unit is fetched again.
        if (rc == -1) {
            Range unit{range_list_first(&dm->copies)->first, 1};
            list_short("copies", range_list_delete(&dm->copies, &unit, nullptr, nullptr));
            list_short("received", range_list_delete(&dm->received, &unit, nullptr, nullptr));
        }
        if (request != nullptr)
            range_data_free(request, false);
        if (copy != nullptr)
            pool_free(copy);
        data_buffer_free(size, &buffer);
        return;
    }
    dm->copy = copy;
}

// ---- Received data ---------------------------------------------------------------------------------------

void count_bytes(BtDataManager* dm, BtDataSubFile* r, const Resource* resource, uint32_t length)
{
    if (resource == nullptr)
        return;
    // Peers are the default, and the branches below redirect the count. The torrent has one CDN
    // figure for both kinds of CDN source, while the sub-file's record keeps them apart in
    // cdn_bytes and partner_bytes. Data without a resource is not counted.
    uint64_t* target_dm = &dm->peer_bytes;
    uint64_t* target_r = &r->peer_bytes;
    if (resource->kind == RESOURCE_KIND_HTTP || resource->kind == RESOURCE_KIND_FTP) {
        target_dm = &dm->server_bytes;
        target_r = &r->server_bytes;
    } else if (resource->kind == RESOURCE_KIND_PEER) {
        uint32_t source = resource_get_peer_source(resource);
        if (source == PEER_SOURCE_CDN_NODE) {
            target_dm = &dm->cdn_bytes;
            target_r = &r->cdn_bytes;
        } else if (source == PEER_SOURCE_PARTNER_CDN) {
            target_dm = &dm->cdn_bytes;
            target_r = &r->partner_bytes;
        }
    }
    *target_dm += length;
    *target_r += length;
}

// The units of the range that belong to boundary pieces go to the piece store as well; true
// when any did.
bool copy_to_store(BtDataManager* dm, const Range* range, const uint8_t* data, uint32_t length)
{
    // The store takes one unit at a time, so the range is walked unit by unit. The offset moves by
    // a full unit, while n is cut to the bytes the unit has in its sub-file and to what the answer
    // delivered. Data is copied, so the caller still owns its buffer afterwards.
    bool any = false;
    uint64_t offset = 0;
    for (uint32_t u = range->first; u < range->first + range->count && offset < length; ++u) {
        Range unit{u, 1};
        BtSpan span{};
        if (bt_range_to_file_span(&dm->table, &unit, &span) != 0)
            break;
        uint32_t n = static_cast<uint32_t>(span.length < length - offset ? span.length : length - offset);
        if (bt_store_is_wanted(dm->checker.store, &unit) &&
            bt_checker_store_data(&dm->checker, &unit, data + offset, n) == 0)
            any = true;
        offset += unit_bytes();
    }
    return any;
}

// After data the sub-file had in part: the torrent's received list keeps of the range only what
// the sub-file's data manager holds.
void keep_held_only(BtDataManager* dm, uint32_t sub, const Range* local, const Range* torrent_range)
{
    // The range is taken out completely, and then the overlap with what the data manager holds is
    // put back. For local units 10 to 14 and a held range of 8 to 11, from is 10 and to is 12, so
    // units 10 and 11 return and 12 to 14 are fetched again.
    list_short("received", range_list_delete(&dm->received, torrent_range, nullptr, nullptr));
    BtDataSubFile* r = record_of(dm, sub);
    if (r == nullptr || r->dm == nullptr)
        return;
    uint32_t end = local->first + local->count;
    for (RangeNode* n = range_list_first(&r->dm->receiver.received); n != nullptr; n = range_list_next(n)) {
        Range held = range_of(n);
        uint32_t from = held.first > local->first ? held.first : local->first;
        uint32_t to = held.first + held.count < end ? held.first + held.count : end;
        Range part{from, to - from};
        Range mapped{};
        if (from < to && bt_range_from_sub_file(&dm->table, sub, &part, &mapped) == 0)
            list_short("received", range_list_add(&dm->received, &mapped, nullptr, nullptr));
    }
}

// Leaves the pointer null, so that the caller cannot use or free the buffer a second time.
void drop_buffer(void** buffer, uint32_t buffer_size)
{
    if (*buffer != nullptr)
        data_buffer_free(buffer_size, buffer);
    *buffer = nullptr;
}

}  // namespace

// Takes received data from a sub-file pipe (index from 0, range in that sub-file's units) or from
// a torrent-level pipe (negative index, range in torrent units, which must lie in one sub-file).
// The buffer is consumed on every path: the data manager takes it over or it is freed here, so a
// pipe must not touch it after the call.
int32_t bt_data_manager_put_data(BtDataManager* dm, int32_t index, const Range* range, void** buffer, uint32_t length,
                                 uint32_t buffer_size, Resource* resource)
{
    Range torrent_range{};
    uint32_t sub = 0;
    Range local{};
    if (dm->stopping != 0 || range->count == 0) {
        drop_buffer(buffer, buffer_size);
        return BT_ERR_SUB_FILE_ENDED;
    }
    if (index >= 0) {
        sub = static_cast<uint32_t>(index);
        uint64_t size = 0;
        if (bt_range_from_sub_file(&dm->table, sub, range, &torrent_range) != 0 ||
            bt_sub_file_size(&dm->table, sub, &size) != 0) {
            drop_buffer(buffer, buffer_size);
            return BT_ERR_INVALID_SUB_FILE;
        }
        local = *range;
        uint64_t end = (uint64_t{range->first} + range->count) * unit_bytes();
        // A length that is not whole units is accepted only when it ends exactly at the sub-file's
        // end. With units of 65536 bytes and a size of 100000, range {1, 1} needs 34464 bytes;
        // 30000 would leave a hole and is refused.
        bool whole = uint64_t{length} == uint64_t{range->count} * unit_bytes();
        bool at_end = end >= size && uint64_t{range->first} * unit_bytes() + length == size;
        if (!whole && !at_end) {
            drop_buffer(buffer, buffer_size);
            return DATA_MANAGER_LENGTH_MISFIT;
        }
    } else {
        torrent_range = *range;
        if (bt_range_to_one_sub_file(&dm->table, &torrent_range, &sub, &local) != 0) {
            drop_buffer(buffer, buffer_size);
            return BT_ERR_INVALID_SUB_FILE;
        }
    }
    // Before the hand-over below, after which the buffer may belong to the data manager. The
    // result matters later: data in the store is worth checking even if the sub-file did not take
    // it.
    bool stored = copy_to_store(dm, &torrent_range, static_cast<const uint8_t*>(*buffer), length);
    // Has to be asked before the range is added, as it would overlap itself afterwards. A source
    // is recorded as supplier only for a range of which no unit was there before; otherwise it
    // could be blamed for another source's bytes.
    bool added = !range_list_overlaps(&dm->received, &torrent_range);
    list_short("received", range_list_add(&dm->received, &torrent_range, nullptr, nullptr));
    if (added && resource != nullptr)
        list_short("resource ranges", resource_range_map_add(&dm->resource_ranges, resource, &torrent_range));
    int32_t rc = give_to_sub_file(dm, &torrent_range, sub, &local, buffer, length, buffer_size);
    if (rc == 0) {
        BtDataSubFile* r = record_of(dm, sub);
        count_bytes(dm, r, resource, length);
        // Brings the record and the totals up to date at once, and gives the speed counter the
        // growth that the idle test relies on.
        refresh_bytes(r);
    } else if (rc == DATA_MANAGER_RANGE_RECEIVED) {
        // Units the sub-file had already (an open-ended answer running into another source's
        // units, or a resumed file's): not the source's fault, so the pipe goes on; the torrent's
        // list keeps only what the sub-file holds, and the rest is fetched again.
        drop_buffer(buffer, buffer_size);
        keep_held_only(dm, sub, &local, &torrent_range);
        rc = 0;
    } else {
        drop_buffer(buffer, buffer_size);
        if (!stored) {
            list_short("received", range_list_delete(&dm->received, &torrent_range, nullptr, nullptr));
            list_short("resource ranges", resource_range_map_remove_range(&dm->resource_ranges,
                                                                          &torrent_range, nullptr));
        } else {
            // Kept by the store only: copied into the sub-file once it loads.
            list_short("received", range_list_delete(&dm->received, &torrent_range, nullptr, nullptr));
        }
    }
    // A sub-file pipe's data outside the boundary pieces is not offered here; where the sub-file
    // depends on pieces, offer_missing_pieces catches up once all of its data has arrived.
    if (stored || (index < 0 && rc == 0))
        list_short("offer", bt_checker_offer(&dm->checker, &torrent_range));
    return rc;
}

namespace {

// ---- Dispatcher source ------------------------------------------------------------------------------

uint64_t source_size(void* c)
{
    return static_cast<BtDataManager*>(c)->torrent_size;
}

bool source_off(void*)
{
    return false;
}

bool source_not_origin(void*, const Resource*)
{
    return false;
}

bool source_priority(void* c, RangeList* out)
{
    auto* dm = static_cast<BtDataManager*>(c);
    if (dm->correct.priority_ranges.count == 0)
        return false;
    range_list_clear(out);
    int32_t rc = range_list_copy(&dm->correct.priority_ranges, out);
    if (rc == 0)
        rc = range_list_delete_list(out, &dm->received);
    list_short("priority ranges", rc);
    if (out->count != 0 || rc != 0)
        return false;
    correct_manager_clear_priority(&dm->correct);
    return true;
}

// The next window of the sub-file being windowed; false when it has none left.
bool next_window(BtDataManager* dm)
{
    BtDataSubFile* r = dm->window_file != UINT32_MAX ? record_of(dm, dm->window_file) : nullptr;
    Range units{};
    // The number of the window gives its start. With 4800 units per window and 10000 units, window
    // 1 covers 4800 to 9599 and window 2 the remaining 400 units from 9600; window 3 would start
    // at 14400, past the end, and the answer is false.
    uint64_t per_window = g_settings.max_downloading / unit_bytes();
    if (r == nullptr || per_window == 0 || bt_sub_file_range(&dm->table, r->index, &units) != 0)
        return false;
    uint64_t start = uint64_t{dm->window_index} * per_window;
    if (start >= units.count)
        return false;
    // The old window has to leave the wanted list before dm->window is overwritten, since that
    // field is the only record of which units to remove.
    list_short("window", range_list_delete(&dm->wanted, &dm->window, nullptr, nullptr));
    uint64_t count = units.count - start < per_window ? units.count - start : per_window;
    dm->window = Range{units.first + static_cast<uint32_t>(start), static_cast<uint32_t>(count)};
    dm->window_index += 1;
    list_short("window", range_list_add(&dm->wanted, &dm->window, nullptr, nullptr));
    return true;
}

void source_to_dispatch(void* c, RangeList* out)
{
    auto* dm = static_cast<BtDataManager*>(c);
    range_list_clear(out);
    // What can be requested is wanted minus received. When that is empty, the windowed sub-file
    // moves to its next window and the difference is taken again, so the dispatcher does not run
    // dry between two windows.
    int32_t rc = range_list_copy(&dm->wanted, out);
    if (rc == 0)
        rc = range_list_delete_list(out, &dm->received);
    if (rc == 0 && out->count == 0 && next_window(dm)) {
        rc = range_list_copy(&dm->wanted, out);
        if (rc == 0)
            rc = range_list_delete_list(out, &dm->received);
    }
    // Added after the subtraction on purpose: a unit the sub-file already holds can still be
    // missing from the piece store, and being in the received list it would be removed again if it
    // were added earlier.
    if (rc == 0)
        rc = range_list_add_list(out, &dm->checker.refetch);
    list_short("ranges to dispatch", rc);
}

void source_errors(void* c, List** out)
{
    // The dispatcher gets a pointer to the live list, not a copy, and null in place of an empty
    // list.
    auto* dm = static_cast<BtDataManager*>(c);
    *out = list_size(&dm->correct.error_blocks) != 0 ? &dm->correct.error_blocks : nullptr;
}

// ---- Owner tables: the BT sub-file's and the torrent's ---------------------------------------------------

BtDataSubFile* pipe_record(DataPipe* pipe)
{
    return record_of(owner_of(pipe), static_cast<uint32_t>(data_pipe_file_index(pipe)));
}

// A range that does not lie in the pipe's sub-file becomes an empty range and the call still
// returns 0, while the opposite direction below passes the error on.
int32_t sub_owner_to_pipe(DataPipe* pipe, const Range* in, Range* out)
{
    if (bt_range_to_sub_file(&owner_of(pipe)->table, static_cast<uint32_t>(data_pipe_file_index(pipe)), in, out) != 0)
        *out = Range{0, 0};
    return 0;
}

int32_t sub_pipe_to_owner(DataPipe* pipe, const Range* in, Range* out)
{
    return bt_range_from_sub_file(&owner_of(pipe)->table, static_cast<uint32_t>(data_pipe_file_index(pipe)), in, out);
}

uint64_t sub_file_size(DataPipe* pipe)
{
    uint64_t size = 0;
    return bt_sub_file_size(&owner_of(pipe)->table, static_cast<uint32_t>(data_pipe_file_index(pipe)), &size) == 0
               ? size
               : 0;
}

// The torrent fixes the size of its sub-files, so a source that states another one has different
// content and is turned down; nothing is updated here.
int32_t sub_report_size(DataPipe* pipe, uint64_t size)
{
    return size == sub_file_size(pipe) ? 0 : int32_t{DATA_MANAGER_BAD_FILE_SIZE};
}

int32_t take_buffer(DataPipe* pipe, uint32_t* size, void** out)
{
    // Flushing does not help this call, whose error is still returned: it lets the loaded
    // sub-files write out and give up their buffers, so that a later request has a better chance.
    int32_t rc = data_buffer_alloc(size, out);
    if (rc == OUT_OF_MEMORY || rc == DATA_BUFFER_EXHAUSTED) {
        // Memory runs short: what the loaded sub-files hold goes to their files.
        each_record(owner_of(pipe), [](BtDataSubFile* r) {
            if (r->status == BT_SUB_DOWNLOADING && r->dm != nullptr &&
                (r->loading == BT_LOAD_OPENING || r->loading == BT_LOAD_OPEN))
                (void)data_manager_flush(r->dm, true);  // a file still opening takes the data later
        });
    }
    return rc;
}

int32_t free_buffer(DataPipe*, uint32_t size, void** buffer)
{
    return data_buffer_free(size, buffer);
}

int32_t sub_put_data(DataPipe* pipe, const Range* range, void** buffer, uint32_t length, uint32_t buffer_size,
                     Resource* resource)
{
    return bt_data_manager_put_data(owner_of(pipe), data_pipe_file_index(pipe), range, buffer, length, buffer_size,
                                    resource);
}

int32_t torrent_put_data(DataPipe* pipe, const Range* range, void** buffer, uint32_t length, uint32_t buffer_size,
                         Resource* resource)
{
    // The index -1 marks the range as torrent units; the sub-file is found from the range.
    return bt_data_manager_put_data(owner_of(pipe), -1, range, buffer, length, buffer_size, resource);
}

// An upload read's record: the callback to tell once the data manager's read completes.
struct UploadRead {
    RangeData record;
    PipeReadCallback callback;
    void* user_data;
};

void on_upload_read(ManagedFile*, void* user, RangeData*, int32_t status, uint32_t bytes)
{
    auto* u = static_cast<UploadRead*>(user);
    // The record handed to the callback lies inside u, which is freed right after, so the callback
    // must not keep the pointer.
    u->callback(status, &u->record, bytes, u->user_data);
    pool_free(u);
}

// The callback can run before this returns, when the range is still in memory, or later from
// on_upload_read when the read was posted; both cases return 0. Any other outcome returns an error
// without calling it, and the buffer and the record are freed here.
int32_t sub_read_for_upload(DataPipe* pipe, const Range* range, PipeReadCallback callback, void* user_data)
{
    BtDataSubFile* r = pipe_record(pipe);
    if (r == nullptr || r->status != BT_SUB_DOWNLOADING)
        return BT_ERR_SUB_FILE_ENDED;
    if (r->dm == nullptr)
        return BT_ERR_SUB_FILE_NOT_LOADED;
    UploadRead* u = nullptr;
    if (pool_new(&u) != 0)
        return -1;
    uint32_t size = static_cast<uint32_t>(range->count * unit_bytes());
    void* buffer = nullptr;
    if (data_buffer_alloc(&size, &buffer) != 0) {
        pool_free(u);
        return -1;
    }
    // The length is cut at the sub-file's end, while the buffer is sized for full units.
    u->record = RangeData{range->first, range->count, static_cast<uint32_t>(range_get_length(range, r->size)), size,
                          static_cast<uint8_t*>(buffer)};
    u->callback = callback;
    u->user_data = user_data;
    int32_t rc = data_manager_read_range(r->dm, &u->record, on_upload_read, u);
    if (rc == 0) {
        callback(0, &u->record, u->record.length, user_data);
        pool_free(u);
        return 0;
    }
    if (rc == DATA_MANAGER_READ_POSTED)
        return 0;
    data_buffer_free(size, &buffer);
    pool_free(u);
    return -1;
}

// Without a dispatcher the request is dropped and reported as done.
int32_t ask_for_ranges(DataPipe* pipe)
{
    Dispatcher* d = owner_of(pipe)->link.dispatcher;
    return d != nullptr ? dispatcher_request(d, pipe) : 0;
}

FileNameKind sub_file_name_kind(DataPipe* pipe)
{
    BtDataManager* dm = owner_of(pipe);
    TorrentFileInfo* info = nullptr;
    if (torrent_get_file_info(dm->torrent, static_cast<uint32_t>(data_pipe_file_index(pipe)), &info) != 0)
        return FILE_NAME_NONE;
    char name[VZ_PATH_SIZE];
    char ext[VZ_PATH_SIZE];
    string_ncpy(name, info->name, sizeof name);
    return filename_find_known_ext(name, ext) == 0 ? FILE_NAME_KNOWN_EXTENSION : FILE_NAME_OTHER;
}

// Returns the live list of the loaded data manager, valid until event_closed frees it, or null
// when the sub-file is not loaded.
RangeList* sub_checked(DataPipe* pipe)
{
    BtDataSubFile* r = pipe_record(pipe);
    return r != nullptr && r->dm != nullptr ? &r->dm->checked : nullptr;
}

// Both directions hand the range through unchanged and only test it against the table. They differ
// in how a misfit is told: the error is returned here, while the other direction gives an empty
// range and 0.
int32_t torrent_owner_to_pipe(DataPipe* pipe, const Range* in, Range* out)
{
    BtSpan span{};
    int32_t rc = bt_range_to_file_span(&owner_of(pipe)->table, in, &span);
    // A torrent-level pipe's ranges are the torrent's units; the span is checked to lie inside.
    *out = rc == 0 ? *in : Range{0, 0};
    return rc;
}

int32_t torrent_pipe_to_owner(DataPipe* pipe, const Range* in, Range* out)
{
    BtSpan span{};
    if (bt_range_to_file_span(&owner_of(pipe)->table, in, &span) != 0)
        *out = Range{0, 0};
    else
        *out = *in;
    return 0;
}

uint64_t torrent_size(DataPipe* pipe)
{
    return owner_of(pipe)->torrent_size;
}

// One function sets and clears the slots, so the two lists cannot drift apart: a slot added for
// the start is also cleared at the end. Torrent-level pipes get no functions here for reporting a
// size, reading for upload, naming or checked ranges.
void fill_slots(bool on)
{
    PipeInterface* s = pipe_interface_bt_sub_file();
    s->owner_to_pipe_range = on ? sub_owner_to_pipe : nullptr;        // 1: torrent -> sub-file units
    s->pipe_to_owner_range = on ? sub_pipe_to_owner : nullptr;        // 2: sub-file -> torrent units
    s->file_size = on ? sub_file_size : nullptr;                      // 3: the sub-file's size
    s->report_file_size = on ? sub_report_size : nullptr;             // 4: only its own size
    s->take_buffer = on ? take_buffer : nullptr;                      // 5: flush when short
    s->free_buffer = on ? free_buffer : nullptr;                      // 6
    s->put_data = on ? sub_put_data : nullptr;                        // 7: received data
    s->read_for_upload = on ? sub_read_for_upload : nullptr;          // 8: from its data manager
    s->ask_for_ranges = on ? ask_for_ranges : nullptr;                // 9: the task's dispatcher
    s->file_name_kind = on ? sub_file_name_kind : nullptr;            // 10: known extension or not
    s->checked_ranges = on ? sub_checked : nullptr;                   // 11: its checked blocks
    PipeInterface* t = pipe_interface_bt_torrent();
    t->owner_to_pipe_range = on ? torrent_owner_to_pipe : nullptr;    // 1: the same units
    t->pipe_to_owner_range = on ? torrent_pipe_to_owner : nullptr;    // 2: the same units
    t->file_size = on ? torrent_size : nullptr;                       // 3: the torrent's size
    t->take_buffer = on ? take_buffer : nullptr;                      // 5
    t->free_buffer = on ? free_buffer : nullptr;                      // 6
    t->put_data = on ? torrent_put_data : nullptr;                    // 7: mapped to one sub-file
    t->ask_for_ranges = on ? ask_for_ranges : nullptr;                // 9
}

uint64_t read_u64_setting(const char* key, uint64_t fallback)
{
    char text[64];
    // The buffer is filled with the fallback's digits before the setting is asked for. A text that
    // is not a number gives the fallback too.
    if (u64_to_str(fallback, text, sizeof text) <= 0 || settings_get_string(key, text) != 0)
        return fallback;
    uint64_t value = 0;
    return string_to_u64(text, string_len(text), &value) == 0 ? value : fallback;
}

// ---- Release ---------------------------------------------------------------------------------------------

void free_records(BtDataManager* dm)
{
    // The records go first and the map after them, as the walk needs the nodes. The sub-files'
    // data managers must be gone already, since their events carry the record's address.
    each_record(dm, [](BtDataSubFile* r) { pool_free(r); });
    map_clear(&dm->records);
}

// Empties the torrent-wide lists, maps and the piece bitmap.
void clear_lists(BtDataManager* dm)
{
    correct_manager_clear(&dm->correct);
    resource_range_map_clear(&dm->resource_ranges);
    range_list_clear(&dm->received);
    range_list_clear(&dm->wanted);
    range_list_clear(&dm->copies);
    bitmap_uninit(&dm->pieces);
}

// Last step of a release, tried from the closed events, the store's callback and the release
// message, whichever comes last. It waits until the release call has finished its own part, the
// message has arrived, the store is gone and no sub-file is opening, open or closing.
void try_last_step(BtDataManager* dm)
{
    if (dm->stopping != 0 || dm->stopped != 1 || dm->release_message != 0 || dm->store_gone == 0)
        return;
    bool all_closed = true;
    each_record(dm,
                [&](BtDataSubFile* r) { all_closed = all_closed && r->loading == BT_LOAD_NONE; });
    if (!all_closed)
        return;
    free_records(dm);
    // The value 2 keeps a later call from reporting the end again. The released callback comes
    // last, and nothing is read from dm after it, so the task may free the data manager there.
    dm->stopped = 2;  // told
    if (dm->link.released != nullptr)
        dm->link.released(dm->link.task);
}

void on_store_gone(void* user)
{
    auto* dm = static_cast<BtDataManager*>(user);
    dm->store_gone = 1;
    try_last_step(dm);
}

int32_t on_release_message(DeviceRequest* request, int32_t status, int16_t, uint32_t, uint32_t)
{
    if (status != ASYN_STATUS_TIMEOUT)
        return 0;
    // The message runs from the event loop after bt_data_manager_release has returned. Clearing
    // stopping here opens the way for the last step, so the task is not told from inside its own
    // release call.
    auto* dm = reinterpret_cast<BtDataManager*>(request->handle);
    dm->release_message = 0;
    dm->stopping = 0;
    try_last_step(dm);
    return 0;
}

// A complete sub-file still waiting for pieces while the checker is idle: the pieces not passed
// are offered again (a check that could not read its data dropped them).
void offer_missing_pieces(BtDataSubFile* r)
{
    // Left alone while the checker has a job or a queue, as the missing pieces may be among them
    // and would be queued twice.
    BtDataManager* dm = r->owner;
    uint32_t first = 0;
    uint32_t last = 0;
    if (dm->checker.job != nullptr || list_size(&dm->checker.queue) != 0 ||
        bt_sub_file_pieces(&dm->table, r->index, &first, &last) != 0)
        return;
    for (uint32_t p = first; p <= last; ++p) {
        Range units{};
        if (!bitmap_get(&dm->pieces, p) && bt_piece_to_range(&dm->table, p, &units) == 0)
            list_short("offer", bt_checker_offer(&dm->checker, &units));
    }
}

// Waits end here by polling, once per pass. A sub-file without hub hashes completes when its
// pieces have passed; one that got hub hashes while it waited for pieces no longer needs them and
// goes straight to the id check, as does one whose cid could not be computed for lack of memory.
void recheck_pending(BtDataManager* dm)
{
    each_record(dm, [](BtDataSubFile* r) {
        if (r->status != BT_SUB_DOWNLOADING)
            return;
        if (r->result == BT_ERR_WAIT_PIECES && r->hub_hashes == 0) {
            if (pieces_pass(r))
                complete_sub_file(r);
            else
                offer_missing_pieces(r);
        } else if (r->result == BT_ERR_WAIT_PIECES || r->result == BT_ERR_WAIT_CID) {
            complete_sub_file(r);
        }
    });
}

}  // namespace

void bt_data_manager_module_init()
{
    int32_t value = 0;
    g_settings = Settings{};
    // The assignment inside the call sets the default in value and passes its address, so value
    // does not carry a number over from the previous setting. Zero and negative numbers leave the
    // default in place.
    if (settings_get_int("bt.sub_file_max_num", &(value = 3)) == 0 && value > 0)
        g_settings.max_running = static_cast<uint32_t>(value);
    if (settings_get_int("bt.sub_file_idle_ticks", &(value = 300)) == 0 && value > 0)
        g_settings.idle_passes = static_cast<uint32_t>(value);
    g_settings.max_downloading = read_u64_setting("bt.max_cur_downloading_size", 314572800);
    // At least one unit, so that a window is never empty and the divisions by the unit size give 1
    // or more.
    if (g_settings.max_downloading < unit_bytes())
        g_settings.max_downloading = unit_bytes();
    fill_slots(true);
}

int32_t bt_data_manager_module_uninit()
{
    fill_slots(false);
    return 0;
}

// Builds everything in an order where later steps use earlier ones: the table gives the piece
// count and unit ranges, the store must exist before finished files are checked against it, and
// the records need both. The torrent and the link's targets are used for as long as the data
// manager lives, whereas the selection is only read here. The dm must not move afterwards, because
// the checker and the records keep its address.
int32_t bt_data_manager_init(BtDataManager* dm, const BtTaskLink* link, Torrent* torrent, const uint32_t* selected,
                             uint32_t count, const char* save_path)
{
    *dm = BtDataManager{};
    dm->link = *link;
    dm->torrent = torrent;
    dm->status = BT_DM_RUNNING;
    // Marks the window as free; index 0 is a valid sub-file and could not serve for that.
    dm->window_file = UINT32_MAX;
    map_init(&dm->records, map_compare_words);
    bitmap_init(&dm->pieces);
    correct_manager_init(&dm->correct);
    resource_range_map_init(&dm->resource_ranges);
    range_list_init(&dm->received);
    range_list_init(&dm->wanted);
    range_list_init(&dm->copies);
    size_t n = 0;
    int32_t rc = save_path != nullptr && string_len(save_path) < VZ_PATH_SIZE - 1
                     ? vz_normalize_dir_path(save_path, dm->save_path, sizeof dm->save_path, &n)
                     : int32_t{DATA_MANAGER_NAME_TOO_LONG};
    dm->save_path_length = static_cast<uint32_t>(n);
    if (rc == 0)
        rc = bt_table_build(&dm->table, torrent, selected, count);
    if (rc == 0)
        rc = bitmap_resize(&dm->pieces, dm->table.piece_count);
    // The store's name: the info hash in 40 upper-case hex digits, ".tmp".
    char name[64] = {};
    const uint8_t* hash = nullptr;
    torrent_get_info_hash(torrent, &hash);
    if (rc == 0) {
        rc = hex_encode(hash, TORRENT_HASH_SIZE, name, sizeof name);
        for (char* p = name; *p != '\0'; ++p)
            *p = static_cast<char>(char_to_upper(*p));
        string_ncat(name, ".tmp", sizeof name);
    }
    // The store's folder: the save path, and the title's folder for a multi-file torrent.
    char folder[VZ_PATH_SIZE] = {};
    if (rc == 0) {
        char title[TORRENT_TITLE_SIZE + 2] = {};
        if (torrent_is_multi_file(torrent)) {
            string_ncpy(title, torrent_get_title(torrent), sizeof title);
            string_ncat(title, "/", sizeof title);
        }
        rc = join_path(dm, title, true, folder);
    }
    if (rc == 0)
        rc = check_duplicates(dm, selected, count);
    // The store first: finished files are checked with its boundary units.
    if (rc == 0)
        rc = bt_checker_init(&dm->checker, dm, &kCheckerOps, &dm->table, torrent->piece_hashes, &dm->received, folder,
                             name);
    // Remembered apart from rc, which later steps overwrite: bt_checker_init undoes its own
    // failure, but a checker that was made has a running timer and must be released if a record
    // fails.
    bool checker_made = rc == 0;
    if (rc == 0) {
        dm->torrent_size = dm->table.total_size;
        for (uint32_t i = 0; rc == 0 && i < count; ++i)
            rc = make_record(dm, selected[i]);
    }
    if (rc == 0)
        rc = vz_mkdir(folder);
    if (rc != 0 && checker_made)
        bt_checker_release(&dm->checker);
    if (rc != 0) {
        KV_TRACE(TRACE_DATA, "bt data manager: not made: %s (%d)", status_name(rc), rc);
        // The records first, then the lists and the table. The checker, which keeps pointers to
        // the table and the received list, has been released by now.
        free_records(dm);
        clear_lists(dm);
        bt_table_release(&dm->table);
        return rc;
    }
    bool all_done = true;
    each_record(dm, [&](BtDataSubFile* r) { all_done = all_done && r->status == BT_SUB_DONE; });
    // A torrent whose sub-files were all complete at its creation sends no ended reports.
    dm->ended = all_done ? 1 : 0;
    dm->ended_reported = dm->ended;
    // Both the periodic pass and the release do nothing until this is set, so they have no effect
    // on a data manager that was not made.
    dm->ready = 1;
    return 0;
}

void bt_data_manager_periodic(BtDataManager* dm)
{
    if (dm->stopped != 0 || dm->ready == 0)
        return;
    // Waiting sub-files come first: one that completes here closes its file and makes room for
    // another sub-file. The copy queue is then restarted in case it stopped for want of memory.
    recheck_pending(dm);
    start_copy(dm);
    each_record(dm, [&](BtDataSubFile* r) {
        if (r->status != BT_SUB_DOWNLOADING || r->result != 0)
            return;
        refresh_bytes(r);
        uint32_t speed = 0;
        speed_counter_get(&r->speed, &speed);
        // Silence is not held against a sub-file in three cases: its hub hashes are known and its
        // acceleration has not ended, all of its bytes are stored and only checks remain, or its
        // file is still opening.
        bool exempt = (r->hub_hashes != 0 && r->accel_ended == 0) || r->stored_bytes == r->size ||
                      r->loading == BT_LOAD_OPENING;
        if (speed != 0 || exempt) {
            r->idle_passes = 0;
            return;
        }
        // Counts passes in a row without speed, and data at any point starts it again from 0. With
        // the default of 300, the sub-file fails at the 300th silent pass.
        if (++r->idle_passes >= g_settings.idle_passes)
            fail_sub_file(r, BT_ERR_SUB_FILE_IDLE);
    });
    // Only a running torrent changes its status below, so success or an error stays until the
    // release. The idle check above still runs, as sub-files may be loaded after an error.
    if (dm->status != BT_DM_RUNNING)
        return;
    bool all_done = true;
    bool any_open = false;
    each_record(dm, [&](BtDataSubFile* r) {
        all_done = all_done && r->status == BT_SUB_DONE;
        any_open = any_open || r->status == BT_SUB_NOT_STARTED || r->status == BT_SUB_DOWNLOADING;
    });
    // Success needs all sub-files done. If some failed and none is left to start or download, the
    // torrent as a whole has failed; as long as one is open, failed ones do not stop the rest.
    if (all_done) {
        if (dm->ended_reported == 0) {
            dm->ended_reported = 1;
            dm->ended = 1;
            if (dm->link.all_ended != nullptr)
                dm->link.all_ended(dm->link.task);
        }
        bt_store_set_complete(dm->checker.store);
        dm->status = BT_DM_SUCCEEDED;
    } else if (!any_open) {
        dm->status = BT_ERR_SUB_FILE_FAILED;
    } else if (dm->running_count < g_settings.max_running) {
        schedule(dm);
    }
}

// Ends the downloads without blocking: files are told to close, and the link's released callback
// follows from try_last_step when the last of them and the store have finished. The table is not
// cleared here. A second call does nothing, as stopped is then set.
void bt_data_manager_release(BtDataManager* dm)
{
    if (dm->ready == 0 || dm->stopped != 0)
        return;
    dm->status = BT_DM_RELEASED;
    // Runs while stopping is still 0, so a sub-file that can complete now is still reported to the
    // task and gets its final name when its file closes.
    recheck_pending(dm);
    list_short("window", range_list_delete(&dm->wanted, &dm->window, nullptr, nullptr));
    dm->window_file = UINT32_MAX;
    // A one-time timer without delay puts off the last step until this call has returned. If it
    // cannot be started, stopping is cleared at the end of this function and the released callback
    // may come before the return.
    if (asyn_start_timer(on_release_message, 1, 0, reinterpret_cast<uintptr_t>(dm), 0, &dm->release_message) != 0)
        dm->release_message = 0;  // the closed events end the release alone
    // From here on closing sends no reports to the task, put_data refuses data and no copy starts.
    dm->stopping = 1;
    each_record(dm, [](BtDataSubFile* r) {
        if (r->loading == BT_LOAD_OPENING || r->loading == BT_LOAD_OPEN)
            close_sub_file(r);
    });
    // Set after the walk, so that a closed event arriving during it cannot reach the last step,
    // which frees the records being walked.
    dm->stopped = 1;
    if (dm->copy != nullptr)
        dm->copy->dm = nullptr;  // its read ends in the store's release
    dm->copy = nullptr;
    bt_checker_release(&dm->checker, on_store_gone, dm);
    // After the checker has let go, as it reads the received list, and after the sub-files were
    // closed, which takes their units from these lists and clears piece bits.
    clear_lists(dm);
    if (dm->release_message == 0)
        dm->stopping = 0;
    try_last_step(dm);
}

void bt_data_manager_source(BtDataManager* dm, DispatcherSource* out)
{
    *out = DispatcherSource{source_size,        source_off,    source_not_origin, source_priority,
                            source_to_dispatch, source_errors, source_off,        dm};
}

// ---- Queries ------------------------------------------------------------------------------------------------

BtDataSubFile* bt_data_manager_record(BtDataManager* dm, uint32_t index)
{
    return record_of(dm, index);
}

uint32_t bt_data_manager_get_status(const BtDataManager* dm)
{
    return dm->status;
}

uint32_t bt_data_manager_get_sub_file_status(BtDataManager* dm, uint32_t index)
{
    BtDataSubFile* r = record_of(dm, index);
    return r != nullptr ? r->status : 0;
}

int32_t bt_data_manager_get_sub_file_error(BtDataManager* dm, uint32_t index)
{
    BtDataSubFile* r = record_of(dm, index);
    return r != nullptr ? r->result : int32_t{BT_ERR_INVALID_FILE_INDEX};
}

namespace {

// The record of a selected sub-file whose data manager is loaded, or the reason there is none.
int32_t loaded_record(BtDataManager* dm, uint32_t index, BtDataSubFile** out)
{
    // Tells an index that was not selected from a sub-file that is not loaded at the moment, for
    // callers that may try again later. The out parameter is written on success only.
    BtDataSubFile* r = record_of(dm, index);
    if (r == nullptr)
        return BT_ERR_INVALID_FILE_INDEX;
    if (r->dm == nullptr)
        return BT_ERR_SUB_FILE_NOT_LOADED;
    *out = r;
    return 0;
}

// The sub-file's record with its byte counts brought up to date, or null for an unknown index.
BtDataSubFile* counted_record(BtDataManager* dm, uint32_t index)
{
    // The three getters below go through this, so their figures include data that arrived since
    // the last pass. The refresh also feeds the speed counter and the totals, so a query is not
    // purely a read.
    BtDataSubFile* r = record_of(dm, index);
    if (r != nullptr)
        refresh_bytes(r);
    return r;
}

}  // namespace

uint32_t bt_data_manager_get_sub_file_percent(BtDataManager* dm, uint32_t index)
{
    BtDataSubFile* r = counted_record(dm, index);
    if (r == nullptr)
        return 0;
    // Rounded down, so 100 is reached only when all bytes are stored: 999 of 1000 gives 99. The
    // test for size 0 also avoids a division by zero.
    return r->size == 0 ? 100 : static_cast<uint32_t>(r->stored_bytes * 100 / r->size);
}

uint64_t bt_data_manager_get_sub_file_received(BtDataManager* dm, uint32_t index)
{
    BtDataSubFile* r = counted_record(dm, index);
    return r != nullptr ? r->received_bytes : 0;
}

uint64_t bt_data_manager_get_sub_file_stored(BtDataManager* dm, uint32_t index)
{
    BtDataSubFile* r = counted_record(dm, index);
    return r != nullptr ? r->stored_bytes : 0;
}

uint32_t bt_data_manager_get_sub_file_used_time(BtDataManager* dm, uint32_t index)
{
    BtDataSubFile* r = record_of(dm, index);
    if (r == nullptr)
        return 0;
    // Earlier loads were added up by event_closed; the current one counts from start_time as long
    // as the data manager exists, which includes the time its file takes to close.
    return r->used_time + (r->dm != nullptr ? now_seconds() - r->start_time : 0);
}

bool bt_data_manager_is_sub_file_finishing(BtDataManager* dm, uint32_t index)
{
    // True between the successful id check and the closed event, when the task has been told of
    // the end but the file does not have its final name yet.
    BtDataSubFile* r = record_of(dm, index);
    return r != nullptr && r->finishing != 0;
}

int32_t bt_data_manager_set_block_hashes(BtDataManager* dm, uint32_t index, uint32_t word, uint32_t block_size,
                                         uint32_t block_count, const uint8_t* hashes)
{
    BtDataSubFile* r = nullptr;
    int32_t rc = loaded_record(dm, index, &r);
    // For a closing sub-file rc is 0 at this point: the hashes are not installed, but the caller
    // is not given an error.
    if (rc != 0 || r->loading == BT_LOAD_CLOSING)
        return rc;
    rc = data_manager_install_hash_list(r->dm, word, block_size, block_count, hashes);
    if (rc != 0)
        return rc;
    // Set only after the list was accepted. From now on the sub-file completes by its block checks
    // and ids, not by torrent pieces, so its units leave the checker; pieces it shares with a
    // neighbour still being checked stay checkable through that neighbour.
    r->hub_hashes = 1;
    Range units{};
    if (bt_sub_file_range(&dm->table, index, &units) == 0 && units.count != 0)
        list_short("checker", bt_checker_remove_sub_file(&dm->checker, &units));
    return 0;
}

namespace {

// The cid or the gcid into the sub-file's loaded data manager.
int32_t set_core_id(BtDataManager* dm, uint32_t index, const uint8_t* id, bool gcid)
{
    BtDataSubFile* r = nullptr;
    int32_t rc = loaded_record(dm, index, &r);
    if (rc != 0)
        return rc;
    DataManager* core = r->dm;
    // Overwrites an id that was already known. The id lives in the loaded data manager, so it is
    // lost when the sub-file closes and must be set again after another load.
    mem_copy(gcid ? core->gcid : core->cid, id, SHA1_DIGEST_BYTES);
    (gcid ? core->gcid_known : core->cid_known) = 1;
    return 0;
}

// The known cid or gcid, else one computed and kept: the cid only from a whole file (unwritten
// bytes would give a wrong one), the gcid once every block passed. True with it.
bool get_core_id(BtDataManager* dm, uint32_t index, uint8_t* out, bool gcid)
{
    BtDataSubFile* r = nullptr;
    if (loaded_record(dm, index, &r) != 0)
        return false;
    DataManager* core = r->dm;
    // References, so that a computed id is written back into the data manager and the next call
    // finds it without computing it again.
    uint32_t& known = gcid ? core->gcid_known : core->cid_known;
    uint8_t* kept = gcid ? core->gcid : core->cid;
    if (known == 0) {
        uint8_t id[SHA1_DIGEST_BYTES];
        int32_t error = 0;
        bool made = gcid ? data_manager_calc_gcid(core, id)
                         : data_manager_is_complete(core) && data_manager_calc_cid(core, id, &error);
        if (!made)
            return false;
        mem_copy(kept, id, SHA1_DIGEST_BYTES);
        known = 1;
    }
    mem_copy(out, kept, SHA1_DIGEST_BYTES);
    return true;
}

}  // namespace

int32_t bt_data_manager_set_sub_file_cid(BtDataManager* dm, uint32_t index, const uint8_t* cid)
{
    return set_core_id(dm, index, cid, false);
}

int32_t bt_data_manager_set_sub_file_gcid(BtDataManager* dm, uint32_t index, const uint8_t* gcid)
{
    return set_core_id(dm, index, gcid, true);
}

bool bt_data_manager_get_sub_file_cid(BtDataManager* dm, uint32_t index, uint8_t* out)
{
    return get_core_id(dm, index, out, false);
}

bool bt_data_manager_get_sub_file_gcid(BtDataManager* dm, uint32_t index, uint8_t* out)
{
    return get_core_id(dm, index, out, true);
}

bool bt_data_manager_get_sub_file_bcid(BtDataManager* dm, uint32_t index, uint32_t* block_size,
                                          uint32_t* block_count, const uint8_t** hashes)
{
    BtDataSubFile* r = nullptr;
    if (loaded_record(dm, index, &r) != 0 || r->dm->block_hashes == nullptr)
        return false;
    DataManager* core = r->dm;
    bool complete = true;
    // Hashes computed locally are handed out only when all blocks have been checked, while a list
    // from the hub is valid as a whole from the start. The returned pointer leads into the data
    // manager and must not be used after the sub-file has closed.
    for (uint32_t b = 0; complete && b < core->block_count; ++b)
        complete = data_manager_block_checked(core, b);
    if (core->hash_list_from_hub == 0 && !complete)
        return false;
    *block_size = core->block_size;
    *block_count = core->block_count;
    *hashes = core->block_hashes;
    return true;
}

bool bt_data_manager_has_hub_hashes(BtDataManager* dm, uint32_t index)
{
    BtDataSubFile* r = record_of(dm, index);
    return r != nullptr && r->hub_hashes != 0;
}

int32_t bt_data_manager_may_accelerate(BtDataManager* dm, uint32_t index)
{
    BtDataSubFile* r = record_of(dm, index);
    return r != nullptr && r->status == BT_SUB_DOWNLOADING &&
                   (r->loading == BT_LOAD_OPENING || r->loading == BT_LOAD_OPEN)
               ? 0
               : int32_t{BT_ERR_INVALID_SUB_FILE};
}

// Ends the exemption from the idle count that hub hashes give, so a sub-file that no longer
// receives data can then time out. The mark is not cleared again in this code.
void bt_data_manager_mark_accel_ended(BtDataManager* dm, uint32_t index)
{
    BtDataSubFile* r = record_of(dm, index);
    if (r != nullptr)
        r->accel_ended = 1;
}

uint64_t bt_data_manager_get_total_size(const BtDataManager* dm)
{
    return dm->torrent_size;
}

void bt_data_manager_get_byte_counts(const BtDataManager* dm, uint64_t* servers, uint64_t* peers, uint64_t* cdn)
{
    *servers = dm->server_bytes;
    *peers = dm->peer_bytes;
    *cdn = dm->cdn_bytes;
}

uint32_t bt_data_manager_get_progress(const BtDataManager* dm)
{
    // A share of the selected sub-files and not of the torrent: with 300 bytes selected and 150
    // stored it is 50, however large the torrent is. A selection of empty files counts as
    // complete.
    return dm->selected_size == 0 ? 100 : static_cast<uint32_t>(dm->stored_total * 100 / dm->selected_size);
}

const BtSubFileTable* bt_data_manager_get_sub_file_table(const BtDataManager* dm)
{
    return &dm->table;
}
