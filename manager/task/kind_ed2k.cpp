// The ed2k kind: a download from an ed2k link. The link is keyed, checked and stored like a URL
// (kind_url.cpp), but the request names the file and the engine's eMule side downloads it.
#include "manager/manager_status.h"
#include "manager/store/task_store.h"
#include "manager/task/task_record_internal.h"

using namespace task_record_detail;

namespace {

// The engine task from the stored link.
int32_t create_in_engine(ManagerTask* task, const TaskPlace* place, uint32_t* engine_task)
{
    const PartText& folder = place->folder;
    const PartText& name = place->name;
    PartText link{};
    int32_t rc = keep(task_full_record(task) ? task_full_record(task)->url : task_store_read_url(task), &link,
                      INVALID_URL);
    if (rc != VZ_OK)
        return rc;
    return g_rec.engine->create_emule(link.text, link.length, folder.text, folder.length, name.text, name.length, engine_task);
}

}  // namespace

const TaskKindOps kTaskKindEd2k = {
    QVM_KIND_ED2K,                     // kind
    TASK_KEYS_URL,                     // key_family: shared with URL tasks
    false,                             // sub_files
    true,                              // single_file
    false,                             // names_itself: the request names the file
    true,                              // has_url: the link
    false,                             // engine_finds_cid
    url_request_key,                   // request_key
    url_lookup_key,                    // lookup_key
    url_check_held,                    // check_held: the link fits the held copy
    task_record_build_url_record,      // build_record
    url_take_request,                  // take_request: the link with its referer
    create_in_engine,                  // create_in_engine
    nullptr,                           // content_id: the cid call does not apply
    task_store_read_user_data,         // read_user_data
    task_store_append_with_user_data,  // store_user_data
    task_store_append_with_name,       // store_name
};
