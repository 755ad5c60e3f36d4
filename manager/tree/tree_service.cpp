#include "manager/tree/tree_service.h"

#include "base/status.h"
#include "base/text/format.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "manager/mgr_services.h"
#include "manager/mgr_start.h"
#include "manager/qvm_cfg.h"
#include "manager/store/tree_store.h"
#include "manager/tree/task_tree.h"
#include "manager/tree/tree_handlers.h"

#include <cstring>

namespace {

constexpr size_t kSettingValue = 64;  // a settings value and its terminator

// The tree's slots of the call table.
const MgrTreeOps kTreeOps = {
    qvm_handle_create_tree_node,    // qvm_create_tree_node
    qvm_handle_delete_tree_node,    // qvm_delete_tree_node
    qvm_handle_move_tree_node,      // qvm_move_tree_node
    qvm_handle_get_tree_children,   // qvm_get_tree_children
    qvm_handle_set_tree_node_data,  // qvm_set_tree_node_data
    qvm_handle_get_tree_node_data,  // qvm_get_tree_node_data
    qvm_handle_set_tree_node_name,  // qvm_set_tree_node_name
    qvm_handle_get_tree_node_name,  // qvm_get_tree_node_name
    qvm_handle_find_tree_node,      // qvm_find_tree_node
};

}  // namespace

int32_t qvm_tree_store_path(char out[VZ_PATH_SIZE])
{
    char fallback[VZ_PATH_SIZE];
    size_t n = static_cast<size_t>(string_format(fallback, sizeof fallback, "%s/%s",
                                                 mgr_system_folder(), TREE_STORE_FILE_NAME));
    if (n + 1 >= sizeof fallback)
        return INVALID_ARGUMENT;  // the folder leaves no room for the file name
    char value[kSettingValue] = {};
    if (n < kSettingValue)
        memcpy(value, fallback, n + 1);
    int32_t rc = cfg_get_str(TREE_STORE_PATH_KEY, value);
    if (rc != 0)
        return rc;
    const char* path = value[0] != '\0' ? value : fallback;
    memcpy(out, path, strlen(path) + 1);
    return 0;
}

int32_t qvm_tree_start()
{
    char path[VZ_PATH_SIZE];
    int32_t rc = qvm_tree_store_path(path);
    if (rc == 0)
        rc = qvm_tree_init(path);
    if (rc != 0)
        return rc;
    mgr_plug_tree(&kTreeOps);
    return 0;
}

void qvm_tree_stop()
{
    mgr_plug_tree(nullptr);
    int32_t rc = qvm_tree_shutdown();
    if (rc != 0)
        KV_TRACE(TRACE_STORE, "task tree not written at the stop: %s", status_name(rc));
    qvm_tree_uninit();
}
