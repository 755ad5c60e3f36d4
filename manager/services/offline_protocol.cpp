// The offline service's requests, transport and reply reading (offline_protocol.h).
#include "manager/services/offline_protocol.h"

#include "base/memory/pool.h"
#include "base/text/format.h"
#include "base/text/string.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "base/xml/xml_reader.h"
#include "manager/qvm_api.h"
#include "manager/services/offline_client.h"
#include "manager/services/offline_status.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <iterator>

namespace {

// ---- Requests ------------------------------------------------------------------------------------

// The root and the command element's start, and the user element every request carries.
#define OFFLINE_ROOT(command) "<OstremProtocol Version=\"1.0\"><Command id=\"" command "\">"
#define OFFLINE_USER \
    "<user id=\"%llu\" name=\"\" newno=\"\" vip_level=\"%u\" net=\"%u\" ip=\"%u\" key=\"%s\" from=\"%u\"/>"
#define OFFLINE_END "</Command></OstremProtocol>"

// The user element's values in format order.
#define OFFLINE_USER_VALUES(r) \
    static_cast<unsigned long long>((r)->user_id), (r)->vip_level, (r)->net, (r)->ip, (r)->key, (r)->from

// A value that may stand in a double-quoted attribute as it is: printable ASCII without '&',
// '<', '>' and '"'. Percent-encoded URLs and names always are; a content id or key that is not
// refuses the request, so that nothing from outside changes the document's structure.
bool is_plain_value(const char* text, size_t field_size)
{
    size_t length = strnlen(text, field_size);
    if (length == field_size)
        return false;  // not terminated within its field
    for (size_t i = 0; i < length; ++i) {
        uint8_t c = static_cast<uint8_t>(text[i]);
        if (c < 0x20 || c >= 0x7F || c == '&' || c == '<' || c == '>' || c == '"')
            return false;
    }
    return true;
}

// Clears the body and checks the request's texts; false (traced) when the request cannot be built.
bool begin_body(const OfflineRequest* request, char* body, size_t capacity, size_t* length,
                std::initializer_list<std::pair<const char*, size_t>> texts)
{
    if (request == nullptr || body == nullptr || length == nullptr || capacity == 0) {
        KV_TRACE(TRACE_OFFLINE, "request not built: no request, body or length");
        return false;
    }
    std::memset(body, 0, capacity);
    *length = 0;
    for (const auto& [text, size] : texts) {
        if (!is_plain_value(text, size)) {
            KV_TRACE(TRACE_OFFLINE, "request %u not built: a value is not plain text", request->kind);
            return false;
        }
    }
    return true;
}

// Takes the formatter's result. The formatter cannot tell a text that filled the body exactly from
// one it cut there, so a text must leave a byte to spare: one that filled the body is refused.
int32_t end_body(const OfflineRequest* request, char* body, size_t capacity, int32_t written, size_t* length)
{
    if (written < 0 || static_cast<size_t>(written) + 1 >= capacity) {
        KV_TRACE(TRACE_OFFLINE, "request %u not built: text does not fit %u bytes", request->kind,
                 static_cast<uint32_t>(capacity));
        std::memset(body, 0, capacity);
        return OFFLINE_BUILD_FAILED;
    }
    *length = static_cast<size_t>(written);
    return 0;
}

#define OFFLINE_KEY_TEXT(r) {(r)->key, sizeof (r)->key}

// ---- The service's address -----------------------------------------------------------------------

// The host (64 bytes) and port of the service from qvm.cfg.
int32_t read_address(char* host, uint32_t* port)
{
    char value[64] = {};  // the default: empty
    int32_t number = 0;
    int32_t rc = qvm_get_config_str(OFFLINE_HOST_KEY, value);
    if (rc == 0)
        rc = qvm_get_config_int(OFFLINE_PORT_KEY, &number);
    if (rc != 0) {
        KV_TRACE(TRACE_OFFLINE, "service address not read: %s", status_name(rc));
        return OFFLINE_HTTP_FAILED;
    }
    if (number < 0 || number > 65535) {
        KV_TRACE(TRACE_OFFLINE, "service port %d is not a port", number);
        return OFFLINE_BAD_ARGUMENT;
    }
    const char* name = value[0] != '\0' ? value : OFFLINE_BUILTIN_HOST;
    std::memcpy(host, name, std::strlen(name) + 1);
    *port = number == 0 ? 80 : static_cast<uint32_t>(number);
    return 0;
}

// ---- Replies -------------------------------------------------------------------------------------

// Element identifiers: the first word the element-start handler gives an element (the second,
// the extra word, is the same, except for the children of a task that carry the task's).
enum : uintptr_t {
    EL_OTHER = 0,
    EL_COMMAND = 1001,
    EL_USERINFO = 1002,
    EL_MAX_STORE = 1003,
    EL_AVAILABLE_SPACE = 1004,
    EL_TASKNUM = 1005,
    EL_GOLDBEAN = 1006,
    EL_SILVERBEAN = 1007,
    EL_TASKINFO = 1008,
    EL_TASK = 1009,
    // The tasks of a list reply: EL_ENTRY + the entry's index, on the task and on its ext_urllist
    // and url children.
    EL_ENTRY = 10000,
};

struct OfflineElementName {
    const char* name;
    uintptr_t id;
};

constexpr OfflineElementName kElements[] = {
    {"command", EL_COMMAND},        {"userinfo", EL_USERINFO}, {"max_store", EL_MAX_STORE},
    {"available_space", EL_AVAILABLE_SPACE}, {"tasknum", EL_TASKNUM}, {"goldbean", EL_GOLDBEAN},
    {"silverbean", EL_SILVERBEAN},  {"taskinfo", EL_TASKINFO}, {"task", EL_TASK},
};

// How a field's value is read.
enum FieldType : uint8_t {
    FIELD_U32,    // unsigned decimal
    FIELD_U64,
    FIELD_DIGIT,  // the first character minus '0'
    FIELD_TEXT,   // copied; longer than its field refuses the reply
};

// One value a reply's record takes: from an attribute of an element, or from the element's text.
struct ReplyField {
    uintptr_t element;  // EL_* identifier; EL_ENTRY: the task element of a list reply (its entry)
    const char* name;   // the attribute; null: the element's text
    FieldType type;
    size_t offset;      // in the record, or in the entry for EL_ENTRY
    size_t size;        // bytes of the field
};

#define FIELD(el, name, type, Record, member) {el, name, type, offsetof(Record, member), sizeof(Record::member)}

constexpr ReplyField kListFields[] = {
    FIELD(EL_USERINFO, "max_task_num", FIELD_U32, OfflineListReply, max_task_num),
    FIELD(EL_USERINFO, "max_store", FIELD_U64, OfflineListReply, max_store),
    FIELD(EL_USERINFO, "expire_date", FIELD_TEXT, OfflineListReply, expire_date),
    FIELD(EL_USERINFO, "available_space", FIELD_U64, OfflineListReply, available_space),
    FIELD(EL_USERINFO, "total_num", FIELD_U32, OfflineListReply, total_num),
    FIELD(EL_USERINFO, "suspending_num", FIELD_U32, OfflineListReply, suspending_num),
    FIELD(EL_USERINFO, "downloading_num", FIELD_U32, OfflineListReply, downloading_num),
    FIELD(EL_USERINFO, "waiting_num", FIELD_U32, OfflineListReply, waiting_num),
    FIELD(EL_USERINFO, "complete_num", FIELD_U32, OfflineListReply, complete_num),
    FIELD(EL_USERINFO, "goldbean_num", FIELD_U32, OfflineListReply, goldbean_num),
    FIELD(EL_USERINFO, "silverbean_num", FIELD_U32, OfflineListReply, silverbean_num),
    FIELD(EL_ENTRY, "id", FIELD_U32, OfflineListEntry, id),
    FIELD(EL_ENTRY, "restype", FIELD_U32, OfflineListEntry, restype),
    FIELD(EL_ENTRY, "filesize", FIELD_U64, OfflineListEntry, filesize),
    FIELD(EL_ENTRY, "cid", FIELD_TEXT, OfflineListEntry, cid),
    FIELD(EL_ENTRY, "gcid", FIELD_TEXT, OfflineListEntry, gcid),
    FIELD(EL_ENTRY, "taskname", FIELD_TEXT, OfflineListEntry, taskname),
    FIELD(EL_ENTRY, "download_status", FIELD_U32, OfflineListEntry, download_status),
    FIELD(EL_ENTRY, "speed", FIELD_U32, OfflineListEntry, speed),
    FIELD(EL_ENTRY, "progress", FIELD_U32, OfflineListEntry, progress),
    FIELD(EL_ENTRY, "used_time", FIELD_U32, OfflineListEntry, used_time),
    FIELD(EL_ENTRY, "left_live_time", FIELD_U32, OfflineListEntry, left_live_time),
    FIELD(EL_ENTRY, "url", FIELD_TEXT, OfflineListEntry, url),
    FIELD(EL_ENTRY, "cookie", FIELD_TEXT, OfflineListEntry, cookie),
};

constexpr ReplyField kCheckFields[] = {
    FIELD(EL_TASKNUM, "max_num", FIELD_U32, OfflineCheckReply, max_num),
    FIELD(EL_TASKNUM, "current_num", FIELD_U32, OfflineCheckReply, current_num),
    FIELD(EL_TASKNUM, "full", FIELD_DIGIT, OfflineCheckReply, full),
    FIELD(EL_GOLDBEAN, "convert_flag", FIELD_DIGIT, OfflineCheckReply, convert_flag),
    FIELD(EL_GOLDBEAN, "total_num", FIELD_U32, OfflineCheckReply, gold_total_num),
    FIELD(EL_GOLDBEAN, "need_num", FIELD_U32, OfflineCheckReply, gold_need_num),
    FIELD(EL_SILVERBEAN, "total_silver_num", FIELD_U32, OfflineCheckReply, total_silver_num),
    FIELD(EL_SILVERBEAN, "need_silver_num", FIELD_U32, OfflineCheckReply, need_silver_num),
    FIELD(EL_TASKINFO, "url", FIELD_TEXT, OfflineCheckReply, url),
    FIELD(EL_TASKINFO, "taskname", FIELD_TEXT, OfflineCheckReply, taskname),
    FIELD(EL_TASKINFO, "cid", FIELD_TEXT, OfflineCheckReply, cid),
    FIELD(EL_TASKINFO, "gcid", FIELD_TEXT, OfflineCheckReply, gcid),
    FIELD(EL_TASKINFO, "filesize", FIELD_U64, OfflineCheckReply, filesize),
    FIELD(EL_TASKINFO, "file_type", FIELD_U32, OfflineCheckReply, file_type),
    FIELD(EL_MAX_STORE, nullptr, FIELD_U64, OfflineCheckReply, max_store),
    FIELD(EL_AVAILABLE_SPACE, nullptr, FIELD_U64, OfflineCheckReply, available_space),
};

constexpr ReplyField kCommitFields[] = {
    FIELD(EL_TASK, "id", FIELD_U32, OfflineCommitReply, task_id),
    FIELD(EL_TASK, "url", FIELD_TEXT, OfflineCommitReply, url),
    FIELD(EL_TASK, "status", FIELD_U32, OfflineCommitReply, status),
};

constexpr ReplyField kQueryFields[] = {
    FIELD(EL_USERINFO, "max_task_num", FIELD_U32, OfflineQueryReply, max_task_num),
    FIELD(EL_USERINFO, "downloading_num", FIELD_U32, OfflineQueryReply, downloading_num),
    FIELD(EL_USERINFO, "waiting_num", FIELD_U32, OfflineQueryReply, waiting_num),
    FIELD(EL_TASK, "id", FIELD_U32, OfflineQueryReply, id),
    FIELD(EL_TASK, "filesize", FIELD_U64, OfflineQueryReply, filesize),
    FIELD(EL_TASK, "cid", FIELD_TEXT, OfflineQueryReply, cid),
    FIELD(EL_TASK, "gcid", FIELD_TEXT, OfflineQueryReply, gcid),
    FIELD(EL_TASK, "taskname", FIELD_TEXT, OfflineQueryReply, taskname),
    FIELD(EL_TASK, "download_status", FIELD_U32, OfflineQueryReply, download_status),
    FIELD(EL_TASK, "speed", FIELD_U32, OfflineQueryReply, speed),
    FIELD(EL_TASK, "progress", FIELD_U32, OfflineQueryReply, progress),
    FIELD(EL_TASK, "used_time", FIELD_U32, OfflineQueryReply, used_time),
    FIELD(EL_TASK, "left_live_time", FIELD_U32, OfflineQueryReply, left_live_time),
    FIELD(EL_TASK, "url", FIELD_TEXT, OfflineQueryReply, url),
    FIELD(EL_TASK, "cookie", FIELD_TEXT, OfflineQueryReply, cookie),
};

constexpr ReplyField kDeleteFields[] = {
    FIELD(EL_TASK, "id", FIELD_U32, OfflineDeleteReply, task_id),
    FIELD(EL_TASK, "result", FIELD_DIGIT, OfflineDeleteReply, task_result),
};

#undef FIELD

struct ReplyOps;

// One reading of a reply.
struct OfflineParseRun {
    const ReplyOps* ops;
    OfflineReplyHead* reply;
    OfflineListEntry* entries[OFFLINE_MAX_ENTRIES];  // a list reply's entries by index
    uint32_t entry_count;
    int32_t error;   // the first failure; the handlers do nothing more once it is set
    bool ended;      // the root element ended
};

// What varies between the replies: one table per command.
struct ReplyOps {
    const char* command;                      // the command the reply names
    uint32_t kind;                            // OFFLINE_REPLY_*
    size_t record_size;                       // bytes of its record
    const ReplyField* fields;                 // the values read into the record (and its entries)
    size_t field_count;
    void (*init_parts)(OfflineReplyHead*);    // makes the record's lists; null: it has none
    void (*free_parts)(OfflineReplyHead*);    // frees what the record owns; null: nothing
    List* (*url_list)(OfflineParseRun*, uintptr_t);  // where an element's ostrem_url values go; null: none
                                              // are gathered
};

void free_texts(List* list)
{
    for (ListNode* n = list_first(list); n != list_end(list); n = n->next)
        (void)ui_pool_free(n->data);  // texts this reply copied: freed once
    list_clear(list);
}

void list_init_parts(OfflineReplyHead* head)
{
    ui_list_init(&reinterpret_cast<OfflineListReply*>(head)->entries);
}

void list_free_parts(OfflineReplyHead* head)
{
    List* entries = &reinterpret_cast<OfflineListReply*>(head)->entries;
    for (ListNode* n = list_first(entries); n != list_end(entries); n = n->next) {
        auto* entry = static_cast<OfflineListEntry*>(n->data);
        free_texts(&entry->service_urls);
        (void)ui_pool_free(entry);  // the entry this reply made
    }
    list_clear(entries);
}

// The entry a list reply's element belongs to, or null.
OfflineListEntry* entry_of(OfflineParseRun* run, uintptr_t id)
{
    if (id < EL_ENTRY || id - EL_ENTRY >= run->entry_count)
        return nullptr;
    return run->entries[id - EL_ENTRY];
}

// List reply: a task and its children gather into the task's entry.
List* list_url_list(OfflineParseRun* run, uintptr_t id)
{
    OfflineListEntry* entry = entry_of(run, id);
    return entry != nullptr ? &entry->service_urls : nullptr;
}

void query_init_parts(OfflineReplyHead* head)
{
    ui_list_init(&reinterpret_cast<OfflineQueryReply*>(head)->service_urls);
}

void query_free_parts(OfflineReplyHead* head)
{
    free_texts(&reinterpret_cast<OfflineQueryReply*>(head)->service_urls);
}

// Query reply: every element's ostrem_url gathers into the reply.
List* query_url_list(OfflineParseRun* run, uintptr_t)
{
    return &reinterpret_cast<OfflineQueryReply*>(run->reply)->service_urls;
}

const ReplyOps kReplies[] = {
    {
        "alltasklist_resp",                 // command
        OFFLINE_REPLY_LIST,                 // kind
        sizeof(OfflineListReply),           // record_size
        kListFields,                        // fields
        std::size(kListFields),             // field_count
        list_init_parts,                    // init_parts: the entry list
        list_free_parts,                    // free_parts: entries and their URL texts
        list_url_list,                      // url_list: a task's and its children's
    },
    {
        "check_resp",                       // command
        OFFLINE_REPLY_CHECK,                // kind
        sizeof(OfflineCheckReply),          // record_size
        kCheckFields,                       // fields (attributes, and two element texts)
        std::size(kCheckFields),            // field_count
        nullptr,                            // init_parts: none
        nullptr,                            // free_parts: none
        nullptr,                            // url_list: not gathered
    },
    {
        "commit_resp",                      // command
        OFFLINE_REPLY_COMMIT,               // kind
        sizeof(OfflineCommitReply),         // record_size
        kCommitFields,                      // fields
        std::size(kCommitFields),           // field_count
        nullptr,                            // init_parts: none
        nullptr,                            // free_parts: none
        nullptr,                            // url_list: not gathered
    },
    {
        "taskquery_resp",                   // command
        OFFLINE_REPLY_QUERY,                // kind
        sizeof(OfflineQueryReply),          // record_size
        kQueryFields,                       // fields
        std::size(kQueryFields),            // field_count
        query_init_parts,                   // init_parts: the URL list
        query_free_parts,                   // free_parts: the URL texts
        query_url_list,                     // url_list: any element's
    },
    {
        "del_resp",                         // command
        OFFLINE_REPLY_DELETE,               // kind
        sizeof(OfflineDeleteReply),         // record_size
        kDeleteFields,                      // fields
        std::size(kDeleteFields),           // field_count
        nullptr,                            // init_parts: none
        nullptr,                            // free_parts: none
        nullptr,                            // url_list: not gathered
    },
};

const ReplyOps* ops_of_kind(uint32_t kind)
{
    for (const ReplyOps& ops : kReplies)
        if (ops.kind == kind)
            return &ops;
    return nullptr;
}

const ReplyOps* ops_of_command(const char* command)
{
    for (const ReplyOps& ops : kReplies)
        if (std::strcmp(ops.command, command) == 0)
            return &ops;
    return nullptr;
}

// Unsigned decimal: the leading digits, saturating at the type's largest value.
uint64_t read_number(const char* text, uint64_t max)
{
    uint64_t value = 0;
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
        uint64_t digit = static_cast<uint64_t>(*p - '0');
        if (value > (max - digit) / 10)
            return max;
        value = value * 10 + digit;
    }
    return value;
}

void fail(OfflineParseRun* run, int32_t code)
{
    if (run->error == 0)
        run->error = code;
}

void store(OfflineParseRun* run, const ReplyField& field, uint8_t* base, const char* value)
{
    uint8_t* at = base + field.offset;
    switch (field.type) {
    case FIELD_U32: {
        auto number = static_cast<uint32_t>(read_number(value, UINT32_MAX));
        std::memcpy(at, &number, sizeof number);
        break;
    }
    case FIELD_U64: {
        uint64_t number = read_number(value, UINT64_MAX);
        std::memcpy(at, &number, sizeof number);
        break;
    }
    case FIELD_DIGIT: {
        uint32_t digit = static_cast<uint32_t>(static_cast<uint8_t>(value[0])) - '0';
        std::memcpy(at, &digit, sizeof digit);
        break;
    }
    case FIELD_TEXT: {
        size_t length = std::strlen(value);
        if (length >= field.size) {
            KV_TRACE(TRACE_OFFLINE, "%s: %s of %u bytes, its field holds %u", run->ops->command,
                     field.name != nullptr ? field.name : "text", static_cast<uint32_t>(length),
                     static_cast<uint32_t>(field.size - 1));
            fail(run, OFFLINE_REPLY_MALFORMED);
            return;
        }
        std::memcpy(at, value, length + 1);
        break;
    }
    }
}

// Stores value into every field of the table read from this element (and attribute, or text
// when name is null).
void store_fields(OfflineParseRun* run, uintptr_t id, uintptr_t extra, const char* name, const char* value)
{
    uint8_t* base = reinterpret_cast<uint8_t*>(run->reply);
    uintptr_t element = id;
    if (OfflineListEntry* entry = entry_of(run, id)) {
        base = reinterpret_cast<uint8_t*>(entry);
        element = EL_ENTRY;
        id = EL_TASK;
    }
    if (extra != id)
        return;  // a child that carries its parent's identifier (ext_urllist, url) gives only service URLs
    for (size_t i = 0; i < run->ops->field_count && run->error == 0; ++i) {
        const ReplyField& field = run->ops->fields[i];
        if (field.element != element)
            continue;
        bool named = field.name != nullptr && name != nullptr && string_icmp(field.name, name) == 0;
        if (named || (field.name == nullptr && name == nullptr))
            store(run, field, base, value);
    }
}

void add_service_url(OfflineParseRun* run, List* list, const char* value)
{
    size_t length = std::strlen(value);
    if (length == 0)
        return;
    if (length >= OFFLINE_URL_SIZE || list_size(list) >= OFFLINE_MAX_SERVICE_URLS) {
        KV_TRACE(TRACE_OFFLINE, "%s: service URL of %u bytes, %u before it: beyond the bounds", run->ops->command,
                 static_cast<uint32_t>(length), list_size(list));
        fail(run, OFFLINE_REPLY_MALFORMED);
        return;
    }
    void* block = nullptr;
    if (ui_pool_alloc(length + 1, &block) != 0) {
        fail(run, OFFLINE_NO_MEMORY);
        return;
    }
    auto* text = static_cast<char*>(block);
    std::memcpy(text, value, length + 1);
    if (list_push_back(list, text) != 0) {
        (void)ui_pool_free(text);  // not in the list: freed here
        fail(run, OFFLINE_NO_MEMORY);
    }
}

// A new entry of a list reply; its element identifier, or EL_OTHER on a failure.
uintptr_t add_entry(OfflineParseRun* run)
{
    if (run->entry_count >= OFFLINE_MAX_ENTRIES) {
        KV_TRACE(TRACE_OFFLINE, "%s: more than %u tasks", run->ops->command, OFFLINE_MAX_ENTRIES);
        fail(run, OFFLINE_REPLY_MALFORMED);
        return EL_OTHER;
    }
    OfflineListEntry* entry = nullptr;
    if (ui_pool_new(&entry) != 0) {
        fail(run, OFFLINE_NO_MEMORY);
        return EL_OTHER;
    }
    ui_list_init(&entry->service_urls);
    if (list_push_back(&reinterpret_cast<OfflineListReply*>(run->reply)->entries, entry) != 0) {
        (void)ui_pool_free(entry);  // not in the list: freed here
        fail(run, OFFLINE_NO_MEMORY);
        return EL_OTHER;
    }
    run->entries[run->entry_count] = entry;
    return EL_ENTRY + run->entry_count++;
}

// Element start (offline_parse_common): an identifier and an extra word per element.
void offline_parse_common(void* user, uintptr_t parent_id, uintptr_t, int32_t, const char* name, uintptr_t* id,
                          uintptr_t* extra)
{
    auto* run = static_cast<OfflineParseRun*>(user);
    if (run->error != 0)
        return;
    if (string_icmp(name, "ext_urllist") == 0 || string_icmp(name, "url") == 0) {
        *id = parent_id;
        *extra = 0;
        return;
    }
    uintptr_t element = EL_OTHER;
    for (const OfflineElementName& e : kElements)
        if (string_icmp(e.name, name) == 0)
            element = e.id;
    *extra = element;
    *id = element == EL_TASK && run->ops->kind == OFFLINE_REPLY_LIST ? add_entry(run) : element;
}

void on_attribute(void* user, uintptr_t id, uintptr_t extra, int32_t, const char* name, const char* value)
{
    auto* run = static_cast<OfflineParseRun*>(user);
    if (run->error != 0)
        return;
    if (id == EL_COMMAND && extra == EL_COMMAND && string_icmp(name, "result") == 0)
        run->reply->result = static_cast<uint32_t>(static_cast<uint8_t>(value[0])) - '0';
    if (run->ops->url_list != nullptr && string_icmp(name, "ostrem_url") == 0) {
        if (List* list = run->ops->url_list(run, id))
            add_service_url(run, list, value);
    }
    store_fields(run, id, extra, name, value);
}

void on_text(void* user, uintptr_t id, uintptr_t extra, int32_t, const char* text)
{
    auto* run = static_cast<OfflineParseRun*>(user);
    if (run->error == 0)
        store_fields(run, id, extra, nullptr, text);
}

void on_end(void* user, uintptr_t, uintptr_t, int32_t depth, const char*)
{
    if (depth == 0)
        static_cast<OfflineParseRun*>(user)->ended = true;
}

constexpr XmlHandlers kReplyHandlers = {
    offline_parse_common,  // element_start: identifiers, list entries
    on_end,                // element_end: notes the end of the document
    on_attribute,          // attribute: the reply's result, service URLs, the fields
    on_text,               // text: the fields read from element texts
};

// The command a reply names: the quoted text after its first "command id", any case. False when
// there is none, or it is longer than OFFLINE_COMMAND_MAX.
bool find_command(const uint8_t* buffer, size_t length, char* command)
{
    static constexpr char kKey[] = "command id";
    const uint8_t* end = buffer + length;
    const uint8_t* at = std::search(buffer, end, kKey, kKey + sizeof kKey - 1, [](uint8_t a, char b) {
        return string_fold_table[a] == string_fold_table[static_cast<uint8_t>(b)];
    });
    if (at == end)
        return false;
    const uint8_t* open = std::find(at + sizeof kKey - 1, end, '"');
    if (open == end)
        return false;
    const uint8_t* close = std::find(open + 1, end, '"');
    if (close == end)
        return false;
    size_t size = static_cast<size_t>(close - open - 1);
    if (size > OFFLINE_COMMAND_MAX)
        return false;
    std::memcpy(command, open + 1, size);
    command[size] = '\0';
    return true;
}

}  // namespace

// ---- Requests ------------------------------------------------------------------------------------

int32_t offline_build_list_req(const OfflineRequest* r, char* body, size_t capacity, size_t* length)
{
    if (r == nullptr || !begin_body(r, body, capacity, length, {OFFLINE_KEY_TEXT(r)}))
        return OFFLINE_BUILD_FAILED;
    int32_t n = string_format(body, capacity,
                              OFFLINE_ROOT("alltasklist_req") OFFLINE_USER
                              "<info offset=\"%u\" num=\"%u\" type=\"%u\"/>" OFFLINE_END,
                              OFFLINE_USER_VALUES(r), r->list_offset, r->list_num, r->list_type);
    return end_body(r, body, capacity, n, length);
}

int32_t offline_build_check_req(const OfflineRequest* r, char* body, size_t capacity, size_t* length)
{
    if (r == nullptr || !begin_body(r, body, capacity, length,
                    {OFFLINE_KEY_TEXT(r), {r->check_url, sizeof r->check_url}, {r->check_cid, sizeof r->check_cid}}))
        return OFFLINE_BUILD_FAILED;
    int32_t n = string_format(body, capacity,
                              OFFLINE_ROOT("check_req") OFFLINE_USER
                              "<reslist><res url=\"%s\" cid=\"%s\"/></reslist>" OFFLINE_END,
                              OFFLINE_USER_VALUES(r), r->check_url, r->check_cid);
    return end_body(r, body, capacity, n, length);
}

int32_t offline_build_commit_req(const OfflineRequest* r, char* body, size_t capacity, size_t* length)
{
    if (r == nullptr || !begin_body(r, body, capacity, length,
                    {OFFLINE_KEY_TEXT(r), {r->commit_url, sizeof r->commit_url},
                     {r->commit_name, sizeof r->commit_name}, {r->cid, sizeof r->cid}, {r->gcid, sizeof r->gcid}}))
        return OFFLINE_BUILD_FAILED;
    int32_t n = string_format(body, capacity,
                              OFFLINE_ROOT("commit_req") OFFLINE_USER
                              "<goldbean use_num=\"%u\"/><silverbean use_num=\"%u\"/><taskinfolist><taskinfo "
                              "url=\"%s\" taskname=\"%s\" cid=\"%s\" gcid=\"%s\" filesize=\"%llu\" "
                              "filetype=\"%u\"/></taskinfolist>" OFFLINE_END,
                              OFFLINE_USER_VALUES(r), r->gold_beans, r->silver_beans, r->commit_url, r->commit_name,
                              r->cid, r->gcid, static_cast<unsigned long long>(r->file_size), r->file_type);
    return end_body(r, body, capacity, n, length);
}

int32_t offline_build_query_req(const OfflineRequest* r, char* body, size_t capacity, size_t* length)
{
    if (r == nullptr || !begin_body(r, body, capacity, length, {OFFLINE_KEY_TEXT(r)}))
        return OFFLINE_BUILD_FAILED;
    int32_t n = string_format(body, capacity,
                              OFFLINE_ROOT("taskquery_req") OFFLINE_USER
                              "<tasklist><task id=\"%u\"/></tasklist>" OFFLINE_END,
                              OFFLINE_USER_VALUES(r), r->task_id);
    return end_body(r, body, capacity, n, length);
}

int32_t offline_build_delete_req(const OfflineRequest* r, char* body, size_t capacity, size_t* length)
{
    if (r == nullptr || !begin_body(r, body, capacity, length, {OFFLINE_KEY_TEXT(r)}))
        return OFFLINE_BUILD_FAILED;
    int32_t n = string_format(body, capacity,
                              OFFLINE_ROOT("del_req") OFFLINE_USER
                              "<info flag=\"%u\"/><tasklist><task id=\"%u\"/></tasklist>" OFFLINE_END,
                              OFFLINE_USER_VALUES(r), r->delete_flag, r->task_id);
    return end_body(r, body, capacity, n, length);
}

int32_t offline_build_request(const OfflineRequest* request, char* body, size_t capacity, size_t* length)
{
    using Builder = int32_t (*)(const OfflineRequest*, char*, size_t, size_t*);
    static constexpr Builder kBuilders[] = {
        offline_build_list_req,    // OFFLINE_REQ_LIST
        offline_build_check_req,   // OFFLINE_REQ_CHECK
        offline_build_commit_req,  // OFFLINE_REQ_COMMIT
        offline_build_query_req,   // OFFLINE_REQ_QUERY
        offline_build_delete_req,  // OFFLINE_REQ_DELETE
    };
    if (request == nullptr || request->kind % 2 != 0 || request->kind / 2 >= std::size(kBuilders)) {
        KV_TRACE(TRACE_OFFLINE, "request not built: no request kind %u", request != nullptr ? request->kind : 0u);
        if (body != nullptr)
            std::memset(body, 0, capacity);
        return OFFLINE_BUILD_FAILED;
    }
    return kBuilders[request->kind / 2](request, body, capacity, length);
}

int32_t offline_send(OfflineRequest* request)
{
    if (request == nullptr)
        return OFFLINE_BUILD_FAILED;
    void* block = nullptr;
    if (ui_pool_alloc(OFFLINE_BODY_SIZE, &block) != 0) {
        KV_TRACE(TRACE_OFFLINE, "request %u: no memory for its body", request->kind);
        return OFFLINE_NO_MEMORY;
    }
    auto* body = static_cast<char*>(block);
    size_t length = 0;
    char host[64] = {};
    uint32_t port = 0;
    int32_t rc = offline_build_request(request, body, OFFLINE_BODY_SIZE, &length);
    if (rc == 0)
        rc = read_address(host, &port);
    if (rc == 0) {
        request->body = body;
        rc = offline_post_request(body, length, host, port, OFFLINE_TIMEOUT_S, offline_http_done, request);
    }
    if (rc != 0) {
        request->body = nullptr;
        (void)ui_pool_free(body);  // never posted: the request keeps no body
    }
    return rc;
}

int32_t offline_post_request(const char* body, size_t length, const char* host, uint32_t port, uint32_t timeout_s,
                             QvmHttpCallback completion, void* request)
{
    if (body == nullptr || host == nullptr || host[0] == '\0' || length == 0 || length > UINT32_MAX)
        return OFFLINE_BAD_ARGUMENT;
    char url[OFFLINE_URL_SIZE];
    int32_t n = string_format(url, sizeof url, "http://%s:%u/", host, port);
    if (n < 0 || static_cast<size_t>(n) + 1 >= sizeof url)
        return OFFLINE_BAD_ARGUMENT;
    void* block = nullptr;
    if (ui_pool_alloc(OFFLINE_RECEIVE_SIZE, &block) != 0) {
        KV_TRACE(TRACE_OFFLINE, "%s: no memory for the receive buffer", url);
        return OFFLINE_NO_MEMORY;
    }
    auto* buffer = static_cast<uint8_t*>(block);
    std::memset(buffer, 0, OFFLINE_RECEIVE_SIZE);
    QvmHttpRequest http{};
    http.url = url;
    http.url_length = static_cast<uint32_t>(n);
    http.body = reinterpret_cast<const uint8_t*>(body);
    http.body_length = static_cast<uint32_t>(length);
    http.buffer = buffer;
    http.buffer_capacity = OFFLINE_RECEIVE_SIZE;
    http.callback = completion;
    http.user_data = request;
    http.timeout_s = timeout_s;
    int32_t rc = qvm_http_post(&http);
    if (rc != 0) {
        KV_TRACE(TRACE_OFFLINE, "%s: post refused: %s", url, status_name(rc));
        (void)ui_pool_free(buffer);  // no completion follows a refused post
        return OFFLINE_HTTP_FAILED;
    }
    return 0;
}

// ---- Replies -------------------------------------------------------------------------------------

uint32_t offline_reply_kind(const char* command)
{
    const ReplyOps* ops = command != nullptr ? ops_of_command(command) : nullptr;
    return ops != nullptr ? ops->kind : 0;
}

int32_t offline_read_reply(const uint8_t* buffer, size_t length, OfflineReplyHead** out)
{
    *out = nullptr;
    char command[OFFLINE_COMMAND_MAX + 1] = {};
    if (buffer == nullptr || !find_command(buffer, length, command)) {
        KV_TRACE(TRACE_OFFLINE, "reply of %u bytes names no command", static_cast<uint32_t>(length));
        return OFFLINE_BAD_COMMAND;
    }
    const ReplyOps* ops = ops_of_command(command);
    if (ops == nullptr) {
        KV_TRACE(TRACE_OFFLINE, "reply names the unknown command \"%s\"", command);
        return OFFLINE_BAD_COMMAND;
    }
    void* block = nullptr;
    (void)ui_pool_alloc(ops->record_size, &block);  // refused: null, checked with the reader
    auto* reply = static_cast<OfflineReplyHead*>(block);
    XmlReader* reader = xml_reader_create();
    if (reply == nullptr || reader == nullptr) {
        (void)ui_pool_free(reply);
        (void)xml_reader_free(reader);
        return OFFLINE_NO_MEMORY;
    }
    std::memset(static_cast<void*>(reply), 0, ops->record_size);
    reply->kind = ops->kind;
    if (ops->init_parts != nullptr)
        ops->init_parts(reply);
    OfflineParseRun run{};
    run.ops = ops;
    run.reply = reply;
    int32_t rc = xml_parse_buffer(reader, reinterpret_cast<const char*>(buffer), length, &run, &kReplyHandlers);
    (void)xml_reader_free(reader);
    if (rc != 0)
        fail(&run, OFFLINE_NO_MEMORY);  // no parser could be made
    if (run.error == 0 && !run.ended) {
        KV_TRACE(TRACE_OFFLINE, "%s: the document does not end", command);
        fail(&run, OFFLINE_REPLY_MALFORMED);
    }
    if (run.error != 0) {
        offline_free_reply(reply);
        return run.error;
    }
    *out = reply;
    return 0;
}

void offline_free_reply(OfflineReplyHead* reply)
{
    if (reply == nullptr)
        return;
    const ReplyOps* ops = ops_of_kind(reply->kind);
    if (ops != nullptr && ops->free_parts != nullptr)
        ops->free_parts(reply);
    (void)ui_pool_free(reply);
}
