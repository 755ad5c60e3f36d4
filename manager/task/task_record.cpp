/*
 * Builds, names, indexes and frees the manager's task records, and reads or changes a task's
 * fields afterwards. task_record_build hands the request to its kind's builder, which refuses a
 * key already present, gathers the parts in a full record and frees them if a step fails; entering
 * the key with task_record_add_key is a separate step. The key maps and hooks live in g_rec, so
 * task_record_init must run before builds and lookups. Getters prefer the full record in memory
 * and fall back to hooks or the store, while setters change memory, set dirty bits and report the
 * change.
 */
#include "manager/task/task_record.h"

#include "base/device/date_time.h"
#include "base/file/file.h"
#include "base/file/path.h"
#include "base/hash/crc16.h"
#include "base/memory/pool.h"
#include "base/text/number.h"
#include "base/text/string_hash.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/bt/torrent_status.h"
#include "engine/data_manager_status.h"
#include "engine/engine_status.h"
#include "manager/manager_status.h"
#include "manager/names/own_files.h"
#include "manager/seed/seed_reader.h"
#include "manager/store/task_store.h"
#include "manager/task/task_record_internal.h"
#include "manager/task/task_status.h"
#include "platform/vz_errno.h"

#include <cstring>
#include <string>

namespace task_record_detail {

// Shared by the whole module: the hooks, the engine table, the key maps and the ready mark that
// task_record_init sets.
RecordState g_rec;

uint32_t now_seconds()
{
    // Starts at 0, which is what the caller gets if the clock call writes nothing.
    uint32_t t = 0;
    (void)vz_get_time(&t);
    return t;
}

// Lowest byte first whatever the machine's own order: 0x11223344 is written as 44 33 22 11.
void put_u32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_u32(const uint8_t* p)
{
    // Each byte is widened before its shift; otherwise p[3] would be a signed int and a top byte
    // of 0x80 or more would run into the sign bit.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t get_u64(const uint8_t* p)
{
    // The low half comes first, matching the byte order of get_u32.
    return static_cast<uint64_t>(get_u32(p)) | (static_cast<uint64_t>(get_u32(p + 4)) << 32);
}

void changed(bool waiting)
{
    // The hook is optional, and hooks is null until task_record_init has run, so setters can call
    // this in either case.
    if (g_rec.hooks && g_rec.hooks->list_changed)
        g_rec.hooks->list_changed(waiting);
}

// A copy of n bytes with a terminator in a new pool block (null for n of 0).
int32_t copy_text(const char* text, size_t n, char** out)
{
    *out = nullptr;
    // An empty text counts as success with a null pointer, so callers must not take VZ_OK to mean
    // that a block exists.
    if (n == 0)
        return VZ_OK;
    void* block = nullptr;
    // The extra byte is for the terminator, as the source is given by length and need not end in a
    // NUL.
    int32_t rc = pool_alloc(n + 1, &block);
    if (rc != VZ_OK)
        return rc;
    memcpy(block, text, n);
    static_cast<char*>(block)[n] = '\0';
    *out = static_cast<char*>(block);
    return VZ_OK;
}

// Accepts null, so a half-built record can be released without checking which of its parts were
// made.
void free_block(void* p)
{
    if (p)
        (void)pool_free(p);
}

bool starts_with(const char* text, size_t n, const char* prefix)
{
    size_t k = strlen(prefix);
    // The length is compared first so that memcmp does not read past n bytes; the text needs no
    // terminator.
    return n >= k && memcmp(text, prefix, k) == 0;
}

// A file name the task may carry: not empty, no character the file-name check refuses, not a
// name that means a folder.
bool name_usable(const char* name, uint32_t length)
{
    if (!name || length == 0 || length > QVM_FILE_NAME_MAX)
        return false;
    // The checks below need a terminated string, while the name arrives as pointer and length, so
    // it is copied once the length is known to fit.
    char copy[QVM_FILE_NAME_MAX + 1];
    memcpy(copy, name, length);
    copy[length] = '\0';
    if (strlen(copy) != length)
        return false;  // a NUL inside
    return vz_is_valid_file_name(copy) == 1 && strcmp(copy, ".") != 0 && strcmp(copy, "..") != 0;
}

// folder + "/" (left out when the folder ends with one) + name + suffix, into out.
bool join_path(const char* folder, const char* name, const char* suffix, char* out, size_t size)
{
    size_t f = strlen(folder);
    size_t n = strlen(name);
    size_t s = strlen(suffix);
    // An empty folder also gets the slash, so "" and "a" give "/a".
    bool slash = f == 0 || folder[f - 1] != '/';
    // The last 1 is the terminator. "/a", "b" and ".kx" need 2 + 1 + 1 + 3 + 1 = 8 bytes; with
    // less room nothing is written to out.
    if (f + (slash ? 1 : 0) + n + s + 1 > size)
        return false;
    memcpy(out, folder, f);
    size_t at = f;
    if (slash)
        out[at++] = '/';
    memcpy(out + at, name, n);
    // s + 1 takes the suffix's own terminator along, which ends the whole path even when the
    // suffix is empty.
    memcpy(out + at + n, suffix, s + 1);
    return true;
}


// The user-data blob of the task (memory, else a new pool block read from the store; *owned
// says whether the caller frees it). Null without user data.
int32_t user_blob(ManagerTask* task, const uint8_t** blob, uint32_t* length, uint8_t** owned)
{
    *blob = nullptr;
    *length = 0;
    *owned = nullptr;
    if (!(task->info->flags & QVM_FLAG_HAS_USER_DATA) || task->info->user_data_length == 0)
        return VZ_OK;
    // With the full record in memory the blob stays the record's: *owned remains null and the
    // pointer is good only as long as the record is.
    if (TaskFullRecord* full = task_full_record(task)) {
        *blob = full->user_data;
        *length = full->info.user_data_length;
        return VZ_OK;
    }
    void* block = nullptr;
    int32_t rc = pool_alloc(task->info->user_data_length, &block);
    if (rc != VZ_OK)
        return rc;
    rc = task_ops(task)->read_user_data(task, static_cast<uint8_t*>(block), task->info->user_data_length);
    if (rc != VZ_OK) {
        // The outputs are still null here, so after a failed read the caller has nothing to free.
        free_block(block);
        return rc;
    }
    *owned = static_cast<uint8_t*>(block);
    *blob = *owned;
    *length = task->info->user_data_length;
    return VZ_OK;
}

const uint8_t* stored_cid(ManagerTask* task)
{
    // Without the flag there is no CID to return, so neither the record nor the store is asked.
    if ((task->info->flags & QVM_FLAG_CID_KNOWN) == 0)
        return nullptr;
    if (TaskFullRecord* full = task_full_record(task))
        return full->cid;
    return task_store_read_cid(task);
}

void free_cache(ManagerTask* task)
{
    if (!task->bt_cache)
        return;
    // The index array hangs off the cache block, so it has to go first. Clearing the pointer
    // afterwards lets a second call return at once.
    free_block(task->bt_cache->indices);
    free_block(task->bt_cache);
    task->bt_cache = nullptr;
}

}  // namespace task_record_detail

using namespace task_record_detail;

namespace {

// The maps hold addresses of key bytes as their keys, so ordering two entries means reading the
// bytes behind both addresses.
int32_t key_compare(uintptr_t a, uintptr_t b)
{
    return task_record_cid_compare(reinterpret_cast<const uint8_t*>(a), reinterpret_cast<const uint8_t*>(b));
}

Map* key_map(uint32_t kind)
{
    // Kinds of the same family share one map, so an equal key in another kind of that family
    // counts as a duplicate. A family outside the table has no map and gives null.
    TaskKeyFamily family = task_kind_ops(kind)->key_family;
    return family < TASK_KEY_FAMILY_COUNT ? &g_rec.keys.families[family] : nullptr;
}

// Without a selection, a BT task downloads every file above this size (bytes) whose name does not
// begin with the padding prefix, at most kMaxSelected of them.
constexpr uint64_t kSmallFileLimit = 5120;
constexpr const char kPaddingPrefix[] = "_____padding_file";
constexpr uint32_t kMaxSelected = 65535;

// A new full record, marked as holding its parts from the start so that freeing it on a failure
// frees the parts made so far too.
int32_t new_full_record(TaskFullRecord** out)
{
    // The empty record starts with null parts, which is what lets task_record_free_info run on it
    // after any step of a builder.
    void* block = nullptr;
    int32_t rc = pool_alloc(sizeof(TaskFullRecord), &block);
    if (rc != VZ_OK)
        return rc;
    *out = static_cast<TaskFullRecord*>(block);
    **out = TaskFullRecord{};
    (*out)->info.flags = QVM_FLAG_PARTS_IN_MEMORY;
    return VZ_OK;
}

// FOLDER_NOT_WRITABLE (traced with the system's cause) when no file can be made in the folder: a
// task there would only fail once its first bytes came, after the user was told it was made.
int32_t check_writable(const char* folder)
{
    int32_t rc = vz_check_folder_writable(folder);
    if (rc == VZ_OK)
        return VZ_OK;
    // The system's own code is traced here because the caller gets just one of two general codes.
    KV_TRACE(TRACE_TASK, "folder %s cannot be written: %s (%d)", folder, status_name(rc), rc);
    // A path that is not found is reported as a bad path, not as a folder that refuses writing.
    return rc == VZ_WIN_PATH_NOT_FOUND ? int32_t{INVALID_FILE_PATH} : int32_t{FOLDER_NOT_WRITABLE};
}

// The folder part: the request's, which must exist, or the download folder; either must take
// files once it exists.
int32_t take_folder(const QvmCreateTaskParam* param, TaskFullRecord* r)
{
    // The copied folder belongs to the record from the moment it is made, so the error returns
    // below leave its freeing to the builder.
    int32_t rc = VZ_OK;
    if (param->save_folder) {
        uint32_t n = param->save_folder_length;
        // A NUL inside would make the copied string end before the length the request gave, so
        // such a folder is refused.
        if (n == 0 || n > QVM_FOLDER_MAX || memchr(param->save_folder, '\0', n))
            return INVALID_FILE_PATH;
        rc = copy_text(param->save_folder, n, &r->folder);
        if (rc != VZ_OK)
            return rc;
        if (!vz_check_file_exist(r->folder))
            return INVALID_FILE_PATH;
    } else {
        // No folder in the request: the download folder is used, and a null or empty one is an
        // error.
        const char* path = g_rec.hooks->download_path();
        size_t n = path ? strlen(path) : 0;
        if (n == 0 || n > QVM_FOLDER_MAX)
            return INVALID_FILE_PATH;
        rc = copy_text(path, n, &r->folder);
        if (rc != VZ_OK)
            return rc;
    }
    // A download folder still to be made (the engine makes it) is not refused.
    if (vz_check_file_exist(r->folder) && (rc = check_writable(r->folder)) != VZ_OK)
        return rc;
    // Taken from the stored copy, so the length and the text in the record agree for both sources.
    r->info.folder_length = static_cast<uint8_t>(strlen(r->folder));
    return VZ_OK;
}

// The user-data part: one element of the caller's bytes.
int32_t take_user_data(const QvmCreateTaskParam* param, TaskFullRecord* r)
{
    // User data is optional: a null pointer or a length of 0 leaves the flag off and still
    // succeeds.
    if (!param->user_data || param->user_data_length == 0)
        return VZ_OK;
    // The length is passed on as 16 bits, so 65535 bytes is the most that can be described without
    // cutting it.
    if (param->user_data_length > 0xFFFF)
        return INVALID_USER_DATA;
    size_t n = task_layout_user_blob_size(param->user_data_length);
    void* block = nullptr;
    int32_t rc = pool_alloc(n, &block);
    if (rc != VZ_OK)
        return rc;
    r->user_data = static_cast<uint8_t*>(block);
    task_layout_put_user_blob(r->user_data, param->user_data, static_cast<uint16_t>(param->user_data_length));
    // This is the size of the whole blob, not of the caller's bytes. Readers size their buffers by
    // it.
    r->info.user_data_length = static_cast<uint32_t>(n);
    // Set once the blob is in place, because readers take this flag as the sign that user_data can
    // be used.
    r->info.flags |= QVM_FLAG_HAS_USER_DATA;
    return VZ_OK;
}

}  // namespace

// ---- Set-up ------------------------------------------------------------------------------------------

int32_t task_record_init(const TaskManagerHooks* hooks, const TaskEngineOps* engine)
{
    if (!hooks || !engine)
        return INVALID_ARGUMENT;
    // A second set-up starts with empty maps, so keys entered before it are no longer found.
    if (g_rec.ready)
        task_record_uninit();
    // Just the pointers are kept, so both tables must outlive the module's use of them.
    g_rec.hooks = hooks;
    g_rec.engine = engine;
    for (Map& m : g_rec.keys.families)
        map_init(&m, key_compare);
    g_rec.ready = true;
    return VZ_OK;
}

void task_record_uninit()
{
    if (!g_rec.ready)
        return;
    // Clearing the maps does not go through the task_record_free functions; tasks and their info
    // blocks have to be released separately.
    for (Map& m : g_rec.keys.families)
        (void)map_clear(&m);
    g_rec.ready = false;
}

// ---- Keys --------------------------------------------------------------------------------------------

int32_t task_record_cid_compare(const uint8_t* a, const uint8_t* b)
{
    // A null key sorts before a real one, so the byte loop below has two keys to read.
    if (!a)
        return -1;
    if (!b)
        return 1;
    // Byte order from the front, unsigned: 01 FF comes before 02 00 because the first differing
    // byte decides. The loop covers the full key, unused tail included.
    for (size_t i = 0; i < TASK_KEY_BYTES; ++i)
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    return 0;
}

int32_t task_record_url_key(const char* url, uint32_t length, TaskKey* key)
{
    uint32_t elf = 0;
    uint32_t sum = 0;
    // Both hashes must succeed before the key is touched, so a failure leaves the caller's key as
    // it was.
    if (!url || !key || string_hash_elf(url, length, &elf) != 0 || string_hash_sum(url, length, &sum) != 0)
        return INVALID_EIGENVALUE;
    *key = TaskKey{};
    // Length, then the two hashes, fill bytes 0 to 11. The rest was zeroed above, which matters
    // because the comparison reads all TASK_KEY_BYTES.
    put_u32(key->bytes, length);
    put_u32(key->bytes + 4, elf);
    put_u32(key->bytes + 8, sum);
    return VZ_OK;
}

int32_t task_record_cid_key(const char* hex, TaskKey* key)
{
    if (!hex || !key || id20_from_hex(hex, key->bytes) != 0)
        return INVALID_EIGENVALUE;
    return VZ_OK;
}

int32_t task_record_param_key(const QvmCreateTaskParam* param, TaskKey* key)
{
    // The kind's own table decides which request fields make the key; a kind without request_key
    // cannot be keyed from a request.
    const TaskKindOps* ops = task_kind_ops(param->kind);
    return ops->request_key ? ops->request_key(param, key) : int32_t{INVALID_TASK_TYPE};
}

int32_t task_record_name_key(const char* folder, uint32_t folder_length, const char* name, uint32_t name_length,
                             uint32_t* key)
{
    uint32_t elf = 0;
    if (!name || !key || string_hash_elf(name, name_length, &elf) != 0)
        return INVALID_FILE_NAME;
    // The checksum runs over the folder, when there is one, and then the name, so the same name in
    // two folders normally gets different keys.
    uint16_t crc = CRC16_INITIAL;
    if (folder && folder_length > 0)
        crc = crc16_update(crc, reinterpret_cast<const uint8_t*>(folder), folder_length);
    // The checksum fills the low half and the low 16 bits of the name's hash the high half: crc
    // 0x5678 and elf 0x0ABC1234 give 0x12345678.
    crc = crc16_final(crc16_update(crc, reinterpret_cast<const uint8_t*>(name), name_length));
    *key = crc | ((elf & 0xFFFF) << 16);
    return VZ_OK;
}

int32_t task_record_find_by_key(uint32_t kind, const TaskKey* key, uint32_t* task_id)
{
    // Returns 1 or 0, not a status code. A kind without a map counts as not found, and *task_id is
    // written just on a hit.
    Map* m = key_map(kind);
    if (!m || !key)
        return 0;
    void* found = nullptr;
    map_find(m, reinterpret_cast<uintptr_t>(key->bytes), &found);
    if (!found)
        return 0;
    if (task_id)
        *task_id = static_cast<ManagerTask*>(found)->info->task_id;
    return 1;
}

int32_t task_record_add_key(uint32_t kind, const TaskKey* key, ManagerTask* task)
{
    Map* m = key_map(kind);
    if (!m || !key)
        return INVALID_TASK_TYPE;
    // The map gets the address of the key bytes, not a copy. The key must therefore stay in place
    // and unchanged while the entry exists, as the key inside the task's own info block does.
    MapPair pair{reinterpret_cast<uintptr_t>(key->bytes), task};
    return map_insert(m, &pair);
}

void task_record_remove_key(uint32_t kind, ManagerTask* task)
{
    Map* m = key_map(kind);
    SetNode* node = nullptr;
    if (!m)
        return;
    // The search uses the key in the task's info, so this has to run before that key changes or
    // the info is freed, and with a kind of the family it was added under.
    map_find_node(m, reinterpret_cast<uintptr_t>(task->info->key.bytes), &node);
    // Only the task's own entry: another task's equal key stays.
    if (node && node != set_end(m) && map_pair_of(node)->value == task)
        (void)map_erase(m, node);
}

// ---- Names taken ---------------------------------------------------------------------------------------

namespace {

constexpr char kDataEnding[] = ".kx";
constexpr char kStateEnding[] = ".kx.cfg";
// Suffixes run from _1 to _9999; after that the search for a free name gives up.
constexpr uint32_t kMaxNumbering = 9999;

// A name asked for a task (null: one being made) in its folder, terminated.
struct NameCandidate {
    const ManagerTask* task;
    const char* folder;
    const char* name;
};

// The ending must be given in lower case, since just the text's letters A to Z are folded before
// comparing.
bool ends_with_ignoring_case(const std::string& text, const char* ending)
{
    size_t n = strlen(ending);
    // The text must be longer than the ending, so a name that is just ".kx" does not match and
    // cutting the ending off cannot leave an empty name.
    if (text.size() <= n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        char c = text[text.size() - n + i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != ending[i])
            return false;
    }
    return true;
}

// Whether another task's record holds the key of one of the names whose files meet the
// candidate's: the name, its ".kx" and ".kx.cfg" forms, and the name without such an ending.
bool record_names_it(const NameCandidate* c)
{
    std::string name = c->name;
    // For "a.kx" the list becomes "a.kx", "a.kx.kx", "a.kx.kx.cfg" and "a". Room for five is
    // enough, as at most one stripped form is added.
    std::string forms[5] = {name, name + kDataEnding, name + kStateEnding};
    size_t count = 3;
    if (ends_with_ignoring_case(name, kStateEnding))
        forms[count++] = name.substr(0, name.size() - strlen(kStateEnding));
    else if (ends_with_ignoring_case(name, kDataEnding))
        forms[count++] = name.substr(0, name.size() - strlen(kDataEnding));
    uint32_t folder_length = static_cast<uint32_t>(strlen(c->folder));
    for (size_t i = 0; i < count; ++i) {
        uint32_t key = 0;
        // A form whose key cannot be made is passed over, and the remaining forms still count.
        if (task_record_name_key(c->folder, folder_length, forms[i].c_str(), static_cast<uint32_t>(forms[i].size()),
                                 &key) != VZ_OK)
            continue;
        ManagerTask* holder = g_rec.hooks->name_key_holder(key);
        // The task's own record does not block its name. With a null task, for a record being
        // made, any holder does.
        if (holder != nullptr && holder != c->task)
            return true;
    }
    return false;
}

// A path that does not fit the buffer counts as no file there.
bool file_there(const NameCandidate* c)
{
    char path[VZ_PATH_SIZE * 2];
    return join_path(c->folder, c->name, "", path, sizeof path) && vz_check_file_exist(path);
}

// Looks for the state file beside the name: for "a.zip" it is "a.zip.kx.cfg".
bool state_file_there(const NameCandidate* c)
{
    char path[VZ_PATH_SIZE * 2];
    return join_path(c->folder, c->name, kStateEnding, path, sizeof path) && vz_check_file_exist(path);
}

// A row of the table below: a test and the reason to trace when it answers yes.
struct NameTakenRule {
    bool (*taken)(const NameCandidate* c);  // whether this rule takes the name
    const char* why;                        // what the trace says
};

// The manager's side of the engine's kNameRules (engine/name_claim.cpp): the engine knows the
// live downloads, the manager every record; a lone data file NAME.kx takes no name in either.
const NameTakenRule kNameTakenRules[] = {
    {record_names_it, "another task's record names it or one of its files"},  // records
    {file_there, "a file of that name is in the folder"},                     // finished file
    {state_file_there, "a state file of that name is in the folder"},         // paused download
};

}  // namespace

bool task_record_name_taken_for(const ManagerTask* task, const char* folder, const char* name, uint32_t length)
{
    // False here means that no rule was asked, not that the name can be used; callers check the
    // name itself beforehand.
    if (!folder || !name || length == 0 || length > QVM_FILE_NAME_MAX)
        return false;
    char text[QVM_FILE_NAME_MAX + 1];
    memcpy(text, name, length);
    text[length] = '\0';
    NameCandidate c{task, folder, text};
    // The first rule that matches ends the search and gives the traced reason. The record rule
    // exempts the task itself, but the two file rules look at the folder alone, so a task's own
    // file takes the name as well.
    for (const NameTakenRule& rule : kNameTakenRules) {
        if (rule.taken(&c)) {
            KV_TRACE(TRACE_TASK, "task %u: %s in %s is taken: %s", task ? task->info->task_id : 0, text, folder,
                     rule.why);
            return true;
        }
    }
    return false;
}

int32_t task_record_free_name_for(const ManagerTask* task, const char* folder, const char* name, uint32_t length,
                                  char* out, size_t size, uint32_t* out_length)
{
    if (!name || length == 0 || length > QVM_FILE_NAME_MAX)
        return FILE_ALREADY_EXIST;
    std::string whole(name, length);
    size_t dot = whole.rfind('.');
    // The number goes before the last dot: "a.tar.gz" becomes "a.tar_1.gz". A name without a dot,
    // or with its last dot in front, is all stem, so ".cfg" becomes ".cfg_1".
    std::string stem = dot == std::string::npos || dot == 0 ? whole : whole.substr(0, dot);
    std::string extension = whole.substr(stem.size());
    // Round 0 tries the name unchanged, so a free name comes back without a number.
    for (uint32_t n = 0; n <= kMaxNumbering; ++n) {
        std::string candidate = n == 0 ? whole : stem + "_" + std::to_string(n) + extension;
        // Later numbers are at least as long, so once a candidate does not fit there is no use in
        // trying on.
        if (candidate.size() > QVM_FILE_NAME_MAX || candidate.size() + 1 > size)
            return FILE_ALREADY_EXIST;
        if (task_record_name_taken_for(task, folder, candidate.c_str(), static_cast<uint32_t>(candidate.size())))
            continue;
        memcpy(out, candidate.c_str(), candidate.size() + 1);
        *out_length = static_cast<uint32_t>(candidate.size());
        return VZ_OK;
    }
    return FILE_ALREADY_EXIST;
}

// ---- Building and freeing ----------------------------------------------------------------------------

int32_t task_record_build_url_record(const QvmCreateTaskParam* param, TaskFullRecord** out)
{
    *out = nullptr;
    uint32_t kind = param->kind;
    const TaskKindOps* ops = task_kind_ops(kind);
    // Kinds without take_request cannot be built from a URL request.
    if (!ops->take_request)
        return INVALID_TASK_TYPE;
    TaskKey key{};
    int32_t rc = task_record_param_key(param, &key);
    if (rc != VZ_OK)
        return rc;
    // Checked before anything is allocated, so refusing a duplicate needs no clean-up.
    if (task_record_find_by_key(kind, &key, nullptr))
        return TASK_ALREADY_EXIST;
    TaskFullRecord* r = nullptr;
    rc = new_full_record(&r);
    if (rc != VZ_OK)
        return rc;
    TaskInfoBlock* info = &r->info;
    // Every error from here on must leave through this, since the record and the parts made so far
    // belong to this function until *out is set.
    auto fail = [&](int32_t code) {
        task_record_free_info(&r->info);
        return code;
    };
    rc = take_folder(param, r);
    if (rc != VZ_OK)
        return fail(rc);
    // File name: the request's (final), or for a kind that names itself the one the URL suggests.
    const char* name = param->file_name;
    uint32_t name_length = param->file_name_length;
    if (name) {
        if (!name_usable(name, name_length))
            return fail(INVALID_FILE_NAME);
        // The user chose this name, so it is marked as settled.
        info->flags |= QVM_FLAG_NAME_FINAL;
    } else {
        if (!ops->names_itself)
            return fail(INVALID_FILE_NAME);
        name = g_rec.hooks->file_name_from_url(param->url, param->url_length);
        if (!name)
            return fail(INVALID_URL);
        // The suggested name passes the same test as a given one, but a bad one is reported as a
        // URL error because the request held no name.
        name_length = static_cast<uint32_t>(strlen(name));
        if (!name_usable(name, name_length))
            return fail(INVALID_URL);
        // Without a final name the engine takes the one the server suggests, which could be a
        // name of the program's own files: in their folder the record's name is the download's.
        if (own_files_in_folder(r->folder))
            info->flags |= QVM_FLAG_NAME_FINAL;
    }
    // Never a name of the program's own files in their folder: the download gets another.
    char free_name[QVM_FILE_NAME_MAX + 1];
    // name_length is rewritten to the length of the name in free_name, and the steps below rely on
    // that new length.
    rc = own_files_free_name(r->folder, name, name_length, free_name, sizeof free_name, &name_length);
    if (rc != VZ_OK)
        return fail(rc);
    // A name the user gave is refused when taken; one the link suggests is numbered, as the
    // engine numbers a server's name.
    char numbered[QVM_FILE_NAME_MAX + 1];
    // The task is null because none exists yet, so any record holding the name counts.
    if (task_record_name_taken_for(nullptr, r->folder, free_name, name_length)) {
        if (param->file_name)
            return fail(FILE_ALREADY_EXIST);
        rc = task_record_free_name_for(nullptr, r->folder, free_name, name_length, numbered, sizeof numbered,
                                       &name_length);
        if (rc != VZ_OK)
            return fail(rc);
        name = numbered;
    } else {
        name = free_name;
    }
    // name points into a buffer on the stack at this point; the record needs its own copy before
    // the function returns.
    rc = copy_text(name, name_length, &r->name);
    if (rc != VZ_OK)
        return fail(rc);
    info->name_length = static_cast<uint8_t>(name_length);
    // Needs the final folder and the final name, after any renaming, or later lookups by name key
    // would miss this record.
    rc = task_record_name_key(r->folder, info->folder_length, r->name, name_length, &info->name_key);
    if (rc != VZ_OK)
        return fail(rc);
    rc = take_user_data(param, r);
    if (rc != VZ_OK)
        return fail(rc);
    // The kind's own step comes after the shared parts and can still fail, in which case the
    // folder, name and user data are freed with the record.
    rc = ops->take_request(param, r);
    if (rc != VZ_OK)
        return fail(rc);
    info->file_size = param->file_size;
    info->key = key;
    *out = r;
    return VZ_OK;
}

int32_t task_record_list_bt_files(const TorrentSeedInfo* seed, uint16_t* out, uint32_t* selected)
{
    *selected = 0;
    uint32_t n = 0;
    // The out array needs room for file_count entries. Listed indices stay below
    // BT_CACHE_FREE_INDEX, so that value does not appear among them.
    for (uint32_t i = 0; i < seed->file_count && i < BT_CACHE_FREE_INDEX && n < kMaxSelected; ++i) {
        const TorrentSeedFileInfo& f = seed->files[i];
        // A file of exactly 5120 bytes is left out and one of 5121 is taken. For sizes 9000, 5120
        // and 7000 with ordinary names the result is 0 and 2.
        if (f.size <= kSmallFileLimit || starts_with(f.name, f.name_length, kPaddingPrefix))
            continue;
        out[n++] = static_cast<uint16_t>(i);
    }
    *selected = n;
    // A torrent in which no file qualifies is an error, so without a selection in the request its
    // task is not made.
    return n == 0 ? int32_t{INVALID_FILE_NUM} : int32_t{VZ_OK};
}

int32_t task_record_build_bt_record(const QvmCreateTaskParam* param, TaskFullRecord** out)
{
    *out = nullptr;
    uint32_t seed_length = param->seed_path_length;
    // The path is given by length; it must fit the buffer below and hold no NUL, which would make
    // the parser open a shorter path.
    if (!param->seed_path || seed_length == 0 || seed_length > QVM_SEED_PATH_MAX ||
        memchr(param->seed_path, '\0', seed_length))
        return INVALID_SEED_FILE;
    char seed_path[QVM_SEED_PATH_MAX + 1];
    memcpy(seed_path, param->seed_path, seed_length);
    seed_path[seed_length] = '\0';
    // The hook is optional; without it the default mode is used to parse the seed.
    int32_t mode = g_rec.hooks->encoding_mode ? g_rec.hooks->encoding_mode() : kDefaultSeedMode;
    TorrentSeedInfo* seed = nullptr;
    int32_t rc = seed_reader_parse_file(seed_path, mode, &seed);
    if (rc != VZ_OK)
        return rc;
    TaskFullRecord* r = nullptr;
    // Every exit after parsing goes through here: the seed is freed on success too, so the record
    // must hold copies of whatever it keeps. The record is freed just on failure, and r is null
    // until it is made.
    auto finish = [&](int32_t code) {
        (void)seed_reader_free_info(seed);
        if (code != VZ_OK && r)
            task_record_free_info(&r->info);
        return code;
    };
    TaskKey key{};
    // The torrent's info hash is the key, so the same torrent from two different seed files is one
    // task.
    memcpy(key.bytes, seed->info_hash, TASK_KEY_BYTES);
    if (task_record_find_by_key(QVM_KIND_BT, &key, nullptr))
        return finish(TASK_ALREADY_EXIST);
    rc = new_full_record(&r);
    if (rc != VZ_OK)
        return finish(rc);
    TaskInfoBlock* info = &r->info;
    rc = take_folder(param, r);
    if (rc != VZ_OK)
        return finish(rc);
    // The name is the torrent's title, whatever the request says; the parser gives only titles
    // the file-name check accepts.
    if (!name_usable(seed->title, seed->title_length))
        return finish(INVALID_FILE_NAME);
    // The seed names the files the engine writes: a title that is a name of the program's own
    // files in their folder cannot be given another, so the task is refused.
    char title[QVM_FILE_NAME_MAX + 1];
    // The length was bounded by name_usable just above, so the title and its terminator fit.
    memcpy(title, seed->title, seed->title_length);
    title[seed->title_length] = '\0';
    if (own_files_taken(r->folder, title)) {
        KV_TRACE(TRACE_TASK, "BT task refused: its title %s is a name of the program's own files in %s", title,
                 r->folder);
        return finish(INVALID_FILE_NAME);
    }
    rc = copy_text(seed->title, seed->title_length, &r->name);
    if (rc != VZ_OK)
        return finish(rc);
    info->name_length = static_cast<uint8_t>(seed->title_length);
    // Unlike a URL task's name, this one is also marked confirmed from the start.
    info->flags |= QVM_FLAG_NAME_FINAL | QVM_FLAG_NAME_CONFIRMED;
    info->bt_file_count = seed->file_count;
    rc = take_user_data(param, r);
    if (rc == VZ_OK)
        rc = copy_text(seed_path, seed_length, &r->seed_path);
    if (rc != VZ_OK)
        return finish(rc);
    // For a BT record referer_length holds the length of the seed path.
    info->referer_length = static_cast<uint16_t>(seed_length);

    // The selection: the request's indices as stored, or every file worth downloading.
    uint32_t room = param->selected_files ? param->selected_count : seed->file_count;
    void* block = nullptr;
    // A request that gives a list of count 0 still gets one element here and is then refused by
    // the index check.
    rc = pool_alloc(sizeof(uint16_t) * (room == 0 ? 1 : room), &block);
    if (rc != VZ_OK)
        return finish(rc);
    r->file_indices = static_cast<uint16_t*>(block);
    uint32_t selected = 0;
    // Both ways fill file_indices in ascending order without duplicates, and both fail when
    // nothing is left, so selected is at least 1 from here on.
    rc = param->selected_files ? task_record_check_file_indices(param->selected_files, param->selected_count,
                                                                seed->file_count, r->file_indices, &selected)
                               : task_record_list_bt_files(seed, r->file_indices, &selected);
    if (rc != VZ_OK)
        return finish(rc);
    // For a BT record url_length holds the number of selected files; task_record_find_bt_file
    // reads it as the length of the index array.
    info->url_length = static_cast<uint16_t>(selected);
    rc = pool_alloc(sizeof(BtSubFileRecord) * selected, &block);
    if (rc != VZ_OK)
        return finish(rc);
    r->sub_files = static_cast<BtSubFileRecord*>(block);
    uint64_t total = 0;
    // sub_files follows the order of file_indices, so one position serves both arrays.
    for (uint32_t i = 0; i < selected; ++i) {
        uint16_t index = r->file_indices[i];
        r->sub_files[i] = BtSubFileRecord{};
        r->sub_files[i].file_index = index;
        r->sub_files[i].file_size = seed->files[index].size;
        total += seed->files[index].size;
    }
    // The task's size is that of the selected files, not of the torrent: 9000 and 7000 selected
    // give 16000.
    info->file_size = total;
    info->key = key;
    *out = r;
    return finish(VZ_OK);
}

int32_t task_record_build(const QvmCreateTaskParam* param, TaskFullRecord** out)
{
    if (!param || !out)
        return INVALID_ARGUMENT;
    *out = nullptr;
    const TaskKindOps* ops = task_kind_ops(param->kind);
    // A builder frees its own work on failure, so an error can be passed on directly.
    int32_t rc = ops->build_record ? ops->build_record(param, out) : int32_t{INVALID_TASK_TYPE};
    if (rc != VZ_OK)
        return rc;
    TaskInfoBlock* info = &(*out)->info;
    // The kind is written here for all builders. The other flags they set are kept, and the parts
    // mark stays on because freeing depends on it.
    info->flags = (info->flags & ~QVM_FLAG_KIND_MASK) | (param->kind & QVM_FLAG_KIND_MASK) | QVM_FLAG_PARTS_IN_MEMORY;
    if (param->creator_flags & QVM_CREATE_PLAY)
        info->flags |= QVM_FLAG_PLAY;
    return VZ_OK;
}

int32_t task_record_check_file_indices(const uint32_t* list, uint32_t count, uint32_t file_count, uint16_t* out,
                                       uint32_t* selected)
{
    *selected = 0;
    if (!list || count == 0)
        return BT_ERR_INVALID_FILE_INDEX;
    // The raw count is compared, duplicates included, so three indices for a torrent of two files
    // are refused even if two are equal.
    if (file_count == 0 || count > file_count)
        return INVALID_FILE_NUM;
    // Insertion into the ascending output, duplicates and out-of-range indices left out.
    uint32_t n = 0;
    // With file_count 5 the list 4, 1, 4, 3 grows as 4, then 1 4, skips the second 4 and ends as 1
    // 3 4, with 3 selected.
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t v = list[i];
        // Indices are stored in 16 bits, and 0xFFFF itself is left out too.
        if (v >= file_count || v >= 0xFFFF)
            continue;
        uint32_t at = n;
        // Walks back past larger entries; the entry before the stopping place is then either
        // equal, a duplicate, or smaller.
        while (at > 0 && out[at - 1] > v)
            --at;
        if (at > 0 && out[at - 1] == v)
            continue;
        // The ranges overlap, hence memmove. n is at most i here, so the shifted entries stay
        // within count elements.
        memmove(out + at + 1, out + at, sizeof(uint16_t) * (n - at));
        out[at] = static_cast<uint16_t>(v);
        ++n;
    }
    *selected = n;
    return n == 0 ? int32_t{INVALID_FILE_NUM} : int32_t{VZ_OK};
}

int32_t task_record_new_task(TaskInfoBlock* info, ManagerTask** out)
{
    void* block = nullptr;
    // The task refers to the given info block without copying it. On failure the block is still
    // the caller's to free.
    int32_t rc = pool_alloc(sizeof(ManagerTask), &block);
    if (rc != VZ_OK)
        return rc;
    *out = static_cast<ManagerTask*>(block);
    **out = ManagerTask{info, 0, 0, 0, 0, nullptr};
    return VZ_OK;
}

void task_record_free_task(ManagerTask* task)
{
    if (!task)
        return;
    // The BT cache belongs to the task and goes with it, but the info block does not: it is
    // released through task_record_free_info.
    free_cache(task);
    free_block(task);
}

void task_record_free_info(TaskInfoBlock* info)
{
    if (!info)
        return;
    // With this flag the block is really a TaskFullRecord that starts with its info, so the cast
    // reaches the other parts. Without it the block is freed alone, and the flag must therefore
    // match how the block was made.
    if (info->flags & QVM_FLAG_PARTS_IN_MEMORY) {
        auto* r = reinterpret_cast<TaskFullRecord*>(info);
        for (void* p : {static_cast<void*>(r->folder), static_cast<void*>(r->name), static_cast<void*>(r->url),
                        static_cast<void*>(r->referer), static_cast<void*>(r->seed_path), static_cast<void*>(r->user_data),
                        static_cast<void*>(r->file_indices), static_cast<void*>(r->sub_files)})
            free_block(p);
    }
    // Last, because the part pointers are read from this same block; its address is also that of
    // the full record.
    free_block(info);
}

// ---- Parts -------------------------------------------------------------------------------------------

const char* task_record_get_folder(ManagerTask* task)
{
    // This pointer is the record's own text and must not be freed by the caller.
    if (TaskFullRecord* full = task_full_record(task))
        return full->folder;
    return g_rec.hooks->stored_folder ? g_rec.hooks->stored_folder(task) : task_store_read_path(task);
}

const char* task_record_get_name(ManagerTask* task)
{
    if (TaskFullRecord* full = task_full_record(task))
        return full->name;
    // The hook, when set, takes the place of the direct store read.
    return g_rec.hooks->stored_name ? g_rec.hooks->stored_name(task) : task_store_read_name(task);
}

int32_t task_record_get_user_data(ManagerTask* task, uint8_t* buffer, uint32_t length)
{
    if (!(task->info->flags & QVM_FLAG_HAS_USER_DATA))
        return INVALID_USER_DATA;
    // The buffer must hold the whole blob, which is larger than the text wanted if the layout adds
    // to it; a short buffer gets nothing rather than a part.
    if (length < task->info->user_data_length || !buffer)
        return NOT_ENOUGH_BUFFER;
    if (TaskFullRecord* full = task_full_record(task)) {
        memcpy(buffer, full->user_data, full->info.user_data_length);
        return VZ_OK;
    }
    return task_ops(task)->read_user_data(task, buffer, length);
}

int32_t task_record_user_data_text(const uint8_t* blob, uint32_t length, const uint8_t** text, uint32_t* text_length)
{
    size_t n = 0;
    // Works on a blob such as task_record_get_user_data returns. *text_length is written just on
    // success.
    int32_t rc = task_layout_user_data_text(blob, length, text, &n);
    if (rc == VZ_OK)
        *text_length = static_cast<uint32_t>(n);
    return rc;
}

int32_t task_record_find_bt_file(ManagerTask* task, uint32_t file_index, uint32_t* position)
{
    if (!task_ops(task)->sub_files)
        return INVALID_TASK_TYPE;
    uint32_t count = task->info->url_length;
    const uint16_t* indices = nullptr;
    uint16_t* owned = nullptr;
    // Three sources, cheapest first: the full record, the cached array, then a read from the
    // store, which alone yields an array this function must free.
    if (TaskFullRecord* full = task_full_record(task))
        indices = full->file_indices;
    else if (task->bt_cache)
        indices = task->bt_cache->indices;
    else
        indices = owned = task_store_read_file_indices(task);
    if (!indices)
        return INVALID_FILE_INDEX_ARRAY;
    int32_t rc = BT_ERR_INVALID_FILE_INDEX;
    // The result is the place in the selection, not the torrent: with indices 1, 4, 7 file 4 is at
    // position 1. When it is absent *position is left alone.
    for (uint32_t i = 0; i < count; ++i) {
        if (indices[i] == file_index) {
            *position = i;
            rc = VZ_OK;
            break;
        }
    }
    // owned is null when the array came from the record or the cache, and freeing null does
    // nothing.
    free_block(owned);
    return rc;
}

// ---- Setters -----------------------------------------------------------------------------------------

void task_record_set_state(ManagerTask* task, uint32_t state)
{
    // Deletion is a flag of its own beside the state bits, so the earlier state remains
    // underneath. Setting another state later does not clear the flag.
    if (state == QVM_TASK_DELETED) {
        task->info->flags |= QVM_FLAG_DELETED;
        task->dirty |= TASK_DIRTY_DELETED;
    } else {
        // The second mask keeps a state too large for its bits from spilling into neighbouring
        // flags.
        task->info->flags = (task->info->flags & ~QVM_FLAG_STATE_MASK) | ((state << QVM_FLAG_STATE_SHIFT) & QVM_FLAG_STATE_MASK);
        task->dirty |= TASK_DIRTY_STATE;
    }
    // Tells the listener whether the task has just begun to wait; the other setters report false.
    changed(state == QVM_TASK_WAITING);
}

void task_record_set_file_size(ManagerTask* task, uint64_t size)
{
    task->info->file_size = size;
    task_record_mark_dirty(task, TASK_DIRTY_FILE_SIZE);
}

void task_record_set_downloaded(ManagerTask* task, uint64_t downloaded, uint32_t mark)
{
    task->info->downloaded = downloaded;
    // A caller may pass 0 to update progress in memory without marking it for storing; the
    // listener is told in both cases.
    if (mark)
        task->dirty |= TASK_DIRTY_DOWNLOADED;
    changed(false);
}

void task_record_set_start_time(ManagerTask* task, uint32_t seconds)
{
    task->info->start_time = seconds;
    task_record_mark_dirty(task, TASK_DIRTY_START_TIME);
}

void task_record_set_stop_time(ManagerTask* task, uint32_t seconds)
{
    task->info->stop_time = seconds;
    task_record_mark_dirty(task, TASK_DIRTY_STOP_TIME);
}

void task_record_set_error(ManagerTask* task, uint32_t code)
{
    task->info->error_code = code;
    task_record_mark_dirty(task, TASK_DIRTY_ERROR);
}

void task_record_mark_dirty(ManagerTask* task, uint32_t bits)
{
    // Bits add up across setters, so marking one field does not drop another's mark.
    task->dirty |= bits;
    changed(false);
}

uint32_t task_record_get_state(const ManagerTask* task)
{
    // Asked first, because a deleted task still carries its last state in the state bits.
    if (task->info->flags & QVM_FLAG_DELETED)
        return QVM_TASK_DELETED;
    return (task->info->flags & QVM_FLAG_STATE_MASK) >> QVM_FLAG_STATE_SHIFT;
}

uint32_t task_record_get_kind(const ManagerTask* task)
{
    return task_kind(task->info);
}
