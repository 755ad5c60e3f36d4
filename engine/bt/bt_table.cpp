/*
 * Converts between a torrent's byte stream, its unit space and its pieces through a table with one
 * row per sub-file. bt_table_build fills the rows as running sums, so neither the byte offsets nor
 * the first units ever decrease down the table, which the binary search in find_rows needs. A
 * torrent range enters through range_rows and a byte span through span_rows; both check the input
 * and give the run of rows it touches, and the conversions then calculate from the first and last
 * row of that run. Bytes and units can't be converted by a plain division, because padding lies
 * between sub-files. After the build the functions here only read the table, until
 * bt_table_release frees the rows.
 */
#include "engine/bt/bt_table.h"

#include "base/memory/pool.h"
#include "base/trace/trace.h"
#include "engine/bt/torrent.h"

namespace {

// Answers in 64 bits so that a unit count times the unit size is multiplied in 64 bits.
uint64_t unit_bytes()
{
    return range_get_unit_size();
}

uint64_t row_key_unit(const BtSubFileRow* row)
{
    return row->first_unit;
}

uint64_t row_key_offset(const BtSubFileRow* row)
{
    return row->offset;
}

// The rows the interval [start, end) touches by key: the last row whose key is at most start,
// then every following row whose key is below end. False when no row's key is at most start.
bool find_rows(const BtSubFileTable* t, uint64_t (*key)(const BtSubFileRow*), uint64_t start, uint64_t end,
               uint32_t* first, uint32_t* last)
{
    if (t->count == 0 || key(&t->rows[0]) > start)
        return false;
    // An empty sub-file has the same key as the row after it. Since an equal key moves lo up, the
    // search ends on the last row of such a group, so a start shared by an empty and a non-empty
    // sub-file finds the non-empty one.
    uint32_t lo = 0;
    uint32_t hi = t->count;  // key(rows[lo]) <= start; rows at hi and beyond are above it
    while (hi - lo > 1) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (key(&t->rows[mid]) <= start)
            lo = mid;
        else
            hi = mid;
    }
    uint32_t k = lo;
    // Empty rows in the middle of the interval are part of the run too, so callers that walk it
    // must skip rows without a common part.
    while (k + 1 < t->count && key(&t->rows[k + 1]) < end)
        ++k;
    *first = lo;
    *last = k;
    return true;
}

// Summed in 64 bits: one past the last unit, equal to first_unit for an empty sub-file.
uint64_t row_end_unit(const BtSubFileRow* row)
{
    return uint64_t{row->first_unit} + row->unit_count;
}

const BtSubFileRow* row_at(const BtSubFileTable* t, uint32_t index)
{
    return t->rows != nullptr && index < t->count ? &t->rows[index] : nullptr;
}

// Position of byte b of row r in the unit space (bytes counted from unit 0).
uint64_t unit_space_pos(const BtSubFileRow* r, uint64_t b)
{
    return uint64_t{r->first_unit} * unit_bytes() + (b - r->offset);
}

// The rows an interval touches, first to last, and where the interval ends: for a torrent range
// its end unit (one past its last), for a byte span its last byte.
struct RowRun {
    uint32_t first;
    uint32_t last;
    uint64_t end;
};

// The rows a torrent range covers; BT_ERR_INVALID_SUB_FILE for an empty range or one that does
// not lie inside the table.
int32_t range_rows(const BtSubFileTable* t, const Range* in, RowRun* out)
{
    // The 64-bit sum keeps a range near the top of the unit space from wrapping to a small end.
    // Only the last row's end needs checking, because the rows' unit runs follow each other
    // without gaps.
    out->end = uint64_t{in->first} + in->count;
    if (in->count == 0 || !find_rows(t, row_key_unit, in->first, out->end, &out->first, &out->last) ||
        out->end > row_end_unit(&t->rows[out->last]))
        return BT_ERR_INVALID_SUB_FILE;
    return 0;
}

// The rows a span touches: BT_ERR_EMPTY_RANGE for an empty span, BT_ERR_BEYOND_END past the
// torrent's end.
int32_t span_rows(const BtSubFileTable* t, const BtSpan* in, RowRun* out)
{
    if (in->length == 0)
        return BT_ERR_EMPTY_RANGE;
    // The end is the last byte itself, so the length must be non-zero here. A sum that wraps comes
    // out below the offset and is refused below; once the end is known to be under the total size,
    // end + 1 can't overflow either.
    out->end = in->offset + in->length - 1;
    if (out->end < in->offset || out->end >= t->total_size)
        return BT_ERR_BEYOND_END;
    return find_rows(t, row_key_offset, in->offset, out->end + 1, &out->first, &out->last)
               ? 0
               : int32_t{BT_ERR_INVALID_SUB_FILE};
}

// The common part [from, to) of [lo, hi) and [start, end); false when it is empty.
bool overlap(uint64_t lo, uint64_t hi, uint64_t start, uint64_t end, uint64_t* from, uint64_t* to)
{
    *from = lo > start ? lo : start;
    *to = hi < end ? hi : end;
    // An empty sub-file gives an empty common part and so false, which is how the split functions
    // pass over it.
    return *to > *from;
}

// First and last piece holding a byte of the non-empty span [offset, offset + length).
void span_pieces(const BtSubFileTable* t, uint64_t offset, uint64_t length, uint32_t* first, uint32_t* last)
{
    *first = static_cast<uint32_t>(offset / t->piece_length);
    *last = static_cast<uint32_t>((offset + length - 1) / t->piece_length);
}

}  // namespace

int32_t bt_table_build(BtSubFileTable* table, Torrent* torrent, const uint32_t* selected, uint32_t count)
{
    *table = BtSubFileTable{};
    uint32_t files = torrent_get_file_count(torrent);
    uint32_t piece_length = torrent_get_piece_length(torrent);
    uint64_t unit = unit_bytes();
    if (files == 0)
        return BT_ERR_NO_SUB_FILES;
    if (piece_length == 0 || unit == 0)
        return BT_ERR_INVALID_SUB_FILE;
    uint64_t total = torrent_get_total_size(torrent);
    // Rounded up, so a short last piece counts: 1000 bytes in pieces of 256 give 1255 / 256 = 4
    // pieces.
    uint64_t pieces = (total + piece_length - 1) / piece_length;
    const uint8_t* hashes = nullptr;
    uint32_t hashes_length = 0;
    torrent_get_piece_hashes(torrent, &hashes, &hashes_length);
    if (pieces > UINT32_MAX || hashes == nullptr || uint64_t{hashes_length} != pieces * TORRENT_HASH_SIZE) {
        KV_TRACE(TRACE_DATA, "bt table: %llu pieces, %u hash bytes", static_cast<unsigned long long>(pieces),
                 hashes_length);
        return BT_ERR_INVALID_SEED;
    }
    BtSubFileRow* rows = nullptr;
    int32_t rc = pool_alloc(sizeof(BtSubFileRow) * files, reinterpret_cast<void**>(&rows));
    if (rc != 0)
        return rc;
    uint64_t next_unit = 0;
    uint64_t next_offset = 0;
    for (uint32_t i = 0; i < files; ++i) {
        TorrentFileInfo* info = nullptr;
        rc = torrent_get_file_info(torrent, i, &info);
        // BT_ERR_FILE_INFO_INCOMPLETE is let through because the table needs a row for unselected
        // sub-files as well; only the offset and size are used.
        if (rc != 0 && rc != BT_ERR_FILE_INFO_INCOMPLETE) {
            pool_free(rows);
            return rc;
        }
        uint64_t units = (info->size + unit - 1) / unit;
        // The sub-files must follow each other without a gap or overlap, since the lookups by
        // offset depend on it. The unit limit is checked before the casts to 32 bits below.
        if (info->offset != next_offset || next_unit + units > RANGE_UNIT_LIMIT) {
            KV_TRACE(TRACE_DATA, "bt table: sub-file %u at %llu, units from %llu", i,
                     static_cast<unsigned long long>(info->offset), static_cast<unsigned long long>(next_unit));
            pool_free(rows);
            return BT_ERR_INVALID_SEED;
        }
        BtSubFileRow& r = rows[i];
        r = BtSubFileRow{};
        r.index = i;
        r.offset = info->offset;
        r.size = info->size;
        r.first_unit = static_cast<uint32_t>(next_unit);
        r.unit_count = static_cast<uint32_t>(units);
        // With a 16-byte unit, a size of 40 takes 3 units and leaves a tail of 48 - 40 = 8; a size
        // of 0 gives no units and no tail.
        r.tail = static_cast<uint32_t>(units * unit - info->size);
        next_unit += units;
        next_offset += info->size;
    }
    // An index listed twice just sets the same flag again.
    for (uint32_t i = 0; i < count; ++i) {
        if (selected[i] >= files) {
            pool_free(rows);
            return BT_ERR_INVALID_FILE_INDEX;
        }
        rows[selected[i]].selected = 1;
    }
    // The table takes the rows only after the last check, so each failure above frees them itself
    // and leaves the table empty.
    table->rows = rows;
    table->count = files;
    table->piece_length = piece_length;
    table->total_size = total;
    table->piece_count = static_cast<uint32_t>(pieces);
    uint32_t rest = static_cast<uint32_t>(total % piece_length);
    table->last_piece_length = rest != 0 ? rest : piece_length;
    return 0;
}

void bt_table_release(BtSubFileTable* table)
{
    // Resetting the table afterwards makes a second release harmless.
    if (table->rows != nullptr)
        pool_free(table->rows);
    *table = BtSubFileTable{};
}

uint32_t bt_table_unit_count(const BtSubFileTable* table)
{
    if (table->count == 0)
        return 0;
    // The unit runs are contiguous, so the last row's end is the total even when that sub-file is
    // empty. The cast fits because the build bounded the sum.
    return static_cast<uint32_t>(row_end_unit(&table->rows[table->count - 1]));
}

int32_t bt_range_to_sub_file(const BtSubFileTable* table, uint32_t index, const Range* in, Range* out)
{
    const BtSubFileRow* r = row_at(table, index);
    // Only the start is checked and the count is passed on unchanged; bt_range_to_one_sub_file is
    // the one that checks both ends.
    if (r == nullptr || in->first < r->first_unit)
        return BT_ERR_INVALID_SUB_FILE;
    *out = Range{in->first - r->first_unit, in->count};
    return 0;
}

int32_t bt_range_from_sub_file(const BtSubFileTable* table, uint32_t index, const Range* in, Range* out)
{
    const BtSubFileRow* r = row_at(table, index);
    if (r == nullptr || uint64_t{in->first} + r->first_unit > RANGE_UNIT_LIMIT)
        return BT_ERR_INVALID_SUB_FILE;
    *out = Range{in->first + r->first_unit, in->count};
    return 0;
}

int32_t bt_range_to_one_sub_file(const BtSubFileTable* table, const Range* in, uint32_t* index, Range* out)
{
    RowRun run{};
    int32_t rc = range_rows(table, in, &run);
    if (rc != 0)
        return rc;
    const BtSubFileRow* r = &table->rows[run.first];
    // range_rows has only shown that the range lies in the table; here it must also end within the
    // row it starts in.
    if (run.end > row_end_unit(r))
        return BT_ERR_INVALID_SUB_FILE;
    *index = r->index;
    *out = Range{in->first - r->first_unit, in->count};
    return 0;
}

int32_t bt_sub_file_range(const BtSubFileTable* table, uint32_t index, Range* out)
{
    const BtSubFileRow* r = row_at(table, index);
    if (r == nullptr)
        return BT_ERR_INVALID_SUB_FILE;
    *out = Range{r->first_unit, r->unit_count};
    return 0;
}

int32_t bt_sub_file_size(const BtSubFileTable* table, uint32_t index, uint64_t* out)
{
    const BtSubFileRow* r = row_at(table, index);
    if (r == nullptr)
        return BT_ERR_INVALID_FILE_INDEX;
    *out = r->size;
    return 0;
}

int32_t bt_sub_file_pieces(const BtSubFileTable* table, uint32_t index, uint32_t* first, uint32_t* last)
{
    const BtSubFileRow* r = row_at(table, index);
    if (r == nullptr)
        return BT_ERR_INVALID_SUB_FILE;
    // Without a byte there is no last byte, and span_pieces would wrap on length - 1.
    if (r->size == 0)
        return BT_ERR_NO_PIECE;
    span_pieces(table, r->offset, r->size, first, last);
    return 0;
}

int32_t bt_sub_file_inner_pieces(const BtSubFileTable* table, uint32_t index, uint32_t* first, uint32_t* last)
{
    const BtSubFileRow* r = row_at(table, index);
    if (r == nullptr)
        return BT_ERR_INVALID_SUB_FILE;
    if (r->size == 0)
        return BT_ERR_NO_PIECE;
    uint64_t pl = table->piece_length;
    uint64_t end = r->offset + r->size;
    // Rounds the first piece up and the last one down. With pieces of 256, a sub-file at offset
    // 300 of 700 bytes ends at 1000: f = 1 + 1 = 2 and l = 999 / 256 = 3. If 1000 is the torrent's
    // total size the answer is 2 to 3, otherwise piece 3 runs on into the next sub-file and the
    // answer is 2 to 2.
    uint64_t f = r->offset / pl + (r->offset % pl != 0 ? 1 : 0);
    uint64_t l = (end - 1) / pl;
    // The torrent's last piece ends at the total size; any other piece at a multiple.
    if (end % pl != 0 && end != table->total_size)
        l = l == 0 ? UINT64_MAX : l - 1;
    // UINT64_MAX marks a sub-file that ends inside piece 0, where l - 1 would have wrapped.
    if (l == UINT64_MAX || l < f)
        return BT_ERR_NO_PIECE;
    *first = static_cast<uint32_t>(f);
    *last = static_cast<uint32_t>(l);
    return 0;
}

int32_t bt_range_to_file_span(const BtSubFileTable* table, const Range* in, BtSpan* out)
{
    RowRun run{};
    int32_t rc = range_rows(table, in, &run);
    if (rc != 0)
        return rc;
    const BtSubFileRow* ri = &table->rows[run.first];
    const BtSubFileRow* rk = &table->rows[run.last];
    // The offset below counts from this row's first unit, so the row must really hold the start.
    if (in->first >= row_end_unit(ri))
        return BT_ERR_INVALID_SUB_FILE;
    uint64_t length = uint64_t{in->count} * unit_bytes();
    // Every row before the last is covered to its end, so its padding comes off; the last row's
    // padding comes off only when the range reaches its end. With a 16-byte unit and sub-files of
    // 40 and 20 bytes (tails 8 and 12), units 2 to 4 give 48 - 8 - 12 = 28 bytes from offset 32.
    for (uint32_t j = run.first; j < run.last; ++j)
        length -= table->rows[j].tail;
    if (run.end == row_end_unit(rk))
        length -= rk->tail;
    out->offset = ri->offset + uint64_t{in->first - ri->first_unit} * unit_bytes();
    out->length = length;
    return 0;
}

int32_t bt_file_span_to_range(const BtSubFileTable* table, const BtSpan* in, Range* out)
{
    // A non-empty span starting at or past the end is answered here; one that starts inside and
    // runs past the end gets BT_ERR_BEYOND_END from span_rows.
    if (in->length != 0 && in->offset >= table->total_size)
        return BT_ERR_INVALID_SUB_FILE;
    RowRun run{};
    int32_t rc = span_rows(table, in, &run);
    if (rc != 0)
        return rc;
    const BtSubFileRow* ri = &table->rows[run.first];
    const BtSubFileRow* rk = &table->rows[run.last];
    uint64_t unit = unit_bytes();
    // Rounded up within the sub-file, so a unit entered in the middle is left out. From inside a
    // sub-file's last unit this gives the next sub-file's first unit.
    uint64_t start = ri->first_unit + (in->offset - ri->offset + unit - 1) / unit;
    if (run.end >= rk->offset + rk->size)
        return BT_ERR_BEYOND_END;
    uint64_t pos = unit_space_pos(rk, run.end);
    // Adding the tail makes a partial last unit count as whole. In a 40-byte first sub-file with a
    // 16-byte unit, bytes 8 to 39 give start 1, pos 39 + 8 = 47 and stop 3, so units 1 and 2;
    // ending at byte 38 gives stop 2 and unit 1 alone.
    if (run.end == rk->offset + rk->size - 1)
        pos += rk->tail;
    uint64_t stop = (pos + 1) / unit;
    // Stop can fall below start when the span lies within one unit, so this test must come before
    // the unsigned subtraction.
    if (stop <= start)
        return BT_ERR_EMPTY_RANGE;
    *out = Range{static_cast<uint32_t>(start), static_cast<uint32_t>(stop - start)};
    return 0;
}

int32_t bt_span_to_units(const BtSubFileTable* table, const BtSpan* in, Range* out)
{
    RowRun run{};
    int32_t rc = span_rows(table, in, &run);
    if (rc != 0)
        return rc;
    uint64_t unit = unit_bytes();
    // Rounds outwards, unlike bt_file_span_to_range. With a 16-byte unit and sub-files of 40 and
    // 20 bytes, bytes 38 to 41 touch units 38 / 16 = 2 and 49 / 16 = 3, giving {2, 2}.
    uint64_t start = unit_space_pos(&table->rows[run.first], in->offset) / unit;
    uint64_t stop = unit_space_pos(&table->rows[run.last], run.end) / unit + 1;
    *out = Range{static_cast<uint32_t>(start), static_cast<uint32_t>(stop - start)};
    return 0;
}

int32_t bt_piece_span(const BtSubFileTable* table, uint32_t piece, BtSpan* out)
{
    if (piece >= table->piece_count)
        return BT_ERR_INVALID_SUB_FILE;
    out->offset = uint64_t{piece} * table->piece_length;
    out->length = piece + 1 == table->piece_count ? table->last_piece_length : table->piece_length;
    return 0;
}

int32_t bt_piece_to_range(const BtSubFileTable* table, uint32_t piece, Range* out)
{
    BtSpan span{};
    int32_t rc = bt_piece_span(table, piece, &span);
    // A piece across a sub-file boundary can touch more units than its length suggests, and
    // neighbouring pieces can share a unit.
    return rc != 0 ? rc : bt_span_to_units(table, &span, out);
}

int32_t bt_range_pieces(const BtSubFileTable* table, const Range* in, uint32_t* first, uint32_t* last)
{
    BtSpan span{};
    int32_t rc = bt_range_to_file_span(table, in, &span);
    if (rc != 0)
        return rc;
    // Padding is already out of the span, so it can't pull in a piece the range holds no byte of.
    if (span.length == 0)
        return BT_ERR_EMPTY_RANGE;
    span_pieces(table, span.offset, span.length, first, last);
    return 0;
}

int32_t bt_range_split(const BtSubFileTable* table, const Range* in,
                       int32_t (*visit)(void* context, uint32_t index, const Range* part), void* context)
{
    RowRun run{};
    int32_t rc = range_rows(table, in, &run);
    if (rc != 0)
        return rc;
    for (uint32_t j = run.first; j <= run.last; ++j) {
        const BtSubFileRow* r = &table->rows[j];
        uint64_t from = 0;
        uint64_t to = 0;
        if (!overlap(r->first_unit, row_end_unit(r), in->first, run.end, &from, &to))
            continue;
        // The part stays in torrent units; a visitor that wants sub-file units must convert it
        // with bt_range_to_sub_file.
        Range part{static_cast<uint32_t>(from), static_cast<uint32_t>(to - from)};
        rc = visit(context, r->index, &part);
        if (rc != 0)
            return rc;
    }
    return 0;
}

int32_t bt_span_split(const BtSubFileTable* table, const BtSpan* in, List* out)
{
    RowRun run{};
    int32_t rc = span_rows(table, in, &run);
    if (rc != 0)
        return rc;
    uint64_t unit = unit_bytes();
    for (uint32_t j = run.first; j <= run.last; ++j) {
        const BtSubFileRow* r = &table->rows[j];
        uint64_t from = 0;
        uint64_t to = 0;
        if (r->size == 0 || !overlap(r->offset, r->offset + r->size, in->offset, run.end + 1, &from, &to))
            continue;
        BtPart* part = nullptr;
        rc = pool_new(&part);
        if (rc == 0) {
            // The list owns the part once it is pushed. A part that could not be pushed is freed
            // here, and bt_parts_free then takes the earlier ones.
            rc = list_push_back(out, part);
            if (rc != 0)
                pool_free(part);
        }
        if (rc != 0) {
            bt_parts_free(out);
            return rc;
        }
        uint64_t local = from - r->offset;
        uint64_t local_end = to - r->offset;
        // Units are counted within the sub-file and rounded outwards, while the byte counts stay
        // exact. For local bytes 38 and 39 with a 16-byte unit, the part has next_unit 2,
        // units_left 1, next_offset 38 and hash_left 2.
        uint64_t first_unit = local / unit;
        uint64_t end_unit = (local_end + unit - 1) / unit;
        part->index = r->index;
        part->next_unit = static_cast<uint32_t>(first_unit);
        part->units_left = static_cast<uint32_t>(end_unit - first_unit);
        part->next_offset = local;
        part->hash_left = to - from;
        part->read_left = static_cast<uint32_t>(to - from);
        part->not_selected = r->selected != 0 ? 0 : 1;
    }
    return 0;
}

void bt_parts_free(List* parts)
{
    // Each part is taken off the list before it is freed, so the list never holds a freed pointer
    // and can be filled again.
    while (list_size(parts) != 0) {
        void* part = nullptr;
        list_pop_front(parts, &part);
        pool_free(part);
    }
}
