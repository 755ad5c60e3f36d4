#include "manager/mgr_engine.h"

#include "engine/engine_api.h"
#include "manager/mgr_control.h"
#include "manager/net/dconn_status.h"

namespace {

// 0 when the engine runs (started now when it did not); the start's error; DCONN_NOT_CONNECTED
// when it waits for the connection.
int32_t engine_ready()
{
    if (qvm_is_engine_running())
        return 0;
    int32_t rc = qvm_start_engine();
    if (rc != 0)
        return rc;
    return qvm_is_engine_running() ? 0 : DCONN_NOT_CONNECTED;
}

// Calls the engine once it is ready.
template <typename Call>
int32_t with_engine(Call&& call)
{
    int32_t rc = engine_ready();
    return rc != 0 ? rc : call();
}

}  // namespace

int32_t qvm_engine_create_url_task(const char* url, uint32_t url_length, const char* referer, uint32_t referer_length,
                                   const char* cookie, uint32_t cookie_length, const char* path, uint32_t path_length,
                                   const char* name, uint32_t name_length, uint32_t* task_id)
{
    return with_engine([&] {
        return qv_create_url_task(url, url_length, referer, referer_length, cookie, cookie_length, path, path_length,
                                  name, name_length, task_id);
    });
}

int32_t qvm_engine_resume_url_task(const char* url, uint32_t url_length, const char* referer, uint32_t referer_length,
                                   const char* cookie, uint32_t cookie_length, const char* path, uint32_t path_length,
                                   const char* name, uint32_t name_length, uint32_t* task_id)
{
    return with_engine([&] {
        return qv_resume_url_task(url, url_length, referer, referer_length, cookie, cookie_length, path, path_length,
                                  name, name_length, task_id);
    });
}

int32_t qvm_engine_create_cid_task(const uint8_t* cid, uint32_t size_low, uint32_t size_high, const char* name,
                                   uint32_t name_length, const char* path, uint32_t path_length, uint32_t* task_id)
{
    return with_engine(
        [&] { return qv_create_cid_task(cid, size_low, size_high, name, name_length, path, path_length, task_id); });
}

int32_t qvm_engine_resume_cid_task(const uint8_t* cid, const char* name, uint32_t name_length, const char* path,
                                   uint32_t path_length, uint32_t* task_id)
{
    return with_engine([&] { return qv_resume_cid_task(cid, name, name_length, path, path_length, task_id); });
}

int32_t qvm_engine_create_cid_gcid_task(const uint8_t* cid, uint32_t size_low, uint32_t size_high,
                                        const uint8_t* gcid, const char* name, uint32_t name_length,
                                        const char* path, uint32_t path_length, uint32_t* task_id)
{
    return with_engine([&] {
        return qv_create_cid_gcid_task(cid, size_low, size_high, gcid, name, name_length, path, path_length, task_id);
    });
}

int32_t qvm_engine_create_bt_task(const char* seed, uint32_t seed_length, const char* path, uint32_t path_length,
                                  const uint32_t* indices, uint32_t count, uint32_t encoding, uint32_t* task_id)
{
    return with_engine([&] {
        return qv_create_bt_task(seed, seed_length, path, path_length, indices, count, encoding, task_id);
    });
}

int32_t qvm_engine_create_emule_task(const char* link, uint32_t link_length, const char* path, uint32_t path_length,
                                     const char* name, uint32_t name_length, uint32_t* task_id)
{
    return with_engine([&] {
        return qv_create_emule_task(link, link_length, path, path_length, name, name_length, task_id);
    });
}

const TaskEngineOps kTaskEngineManaged = {
    qvm_engine_create_url_task,       // create_url: the engine started first
    qvm_engine_resume_url_task,       // resume_url: the engine started first
    qvm_engine_create_cid_task,       // create_cid: the engine started first
    qvm_engine_resume_cid_task,       // resume_cid: the engine started first
    qvm_engine_create_cid_gcid_task,  // create_cid_gcid: the engine started first
    qvm_engine_create_bt_task,        // create_bt: the engine started first
    qvm_engine_create_emule_task,     // create_emule: the engine started first
    qv_start_task,                    // start
    qv_stop_task,                     // stop
    qv_delete_task,                   // remove
    qv_get_task_file_name,            // file_name
    qv_get_task_cid,                  // cid
    qv_add_server_resource,           // add_server_resource
    qv_get_bt_sub_file_info,          // bt_sub_file
    qv_check_vod_support,             // vod_support
    qv_remove_task_files,             // remove_files
};
