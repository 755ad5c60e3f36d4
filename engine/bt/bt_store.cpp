/*
 * Stores single torrent units in one side file, packed in the order they first arrive, and keeps a
 * map from unit number to slot so they can be found again. Reads and writes wait in two queues
 * that pump drains, opening the file on first use, with at most one read and one write in flight.
 * A finished write enters the unit into the map and the stored list, then rewrites the ".cfg"
 * state file, from which a later create resumes. Release cancels what is queued and closes the
 * file; the store is freed once the close is reported.
 */
#include "engine/bt/bt_store.h"

#include "base/containers/byte_buffer.h"
#include "base/file/file.h"
#include "base/memory/pool.h"
#include "base/text/string.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/data_buffer.h"
#include "engine/data_manager_status.h"
#include "engine/state_file.h"

// A queued read or write.
struct BtStoreItem {
    // Counts torrent units, not slots, and its count is 1: the write call refuses other counts and
    // the read call builds it that way.
    Range unit;
    RangeData* record;             // read: the caller's request; write: the store's copy
    // Needed because the request's first is overwritten with the slot number while the file
    // manager works on it.
    uint32_t request_first;        // read: the request's unit, put back at completion
    BtStoreReadCallback read_done;
    BtStoreWriteCallback write_done;
    void* user;
};

namespace {

// Folder and name sizes each include a terminator, so the 8 extra bytes leave room for the ".cfg"
// suffix and the final zero.
constexpr size_t kPathSize = BT_STORE_FOLDER_SIZE + BT_STORE_NAME_SIZE + 8;

// Slots are kept in the map's value word.
void* slot_word(uint32_t slot)
{
    return reinterpret_cast<void*>(static_cast<uintptr_t>(slot));
}

uint32_t unit_size()
{
    return range_get_unit_size();
}

// folder + name + suffix into out (kPathSize bytes).
void store_path(const BtStore* s, const char* suffix, char* out)
{
    string_ncpy(out, s->folder, kPathSize);
    string_ncat(out, s->name, kPathSize);
    string_ncat(out, suffix, kPathSize);
}

// Leaves the two queues alone, so they must be empty by now; release drains them before the close
// that leads here.
void free_store(BtStore* s)
{
    range_list_clear(&s->wanted);
    range_list_clear(&s->stored);
    map_clear(&s->slots);
    pool_free(s);
}

// Undoes a partly read state file. Folder, name and queues stay, so the store is usable at once,
// handing out slots from 0.
void clear_state(BtStore* s)
{
    range_list_clear(&s->wanted);
    range_list_clear(&s->stored);
    map_clear(&s->slots);
    s->next_slot = 0;
}

// Refuses an empty range and one ending past the unit limit. The sum is made in 64 bits, so a
// first near the top of 32 bits cannot wrap round and pass.
bool get_range(const uint8_t** cursor, int32_t* left, Range* out)
{
    return buffer_get_u32(cursor, left, &out->first) == 0 && buffer_get_u32(cursor, left, &out->count) == 0 &&
           out->count != 0 && uint64_t{out->first} + out->count <= RANGE_UNIT_LIMIT;
}

// Reads the state file into the store; false (the store then starts empty) when it does not add up.
bool load_state(BtStore* s)
{
    char path[kPathSize];
    store_path(s, "", path);
    // Without the data file the slots would point at nothing, so the state file is not even read.
    if (!vz_check_file_exist(path))
        return false;
    store_path(s, ".cfg", path);
    uint8_t* bytes = nullptr;
    size_t n = 0;
    if (state_file_load(path, &bytes, &n) != 0)
        return false;
    const uint8_t* cursor = bytes;
    int32_t left = static_cast<int32_t>(n);
    uint32_t version = 0;
    uint32_t unit = 0;
    uint32_t count = 0;
    // A slot is one unit long, so a state written with another unit size would give wrong file
    // offsets and is refused.
    bool ok = buffer_get_u32(&cursor, &left, &version) == 0 && buffer_get_u32(&cursor, &left, &unit) == 0 &&
              version == BT_STORE_VERSION && unit == unit_size();
    RangeList* lists[2] = {&s->wanted, &s->stored};
    for (RangeList* list : lists) {
        // The count is checked against the bytes left before looping: 5 ranges need 40 bytes, and
        // with 39 left the state is refused.
        ok = ok && buffer_get_u32(&cursor, &left, &count) == 0 && uint64_t{count} * 8 <= uint64_t(left);
        for (uint32_t i = 0; ok && i < count; ++i) {
            Range r{};
            ok = get_range(&cursor, &left, &r) && range_list_add(list, &r, nullptr, nullptr) == 0;
        }
    }
    uint32_t next = 0;
    uint32_t elements = 0;
    // Slots are handed out without gaps, so there must be as many entries as the next slot number.
    // Each entry takes 12 bytes: unit, the word 1, slot.
    ok = ok && buffer_get_u32(&cursor, &left, &next) == 0 && buffer_get_u32(&cursor, &left, &elements) == 0 &&
         elements == next && uint64_t{elements} * 12 <= uint64_t(left);
    // Slots must be distinct and below the next slot: two units in one slot would read each other.
    RangeList used_slots;
    // Collects the stored units that have a slot, to be compared with the stored list after the
    // loop.
    RangeList kept;
    range_list_init(&used_slots);
    range_list_init(&kept);
    for (uint32_t i = 0; ok && i < elements; ++i) {
        uint32_t unit_index = 0;
        uint32_t one = 0;
        uint32_t slot = 0;
        ok = buffer_get_u32(&cursor, &left, &unit_index) == 0 && buffer_get_u32(&cursor, &left, &one) == 0 &&
             buffer_get_u32(&cursor, &left, &slot) == 0 && one == 1 && slot < next;
        Range slot_range{slot, 1};
        Range unit_range{unit_index, 1};
        ok = ok && unit_index < RANGE_UNIT_LIMIT && !range_list_overlaps(&used_slots, &slot_range) &&
             range_list_add(&used_slots, &slot_range, nullptr, nullptr) == 0;
        // An entry whose unit is not in the stored list is passed over, but its slot already
        // counts as used, so no other entry may claim it.
        if (!ok || !range_list_contains(&s->stored, &unit_range))
            continue;
        ok = !range_list_overlaps(&kept, &unit_range) && range_list_add(&kept, &unit_range, nullptr, nullptr) == 0;
        MapPair pair{unit_index, slot_word(slot)};
        ok = ok && map_insert(&s->slots, &pair) == 0;
    }
    // Both directions are needed for equality. If the stored list holds units 10 and 11 but only
    // 10 has an entry, unit 11 could not be located, and the whole state is refused.
    ok = ok && range_list_covers(&kept, &s->stored) && range_list_covers(&s->stored, &kept);
    range_list_clear(&used_slots);
    range_list_clear(&kept);
    pool_free(bytes);
    if (!ok) {
        KV_TRACE(TRACE_DATA, "piece store %s: state file refused, starting empty", s->name);
        clear_state(s);
        return false;
    }
    s->next_slot = next;
    return true;
}

// Writes the number of ranges, then first and count of each, the layout load_state reads back.
int32_t put_list(uint8_t** cursor, int32_t* left, const RangeList* list)
{
    int32_t rc = buffer_set_u32(cursor, left, list->count);
    for (RangeNode* n = range_list_first(list); rc == 0 && n != nullptr; n = range_list_next(n)) {
        rc = buffer_set_u32(cursor, left, n->first);
        if (rc == 0)
            rc = buffer_set_u32(cursor, left, n->count);
    }
    return rc;
}

// A failure is only traced: the lists and the map in memory stay valid, and the next call builds
// the complete image again.
void write_state(BtStore* s)
{
    uint8_t* image = nullptr;
    size_t n = 0;
    int32_t rc = bt_store_image(s, &image, &n);
    if (rc == 0) {
        char path[kPathSize];
        store_path(s, ".cfg", path);
        rc = vz_replace_file(path, image, n);
        pool_free(image);
    }
    if (rc != 0)
        KV_TRACE(TRACE_DATA, "piece store %s: state file not written: %s (%d)", s->name, status_name(rc), rc);
}

void pump(BtStore* s);

// With FILE_MANAGER_OPEN_CLOSED nothing is touched and no queued work is started.
void on_opened(ManagedFile*, void* user, int32_t status)
{
    auto* s = static_cast<BtStore*>(user);
    if (status == FILE_MANAGER_OPEN_CLOSED)
        return;
    if (status != 0)
        KV_TRACE(TRACE_DATA, "piece store %s: open failed: %s (%d)", s->name, status_name(status), status);
    // A failed open leaves the file state open: the queued work fails one by one in its callbacks.
    s->file_state = BT_STORE_FILE_OPEN;
    pump(s);
}

// Ends a read on success and on failure alike. The request shows its torrent unit again before the
// callback sees it: unit 70 kept in slot 2 had first 2 during the read and gets 70 back. Only the
// item is freed; the request stays the caller's.
void finish_read(BtStore* s, BtStoreItem* item, int32_t status)
{
    item->record->first = item->request_first;
    item->record->count = 1;
    if (item->read_done != nullptr)
        item->read_done(item->user, item->record, status);
    pool_free(item);
    (void)s;
}

void on_read(ManagedFile*, void* user, RangeData*, int32_t status, uint32_t)
{
    auto* s = static_cast<BtStore*>(user);
    BtStoreItem* item = s->reading;
    // Cleared before the callback runs, so that a read queued from inside it can be issued
    // straight away.
    s->reading = nullptr;
    // After release even a read that succeeded is reported as cancelled.
    if (item != nullptr)
        finish_read(s, item, s->released != 0 && status == 0 ? int32_t{FILE_MANAGER_READ_CANCELLED} : status);
    if (s->released == 0)
        pump(s);
}

void on_written(ManagedFile*, void* user, List* batch, int32_t status)
{
    auto* s = static_cast<BtStore*>(user);
    for (ListNode* n = list_first(batch); n != list_end(batch); n = n->next)
        range_data_free(static_cast<RangeData*>(n->data), false);
    BtStoreItem* item = s->writing;
    s->writing = nullptr;
    if (item == nullptr)
        return;
    Range unit = item->unit;
    // A write that ends after release, or is cancelled, gets no callback. Returning here also
    // keeps write_state from recreating a state file that release has deleted.
    if (s->released != 0 || status == FILE_MANAGER_WRITE_CANCELLED) {
        pool_free(item);
        return;
    }
    if (status == 0) {
        // The slot is claimed only after the data was written, so a failed write leaves it for the
        // next unit. With next_slot 4, a new unit 90 goes to slot 4 and next_slot becomes 5;
        // writing unit 90 again reuses slot 4 and next_slot stays 5.
        if (bt_store_slot_of(s, unit.first) < 0) {
            MapPair pair{unit.first, slot_word(s->next_slot)};
            status = map_insert(&s->slots, &pair);
            if (status == 0)
                ++s->next_slot;
        }
        if (status == 0)
            status = range_list_add(&s->stored, &unit, nullptr, nullptr);
    }
    if (status != 0)
        KV_TRACE(TRACE_DATA, "piece store %s: unit %u not stored: %s (%d)", s->name, unit.first, status_name(status),
                 status);
    if (item->write_done != nullptr)
        item->write_done(item->user, &unit, status);
    pool_free(item);
    // Saved after the write has succeeded, so the state file does not list a unit whose data has
    // yet to be written.
    if (status == 0)
        write_state(s);
    pump(s);
}

// Turns the unit into its slot, which is the position the file manager reads at. On failure the
// item still belongs to pump, which ends it through finish_read.
int32_t issue_read(BtStore* s, BtStoreItem* item)
{
    int64_t slot = bt_store_slot_of(s, item->unit.first);
    if (slot < 0 || s->file == nullptr)
        return -1;
    item->record->first = static_cast<uint32_t>(slot);
    item->record->count = 1;
    item->record->length = unit_size();
    s->reading = item;
    int32_t rc = file_manager_read(s->file, item->record, on_read, s);
    if (rc != 0)
        s->reading = nullptr;
    return rc;
}

int32_t issue_write(BtStore* s, BtStoreItem* item)
{
    if (s->file == nullptr)
        return -1;
    int64_t slot = bt_store_slot_of(s, item->unit.first);
    // next_slot can be used without reserving it because only one write is in flight at a time; a
    // second one would pick the same slot.
    item->record->first = slot >= 0 ? static_cast<uint32_t>(slot) : s->next_slot;
    List records;
    list_init(&records);
    int32_t rc = list_push_back(&records, item->record);
    if (rc != 0)
        return rc;
    s->writing = item;
    rc = file_manager_write(s->file, &records, on_written, s);
    if (rc != 0) {
        s->writing = nullptr;
        // The list lets go of the record here, since pump frees the record and its buffer after a
        // failure.
        list_clear(&records);
    }
    return rc;
}

// Starts whatever can start now. It is called after each queued request and each completion, and
// may be entered again from a callback it runs; the in-flight pointers then stop the outer loop
// from issuing a second operation.
void pump(BtStore* s)
{
    if (s->released != 0)
        return;
    // The file is opened only when there is work, so a store that is never read or written through
    // its queues opens none here.
    if (s->file_state == BT_STORE_FILE_CLOSED && (list_size(&s->read_queue) != 0 || list_size(&s->write_queue) != 0)) {
        s->file_state = BT_STORE_FILE_OPENING;
        int32_t rc = file_manager_open(s->name, s->folder, 0, s, on_opened, &s->file);
        if (rc != 0) {
            KV_TRACE(TRACE_DATA, "piece store %s: open not posted: %s (%d)", s->name, status_name(rc), rc);
            // With no file but the state set to open, the loops below take each queued item, fail
            // to issue it and report the error to its callback.
            s->file = nullptr;
            s->file_state = BT_STORE_FILE_OPEN;
        }
        if (s->file_state != BT_STORE_FILE_OPEN)
            return;
    }
    if (s->file_state != BT_STORE_FILE_OPEN)
        return;
    // Goes round again only when an item could not be issued; a read that was accepted sets
    // reading and ends the loop.
    while (s->reading == nullptr && list_size(&s->read_queue) != 0) {
        void* data = nullptr;
        list_pop_front(&s->read_queue, &data);
        auto* item = static_cast<BtStoreItem*>(data);
        int32_t rc = issue_read(s, item);
        if (rc != 0)
            finish_read(s, item, rc);
    }
    while (s->writing == nullptr && list_size(&s->write_queue) != 0) {
        void* data = nullptr;
        list_pop_front(&s->write_queue, &data);
        auto* item = static_cast<BtStoreItem*>(data);
        int32_t rc = issue_write(s, item);
        if (rc != 0) {
            range_data_free(item->record, true);
            if (item->write_done != nullptr)
                item->write_done(item->user, &item->unit, rc);
            pool_free(item);
        }
    }
}

// Last step of a store's life, run by the file manager or directly by release. The data file of a
// complete store is deleted here, after the close.
void on_closed(void* user, ManagedFile*, int32_t)
{
    auto* s = static_cast<BtStore*>(user);
    s->file = nullptr;
    if (s->complete != 0) {
        char path[kPathSize];
        store_path(s, "", path);
        (void)vz_delete_file(path);  // already gone is fine
    }
    // Copied out because the store is freed before the callback runs.
    void (*gone)(void*) = s->gone;
    void* gone_user = s->gone_user;
    free_store(s);
    if (gone != nullptr)
        gone(gone_user);
}

int32_t add_piece(BtStore* s, const BtSubFileTable* t, uint64_t byte)
{
    // The byte just after a sub-file can be the end of the torrent when only empty sub-files
    // follow, and no piece starts there.
    if (byte >= t->total_size)
        return 0;
    Range units{};
    int32_t rc = bt_piece_to_range(t, static_cast<uint32_t>(byte / t->piece_length), &units);
    return rc != 0 ? rc : range_list_add(&s->wanted, &units, nullptr, nullptr);
}

}  // namespace

// The file is not opened here. A state that is absent or refused is no error: the store then
// begins empty.
int32_t bt_store_create(const char* folder, const char* name, BtStore** out)
{
    *out = nullptr;
    if (string_len(folder) >= BT_STORE_FOLDER_SIZE || string_len(name) >= BT_STORE_NAME_SIZE)
        return DATA_MANAGER_NAME_TOO_LONG;
    BtStore* s = nullptr;
    int32_t rc = pool_new(&s);
    if (rc != 0)
        return rc;
    range_list_init(&s->wanted);
    range_list_init(&s->stored);
    map_init(&s->slots, map_compare_words);
    list_init(&s->read_queue);
    list_init(&s->write_queue);
    string_ncpy(s->folder, folder, sizeof s->folder);
    string_ncpy(s->name, name, sizeof s->name);
    load_state(s);
    *out = s;
    return 0;
}

// Marks as wanted the pieces this sub-file may share with its neighbours. With piece length 100,
// offset 250 and size 300, byte 250 lies inside piece 2 and the following byte 550 inside piece 5,
// so both are added. An edge that falls on a piece start adds nothing.
int32_t bt_store_add_sub_file(BtStore* store, const BtSubFileTable* table, uint32_t index)
{
    if (index >= table->count)
        return BT_ERR_INVALID_SUB_FILE;
    const BtSubFileRow* r = &table->rows[index];
    if (r->size == 0)
        return 0;
    int32_t rc = 0;
    // The piece holding the first byte straddles the edge unless the sub-file starts a piece.
    if (index != 0 && r->offset % table->piece_length != 0)
        rc = add_piece(store, table, r->offset);
    uint64_t after = r->offset + r->size;
    if (rc == 0 && index + 1 != table->count && after % table->piece_length != 0)
        rc = add_piece(store, table, after);
    return rc;
}

bool bt_store_is_wanted(const BtStore* store, const Range* range)
{
    return range_list_contains(&store->wanted, range);
}

bool bt_store_is_stored(const BtStore* store, const Range* range)
{
    return range_list_contains(&store->stored, range);
}

// Copies the data, so the caller keeps its buffer. A nonzero result means no callback; after 0 the
// callback may already have run with an error, because pump can fail the item at once. Release
// drops waiting writes without calling back.
int32_t bt_store_write(BtStore* store, const Range* unit, const uint8_t* data, uint32_t length,
                       BtStoreWriteCallback callback, void* user)
{
    uint32_t size = unit_size();
    if (store->released != 0 || unit->count != 1 || length == 0 || length > size || !bt_store_is_wanted(store, unit))
        return -1;
    BtStoreItem* item = nullptr;
    int32_t rc = pool_new(&item);
    if (rc != 0)
        return rc;
    RangeData* record = nullptr;
    rc = range_data_new(&record);
    void* buffer = nullptr;
    uint32_t buffer_size = size;
    if (rc == 0)
        rc = data_buffer_alloc(&buffer_size, &buffer);
    if (rc != 0) {
        if (record != nullptr)
            range_data_free(record, false);
        pool_free(item);
        return rc;
    }
    mem_copy(buffer, data, length);
    // A slot holds a whole unit, so a shorter one is padded with zeros.
    if (length < size)
        mem_set(static_cast<uint8_t*>(buffer) + length, 0, size - length);
    *record = RangeData{0, 1, size, buffer_size, static_cast<uint8_t*>(buffer)};
    *item = BtStoreItem{*unit, record, 0, nullptr, callback, user};
    rc = list_push_back(&store->write_queue, item);
    if (rc != 0) {
        range_data_free(record, true);
        pool_free(item);
        return rc;
    }
    pump(store);
    return 0;
}

// The request must stay alive until the callback, which may come before this returns. A nonzero
// result means the request was not queued and no callback follows.
int32_t bt_store_read(BtStore* store, RangeData* request, BtStoreReadCallback callback, void* user)
{
    Range unit{request->first, 1};
    if (store->released != 0 || request->buffer == nullptr || request->buffer_size < unit_size() ||
        !bt_store_is_stored(store, &unit))
        return -1;
    BtStoreItem* item = nullptr;
    int32_t rc = pool_new(&item);
    if (rc != 0)
        return rc;
    *item = BtStoreItem{unit, request, request->first, callback, nullptr, user};
    rc = list_push_back(&store->read_queue, item);
    if (rc != 0) {
        pool_free(item);
        return rc;
    }
    pump(store);
    return 0;
}

int32_t bt_store_get_stored(const BtStore* store, RangeList* out)
{
    range_list_clear(out);
    return range_list_copy(&store->stored, out);
}

// Sets a flag only; the files go when the store is released.
void bt_store_set_complete(BtStore* store)
{
    store->complete = 1;
}

// Returns -1 for a unit without a slot. Slot 0 is valid and is kept as a null value word, so the
// test is on the node, not on the value.
int64_t bt_store_slot_of(BtStore* store, uint32_t unit)
{
    SetNode* node = nullptr;
    map_find_node(&store->slots, unit, &node);
    if (node == nullptr || node == set_end(&store->slots))
        return -1;
    return static_cast<int64_t>(reinterpret_cast<uintptr_t>(map_pair_of(node)->value));
}

int32_t bt_store_image(const BtStore* store, uint8_t** bytes, size_t* n)
{
    uint64_t elements = set_size(&store->slots);
    // Six fixed words make 24 bytes: version, unit size, two list counts, next slot, entry count.
    // Two wanted ranges, one stored range and three slots give 24 + 16 + 8 + 36 = 84.
    uint64_t size = 24 + 8 * uint64_t{store->wanted.count} + 8 * uint64_t{store->stored.count} + 12 * elements;
    if (size > STATE_FILE_SIZE_MAX)
        return DATA_MANAGER_NAME_TOO_LONG;
    void* block = nullptr;
    int32_t rc = pool_alloc(static_cast<size_t>(size), &block);
    if (rc != 0)
        return rc;
    auto* cursor = static_cast<uint8_t*>(block);
    int32_t left = static_cast<int32_t>(size);
    rc = buffer_set_u32(&cursor, &left, BT_STORE_VERSION);
    if (rc == 0)
        rc = buffer_set_u32(&cursor, &left, unit_size());
    if (rc == 0)
        rc = put_list(&cursor, &left, &store->wanted);
    if (rc == 0)
        rc = put_list(&cursor, &left, &store->stored);
    if (rc == 0)
        rc = buffer_set_u32(&cursor, &left, store->next_slot);
    if (rc == 0)
        rc = buffer_set_u32(&cursor, &left, static_cast<uint32_t>(elements));
    Map* slots = const_cast<Map*>(&store->slots);
    for (SetNode* node = set_first(slots); rc == 0 && node != set_end(slots); node = set_next(slots, node)) {
        const MapPair* pair = map_pair_of(node);
        rc = buffer_set_u32(&cursor, &left, static_cast<uint32_t>(pair->key));
        if (rc == 0)
            rc = buffer_set_u32(&cursor, &left, 1);
        if (rc == 0)
            rc = buffer_set_u32(&cursor, &left, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pair->value)));
    }
    // Bytes left over would mean the size sum and the written fields disagree, so the image is
    // dropped.
    if (rc != 0 || left != 0) {
        pool_free(block);
        return rc != 0 ? rc : int32_t{DATA_MANAGER_NAME_TOO_LONG};
    }
    *bytes = static_cast<uint8_t*>(block);
    *n = static_cast<size_t>(size);
    return 0;
}

// The store must not be used after this call: with no open file, or when the close is refused, it
// is freed and gone is called before the return.
void bt_store_release(BtStore* store, void (*gone)(void* user), void* user)
{
    store->gone = gone;
    store->gone_user = user;
    if (store->complete != 0) {
        char path[kPathSize];
        store_path(store, ".cfg", path);
        (void)vz_delete_file(path);  // a missing state file is what we want
    } else if (store->wanted.count != 0 || store->stored.count != 0) {
        write_state(store);
    }
    // Set before the queues are drained, so a cancelled read's callback cannot queue new work:
    // read and write calls now return -1.
    store->released = 1;
    while (list_size(&store->read_queue) != 0) {
        void* data = nullptr;
        list_pop_front(&store->read_queue, &data);
        finish_read(store, static_cast<BtStoreItem*>(data), FILE_MANAGER_READ_CANCELLED);
    }
    while (list_size(&store->write_queue) != 0) {
        void* data = nullptr;
        list_pop_front(&store->write_queue, &data);
        auto* item = static_cast<BtStoreItem*>(data);
        range_data_free(item->record, true);
        pool_free(item);
    }
    store->file_state = BT_STORE_FILE_CLOSING;
    if (store->file != nullptr && file_manager_close(store->file, on_closed, store) == 0)
        return;
    on_closed(store, nullptr, 0);
}

// Reads at once through a file handle of its own, past the queue and its callbacks. Slot 3 starts
// at 3 times the unit size, and a read that comes up short returns -1.
int32_t bt_store_read_now(BtStore* store, uint32_t unit, uint8_t* buffer, uint32_t size)
{
    int64_t slot = bt_store_slot_of(store, unit);
    if (slot < 0 || size < unit_size())
        return -1;
    char path[kPathSize];
    store_path(store, "", path);
    if (!vz_check_file_exist(path))
        return -1;
    VzFile f = VZ_INVALID_FILE;
    int32_t rc = vz_open_file(path, 0, &f);
    if (rc != 0)
        return rc;
    size_t got = 0;
    rc = vz_pread_file(f, buffer, unit_size(), static_cast<uint64_t>(slot) * unit_size(), &got);
    vz_close_file(f);
    return rc != 0 ? rc : (got == unit_size() ? 0 : -1);
}
