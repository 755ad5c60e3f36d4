// The pages' peer slots about tasks: one table, filled slot by slot as the pages are built.
#include "app/tasks/task_peers.h"

namespace {

// Zero-initialised, so every slot is null until a page fills it.
TaskPeers g_peers{};

template <typename Slot>
void take(Slot* slot, Slot given)
{
    // A null slot leaves the earlier function in place, so one page's call cannot wipe another's;
    // a non-null one replaces it.
    if (given)
        *slot = given;
}

}  // namespace

void app_set_task_peers(const TaskPeers* peers)
{
    if (!peers) {
        g_peers = TaskPeers{};
        return;
    }
    // The merge goes slot by slot: a slot added to TaskPeers also needs a line here, or what a
    // page gives for it is silently dropped.
    take(&g_peers.add_task_row, peers->add_task_row);
    take(&g_peers.show_new_task, peers->show_new_task);
    take(&g_peers.note_task_info, peers->note_task_info);
    take(&g_peers.filed, peers->filed);
    take(&g_peers.file_finished, peers->file_finished);
    take(&g_peers.downloading_row, peers->downloading_row);
    take(&g_peers.repaint_downloading_row, peers->repaint_downloading_row);
    take(&g_peers.remove_downloading_row, peers->remove_downloading_row);
    take(&g_peers.play_list_add, peers->play_list_add);
    take(&g_peers.play_list_remove, peers->play_list_remove);
    take(&g_peers.play_file, peers->play_file);
    take(&g_peers.player_renamed, peers->player_renamed);
    take(&g_peers.show_task_detail, peers->show_task_detail);
    take(&g_peers.confirm_redownload, peers->confirm_redownload);
    take(&g_peers.confirm_delete, peers->confirm_delete);
    take(&g_peers.confirm_delete_all, peers->confirm_delete_all);
}

const TaskPeers* app_task_peers()
{
    // The address of the live table, not a copy: a kept pointer sees slots filled or cleared
    // later, so test a slot at each use.
    return &g_peers;
}
