// The eMule data manager: creation and resume, the owner table and the dispatcher's view, received
// data, part verdicts and the runs of verified parts, figures and the final move. The part checker
// is in part_checker.cpp.
#include "engine/emule/emule_data_manager.h"

#include "base/file/file.h"
#include "base/memory/pool.h"
#include "base/text/string.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/data_buffer.h"
#include "engine/data_buffer_status.h"
#include "engine/data_manager_private.h"
#include "engine/emule/part_checker.h"
#include "engine/net/data_pipe.h"
#include "engine/net/resource.h"
#include "engine/state_file.h"

namespace {

constexpr char kDataEnding[] = ".kx";

EmuleDataManager* of(void* user)
{
    return static_cast<EmuleDataManager*>(user);
}

EmuleDataManager* owner_of(DataPipe* pipe)
{
    return static_cast<EmuleDataManager*>(pipe->owner);
}

uint64_t unit_bytes()
{
    return range_get_unit_size();
}

uint64_t total_units(const EmuleDataManager* dm)
{
    return range_bytes_to_units(dm->file_size);
}

// The parts (data-holding ones) that the units touch.
void parts_of(const EmuleDataManager* dm, const Range* range, uint32_t* first, uint32_t* last)
{
    uint64_t from = range_unit_to_pos(range->first);
    uint64_t to = range_unit_to_pos(range->first) + range->count * unit_bytes();
    if (to > dm->file_size)
        to = dm->file_size;
    uint32_t last_part = ed2k_last_part(dm->file_size);
    *first = static_cast<uint32_t>(from / ED2K_PART_SIZE);
    uint64_t end = to == 0 ? 0 : (to - 1) / ED2K_PART_SIZE;
    *last = end > last_part ? last_part : static_cast<uint32_t>(end);
}

// Every check block lying wholly inside the checked units gets its bit, every other its bit
// cleared: the bits the state file keeps are exactly verified data.
void sync_block_bits(EmuleDataManager* dm)
{
    DataManager* core = &dm->core;
    if (core->checked_bitmap == nullptr)
        return;
    for (uint32_t i = 0; i < core->block_count; ++i) {
        Range block = data_manager_block_range(core, i);
        bool in = block.count != 0 && range_list_contains(&core->checked, &block) != 0;
        uint8_t mask = static_cast<uint8_t>(1u << (i % 8));
        core->checked_bitmap[i / 8] = static_cast<uint8_t>(in ? core->checked_bitmap[i / 8] | mask
                                                               : core->checked_bitmap[i / 8] & ~mask);
    }
}

// A part's verdict bit; the bitmap holds a bit for every part, so the index is always in range.
// The supplier map only says whom to charge for a failed part: a node it could not get leaves a
// supplier charged or spared wrongly once, nothing else.
void suppliers_short(const EmuleDataManager* dm, int32_t rc)
{
    if (rc != 0)
        KV_TRACE(TRACE_DATA, "%s%s: suppliers: a range list is short of memory: %s (%d)",
                 dm->core.folder, dm->core.name, status_name(rc), rc);
}

void set_verified(EmuleDataManager* dm, uint32_t index, bool on)
{
    (void)bitmap_set(&dm->verified, index, on ? 1 : 0);  // sized to the part count at creation
}

// The units wholly inside the run of verified parts around part i become checked.
void mark_run(EmuleDataManager* dm, uint32_t index)
{
    uint32_t first = index;
    while (first > 0 && emule_data_manager_part_verified(dm, first - 1))
        --first;
    uint32_t last = index;
    uint32_t last_part = ed2k_last_part(dm->file_size);
    while (last < last_part && emule_data_manager_part_verified(dm, last + 1))
        ++last;
    uint64_t from = ed2k_part_start(first);
    uint64_t to = ed2k_part_start(last) + ed2k_part_length(dm->file_size, last);
    Range inner = range_from_span_inner(from, to - from, dm->file_size);
    if (inner.count != 0) {
        // A run the checked list cannot keep stops the download: the file would never complete.
        dm_ranges_failed(&dm->core, range_list_add(&dm->core.checked, &inner, nullptr, nullptr), "verified run");
        suppliers_short(dm, resource_range_map_remove_range(&dm->range_map, &inner, nullptr));
    }
}

// Whether the trusted set holds a hash for part i.
bool part_has_hash(const EmuleDataManager* dm, uint32_t index)
{
    const PartChecker* c = &dm->checker;
    return c->part_hashes != nullptr &&
           (static_cast<uint64_t>(index) + 1) * ED2K_HASH_BYTES <= c->part_hash_bytes;
}

void fail_part(EmuleDataManager* dm, uint32_t index)
{
    ++dm->parts_failed;
    Range units = ed2k_part_units(dm->file_size, index);
    // The units of the part go, and with them the border units it shares with its neighbours:
    // a neighbour whose bytes in such a unit come anew is no longer verified.
    uint32_t last_part = ed2k_last_part(dm->file_size);
    for (uint32_t n : {index - 1, index + 1}) {
        if ((n == index - 1 && index == 0) || n > last_part)
            continue;
        Range other = ed2k_part_units(dm->file_size, n);
        if (range_overlaps(&units, &other) != 0 && emule_data_manager_part_verified(dm, n))
            set_verified(dm, n, false);
    }
    List suppliers;
    list_init(&suppliers);
    suppliers_short(dm, resource_range_map_suppliers(&dm->range_map, &units, &suppliers));
    // A part that fails for want of a hash is no supplier's fault: nobody is charged, the part
    // only counts towards giving up.
    if (!part_has_hash(dm, index))
        list_clear(&suppliers);
    if (list_size(&suppliers) == 1) {
        auto* sole = static_cast<Resource*>(list_first(&suppliers)->data);
        // Charged only when all of the part came from it.
        if (!resource_range_map_covers(&dm->range_map, sole, &units))
            list_clear(&suppliers);
    }
    int32_t verdict = correct_manager_report(&dm->correct, &units, &suppliers);
    list_clear(&suppliers);
    data_manager_drop_range(&dm->core, &units);
    sync_block_bits(dm);
    KV_TRACE(TRACE_DATA, "ed2k part %u failed: units %u+%u fetched again, verdict %d", index, units.first,
             units.count, verdict);
    switch (verdict) {
    case CORRECT_GIVE_UP:
        // No part is ever accepted unverified, not even in a media file.
        if (dm->link.status != nullptr)
            dm->link.status(dm->link.task, DATA_MANAGER_BLOCK_UNCORRECTABLE);
        break;
    case CORRECT_ORIGIN_ONLY:
        break;
    default:
        suppliers_short(dm, resource_range_map_remove_range(&dm->range_map, &units, nullptr));
        break;
    }
    // Neighbours that lost their border unit are checked again once it is back.
    for (uint32_t n : {index - 1, index + 1}) {
        if ((n == index - 1 && index == 0) || n > last_part)
            continue;
        if (!emule_data_manager_part_verified(dm, n) && emule_data_manager_part_received(dm, n))
            part_checker_queue(dm, n);
    }
}

// ---- Core events ---------------------------------------------------------------------------------

void event_opened(void* user, DataManager*, int32_t status)
{
    EmuleDataManager* dm = of(user);
    if (dm->link.file_opened != nullptr)
        dm->link.file_opened(dm->link.task, status);
    if (status == 0)
        part_checker_next(dm);
}

void event_closed(void* user, DataManager*)
{
    EmuleDataManager* dm = of(user);
    dm->closing = 0;
    if (dm->link.closed != nullptr)
        dm->link.closed(dm->link.task);
}

void event_checked(void*, DataManager*, const Range*, int32_t)
{
    // The core checks no blocks of an ed2k download.
}

void event_status(void* user, DataManager*, int32_t code)
{
    EmuleDataManager* dm = of(user);
    if (code == 0) {
        if (dm->finished != 0)
            return;
        dm->finished = 1;
    }
    if (dm->link.status != nullptr)
        dm->link.status(dm->link.task, code);
}

void event_spare(void*, DataManager*) {}

const DataManagerEvents kEvents = {
    event_opened,   // file opened: the task's file status; the checker may read now
    event_closed,   // file closed: the task finishes its stop, move or delete
    event_checked,  // block checked: never raised (the core checks no blocks here)
    event_status,   // status: 0 complete (once), else a failure for the task
    event_spare,    // spare
    nullptr,        // user: the data manager, set at creation
};

// ---- Owner table ---------------------------------------------------------------------------------

uint64_t slot_file_size(DataPipe* pipe)
{
    return owner_of(pipe)->file_size;
}

int32_t slot_take_buffer(DataPipe* pipe, uint32_t* size, void** buffer)
{
    int32_t rc = data_buffer_alloc(size, buffer);
    // Buffers go back once written: a flush that cannot start is traced inside, and the data
    // wait for the next one.
    if (rc == OUT_OF_MEMORY || rc == DATA_BUFFER_EXHAUSTED)
        (void)data_manager_flush(&owner_of(pipe)->core, true);
    return rc;
}

int32_t slot_free_buffer(DataPipe*, uint32_t size, void** buffer)
{
    return data_buffer_free(size, buffer);
}

int32_t slot_put_data(DataPipe* pipe, const Range* range, void** buffer, uint32_t length, uint32_t buffer_size,
                      Resource* resource)
{
    return emule_data_manager_put_data(owner_of(pipe), range, buffer, length, buffer_size, resource);
}

int32_t slot_ask_for_ranges(DataPipe* pipe)
{
    Dispatcher* d = owner_of(pipe)->link.dispatcher;
    return d != nullptr ? dispatcher_request(d, pipe) : 0;
}

// Pipes hear of no known extension: a page in place of the file is judged by its content alone.
FileNameKind slot_file_name_kind(DataPipe*)
{
    return FILE_NAME_OTHER;
}

RangeList* slot_checked(DataPipe* pipe)
{
    return &owner_of(pipe)->core.checked;
}

const PipeInterface kEmuleTable = {
    pipe_change_ranges,   // 0 assign ranges: by pipe kind
    pipe_range_copy,      // 1 owner to pipe range: the same
    pipe_range_copy,      // 2 pipe to owner range: the same
    slot_file_size,       // 3 file size: the link's
    nullptr,              // 4 size reports: nothing to learn (the default accepts)
    slot_take_buffer,     // 5 take a buffer; everything buffered is flushed when none is left
    slot_free_buffer,     // 6 free a buffer
    slot_put_data,        // 7 received data
    nullptr,              // 8 reads for upload: none
    slot_ask_for_ranges,  // 9 a pipe asks: the task's dispatcher
    slot_file_name_kind,  // 10 file-name kind: always FILE_NAME_OTHER
    slot_checked,         // 11 checked ranges: the core's
};

// ---- Dispatcher source -----------------------------------------------------------------------------

uint64_t source_size(void* c)
{
    return of(c)->file_size;
}

bool source_off(void*)
{
    return false;
}

bool source_is_origin(void*, const Resource*)
{
    return false;
}

bool source_priority(void*, RangeList*)
{
    return false;  // no priority ranges
}

// What is missing below the window's end; the window moves on by 300 MiB once that is nothing.
void source_to_dispatch(void* c, RangeList* out)
{
    EmuleDataManager* dm = of(c);
    range_list_clear(out);
    uint64_t units = total_units(dm);
    if (units == 0 || units > RANGE_UNIT_LIMIT)
        return;
    for (;;) {
        uint64_t end = range_bytes_to_units(dm->window_end);
        if (end != 0) {
            Range window{0, static_cast<uint32_t>(end)};
            // A short list only changes what this pass hands out; the next pass builds it again.
            int32_t rc = range_list_add(out, &window, nullptr, nullptr);
            if (rc == 0)
                rc = range_list_delete_list(out, &dm->core.receiver.received);
            if (rc != 0) {
                KV_TRACE(TRACE_DATA, "%s%s: ranges to dispatch: a range list is short of memory: %s (%d)",
                         dm->core.folder, dm->core.name, status_name(rc), rc);
                range_list_clear(out);
                return;
            }
        }
        if (out->count != 0 || dm->window_end >= dm->file_size)
            return;
        uint64_t left = dm->file_size - dm->window_end;
        dm->window_end += left < EMULE_WINDOW_BYTES ? left : EMULE_WINDOW_BYTES;
        range_list_clear(out);
    }
}

// No error blocks: the dispatcher hands an error block to one pipe whole and keeps its units
// from every other pipe, which suits check blocks of 256 KiB but not a part of 9728000 bytes
// (one pipe would fetch it alone, restarting at its first unit whenever the block is offered
// again). A failed part's units are simply missing again and go to whichever pipes ask; the
// correct manager still counts the part's failures and charges its suppliers.
void source_errors(void*, List** out)
{
    *out = nullptr;
}

void discard(EmuleDataManager* dm, void** buffer, uint32_t length, uint32_t buffer_size)
{
    dm->core.stats.value[DATA_STAT_DISCARDED_BYTES] += length;
    if (*buffer != nullptr)
        data_buffer_free(buffer_size, buffer);
    *buffer = nullptr;
}

void count_bytes(EmuleDataManager* dm, const Resource* resource, uint32_t length)
{
    if (resource == nullptr)
        return;
    switch (resource->kind) {
    case RESOURCE_KIND_HTTP:
    case RESOURCE_KIND_FTP:
        dm->server_bytes += length;
        break;
    case RESOURCE_KIND_EMULE:
        dm->emule_bytes += length;
        break;
    default:
        dm->peer_bytes += length;
        break;
    }
}

// The link names the file; a name another live download holds (or one of its files) is
// numbered, as the holder's files are not this download's, and claimed.
int32_t set_names(EmuleDataManager* dm, const char* folder, const char* name)
{
    char chosen[ED2K_NAME_MAX + 1];
    int32_t rc = data_manager_set_folder(&dm->core, folder);
    if (rc == 0)
        rc = name_claim_choose(&dm->core.claim, folder, name, 0, chosen, ED2K_NAME_MAX);
    char data_name[ED2K_NAME_MAX + sizeof kDataEnding];
    size_t n = rc == 0 ? string_len(chosen) : 0;
    mem_copy(data_name, chosen, n);
    mem_copy(data_name + n, kDataEnding, sizeof kDataEnding);
    if (rc == 0)
        rc = data_manager_set_requested_name(&dm->core, name);
    if (rc == 0)
        rc = data_manager_set_name(&dm->core, data_name);
    if (rc == 0)
        data_manager_mark_kx_ending(&dm->core);
    if (rc == 0)
        rc = data_manager_claim_name(&dm->core);
    char state[DATA_MANAGER_STATE_PATH_MAX + 1];
    if (rc == 0)
        rc = data_manager_state_path(&dm->core, state, sizeof state);
    return rc;
}

// Whether the state file's checked blocks stand for compared hashes: a version-3 file has no
// bits, and its loader takes every written block as checked.
bool state_vouches(const char* state)
{
    uint8_t* bytes = nullptr;
    size_t n = 0;
    if (state_file_load(state, &bytes, &n) != 0)
        return false;
    StateFileContents c{};
    bool vouches = state_file_decode(bytes, n, &c) == 0 && c.version != 3 && c.bitmap_present != 0;
    pool_free(bytes);
    return vouches;
}

// A state file beside its data file is read: written units, and the blocks whose bits it kept.
void resume(EmuleDataManager* dm)
{
    char state[DATA_MANAGER_STATE_PATH_MAX + 1];
    char data[DATA_MANAGER_STATE_PATH_MAX + 1];
    if (data_manager_state_path(&dm->core, state, sizeof state) != 0)
        return;
    size_t n = string_len(state);
    mem_copy(data, state, n - 4);
    data[n - 4] = '\0';
    if (vz_check_file_exist(state) != 1 || vz_check_file_exist(data) != 1)
        return;
    char name[sizeof dm->core.name];
    mem_copy(name, dm->core.name, sizeof name);
    bool vouches = state_vouches(state);
    if (data_manager_read_state_file(&dm->core, state) == 0 || dm->core.file_size != dm->file_size ||
        string_cmp(dm->core.name, name) != 0) {
        KV_TRACE(TRACE_DATA, "ed2k %s: state file not taken; the download starts anew", state);
        range_list_clear(&dm->core.written);
        range_list_clear(&dm->core.receiver.received);
        range_list_clear(&dm->core.checked);
        // The name was the core's own before the load, so it fits; a size that cannot be applied
        // has become the status.
        (void)data_manager_set_name(&dm->core, name);
        (void)data_manager_apply_file_size(&dm->core, dm->file_size);
        return;
    }
    // Parts lying wholly inside the loaded checked units were verified before the stop.
    if (!vouches)
        range_list_clear(&dm->core.checked);
    uint32_t last = ed2k_last_part(dm->file_size);
    for (uint32_t i = 0; i <= last; ++i) {
        Range units = ed2k_part_units(dm->file_size, i);
        if (range_list_contains(&dm->core.checked, &units) != 0)
            set_verified(dm, i, true);
    }
    // The checked units become exactly those of the verified runs.
    range_list_clear(&dm->core.checked);
    for (uint32_t i = 0; i <= last; ++i) {
        if (emule_data_manager_part_verified(dm, i))
            mark_run(dm, i);
    }
    sync_block_bits(dm);
}

}  // namespace

// ---- Geometry --------------------------------------------------------------------------------------

uint32_t ed2k_hash_count(uint64_t size)
{
    return static_cast<uint32_t>(size / ED2K_PART_SIZE + 1);
}

uint32_t ed2k_last_part(uint64_t size)
{
    return size == 0 ? 0 : static_cast<uint32_t>((size - 1) / ED2K_PART_SIZE);
}

uint64_t ed2k_part_start(uint32_t index)
{
    return static_cast<uint64_t>(index) * ED2K_PART_SIZE;
}

uint64_t ed2k_part_length(uint64_t size, uint32_t index)
{
    uint64_t start = ed2k_part_start(index);
    if (start >= size)
        return 0;
    return size - start < ED2K_PART_SIZE ? size - start : ED2K_PART_SIZE;
}

Range ed2k_part_units(uint64_t size, uint32_t index)
{
    return range_from_span(ed2k_part_start(index), ed2k_part_length(size, index), size);
}

// ---- Tables ----------------------------------------------------------------------------------------

const PipeInterface* emule_pipe_interface()
{
    return &kEmuleTable;
}

void emule_data_manager_source(EmuleDataManager* dm, DispatcherSource* out)
{
    *out = DispatcherSource{source_size,     source_off,    source_is_origin, source_priority,
                            source_to_dispatch, source_errors, source_off,       dm};
}

bool emule_data_manager_on_resource_removed(void* owner, Resource* resource)
{
    EmuleDataManager* dm = of(owner);
    correct_manager_forget_resource(&dm->correct, resource);
    resource_range_map_remove_resource(&dm->range_map, resource);
    return true;
}

// ---- Life ------------------------------------------------------------------------------------------

int32_t emule_data_manager_create(const Ed2kLink* link, const char* folder, const EmuleTaskLink* task,
                                  EmuleDataManager** out)
{
    *out = nullptr;
    if (link == nullptr || folder == nullptr || task == nullptr || link->size == 0 || link->size > ED2K_SIZE_MAX)
        return INVALID_ARGUMENT;
    void* memory = nullptr;
    int32_t rc = pool_alloc(sizeof(EmuleDataManager), &memory);
    if (rc != 0)
        return rc;
    auto* dm = static_cast<EmuleDataManager*>(memory);
    mem_set(dm, 0, sizeof *dm);
    data_manager_core_init(&dm->core, dm);
    DataManagerEvents events = kEvents;
    events.user = dm;
    data_manager_set_events(&dm->core, &events);
    // The core never hashes: parts are checked here, by MD4.
    dm->core.block_checks_used = 0;
    dm->core.checking_enabled = 0;
    dm->link = *task;
    dm->file_size = link->size;
    mem_copy(dm->file_hash, link->hash, ED2K_HASH_BYTES);
    bitmap_init(&dm->verified);
    part_checker_init(&dm->checker);
    resource_range_map_init(&dm->range_map);
    correct_manager_init(&dm->correct);
    if ((rc = set_names(dm, folder, link->name)) == 0 &&
        (rc = data_manager_apply_file_size(&dm->core, link->size)) == 0)
        rc = bitmap_resize(&dm->verified, ed2k_hash_count(link->size));
    if (rc == 0 && link->size < ED2K_PART_SIZE) {
        // One part: its hash is the file's.
        rc = pool_alloc(ED2K_HASH_BYTES, &memory);
        if (rc == 0) {
            dm->checker.part_hashes = static_cast<uint8_t*>(memory);
            dm->checker.part_hash_bytes = ED2K_HASH_BYTES;
            mem_copy(dm->checker.part_hashes, link->hash, ED2K_HASH_BYTES);
        }
    } else if (rc == 0 && link->part_hashes != nullptr) {
        emule_data_manager_set_part_hashes(dm, link->part_hashes, link->part_hash_bytes);
    }
    if (rc != 0) {
        emule_data_manager_destroy(dm);
        return rc;
    }
    resume(dm);
    // Every received part not verified is checked (a part not wholly here is queued again when
    // its data are).
    for (RangeNode* n = range_list_first(&dm->core.receiver.received); n != nullptr; n = range_list_next(n)) {
        Range r = range_of(n);
        uint32_t first = 0;
        uint32_t last = 0;
        parts_of(dm, &r, &first, &last);
        for (uint32_t i = first; i <= last; ++i)
            part_checker_queue(dm, i);
    }
    part_checker_next(dm);
    *out = dm;
    return 0;
}

int32_t emule_data_manager_close(EmuleDataManager* dm)
{
    part_checker_drop_current(dm);
    correct_manager_clear(&dm->correct);
    resource_range_map_clear(&dm->range_map);
    dm->closing = 1;
    return data_manager_close_file(&dm->core);
}

void emule_data_manager_destroy(EmuleDataManager* dm)
{
    if (dm == nullptr)
        return;
    part_checker_release(dm);
    correct_manager_clear(&dm->correct);
    resource_range_map_clear(&dm->range_map);
    bitmap_uninit(&dm->verified);
    data_manager_release(&dm->core);
    pool_free(dm);
}

// ---- Data ------------------------------------------------------------------------------------------

int32_t emule_data_manager_put_data(EmuleDataManager* dm, const Range* range, void** buffer, uint32_t length,
                                    uint32_t buffer_size, Resource* resource)
{
    if (range == nullptr || buffer == nullptr || *buffer == nullptr)
        return INVALID_ARGUMENT;
    bool running = dm->link.running == nullptr || dm->link.running(dm->link.task);
    if (!running || dm->closing != 0 || dm->finished != 0) {
        discard(dm, buffer, length, buffer_size);
        return 0;
    }
    Range r = *range;
    uint64_t unit = unit_bytes();
    if (length % unit != 0) {
        // A piece that is not the file's last is cut to whole units.
        uint64_t data_end = range_unit_to_pos(r.first) + length;
        if (data_end > dm->file_size) {
            discard(dm, buffer, length, buffer_size);
            return 0;
        }
        if (data_end < dm->file_size) {
            length = static_cast<uint32_t>(length / unit * unit);
            r.count = static_cast<uint32_t>(length / unit);
        }
        if (length == 0) {
            discard(dm, buffer, length, buffer_size);
            return 0;
        }
    }
    int32_t rc = data_manager_store_data(&dm->core, &r, static_cast<uint8_t*>(*buffer), length, buffer_size);
    if (rc != 0) {
        discard(dm, buffer, length, buffer_size);
        return rc == DATA_MANAGER_RANGE_RECEIVED ? 0 : rc;
    }
    *buffer = nullptr;  // the core keeps it
    if (resource != nullptr)
        suppliers_short(dm, resource_range_map_add(&dm->range_map, resource, &r));
    count_bytes(dm, resource, length);
    uint32_t first = 0;
    uint32_t last = 0;
    parts_of(dm, &r, &first, &last);
    for (uint32_t i = first; i <= last; ++i) {
        if (emule_data_manager_part_received(dm, i))
            part_checker_queue(dm, i);
    }
    part_checker_next(dm);
    return 0;
}

bool emule_data_manager_part_received(EmuleDataManager* dm, uint32_t index)
{
    Range units = ed2k_part_units(dm->file_size, index);
    return units.count != 0 && range_list_contains(&dm->core.receiver.received, &units) != 0;
}

void emule_data_manager_part_result(EmuleDataManager* dm, uint32_t index, bool failed)
{
    if (failed) {
        fail_part(dm, index);
        return;
    }
    set_verified(dm, index, true);
    Range units = ed2k_part_units(dm->file_size, index);
    correct_manager_forget_block(&dm->correct, &units);
    mark_run(dm, index);
    sync_block_bits(dm);
    // The state file keeps the new bits with its next rewrite; the file may be complete now.
    data_manager_write_state_file(&dm->core);
    data_manager_scan_blocks(&dm->core);
}

// ---- Hashes and ids --------------------------------------------------------------------------------

bool emule_data_manager_set_part_hashes(EmuleDataManager* dm, const uint8_t* hashes, uint32_t bytes)
{
    PartChecker* c = &dm->checker;
    if (c->part_hashes != nullptr || hashes == nullptr || bytes == 0)
        return false;
    uint64_t expected = static_cast<uint64_t>(ed2k_hash_count(dm->file_size)) * ED2K_HASH_BYTES;
    uint8_t digest[MD4_DIGEST_BYTES];
    Md4Context md4;
    md4_init(&md4);
    md4_update(&md4, hashes, bytes);
    md4_final(&md4, digest);
    if (bytes != expected || mem_equal(digest, dm->file_hash, ED2K_HASH_BYTES) == 0) {
        KV_TRACE(TRACE_DATA, "ed2k part hashes refused: %u bytes for %u parts, or not the file's", bytes,
                 ed2k_hash_count(dm->file_size));
        return false;
    }
    void* memory = nullptr;
    int32_t rc = pool_alloc(bytes, &memory);
    if (rc != 0) {
        KV_TRACE(TRACE_DATA, "%s%s: ed2k part hashes not kept: %s (%d)", dm->core.folder, dm->core.name,
                 status_name(rc), rc);
        return false;
    }
    mem_copy(memory, hashes, bytes);
    c->part_hashes = static_cast<uint8_t*>(memory);
    c->part_hash_bytes = bytes;
    part_checker_next(dm);
    return true;
}

void emule_data_manager_set_hashes_pending(EmuleDataManager* dm, bool on)
{
    dm->hashes_pending = on ? 1 : 0;
    if (!on)
        part_checker_next(dm);
}

void emule_data_manager_set_hub_hash(EmuleDataManager* dm, const uint8_t* hash, uint32_t length)
{
    PartChecker* c = &dm->checker;
    if (c->hub_hash_length != 0 || hash == nullptr || length != EMULE_HUB_HASH_BYTES)
        return;
    mem_copy(c->hub_hash, hash, EMULE_HUB_HASH_BYTES);
    c->hub_hash_length = EMULE_HUB_HASH_BYTES;
}

void emule_data_manager_set_hub_ids(EmuleDataManager* dm, const uint8_t cid[SHA1_DIGEST_BYTES],
                                    const uint8_t gcid[SHA1_DIGEST_BYTES])
{
    mem_copy(dm->hub_cid, cid, SHA1_DIGEST_BYTES);
    mem_copy(dm->hub_gcid, gcid, SHA1_DIGEST_BYTES);
    dm->hub_ids_known = 1;
}

bool emule_data_manager_get_hub_gcid(const EmuleDataManager* dm, uint8_t out[SHA1_DIGEST_BYTES])
{
    if (dm->hub_ids_known == 0)
        return false;
    mem_copy(out, dm->hub_gcid, SHA1_DIGEST_BYTES);
    return true;
}

bool emule_data_manager_part_verified(const EmuleDataManager* dm, uint32_t index)
{
    return bitmap_get(&dm->verified, index);
}

// ---- Figures ---------------------------------------------------------------------------------------

uint32_t emule_data_manager_get_progress(const EmuleDataManager* dm)
{
    if (data_manager_is_complete(&dm->core))
        return 100;
    uint64_t percent = emule_data_manager_get_written_bytes(dm) * 100 / dm->file_size;
    return percent >= 100 ? 99 : static_cast<uint32_t>(percent);
}

uint64_t emule_data_manager_get_received_bytes(const EmuleDataManager* dm)
{
    uint64_t bytes = range_list_total(&dm->core.receiver.received) * unit_bytes();
    return bytes > dm->file_size ? dm->file_size : bytes;
}

uint64_t emule_data_manager_get_written_bytes(const EmuleDataManager* dm)
{
    uint64_t bytes = range_list_total(&dm->core.written) * unit_bytes();
    return bytes > dm->file_size ? dm->file_size : bytes;
}

int32_t emule_data_manager_finish_files(EmuleDataManager* dm)
{
    int32_t rc = data_manager_rename_to_final(&dm->core);
    if (rc != 0)
        return rc;
    // The file is in place; a state file left behind is only clutter (traced).
    (void)data_manager_delete_state_file(&dm->core);
    data_manager_strip_kx_ending(&dm->core);
    return 0;
}
