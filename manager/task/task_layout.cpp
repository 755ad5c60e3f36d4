/*
 * Turns task records, user-data blobs and resource heads into flat byte images and back, field by
 * field, so that struct padding never reaches the image. The info block comes first in importance:
 * its lengths, flags and kind decide which variable parts a record has, and the part length,
 * offset, record size and record writer all derive from that one calculation. A record is
 * therefore sized from its info block before its buffer is filled. The functions keep no state and
 * allocate nothing; the caller owns and sizes each buffer. The user-data side instead walks typed
 * elements, checking each against the length of the blob.
 */
#include "manager/task/task_layout.h"

#include "base/containers/byte_buffer.h"
#include "base/hash/crc16.h"
#include "manager/manager_status.h"
#include "manager/task/task_kind.h"

#include <cstring>

namespace {

// Writers over a region the caller sized: the byte-buffer calls cannot run short there.
struct LayoutWriter {
    // The next byte to write and the room behind it; the two must move together, also where a
    // caller steps over bytes that another writer has filled.
    uint8_t* cursor;
    int32_t left;
    void u8(uint8_t v) { (void)buffer_set_u8(&cursor, &left, v); }
    void u16(uint16_t v) { (void)buffer_set_u16(&cursor, &left, v); }
    void u32(uint32_t v) { (void)buffer_set_u32(&cursor, &left, v); }
    void u64(uint64_t v) { (void)buffer_set_u64(&cursor, &left, v); }
    void bytes(const void* p, size_t n) { (void)buffer_set_bytes(&cursor, &left, p, n); }
};

// Mirror of the writer. Each value starts at zero because the result of the buffer call is
// dropped, so the caller must supply the whole fixed-size region.
struct LayoutReader {
    const uint8_t* cursor;
    int32_t left;
    uint8_t u8()
    {
        uint8_t v = 0;
        (void)buffer_get_u8(&cursor, &left, &v);
        return v;
    }
    uint16_t u16()
    {
        uint16_t v = 0;
        (void)buffer_get_u16(&cursor, &left, &v);
        return v;
    }
    uint32_t u32()
    {
        uint32_t v = 0;
        (void)buffer_get_u32(&cursor, &left, &v);
        return v;
    }
    uint64_t u64()
    {
        uint64_t v = 0;
        (void)buffer_get_u64(&cursor, &left, &v);
        return v;
    }
    void bytes(void* p, size_t n) { (void)buffer_get_bytes(&cursor, &left, p, n); }
};

uint16_t get_u16(const uint8_t* p)
{
    // Low byte first, for example 34 12 reads as 0x1234; going by bytes also allows an odd address
    // inside a blob.
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

void put_u16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Copies a part that may be absent (null with length 0).
void put_part(LayoutWriter* w, const void* p, uint64_t n)
{
    if (n > 0)
        w->bytes(p, static_cast<size_t>(n));
}

}  // namespace

// ---- Info block and sub-file records ---------------------------------------------------------------

void task_layout_put_info(uint8_t out[TASK_INFO_BYTES], const TaskInfoBlock* info)
{
    // The order of these calls is the format, and task_layout_get_info must read in the same
    // order. The fields take 20 bytes before the key and 40 after it.
    LayoutWriter w{out, static_cast<int32_t>(TASK_INFO_BYTES)};
    w.u32(info->task_id);
    w.u32(info->flags);
    w.u8(info->folder_length);
    w.u8(info->name_length);
    w.u16(info->url_length);
    w.u16(info->referer_length);
    w.u16(info->zero14);
    w.u32(info->user_data_length);
    w.bytes(info->key.bytes, TASK_KEY_BYTES);
    w.u64(info->file_size);
    w.u64(info->downloaded);
    w.u32(info->start_time);
    w.u32(info->stop_time);
    w.u32(info->error_code);
    w.u32(info->bt_file_count);
    w.u32(info->name_key);
    w.u32(info->zero76);
}

void task_layout_get_info(const uint8_t in[TASK_INFO_BYTES], TaskInfoBlock* info)
{
    LayoutReader r{in, static_cast<int32_t>(TASK_INFO_BYTES)};
    info->task_id = r.u32();
    info->flags = r.u32();
    info->folder_length = r.u8();
    info->name_length = r.u8();
    info->url_length = r.u16();
    info->referer_length = r.u16();
    info->zero14 = r.u16();
    info->user_data_length = r.u32();
    r.bytes(info->key.bytes, TASK_KEY_BYTES);
    info->file_size = r.u64();
    info->downloaded = r.u64();
    info->start_time = r.u32();
    info->stop_time = r.u32();
    info->error_code = r.u32();
    info->bt_file_count = r.u32();
    info->name_key = r.u32();
    info->zero76 = r.u32();
}

void task_layout_put_sub_file(uint8_t out[BT_SUB_FILE_BYTES], const BtSubFileRecord* rec)
{
    // One sub-file record takes 2+2+4+8+8+4+4 = 32 bytes; task_layout_get_sub_file must follow the
    // same order.
    LayoutWriter w{out, static_cast<int32_t>(BT_SUB_FILE_BYTES)};
    w.u16(rec->file_index);
    w.u16(rec->status);
    w.u32(rec->zero4);
    w.u64(rec->file_size);
    w.u64(rec->downloaded);
    w.u32(rec->error_code);
    w.u32(rec->zero28);
}

void task_layout_get_sub_file(const uint8_t in[BT_SUB_FILE_BYTES], BtSubFileRecord* rec)
{
    LayoutReader r{in, static_cast<int32_t>(BT_SUB_FILE_BYTES)};
    rec->file_index = r.u16();
    rec->status = r.u16();
    rec->zero4 = r.u32();
    rec->file_size = r.u64();
    rec->downloaded = r.u64();
    rec->error_code = r.u32();
    rec->zero28 = r.u32();
}

// ---- Record images ---------------------------------------------------------------------------------

uint64_t task_layout_part_length(const TaskInfoBlock* info, TaskPart part)
{
    // The kind changes the meaning of two fields: for a BT task url_length is the number of
    // selected sub-files and referer_length is the length of the seed path. Reading them as text
    // lengths there would misplace the parts that follow.
    bool bt = task_is_bt(info);
    switch (part) {
    case TASK_PART_FOLDER:
        return info->folder_length;
    case TASK_PART_NAME:
        return info->name_length;
    case TASK_PART_URL:
        return bt ? 0 : info->url_length;
    case TASK_PART_REFERER:
        return bt ? 0 : info->referer_length;
    case TASK_PART_SEED:
        return bt ? info->referer_length : 0;
    case TASK_PART_USER_DATA:
        return info->user_data_length;
    case TASK_PART_INDICES:
        // Widened to 64 bits before multiplying. With url_length 3 the indices take 6 bytes and
        // the sub-file records 96.
        return bt ? 2ull * info->url_length : 0;
    case TASK_PART_SUB_FILES:
        return bt ? uint64_t{BT_SUB_FILE_BYTES} * info->url_length : 0;
    case TASK_PART_CID:
        // The content id has no length field; the flag alone says whether it is in the image, so
        // flag and record size must change together.
        return !bt && (info->flags & QVM_FLAG_CID_KNOWN) ? TASK_KEY_BYTES : 0;
    case TASK_PART_COUNT:
        break;
    }
    return 0;
}

uint64_t task_layout_part_offset(const TaskInfoBlock* info, TaskPart part)
{
    // Sums the parts in front of the wanted one, so the enumerator order of TaskPart is the order
    // in the image. Passing TASK_PART_COUNT gives the end of the record.
    uint64_t at = TASK_RECORD_FIXED;
    for (uint32_t p = 0; p < part; ++p)
        at += task_layout_part_length(info, static_cast<TaskPart>(p));
    return at;
}

uint64_t task_layout_record_length(const TaskInfoBlock* info)
{
    // The stored length leaves out the head that carries it, but counts the info block.
    return task_layout_part_offset(info, TASK_PART_COUNT) - TASK_RECORD_HEAD;
}

bool task_layout_record_size(const uint8_t* fixed, uint64_t* size)
{
    // Needs only the fixed front of a record, so a reader can learn the full size before it
    // fetches the variable parts.
    TaskInfoBlock info{};
    task_layout_get_info(fixed + TASK_RECORD_HEAD, &info);
    uint32_t length = static_cast<uint32_t>(fixed[4]) | (static_cast<uint32_t>(fixed[5]) << 8) |
                      (static_cast<uint32_t>(fixed[6]) << 16) | (static_cast<uint32_t>(fixed[7]) << 24);
    // The stored length must agree with the one derived from the info block. On a mismatch the
    // size is left untouched.
    if (length != task_layout_record_length(&info))
        return false;
    *size = TASK_RECORD_HEAD + uint64_t{length};
    return true;
}

uint16_t task_layout_record_crc(const uint8_t* record, size_t size)
{
    // The head is skipped, so the live mark and the CRC field can be written without changing the
    // sum. The size must be at least TASK_RECORD_HEAD, or the subtraction wraps.
    return crc16_final(crc16_update(CRC16_INITIAL, record + TASK_RECORD_HEAD, size - TASK_RECORD_HEAD));
}

void task_layout_put_record(uint8_t* out, const TaskFullRecord* r)
{
    const TaskInfoBlock* info = &r->info;
    uint64_t length = task_layout_record_length(info);
    // The caller's buffer must hold the head plus this length, the same total that
    // task_layout_record_size reports.
    LayoutWriter w{out, static_cast<int32_t>(TASK_RECORD_HEAD + length)};
    w.u16(0);  // live: the store's
    w.u16(0);  // CRC: the store's
    w.u32(static_cast<uint32_t>(length));
    task_layout_put_info(w.cursor, info);
    // task_layout_put_info writes through its own cursor, so this one is moved past the block by
    // hand.
    w.cursor += TASK_INFO_BYTES;
    w.left -= static_cast<int32_t>(TASK_INFO_BYTES);
    // The parts from here on must follow the TaskPart order, or task_layout_part_offset would
    // point into the wrong part. A part with a nonzero length needs a valid pointer.
    put_part(&w, r->folder, task_layout_part_length(info, TASK_PART_FOLDER));
    put_part(&w, r->name, task_layout_part_length(info, TASK_PART_NAME));
    put_part(&w, r->url, task_layout_part_length(info, TASK_PART_URL));
    put_part(&w, r->referer, task_layout_part_length(info, TASK_PART_REFERER));
    put_part(&w, r->seed_path, task_layout_part_length(info, TASK_PART_SEED));
    put_part(&w, r->user_data, task_layout_part_length(info, TASK_PART_USER_DATA));
    if (task_is_bt(info)) {
        // All indices come first, then all sub-file records; the two arrays are not interleaved,
        // and both must hold url_length entries.
        for (uint16_t i = 0; i < info->url_length; ++i)
            w.u16(r->file_indices[i]);
        for (uint16_t i = 0; i < info->url_length; ++i) {
            task_layout_put_sub_file(w.cursor, &r->sub_files[i]);
            w.cursor += BT_SUB_FILE_BYTES;
            w.left -= static_cast<int32_t>(BT_SUB_FILE_BYTES);
        }
    }
    put_part(&w, r->cid, task_layout_part_length(info, TASK_PART_CID));
}

bool task_layout_readable(const TaskInfoBlock* info)
{
    // Folder and name need no test here, as their lengths are single bytes. An unknown kind is
    // measured as a non-BT record and then refused by the last test.
    return task_layout_part_length(info, TASK_PART_URL) <= TASK_SCHEME_TEXT_MAX &&
           task_layout_part_length(info, TASK_PART_REFERER) <= TASK_SCHEME_TEXT_MAX &&
           task_layout_part_length(info, TASK_PART_SEED) <= TASK_SCHEME_TEXT_MAX && task_kind_known(task_kind(info));
}

// ---- User data -------------------------------------------------------------------------------------

void task_layout_put_user_blob(uint8_t* out, const void* data, uint16_t n)
{
    // Writes an 8-byte head with an element count of 1, then one element of type, length and
    // payload; 5 bytes of data give a blob of 8+4+5 = 17 bytes.
    LayoutWriter w{out, static_cast<int32_t>(task_layout_user_blob_size(n))};
    w.u16(0);
    w.u16(0xFFFF);
    w.u16(0);
    w.u16(1);
    w.u16(TASK_ELEMENT_USER);
    w.u16(n);
    w.bytes(data, n);
}

bool task_layout_user_blob_valid(const uint8_t* blob, size_t length)
{
    // The length is tested before any word is read. The word at offset 4 is not checked, and a
    // count of zero makes the blob invalid.
    return blob && length >= TASK_USER_DATA_HEAD && get_u16(blob) == 0 && get_u16(blob + 2) == 0xFFFF &&
           get_u16(blob + 6) != 0;
}

uint16_t task_layout_user_blob_count(const uint8_t* blob)
{
    // Reads without a length check, so the blob must have passed task_layout_user_blob_valid
    // first.
    return get_u16(blob + 6);
}

void task_layout_set_user_blob_count(uint8_t* blob, uint16_t count)
{
    // Changes only the count; adding or removing the elements to match is up to the caller.
    put_u16(blob + 6, count);
}

bool task_layout_element(const uint8_t* blob, size_t length, size_t* at, TaskElement* out)
{
    // The first test keeps the unsigned subtraction from wrapping when the position is already
    // past the end.
    if (*at > length || length - *at < TASK_ELEMENT_HEAD)
        return false;
    uint16_t type = get_u16(blob + *at);
    uint16_t n = get_u16(blob + *at + 2);
    // The payload must fit in what remains. In a 17-byte blob read from position 8, 17-8-4 leaves
    // 5, so a length of 5 passes and 6 fails. The position moves only on success, which lets a
    // caller loop until false.
    if (length - *at - TASK_ELEMENT_HEAD < n)
        return false;
    *out = TaskElement{type, *at + TASK_ELEMENT_HEAD, n};
    *at += TASK_ELEMENT_HEAD + n;
    return true;
}

int32_t task_layout_user_data_text(const uint8_t* blob, size_t length, const uint8_t** text, size_t* text_length)
{
    // With nothing beyond the two heads there can be no text, hence the inclusive comparison.
    if (length <= TASK_USER_DATA_HEAD + TASK_ELEMENT_HEAD || !task_layout_user_blob_valid(blob, length))
        return INVALID_USER_DATA;
    size_t at = TASK_USER_DATA_HEAD;
    TaskElement e{};
    // Only the first element is looked at; it must be a nonempty user element. The text returned
    // points into the blob, carries its own length and lives no longer than the blob.
    if (!task_layout_element(blob, length, &at, &e) || e.type != TASK_ELEMENT_USER || e.length == 0)
        return INVALID_USER_DATA;
    *text = blob + e.offset;
    *text_length = e.length;
    return VZ_OK;
}

// ---- Resource elements -----------------------------------------------------------------------------

void task_layout_put_resource_head(uint8_t out[TASK_RESOURCE_HEAD], const TaskResourceHead* h)
{
    // Ten 32-bit words, 40 bytes in all. The pointer words are written as zero, since an address
    // means nothing once the image leaves the process.
    LayoutWriter w{out, static_cast<int32_t>(TASK_RESOURCE_HEAD)};
    w.u32(h->resource_kind);
    w.u32(h->file_index);
    w.u32(h->spare);
    w.u32(0);  // the URL pointer word: rebuilt from the lengths on read
    w.u32(h->url_length);
    w.u32(0);  // the referer pointer word
    w.u32(h->referer_length);
    w.u32(0);  // the cookie pointer word
    w.u32(h->cookie_length);
    w.u32(0);
}

void task_layout_get_resource_head(const uint8_t in[TASK_RESOURCE_HEAD], TaskResourceHead* h)
{
    // The pointer words are read and dropped only to keep the later fields in place: url_length
    // sits at offset 16, referer_length at 24 and cookie_length at 32. The last word is not read.
    LayoutReader r{in, static_cast<int32_t>(TASK_RESOURCE_HEAD)};
    h->resource_kind = r.u32();
    h->file_index = r.u32();
    h->spare = r.u32();
    (void)r.u32();
    h->url_length = r.u32();
    (void)r.u32();
    h->referer_length = r.u32();
    (void)r.u32();
    h->cookie_length = r.u32();
}
