// manager_driver: runs the download manager headless and makes its public calls from a client
// thread, as the user interface would, printing what each call answers. For tests; not
// installed.
//
//     manager_driver [--trace MODULES] FOLDER [COMMAND...]
//
// FOLDER (a Linux folder) becomes the program folder "\Program Files\korvane\", the manager's
// system folder: qvm.cfg and the stores live there. Each COMMAND argument is one call with its
// arguments separated by blanks ("set-config ui.member.name abc"; words beyond the command's
// arguments belong to its last one, so a folder may hold blanks); without commands, lines are
// read from the standard input. Every call prints one line:
//
//     <command> -> <result>[ <value>]
//
// where result is the call's status (or a getter's value) and value what it filled in. Exit
// status: 0 when the manager started and stopped, 1 when it did not start, 2 for a bad call of
// the driver (an unknown command stops it).

#include "base/containers/list.h"
#include "base/containers/map.h"
#include "base/containers/set.h"
#include "base/memory/pool.h"
#include "base/net/netconn.h"
#include "base/trace/trace.h"
#include "engine/engine_api.h"
#include "manager/qvm_api.h"
#include "platform/sim_device.h"
#include "tests/manager/support/manager_settle.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Args = std::vector<std::string>;

int32_t number(const std::string& text)
{
    return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 0));
}

std::string answer(int64_t result)
{
    return std::to_string(result);
}

std::string answer(int64_t result, const std::string& value)
{
    return std::to_string(result) + " " + value;
}

std::string quoted(const char* text)
{
    return text == nullptr ? "null" : "\"" + std::string(text) + "\"";
}

std::string config_text(const Args& a)
{
    char buffer[64] = {};
    std::strncpy(buffer, a.size() > 1 ? a[1].c_str() : "", sizeof buffer - 1);
    int32_t rc = qvm_get_config_str(a[0].c_str(), buffer);
    return answer(rc, quoted(std::string(buffer, strnlen(buffer, sizeof buffer)).c_str()));
}

template <int32_t (*Get)(const char*, int32_t*)>
std::string config_number(const Args& a)
{
    int32_t value = number(a[1]);
    int32_t rc = Get(a[0].c_str(), &value);
    return answer(rc, std::to_string(value));
}

std::string task_info(const Args& a)
{
    QvmTaskInfo info{};
    int32_t rc = qvm_get_task_info(static_cast<uint32_t>(number(a[0])), &info);
    return answer(rc, "state " + std::to_string(info.state) + " name " + quoted(info.file_name));
}

std::string task_ids(const Args& a)
{
    uint32_t ids[64] = {};
    uint32_t count = 64;
    int32_t rc = qvm_get_task_ids(static_cast<uint32_t>(number(a[0])), ids, &count);
    std::string list;
    for (uint32_t i = 0; rc == 0 && i < count && i < 64; ++i)
        list += (i == 0 ? "" : ",") + std::to_string(ids[i]);
    return answer(rc, "[" + list + "]");
}

// A start's answer, given once the task list has loaded (as the user interface shows its list
// once it is in): the list's calls answer busy until then, or find it still empty before the
// start-up timer.
int32_t started(int32_t rc)
{
    if (rc == 0 && !manager_task_list_loaded())
        std::fprintf(stderr, "manager_driver: the task list has not loaded\n");
    return rc;
}

// A URL task saved in folder (null: system.download_path).
std::string add_task(const std::string& url, const char* folder)
{
    QvmCreateTaskParam p{};
    p.kind = url.rfind("ed2k://", 0) == 0 ? QVM_KIND_ED2K : QVM_KIND_URL;
    p.url = url.c_str();
    p.url_length = static_cast<uint32_t>(url.size());
    p.save_folder = folder;
    p.save_folder_length = folder != nullptr ? static_cast<uint32_t>(std::strlen(folder)) : 0;
    uint32_t id = 0;
    int32_t rc = qvm_create_task(&p, &id);
    return answer(rc, std::to_string(id));
}

constexpr const char* kStateNames[] = {"waiting", "running", "paused", "succeeded", "failed", "deleted"};

// One line per task of the list, in id order: id, state, progress, speed and name.
std::string task_list()
{
    std::vector<uint32_t> all;
    for (uint32_t state = 0; state <= 4; ++state) {
        uint32_t ids[256] = {};
        uint32_t count = 256;
        if (qvm_get_task_ids(state, ids, &count) == 0)
            all.insert(all.end(), ids, ids + count);
    }
    std::sort(all.begin(), all.end());
    std::string out = std::to_string(all.size()) + " tasks";
    for (uint32_t id : all) {
        QvmTaskInfo info{};
        if (qvm_get_task_info(id, &info) != 0)
            continue;
        uint64_t size = info.file_size;
        uint64_t done = info.downloaded;
        uint32_t speed = 0;
        QvmRunningInfo live{};
        if (info.state == QVM_TASK_RUNNING && qvm_get_running_info(id, &live) == 0) {
            size = live.file_size;
            done = live.downloaded;
            speed = live.speed;
        }
        int percent = size > 0 ? static_cast<int>(done * 100 / size) : 0;
        out += "\n  " + std::to_string(id) + " " + kStateNames[info.state < 6 ? info.state : 5] + " " +
               std::to_string(done) + "/" + std::to_string(size) + " " + std::to_string(percent) + "% " +
               std::to_string(speed) + " B/s " + quoted(info.file_name);
        if (info.state == QVM_TASK_FAILED)
            out += " error " + std::to_string(info.failure_code);
    }
    return answer(0, out);
}

bool work_left()
{
    for (uint32_t state : {uint32_t{QVM_TASK_WAITING}, uint32_t{QVM_TASK_RUNNING}}) {
        uint32_t count = 0;
        if (qvm_get_task_ids(state, nullptr, &count) != 0 || count > 0)
            return true;
    }
    return false;
}

// Prints the list once a second for SECONDS, or until no task waits or runs.
std::string watch(const Args& a)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(number(a[0]));
    while (work_left() && std::chrono::steady_clock::now() < deadline) {
        std::printf("%s\n", task_list().c_str());
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return task_list();
}

// Waits up to SECONDS until no task waits or runs; 0 then, else 1.
std::string wait_done(const Args& a)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(number(a[0]));
    while (work_left() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return answer(work_left() ? 1 : 0);
}

std::string traffic(const Args&)
{
    uint32_t received = 0;
    uint32_t sent = 0;
    int32_t rc = qvm_get_traffic(&received, &sent);
    return answer(rc, std::to_string(received) + " " + std::to_string(sent));
}

std::string iap_id(const Args&)
{
    int32_t id = 0;
    int32_t rc = qvm_get_iap_id(&id);
    return answer(rc, std::to_string(id));
}

// The network callback's last report (it runs on the manager thread).
std::atomic<int32_t> g_network_status{1};  // 1: nothing reported yet
std::atomic<uint32_t> g_network_type{0};

void on_network(int32_t, int32_t status, uint32_t net_type)
{
    g_network_type.store(net_type);
    g_network_status.store(status);
}

std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

std::string address(uint32_t addr)
{
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{addr};
    return inet_ntop(AF_INET, &a, text, sizeof text) != nullptr ? text : "?";
}

// Waits up to SECONDS for the network callback, then prints the connection's state, the
// callback's status and net type, and the device's address the engine sees.
std::string wait_network(const Args& a)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(number(a[0]));
    while (g_network_status.load() == 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int32_t status = g_network_status.exchange(1);
    return answer(qvm_get_network_state(), "status " + std::to_string(status) + " type " + hex(g_network_type.load()) +
                                               " address " + address(netconn_lookup_local_ip()));
}

// One command of the driver: its name, its argument count and the call it makes.
struct Command {
    const char* name;
    size_t args;
    std::string (*run)(const Args& args);
};

// clang-format off
const Command kCommands[] = {
    // Settings file.
    {"get-config", 2, config_text},  // key, default
    {"set-config", 2, [](const Args& a) { return answer(qvm_set_config_str(a[0].c_str(), a[1].c_str())); }},
    {"get-int", 2, config_number<qvm_get_config_int>},    // key, default
    {"set-int", 2, [](const Args& a) { return answer(qvm_set_config_int(a[0].c_str(), number(a[1]))); }},
    {"get-bool", 2, config_number<qvm_get_config_bool>},  // key, default
    {"set-bool", 2, [](const Args& a) { return answer(qvm_set_config_bool(a[0].c_str(), number(a[1]))); }},
    // Typed settings.
    {"set-path", 1, [](const Args& a) {
         return answer(qvm_set_download_path(a[0].c_str(), static_cast<uint32_t>(a[0].size())));
     }},
    {"get-path", 0, [](const Args&) { return answer(0, quoted(qvm_get_download_path())); }},
    {"set-max-running", 1, [](const Args& a) { return answer(qvm_set_max_running_tasks(number(a[0]))); }},
    {"get-max-running", 0, [](const Args&) { return answer(qvm_get_max_running_tasks()); }},
    {"set-limit", 1, [](const Args& a) { return answer(qvm_set_download_limit_speed(number(a[0]))); }},
    {"get-limit", 0, [](const Args&) { return answer(qvm_get_download_limit_speed()); }},
    {"set-piece", 1, [](const Args& a) { return answer(qvm_set_download_piece_size(number(a[0]))); }},
    {"get-piece", 0, [](const Args&) { return answer(qvm_get_download_piece_size()); }},
    {"set-auto-start", 1, [](const Args& a) { return answer(qvm_set_task_auto_start(number(a[0]))); }},
    {"get-auto-start", 0, [](const Args&) { return answer(qvm_get_task_auto_start()); }},
    {"set-tone", 1, [](const Args& a) { return answer(qvm_set_prompt_tone_mode(number(a[0]))); }},
    {"get-tone", 0, [](const Args&) { return answer(qvm_get_prompt_tone_mode()); }},
    {"set-encoding", 1, [](const Args& a) { return answer(qvm_set_encoding_mode(number(a[0]))); }},
    {"get-iap", 0, iap_id},
    {"traffic", 0, traffic},
    // Connection.
    {"connect", 1, [](const Args& a) { return answer(qvm_connect_network(number(a[0]))); }},
    {"disconnect", 0, [](const Args&) { return answer(qvm_disconnect_network()); }},
    {"network-state", 0, [](const Args&) { return answer(qvm_get_network_state()); }},
    {"wait-network", 1, wait_network},  // seconds
    {"net-type", 0, [](const Args&) { return answer(0, hex(netconn_get_net_type())); }},
    {"local-ip", 0, [](const Args&) { return answer(0, address(netconn_lookup_local_ip())); }},
    // Tasks.
    {"add", 1, [](const Args& a) { return add_task(a[0], nullptr); }},              // URL, into the download folder
    {"add-to", 2, [](const Args& a) { return add_task(a[0], a[1].c_str()); }},     // URL, folder
    {"list", 0, [](const Args&) { return task_list(); }},
    {"watch", 1, watch},          // seconds
    {"wait-done", 1, wait_done},  // seconds
    {"task-info", 1, task_info},  // task id
    {"task-ids", 1, task_ids},    // state
    {"start-task", 1, [](const Args& a) { return answer(qvm_start_task(static_cast<uint32_t>(number(a[0])))); }},
    {"pause-task", 1, [](const Args& a) { return answer(qvm_pause_task(static_cast<uint32_t>(number(a[0])))); }},
    {"delete-task", 2, [](const Args& a) {
         return answer(qvm_delete_task(static_cast<uint32_t>(number(a[0])), number(a[1])));
     }},
    {"task-url", 1, [](const Args& a) { return answer(0, quoted(qvm_get_task_url(static_cast<uint32_t>(number(a[0]))))); }},
    // The manager itself: stopped and started again on the same folder.
    {"restart", 0, [](const Args&) {
         int32_t rc = qvm_uninit();
         if (rc == 0)
             rc = started(qvm_init("\\Program Files\\korvane", 22));
         return answer(rc != 0 ? rc : qvm_set_network_callback(on_network));
     }},
};
// clang-format on

const Command* find_command(const std::string& name)
{
    for (const Command& c : kCommands) {
        if (name == c.name)
            return &c;
    }
    return nullptr;
}

int usage()
{
    std::fprintf(stderr, "usage: manager_driver [--trace MODULES] FOLDER [COMMAND...]\ncommands:");
    for (const Command& c : kCommands)
        std::fprintf(stderr, " %s", c.name);
    std::fprintf(stderr, "\n");
    return 2;
}

// Runs one command line; false for an unknown command or a wrong argument count.
bool run_line(const std::string& line)
{
    std::istringstream in(line);
    std::string name;
    if (!(in >> name))
        return true;
    Args args;
    for (std::string word; in >> word;)
        args.push_back(word);
    const Command* command = find_command(name);
    // Extra words belong to the last argument (a folder with blanks).
    while (command != nullptr && command->args > 0 && args.size() > command->args) {
        args[args.size() - 2] += " " + args.back();
        args.pop_back();
    }
    if (command == nullptr || args.size() != command->args) {
        std::fprintf(stderr, "manager_driver: bad command: %s\n", line.c_str());
        usage();
        return false;
    }
    std::string result = command->run(args);
    std::printf("%s -> %s\n", line.c_str(), result.c_str());
    std::fflush(stdout);
    return true;
}

// The memory of both sides, as the application brings it up first.
bool memory_up()
{
    int32_t (*const steps[])() = {ui_pool_init, ui_list_pool_init, ui_set_pool_init, ui_map_pool_init};
    if (qv_init_platform() != 0)
        return false;
    for (auto step : steps) {
        if (step() != 0)
            return false;
    }
    return true;
}

void memory_down()
{
    ui_map_pool_uninit();
    ui_set_pool_uninit();
    ui_list_pool_uninit();
    ui_pool_uninit();
    (void)qv_uninit_platform();
}

}  // namespace

int main(int argc, char** argv)
{
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "--trace") == 0) {
        if (trace_configure(argv[2]) != 0)
            return usage();
        first = 3;
    }
    if (first >= argc)
        return usage();
    sim_program_folder_set(argv[first]);
    if (!memory_up()) {
        std::fprintf(stderr, "manager_driver: no memory\n");
        return 1;
    }
    // The phone path of the program folder, without its trailing backslash.
    int32_t rc = started(qvm_init("\\Program Files\\korvane", 22));
    std::printf("init -> %d\n", rc);
    if (rc != 0) {
        memory_down();
        return 1;
    }
    (void)qvm_set_network_callback(on_network);
    // The calls come from a client thread of their own, as they come from the user interface.
    bool ok = true;
    std::thread client([&] {
        if (first + 1 < argc) {
            for (int i = first + 1; i < argc && ok; ++i)
                ok = run_line(argv[i]);
        } else {
            for (std::string line; ok && std::getline(std::cin, line);)
                ok = run_line(line);
        }
    });
    client.join();
    rc = qvm_uninit();
    std::printf("uninit -> %d\n", rc);
    memory_down();
    return ok ? 0 : 2;
}
