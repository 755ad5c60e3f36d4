/*
 * Scripted engine and manager hooks for tests, given as two tables of lambdas that capture
 * nothing, so the state they share is reached through two global pointers that must be set before
 * an entry is called. Most engine entries append a line of text to a log, then return the status
 * the test scripted under that call's name, or 0. The manager hooks read plain fields, count how
 * often they are called and keep a small map from name key to holder. A helper at the end builds a
 * URL task's parameters and passes them to the create handler.
 */
#include "tests/manager/task/support/fake_manager.h"

#include "manager/names/url_name.h"
#include "manager/task/task_manager.h"

#include <cstring>

FakeEngine* g_fake_engine = nullptr;
FakeManager* g_fake_manager = nullptr;

namespace {

std::string text(const char* p, uint32_t n)
{
    // A null pointer is logged as "-", while a non-null one with length 0 is logged as nothing, so
    // a test can tell the two apart. The length decides where the text ends, so no terminator is
    // needed.
    return p ? std::string(p, n) : std::string("-");
}

int32_t answer(const std::string& call, uint32_t* task_id)
{
    // Looking with count() first keeps operator[] from adding an entry for a call the test did not
    // script.
    int32_t rc = g_fake_engine->answers.count(call) ? g_fake_engine->answers[call] : 0;
    // A number is used up only on success: the first created task gets 100 and the next 101, and a
    // scripted failure in between leaves both *task_id and the counter as they were.
    if (rc == 0 && task_id)
        *task_id = g_fake_engine->next_task++;
    return rc;
}

// The name is both the start of the log line and the key into answers, so "resume_url" can be made
// to fail while "create_url" still succeeds.
int32_t url_call(const char* name, const char* url, uint32_t ul, const char* ref, uint32_t rl, const char* cookie,
                 uint32_t cl, const char* path, uint32_t pl, const char* file, uint32_t fl, uint32_t* id)
{
    g_fake_engine->calls.push_back(std::string(name) + " url=" + text(url, ul) + " referer=" + text(ref, rl) +
                                   " cookie=" + text(cookie, cl) + " folder=" + text(path, pl) + " name=" + text(file, fl));
    return answer(name, id);
}

std::string hex(const uint8_t* p)
{
    std::string s;
    // Reads exactly 20 bytes, so p must point to a full id. The high half of a byte comes first:
    // 0xaf gives "af".
    for (int i = 0; i < 20; ++i) {
        s.push_back("0123456789abcdef"[p[i] >> 4]);
        s.push_back("0123456789abcdef"[p[i] & 15]);
    }
    return s;
}

}  // namespace

// Entries are matched to the table's members by position. Neighbours with the same signature, such
// as the first two or start, stop and delete, would swap without a compile error.
const TaskEngineOps kFakeEngineOps = {
    [](const char* u, uint32_t ul, const char* r, uint32_t rl, const char* c, uint32_t cl, const char* p, uint32_t pl,
       const char* n, uint32_t nl, uint32_t* id) { return url_call("create_url", u, ul, r, rl, c, cl, p, pl, n, nl, id); },
    [](const char* u, uint32_t ul, const char* r, uint32_t rl, const char* c, uint32_t cl, const char* p, uint32_t pl,
       const char* n, uint32_t nl, uint32_t* id) { return url_call("resume_url", u, ul, r, rl, c, cl, p, pl, n, nl, id); },
    [](const uint8_t* cid, uint32_t lo, uint32_t hi, const char* n, uint32_t nl, const char* p, uint32_t pl, uint32_t* id) {
        // The high half is widened before the shift, since shifting a 32-bit value by 32 is
        // undefined. With hi 1 and lo 5 the log shows size=4294967301.
        g_fake_engine->calls.push_back("create_cid cid=" + hex(cid) + " size=" + std::to_string((uint64_t{hi} << 32) | lo) +
                                       " name=" + text(n, nl) + " folder=" + text(p, pl));
        return answer("create_cid", id);
    },
    [](const uint8_t* cid, const char* n, uint32_t nl, const char* p, uint32_t pl, uint32_t* id) {
        g_fake_engine->calls.push_back("resume_cid cid=" + hex(cid) + " name=" + text(n, nl) + " folder=" + text(p, pl));
        return answer("resume_cid", id);
    },
    [](const uint8_t* cid, uint32_t lo, uint32_t hi, const uint8_t* gcid, const char* n, uint32_t nl, const char* p,
       uint32_t pl, uint32_t* id) {
        g_fake_engine->calls.push_back("create_cid_gcid cid=" + hex(cid) + " size=" +
                                       std::to_string((uint64_t{hi} << 32) | lo) + " gcid=" + hex(gcid) +
                                       " name=" + text(n, nl) + " folder=" + text(p, pl));
        return answer("create_cid_gcid", id);
    },
    [](const char* seed, uint32_t sl, const char* p, uint32_t pl, const uint32_t* ix, uint32_t count, uint32_t mode,
       uint32_t* id) {
        std::string list;
        // Indexes are logged in the order given, so {2, 0} becomes "2,0"; a count of 0 leaves the
        // list empty.
        for (uint32_t i = 0; i < count; ++i)
            list += (i ? "," : "") + std::to_string(ix[i]);
        g_fake_engine->calls.push_back("create_bt seed=" + text(seed, sl) + " folder=" + text(p, pl) + " files=" + list +
                                       " mode=" + std::to_string(mode));
        return answer("create_bt", id);
    },
    [](const char* link, uint32_t ll, const char* p, uint32_t pl, const char* n, uint32_t nl, uint32_t* id) {
        g_fake_engine->calls.push_back("create_emule link=" + text(link, ll) + " folder=" + text(p, pl) +
                                       " name=" + text(n, nl));
        return answer("create_emule", id);
    },
    [](uint32_t id) {
        g_fake_engine->calls.push_back("start " + std::to_string(id));
        return answer("start", nullptr);
    },
    [](uint32_t id) {
        g_fake_engine->calls.push_back("stop " + std::to_string(id));
        return answer("stop", nullptr);
    },
    [](uint32_t id) {
        g_fake_engine->calls.push_back("delete " + std::to_string(id));
        return answer("delete", nullptr);
    },
    [](uint32_t, char* buffer, uint32_t* length) {
        const std::string& n = g_fake_engine->file_name;
        // *length is the capacity going in. "movie.kx" needs 9 bytes with its terminator, so a
        // capacity of 8 returns 4215 with *length set to 9; on success *length is 8, without the
        // terminator.
        if (n.size() + 1 > *length) {
            *length = static_cast<uint32_t>(n.size() + 1);
            return int32_t{4215};
        }
        memcpy(buffer, n.c_str(), n.size() + 1);
        *length = static_cast<uint32_t>(n.size());
        return answer("file_name", nullptr);
    },
    [](uint32_t, uint8_t* cid) {
        // The id is copied before the status is looked up, so a scripted failure still fills the
        // buffer.
        memcpy(cid, g_fake_engine->cid, 20);
        return answer("cid", nullptr);
    },
    [](uint32_t id, const ServerResourceInfo* r) {
        g_fake_engine->resources.push_back(std::to_string(id) + " " + text(r->url, r->url_length) + " " +
                                           text(r->referer, r->referer_length) + " " + text(r->cookie, r->cookie_length) +
                                           " " + std::to_string(r->file_index));
        return answer("add_server_resource", nullptr);
    },
    [](uint32_t, uint32_t index, BtSubFileInfo* out) {
        auto it = g_fake_engine->sub_files.find(index);
        // An unscripted index returns before *out is touched and leaves no log line.
        if (it == g_fake_engine->sub_files.end())
            return int32_t{4107};
        *out = BtSubFileInfo{};
        out->index = index;
        out->size = it->second.size;
        out->received = it->second.downloaded;
        out->status = it->second.status;
        out->hub_failure = it->second.error;
        g_fake_engine->calls.push_back("bt_sub_file " + std::to_string(index));
        return int32_t{0};
    },
    []() { return g_fake_engine->vod; },
    [](const char* path, const char* name) {
        g_fake_engine->calls.push_back(std::string("remove_files ") + path + " " + name);
        // Runs after the call is logged and before its status is returned. An empty std::function
        // throws when called, hence the test.
        if (g_fake_engine->on_remove_files)
            g_fake_engine->on_remove_files(path, name);
        return answer("remove_files", nullptr);
    },
};

const TaskManagerHooks kFakeManagerHooks = {
    []() -> const char* { return g_fake_manager->download_path.c_str(); },
    url_get_file_name,  // the manager's own derivation
    []() { return g_fake_manager->network; },
    [](ManagerTask*) {
        // Counts attempts, including those that take_slot refuses.
        ++g_fake_manager->slots_taken;
        return g_fake_manager->take_slot;
    },
    [](ManagerTask*) { ++g_fake_manager->slots_released; },
    []() { return g_fake_manager->slot_free; },
    [](ManagerTask*) { ++g_fake_manager->left_order; },
    [](uint32_t key) -> ManagerTask* {
        auto at = g_fake_manager->names.find(key);
        return at != g_fake_manager->names.end() ? at->second : nullptr;
    },
    [](uint32_t key, ManagerTask* task) {
        // emplace never replaces a holder: a second claim on a key gets 102416, even from the task
        // that already holds it.
        return g_fake_manager->names.emplace(key, task).second ? int32_t{0} : int32_t{102416};
    },
    [](uint32_t key, ManagerTask* task) {
        auto at = g_fake_manager->names.find(key);
        // Only the current holder can free a key, so a late release by another task does not drop
        // the holder's claim.
        if (at != g_fake_manager->names.end() && at->second == task)
            g_fake_manager->names.erase(at);
    },
    [](bool waiting) {
        ++g_fake_manager->changed;
        g_fake_manager->waiting += waiting ? 1 : 0;
    },
    [](uint32_t) {},
    [](ManagerTask*) { ++g_fake_manager->left_id_map; },
    []() { return g_fake_manager->encoding_mode; },
};

int32_t create_named_task(const std::string& url, const std::string& name, uint32_t start_paused, uint32_t* id)
{
    // Zeroing leaves the fields not set below null or 0, the save folder among them. The pointers
    // borrow from url and name, which outlive the call.
    QvmCreateTaskParam p{};
    p.kind = QVM_KIND_URL;
    p.url = url.c_str();
    p.url_length = static_cast<uint32_t>(url.size());
    p.file_name = name.c_str();
    p.file_name_length = static_cast<uint32_t>(name.size());
    p.start_paused = start_paused;
    return taskmgr_handle_create(&p, id);
}
