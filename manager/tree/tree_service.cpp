#include "manager/tree/tree_service.h"

#include "base/status.h"
#include "base/text/format.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "manager/manager_status.h"
#include "manager/mgr_services.h"
#include "manager/mgr_start.h"
#include "manager/qvm_cfg.h"
#include "manager/store/tree_store.h"
#include "manager/tree/task_tree.h"
#include "manager/tree/tree_handlers.h"

#include <cstring>

namespace {

// The tree's slots of the call table.
const MgrTreeOps kTreeOps = {
    tree_handle_create_node,    // qvm_create_tree_node
    tree_handle_delete_node,    // qvm_delete_tree_node
    tree_handle_move_node,      // qvm_move_tree_node
    tree_handle_get_children,   // qvm_get_tree_children
    tree_handle_set_node_data,  // qvm_set_tree_node_data
    tree_handle_get_node_data,  // qvm_get_tree_node_data
    tree_handle_set_node_name,  // qvm_set_tree_node_name
    tree_handle_get_node_name,  // qvm_get_tree_node_name
    tree_handle_find_node,      // qvm_find_tree_node
    tree_handle_unreadable,     // qvm_get_unreadable_records
};

}  // namespace

int32_t tree_service_store_path(char out[VZ_PATH_SIZE])
{
    return mgr_store_path(TREE_STORE_PATH_KEY, TREE_STORE_FILE_NAME, out);
}

int32_t tree_service_start()
{
    char path[VZ_PATH_SIZE];
    int32_t rc = tree_service_store_path(path);
    if (rc != 0)
        return rc;
    rc = task_tree_init(path);
    if (rc != 0) {
        // The store cannot be opened, or its counter read: the ids it holds are not known.
        mgr_report_store_failure(path, rc == -1 ? tree_store_instance()->open_error : rc);
        return STORE_UNREADABLE;
    }
    mgr_plug_tree(&kTreeOps);
    return 0;
}

void tree_service_stop()
{
    mgr_plug_tree(nullptr);
    int32_t rc = task_tree_shutdown();
    if (rc != 0)
        KV_TRACE(TRACE_STORE, "task tree not written at the stop: %s", status_name(rc));
    task_tree_uninit();
}
