// The URL kind: a download from an http, https, ftp or korvane:// link. Its key is the URL key,
// its name the request's or the one the URL suggests, and the engine finds its content id while
// it downloads. The ed2k kind (kind_ed2k.cpp) is keyed, checked and stored the same way.
#include "base/memory/pool.h"
#include "manager/manager_status.h"
#include "manager/mgr_services.h"
#include "manager/store/task_store.h"
#include "manager/task/task_record_internal.h"

#include <cstring>

using namespace task_record_detail;

namespace {

bool url_scheme_known(const char* url, uint32_t length)
{
    static const char* const kSchemes[] = {"http://", "ftp://", "korvane://", "https://", "ed2k://",
                                           "HTTP://", "FTP://", "KORVANE://", "HTTPS://", "ED2K://"};
    if (!url || length < 9)
        return false;
    for (const char* s : kSchemes)
        if (starts_with(url, length, s))
            return true;
    return false;
}

// The scheme of a URL in small letters where the system writes it so: "HTTP" (also the first four
// letters of "HTTPS"), "KORVANE" and "ED2K"; "FTP" stays.
void lowercase_scheme(char* url)
{
    size_t n = 0;
    if (strncmp(url, "HTTP", 4) == 0)
        n = 4;
    else if (strncmp(url, "KORVANE", 7) == 0)
        n = 7;
    else if (strncmp(url, "ED2K", 4) == 0)
        n = 4;
    for (size_t i = 0; i < n; ++i)
        if (url[i] >= 'A' && url[i] <= 'Z')
            url[i] = static_cast<char>(url[i] - 'A' + 'a');
}

// The engine task: resumed from its state file, else created; the referer and the cookie line
// (the user data's first element when it begins with "Cookie:") go with the URL.
int32_t create_in_engine(ManagerTask* task, const TaskPlace* place, uint32_t* engine_task)
{
    const PartText& folder = place->folder;
    const PartText& name = place->name;
    const TaskEngineOps* e = g_rec.engine;
    PartText u{};
    int32_t kept = keep(task_full_record(task) ? task_full_record(task)->url : task_store_read_url(task), &u, INVALID_URL);
    if (kept != VZ_OK)
        return kept;
    const char* url = u.text;
    uint32_t url_length = u.length;
    PartText r{};
    if (task->info->flags & QVM_FLAG_HAS_REFERER)
        (void)keep(task_full_record(task) ? task_full_record(task)->referer : task_store_read_part4(task), &r, 0);
    const char* referer = r.length ? r.text : nullptr;
    uint32_t referer_length = r.length;
    const uint8_t* blob = nullptr;
    uint32_t blob_length = 0;
    uint8_t* owned = nullptr;
    const char* cookie = nullptr;
    uint32_t cookie_length = 0;
    if (user_blob(task, &blob, &blob_length, &owned) == VZ_OK && blob) {
        const uint8_t* text = nullptr;
        size_t text_length = 0;
        if (task_layout_user_data_text(blob, blob_length, &text, &text_length) == VZ_OK &&
            starts_with(reinterpret_cast<const char*>(text), text_length, kCookiePrefix)) {
            cookie = reinterpret_cast<const char*>(text);
            cookie_length = static_cast<uint32_t>(text_length);
        }
    }
    int32_t rc = e->resume_url(url, url_length, referer, referer_length, cookie, cookie_length,
                               folder.text, folder.length, name.text, name.length, engine_task);
    if (resume_missing(rc)) {
        // Without a final name the engine chooses one.
        bool named = (task->info->flags & QVM_FLAG_NAME_FINAL) != 0;
        rc = e->create_url(url, url_length, referer, referer_length, cookie, cookie_length,
                           folder.text, folder.length, named ? name.text : nullptr, named ? name.length : 0, engine_task);
    }
    free_block(owned);
    return rc;
}

}  // namespace

namespace task_record_detail {

int32_t url_request_key(const QvmCreateTaskParam* param, TaskKey* key)
{
    if (!url_scheme_known(param->url, param->url_length))
        return INVALID_URL;
    return task_record_url_key(param->url, param->url_length, key);
}

int32_t url_lookup_key(const QvmTaskLookup* lookup, TaskKey* key)
{
    if (lookup->url == nullptr)
        return INVALID_URL;
    return task_record_url_key(lookup->url, lookup->url_length, key);
}

int32_t url_check_held(const QvmCreateTaskParam* param)
{
    if (param->url == nullptr || param->url_length == 0 || param->url_length >= QVM_URL_RESULT_SIZE)
        return INVALID_URL;
    return VZ_OK;
}

int32_t url_take_request(const QvmCreateTaskParam* param, TaskFullRecord* record)
{
    TaskInfoBlock* info = &record->info;
    if (param->url_length == 0 || param->url_length > QVM_URL_MAX || memchr(param->url, '\0', param->url_length))
        return INVALID_URL;
    int32_t rc = copy_text(param->url, param->url_length, &record->url);
    if (rc != VZ_OK)
        return rc;
    lowercase_scheme(record->url);
    info->url_length = static_cast<uint16_t>(param->url_length);
    uint32_t rl = param->referer_length;
    if (param->referer && rl > 0 && rl <= QVM_URL_MAX && !memchr(param->referer, '\0', rl)) {
        rc = copy_text(param->referer, rl, &record->referer);
        if (rc != VZ_OK)
            return rc;
        info->referer_length = static_cast<uint16_t>(rl);
        info->flags |= QVM_FLAG_HAS_REFERER;
    }
    return VZ_OK;
}

}  // namespace task_record_detail

const TaskKindOps kTaskKindUrl = {
    QVM_KIND_URL,                      // kind
    TASK_KEYS_URL,                     // key_family
    false,                             // sub_files
    true,                              // single_file
    true,                              // names_itself: the name the URL suggests
    true,                              // has_url
    true,                              // engine_finds_cid
    url_request_key,                   // request_key
    url_lookup_key,                    // lookup_key
    url_check_held,                    // check_held: the URL fits the held copy
    task_record_build_url_record,      // build_record
    url_take_request,                  // take_request
    create_in_engine,                  // create_in_engine
    stored_cid,                        // content_id: once the engine found it
    task_store_read_user_data,         // read_user_data
    task_store_append_with_user_data,  // store_user_data
    task_store_append_with_name,       // store_name
};
