// The qvm_ calls that go to a service: the calling pattern (qvm_api.h), then the service's slot
// (mgr_services.h), on the manager thread unless the call is a direct one.

#include "base/file/file.h"
#include "engine/engine_api.h"
#include "manager/manager_status.h"
#include "manager/mgr_call.h"
#include "manager/mgr_services.h"
#include "manager/mgr_start.h"
#include "manager/qvm_api.h"
#include "manager/qvm_post.h"

#include <cstring>

namespace {

// Turns the qvm_ entry points into calls on the manager's services. The usual path hands qvm_post
// an argument test, sometimes a step that clears the outputs, and a lambda that calls the service
// and writes its results through the caller's pointers. The lambdas capture arguments and locals
// by reference, so posted work has to finish before the entry point returns. A few calls work on
// the calling thread instead: the traffic and operator speed readings, the running info, the name
// from a URL and the HTTP header field. Text getters answer from static buffers that their next
// call overwrites.
constexpr uint32_t kMaxBtFileIndex = 0xFFFE;
constexpr uint32_t kFirstTreeNode = 2;  // below: the root, which is neither changed nor read
constexpr uint32_t kTreeNameMax = 255;
constexpr size_t kSeedPathLimit = 504;
// Net types below this one are the operator's access points (bytes counted, not speeds summed).
constexpr uint32_t kOperatorNetTypeBelow = 0x80000;

// Each text getter has its own buffer, so a URL stays readable while a CID is fetched. A second
// call of the same getter reuses the memory, even for another task, so callers copy the text if
// they need it longer.
char g_url[QVM_URL_RESULT_SIZE];
char g_cid[QVM_CID_RESULT_SIZE];
char g_seed_path[QVM_SEED_RESULT_SIZE];
char g_node_name[QVM_NAME_RESULT_SIZE];
uint32_t g_last_received = 0;  // qvm_get_total_speed's previous reading (calling thread)

// A text getter: the static buffer is cleared, the slot fills it; null on any failure.
template <typename Fill>
const char* text_result(char* buffer, size_t size, bool arguments_ok, Fill&& fill)
{
    // Runs before the arguments are tested, so a refused or failed call also wipes the text an
    // earlier call returned.
    std::memset(buffer, 0, size);
    int32_t rc = qvm_post(arguments_ok, [&] { return fill(buffer); });
    return rc == 0 ? buffer : nullptr;
}

// A value getter: the value, or fallback on any failure.
template <typename T, typename Fill>
T value_result(T fallback, Fill&& fill)
{
    // The lambda writes into this stack frame, which is valid only because qvm_post returns after
    // the work is done. A fallback equal to a real value cannot be told from it by the caller.
    T value{};
    return qvm_post(true, [&] { return fill(&value); }) == 0 ? value : fallback;
}

// Clears a caller's buffer of count elements when there is one.
template <typename T>
void clear_buffer(T* buffer, uint32_t count)
{
    // A null buffer is skipped, not refused: the call still reaches the service with the null. For
    // a real buffer, count must not exceed the elements it holds, since all of them are
    // overwritten.
    if (buffer != nullptr)
        std::memset(buffer, 0, static_cast<size_t>(count) * sizeof(T));
}

bool is_play_task(uint32_t task_id)
{
    // The comparison is strict: an id equal to the base belongs to the task service, base + 1 to
    // the play service. Only the task info, running info and BT file info getters make this
    // choice; the other task calls go to the task service whatever the id.
    return task_id > QVM_PLAY_TASK_ID_BASE;
}

}  // namespace

// ---- Connection ----------------------------------------------------------------------------------

int32_t qvm_set_network_callback(QvmNetworkCallback callback)
{
    // Null is refused, so this call cannot be used to remove a callback.
    return qvm_post(callback != nullptr, [&] {
        mgr_set_network_callback(callback);
        return 0;
    });
}

int32_t qvm_connect_network(int32_t iap_id)
{
    return qvm_post(true, [&] { return mgr_control()->connect(iap_id); });
}

int32_t qvm_disconnect_network()
{
    return qvm_post(true, [] { return mgr_control()->disconnect(); });
}

int32_t qvm_get_network_state()
{
    return value_result<int32_t>(0, [](int32_t* state) {
        *state = mgr_control()->network_state();
        // A negative state is passed on as an error code, which makes value_result return its
        // fallback. A state of 3 comes back as 3, while -3 comes back as 0, so callers never see a
        // negative number.
        return *state < 0 ? *state : 0;
    });
}

int32_t qvm_get_traffic(uint32_t* received, uint32_t* sent)
{
    if (!mgr_is_started())
        return QVM_NOT_STARTED;
    return qv_get_traffic_totals(received, sent);
}

uint32_t qvm_get_total_speed()
{
    if (mgr_guard() != 0)
        return 0;
    uint32_t net_type = 0;
    // When the net type cannot be read, or is 0x80000 or above, the speed comes from the task
    // service. That path leaves g_last_received alone, so the first operator reading after it
    // covers the traffic since the last operator reading.
    if (mgr_control()->live_net_type(&net_type) == 0 && net_type < kOperatorNetTypeBelow) {
        // Bytes since the previous call; a counter that went back (an engine restart) gives 0.
        uint32_t received = 0;
        if (qv_get_traffic_totals(&received, nullptr) != 0)
            return 0;
        // Unsigned subtraction survives a wrap of the 32-bit counter: from 0xFFFFFF00 to 0x100
        // gives 0x200, or 512 bytes. A restart from 5000000 to 1000 gives 4289968296, which is
        // above the 0x80000000 limit and is reported as 0.
        uint32_t grown = received - g_last_received;
        // Stored even when the answer is 0, so the call after a restart measures from the new
        // counter. The first reading is taken against 0 and returns the whole total so far. The
        // result is a byte count between calls, a speed per second only if polled once a second.
        g_last_received = received;
        return grown < 0x80000000u ? grown : 0;
    }
    return value_result<uint32_t>(0, [](uint32_t* speed) { return mgr_tasks()->total_speed(speed); });
}

// ---- Tasks ---------------------------------------------------------------------------------------

int32_t qvm_set_task_callback(QvmTaskCallback callback)
{
    return qvm_post(callback != nullptr, [&] {
        mgr_set_task_callback(callback);
        return 0;
    });
}

int32_t qvm_create_task(const QvmCreateTaskParam* param, uint32_t* task_id)
{
    // The id is zeroed before the service runs, so a failed creation does not leave an old id in
    // the caller's variable.
    return qvm_post(
        param != nullptr && task_id != nullptr, [&] { *task_id = 0; },
        [&] { return mgr_tasks()->create(param, task_id); });
}

int32_t qvm_start_task(uint32_t task_id)
{
    return qvm_post(task_id != 0, [&] { return mgr_tasks()->start(task_id); });
}

int32_t qvm_pause_task(uint32_t task_id)
{
    return qvm_post(task_id != 0, [&] { return mgr_tasks()->pause(task_id); });
}

int32_t qvm_delete_task(uint32_t task_id, int32_t delete_file)
{
    return qvm_post(task_id != 0, [&] { return mgr_tasks()->remove(task_id, delete_file); });
}

int32_t qvm_rename_task_file(uint32_t task_id, const char* name, uint32_t length)
{
    bool ok = task_id != 0 && name != nullptr && name[0] != '\0' && length != 0;
    return qvm_post(ok, [&] { return mgr_tasks()->rename_file(task_id, name, length); });
}

int32_t qvm_get_task_info(uint32_t task_id, QvmTaskInfo* info)
{
    return qvm_post(
        info != nullptr, [&] { std::memset(info, 0, sizeof *info); },
        [&] {
            return is_play_task(task_id) ? mgr_play()->get_info(task_id, info) : mgr_tasks()->get_info(task_id, info);
        });
}

int32_t qvm_get_running_info(uint32_t task_id, QvmRunningInfo* info)
{
    // Direct: the running table is read on the calling thread.
    if (int32_t rc = mgr_guard(); rc != 0)
        return rc;
    if (info == nullptr)
        return INVALID_ARGUMENT;
    std::memset(info, 0, sizeof *info);
    if (is_play_task(task_id))
        return mgr_play()->get_running_info(task_id, info);
    return mgr_tasks()->get_running_info(task_id, info);
}

const char* qvm_get_task_url(uint32_t task_id)
{
    return text_result(g_url, sizeof g_url, task_id != 0,
                       [&](char* buffer) { return mgr_tasks()->get_url(task_id, buffer); });
}

const char* qvm_get_task_cid(uint32_t task_id)
{
    return text_result(g_cid, sizeof g_cid, task_id != 0,
                       [&](char* buffer) { return mgr_tasks()->get_cid(task_id, buffer); });
}

const char* qvm_get_task_seed_path(uint32_t task_id)
{
    return text_result(g_seed_path, sizeof g_seed_path, task_id != 0,
                       [&](char* buffer) { return mgr_tasks()->get_seed_path(task_id, buffer); });
}

int32_t qvm_get_bt_file_info(uint32_t task_id, uint32_t index, QvmBtFileInfo* info)
{
    // The highest index accepted is 0xFFFE; 0xFFFF is refused before either service sees it.
    bool ok = task_id != 0 && info != nullptr && index <= kMaxBtFileIndex;
    return qvm_post(
        ok, [&] { std::memset(info, 0, sizeof *info); },
        [&] {
            return is_play_task(task_id) ? mgr_play()->get_bt_file_info(task_id, index, info)
                                         : mgr_tasks()->get_bt_file_info(task_id, index, info);
        });
}

int32_t qvm_get_task_user_data(uint32_t task_id, void* buffer, uint32_t* length)
{
    // On entry *length must hold the buffer's size in bytes, because that many are cleared before
    // the service gets the pointer.
    return qvm_post(
        task_id != 0 && length != nullptr, [&] { clear_buffer(static_cast<uint8_t*>(buffer), *length); },
        [&] { return mgr_tasks()->get_user_data(task_id, buffer, length); });
}

int32_t qvm_get_task_ids(uint32_t state, uint32_t* ids, uint32_t* count)
{
    // Here *count is in ids, not bytes: 10 on entry clears 40 bytes.
    return qvm_post(
        count != nullptr, [&] { clear_buffer(ids, *count); }, [&] { return mgr_tasks()->get_ids(state, ids, count); });
}

int32_t qvm_add_task_resource(uint32_t task_id, const QvmTaskResource* resource)
{
    return qvm_post(resource != nullptr, [&] { return mgr_tasks()->add_resource(task_id, resource); });
}

int32_t qvm_find_task(const QvmTaskLookup* lookup, uint32_t* task_id)
{
    return qvm_post(
        lookup != nullptr && task_id != nullptr, [&] { *task_id = 0; },
        [&] { return mgr_tasks()->find(lookup, task_id); });
}

int32_t qvm_get_unreadable_records(uint32_t* task_records, uint32_t* tree_records)
{
    return qvm_post(
        task_records != nullptr && tree_records != nullptr,
        [&] {
            *task_records = 0;
            *tree_records = 0;
        },
        [&] {
            // The tree is asked only after the task count succeeds. If the tree then fails, the
            // call returns its error although *task_records may already be filled in.
            int32_t rc = mgr_tasks()->unreadable(task_records);
            return rc != 0 ? rc : mgr_tree()->unreadable(tree_records);
        });
}

// ---- Task tree -----------------------------------------------------------------------------------

int32_t qvm_create_tree_node(uint32_t parent, const void* data, uint32_t length, uint32_t* node_id)
{
    // Only parent 0 is refused, so new nodes can be placed directly under the root, node 1.
    return qvm_post(
        parent != 0 && node_id != nullptr, [&] { *node_id = 0; },
        [&] { return mgr_tree()->create_node(parent, data, length, node_id); });
}

int32_t qvm_delete_tree_node(uint32_t node_id)
{
    return qvm_post(node_id >= kFirstTreeNode, [&] { return mgr_tree()->delete_node(node_id); });
}

int32_t qvm_move_tree_node(uint32_t node_id, int32_t places)
{
    // A move by 0 places is treated as a bad argument, not as a success that changes nothing.
    return qvm_post(node_id >= kFirstTreeNode && places != 0, [&] { return mgr_tree()->move_node(node_id, places); });
}

int32_t qvm_get_tree_children(uint32_t node_id, uint32_t* ids, uint32_t* count)
{
    // The node id is not tested here, unlike in the calls that change a node, so the root's
    // children can be listed.
    return qvm_post(
        count != nullptr, [&] { clear_buffer(ids, *count); },
        [&] { return mgr_tree()->get_children(node_id, ids, count); });
}

int32_t qvm_set_tree_node_data(uint32_t node_id, const void* data, uint32_t length)
{
    return qvm_post(node_id >= kFirstTreeNode, [&] { return mgr_tree()->set_data(node_id, data, length); });
}

int32_t qvm_get_tree_node_data(uint32_t node_id, void* buffer, uint32_t* length)
{
    return qvm_post(
        node_id >= kFirstTreeNode && length != nullptr, [&] { clear_buffer(static_cast<uint8_t*>(buffer), *length); },
        [&] { return mgr_tree()->get_data(node_id, buffer, length); });
}

int32_t qvm_set_tree_node_name(uint32_t node_id, const char* name, uint32_t length)
{
    // A length of 255 is the longest accepted, and 0 also passes on to the service.
    bool ok = node_id >= kFirstTreeNode && length <= kTreeNameMax;
    return qvm_post(ok, [&] { return mgr_tree()->set_name(node_id, name, length); });
}

const char* qvm_get_tree_node_name(uint32_t node_id)
{
    const char* name = text_result(g_node_name, sizeof g_node_name, node_id >= kFirstTreeNode,
                                   [&](char* buffer) { return mgr_tree()->get_name(node_id, buffer); });
    // An empty name becomes null, so callers get either real text or null, and cannot tell an
    // unnamed node from a failed call.
    return name != nullptr && name[0] != '\0' ? name : nullptr;
}

uint32_t qvm_find_tree_node(uint32_t start, const void* data, uint32_t length)
{
    // Returns 0 both when the search fails and when the call itself does; 0 is no node id.
    return value_result<uint32_t>(0, [&](uint32_t* node_id) { return mgr_tree()->find_node(start, data, length, node_id); });
}

// ---- Seeds, links and HTTP -----------------------------------------------------------------------

int32_t qvm_get_torrent_info(const char* seed_path, int32_t mode, TorrentSeedInfo** info)
{
    // Tested here as well as on the posted path, so that the guard's error is returned before the
    // path is examined or the disk is touched.
    if (int32_t rc = mgr_guard(); rc != 0)
        return rc;
    // Cleared before the path is judged, so a refused path also leaves null and not a stale
    // pointer.
    if (info != nullptr)
        *info = nullptr;
    // The order matters: the null tests protect the reads after them, and the file lookup, done on
    // the calling thread, comes last. strnlen stops at 504 bytes, so a path of 503 characters
    // passes and one of 504 is refused without reading further.
    bool ok = info != nullptr && seed_path != nullptr && seed_path[0] != '\0' &&
              strnlen(seed_path, kSeedPathLimit) < kSeedPathLimit && vz_check_file_exist(seed_path) == 1;
    return qvm_post(ok, [&] { return mgr_seed()->get_torrent_info(seed_path, mode, info); });
}

int32_t qvm_free_torrent_info(TorrentSeedInfo* info)
{
    // Records obtained from qvm_get_torrent_info go back through the same seed service that handed
    // them out.
    return qvm_post(info != nullptr, [&] { return mgr_seed()->free_torrent_info(info); });
}

int32_t qvm_parse_ed2k_link(const char* link, Ed2kLinkInfo* info)
{
    // The record is the seed reader's; its slot clears it.
    return qvm_post(link != nullptr && info != nullptr, [&] { return mgr_seed()->parse_ed2k_link(link, info); });
}

int32_t qvm_get_file_name_from_url(const char* url, uint32_t url_length, char* buffer, uint32_t* length,
                                   uint64_t* size)
{
    // Passes its arguments straight to the names service, with no guard, argument test or clearing
    // of the outputs here.
    return mgr_names()->file_name_from_url(url, url_length, buffer, length, size);
}

int32_t qvm_http_get(QvmHttpRequest* request)
{
    return qvm_post(request != nullptr, [&] { return mgr_http()->get(request); });
}

int32_t qvm_http_post(QvmHttpRequest* request)
{
    return qvm_post(request != nullptr, [&] { return mgr_http()->post(request); });
}

const char* qvm_get_http_header_field(const QvmHttpHeaderInfo* info, int32_t field)
{
    return mgr_http()->header_field(info, field);
}
