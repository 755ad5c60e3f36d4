// The data manager core: set-up, names, size and block table, received data and its writing,
// the data file's open, close and final move, and release. Block checks and content ids are in
// data_manager_check.cpp, the state file in data_manager_state.cpp.
#include "engine/data_manager.h"

#include "base/file/file.h"
#include "base/file/path.h"
#include "base/loop/device_status.h"
#include "base/loop/event_loop.h"
#include "base/memory/pool.h"
#include "base/memory/slab.h"
#include "base/text/format.h"
#include "base/text/string.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/correct_manager.h"
#include "engine/data_buffer.h"
#include "engine/data_manager_private.h"
#include "platform/vz_errno.h"

namespace {

constexpr uint32_t kCheckReadBytes = 16384;
constexpr uint32_t kCoreRecords = 10;  // core records for BT sub-files
constexpr uint32_t kMaxNumbering = 9999;
constexpr uint32_t kSyncDelayMs = 250;         // a flush follows the first unflushed write this soon
constexpr uint64_t kSyncBytes = 8ull << 20;    // or at once when this much waits
constexpr uint64_t kHoldBytes = 24ull << 20;   // writes wait while a flush runs and this much is not durable

uint32_t g_check_read_size = kCheckReadBytes;
Slab* g_core_slab = nullptr;

// DATA_MANAGER_NAME_TOO_LONG for a text of more than max bytes (the field keeps its text).
[[nodiscard]] int32_t set_text(char* field, size_t max, const char* text)
{
    size_t n = text != nullptr ? string_len(text) : 0;
    if (n > max)
        return DATA_MANAGER_NAME_TOO_LONG;
    mem_copy(field, text, n);
    field[n] = '\0';
    return 0;
}

bool get_text(const char* field, const char** out)
{
    if (out == nullptr)
        return false;
    *out = field[0] != '\0' ? field : nullptr;
    return *out != nullptr;
}

void free_table(DataManager* dm)
{
    pool_free(dm->block_hashes);
    pool_free(dm->checked_bitmap);
    dm->block_hashes = nullptr;
    dm->checked_bitmap = nullptr;
    dm->block_count = 0;
}

// Sizes the block table for count blocks: kept when the count is unchanged, else made anew with
// every hash and bit clear.
int32_t size_table(DataManager* dm, uint32_t count)
{
    if (count == dm->block_count && (count == 0 || dm->block_hashes != nullptr))
        return 0;
    free_table(dm);
    if (count == 0)
        return 0;
    void* hashes = nullptr;
    void* bitmap = nullptr;
    int32_t rc = pool_alloc(static_cast<size_t>(count) * SHA1_DIGEST_BYTES, &hashes);
    if (rc == 0)
        rc = pool_alloc((static_cast<size_t>(count) + 7) / 8, &bitmap);
    if (rc != 0) {
        pool_free(hashes);
        return rc;
    }
    mem_set(hashes, 0, static_cast<size_t>(count) * SHA1_DIGEST_BYTES);
    mem_set(bitmap, 0, (static_cast<size_t>(count) + 7) / 8);
    dm->block_hashes = static_cast<uint8_t*>(hashes);
    dm->checked_bitmap = static_cast<uint8_t*>(bitmap);
    dm->block_count = count;
    return 0;
}

uint64_t total_units(const DataManager* dm)
{
    return range_bytes_to_units(dm->file_size);
}

// Forgets what lies beyond a new size, and buffered data whose length does not fit it.
void drop_misfits(DataManager* dm)
{
    uint64_t total = total_units(dm);
    if (total < RANGE_UNIT_LIMIT) {
        Range beyond{static_cast<uint32_t>(total), static_cast<uint32_t>(RANGE_UNIT_LIMIT - total)};
        dm_ranges_failed(dm, dm_unwrite(dm, &beyond), "new size");
        dm_ranges_failed(dm, range_list_delete(&dm->checked, &beyond, nullptr, nullptr), "new size");
        dm_ranges_failed(dm, range_list_delete(&dm->receiver.received, &beyond, nullptr, nullptr), "new size");
        dm_ranges_failed(dm, data_receiver_drop_range(&dm->receiver, &beyond), "new size");
    }
    List& records = dm->receiver.buffered_records;
    for (ListNode* n = list_first(&records); n != list_end(&records);) {
        auto* r = static_cast<RangeData*>(n->data);
        n = n->next;
        Range range{r->first, r->count};
        if (r->length != range_get_length(&range, dm->file_size))
            // n is past every record it frees.
            dm_ranges_failed(dm, data_receiver_drop_range(&dm->receiver, &range), "new size");
    }
}

// Whether the length fits the range: whole units, or the rest of the file at its end.
bool length_fits(const DataManager* dm, const Range* range, uint32_t length)
{
    uint64_t unit = range_get_unit_size();
    uint64_t end = static_cast<uint64_t>(range->first) + range->count;
    if (end > RANGE_UNIT_LIMIT)
        return false;
    if (dm->file_size != 0)
        return end <= total_units(dm) && length == range_get_length(range, dm->file_size);
    return length <= range->count * unit && length > (range->count - 1) * unit;
}

void on_written(ManagedFile* file, void* user, List* batch, int32_t status);
void on_sync_started(ManagedFile* file, void* user);
void on_synced(ManagedFile* file, void* user, int32_t status);
[[nodiscard]] int32_t write_pending(DataManager* dm, const char* when);

// Queues one flush of the data file behind the writes queued so far (also behind a flush queued
// already: the last one before a close).
void queue_flush(DataManager* dm)
{
    if (dm->data_file == nullptr)
        return;
    if (dm->sync_timer != 0) {
        asyn_cancel_timer(dm->sync_timer);
        dm->sync_timer = 0;
    }
    if (file_manager_sync(dm->data_file, on_sync_started, on_synced, dm) == 0) {
        ++dm->sync_queued;
        dm->syncing_bytes += dm->unsynced_bytes;
        dm->unsynced_bytes = 0;
    }
}

// One flush at a time while the download runs.
void sync_now(DataManager* dm)
{
    if (dm->sync_queued == 0)
        queue_flush(dm);
}

int32_t on_sync_timer(DeviceRequest* r, int32_t status, int16_t, uint32_t, uint32_t)
{
    if (status == ASYN_STATUS_CANCELLED)
        return 0;  // the data manager may be gone
    auto* dm = reinterpret_cast<DataManager*>(r->handle);
    dm->sync_timer = 0;
    if (dm->closing == 0)
        sync_now(dm);
    return 0;
}

// Written data wait for a flush: at once past kSyncBytes (also while the timer runs: at line
// rate the bytes come first), else kSyncDelayMs after the first of them. Both bound what a crash
// loses of what had arrived.
void sync_soon(DataManager* dm)
{
    if (dm->sync_queued != 0)
        return;
    if (dm->unsynced_bytes >= kSyncBytes) {
        sync_now(dm);  // cancels the timer
        return;
    }
    if (dm->sync_timer != 0)
        return;
    if (asyn_start_timer(on_sync_timer, 1, kSyncDelayMs, reinterpret_cast<uintptr_t>(dm), 0, &dm->sync_timer) != 0)
        sync_now(dm);
}

// The flush starts: what is written now is what it makes durable (writes reported while it runs
// may not be covered).
void on_sync_started(ManagedFile*, void* user)
{
    auto* dm = static_cast<DataManager*>(user);
    range_list_clear(&dm->syncing);
    dm_ranges_failed(dm, range_list_copy(&dm->written, &dm->syncing), "ranges being flushed");
}

// The flush is done: what was written when it started is durable, and the state file records it.
void on_synced(ManagedFile* file, void* user, int32_t status)
{
    auto* dm = static_cast<DataManager*>(user);
    if (dm->sync_queued != 0)
        --dm->sync_queued;
    if (dm->sync_queued == 0)
        dm->syncing_bytes = 0;
    if (status == FILE_MANAGER_WRITE_CANCELLED)
        return;
    if (status != 0) {
        data_manager_raise_status(dm, DATA_MANAGER_WRITE_FAILED);
        return;
    }
    range_list_clear(&dm->synced);
    dm_ranges_failed(dm, range_list_copy(&dm->syncing, &dm->synced), "synced ranges");
    range_list_clear(&dm->syncing);
    // While closing, the last flush writes the state file. A complete file being closed is moved
    // to its final name next, and its state file deleted: rewriting it first would only cost
    // flushes (a crash before the move resumes from the older state file, which records less).
    // A data file that never opened has nothing a state file could record: none is left behind.
    if (file_manager_is_open(file) && (dm->closing == 0 || (dm->sync_queued == 0 && !data_manager_is_complete(dm))))
        data_manager_write_state_file(dm);
    if (dm->writes_held != 0 && dm->closing == 0) {
        dm->writes_held = 0;
        (void)write_pending(dm, "writes held for the flush");  // traced; the next flush tries again
    }
    if (dm->unsynced_bytes != 0 && dm->closing == 0)
        sync_soon(dm);
}

// While a flush runs, the data written after it wait for the next one: what a crash can lose of
// what has arrived is what is written and not durable, plus what waits in the buffers. Past
// kHoldBytes of it the writes wait for the flush, the buffers stay taken, and the pipes wait for
// buffers (the sockets hold the rest). A fast disk never gets here; a busy one (a flush taking a
// good part of a second) would otherwise let a kill lose hundreds of MiB.
bool holds_writes(const DataManager* dm)
{
    return dm->closing == 0 && dm->sync_queued != 0 &&
           dm->syncing_bytes + dm->unsynced_bytes + dm->writing_bytes >= kHoldBytes;
}

// Hands the write list to the file manager as one batch. A batch the file manager refuses
// (closing, short of memory) is traced; its records stay in the write list for the next flush.
[[nodiscard]] int32_t write_pending(DataManager* dm, const char* when)
{
    List* pending = &dm->receiver.write_list;
    if (list_size(pending) == 0)
        return 0;
    uint32_t records = list_size(pending);
    uint64_t bytes = 0;
    for (ListNode* n = list_first(pending); n != list_end(pending); n = n->next)
        bytes += static_cast<RangeData*>(n->data)->length;
    dm_plan_write_hashes(dm, pending);
    int32_t rc = file_manager_write(dm->data_file, pending, on_written, dm);
    if (rc != 0) {
        dm_settle_write_hashes(dm, pending, false);  // their blocks are read back once written
        KV_TRACE(TRACE_DATA, "%s%s: %s: %u records not written: %s (%d); they stay buffered",
                 dm->folder, dm->name, when, records, status_name(rc), rc);
    } else {
        dm->writing_bytes += bytes;
    }
    return rc;
}

void on_written(ManagedFile*, void* user, List* batch, int32_t status)
{
    auto* dm = static_cast<DataManager*>(user);
    for (ListNode* n = list_first(batch); n != list_end(batch); n = n->next) {
        uint64_t length = static_cast<RangeData*>(n->data)->length;
        dm->writing_bytes -= length < dm->writing_bytes ? length : dm->writing_bytes;
    }
    if (status == FILE_MANAGER_WRITE_CANCELLED) {
        // The file was made anew under them: their ranges are no longer received and are
        // fetched again (kept as received, they were never written and the download never ended).
        for (ListNode* n = list_first(batch); n != list_end(batch); n = n->next) {
            auto* r = static_cast<RangeData*>(n->data);
            Range range{r->first, r->count};
            dm_ranges_failed(dm, range_list_delete(&dm->receiver.received, &range, nullptr, nullptr),
                             "cancelled write");
        }
        dm_settle_write_hashes(dm, batch, false);
        data_receiver_free_records(batch, false);
        return;
    }
    if (status != 0) {
        KV_TRACE(TRACE_DATA, "%s%s: a batch of %u writes failed: %s (%d)", dm->folder, dm->name,
                 list_size(batch), status_name(status), status);
        dm_settle_write_hashes(dm, batch, false);
        data_receiver_free_records(batch, false);
        data_manager_raise_status(dm, DATA_MANAGER_WRITE_FAILED);
        return;
    }
    // Only what is still received counts as written: a range dropped while its write was under
    // way stays to be fetched again.
    for (ListNode* n = list_first(batch); n != list_end(batch); n = n->next) {
        auto* r = static_cast<RangeData*>(n->data);
        Range range{r->first, r->count};
        RangeList part;
        range_list_init(&part);
        // Short of nodes, less counts as written: those units are fetched again.
        int32_t rc = range_list_add(&part, &range, nullptr, nullptr);
        if (rc == 0)
            rc = range_list_intersect(&part, &dm->receiver.received);
        if (rc == 0)
            rc = range_list_add_list(&dm->written, &part);
        range_list_clear(&part);
        dm_ranges_failed(dm, rc, "written ranges");
        dm->unsynced_bytes += r->length;
    }
    // The blocks whose hashes these writes completed get their verdicts (a failed one leaves the
    // written list again).
    dm_settle_write_hashes(dm, batch, true);
    // The state file follows the flush that makes these writes durable.
    if (dm->closing == 0)
        sync_soon(dm);
    if (dm->closing == 0 && dm->file_size != 0 && dm->units_per_block != 0) {
        for (ListNode* n = list_first(batch); n != list_end(batch); n = n->next) {
            uint32_t index = static_cast<RangeData*>(n->data)->first / dm->units_per_block;
            Range block = data_manager_block_range(dm, index);
            if (block.count != 0 && !data_manager_block_checked(dm, index) &&
                range_list_contains(&dm->written, &block) != 0)
                dm_queue_check(dm, index);
        }
    }
    data_receiver_free_records(batch, false);
    data_manager_check_next_block(dm);
}

void raise_opened(DataManager* dm, int32_t status)
{
    if (dm->closing == 0 && dm->events.file_opened != nullptr)
        dm->events.file_opened(dm->events.user, dm, status);
}

void on_opened(ManagedFile* file, void* user, int32_t status)
{
    auto* dm = static_cast<DataManager*>(user);
    if (status == FILE_MANAGER_OPEN_CLOSED)
        return;
    if (status != 0) {
        KV_TRACE(TRACE_DATA, "%s%s: the data file could not be opened: %s (%d)", dm->folder, dm->name,
                 status_name(status), status);
        raise_opened(dm, status == INSUFFICIENT_DISK_SPACE ? DATA_MANAGER_NO_DISK_SPACE : DATA_MANAGER_CREATE_FAILED);
        return;
    }
    raise_opened(dm, 0);
    data_manager_write_state_file(dm);
    // An unconfirmed size was not reserved: the file keeps the length the open found.
    if (dm->size_unconfirmed == 0)
        file_manager_record_size(file, dm->file_size);
    if (list_size(&dm->receiver.write_list) != 0)
        (void)write_pending(dm, "writes after the open");  // traced; the next flush tries again
    else
        data_manager_check_next_block(dm);
}

// A resize of the open data file (a size that changed, or one confirmed) failed: the download
// cannot go on.
void on_resized(ManagedFile*, void* user, int32_t status)
{
    if (status == 0 || status == FILE_MANAGER_OPEN_CLOSED)
        return;
    auto* dm = static_cast<DataManager*>(user);
    KV_TRACE(TRACE_DATA, "%s%s: the data file could not take %llu bytes: %s (%d)", dm->folder, dm->name,
             static_cast<unsigned long long>(dm->file_size), status_name(status), status);
    data_manager_raise_status(dm, status == INSUFFICIENT_DISK_SPACE ? DATA_MANAGER_NO_DISK_SPACE
                                                                   : DATA_MANAGER_CREATE_FAILED);
}

// What an open reserves: the size, or while it is unconfirmed only the length the data file has
// on the disk (not more than the size: a longer file was cut to it at the load).
uint64_t reserved_size(const DataManager* dm)
{
    if (dm->size_unconfirmed == 0)
        return dm->file_size;
    char path[DATA_MANAGER_PATH_MAX + 8];
    uint64_t on_disk = 0;
    if (!dm_data_path(dm, path, sizeof path) || vz_get_file_info(path, &on_disk, nullptr) != 0)
        return 0;
    return on_disk < dm->file_size ? on_disk : dm->file_size;
}

void on_closed(void* user, ManagedFile*, int32_t)
{
    auto* dm = static_cast<DataManager*>(user);
    dm->close_waiting = 1;
    dm_finish_close(dm);
}

int32_t on_deferred_close(DeviceRequest* r, int32_t, int16_t, uint32_t, uint32_t)
{
    auto* dm = reinterpret_cast<DataManager*>(r->user_data);
    if (dm->events.file_closed != nullptr)
        dm->events.file_closed(dm->events.user, dm);
    return 0;
}

// out := a + b; false when it does not fit out_len bytes with its terminator.
bool join(char* out, size_t out_len, const char* a, const char* b)
{
    size_t na = string_len(a);
    size_t nb = string_len(b);
    if (na + nb >= out_len)
        return false;
    mem_copy(out, a, na);
    mem_copy(out + na, b, nb + 1);
    return true;
}

// The final name's stem and extension (the extension from the last '.', with it).
void split_name(const char* name, size_t length, size_t* stem_length)
{
    *stem_length = length;
    for (size_t i = length; i > 0; --i) {
        if (name[i - 1] == '.') {
            *stem_length = i - 1;
            return;
        }
    }
}

}  // namespace

// ---- Module ------------------------------------------------------------------------------------

int32_t data_manager_module_init()
{
    // No download is live yet: claims an engine that ended on an error left are forgotten.
    name_claim_reset();
    int32_t rc = data_buffer_read_settings();
    if (rc == 0)
        rc = correct_manager_read_settings();
    if (rc == 0)
        rc = data_receiver_read_settings();
    if (rc == 0)
        rc = data_receiver_pool_init();
    if (rc == 0)
        rc = correct_manager_pool_init();
    if (rc == 0)
        rc = data_buffer_pool_init();
    if (rc != 0) {
        data_manager_module_uninit();  // the pools made before the failing step go again
        return rc;
    }
    // A block is read back in pieces of the largest data buffer (at least one unit): a block of
    // 2 MiB takes 8 reads of 256 KiB with the defaults.
    uint32_t unit = range_get_unit_size();
    uint32_t largest = data_buffer_largest();
    g_check_read_size = largest > kCheckReadBytes ? largest : kCheckReadBytes;
    if (g_check_read_size < unit)
        g_check_read_size = unit;
    if (g_core_slab == nullptr)
        rc = slab_create(sizeof(DataManager), kCoreRecords, &g_core_slab);
    if (rc != 0)
        data_manager_module_uninit();
    return rc;
}

int32_t data_manager_module_uninit()
{
    name_claim_reset();
    if (g_core_slab != nullptr)
        slab_destroy(g_core_slab);
    g_core_slab = nullptr;
    data_receiver_pool_uninit();
    correct_manager_pool_uninit();
    data_buffer_pool_uninit();
    return 0;
}

uint32_t dm_check_read_size()
{
    return g_check_read_size;
}

int32_t data_manager_core_new(void* user, DataManager** out)
{
    if (out == nullptr)
        return INVALID_ARGUMENT;
    void* p = nullptr;
    int32_t rc = slab_or_pool_alloc(mem_engine_side(), g_core_slab, sizeof(DataManager), &p);
    if (rc != 0)
        return rc;
    *out = static_cast<DataManager*>(p);
    data_manager_core_init(*out, user);
    return 0;
}

void data_manager_core_free(DataManager* dm)
{
    if (dm == nullptr)
        return;
    data_manager_release(dm);
    slab_or_pool_free(mem_engine_side(), g_core_slab, dm);
}

// ---- Set-up and names ----------------------------------------------------------------------------

void data_manager_core_init(DataManager* dm, void* user)
{
    if (dm == nullptr)
        return;
    mem_set(dm, 0, sizeof *dm);
    dm->block_checks_used = 1;
    dm->checking_enabled = 1;
    dm->check_index = -1;
    range_list_init(&dm->checked);
    range_list_init(&dm->written);
    range_list_init(&dm->synced);
    range_list_init(&dm->syncing);
    data_receiver_init(&dm->receiver);
    list_init(&dm->arrivals);
    dm->events.user = user;
}

void data_manager_set_events(DataManager* dm, const DataManagerEvents* events)
{
    if (dm == nullptr || events == nullptr)
        return;
    dm->events = *events;
}

int32_t data_manager_set_name(DataManager* dm, const char* name)
{
    return set_text(dm->name, DATA_MANAGER_NAME_MAX, name);
}

int32_t data_manager_set_folder(DataManager* dm, const char* folder)
{
    return set_text(dm->folder, DATA_MANAGER_PATH_MAX, folder);
}

int32_t data_manager_set_requested_name(DataManager* dm, const char* name)
{
    return set_text(dm->requested_name, DATA_MANAGER_PATH_MAX, name);
}

int32_t data_manager_set_urls(DataManager* dm, const char* origin, const char* referer)
{
    size_t o = origin != nullptr ? string_len(origin) : 0;
    size_t r = referer != nullptr ? string_len(referer) : 0;
    if (o > DATA_MANAGER_URL_MAX || r > DATA_MANAGER_URL_MAX)
        return DATA_MANAGER_NAME_TOO_LONG;
    // Both fit: their lengths are checked above.
    (void)set_text(dm->origin_url, DATA_MANAGER_URL_MAX, origin);
    (void)set_text(dm->referer, DATA_MANAGER_URL_MAX, referer);
    return 0;
}

bool data_manager_get_name(DataManager* dm, const char** out)
{
    return get_text(dm->name, out);
}

bool data_manager_get_folder(DataManager* dm, const char** out)
{
    return get_text(dm->folder, out);
}

bool data_manager_get_requested_name(DataManager* dm, const char** out)
{
    return get_text(dm->requested_name, out);
}

bool data_manager_get_origin_url(DataManager* dm, const char** out)
{
    return get_text(dm->origin_url, out);
}

bool data_manager_get_referer(DataManager* dm, const char** out)
{
    return get_text(dm->referer, out);
}

void data_manager_mark_kx_ending(DataManager* dm)
{
    dm->kx_ending = 1;
}

int32_t data_manager_claim_name(DataManager* dm)
{
    if (dm->folder[0] == '\0')
        return DATA_MANAGER_NO_FOLDER;
    if (dm->name[0] == '\0')
        return DATA_MANAGER_NO_NAME;
    char name[sizeof dm->name];
    size_t n = string_len(dm->name);
    if (dm->kx_ending != 0 && n > 3)
        n -= 3;
    mem_copy(name, dm->name, n);
    name[n] = '\0';
    return name_claim_take(&dm->claim, dm->folder, name);
}

void data_manager_strip_kx_ending(DataManager* dm)
{
    if (dm->final_name[0] != '\0') {
        (void)set_text(dm->name, DATA_MANAGER_PATH_MAX, dm->final_name);  // fields of one size
        dm->final_name[0] = '\0';
    } else {
        size_t n = string_len(dm->name);
        dm->name[n >= 3 ? n - 3 : 0] = '\0';
    }
    dm->kx_ending = 0;
}

// ---- Size and blocks -------------------------------------------------------------------------------

uint32_t data_manager_block_size_for(uint64_t size)
{
    constexpr uint64_t kSmall = 262144;
    constexpr uint64_t kLargest = 2097152;
    if (size <= 134217728)
        return kSmall;
    uint64_t block = 524288;
    while (block * 512 < size && block < kLargest)
        block *= 2;
    return static_cast<uint32_t>(block);
}

Range data_manager_block_range(const DataManager* dm, uint32_t index)
{
    if (dm->file_size == 0 || dm->units_per_block == 0 || index >= dm->block_count)
        return Range{0, 0};
    uint64_t first = static_cast<uint64_t>(index) * dm->units_per_block;
    uint64_t total = total_units(dm);
    if (first >= total)
        return Range{0, 0};
    uint64_t count = total - first < dm->units_per_block ? total - first : dm->units_per_block;
    return Range{static_cast<uint32_t>(first), static_cast<uint32_t>(count)};
}

uint32_t dm_block_length(const DataManager* dm, uint32_t index)
{
    uint64_t start = static_cast<uint64_t>(index) * dm->block_size;
    if (start >= dm->file_size)
        return 0;
    uint64_t left = dm->file_size - start;
    return static_cast<uint32_t>(left < dm->block_size ? left : dm->block_size);
}

bool data_manager_block_checked(const DataManager* dm, uint32_t index)
{
    if (index >= dm->block_count || dm->checked_bitmap == nullptr)
        return false;
    return ((dm->checked_bitmap[index / 8] >> (index % 8)) & 1) != 0;
}

void dm_set_bit(DataManager* dm, uint32_t index)
{
    if (index < dm->block_count && dm->checked_bitmap != nullptr)
        dm->checked_bitmap[index / 8] = static_cast<uint8_t>(dm->checked_bitmap[index / 8] | (1u << (index % 8)));
}

void dm_clear_bit(DataManager* dm, uint32_t index)
{
    if (index < dm->block_count && dm->checked_bitmap != nullptr)
        dm->checked_bitmap[index / 8] = static_cast<uint8_t>(dm->checked_bitmap[index / 8] & ~(1u << (index % 8)));
}

void dm_clear_bitmap(DataManager* dm)
{
    if (dm->checked_bitmap != nullptr)
        mem_set(dm->checked_bitmap, 0, (static_cast<size_t>(dm->block_count) + 7) / 8);
}

bool data_manager_is_complete(const DataManager* dm)
{
    uint64_t total = total_units(dm);
    if (dm->file_size == 0 || total > RANGE_UNIT_LIMIT)
        return false;
    Range all{0, static_cast<uint32_t>(total)};
    return range_list_contains(&dm->written, &all) != 0 && range_list_contains(&dm->receiver.received, &all) != 0 &&
                   range_list_contains(&dm->checked, &all) != 0
               ? 1
               : 0;
}

int32_t data_manager_apply_file_size(DataManager* dm, uint64_t size)
{
    uint64_t unit = range_get_unit_size();
    if (dm == nullptr || size == 0 || range_bytes_to_units(size) >= RANGE_UNIT_LIMIT)
        return DATA_MANAGER_BAD_FILE_SIZE;
    bool resize = dm->data_file != nullptr && dm->file_size != size;
    // Blocks of whole units, so that a block's range and its bytes agree.
    uint64_t block = data_manager_block_size_for(size);
    block = block < unit ? unit : block / unit * unit;
    if (dm->file_size != size)
        dm_forget_arrivals(dm);  // other blocks, or data dropped below
    dm->file_size = size;
    dm->block_size = static_cast<uint32_t>(block);
    dm->units_per_block = static_cast<uint32_t>(block / unit);
    dm->hash_list_from_hub = 0;
    int32_t rc = size_table(dm, static_cast<uint32_t>((size + block - 1) / block));
    if (rc != 0) {
        free_table(dm);
        data_manager_raise_status(dm, DATA_MANAGER_TABLE_NO_MEMORY);
        return rc;
    }
    if (resize) {
        // The open data file takes the new size (a smaller one makes it anew): recording the size
        // instead left a file of the old size, whose stale tail a finished download kept.
        int32_t rc = file_manager_set_size(dm->data_file, size, dm, on_resized);
        if (rc != 0) {
            KV_TRACE(TRACE_DATA, "%s%s: resize to %llu bytes not queued: %s (%d)", dm->folder, dm->name,
                     static_cast<unsigned long long>(size), status_name(rc), rc);
            on_resized(dm->data_file, dm, rc);  // as a resize that failed
        }
    }
    drop_misfits(dm);
    if (dm->written.count != 0 && dm->block_checks_used != 0)
        data_manager_check_next_block(dm);
    return 0;
}

void data_manager_confirm_size(DataManager* dm)
{
    if (dm == nullptr || dm->size_unconfirmed == 0)
        return;
    dm->size_unconfirmed = 0;
    if (dm->data_file == nullptr)
        return;  // the open reserves it
    int32_t rc = file_manager_set_size(dm->data_file, dm->file_size, dm, on_resized);
    if (rc != 0) {
        KV_TRACE(TRACE_DATA, "%s%s: growth to %llu bytes not queued: %s (%d)", dm->folder, dm->name,
                 static_cast<unsigned long long>(dm->file_size), status_name(rc), rc);
        on_resized(dm->data_file, dm, rc);  // as a resize that failed
    }
    // The state file was kept as it was read; an open still under way rewrites it when done.
    if (file_manager_is_open(dm->data_file))
        data_manager_write_state_file(dm);
}

int32_t data_manager_install_hash_list(DataManager* dm, uint32_t word, uint32_t block_size,
                                       uint32_t block_count, const uint8_t* hashes)
{
    uint32_t unit = range_get_unit_size();
    if (dm == nullptr || block_size == 0 || block_size % unit != 0 || (block_count != 0 && hashes == nullptr))
        return INVALID_ARGUMENT;
    if (dm->file_size != 0 && block_count != (dm->file_size + block_size - 1) / block_size)
        return INVALID_ARGUMENT;
    bool same_geometry = block_size == dm->block_size && block_count == dm->block_count;
    if (!same_geometry)
        dm_forget_arrivals(dm);
    int32_t rc = size_table(dm, block_count);
    if (rc != 0)
        return rc;
    mem_copy(dm->block_hashes, hashes, static_cast<size_t>(block_count) * SHA1_DIGEST_BYTES);
    dm->table_word = word;
    dm->block_size = block_size;
    dm->units_per_block = block_size / unit;
    // Bits set by hashing without a list (or for other blocks) prove nothing against this list.
    if (!same_geometry || (dm->hash_list_from_hub == 0 && dm->bitmap_loaded == 0)) {
        dm_clear_bitmap(dm);
        range_list_clear(&dm->checked);
    }
    dm->hash_list_from_hub = 1;
    if (dm->written.count != 0 && dm->block_checks_used != 0)
        data_manager_check_next_block(dm);
    return 0;
}

// ---- Data ------------------------------------------------------------------------------------------

int32_t data_manager_store_data(DataManager* dm, const Range* range, uint8_t* buffer, uint32_t length,
                                uint32_t buffer_size)
{
    if (dm == nullptr || range == nullptr || buffer == nullptr || range->count == 0 || length == 0 ||
        buffer_size < length)
        return INVALID_ARGUMENT;
    if (!length_fits(dm, range, length))
        return DATA_MANAGER_LENGTH_MISFIT;
    if (range_list_overlaps(&dm->receiver.received, range) != 0)
        return DATA_MANAGER_RANGE_RECEIVED;
    int32_t rc = data_receiver_store(&dm->receiver, range, buffer, length, buffer_size);
    if (rc != 0)
        return rc;
    dm->stored_bytes += length;
    // The answer that brought the data was checked against the size: the size stands.
    data_manager_confirm_size(dm);
    dm_ranges_failed(dm, dm->receiver.list_error, "buffered ranges");
    dm_hash_on_arrival(dm, range);
    // Short of a file or a write, the data stay buffered for the next flush (traced).
    (void)data_manager_flush(dm, false);
    return 0;
}

int32_t data_manager_flush(DataManager* dm, bool force)
{
    dm_ranges_failed(dm, data_receiver_select_flush(&dm->receiver, dm->file_size, dm->units_per_block, force),
                     "flush");
    if (list_size(&dm->receiver.write_list) == 0)
        return 0;
    if (dm->data_file != nullptr && !file_manager_is_open(dm->data_file))
        return DATA_MANAGER_FILE_NOT_OPEN;
    if (dm->data_file != nullptr && holds_writes(dm)) {
        dm->writes_held = 1;  // on_synced writes them
        return 0;
    }
    if (dm->data_file != nullptr)
        return write_pending(dm, "flush");
    int32_t rc = data_manager_open_data_file(dm);
    if (rc == 0)
        return DATA_MANAGER_FILE_NOT_OPEN;
    KV_TRACE(TRACE_DATA, "%s%s: flush of %u records not started: %s (%d); they stay buffered",
             dm->folder, dm->name, list_size(&dm->receiver.write_list), status_name(rc), rc);
    // A file that cannot be opened never takes the data: without the failure the download would
    // show every byte received and run on for ever without its file.
    if ((rc == DATA_MANAGER_OPEN_REFUSED || rc == DATA_MANAGER_NAME_TOO_LONG) && dm->open_refused == 0) {
        dm->open_refused = rc;
        raise_opened(dm, rc == DATA_MANAGER_NAME_TOO_LONG ? rc : int32_t{DATA_MANAGER_CREATE_FAILED});
    }
    return rc;
}

int32_t data_manager_read_range(DataManager* dm, RangeData* record, FileReadCallback callback, void* user)
{
    if (dm == nullptr || record == nullptr || callback == nullptr || record->buffer == nullptr || record->count == 0)
        return -1;
    Range range{record->first, record->count};
    if (range_list_contains(&dm->receiver.buffered, &range) != 0) {
        // Copied from the buffers at once.
        struct Copy {
            uint8_t* to;
        } copy{record->buffer};
        auto put = [](void* context, const uint8_t* bytes, size_t n) {
            auto* c = static_cast<Copy*>(context);
            mem_copy(c->to, bytes, n);
            c->to += n;
        };
        uint64_t start = range_unit_to_pos(record->first);
        return data_receiver_bytes(&dm->receiver, start, start + record->length, put, &copy) ? 0 : -1;
    }
    if (range_list_contains(&dm->written, &range) != 0) {
        if (dm->data_file == nullptr || !file_manager_is_open(dm->data_file))
            return -1;
        return file_manager_read(dm->data_file, record, callback, user) == 0 ? int32_t{DATA_MANAGER_READ_POSTED} : -1;
    }
    if (range_list_contains(&dm->receiver.received, &range) != 0)
        return DATA_MANAGER_READ_NOT_WRITTEN;
    return -1;
}

void data_manager_clear_checks(DataManager* dm)
{
    if (dm == nullptr)
        return;
    range_list_clear(&dm->checked);
    dm_clear_bitmap(dm);
    data_receiver_clear_queue(&dm->receiver);
    dm_forget_arrivals(dm);
    dm->check_index = -1;
}

void data_manager_drop_range(DataManager* dm, const Range* range)
{
    if (dm == nullptr || range == nullptr || range->count == 0)
        return;
    dm_forget_arrivals(dm);
    dm_ranges_failed(dm, range_list_delete(&dm->checked, range, nullptr, nullptr), "drop");
    dm_ranges_failed(dm, dm_unwrite(dm, range), "drop");
    dm_ranges_failed(dm, range_list_delete(&dm->receiver.received, range, nullptr, nullptr), "drop");
    dm_uncheck_dropped(dm, range);
    dm_ranges_failed(dm, data_receiver_drop_range(&dm->receiver, range), "drop");
    if (dm->units_per_block == 0)
        return;
    uint64_t last = (static_cast<uint64_t>(range->first) + range->count - 1) / dm->units_per_block;
    for (uint64_t b = range->first / dm->units_per_block; b <= last && b < dm->block_count; ++b) {
        uint32_t index = static_cast<uint32_t>(b);
        dm_clear_bit(dm, index);
        data_receiver_unqueue_block(&dm->receiver, index);
        if (dm->check_index == static_cast<int32_t>(index))
            dm->check_index = -1;  // the read under way finds the check dropped
    }
}

// ---- Files -------------------------------------------------------------------------------------------

int32_t dm_unwrite(DataManager* dm, const Range* range)
{
    int32_t rc = range_list_delete(&dm->written, range, nullptr, nullptr);
    int32_t synced = range_list_delete(&dm->synced, range, nullptr, nullptr);
    int32_t syncing = range_list_delete(&dm->syncing, range, nullptr, nullptr);
    return rc != 0 ? rc : synced != 0 ? synced : syncing;
}

bool dm_data_path(const DataManager* dm, char* out, size_t out_len)
{
    return join(out, out_len, dm->folder, dm->name);
}

int32_t data_manager_open_data_file(DataManager* dm)
{
    if (dm->data_file != nullptr)
        return 0;
    if (dm->folder[0] == '\0')
        return DATA_MANAGER_NO_FOLDER;
    if (dm->name[0] == '\0')
        return DATA_MANAGER_NO_NAME;
    // The state file's path is the longest of the download's: a data file whose state file could
    // not be written would never resume.
    char state[DATA_MANAGER_STATE_PATH_MAX + 1];
    if (data_manager_state_path(dm, state, sizeof state) != 0 || string_len(state) >= VZ_PATH_SIZE) {
        KV_TRACE(TRACE_DATA, "%s%s: the path of the download's files is too long for the file layer", dm->folder,
                 dm->name);
        return DATA_MANAGER_NAME_TOO_LONG;
    }
    ManagedFile* file = nullptr;
    uint64_t reserved = reserved_size(dm);
    int32_t rc = file_manager_open(dm->name, dm->folder, reserved, dm, on_opened, &file);
    if (rc != 0) {
        KV_TRACE(TRACE_DATA, "%s%s: the file manager refused the open: %s (%d)", dm->folder, dm->name,
                 status_name(rc), rc);
        return DATA_MANAGER_OPEN_REFUSED;
    }
    dm->data_file = file;
    file_manager_record_size(file, reserved);
    return 0;
}

int32_t data_manager_close_file(DataManager* dm)
{
    if (dm->data_file == nullptr) {
        DeviceRequest r{};
        r.user_data = reinterpret_cast<uintptr_t>(dm);
        return asyn_post_msg(&r, on_deferred_close, 1, 0, nullptr);
    }
    // Everything buffered goes to the file, also while its open is still in flight (the file
    // manager runs the writes once the open is done): a stop right after the first data loses
    // nothing that has arrived. A last flush makes it durable before the state file records it
    // and before a finished file is moved to its final name.
    dm_ranges_failed(dm, data_receiver_select_flush(&dm->receiver, dm->file_size, dm->units_per_block, true),
                     "flush at close");
    // Traced; what is not written is not in the state file and is fetched again.
    (void)write_pending(dm, "last writes");
    queue_flush(dm);
    if (dm->sync_timer != 0)
        asyn_cancel_timer(dm->sync_timer);
    dm->sync_timer = 0;
    dm->closing = 1;
    if (dm->check_reading == 0)
        dm_free_check_read(dm);
    dm->check_index = -1;
    data_receiver_clear_queue(&dm->receiver);
    ManagedFile* file = dm->data_file;
    dm->data_file = nullptr;
    return file_manager_close(file, on_closed, dm);
}

void dm_finish_close(DataManager* dm)
{
    if (dm->close_waiting == 0 || dm->state_write != nullptr)
        return;
    dm->close_waiting = 0;
    dm->closing = 0;
    if (dm->events.file_closed != nullptr)
        dm->events.file_closed(dm->events.user, dm);
}

bool data_manager_whole_on_disk(DataManager* dm)
{
    if (dm->file_size == 0)
        return true;
    uint64_t total = total_units(dm);
    Range all{0, static_cast<uint32_t>(total < RANGE_UNIT_LIMIT ? total : RANGE_UNIT_LIMIT)};
    if (total > RANGE_UNIT_LIMIT || range_list_contains(&dm->written, &all) == 0) {
        KV_TRACE(TRACE_DATA, "%s%s: finished but not every unit is written", dm->folder, dm->name);
        return false;
    }
    char path[512];
    uint64_t on_disk = 0;
    if (!dm_data_path(dm, path, sizeof path) || vz_get_file_info(path, &on_disk, nullptr) != 0 ||
        on_disk < dm->file_size) {
        KV_TRACE(TRACE_DATA, "%s%s: finished but the file holds %llu of %llu bytes", dm->folder, dm->name,
                 static_cast<unsigned long long>(on_disk), static_cast<unsigned long long>(dm->file_size));
        return false;
    }
    if (on_disk == dm->file_size)
        return true;
    VzFile file = VZ_INVALID_FILE;
    int32_t rc = vz_open_file(path, 0, &file);
    if (rc == 0) {
        rc = vz_truncate_file(file, dm->file_size);
        vz_close_file(file);
    }
    KV_TRACE(TRACE_DATA, "%s%s: the file held %llu bytes past its size of %llu; cut: %s (%d)", dm->folder, dm->name,
             static_cast<unsigned long long>(on_disk - dm->file_size), static_cast<unsigned long long>(dm->file_size),
             status_name(rc), rc);
    return rc == 0;
}

int32_t data_manager_rename_to_final(DataManager* dm)
{
    if (dm->folder[0] == '\0')
        return DATA_MANAGER_NO_FOLDER;
    if (dm->name[0] == '\0')
        return DATA_MANAGER_NO_NAME;
    char from[512];
    if (!dm_data_path(dm, from, sizeof from))
        return DATA_MANAGER_NAME_TOO_LONG;
    size_t length = string_len(dm->name);
    if (dm->kx_ending != 0 && length > 3)
        length -= 3;
    size_t stem = 0;
    split_name(dm->name, length, &stem);
    char stem_text[256];
    char extension[256];
    mem_copy(stem_text, dm->name, stem);
    stem_text[stem] = '\0';
    mem_copy(extension, dm->name + stem, length - stem);
    extension[length - stem] = '\0';
    char candidate[256];
    mem_copy(candidate, dm->name, length);
    candidate[length] = '\0';
    // The name itself, then stem_1.ext, stem_2.ext, ... while the name is taken: an existing
    // file is never replaced, and a name another live download holds is left to it. A numbered
    // name is passed over while a paused download's state file holds it too (the download's own
    // state file is deleted after the move).
    for (uint32_t n = 0; n <= kMaxNumbering; ++n) {
        if (n != 0)
            string_format(candidate, sizeof candidate, "%s_%u%s", stem_text, n, extension);
        char path[512];
        if (!join(path, sizeof path, dm->folder, candidate) || string_len(path) > DATA_MANAGER_PATH_MAX)
            return DATA_MANAGER_NO_FILE_NAME;
        if (vz_check_file_exist(path) != 0 || name_claim_held(&dm->claim, dm->folder, candidate) ||
            (n != 0 && name_claim_taken(&dm->claim, dm->folder, candidate, nullptr)))
            continue;
        int32_t rc = vz_rename_file(from, path);
        if (rc == VZ_WIN_ALREADY_EXISTS)
            continue;  // taken meanwhile
        if (rc != 0)
            return rc;
        if (n != 0) {  // fits: the whole path is at most DATA_MANAGER_PATH_MAX
            (void)set_text(dm->final_name, DATA_MANAGER_PATH_MAX, candidate);
            // The file's name is the numbered one now; a claim that cannot follow is let go
            // (traced), as the moved file stands on the disk for itself.
            int32_t claimed = name_claim_take(&dm->claim, dm->folder, candidate);
            if (claimed != 0)
                KV_TRACE(TRACE_DATA, "%s%s: the claim of %s not taken: %s (%d)", dm->folder, dm->name, candidate,
                         status_name(claimed), claimed);
        }
        return 0;
    }
    return DATA_MANAGER_NO_FILE_NAME;
}

int32_t data_manager_delete_data_file(DataManager* dm)
{
    char path[512];
    if (dm->name[0] == '\0')
        return DATA_MANAGER_NO_NAME;
    if (!dm_data_path(dm, path, sizeof path))
        return DATA_MANAGER_NAME_TOO_LONG;
    return vz_delete_file(path);
}

int32_t data_manager_release(DataManager* dm)
{
    if (dm == nullptr)
        return INVALID_ARGUMENT;
    name_claim_release(&dm->claim);
    dm_state_detach(dm);
    if (dm->sync_timer != 0)
        asyn_cancel_timer(dm->sync_timer);
    dm->sync_timer = 0;
    dm->sync_queued = 0;
    dm->unsynced_bytes = 0;
    dm->syncing_bytes = 0;
    dm->writing_bytes = 0;
    dm->writes_held = 0;
    range_list_clear(&dm->checked);
    range_list_clear(&dm->written);
    range_list_clear(&dm->synced);
    range_list_clear(&dm->syncing);
    dm_free_arrivals(dm);
    data_receiver_release(&dm->receiver);
    free_table(dm);
    if (dm->check_reading == 0)
        dm_free_check_read(dm);
    dm->bitmap_loaded = 0;
    dm->closing = 0;
    dm->close_waiting = 0;
    dm->data_file = nullptr;
    dm->check_index = -1;
    return 0;
}

void dm_ranges_failed(DataManager* dm, int32_t rc, const char* what)
{
    if (rc == 0)
        return;
    KV_TRACE(TRACE_DATA, "%s%s: %s: a range list could not be kept: %s (%d)", dm->folder, dm->name, what,
             status_name(rc), rc);
    if (dm->ranges_failed != 0)
        return;
    dm->ranges_failed = rc;
    data_manager_raise_status(dm, DATA_MANAGER_RANGES_NO_MEMORY);
}

void data_manager_raise_status(DataManager* dm, int32_t code)
{
    KV_TRACE(TRACE_DATA, "%s%s: %s (%d)%s", dm->folder, dm->name, status_name(code), code,
             dm->closing != 0 ? " while closing, not reported" : "");
    if (dm->closing == 0 && dm->events.status != nullptr)
        dm->events.status(dm->events.user, dm, code);
}
