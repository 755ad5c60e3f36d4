// manager_driver: runs the download manager headless and makes its public calls from a client
// thread, as the user interface would, printing what each call answers. For tests; not
// installed.
//
//     manager_driver [--trace MODULES] [--preset KEY=VALUE]... FOLDER [COMMAND...]
//
// FOLDER (a Linux folder) becomes the program folder "\Program Files\korvane\", the manager's
// system folder: qvm.cfg and the stores live there. --preset sets an engine setting before the
// engine starts (tests point the hubs at loopback fakes this way). Each COMMAND argument is one
// call with its arguments separated by blanks ("set-config ui.member.name abc"); an argument in
// double quotes may hold blanks, and words beyond a command's arguments belong to its last one
// (so a folder may hold blanks). Without commands, lines are read from the standard input.
// Every command prints one line (lists follow it, indented):
//
//     <command> -> <result>[ <value>]
//
// where result is the call's status (or a getter's value) and value what it filled in. A
// failure prints its code, name and meaning: "-> 102434 INVALID_TASK_ID (unknown task id)"; a
// start that a store stopped adds "start failure -> PATH CODE NAME (meaning)" for that store. An
// unknown command or a wrong argument count prints an error line and the run goes on. Exit
// status: 0 when the manager started and stopped and every command was understood, 1 when it did
// not start, 2 when a command was not understood.

#include "base/containers/list.h"
#include "base/containers/map.h"
#include "base/containers/set.h"
#include "base/memory/pool.h"
#include "base/net/netconn.h"
#include "base/settings/settings.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/engine_api.h"
#include "manager/http/http_service.h"
#include "manager/manager_status.h"
#include "manager/qvm_api.h"
#include "manager/seed/seed_reader.h"
#include "platform/sim_device.h"
#include "tests/manager/support/manager_settle.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Args = std::vector<std::string>;

int32_t number(const std::string& text)
{
    return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 0));
}

uint32_t id_of(const std::string& text)
{
    return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 0));
}

// A status as the driver prints it: 0 alone; a failure with its name and, where its header says,
// its meaning.
std::string status(int64_t code)
{
    if (code == 0)
        return "0";
    auto c = static_cast<int32_t>(code);
    std::string out = std::to_string(code) + " " + status_name(c);
    if (const char* words = status_words(c))
        out += std::string(" (") + words + ")";
    else if (c == QVM_NOT_STARTED)
        out += " (the manager, or the service behind the call, is not started)";
    return out;
}

std::string answer(int64_t result)
{
    return status(result);
}

// The value is printed only with a success.
std::string answer(int64_t result, const std::string& value)
{
    return result == 0 ? "0 " + value : status(result);
}

// Text as the driver prints it: quoted, with bytes outside printable ASCII (and quotes) as \xHH;
// backslashes, the phone's separators, as they are.
std::string quoted(const char* text, size_t length)
{
    std::string out = "\"";
    for (size_t i = 0; i < length; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F && c != '"') {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out + "\"";
}

std::string quoted(const char* text)
{
    return text == nullptr ? "null" : quoted(text, std::strlen(text));
}

std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

std::string hex_bytes(const uint8_t* bytes, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    return out;
}

// A list of numbers "0,2,5"; "all" and "" give none (every file).
std::vector<uint32_t> index_list(const std::string& text)
{
    std::vector<uint32_t> out;
    if (text == "all")
        return out;
    for (size_t at = 0; at < text.size();) {
        size_t comma = text.find(',', at);
        if (comma == std::string::npos)
            comma = text.size();
        out.push_back(id_of(text.substr(at, comma - at)));
        at = comma + 1;
    }
    return out;
}

// ---- Settings ----------------------------------------------------------------------------------

std::string config_text(const Args& a)
{
    char buffer[64] = {};
    std::strncpy(buffer, a.size() > 1 ? a[1].c_str() : "", sizeof buffer - 1);
    int32_t rc = qvm_get_config_str(a[0].c_str(), buffer);
    return answer(rc, quoted(buffer, strnlen(buffer, sizeof buffer)));
}

template <int32_t (*Get)(const char*, int32_t*)>
std::string config_number(const Args& a)
{
    int32_t value = number(a[1]);
    int32_t rc = Get(a[0].c_str(), &value);
    return answer(rc, std::to_string(value));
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

// ---- Connection --------------------------------------------------------------------------------

// The network callback's last report (it runs on the manager thread).
std::atomic<int32_t> g_network_status{1};  // 1: nothing reported yet
std::atomic<uint32_t> g_network_type{0};

void on_network(int32_t, int32_t status, uint32_t net_type)
{
    g_network_type.store(net_type);
    g_network_status.store(status);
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
    return std::to_string(qvm_get_network_state()) + " status " + std::to_string(status) + " type " +
           hex(g_network_type.load()) + " address " + address(netconn_lookup_local_ip());
}

// ---- Tasks -------------------------------------------------------------------------------------

constexpr const char* kStateNames[] = {"waiting", "running", "paused", "succeeded", "failed", "deleted"};
constexpr const char* kKindNames[] = {"url", "bt", "cid", "cid+gcid", "ed2k"};

// A list of ids however long: get(ids, in/out count) answers NOT_ENOUGH_BUFFER with the count it
// needs, and the buffer grows to it.
template <typename Get>
int32_t whole_list(Get get, std::vector<uint32_t>* out)
{
    out->assign(64, 0);
    for (;;) {
        auto count = static_cast<uint32_t>(out->size());
        int32_t rc = get(out->data(), &count);
        if (rc == NOT_ENOUGH_BUFFER && count > out->size()) {
            out->assign(count, 0);
            continue;
        }
        out->resize(rc == 0 ? count : 0);
        return rc;
    }
}

// The ids of a state, however many.
int32_t ids_of(uint32_t state, std::vector<uint32_t>* out)
{
    return whole_list([&](uint32_t* ids, uint32_t* count) { return qvm_get_task_ids(state, ids, count); }, out);
}

std::string task_ids(const Args& a)
{
    std::vector<uint32_t> ids;
    int32_t rc = ids_of(id_of(a[0]), &ids);
    std::string list;
    for (uint32_t id : ids)
        list += (list.empty() ? "" : ",") + std::to_string(id);
    return answer(rc, "[" + list + "]");
}

std::string task_info(const Args& a)
{
    QvmTaskInfo info{};
    int32_t rc = qvm_get_task_info(id_of(a[0]), &info);
    return answer(rc, "state " + std::to_string(info.state) + " name " + quoted(info.file_name) + " folder " +
                          quoted(info.save_folder) + " size " + std::to_string(info.file_size) + " done " +
                          std::to_string(info.downloaded) + " kind " + std::to_string(info.kind) + " files " +
                          std::to_string(info.sub_file_count) + " failure " + std::to_string(info.failure_code));
}

std::string running_info(const Args& a)
{
    QvmRunningInfo live{};
    int32_t rc = qvm_get_running_info(id_of(a[0]), &live);
    return answer(rc, "state " + std::to_string(live.state) + " " + std::to_string(live.downloaded) + "/" +
                          std::to_string(live.file_size) + " " + std::to_string(live.speed) + " B/s connections " +
                          std::to_string(live.connections));
}

// A failure code in words: the code, its name and meaning. A failure detail (a download that gave
// up: 65536 and up, its source and hub bits above the cause) in hex, then its cause, the low 16
// bits, in words.
std::string failure_text(uint32_t code)
{
    if (code < 0x10000)
        return status(static_cast<int32_t>(code));
    return hex(code) + ": " + status(static_cast<int32_t>(code & 0xFFFF));
}

// One line per task of the list, in id order: id, state, kind, progress, speed and name.
std::string task_list()
{
    std::vector<uint32_t> all;
    for (uint32_t state = QVM_TASK_WAITING; state <= QVM_TASK_FAILED; ++state) {
        std::vector<uint32_t> ids;
        int32_t rc = ids_of(state, &ids);
        if (rc != 0)
            return status(rc);
        all.insert(all.end(), ids.begin(), ids.end());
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
               (info.kind < 5 ? kKindNames[info.kind] : "?") + " " + std::to_string(done) + "/" +
               std::to_string(size) + " " + std::to_string(percent) + "% " + std::to_string(speed) + " B/s " +
               quoted(info.file_name);
        if (info.state == QVM_TASK_FAILED)
            out += " error " + failure_text(info.failure_code);
    }
    return "0 " + out;
}

bool work_left()
{
    for (uint32_t state : {uint32_t{QVM_TASK_WAITING}, uint32_t{QVM_TASK_RUNNING}}) {
        uint32_t count = 0;
        int32_t rc = qvm_get_task_ids(state, nullptr, &count);
        if ((rc != 0 && rc != NOT_ENOUGH_BUFFER) || count > 0)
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
    return work_left() ? "1" : "0";
}

// A URL or ed2k task saved in folder (null: system.download_path); an ed2k link's task takes the
// name the link suggests, as the new-task dialog proposes it.
std::string add_task(const std::string& url, const char* folder, uint32_t creator_flags = 0, uint32_t paused = 0)
{
    QvmCreateTaskParam p{};
    p.kind = url.rfind("ed2k://", 0) == 0 || url.rfind("ED2K://", 0) == 0 ? QVM_KIND_ED2K : QVM_KIND_URL;
    p.url = url.c_str();
    p.url_length = static_cast<uint32_t>(url.size());
    p.save_folder = folder;
    p.save_folder_length = folder != nullptr ? static_cast<uint32_t>(std::strlen(folder)) : 0;
    p.creator_flags = creator_flags;
    p.start_paused = paused;
    char name[256] = {};
    if (p.kind == QVM_KIND_ED2K) {
        uint32_t length = sizeof name;
        if (qvm_get_file_name_from_url(url.c_str(), p.url_length, name, &length, nullptr) == 0) {
            p.file_name = name;
            p.file_name_length = length;
        }
    }
    uint32_t id = 0;
    int32_t rc = qvm_create_task(&p, &id);
    return answer(rc, std::to_string(id));
}

// add-torrent SEED [FILES [FOLDER]]: FILES "all" (every file but padding and the smallest) or
// indices "0,2".
std::string add_torrent(const Args& a)
{
    std::vector<uint32_t> files = index_list(a.size() > 1 ? a[1] : "all");
    QvmCreateTaskParam p{};
    p.kind = QVM_KIND_BT;
    p.seed_path = a[0].c_str();
    p.seed_path_length = static_cast<uint32_t>(a[0].size());
    if (!files.empty()) {
        p.selected_files = files.data();
        p.selected_count = static_cast<uint32_t>(files.size());
    }
    if (a.size() > 2) {
        p.save_folder = a[2].c_str();
        p.save_folder_length = static_cast<uint32_t>(a[2].size());
    }
    uint32_t id = 0;
    int32_t rc = qvm_create_task(&p, &id);
    return answer(rc, std::to_string(id));
}

// The seed's summary: title, size, hash, then a line per file.
std::string torrent_info(const Args& a)
{
    TorrentSeedInfo* seed = nullptr;
    int32_t rc = qvm_get_torrent_info(a[0].c_str(), a.size() > 1 ? number(a[1]) : 5, &seed);
    if (rc != 0 || seed == nullptr)
        return status(rc != 0 ? rc : -1);
    std::string out = "0 " + quoted(seed->title, seed->title_length) + " " + std::to_string(seed->file_count) +
                      " files " + std::to_string(seed->total_size) + " bytes hash " +
                      hex_bytes(seed->info_hash, sizeof seed->info_hash);
    for (uint32_t i = 0; i < seed->file_count; ++i) {
        const TorrentSeedFileInfo& f = seed->files[i];
        out += "\n  " + std::to_string(f.file_index) + " " + std::to_string(f.size) + " " +
               quoted((std::string(f.folder, f.folder_length) + std::string(f.name, f.name_length)).c_str());
    }
    (void)qvm_free_torrent_info(seed);
    return out;
}

std::string ed2k_info(const Args& a)
{
    Ed2kLinkInfo info{};
    int32_t rc = qvm_parse_ed2k_link(a[0].c_str(), &info);
    return answer(rc, quoted(info.name) + " " + std::to_string(info.file_size) + " bytes hash " +
                          hex_bytes(info.hash, sizeof info.hash) + " source " + quoted(info.web_source));
}

std::string link_name(const Args& a)
{
    char name[256] = {};
    uint32_t length = sizeof name;
    int32_t rc = qvm_get_file_name_from_url(a[0].c_str(), static_cast<uint32_t>(a[0].size()), name, &length, nullptr);
    return answer(rc, quoted(name, length));
}

// The sub-files a BT task takes, with their records.
std::string bt_files(const Args& a)
{
    uint32_t id = id_of(a[0]);
    QvmTaskInfo info{};
    int32_t rc = qvm_get_task_info(id, &info);
    if (rc != 0)
        return status(rc);
    if (info.kind != QVM_KIND_BT)
        return status(INVALID_TASK_TYPE);
    std::string lines;
    uint32_t taken = 0;
    for (uint32_t index = 0; index < info.sub_file_count && index < 0xFFFF; ++index) {
        QvmBtFileInfo f{};
        if (qvm_get_bt_file_info(id, index, &f) != 0)
            continue;  // not taken
        ++taken;
        lines += "\n  " + std::to_string(f.file_index) + " state " + std::to_string(f.state) + " " +
                 std::to_string(f.downloaded) + "/" + std::to_string(f.file_size);
        if (f.state == 3)
            lines += " error " + failure_text(f.failure_code);
    }
    return "0 " + std::to_string(taken) + " of " + std::to_string(info.sub_file_count) + " files" + lines;
}

// A text getter of a task: null on failure, when the task info tells why (or "none": the task
// has no such text).
std::string task_text(const char* text, uint32_t id)
{
    if (text != nullptr)
        return "0 " + quoted(text);
    QvmTaskInfo info{};
    int32_t rc = qvm_get_task_info(id, &info);
    return rc != 0 ? status(rc) : "0 none";
}

std::string user_data(const Args& a)
{
    uint32_t length = 0;
    int32_t rc = qvm_get_task_user_data(id_of(a[0]), nullptr, &length);
    if (rc != NOT_ENOUGH_BUFFER)
        return status(rc != 0 ? rc : -1);
    std::vector<char> buffer(length + 1, 0);
    rc = qvm_get_task_user_data(id_of(a[0]), buffer.data(), &length);
    return answer(rc, quoted(buffer.data()));
}

std::string add_source(const Args& a)
{
    QvmTaskResource r{};
    r.url = a[1].c_str();
    r.url_length = static_cast<uint32_t>(a[1].size());
    return answer(qvm_add_task_resource(id_of(a[0]), &r));
}

std::string find_task(const Args& a)
{
    QvmTaskLookup lookup{};
    lookup.kind = a[0].rfind("ed2k://", 0) == 0 ? QVM_KIND_ED2K : QVM_KIND_URL;
    lookup.url = a[0].c_str();
    lookup.url_length = static_cast<uint32_t>(a[0].size());
    uint32_t id = 0;
    int32_t rc = qvm_find_task(&lookup, &id);
    return answer(rc, std::to_string(id));
}

std::string unreadable(const Args&)
{
    uint32_t tasks = 0;
    uint32_t nodes = 0;
    int32_t rc = qvm_get_unreadable_records(&tasks, &nodes);
    return answer(rc, "tasks " + std::to_string(tasks) + " tree " + std::to_string(nodes));
}

// ---- Category tree -----------------------------------------------------------------------------

// The children of a node, however many.
int32_t children_of(uint32_t node, std::vector<uint32_t>* out)
{
    return whole_list([&](uint32_t* ids, uint32_t* count) { return qvm_get_tree_children(node, ids, count); }, out);
}

std::string node_data(uint32_t node)
{
    uint32_t length = 0;
    if (qvm_get_tree_node_data(node, nullptr, &length) != NOT_ENOUGH_BUFFER || length == 0)
        return "\"\"";
    std::vector<char> data(length, 0);
    if (qvm_get_tree_node_data(node, data.data(), &length) != 0)
        return "?";
    return quoted(data.data(), length);
}

// Every node below one, depth first, indented by depth.
int32_t tree_lines(uint32_t node, int depth, std::string* out, uint32_t* count)
{
    std::vector<uint32_t> children;
    int32_t rc = children_of(node, &children);
    for (uint32_t child : children) {
        if (rc != 0)
            break;
        ++*count;
        *out += "\n" + std::string(2 * depth, ' ') + std::to_string(child) + " " +
                quoted(qvm_get_tree_node_name(child)) + " data " + node_data(child);
        rc = tree_lines(child, depth + 1, out, count);
    }
    return rc;
}

std::string tree_list(const Args& a)
{
    std::string lines;
    uint32_t count = 0;
    int32_t rc = tree_lines(a.empty() ? 1 : id_of(a[0]), 1, &lines, &count);
    return rc != 0 ? status(rc) : "0 " + std::to_string(count) + " nodes" + lines;
}

// tree-add PARENT NAME: a category with that name (and no data).
std::string tree_add(const Args& a)
{
    uint32_t node = 0;
    int32_t rc = qvm_create_tree_node(id_of(a[0]), nullptr, 0, &node);
    if (rc == 0)
        rc = qvm_set_tree_node_name(node, a[1].c_str(), static_cast<uint32_t>(a[1].size()));
    return answer(rc, std::to_string(node));
}

std::string tree_find(const Args& a)
{
    uint32_t node = qvm_find_tree_node(id_of(a[0]), a[1].c_str(), static_cast<uint32_t>(a[1].size()));
    return "0 " + std::to_string(node);
}

// ---- HTTP service ------------------------------------------------------------------------------

// One request's completion, handed from the manager thread to the waiting client thread.
struct HttpWait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int32_t result = 0;
    uint32_t length = 0;
    bool has_header = false;
    QvmHttpHeaderInfo header{};
    std::string head;  // the body's first line (into memory)
};

void on_http(void* user, int32_t result, uint8_t* buffer, uint32_t length, const QvmHttpHeaderInfo* info)
{
    auto* w = static_cast<HttpWait*>(user);
    std::lock_guard<std::mutex> lock(w->mu);
    w->result = result;
    w->length = length;
    if (info != nullptr) {
        w->has_header = true;
        w->header = *info;
    }
    if (buffer != nullptr) {
        const auto* text = reinterpret_cast<const char*>(buffer);
        size_t line = std::min<size_t>(length, 60);
        for (size_t i = 0; i < line; ++i) {
            if (text[i] == '\n' || text[i] == '\r') {
                line = i;
                break;
            }
        }
        w->head.assign(text, line);
    }
    w->done = true;
    w->cv.notify_all();
}

// http-get URL [FILE]: a GET through the manager's HTTP service, into memory or (FILE, a phone
// path) into a file; waits for its completion and prints the result, the byte count and the
// response's header fields.
std::string http_get(const Args& a)
{
    // Kept past a completion that never comes (the service could still write into them).
    auto* waiting = new HttpWait;
    auto* space = new std::vector<uint8_t>(65536, 0);
    HttpWait& wait = *waiting;
    std::vector<uint8_t>& buffer = *space;
    QvmHttpRequest r{};
    r.url = a[0].c_str();
    r.url_length = static_cast<uint32_t>(a[0].size());
    r.callback = on_http;
    r.user_data = &wait;
    r.timeout_s = 60;
    if (a.size() > 1) {
        const std::string& path = a[1];
        size_t cut = path.rfind('\\');
        std::string folder = cut == std::string::npos ? "" : path.substr(0, cut);
        std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
        if (folder.size() >= sizeof r.folder || name.size() >= sizeof r.file_name) {
            delete waiting;
            delete space;
            return status(INVALID_ARGUMENT);
        }
        r.save_to_file = 1;
        std::memcpy(r.folder, folder.c_str(), folder.size());
        r.folder_length = static_cast<uint32_t>(folder.size());
        std::memcpy(r.file_name, name.c_str(), name.size());
        r.file_name_length = static_cast<uint32_t>(name.size());
    } else {
        r.buffer = buffer.data();
        r.buffer_capacity = static_cast<uint32_t>(buffer.size());
    }
    int32_t rc = qvm_http_get(&r);
    if (rc != 0) {
        delete waiting;
        delete space;
        return status(rc);
    }
    std::unique_lock<std::mutex> lock(wait.mu);
    if (!wait.cv.wait_for(lock, std::chrono::seconds(r.timeout_s + 30), [&] { return wait.done; }))
        return "-1 (no completion came)";
    std::string out = wait.result == 0 ? std::string("0") : status(wait.result);
    out += " " + std::to_string(wait.length) + " bytes";
    if (wait.has_header) {
        out += " status " + std::to_string(wait.header.status_code);
        const char* names[] = {"", "last-modified", "cookie", "encoding", "length"};
        for (int32_t field = 1; field <= 4; ++field) {
            if (const char* value = qvm_get_http_header_field(&wait.header, field))
                out += std::string(" ") + names[field] + " " + quoted(value);
        }
    }
    if (a.size() == 1)
        out += " first " + quoted(wait.head.c_str(), wait.head.size());
    lock.unlock();
    delete waiting;
    delete space;
    return out;
}

// ---- Commands ----------------------------------------------------------------------------------

// One command of the driver: its name, its argument counts and the call it makes.
struct Command {
    const char* name;
    size_t min_args;
    size_t max_args;
    std::string (*run)(const Args& args);
    const char* usage;
};

// clang-format off
const Command kCommands[] = {
    // Settings file.
    {"get-config", 2, 2, config_text, "KEY DEFAULT"},
    {"set-config", 2, 2, [](const Args& a) { return answer(qvm_set_config_str(a[0].c_str(), a[1].c_str())); }, "KEY VALUE"},
    {"get-int", 2, 2, config_number<qvm_get_config_int>, "KEY DEFAULT"},
    {"set-int", 2, 2, [](const Args& a) { return answer(qvm_set_config_int(a[0].c_str(), number(a[1]))); }, "KEY N"},
    {"get-bool", 2, 2, config_number<qvm_get_config_bool>, "KEY DEFAULT"},
    {"set-bool", 2, 2, [](const Args& a) { return answer(qvm_set_config_bool(a[0].c_str(), number(a[1]))); }, "KEY 0|1"},
    // Typed settings.
    {"set-path", 1, 1, [](const Args& a) {
         return answer(qvm_set_download_path(a[0].c_str(), static_cast<uint32_t>(a[0].size())));
     }, "FOLDER"},
    {"get-path", 0, 0, [](const Args&) { return std::string("0 ") + quoted(qvm_get_download_path()); }, ""},
    {"set-max-running", 1, 1, [](const Args& a) { return answer(qvm_set_max_running_tasks(number(a[0]))); }, "N"},
    {"get-max-running", 0, 0, [](const Args&) { return std::to_string(qvm_get_max_running_tasks()); }, ""},
    {"set-limit", 1, 1, [](const Args& a) { return answer(qvm_set_download_limit_speed(number(a[0]))); }, "KB/S"},
    {"get-limit", 0, 0, [](const Args&) { return std::to_string(qvm_get_download_limit_speed()); }, ""},
    {"set-piece", 1, 1, [](const Args& a) { return answer(qvm_set_download_piece_size(number(a[0]))); }, "KB"},
    {"get-piece", 0, 0, [](const Args&) { return std::to_string(qvm_get_download_piece_size()); }, ""},
    {"set-auto-start", 1, 1, [](const Args& a) { return answer(qvm_set_task_auto_start(number(a[0]))); }, "0|1"},
    {"get-auto-start", 0, 0, [](const Args&) { return std::to_string(qvm_get_task_auto_start()); }, ""},
    {"set-tone", 1, 1, [](const Args& a) { return answer(qvm_set_prompt_tone_mode(number(a[0]))); }, "MODE"},
    {"get-tone", 0, 0, [](const Args&) { return std::to_string(qvm_get_prompt_tone_mode()); }, ""},
    {"set-encoding", 1, 1, [](const Args& a) { return answer(qvm_set_encoding_mode(number(a[0]))); }, "MODE"},
    {"get-iap", 0, 0, iap_id, ""},
    {"traffic", 0, 0, traffic, ""},
    {"total-speed", 0, 0, [](const Args&) { return std::to_string(qvm_get_total_speed()); }, ""},
    // Connection.
    {"connect", 1, 1, [](const Args& a) { return answer(qvm_connect_network(number(a[0]))); }, "IAP"},
    {"disconnect", 0, 0, [](const Args&) { return answer(qvm_disconnect_network()); }, ""},
    {"network-state", 0, 0, [](const Args&) { return std::to_string(qvm_get_network_state()); }, ""},
    {"wait-network", 1, 1, wait_network, "SECONDS"},
    {"net-type", 0, 0, [](const Args&) { return "0 " + hex(netconn_get_net_type()); }, ""},
    {"local-ip", 0, 0, [](const Args&) { return "0 " + address(netconn_lookup_local_ip()); }, ""},
    // Tasks.
    {"add", 1, 1, [](const Args& a) { return add_task(a[0], nullptr); }, "URL|ED2K-LINK"},
    {"add-to", 2, 2, [](const Args& a) { return add_task(a[0], a[1].c_str()); }, "URL|ED2K-LINK FOLDER"},
    {"add-paused", 1, 1, [](const Args& a) { return add_task(a[0], nullptr, 0, 1); }, "URL|ED2K-LINK"},
    {"add-play", 1, 1, [](const Args& a) { return add_task(a[0], nullptr, QVM_CREATE_PLAY); }, "URL"},
    {"add-torrent", 1, 3, add_torrent, "SEED [all|INDEX,... [FOLDER]]"},
    {"torrent-info", 1, 2, torrent_info, "SEED [MODE]"},
    {"ed2k-info", 1, 1, ed2k_info, "ED2K-LINK"},
    {"link-name", 1, 1, link_name, "URL"},
    {"list", 0, 0, [](const Args&) { return task_list(); }, ""},
    {"watch", 1, 1, watch, "SECONDS"},
    {"wait-done", 1, 1, wait_done, "SECONDS"},
    {"task-info", 1, 1, task_info, "ID"},
    {"task-ids", 1, 1, task_ids, "STATE"},
    {"running", 1, 1, running_info, "ID"},
    {"start-task", 1, 1, [](const Args& a) { return answer(qvm_start_task(id_of(a[0]))); }, "ID"},
    {"pause-task", 1, 1, [](const Args& a) { return answer(qvm_pause_task(id_of(a[0]))); }, "ID"},
    {"delete-task", 1, 2, [](const Args& a) {
         return answer(qvm_delete_task(id_of(a[0]), a.size() > 1 ? number(a[1]) : 0));
     }, "ID [1: with its files]"},
    {"rename-task", 2, 2, [](const Args& a) {
         return answer(qvm_rename_task_file(id_of(a[0]), a[1].c_str(), static_cast<uint32_t>(a[1].size())));
     }, "ID NAME"},
    {"task-url", 1, 1, [](const Args& a) { return task_text(qvm_get_task_url(id_of(a[0])), id_of(a[0])); }, "ID"},
    {"task-cid", 1, 1, [](const Args& a) { return task_text(qvm_get_task_cid(id_of(a[0])), id_of(a[0])); }, "ID"},
    {"seed-path", 1, 1, [](const Args& a) { return task_text(qvm_get_task_seed_path(id_of(a[0])), id_of(a[0])); }, "ID"},
    {"bt-files", 1, 1, bt_files, "ID"},
    {"user-data", 1, 1, user_data, "ID"},
    {"add-source", 2, 2, add_source, "ID URL"},
    {"find-task", 1, 1, find_task, "URL|ED2K-LINK"},
    {"unreadable", 0, 0, unreadable, ""},
    // The play-while-downloading list (ids from 0x80000001).
    {"play-info", 1, 1, task_info, "ID"},
    // Category tree (node 1 is the root).
    {"tree-list", 0, 1, tree_list, "[NODE]"},
    {"tree-add", 2, 2, tree_add, "PARENT NAME"},
    {"tree-rename", 2, 2, [](const Args& a) {
         return answer(qvm_set_tree_node_name(id_of(a[0]), a[1].c_str(), static_cast<uint32_t>(a[1].size())));
     }, "NODE NAME"},
    {"tree-move", 2, 2, [](const Args& a) { return answer(qvm_move_tree_node(id_of(a[0]), number(a[1]))); }, "NODE PLACES"},
    {"tree-delete", 1, 1, [](const Args& a) { return answer(qvm_delete_tree_node(id_of(a[0]))); }, "NODE"},
    {"tree-data", 2, 2, [](const Args& a) {
         return answer(qvm_set_tree_node_data(id_of(a[0]), a[1].c_str(), static_cast<uint32_t>(a[1].size())));
     }, "NODE TEXT"},
    {"tree-find", 2, 2, tree_find, "START TEXT"},
    // HTTP service.
    {"http-get", 1, 2, http_get, "URL [FILE]"},
    // The manager itself: stopped and started again on the same folder.
    {"restart", 0, 0, [](const Args&) {
         int32_t rc = qvm_uninit();
         if (rc == 0)
             rc = qvm_init("\\Program Files\\korvane", 22);
         if (rc == 0 && !manager_task_list_loaded())
             std::fprintf(stderr, "manager_driver: the task list has not loaded\n");
         return answer(rc != 0 ? rc : qvm_set_network_callback(on_network));
     }, ""},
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

std::string command_names()
{
    std::string out;
    for (const Command& c : kCommands)
        out += (out.empty() ? "" : " ") + std::string(c.name);
    return out;
}

int usage()
{
    std::fprintf(stderr, "usage: manager_driver [--trace MODULES] [--preset KEY=VALUE]... FOLDER [COMMAND...]\n"
                         "commands: %s\n", command_names().c_str());
    return 2;
}

// The words of a line: blanks separate them, double quotes keep blanks inside one.
Args words_of(const std::string& line)
{
    Args out;
    std::string word;
    bool in_word = false;
    bool in_quotes = false;
    for (char c : line) {
        if (c == '"') {
            in_quotes = !in_quotes;
            in_word = true;
        } else if ((c == ' ' || c == '\t') && !in_quotes) {
            if (in_word)
                out.push_back(word);
            word.clear();
            in_word = false;
        } else {
            word.push_back(c);
            in_word = true;
        }
    }
    if (in_word)
        out.push_back(word);
    return out;
}

// Runs one command line and prints its line; false when the command was not understood (an
// error line then says why, and the run goes on).
bool run_line(const std::string& line)
{
    Args args = words_of(line);
    if (args.empty())
        return true;
    std::string name = args.front();
    args.erase(args.begin());
    const Command* command = find_command(name);
    std::string result;
    bool understood = command != nullptr;
    if (command == nullptr) {
        result = "error: unknown command \"" + name + "\"; the commands are: " + command_names();
    } else {
        // Extra words belong to the last argument (a folder with blanks).
        while (command->max_args > 0 && args.size() > command->max_args) {
            args[args.size() - 2] += " " + args.back();
            args.pop_back();
        }
        understood = args.size() >= command->min_args && args.size() <= command->max_args;
        result = understood ? command->run(args)
                            : "error: " + name + " takes " + (command->usage[0] ? command->usage : "no arguments");
    }
    std::printf("%s -> %s\n", line.c_str(), result.c_str());
    std::fflush(stdout);
    return understood;
}

// --preset KEY=VALUE: a number for a value of digits (or 0x and hex digits), else a text.
bool preset(const char* pair)
{
    const char* eq = std::strchr(pair, '=');
    if (eq == nullptr || eq == pair)
        return false;
    std::string key(pair, eq);
    const char* value = eq + 1;
    char* end = nullptr;
    long n = std::strtol(value, &end, 0);
    bool numeric = value[0] != '\0' && end != nullptr && *end == '\0';
    return (numeric ? settings_preset_int(key.c_str(), static_cast<int32_t>(n))
                    : settings_preset_string(key.c_str(), value)) == 0;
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
    while (first + 1 < argc && argv[first][0] == '-') {
        bool ok = false;
        if (std::strcmp(argv[first], "--trace") == 0)
            ok = trace_configure(argv[first + 1]) == 0;
        else if (std::strcmp(argv[first], "--preset") == 0)
            ok = preset(argv[first + 1]);
        if (!ok)
            return usage();
        first += 2;
    }
    if (first >= argc)
        return usage();
    sim_program_folder_set(argv[first]);
    if (!memory_up()) {
        std::fprintf(stderr, "manager_driver: no memory\n");
        return 1;
    }
    // The phone path of the program folder, without its trailing backslash.
    int32_t rc = qvm_init("\\Program Files\\korvane", 22);
    std::printf("init -> %s\n", answer(rc).c_str());
    if (rc != 0) {
        // A store that stopped the start: which one, and why.
        char store[256] = {};
        int32_t cause = 0;
        if (qvm_get_start_failure(store, sizeof store, &cause) == 0 && store[0] != '\0')
            std::printf("start failure -> %s %s\n", store, answer(cause).c_str());
        memory_down();
        return 1;
    }
    // The list's calls answer busy until the list is in (or find it still empty before the
    // start-up timer): the user interface too shows its list once it is loaded.
    if (!manager_task_list_loaded())
        std::fprintf(stderr, "manager_driver: the task list has not loaded\n");
    // What the stores' loads could not read is told at once.
    uint32_t lost_tasks = 0;
    uint32_t lost_nodes = 0;
    if (qvm_get_unreadable_records(&lost_tasks, &lost_nodes) == 0 && lost_tasks + lost_nodes > 0)
        std::printf("unreadable records -> 0 tasks %u tree %u\n", lost_tasks, lost_nodes);
    // And what the load of qvm.cfg found damaged (the file then kept as qvm.cfg.old).
    uint32_t damaged_lines = 0;
    if (qvm_get_damaged_settings(&damaged_lines) == 0 && damaged_lines > 0)
        std::printf("damaged settings -> 0 lines %u\n", damaged_lines);
    (void)qvm_set_network_callback(on_network);
    // The calls come from a client thread of their own, as they come from the user interface.
    bool all_understood = true;
    std::thread client([&] {
        if (first + 1 < argc) {
            for (int i = first + 1; i < argc; ++i)
                all_understood = run_line(argv[i]) && all_understood;
        } else {
            for (std::string line; std::getline(std::cin, line);)
                all_understood = run_line(line) && all_understood;
        }
    });
    client.join();
    rc = qvm_uninit();
    std::printf("uninit -> %s\n", answer(rc).c_str());
    memory_down();
    return all_understood ? 0 : 2;
}
