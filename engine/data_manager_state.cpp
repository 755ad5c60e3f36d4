// The data manager core's state file: the image it writes, the rewrite on a file thread, and the
// load on resume. The layout is in state_file.h.
#include "engine/data_manager.h"

#include "base/containers/byte_buffer.h"
#include "base/file/file.h"
#include "base/file/path.h"
#include "base/hash/crc32.h"
#include "base/loop/device_ops.h"
#include "base/loop/event_loop.h"
#include "base/memory/pool.h"
#include "base/text/string.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/data_manager_private.h"
#include "engine/state_file.h"

// A rewrite in flight: the image stays here until the file thread is done with it.
struct StateWrite {
    DataManager* dm;        // null once the data manager let go of it
    uint8_t* image;
    uint32_t delete_after;  // the state file was deleted meanwhile: the new one goes too
};

namespace {

// Appended to the path of a state file that cannot be resumed from when it is set aside.
constexpr char kAsideEnding[] = ".bad";

bool bitmap_stored(const DataManager* dm)
{
    return dm->hash_list_from_hub != 0 || dm->block_checks_used == 0;
}

// The current version's image of the data manager's state, field by field, with its check at
// the end (pool block in *out).
int32_t encode(const DataManager* dm, uint8_t** out, uint32_t* length)
{
    uint32_t n = static_cast<uint32_t>(string_len(dm->name));
    uint32_t u = static_cast<uint32_t>(string_len(dm->origin_url));
    uint32_t r = static_cast<uint32_t>(string_len(dm->referer));
    uint32_t ranges = dm->synced.count;
    bool with_bitmap = bitmap_stored(dm);
    uint32_t b = (dm->block_count + 7) / 8;
    uint32_t v = static_cast<uint32_t>(string_len(dm->origin_validator));
    uint64_t size = 4 + 4 + 8 + 1 + 4 + n + 4 + u + 4 + r + 4 + 4 + 4 + (dm->cid_known != 0 ? 20 : 0) + 4 +
                    8ull * ranges + 4 + (with_bitmap ? 4ull + b : 0) + (v != 0 ? 8ull + v : 0) + STATE_FILE_CHECK_BYTES;
    if (size > STATE_FILE_SIZE_MAX)
        return BUFFER_OVERFLOW;
    void* block = nullptr;
    int32_t rc = pool_alloc(static_cast<size_t>(size), &block);
    if (rc != 0)
        return rc;
    auto* at = static_cast<uint8_t*>(block);
    int32_t left = static_cast<int32_t>(size);
    // The size above is exact: a write that does not fit is a fault of this function.
    int32_t failed = 0;
    auto put = [&failed](int32_t status) {
        if (failed == 0)
            failed = status;
    };
    put(buffer_set_u32(&at, &left, STATE_FILE_VERSION));
    put(buffer_set_u32(&at, &left, range_get_unit_size()));
    put(buffer_set_u64(&at, &left, dm->file_size));
    put(buffer_set_u8(&at, &left, dm->kx_ending != 0 ? 1 : 0));
    put(buffer_set_u32(&at, &left, n));
    put(buffer_set_bytes(&at, &left, dm->name, n));
    put(buffer_set_u32(&at, &left, u));
    put(buffer_set_bytes(&at, &left, dm->origin_url, u));
    put(buffer_set_u32(&at, &left, r));
    put(buffer_set_bytes(&at, &left, dm->referer, r));
    put(buffer_set_u32(&at, &left, dm->block_size));
    put(buffer_set_u32(&at, &left, STATE_FILE_CID_LENGTH));
    put(buffer_set_u32(&at, &left, dm->cid_known != 0 ? 1 : 0));
    if (dm->cid_known != 0)
        put(buffer_set_bytes(&at, &left, dm->cid, SHA1_DIGEST_BYTES));
    put(buffer_set_u32(&at, &left, ranges));
    for (RangeNode* node = range_list_first(&dm->synced); node != nullptr; node = range_list_next(node)) {
        put(buffer_set_u32(&at, &left, node->first));
        put(buffer_set_u32(&at, &left, node->count));
    }
    put(buffer_set_u32(&at, &left, with_bitmap ? 1 : 0));
    if (with_bitmap) {
        put(buffer_set_u32(&at, &left, b));
        put(buffer_set_bytes(&at, &left, dm->checked_bitmap, b));
    }
    if (v != 0) {
        put(buffer_set_u32(&at, &left, STATE_FILE_VALIDATOR_TAG));
        put(buffer_set_u32(&at, &left, v));
        put(buffer_set_bytes(&at, &left, dm->origin_validator, v));
    }
    if (failed == 0 && left == static_cast<int32_t>(STATE_FILE_CHECK_BYTES))
        put(buffer_set_u32(&at, &left, crc32_of(static_cast<const uint8_t*>(block), size - STATE_FILE_CHECK_BYTES)));
    if (failed != 0 || left != 0) {
        pool_free(block);
        return failed != 0 ? failed : BUFFER_OVERFLOW;
    }
    *out = static_cast<uint8_t*>(block);
    *length = static_cast<uint32_t>(size);
    return 0;
}

int32_t on_state_written(DeviceRequest* r, int32_t status, int16_t, uint32_t, uint32_t)
{
    auto* sw = reinterpret_cast<StateWrite*>(r->user_data);
    // The old state file stays as it was; the next completed batch writes it again.
    if (status != 0)
        KV_TRACE(TRACE_DATA, "state file %s: rewriting it failed: %s (%d)",
                 r->params != nullptr ? static_cast<ReplaceParams*>(r->params)->path : "?",
                 status_name(status), status);
    if (sw->delete_after != 0 && r->params != nullptr) {
        const char* path = static_cast<ReplaceParams*>(r->params)->path;
        int32_t rc = vz_delete_file(path);
        if (rc != 0)
            KV_TRACE(TRACE_DATA, "state file %s: deleting it after the last write failed: %s (%d)",
                     path, status_name(rc), rc);
    }
    DataManager* dm = sw->dm;
    pool_free(sw->image);
    pool_free(sw);
    if (dm == nullptr)
        return 0;
    dm->state_write = nullptr;
    if (dm->state_dirty != 0) {
        dm->state_dirty = 0;
        data_manager_write_state_file(dm);
    }
    dm_finish_close(dm);
    return 0;
}

uint64_t ceil_div(uint64_t a, uint64_t b)
{
    return a / b + (a % b != 0 ? 1 : 0);
}

// The stored ranges in range units, cut at a known size: first = ceil(s x unit / U),
// end = floor((s + n) x unit / U). False when one does not fit a range list or a node is refused.
bool rescale_ranges(const StateFileContents* c, RangeList* out)
{
    uint64_t unit = range_get_unit_size();
    uint64_t total = c->file_size != 0 ? ceil_div(c->file_size, unit) : RANGE_UNIT_LIMIT;
    for (uint32_t i = 0; i < c->range_count; ++i) {
        uint32_t s = 0;
        uint32_t n = 0;
        state_file_range(c, i, &s, &n);
        uint64_t first = ceil_div(static_cast<uint64_t>(s) * c->unit, unit);
        uint64_t end = (static_cast<uint64_t>(s) + n) * c->unit / unit;
        if (end > total)
            end = total;
        if (end > RANGE_UNIT_LIMIT)
            return false;
        if (end > first) {
            Range range{static_cast<uint32_t>(first), static_cast<uint32_t>(end - first)};
            if (range_list_add(out, &range, range_list_last(out), nullptr) != 0)
                return false;
        }
    }
    return true;
}

// The state file's own name must be the data file's name with ".cfg": the data file opened is
// then the one beside it.
bool names_agree(const char* path, const StateFileContents* c)
{
    size_t length = string_len(path);
    ptrdiff_t sep = vz_path_last_sep(path, length);
    const char* own = path + (sep < 0 ? 0 : sep + 1);
    size_t own_length = length - static_cast<size_t>(own - path);
    return own_length == c->name_length + 4 && mem_equal(own, c->name, c->name_length) != 0 &&
           mem_equal(own + c->name_length, ".cfg", 4) != 0;
}

void copy_text(char* field, const uint8_t* text, uint32_t length)
{
    mem_copy(field, text, length);
    field[length] = '\0';
}

// A data file longer than the size its state file records (a state file that disagrees with its
// data file) is cut to that size before it is opened: the open never shrinks a file, and what lies
// past the size is no part of the download.
void cut_to_size(DataManager* dm, uint64_t size)
{
    char path[512];
    uint64_t on_disk = 0;
    if (!dm_data_path(dm, path, sizeof path) || vz_get_file_info(path, &on_disk, nullptr) != 0 || on_disk <= size)
        return;
    VzFile file = VZ_INVALID_FILE;
    int32_t rc = vz_open_file(path, 0, &file);
    if (rc == 0) {
        rc = vz_truncate_file(file, size);
        vz_close_file(file);
    }
    KV_TRACE(TRACE_DATA, "%s: the data file holds %llu bytes, its state file says %llu; cut: %s (%d)", path,
             static_cast<unsigned long long>(on_disk), static_cast<unsigned long long>(size), status_name(rc), rc);
}

// Checked blocks after a load: version 3 takes every wholly written block; versions 4 and 5 the
// stored bits of wholly written blocks, when the bitmap is for the same blocks.
void mark_loaded_blocks(DataManager* dm, const StateFileContents* c)
{
    bool all = c->version == 3;
    if (!all && (c->bitmap_present == 0 || c->block_size != dm->block_size))
        return;
    for (uint32_t i = 0; i < dm->block_count; ++i) {
        bool stored = all || (i / 8 < c->bitmap_length && ((c->bitmap[i / 8] >> (i % 8)) & 1) != 0);
        Range block = data_manager_block_range(dm, i);
        // A block whose node is refused stays unchecked: it is checked again.
        if (stored && block.count != 0 && range_list_contains(&dm->written, &block) &&
            range_list_add(&dm->checked, &block, nullptr, nullptr) == 0)
            dm_set_bit(dm, i);
    }
    dm->bitmap_loaded = 1;
}

}  // namespace

int32_t data_manager_state_path(const DataManager* dm, char* out, size_t out_len)
{
    if (dm->name[0] == '\0')
        return DATA_MANAGER_NO_NAME;
    size_t folder = string_len(dm->folder);
    size_t name = string_len(dm->name);
    if (folder + name + 4 > DATA_MANAGER_STATE_PATH_MAX || folder + name + 4 >= out_len)
        return DATA_MANAGER_NAME_TOO_LONG;
    mem_copy(out, dm->folder, folder);
    mem_copy(out + folder, dm->name, name);
    mem_copy(out + folder + name, ".cfg", 5);
    return 0;
}

bool data_manager_write_state_file(DataManager* dm)
{
    if (dm->ranges_failed != 0)
        return false;  // the lists may be wrong: the last state file stands
    if (dm->size_unconfirmed != 0)
        return false;  // kept as it was read until a source answers to its size
    if (dm->state_write != nullptr) {
        dm->state_dirty = 1;
        return true;
    }
    char path[DATA_MANAGER_STATE_PATH_MAX + 1];
    int32_t rc = data_manager_state_path(dm, path, sizeof path);
    if (rc != 0) {
        KV_TRACE(TRACE_DATA, "%s%s: no state file path: %s (%d)", dm->folder, dm->name, status_name(rc), rc);
        return false;
    }
    uint8_t* image = nullptr;
    uint32_t length = 0;
    void* record = nullptr;
    if ((rc = encode(dm, &image, &length)) != 0 || (rc = pool_alloc(sizeof(StateWrite), &record)) != 0) {
        KV_TRACE(TRACE_DATA, "state file %s: no image written: %s (%d)", path, status_name(rc), rc);
        pool_free(image);
        return false;
    }
    auto* sw = static_cast<StateWrite*>(record);
    *sw = StateWrite{dm, image, 0};
    ReplaceParams params{path, static_cast<uint32_t>(string_len(path)), image, length};
    DeviceRequest r{};
    r.handle = VZ_INVALID_FILE;
    r.request_kind = 2;
    r.device_class = ASYN_CLASS_FILE;
    r.op_code = DEVICE_CODE_FILE_REPLACE;
    r.params = &params;
    r.user_data = reinterpret_cast<uintptr_t>(sw);
    // No time-out: the completion comes once the file thread is done with the image.
    if ((rc = asyn_post_msg(&r, on_state_written, 1, ASYN_NO_TIMEOUT, nullptr)) != 0) {
        KV_TRACE(TRACE_DATA, "state file %s: the rewrite was not posted: %s (%d)", path, status_name(rc), rc);
        pool_free(image);
        pool_free(sw);
        return false;
    }
    dm->state_write = sw;
    return true;
}

void dm_state_detach(DataManager* dm)
{
    if (dm->state_write != nullptr)
        dm->state_write->dm = nullptr;
    dm->state_write = nullptr;
    dm->state_dirty = 0;
}

int32_t data_manager_delete_state_file(DataManager* dm)
{
    char path[DATA_MANAGER_STATE_PATH_MAX + 1];
    int32_t rc = data_manager_state_path(dm, path, sizeof path);
    if (rc != 0)
        return rc;
    if (dm->state_write != nullptr)
        dm->state_write->delete_after = 1;
    dm->state_dirty = 0;
    rc = vz_delete_file(path);
    if (rc != 0)
        KV_TRACE(TRACE_DATA, "%s: state file not deleted: %s (%d)", path, status_name(rc), rc);
    return rc;
}

namespace {

// A state file read and checked against the download's folder: its contents, and its ranges in
// range units cut at the recorded size and at the data file's length on the disk.
struct LoadedState {
    uint8_t* bytes = nullptr;
    StateFileContents c{};
    RangeList ranges;
    char name[STATE_FILE_NAME_MAX + 1];
};

void free_loaded(LoadedState* s)
{
    range_list_clear(&s->ranges);
    pool_free(s->bytes);
    s->bytes = nullptr;
}

// Written units past the end of a data file that was cut short on the disk (a full disk, a copy
// that broke off, the user) are not on the disk: they are dropped and fetched again. A unit counts
// as on the disk when the file reaches its end (the last one: the recorded size).
bool drop_units_past_disk(const char* data_path, uint64_t file_size, RangeList* ranges, bool traced)
{
    uint64_t on_disk = 0;
    if (ranges->count == 0 || vz_get_file_info(data_path, &on_disk, nullptr) != 0)
        return true;  // a data file that cannot be looked at is refused by its open
    if (file_size != 0 && on_disk >= file_size)
        return true;
    uint64_t kept = on_disk / range_get_unit_size();
    if (kept >= RANGE_UNIT_LIMIT)
        return true;
    uint64_t before = range_list_total(ranges);
    Range past{static_cast<uint32_t>(kept), static_cast<uint32_t>(RANGE_UNIT_LIMIT - kept)};
    if (range_list_delete(ranges, &past, nullptr, nullptr) != 0)
        return false;
    uint64_t after = range_list_total(ranges);
    if (after != before && traced)
        KV_TRACE(TRACE_DATA, "%s: the data file holds %llu bytes, shorter than its state file records; "
                             "%llu written units past its end are fetched again",
                 data_path, static_cast<unsigned long long>(on_disk), static_cast<unsigned long long>(before - after));
    return true;
}

// Reads and checks the state file at path for the data manager's folder (trace_drop: units dropped
// past the data file's end are traced); false, with the reason traced, when it cannot be resumed from (missing, damaged, another data file's, or recording
// written ranges of a data file that is gone).
bool load_state(const DataManager* dm, const char* path, LoadedState* s, bool trace_drop)
{
    range_list_init(&s->ranges);
    size_t n = 0;
    int32_t rc = state_file_load(path, &s->bytes, &n);
    if (rc != 0) {
        KV_TRACE(TRACE_DATA, "state file %s cannot be read: %s (%d)", path, status_name(rc), rc);
        return false;
    }
    const char* why = nullptr;
    if (state_file_decode(s->bytes, n, &s->c) != 0 || s->c.name_length == 0)
        why = "it is damaged (a field fails its checks)";
    else if (!names_agree(path, &s->c))
        why = "it names another data file";
    else if (!rescale_ranges(&s->c, &s->ranges) ||
             (s->c.file_size != 0 && range_bytes_to_units(s->c.file_size) >= RANGE_UNIT_LIMIT))
        why = "its ranges do not fit the download";
    char data_path[512];
    size_t folder = string_len(dm->folder);
    if (why == nullptr && folder + s->c.name_length >= sizeof data_path)
        why = "its data file's path is too long";
    if (why == nullptr) {
        copy_text(s->name, s->c.name, s->c.name_length);
        mem_copy(data_path, dm->folder, folder);
        copy_text(data_path + folder, s->c.name, s->c.name_length);
        // Written ranges without their data file are not resumed.
        if (s->ranges.count != 0 && vz_check_file_exist(data_path) == 0)
            why = "its data file is gone";
        else if (!drop_units_past_disk(data_path, s->c.file_size, &s->ranges, trace_drop))
            why = "no memory for its ranges";
    }
    if (why == nullptr)
        return true;
    KV_TRACE(TRACE_DATA, "state file %s cannot be resumed from: %s", path, why);
    free_loaded(s);
    return false;
}

}  // namespace

bool data_manager_state_file_usable(const DataManager* dm, const char* path)
{
    LoadedState s;
    if (dm == nullptr || path == nullptr || !load_state(dm, path, &s, false))
        return false;
    free_loaded(&s);
    return true;
}

namespace {

// Renames the state file at path (n bytes) to path + ".bad", or deletes it when it cannot be
// renamed; 0, or the error of a state file that stays.
int32_t move_aside(const char* path, size_t n)
{
    char aside[DATA_MANAGER_STATE_PATH_MAX + 8];
    mem_copy(aside, path, n);
    mem_copy(aside + n, kAsideEnding, sizeof kAsideEnding);
    // One set-aside file per download: an older one makes room (a rename never replaces).
    if (vz_check_file_exist(aside))
        (void)vz_delete_file(aside);
    int32_t rc = vz_rename_file(path, aside);
    if (rc != 0) {
        // A name too long for the folder, or a file layer that refuses the rename: the state file
        // must not stay in the way of the new download.
        int32_t deleted = vz_delete_file(path);
        KV_TRACE(TRACE_DATA, "state file %s not set aside (%s, %d): deleted: %s (%d)", path, status_name(rc), rc,
                 status_name(deleted), deleted);
        return deleted;
    }
    KV_TRACE(TRACE_DATA, "state file %s set aside as %s; the download starts over", path, aside);
    return 0;
}

}  // namespace

int32_t data_manager_set_aside_own_state_file(DataManager* dm)
{
    char path[DATA_MANAGER_STATE_PATH_MAX + 1];
    int32_t rc = data_manager_state_path(dm, path, sizeof path);
    if (rc != 0)
        return rc;
    // No rewrite is in flight: none is posted while the size is unconfirmed, and only then is a
    // state file found damaged here.
    dm->size_unconfirmed = 0;
    dm->state_dirty = 0;
    return move_aside(path, string_len(path));
}

int32_t data_manager_set_aside_state_file(const char* path)
{
    if (path == nullptr)
        return INVALID_ARGUMENT;
    size_t n = string_len(path);
    char data[DATA_MANAGER_STATE_PATH_MAX + 1];
    if (n <= 4 || n > DATA_MANAGER_STATE_PATH_MAX)
        return DATA_MANAGER_NAME_TOO_LONG;
    mem_copy(data, path, n - 4);  // less ".cfg"
    data[n - 4] = '\0';
    int32_t rc = move_aside(path, n);
    if (rc != 0)
        return rc;
    // What the data file holds is no longer known to be the download's: it goes, and the new
    // download takes its name.
    if (vz_check_file_exist(data)) {
        int32_t deleted = vz_delete_file(data);
        KV_TRACE(TRACE_DATA, "%s: the data file of the unreadable state file is deleted: %s (%d)", data,
                 status_name(deleted), deleted);
        if (deleted != 0)
            return deleted;
    }
    return 0;
}

int32_t data_manager_read_state_file(DataManager* dm, const char* path)
{
    if (dm == nullptr || path == nullptr)
        return 0;
    LoadedState s;
    if (!load_state(dm, path, &s, true))
        return 0;
    StateFileContents& c = s.c;
    RangeList& ranges = s.ranges;
    const char* name = s.name;

    // A state file's name always fits the core's field.
    static_assert(STATE_FILE_NAME_MAX <= DATA_MANAGER_NAME_MAX);
    (void)data_manager_set_name(dm, name);
    dm->kx_ending = c.kx_ending;
    copy_text(dm->origin_url, c.origin, c.origin_length);
    copy_text(dm->referer, c.referer, c.referer_length);
    static_assert(STATE_FILE_VALIDATOR_MAX < sizeof dm->origin_validator);
    if (c.validator != nullptr)
        copy_text(dm->origin_validator, c.validator, c.validator_length);
    else
        dm->origin_validator[0] = '\0';
    if (c.cid_present != 0) {
        mem_copy(dm->cid, c.cid, SHA1_DIGEST_BYTES);
        dm->cid_known = 1;
    }
    int32_t rc = 0;
    // A size the caller gave (a torrent's, a link's) stands; one only the state file tells is
    // taken as unconfirmed.
    bool unconfirmed = dm->file_size == 0 && c.file_size != 0;
    if (c.file_size != 0)
        rc = data_manager_apply_file_size(dm, c.file_size);
    if (rc == 0 && unconfirmed)
        dm->size_unconfirmed = 1;
    if (rc == 0) {
        range_list_clear(&dm->written);
        rc = range_list_add_list(&dm->written, &ranges);
        if (rc == 0)
            rc = range_list_copy(&dm->written, &dm->receiver.received);
        range_list_clear(&dm->synced);
        if (rc == 0)
            rc = range_list_copy(&dm->written, &dm->synced);  // what a state file records is on the disk
    }
    if (rc == 0) {
        if (c.file_size != 0) {
            dm_clear_bitmap(dm);
            mark_loaded_blocks(dm, &c);
            cut_to_size(dm, c.file_size);
        }
        rc = data_manager_open_data_file(dm);
    }
    free_loaded(&s);
    if (rc != 0)
        return 0;
    uint64_t written = range_list_total(&dm->written) * range_get_unit_size();
    dm->stats.value[DATA_STAT_LOADED_BYTES] = c.file_size != 0 && written > c.file_size ? c.file_size : written;
    return 1;
}
