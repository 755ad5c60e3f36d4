#include "manager/mgr_services.h"

#include "manager/manager_status.h"
#include "manager/names/url_name.h"

#include <atomic>
#include <type_traits>

namespace {

// A slot of a service that is not started: -1 (QVM_NOT_STARTED), or null for a text.
template <typename Slot>
struct NotStarted;

template <typename R, typename... Args>
struct NotStarted<R (*)(Args...)> {
    static R answer(Args...)
    {
        if constexpr (std::is_pointer_v<R>)
            return nullptr;
        else
            return static_cast<R>(QVM_NOT_STARTED);
    }
};

#define KV_NOT_STARTED(Ops, slot) NotStarted<decltype(Ops::slot)>::answer

// A setting handed on to a service that is not running: nothing to apply it to.
int32_t nothing_to_apply(uint32_t, int32_t)
{
    return 0;
}

int32_t nothing_to_set(int32_t)
{
    return 0;
}

// What the engine control asks of a service that is not started: nothing to do.
int32_t nothing_to_do()
{
    return 0;
}

void nothing()
{
}

const MgrControlOps kControlNotStarted = {
    KV_NOT_STARTED(MgrControlOps, connect),        // connect
    KV_NOT_STARTED(MgrControlOps, disconnect),     // disconnect
    KV_NOT_STARTED(MgrControlOps, network_state),  // network_state
    nothing_to_apply,                              // apply_setting
    KV_NOT_STARTED(MgrControlOps, live_net_type),  // live_net_type: not known
    nothing_to_do,                                 // shutdown
};

const MgrTaskOps kTasksNotStarted = {
    KV_NOT_STARTED(MgrTaskOps, create),            // create
    KV_NOT_STARTED(MgrTaskOps, start),             // start
    KV_NOT_STARTED(MgrTaskOps, pause),             // pause
    KV_NOT_STARTED(MgrTaskOps, remove),            // remove
    KV_NOT_STARTED(MgrTaskOps, rename_file),       // rename_file
    KV_NOT_STARTED(MgrTaskOps, get_info),          // get_info
    KV_NOT_STARTED(MgrTaskOps, get_running_info),  // get_running_info
    KV_NOT_STARTED(MgrTaskOps, get_url),           // get_url
    KV_NOT_STARTED(MgrTaskOps, get_cid),           // get_cid
    KV_NOT_STARTED(MgrTaskOps, get_seed_path),     // get_seed_path
    KV_NOT_STARTED(MgrTaskOps, get_bt_file_info),  // get_bt_file_info
    KV_NOT_STARTED(MgrTaskOps, get_user_data),     // get_user_data
    KV_NOT_STARTED(MgrTaskOps, get_ids),           // get_ids
    KV_NOT_STARTED(MgrTaskOps, add_resource),      // add_resource
    KV_NOT_STARTED(MgrTaskOps, find),              // find
    KV_NOT_STARTED(MgrTaskOps, unreadable),        // unreadable
    KV_NOT_STARTED(MgrTaskOps, total_speed),       // total_speed
    nothing_to_set,                                // set_max_running
    nothing_to_do,                                 // stop_all
    nothing,                                       // pause_waiting
    nothing_to_do,                                 // resume
    nothing,                                       // schedule
    nothing_to_do,                                 // start_loading
    nothing_to_do,                                 // shutdown
};

const MgrPlayOps kPlayNotStarted = {
    KV_NOT_STARTED(MgrPlayOps, get_info),          // get_info
    KV_NOT_STARTED(MgrPlayOps, get_running_info),  // get_running_info
    KV_NOT_STARTED(MgrPlayOps, get_bt_file_info),  // get_bt_file_info
    nothing_to_do,                                 // stop_all
};

const MgrTreeOps kTreeNotStarted = {
    KV_NOT_STARTED(MgrTreeOps, create_node),   // create_node
    KV_NOT_STARTED(MgrTreeOps, delete_node),   // delete_node
    KV_NOT_STARTED(MgrTreeOps, move_node),     // move_node
    KV_NOT_STARTED(MgrTreeOps, get_children),  // get_children
    KV_NOT_STARTED(MgrTreeOps, set_data),      // set_data
    KV_NOT_STARTED(MgrTreeOps, get_data),      // get_data
    KV_NOT_STARTED(MgrTreeOps, set_name),      // set_name
    KV_NOT_STARTED(MgrTreeOps, get_name),      // get_name
    KV_NOT_STARTED(MgrTreeOps, find_node),     // find_node
    KV_NOT_STARTED(MgrTreeOps, unreadable),    // unreadable
};

const MgrSeedOps kSeedNotStarted = {
    KV_NOT_STARTED(MgrSeedOps, get_torrent_info),   // get_torrent_info
    KV_NOT_STARTED(MgrSeedOps, free_torrent_info),  // free_torrent_info
    KV_NOT_STARTED(MgrSeedOps, parse_ed2k_link),    // parse_ed2k_link
    nothing_to_set,                                 // set_default_mode
};

const MgrHttpOps kHttpNotStarted = {
    KV_NOT_STARTED(MgrHttpOps, get),           // get
    KV_NOT_STARTED(MgrHttpOps, post),          // post
    KV_NOT_STARTED(MgrHttpOps, header_field),  // header_field: null
    nothing,                                   // end_all
};

#undef KV_NOT_STARTED

// The tables in use: written on the manager thread, read by callers of the direct calls too.
struct Services {
    std::atomic<const MgrControlOps*> control{&kControlNotStarted};
    std::atomic<const MgrTaskOps*> tasks{&kTasksNotStarted};
    std::atomic<const MgrPlayOps*> play{&kPlayNotStarted};
    std::atomic<const MgrTreeOps*> tree{&kTreeNotStarted};
    std::atomic<const MgrSeedOps*> seed{&kSeedNotStarted};
    std::atomic<const MgrHttpOps*> http{&kHttpNotStarted};
    std::atomic<const MgrNameOps*> names{&kUrlNameService};  // needs no start: always served
};

Services g_services;

template <typename Ops>
void plug(std::atomic<const Ops*>* slot, const Ops* ops, const Ops* not_started)
{
    slot->store(ops != nullptr ? ops : not_started, std::memory_order_release);
}

}  // namespace

void mgr_plug_control(const MgrControlOps* ops) { plug(&g_services.control, ops, &kControlNotStarted); }
void mgr_plug_tasks(const MgrTaskOps* ops) { plug(&g_services.tasks, ops, &kTasksNotStarted); }
void mgr_plug_play(const MgrPlayOps* ops) { plug(&g_services.play, ops, &kPlayNotStarted); }
void mgr_plug_tree(const MgrTreeOps* ops) { plug(&g_services.tree, ops, &kTreeNotStarted); }
void mgr_plug_seed(const MgrSeedOps* ops) { plug(&g_services.seed, ops, &kSeedNotStarted); }
void mgr_plug_http(const MgrHttpOps* ops) { plug(&g_services.http, ops, &kHttpNotStarted); }
void mgr_plug_names(const MgrNameOps* ops) { plug(&g_services.names, ops, &kUrlNameService); }

const MgrControlOps* mgr_control() { return g_services.control.load(std::memory_order_acquire); }
const MgrTaskOps* mgr_tasks() { return g_services.tasks.load(std::memory_order_acquire); }
const MgrPlayOps* mgr_play() { return g_services.play.load(std::memory_order_acquire); }
const MgrTreeOps* mgr_tree() { return g_services.tree.load(std::memory_order_acquire); }
const MgrSeedOps* mgr_seed() { return g_services.seed.load(std::memory_order_acquire); }
const MgrHttpOps* mgr_http() { return g_services.http.load(std::memory_order_acquire); }
const MgrNameOps* mgr_names() { return g_services.names.load(std::memory_order_acquire); }
