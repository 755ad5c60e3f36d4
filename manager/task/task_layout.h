// The stored layouts of a manager task: the 80-byte info block, the 32-byte BT sub-file record,
// the user-data blob with its resource elements, the lookup key, and the record image the task
// store keeps (head, info block, variable parts). Everything is little-endian and written and
// read field by field; the in-memory records below carry no pointers into stored bytes.
//
// Variable parts of a record, in file order, each exactly as long as the info block says
// (texts without their terminators; a part of length 0 takes no bytes):
//   URL, content-id and ed2k kinds: folder, file name, URL, referer, user data, then the 20-byte
//     content id when QVM_FLAG_CID_KNOWN is set;
//   BT: folder, file name, seed path, user data, the selected indices (u16 each), then one
//     BtSubFileRecord per selected file.
#pragma once

#include "manager/qvm_records.h"

#include <cstddef>
#include <cstdint>

constexpr size_t TASK_KEY_BYTES = 20;
constexpr size_t TASK_INFO_BYTES = 80;
constexpr size_t BT_SUB_FILE_BYTES = 32;
constexpr size_t TASK_RECORD_HEAD = 8;                                // live, CRC, length L
constexpr size_t TASK_RECORD_FIXED = TASK_RECORD_HEAD + TASK_INFO_BYTES;
constexpr size_t TASK_USER_DATA_HEAD = 8;                             // {0, 0xFFFF, 0, count}
constexpr size_t TASK_ELEMENT_HEAD = 4;                               // {type, length}
constexpr size_t TASK_RESOURCE_HEAD = 40;
constexpr uint16_t TASK_ELEMENT_USER = 0;      // the creator's user data (first element)
constexpr uint16_t TASK_ELEMENT_RESOURCE = 1;  // an extra server resource
constexpr uint16_t TASK_ELEMENT_RESOURCE_OLD = 2;  // read as a resource, never written
constexpr uint32_t TASK_SCHEME_TEXT_MAX = 511;     // URL, referer and seed path read back at most

// The lookup key: URL kinds {u32 length, u32 ELF hash, u32 byte sum, 8 zero bytes}; content-id
// kinds the 20-byte id; BT the info hash.
struct TaskKey {
    uint8_t bytes[TASK_KEY_BYTES];
};

// The part of a task that is always in memory and that the store writes as it is (80 bytes).
struct TaskInfoBlock {
    uint32_t task_id;
    uint32_t flags;              // QVM_FLAG_*: kind in bits 0-3, stored state in bits 4-7, the rest
    uint8_t folder_length;
    uint8_t name_length;
    uint16_t url_length;         // URL and ed2k kinds: the URL; BT: number of selected sub-files
    uint16_t referer_length;     // URL and ed2k kinds: the referer; BT: the seed path
    uint16_t zero14;             // 0
    uint32_t user_data_length;   // the whole blob, its head included
    TaskKey key;
    uint64_t file_size;          // BT: the selected sub-files' sizes added up
    uint64_t downloaded;
    uint32_t start_time;         // first start, seconds since 1970; 0 before
    uint32_t stop_time;          // last stop or failure; 0 while running
    uint32_t error_code;         // last error; 0 after a successful start
    uint32_t bt_file_count;      // BT: files in the torrent; 0 otherwise
    uint32_t name_key;           // CRC of folder+name (low half), ELF hash of name (high); 0 for BT
    uint32_t zero76;             // 0
};
static_assert(sizeof(TaskInfoBlock) == TASK_INFO_BYTES, "info block: 80 bytes in memory as in the store");

// One selected sub-file of a BT task as the store keeps it (32 bytes).
struct BtSubFileRecord {
    uint16_t file_index;     // index in the torrent
    uint16_t status;         // last reported: 0 not started, 1 downloading, 2 and above ended (3 failed)
    uint32_t zero4;
    uint64_t file_size;
    uint64_t downloaded;
    uint32_t error_code;     // status 3
    uint32_t zero28;
};
static_assert(sizeof(BtSubFileRecord) == BT_SUB_FILE_BYTES, "sub-file record: 32 bytes");

// A task whose variable parts are in memory (QVM_FLAG_PARTS_IN_MEMORY). The info block comes
// first, so that a task's info pointer may point at either form. Texts are NUL-terminated copies
// whose lengths stand in the info block; every pointer is null when its part is empty.
struct TaskFullRecord {
    TaskInfoBlock info;
    char* folder;
    char* name;
    char* url;                    // URL and ed2k kinds
    char* referer;                // URL and ed2k kinds
    char* seed_path;              // BT
    uint8_t* user_data;           // the whole blob
    uint16_t* file_indices;       // BT: selected indices, ascending
    BtSubFileRecord* sub_files;   // BT: one per selected index, same order
    uint8_t cid[TASK_KEY_BYTES];  // URL and content-id kinds with QVM_FLAG_CID_KNOWN
};
static_assert(offsetof(TaskFullRecord, info) == 0, "the info block heads the full record");

// The variable parts in file order; which of them a kind has is task_layout_part_length's.
enum TaskPart : uint32_t {
    TASK_PART_FOLDER,
    TASK_PART_NAME,
    TASK_PART_URL,        // URL kinds: the URL
    TASK_PART_REFERER,    // URL kinds: the referer
    TASK_PART_SEED,       // BT: the seed path
    TASK_PART_USER_DATA,
    TASK_PART_INDICES,    // BT
    TASK_PART_SUB_FILES,  // BT
    TASK_PART_CID,        // URL kinds with QVM_FLAG_CID_KNOWN
    TASK_PART_COUNT
};

// The head of an extra server resource as stored: the resource kind, then the caller's record
// word for word with its three pointer words written as zero fillers.
struct TaskResourceHead {
    uint32_t resource_kind;    // 0: server URL
    uint32_t file_index;       // BT: the sub-file; other kinds 0xFFFFFFFF
    uint32_t spare;
    uint32_t url_length;
    uint32_t referer_length;
    uint32_t cookie_length;    // "Cookie:" included when the manager added it
};

inline uint32_t task_kind(const TaskInfoBlock* info)
{
    return info->flags & QVM_FLAG_KIND_MASK;
}
// Whether the record of the block's kind has the BT parts (seed path, selection, sub-file records)
// in place of the URL, referer and content id: the kind's sub_files (manager/task/task_kind.h).
bool task_is_bt(const TaskInfoBlock* info);

// ---- Info block and sub-file records ---------------------------------------------------------------
void task_layout_put_info(uint8_t out[TASK_INFO_BYTES], const TaskInfoBlock* info);
void task_layout_get_info(const uint8_t in[TASK_INFO_BYTES], TaskInfoBlock* info);
void task_layout_put_sub_file(uint8_t out[BT_SUB_FILE_BYTES], const BtSubFileRecord* r);
void task_layout_get_sub_file(const uint8_t in[BT_SUB_FILE_BYTES], BtSubFileRecord* r);

// ---- Record images ---------------------------------------------------------------------------------
// Bytes of one variable part as the info block gives them.
uint64_t task_layout_part_length(const TaskInfoBlock* info, TaskPart part);
// Offset of a part from the record's start (after the head and the info block).
uint64_t task_layout_part_offset(const TaskInfoBlock* info, TaskPart part);
// L: 80 plus every part.
uint64_t task_layout_record_length(const TaskInfoBlock* info);
// The whole record's size (8 + L) from its first 88 bytes; false when its length word and the
// info block's part lengths disagree.
bool task_layout_record_size(const uint8_t* fixed, uint64_t* size);
// The record's CRC-16/X.25: over the info block and the parts.
uint16_t task_layout_record_crc(const uint8_t* record, size_t size);
// Writes the image of a full record (live and CRC left 0) into out, which holds
// 8 + task_layout_record_length(&r->info) bytes.
void task_layout_put_record(uint8_t* out, const TaskFullRecord* r);
// The text parts of a stored record fit the readers' buffers (255 for folder and name,
// TASK_SCHEME_TEXT_MAX for URL, referer and seed path).
bool task_layout_readable(const TaskInfoBlock* info);

// ---- User data -------------------------------------------------------------------------------------
// Bytes of a blob holding one type-0 element of n bytes.
inline size_t task_layout_user_blob_size(size_t n)
{
    return TASK_USER_DATA_HEAD + TASK_ELEMENT_HEAD + n;
}
// A blob of one type-0 element: head {0, 0xFFFF, 0, 1}, element {0, n}, the bytes.
void task_layout_put_user_blob(uint8_t* out, const void* data, uint16_t n);
// The first element's bytes: INVALID_USER_DATA unless the blob is longer than 12 bytes, its head
// reads {0, 0xFFFF, any, nonzero count} and its first element is of type 0 with bytes.
int32_t task_layout_user_data_text(const uint8_t* blob, size_t length, const uint8_t** text, size_t* text_length);
// Whether a blob's head is valid with a nonzero element count.
bool task_layout_user_blob_valid(const uint8_t* blob, size_t length);
// The element count of a valid blob.
uint16_t task_layout_user_blob_count(const uint8_t* blob);
void task_layout_set_user_blob_count(uint8_t* blob, uint16_t count);
// Element i at *at (from the blob's start): its type, and its bytes' offset and length. false
// when the element is missing or runs past the blob.
struct TaskElement {
    uint16_t type;
    size_t offset;   // of its bytes, after the 4-byte element head
    size_t length;
};
bool task_layout_element(const uint8_t* blob, size_t length, size_t* at, TaskElement* out);

// ---- Resource elements -----------------------------------------------------------------------------
// Bytes of a resource element's body (head, URL, referer, cookie).
inline size_t task_layout_resource_size(const TaskResourceHead* h)
{
    return TASK_RESOURCE_HEAD + size_t{h->url_length} + h->referer_length + h->cookie_length;
}
void task_layout_put_resource_head(uint8_t out[TASK_RESOURCE_HEAD], const TaskResourceHead* h);
void task_layout_get_resource_head(const uint8_t in[TASK_RESOURCE_HEAD], TaskResourceHead* h);
