// Test support: a BT data manager fed by scripted pipes on the engine thread. The "network" is
// the seed's source tree: every step runs the data manager's periodic pass and hands it the next
// units of what it asks for (the dispatcher source's ranges), read from the source files, through
// the BT torrent owner table's put_data slot of a scripted pipe. No sockets, no dispatcher.
#pragma once

#include "engine/bt/bt_data_manager.h"
#include "engine/bt/torrent.h"
#include "engine/net/resource.h"
#include "tests/engine/support/scripted_pipe.h"

#include <cstdint>
#include <string>
#include <vector>

struct BtDownload {
    BtDataManager dm{};
    TorrentParser parser{};
    Torrent* torrent = nullptr;
    Set selected_set{};
    std::vector<uint32_t> selected;
    std::vector<std::string> sources;  // Linux path of every sub-file's source, by index
    Resource resource{};
    PipeBinding binding{};
    ScriptedPipe* pipe = nullptr;
    uint32_t per_step = 8;           // units handed over per step
    uint32_t interval_ms = 5;        // between steps once started
    uint32_t timer = 0;
    uint32_t steps = 0;
    bool ready = false;              // the data manager was made
    bool released = false;           // its released callback came
    uint32_t final_status = 0;       // the data manager's status when the steps stopped
    std::vector<std::pair<uint32_t, int32_t>> ended;  // sub_file_ended calls
    int all_ended = 0;
    std::vector<uint32_t> loaded;    // sub_file_loaded calls
};

// Engine thread. Loads the seed (selected: null for all), made in the Linux folder source, makes
// the data manager below save_path (a phone folder) and the pipe. The data manager's error, or
// the parser's.
int32_t bt_download_begin(BtDownload* d, ScriptedPipes* pipes, const std::string& seed, const std::string& source,
                          const std::vector<uint32_t>* selected, const char* save_path);
// Engine thread: one step (periodic pass, then up to per_step units), and a repeating timer of
// steps until the data manager ends (100 or a failure), when it is released.
void bt_download_step(BtDownload* d);
int32_t bt_download_run(BtDownload* d);
// Engine thread: stops the steps and releases the data manager (when made).
void bt_download_stop(BtDownload* d);
// Engine thread, after the release: the torrent and the parser go.
void bt_download_end(BtDownload* d);
