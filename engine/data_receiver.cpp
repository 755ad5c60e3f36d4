#include "engine/data_receiver.h"

#include "base/memory/slab.h"
#include "engine/data_buffer.h"
#include "engine/engine_settings.h"
#include "engine/range.h"

#include <cstring>

namespace {

struct DataReceiverSettings {
    int32_t max_flush_unit_num = 128;
    int32_t min_alloc_range_data_buffer_num = 128;
};

DataReceiverSettings g_settings;
Slab* g_record_slab = nullptr;

RangeData* record_of(const ListNode* node)
{
    return static_cast<RangeData*>(node->data);
}

Range range_of(const RangeData* r)
{
    return Range{r->first, r->count};
}

uint32_t index_of(const ListNode* node)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(node->data));
}

// The first node of the list whose record begins after `first`, or the end marker.
ListNode* first_after(List* list, uint32_t first)
{
    ListNode* n = list_first(list);
    while (n != list_end(list) && record_of(n)->first <= first)
        n = n->next;
    return n;
}

// The first of two results that is not 0.
int32_t first_error(int32_t a, int32_t b)
{
    return a != 0 ? a : b;
}

// Removes a buffered record with its buffer; its range leaves the buffered and received lists.
// The record always goes; the error of a list that could not follow it is returned.
int32_t drop_record(DataReceiver* dr, ListNode* node)
{
    RangeData* r = record_of(node);
    Range range = range_of(r);
    int32_t rc = range_list_delete(&dr->buffered, &range, nullptr, nullptr);
    rc = first_error(rc, range_list_delete(&dr->received, &range, nullptr, nullptr));
    list_erase(&dr->buffered_records, node);
    range_data_free(r, true);
    return rc;
}

// Keeps the units of a buffered record outside `gone`, a piece at its start or at its end: the
// units that go leave the buffered and received lists, and a kept end moves to the buffer's start
// (a record begins with its first unit's byte). The error of a list that could not follow.
int32_t trim_record(DataReceiver* dr, RangeData* r, const Range& gone)
{
    int32_t rc = range_list_delete(&dr->buffered, &gone, nullptr, nullptr);
    rc = first_error(rc, range_list_delete(&dr->received, &gone, nullptr, nullptr));
    uint32_t unit = range_get_unit_size();
    if (gone.first == r->first) {
        uint32_t cut = gone.count * unit;
        memmove(r->buffer, r->buffer + cut, r->length - cut);
        r->first += gone.count;
        r->count -= gone.count;
        r->length -= cut;
    } else {
        r->count = gone.first - r->first;
        r->length = r->count * unit;  // whole units: the file's last unit is not among them
    }
    return rc;
}

// Moves a buffered record to the end of the write list. Without a list node the record is
// dropped instead (it is fetched again), so the lists stay consistent.
int32_t move_to_write(DataReceiver* dr, ListNode* node)
{
    RangeData* r = record_of(node);
    if (list_push_back(&dr->write_list, r) != 0)
        return drop_record(dr, node);
    Range range = range_of(r);
    list_erase(&dr->buffered_records, node);
    return range_list_delete(&dr->buffered, &range, nullptr, nullptr);
}

// Whether the check block holding `unit` is wholly received. total: the file's units.
bool block_received(const DataReceiver* dr, uint32_t unit, uint32_t units_per_block, uint64_t total)
{
    uint64_t start = static_cast<uint64_t>(unit / units_per_block) * units_per_block;
    uint64_t end = start + units_per_block < total ? start + units_per_block : total;
    if (end <= start)
        return false;
    Range block{static_cast<uint32_t>(start), static_cast<uint32_t>(end - start)};
    return range_list_contains(&dr->received, &block) != 0;
}

}  // namespace

int32_t data_receiver_read_settings()
{
    DataReceiverSettings s;
    const EngineSettingKey keys[] = {
        {"data_receiver.max_flush_unit_num", &s.max_flush_unit_num},
        {"data_receiver.min_alloc_range_data_buffer_num", &s.min_alloc_range_data_buffer_num},
    };
    int32_t rc = engine_settings_read(keys);
    if (rc == 0)
        g_settings = s;
    return rc;
}

int32_t data_receiver_pool_init()
{
    if (g_record_slab != nullptr)
        return 0;
    if (g_settings.min_alloc_range_data_buffer_num < 0 || g_settings.max_flush_unit_num < 0)
        return INVALID_ARGUMENT;
    if (g_settings.min_alloc_range_data_buffer_num == 0)
        return 0;
    return slab_create(sizeof(RangeData), static_cast<uint32_t>(g_settings.min_alloc_range_data_buffer_num),
                       &g_record_slab);
}

int32_t data_receiver_pool_uninit()
{
    if (g_record_slab != nullptr)
        slab_destroy(g_record_slab);
    g_record_slab = nullptr;
    return 0;
}

uint32_t data_receiver_max_flush_units()
{
    return g_settings.max_flush_unit_num < 0 ? 0 : static_cast<uint32_t>(g_settings.max_flush_unit_num);
}

int32_t range_data_new(RangeData** out)
{
    void* p = nullptr;
    int32_t rc = slab_or_pool_alloc(mem_engine_side(), g_record_slab, sizeof(RangeData), &p);
    if (rc != 0)
        return rc;
    *out = static_cast<RangeData*>(p);
    **out = RangeData{};
    return 0;
}

void range_data_free(RangeData* record, bool with_buffer)
{
    if (record == nullptr)
        return;
    if (with_buffer && record->buffer != nullptr) {
        void* buffer = record->buffer;
        data_buffer_free(record->buffer_size, &buffer);
    }
    slab_or_pool_free(mem_engine_side(), g_record_slab, record);
}

void data_receiver_init(DataReceiver* dr)
{
    dr->reserved = 0;
    dr->list_error = 0;
    range_list_init(&dr->received);
    range_list_init(&dr->buffered);
    list_init(&dr->buffered_records);
    list_init(&dr->write_list);
    list_init(&dr->check_queue);
    sha1_init(&dr->block_hash);
}

void data_receiver_release(DataReceiver* dr)
{
    data_receiver_free_records(&dr->buffered_records, true);
    data_receiver_free_records(&dr->write_list, true);
    list_clear(&dr->check_queue);
    range_list_clear(&dr->received);
    range_list_clear(&dr->buffered);
    sha1_init(&dr->block_hash);
}

int32_t data_receiver_store(DataReceiver* dr, const Range* range, uint8_t* buffer, uint32_t length,
                            uint32_t buffer_size)
{
    RangeData* r = nullptr;
    int32_t rc = range_data_new(&r);
    if (rc != 0)
        return rc;
    *r = RangeData{range->first, range->count, length, buffer_size, buffer};
    ListNode* before = first_after(&dr->buffered_records, r->first);
    rc = list_insert(&dr->buffered_records, r, before);
    if (rc != 0) {
        r->buffer = nullptr;  // the buffer stays the caller's
        range_data_free(r, false);
        return rc;
    }
    // A refused add leaves its list as it was: the received list first, so that its refusal can
    // still give the buffer back.
    if ((rc = range_list_add(&dr->received, range, nullptr, nullptr)) != 0) {
        list_erase(&dr->buffered_records, before->prev);  // the record's node
        r->buffer = nullptr;
        range_data_free(r, false);
        return rc;
    }
    if ((rc = range_list_add(&dr->buffered, range, nullptr, nullptr)) != 0 && dr->list_error == 0)
        dr->list_error = rc;
    return 0;
}

Range data_receiver_drop_span(const RangeData* record, const Range* range)
{
    Range r = range_of(record);
    uint64_t r_end = static_cast<uint64_t>(r.first) + r.count;
    uint64_t end = static_cast<uint64_t>(range->first) + range->count;
    if (r.count == 0 || range->count == 0 || range->first >= r_end || end <= r.first)
        return Range{0, 0};
    uint32_t first = range->first > r.first ? range->first : r.first;
    // A range inside the record keeps only the record's start: its end would need a second buffer.
    uint64_t last = range->first > r.first ? r_end : end < r_end ? end : r_end;
    return Range{first, static_cast<uint32_t>(last - first)};
}

int32_t data_receiver_drop_range(DataReceiver* dr, const Range* range)
{
    int32_t rc = 0;
    ListNode* n = list_first(&dr->buffered_records);
    while (n != list_end(&dr->buffered_records)) {
        ListNode* next = n->next;
        RangeData* r = record_of(n);
        Range gone = data_receiver_drop_span(r, range);
        if (gone.count == r->count)
            rc = first_error(rc, drop_record(dr, n));
        else if (gone.count != 0)
            rc = first_error(rc, trim_record(dr, r, gone));
        n = next;
    }
    return rc;
}

int32_t data_receiver_forget_range(DataReceiver* dr, const Range* range)
{
    int32_t rc = range_list_delete(&dr->received, range, nullptr, nullptr);
    ListNode* n = list_first(&dr->buffered_records);
    while (n != list_end(&dr->buffered_records)) {
        ListNode* next = n->next;
        Range r = range_of(record_of(n));
        // Its units still in the received list go too: their data is gone.
        if (!range_list_contains(&dr->received, &r))
            rc = first_error(rc, drop_record(dr, n));
        n = next;
    }
    return rc;
}

void data_receiver_move_all(DataReceiver* dr)
{
    (void)list_splice(&dr->write_list, &dr->buffered_records);  // both lists are engine-side
    range_list_clear(&dr->buffered);
}

bool data_receiver_holds(const DataReceiver* dr, const Range* range)
{
    return range_list_contains(&dr->received, range);
}

int32_t data_receiver_collect(DataReceiver* dr, const Range* range, List* out)
{
    list_clear(out);
    for (ListNode* n = list_first(&dr->buffered_records); n != list_end(&dr->buffered_records); n = n->next) {
        Range r = range_of(record_of(n));
        if (r.first >= range->first + static_cast<uint64_t>(range->count))
            break;
        if (range_overlaps(&r, range)) {
            int32_t rc = list_push_back(out, n->data);
            if (rc != 0)
                return rc;
        }
    }
    return 0;
}

bool data_receiver_bytes(DataReceiver* dr, uint64_t start, uint64_t end,
                         void (*take)(void* context, const uint8_t* bytes, size_t n), void* context)
{
    uint64_t unit = range_get_unit_size();
    uint64_t pos = start;
    List& records = dr->buffered_records;
    for (ListNode* n = list_first(&records); n != list_end(&records) && pos < end; n = n->next) {
        RangeData* r = record_of(n);
        uint64_t first = r->first * unit;
        uint64_t stop = first + r->length;
        if (stop <= pos)
            continue;
        if (first > pos)
            return false;
        uint64_t piece = (stop < end ? stop : end) - pos;
        take(context, r->buffer + (pos - first), static_cast<size_t>(piece));
        pos += piece;
    }
    return pos >= end;
}

int32_t data_receiver_merge(List* sorted, List* records)
{
    int32_t result = 0;
    void* data = nullptr;
    for (list_pop_front(records, &data); data != nullptr; list_pop_front(records, &data)) {
        auto* r = static_cast<RangeData*>(data);
        int32_t rc = list_insert(sorted, r, first_after(sorted, r->first));
        if (rc != 0) {
            range_data_free(r, true);
            result = rc;
        }
    }
    return result;
}

void data_receiver_free_records(List* records, bool with_buffers)
{
    for (ListNode* n = list_first(records); n != list_end(records); n = n->next)
        range_data_free(record_of(n), with_buffers);
    list_clear(records);
}

int32_t data_receiver_select_flush(DataReceiver* dr, uint64_t size, uint32_t units_per_block, bool force)
{
    int32_t rc = 0;
    List aside;
    list_init(&aside);
    list_swap(&aside, &dr->write_list);

    uint64_t total = range_bytes_to_units(size);
    uint64_t buffered = range_list_total(&dr->buffered);
    bool everything = force || size == 0 || units_per_block == 0 ||
                      range_list_total(&dr->received) * range_get_unit_size() >= size;
    if (everything) {
        data_receiver_move_all(dr);
    } else {
        // Whole check blocks go at once: their writes hash them in order, in one piece, and
        // their checks need not wait for more data.
        ListNode* n = list_first(&dr->buffered_records);
        while (n != list_end(&dr->buffered_records)) {
            ListNode* next = n->next;
            if (block_received(dr, record_of(n)->first, units_per_block, total))
                rc = first_error(rc, move_to_write(dr, n));
            n = next;
        }
        // Past the threshold with fewer than half moved: scattered partial blocks would fill the
        // memory; write them all.
        if (buffered >= data_receiver_max_flush_units() && buffered < 2 * range_list_total(&dr->buffered)) {
            data_receiver_move_all(dr);
            List moved;
            list_init(&moved);
            list_swap(&moved, &dr->write_list);
            rc = first_error(rc, data_receiver_merge(&dr->write_list, &moved));
        }
    }
    return first_error(rc, data_receiver_merge(&dr->write_list, &aside));
}

int32_t data_receiver_queue_block(DataReceiver* dr, uint32_t index)
{
    ListNode* n = list_first(&dr->check_queue);
    while (n != list_end(&dr->check_queue) && index_of(n) < index)
        n = n->next;
    if (n != list_end(&dr->check_queue) && index_of(n) == index)
        return 0;
    return list_insert(&dr->check_queue, reinterpret_cast<void*>(static_cast<uintptr_t>(index)), n);
}

bool data_receiver_next_block(DataReceiver* dr, uint32_t* index)
{
    if (list_size(&dr->check_queue) == 0)
        return false;
    void* data = nullptr;
    list_pop_front(&dr->check_queue, &data);
    *index = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data));
    return true;
}

void data_receiver_unqueue_block(DataReceiver* dr, uint32_t index)
{
    for (ListNode* n = list_first(&dr->check_queue); n != list_end(&dr->check_queue); n = n->next) {
        if (index_of(n) == index) {
            list_erase(&dr->check_queue, n);
            return;
        }
    }
}

void data_receiver_clear_queue(DataReceiver* dr)
{
    list_clear(&dr->check_queue);
}
