/*
 * Plays the peers of a BT download by copying units from local source files into a data manager.
 * bt_download_begin loads the seed, makes the data manager and ties one scripted pipe to it; each
 * step then runs by hand or from the timer that bt_download_run starts. All state sits in the
 * caller's BtDownload, which also travels as the raw context of the timer and of the data
 * manager's callbacks, so it has to outlive both. The callbacks only record what they were told.
 */
#include "tests/engine/bt/support/bt_download.h"

#include "base/loop/event_loop.h"
#include "engine/data_buffer.h"
#include "engine/net/pipe_interface.h"
#include "tests/base/file/support/device_tree.h"
#include "tests/engine/bt/support/bt_seed.h"

#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

void on_loaded(void* task, uint32_t index)
{
    static_cast<BtDownload*>(task)->loaded.push_back(index);
}

void on_ended(void* task, uint32_t index, int32_t code)
{
    static_cast<BtDownload*>(task)->ended.push_back({index, code});
}

void on_all_ended(void* task)
{
    ++static_cast<BtDownload*>(task)->all_ended;
}

void on_released(void* task)
{
    static_cast<BtDownload*>(task)->released = true;
}

// The bytes of torrent unit u from the source files.
std::string unit_bytes(BtDownload* d, uint32_t u)
{
    const BtSubFileTable* t = &d->dm.table;
    for (uint32_t i = 0; i < t->count; ++i) {
        const BtSubFileRow& r = t->rows[i];
        // An empty sub-file has a unit_count of 0, so this test skips it for any u, even when it
        // shares first_unit with the next row.
        if (u < r.first_unit || u >= r.first_unit + r.unit_count)
            continue;
        // One unit of the source, read where it lies.
        uint64_t unit = range_get_unit_size();
        std::string bytes(static_cast<size_t>(unit), '\0');
        int fd = open(d->sources[i].c_str(), O_RDONLY);
        if (fd < 0)
            return "";
        ssize_t n = pread(fd, bytes.data(), bytes.size(), static_cast<off_t>((u - r.first_unit) * unit));
        close(fd);
        // The last unit of a file is usually short. With 16384-byte units, a 20000-byte file gives
        // 3616 bytes for its second unit. A failed read gives an empty string, which the step
        // takes as nothing to hand over.
        bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return bytes;
    }
    return "";
}

int32_t on_timer(DeviceRequest* request, int32_t status, int16_t, uint32_t, uint32_t)
{
    // Any other status returns before the handle is touched.
    if (status != ASYN_STATUS_TIMEOUT)
        return 0;
    bt_download_step(reinterpret_cast<BtDownload*>(request->handle));
    return 0;
}

}  // namespace

int32_t bt_download_begin(BtDownload* d, ScriptedPipes* pipes, const std::string& seed, const std::string& source,
                          const std::vector<uint32_t>* selected, const char* save_path)
{
    int32_t rc = torrent_module_init(&d->parser, &TORRENT_PARSER_ENGINE);
    if (rc != 0)
        return rc;
    Set* chosen = nullptr;
    if (selected != nullptr) {
        set_init(&d->selected_set, set_compare_pointers);
        // The index itself is stored as the pointer value, so index 0 goes in as a null pointer.
        for (uint32_t i : *selected)
            (void)set_insert(&d->selected_set, reinterpret_cast<void*>(static_cast<uintptr_t>(i)));
        chosen = &d->selected_set;
    }
    // Every sub-file's source, named by a full pass that selects all of them.
    Torrent* all = nullptr;
    // This pass is separate from the one below because sources is looked up by table row, and rows
    // include unselected sub-files.
    rc = load_seed_bytes(&d->parser, seed, nullptr, &all);
    for (uint32_t i = 0; rc == 0 && i < torrent_get_file_count(all); ++i)
        d->sources.push_back(source + "/" + sub_file_path(all, i));
    torrent_destroy(all);
    if (rc == 0)
        rc = load_seed_bytes(&d->parser, seed, chosen, &d->torrent);
    if (rc != 0)
        return rc;
    if (selected != nullptr) {
        d->selected = *selected;
    } else {
        for (uint32_t i = 0; i < torrent_get_file_count(d->torrent); ++i)
            d->selected.push_back(i);
    }
    BtTaskLink link{d, nullptr, on_loaded, on_ended, on_all_ended, on_released};
    rc = bt_data_manager_init(&d->dm, &link, d->torrent, d->selected.data(), static_cast<uint32_t>(d->selected.size()),
                              save_path);
    if (rc != 0)
        return rc;
    // Until this is set, a step does nothing and a stop skips the release, so bt_download_end also
    // works after a data manager that could not be made.
    d->ready = true;
    resource_init(&d->resource, RESOURCE_KIND_HTTP);
    pipe_binding_init(&d->binding, PIPE_OWNER_BT_TORRENT, -1, &d->dm.table, pipe_interface_bt_torrent());
    d->pipe = pipes->make('t', PIPE_KIND_HTTP, &d->resource, &d->binding);
    d->pipe->head.owner = &d->dm;
    return 0;
}

void bt_download_step(BtDownload* d)
{
    if (!d->ready || d->dm.stopped != 0)
        return;
    ++d->steps;
    bt_data_manager_periodic(&d->dm);
    // The periodic pass can end the download. The status is saved before the release, and the step
    // returns without asking for more ranges.
    if (d->dm.status != BT_DM_RUNNING) {
        d->final_status = d->dm.status;
        bt_download_stop(d);
        return;
    }
    DispatcherSource source{};
    bt_data_manager_source(&d->dm, &source);
    RangeList todo;
    range_list_init(&todo);
    source.ranges_to_dispatch(source.context, &todo);
    const PipeInterface* table = pipe_interface_bt_torrent();
    uint32_t given = 0;
    for (RangeNode* n = range_list_first(&todo); n != nullptr && given < d->per_step; n = range_list_next(n)) {
        // The budget is shared by all ranges: with per_step 8 and ranges 0+5 and 10+10, units 0 to
        // 4 and 10 to 12 are handed over.
        for (uint32_t u = n->first; u < n->first + n->count && given < d->per_step; ++u, ++given) {
            std::string bytes = unit_bytes(d, u);
            uint32_t size = static_cast<uint32_t>(range_get_unit_size());
            void* buffer = nullptr;
            // This leaves only the current range; the next one is still tried with the budget that
            // remains.
            if (bytes.empty() || table->take_buffer(&d->pipe->head, &size, &buffer) != 0)
                break;
            std::memcpy(buffer, bytes.data(), bytes.size());
            Range unit{u, 1};
            (void)table->put_data(&d->pipe->head, &unit, &buffer, static_cast<uint32_t>(bytes.size()), size,
                                  &d->resource);
            // put_data gets the pointer's address and clears it when it keeps the buffer; one
            // still set is ours to free.
            if (buffer != nullptr)
                table->free_buffer(&d->pipe->head, size, &buffer);
        }
    }
    range_list_clear(&todo);
}

int32_t bt_download_run(BtDownload* d)
{
    return asyn_start_timer(on_timer, -1, d->interval_ms, reinterpret_cast<uintptr_t>(d), 0, &d->timer);
}

void bt_download_stop(BtDownload* d)
{
    if (d->timer != 0)
        asyn_cancel_timer(d->timer);
    // Zeroed so that a second stop, such as the one in bt_download_end, does not cancel the timer
    // again.
    d->timer = 0;
    if (d->ready && d->dm.stopped == 0)
        bt_data_manager_release(&d->dm);
}

void bt_download_end(BtDownload* d)
{
    // Comes first because the data manager was built on this torrent.
    bt_download_stop(d);
    torrent_destroy(d->torrent);
    d->torrent = nullptr;
    // The set is initialised only when a selection was passed; otherwise its count is still 0 and
    // it is left alone.
    if (!d->selected.empty() && d->selected_set.count != 0)
        set_clear(&d->selected_set);
    torrent_module_uninit(&d->parser);
}
