// The public calls through the real manager thread: what they answer before the start and while
// their services are not started, their argument checks, the settings they keep in qvm.cfg (read
// back from the file byte for byte), the one-call rule and the fatal error.
#include "base/loop/loop_status.h"
#include "base/settings/settings_status.h"
#include "manager/manager_status.h"
#include "manager/mgr_services.h"
#include "manager/mgr_start.h"
#include "manager/mgr_thread.h"
#include "manager/play/play_list.h"
#include "manager/qvm_api.h"
#include "platform/sim_device.h"
#include "tests/base/file/support/device_tree.h"
#include "tests/base/support/pools.h"
#include "tests/manager/support/manager_env.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

// Tables of CallCase pair a public call with the answer it gives while the manager is not started,
// and expect_answers runs such a table in order; one table is filtered and used again after a
// start. The QvmCalls fixture gives a test its own device tree: start writes qvm.cfg there, then
// calls qvm_init and waits for the task list, and TearDown stops a manager that a test left
// running. The tests call from their own thread and use run_on_manager where something has to
// happen on the manager thread. Settings are checked through saved, so the order of gets and sets
// decides the order of the expected lines.
KV_BASE_POOLS_ENVIRONMENT();

namespace {

// 13 characters with the leading backslash, which is the 13 passed as a length beside it below.
constexpr const char* kFolder = "\\Storage Card";

// A call and what it answers; text getters count as 0 for null and 1 for a text.
struct CallCase {
    const char* name;
    std::function<int64_t()> call;
    int64_t expected;
};

// Folds a pointer into the number a CallCase can compare, so only presence is checked here, not
// the text.
int64_t text(const char* result)
{
    return result != nullptr ? 1 : 0;
}

// A record of a service's own type, which no call here looks into.
template <typename T>
T* opaque()
{
    // Each T gets its own zero-filled buffer. It is static, so the pointer stays valid after the
    // return, and it is aligned for the cast to a record type.
    alignas(16) static char storage[256];
    return reinterpret_cast<T*>(storage);
}

// Every call whose service is not there (or whose manager is not started), with its answer: -1
// for the posted calls, the failure value for getters.
std::vector<CallCase> service_calls()
{
    // The arguments are static because the lambdas capture nothing and run after this function has
    // returned. They are shared between rows and between calls of this function, so a value one
    // call writes is seen by the next one that uses it.
    static QvmCreateTaskParam param{};
    static QvmTaskInfo info{};
    static QvmRunningInfo running{};
    static QvmBtFileInfo bt{};
    static QvmTaskResource resource{};
    static QvmTaskLookup lookup{};
    static uint32_t id = 0;
    // Says how much room ids has, so it has to match the array size below. get_task_ids writes its
    // result count back into the same variable.
    static uint32_t count = 4;
    static uint32_t ids[4];
    static char buffer[64];
    static uint32_t length = sizeof buffer;
    return {
        {"get_total_speed", [] { return int64_t{qvm_get_total_speed()}; }, 0},
        {"create_task", [] { return qvm_create_task(&param, &id); }, -1},
        {"start_task", [] { return qvm_start_task(7); }, -1},
        {"pause_task", [] { return qvm_pause_task(7); }, -1},
        {"delete_task", [] { return qvm_delete_task(7, 1); }, -1},
        {"rename_task_file", [] { return qvm_rename_task_file(7, "a.txt", 5); }, -1},
        {"get_task_info", [] { return qvm_get_task_info(7, &info); }, -1},
        {"get_task_info of the play list", [] { return qvm_get_task_info(0x80000001, &info); }, -1},
        {"get_running_info", [] { return qvm_get_running_info(7, &running); }, -1},
        {"get_task_url", [] { return text(qvm_get_task_url(7)); }, 0},
        {"get_task_cid", [] { return text(qvm_get_task_cid(7)); }, 0},
        {"get_task_seed_path", [] { return text(qvm_get_task_seed_path(7)); }, 0},
        {"get_bt_file_info", [] { return qvm_get_bt_file_info(7, 0, &bt); }, -1},
        {"get_task_user_data", [] { return qvm_get_task_user_data(7, buffer, &length); }, -1},
        {"get_task_ids", [] { return qvm_get_task_ids(1, ids, &count); }, -1},
        {"add_task_resource", [] { return qvm_add_task_resource(7, &resource); }, -1},
        {"find_task", [] { return qvm_find_task(&lookup, &id); }, -1},
        {"get_unreadable_records", [] {
             static uint32_t tasks = 0;
             static uint32_t nodes = 0;
             return qvm_get_unreadable_records(&tasks, &nodes);
         }, -1},
        {"create_tree_node", [] { return qvm_create_tree_node(1, "d", 1, &id); }, -1},
        {"delete_tree_node", [] { return qvm_delete_tree_node(2); }, -1},
        {"move_tree_node", [] { return qvm_move_tree_node(2, -1); }, -1},
        {"get_tree_children", [] { return qvm_get_tree_children(1, ids, &count); }, -1},
        {"set_tree_node_data", [] { return qvm_set_tree_node_data(2, "d", 1); }, -1},
        {"get_tree_node_data", [] { return qvm_get_tree_node_data(2, buffer, &length); }, -1},
        {"set_tree_node_name", [] { return qvm_set_tree_node_name(2, "n", 1); }, -1},
        {"get_tree_node_name", [] { return text(qvm_get_tree_node_name(2)); }, 0},
        {"find_tree_node", [] { return int64_t{qvm_find_tree_node(1, "d", 1)}; }, 0},
        {"http_get", [] { return qvm_http_get(opaque<QvmHttpRequest>()); }, -1},
        {"http_post", [] { return qvm_http_post(opaque<QvmHttpRequest>()); }, -1},
        {"get_http_header_field", [] { return text(qvm_get_http_header_field(opaque<QvmHttpHeaderInfo>(), 0)); }, 0},
    };
}

// The connection calls, served once the manager has started: before, -1 or 0.
std::vector<CallCase> connection_calls()
{
    // Used only before the start, since the expected values hold only then.
    return {
        {"connect_network", [] { return qvm_connect_network(-1); }, -1},
        {"disconnect_network", [] { return qvm_disconnect_network(); }, -1},
        {"get_network_state", [] { return qvm_get_network_state(); }, 0},
    };
}

// The calls the manager core and the services started with it serve (settings, callbacks, seed
// summaries), before the start: -1, getters their failure values.
std::vector<CallCase> settings_calls()
{
    static int32_t cell = 0;
    static char buffer[64];
    // A getter has no room for an error code, so it answers a fixed value instead: 0 or null, but
    // 300 for the piece size, which is also its default. The 0 of the limit speed and of the
    // running tasks differs from their defaults after a start, -1 and 3.
    return {
        {"get_iap_id", [] { return qvm_get_iap_id(&cell); }, -1},
        {"set_network_callback", [] { return qvm_set_network_callback([](int32_t, int32_t, uint32_t) {}); }, -1},
        {"set_task_callback", [] { return qvm_set_task_callback([](uint32_t, const QvmTaskInfo*) {}); }, -1},
        {"get_traffic", [] { return qvm_get_traffic(nullptr, nullptr); }, -1},
        {"set_encoding_mode", [] { return qvm_set_encoding_mode(2); }, -1},
        {"set_download_path", [] { return qvm_set_download_path(kFolder, 13); }, -1},
        {"get_download_path", [] { return text(qvm_get_download_path()); }, 0},
        {"set_max_running_tasks", [] { return qvm_set_max_running_tasks(3); }, -1},
        {"get_max_running_tasks", [] { return qvm_get_max_running_tasks(); }, 0},
        {"set_download_limit_speed", [] { return qvm_set_download_limit_speed(-1); }, -1},
        {"get_download_limit_speed", [] { return qvm_get_download_limit_speed(); }, 0},
        {"set_task_auto_start", [] { return qvm_set_task_auto_start(1); }, -1},
        {"get_task_auto_start", [] { return qvm_get_task_auto_start(); }, 0},
        {"set_download_piece_size", [] { return qvm_set_download_piece_size(300); }, -1},
        {"get_download_piece_size", [] { return qvm_get_download_piece_size(); }, 300},
        {"set_prompt_tone_mode", [] { return qvm_set_prompt_tone_mode(1); }, -1},
        {"get_prompt_tone_mode", [] { return qvm_get_prompt_tone_mode(); }, 0},
        {"set_config_str", [] { return qvm_set_config_str("k", "v"); }, -1},
        {"get_config_str", [] { return qvm_get_config_str("k", buffer); }, -1},
        {"set_config_int", [] { return qvm_set_config_int("k", 1); }, -1},
        {"get_config_int", [] { return qvm_get_config_int("k", &cell); }, -1},
        {"set_config_bool", [] { return qvm_set_config_bool("k", 1); }, -1},
        {"get_config_bool", [] { return qvm_get_config_bool("k", &cell); }, -1},
        {"get_damaged_settings", [] {
             static uint32_t lines = 0;
             return qvm_get_damaged_settings(&lines);
         }, -1},
        {"get_torrent_info", [] {
             static TorrentSeedInfo* seed = nullptr;
             return qvm_get_torrent_info("\\Storage Card\\a.torrent", 0, &seed);
         }, -1},
        {"free_torrent_info", [] { return qvm_free_torrent_info(opaque<TorrentSeedInfo>()); }, -1},
        {"parse_ed2k_link", [] { return qvm_parse_ed2k_link("ed2k://|file|a|1|0|/", opaque<Ed2kLinkInfo>()); }, -1},
        {"uninit", [] { return qvm_uninit(); }, -1},
    };
}

// With use_override set, the expected value in each row is ignored and override_expected is wanted
// from all of them; otherwise override_expected has no effect. The name is printed on a mismatch,
// because the line number is the same for all rows.
void expect_answers(const std::vector<CallCase>& cases, int64_t override_expected, bool use_override)
{
    for (const CallCase& c : cases)
        EXPECT_EQ(c.call(), use_override ? override_expected : c.expected) << c.name;
}

class QvmCalls : public ::testing::Test {
protected:
    // Runs even when an ASSERT ended the test early. Without the stop the next test's qvm_init
    // would answer ALREADY_QV_INIT. It comes before tree_ is destroyed, so the settings written at
    // the stop still have their folder.
    void TearDown() override
    {
        if (mgr_is_started()) {
            EXPECT_EQ(qvm_uninit(), 0);
        }
    }
    // The file has to be there before qvm_init, which loads it. The fixture text goes through
    // printf_file, so a "\\n" in it becomes a line break. A failing ASSERT only returns from this
    // helper; a caller that must not go on wraps it in ASSERT_NO_FATAL_FAILURE.
    void start(const std::string& fixture = "")
    {
        ASSERT_TRUE(printf_file(file(), fixture));
        ASSERT_EQ(qvm_init(kFolder, static_cast<uint32_t>(std::strlen(kFolder))), 0);
        wait_task_list();
    }
    // The Linux path of the file that the manager knows as qvm.cfg in kFolder.
    std::string file() const { return tree_.card + "/qvm.cfg"; }
    std::string saved() const { return read_linux_file(file()); }

    DeviceTree tree_;
};

}  // namespace

TEST(EngineVersion, AtLeastOneThreeThree)
{
    const std::pair<const char*, bool> cases[] = {
        {"1.4.0.0", true}, {"1.3.3.0", true}, {"1.3.2.9", false}, {"1.3.3", false}, {"2.0", true},
        {"2", false},      {"0.9.9.9", false}, {"1.2.9.9", false}, {"1.10.0.0", true}, {"", false},
    };
    for (const auto& [version, ok] : cases)
        EXPECT_EQ(mgr_engine_version_ok(version), ok) << version;
    EXPECT_FALSE(mgr_engine_version_ok(nullptr));
}

TEST_F(QvmCalls, BeforeTheStartEveryCallAnswersNotStarted)
{
    expect_answers(service_calls(), 0, false);
    expect_answers(connection_calls(), 0, false);
    expect_answers(settings_calls(), 0, false);
}

TEST_F(QvmCalls, StartChecks)
{
    // A null folder, a zero length, an empty text with a non-zero length and a folder of 256
    // characters are argument errors. A well-formed path to a folder that is not there gets
    // INVALID_FILE_PATH instead; 21 is the full length of that text.
    EXPECT_EQ(qvm_init(nullptr, 5), INVALID_ARGUMENT);
    EXPECT_EQ(qvm_init(kFolder, 0), INVALID_ARGUMENT);
    EXPECT_EQ(qvm_init("", 1), INVALID_ARGUMENT);
    std::string long_folder(256, 'a');
    EXPECT_EQ(qvm_init(long_folder.c_str(), 256), INVALID_ARGUMENT);
    EXPECT_EQ(qvm_init("\\Storage Card\\missing", 21), INVALID_FILE_PATH);
    EXPECT_FALSE(mgr_is_started());
    // Only the given length counts: "\Storage Card" out of a longer text.
    ASSERT_EQ(qvm_init("\\Storage Card\\missing", 13), 0);
    // A second start is refused even for the same folder, and the running manager stays as it is,
    // so the stop below still answers 0.
    EXPECT_EQ(qvm_init(kFolder, 13), ALREADY_QV_INIT);
    // The start has put defaults into the settings in memory, but the file has no content until a
    // set or the stop writes it.
    EXPECT_TRUE(read_linux_file(file()).empty());
    EXPECT_EQ(qvm_uninit(), 0);
    EXPECT_EQ(qvm_uninit(), QVM_NOT_STARTED);
    // A start that fails leaves nothing started: qvm.cfg's path is a folder here.
    ASSERT_EQ(unlink(file().c_str()), 0);
    // A folder in the file's place makes the load fail after the folder argument itself has passed
    // its checks. The unlink before it is needed because the stop above left a file of that name.
    ASSERT_EQ(mkdir(file().c_str(), 0755), 0);
    EXPECT_NE(qvm_init(kFolder, 13), 0);
    EXPECT_FALSE(mgr_is_started());
    // The same state the fatal error test waits for after aborting the thread.
    EXPECT_EQ(mgr_thread_run_state(), 4);
}

TEST_F(QvmCalls, ServicesNotStartedAnswerNotStartedAfterTheirChecks)
{
    start();
    // The task tree, the task list, the play list and the HTTP service start with the manager:
    // their calls are served.
    std::vector<CallCase> calls = service_calls();
    // Drops the rows whose services now run, by parts of their names; three task calls without
    // "task" in their name are listed one by one. Only get_total_speed is left, which still
    // answers 0. A row added to service_calls is run here too unless its name matches.
    std::erase_if(calls, [](const CallCase& c) {
        std::string name(c.name);
        bool task_call = name.find("task") != std::string::npos || name == "get_running_info" ||
                         name == "get_bt_file_info" || name == "get_unreadable_records";
        return name.find("_tree_") != std::string::npos || name.find("http") != std::string::npos || task_call;
    });
    expect_answers(calls, 0, false);

    // Argument checks come first, and the records are cleared before the call goes out.
    QvmTaskInfo info;
    // Filled with a non-zero pattern, so the zeros found below prove that the failed call cleared
    // the record. The fields checked lie in different places, so clearing only the first one would
    // not pass.
    std::memset(&info, 0xAB, sizeof info);
    EXPECT_EQ(qvm_get_task_info(7, nullptr), INVALID_ARGUMENT);
    EXPECT_EQ(qvm_get_task_info(7, &info), INVALID_TASK_ID);
    EXPECT_EQ(info.task_id, 0u);
    EXPECT_EQ(info.file_name[0], '\0');
    EXPECT_EQ(info.spare2[1], 0u);
    QvmBtFileInfo bt;
    // 0xFFFF is refused as a file index although the task id and the record are fine.
    EXPECT_EQ(qvm_get_bt_file_info(7, 0xFFFF, &bt), INVALID_ARGUMENT);
    EXPECT_EQ(qvm_get_bt_file_info(0, 1, &bt), INVALID_ARGUMENT);
    EXPECT_EQ(qvm_get_bt_file_info(7, 0xFFFE, nullptr), INVALID_ARGUMENT);
    // The count goes in as the room in ids, 3, and comes back as the number of ids, 0. The last
    // element is checked because the whole given room is cleared, not only the part that is
    // filled.
    uint32_t ids[3] = {9, 9, 9};
    uint32_t count = 3;
    EXPECT_EQ(qvm_get_task_ids(0, ids, nullptr), INVALID_ARGUMENT);
    EXPECT_EQ(qvm_get_task_ids(0, ids, &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(ids[2], 0u);
    // The calls run here, in row order, while the array is built; the loop below only compares.
    // Task 7 and tree node 5 do not exist, but the argument checks answer before a lookup could.
    // Node 1 is the root, which cannot be deleted.
    const std::pair<const char*, int32_t> checks[] = {
        {"start 0", qvm_start_task(0)},
        {"pause 0", qvm_pause_task(0)},
        {"delete 0", qvm_delete_task(0, 0)},
        {"rename empty", qvm_rename_task_file(7, "", 0)},
        {"rename null", qvm_rename_task_file(7, nullptr, 3)},
        {"rename length 0", qvm_rename_task_file(7, "a", 0)},
        {"create null", qvm_create_task(nullptr, ids)},
        {"running null", qvm_get_running_info(7, nullptr)},
        {"user data null length", qvm_get_task_user_data(7, nullptr, nullptr)},
        {"resource null", qvm_add_task_resource(7, nullptr)},
        {"find null", qvm_find_task(nullptr, ids)},
        {"tree parent 0", qvm_create_tree_node(0, "d", 1, ids)},
        {"tree delete root", qvm_delete_tree_node(1)},
        {"tree move 0 places", qvm_move_tree_node(5, 0)},
        {"tree name 256", qvm_set_tree_node_name(5, "n", 256)},
        {"tree data null length", qvm_get_tree_node_data(5, nullptr, nullptr)},
        {"seed path missing file", qvm_get_torrent_info("\\Storage Card\\none.torrent", 0, nullptr)},
        {"seed null out", qvm_get_torrent_info(kFolder, 0, nullptr)},
        {"callback null", qvm_set_task_callback(nullptr)},
        {"http null", qvm_http_get(nullptr)},
    };
    for (const auto& [what, rc] : checks)
        EXPECT_EQ(rc, INVALID_ARGUMENT) << what;
    TorrentSeedInfo* seed = nullptr;
    // 14 characters of folder and separator plus 495 make 509. The out pointer is valid this time,
    // so the path alone is what gets refused.
    std::string long_path = "\\Storage Card\\" + std::string(495, 'x');
    EXPECT_EQ(qvm_get_torrent_info(long_path.c_str(), 0, &seed), INVALID_ARGUMENT);
    // Text getters report failure as null: here for the root, which has no name, and for task id
    // 0.
    EXPECT_EQ(qvm_get_tree_node_name(1), nullptr);
    EXPECT_EQ(qvm_get_task_url(0), nullptr);
}

TEST_F(QvmCalls, SettingsReachTheFileByteForByte)
{
    // ui.floating_window is not touched by the test: it shows that a foreign line keeps its place
    // and value when the file is rewritten.
    start("ui.floating_window=2\\nsystem.max_running_tasks=0\\nsystem.download_limit_speed=0\\n"
          "system.download_piece_size=0\\nsystem.ui_iap_id=0\\n");
    // Stored zeros read as the defaults; missing keys read as theirs.
    EXPECT_EQ(qvm_get_max_running_tasks(), 3);
    EXPECT_EQ(qvm_get_download_limit_speed(), -1);
    EXPECT_EQ(qvm_get_download_piece_size(), 300);
    // Starts at a value that is not the answer, so the -1 must have been written by the call.
    int32_t iap = 5;
    ASSERT_EQ(qvm_get_iap_id(&iap), 0);
    EXPECT_EQ(iap, -1);
    // These gets also insert the missing keys with their defaults, prompt tone first and download
    // path after it, which fixes their order in the expected file.
    EXPECT_EQ(qvm_get_prompt_tone_mode(), 1);
    EXPECT_EQ(qvm_get_task_auto_start(), 0);
    const char* path = qvm_get_download_path();
    // An unset path is an empty text, while null means that the call was not served.
    ASSERT_NE(path, nullptr);
    EXPECT_STREQ(path, "");

    // Range checks, then stores.
    const std::pair<int32_t, int32_t> range_checks[] = {
        {qvm_set_max_running_tasks(0), INVALID_ARGUMENT},
        {qvm_set_max_running_tasks(16), INVALID_ARGUMENT},
        {qvm_set_max_running_tasks(15), 0},
        {qvm_set_download_piece_size(99), INVALID_ARGUMENT},
        {qvm_set_download_piece_size(1001), INVALID_ARGUMENT},
        {qvm_set_download_piece_size(1000), 0},
        {qvm_set_download_limit_speed(0), INVALID_ARGUMENT},
        {qvm_set_download_limit_speed(120), 0},
        {qvm_set_download_path(nullptr, 3), INVALID_ARGUMENT},
        {qvm_set_download_path("", 1), INVALID_ARGUMENT},
        {qvm_set_download_path("\\Storage Card\\nowhere", 21), INVALID_FILE_PATH},
        {qvm_set_download_path(std::string(64, 'x').c_str(), 64), INVALID_ARGUMENT},
        {qvm_set_download_path("\\Storage Card", 13), 0},
        {qvm_set_task_auto_start(5), 0},
        {qvm_set_prompt_tone_mode(2), 0},
        {qvm_set_encoding_mode(1), 0},
        {qvm_set_config_str(nullptr, "v"), INVALID_ARGUMENT},
        {qvm_get_damaged_settings(nullptr), INVALID_ARGUMENT},
        {qvm_set_config_str("ui.member.name", nullptr), INVALID_ARGUMENT},
        {qvm_set_config_str("ui.member.name", "\xD5\xC5\xC8\xFD  "), 0},
        {qvm_set_config_int("ui.floating_wnd.left", -17), 0},
        {qvm_set_config_bool("ui.member.auto_login", 3), 0},
    };
    // The setters ran in row order while the array was built. The limits are probed from both
    // sides: 16 running tasks are refused and 15 taken, piece sizes 99 and 1001 are refused and
    // 1000 taken. The getters below show that the refused values left no trace.
    for (size_t i = 0; i < std::size(range_checks); ++i)
        EXPECT_EQ(range_checks[i].first, range_checks[i].second) << "row " << i;
    EXPECT_EQ(qvm_get_max_running_tasks(), 15);
    EXPECT_EQ(qvm_get_download_piece_size(), 1000);
    EXPECT_EQ(qvm_get_download_limit_speed(), 120);
    // 5 was set: any non-zero flag is stored as 1, as with the 3 given to ui.member.auto_login.
    EXPECT_EQ(qvm_get_task_auto_start(), 1);
    EXPECT_STREQ(qvm_get_download_path(), "\\Storage Card");
    char name[64] = "default";
    ASSERT_EQ(qvm_get_config_str("ui.member.name", name), 0);
    // The two spaces at the end of the value are gone, while the bytes above 0x7F come back
    // unchanged.
    EXPECT_STREQ(name, "\xD5\xC5\xC8\xFD");
    int32_t value = 0;
    ASSERT_EQ(qvm_get_config_int("ui.offline_listview_time_out", &value), 0);  // missing: default stays
    EXPECT_EQ(value, 0);
    // For a missing key the caller's value is the default, here 9. It is normalised to 1 before it
    // is returned and before it is inserted, so the file later gets 1.
    value = 9;
    ASSERT_EQ(qvm_get_config_bool("ui.member.remember_pwd", &value), 0);
    EXPECT_EQ(value, 1);

    // Keys that were in the file keep their lines and change only the value. New keys follow in
    // the order they were first inserted: those the start reads, then prompt tone and download
    // path from the gets above, then the ones the setters added. system.ui_iap_id stays 0 although
    // it reads as -1, because a get does not rewrite a stored value.
    const std::string expected =
        "ui.floating_window=2\n"
        "system.max_running_tasks=15\n"
        "system.download_limit_speed=120\n"
        "system.download_piece_size=1000\n"
        "system.ui_iap_id=0\n"
        "system.task_auto_start=1\n"
        "system.task_store_file=\\Storage Card/qvm_task_store.dat\n"
        "download_task.max_cache_num=8\n"
        "system.vod_cache_path=\n"
        "system.vod_cache_size=0\n"
        "system.tree_store_file=\\Storage Card/qvm_tree_store.dat\n"
        "system.prompt_tone_mode=2\n"
        "system.download_path=\\Storage Card\n"
        "system.encoding_mode=1\n"
        "ui.member.name=\xD5\xC5\xC8\xFD\n"
        "ui.floating_wnd.left=-17\n"
        "ui.member.auto_login=1\n";
    // Compared while the manager still runs, so the sets themselves must have written the file.
    // The two keys inserted by the last two gets are not in it yet.
    EXPECT_EQ(saved(), expected);
    // The stop writes the defaults that reads inserted since the last set.
    ASSERT_EQ(qvm_uninit(), 0);
    EXPECT_EQ(saved(), expected + "ui.offline_listview_time_out=0\nui.member.remember_pwd=1\n");
}

TEST_F(QvmCalls, ASecondOutstandingCallIsBusy)
{
    start();
    // Keeps the manager thread occupied, so the calls below find one already outstanding. They
    // return at once instead of queueing behind it.
    ManagerHold hold;
    EXPECT_EQ(qvm_set_config_str("k", "v"), QVM_BUSY);
    // Getters cannot report QVM_BUSY, so they give the same failure values as before the start,
    // not the stored settings.
    EXPECT_EQ(qvm_get_max_running_tasks(), 0);
    EXPECT_EQ(qvm_get_download_piece_size(), 300);
    EXPECT_EQ(qvm_get_download_path(), nullptr);
    hold.release();
    // The same call as the refused one now goes through, so a busy answer leaves nothing blocked.
    EXPECT_EQ(qvm_set_config_str("k", "v"), 0);
}

TEST_F(QvmCalls, AfterTheThreadDiedCallsAnswerItsFatalError)
{
    start();
    // The abort has to come from the manager thread itself. The 1026 is carried through as the
    // code that later calls answer.
    ASSERT_EQ(run_on_manager([] { mgr_thread_abort(1026); }), 0);
    // run_on_manager can return before the thread has ended, so the state is polled; calls made
    // earlier could still meet a living thread.
    while (mgr_thread_run_state() != 4)
        std::this_thread::yield();
    // The zeros in these rows are placeholders: the last argument makes expect_answers want 1026
    // from each of them.
    expect_answers({{"start_task", [] { return qvm_start_task(7); }, 0},
                    {"set_config_str", [] { return qvm_set_config_str("k", "v"); }, 0},
                    {"get_running_info", [] {
                         QvmRunningInfo r;
                         return qvm_get_running_info(7, &r);
                     }, 0}},
                   1026, true);
    EXPECT_EQ(qvm_get_max_running_tasks(), 0);
    EXPECT_EQ(qvm_get_download_piece_size(), 300);
    // The stop still works, and a new start clears the fatal error.
    EXPECT_EQ(qvm_uninit(), 0);
    start();
    // INVALID_TASK_ID instead of 1026 shows that the call reaches the task list again.
    EXPECT_EQ(qvm_start_task(7), INVALID_TASK_ID);
}

// Ids above 0x80000000 belong to the play-while-downloading list, which nothing fills: its calls
// answer that the id is unknown. 0x80000000 itself is the task list's.
TEST_F(QvmCalls, PlayListIdsAreItsOwn)
{
    start();
    QvmTaskInfo info;
    QvmRunningInfo running;
    QvmBtFileInfo bt;
    // The first and the last id of the play list's range.
    for (uint32_t id : {0x80000001u, 0xFFFFFFFFu}) {
        EXPECT_EQ(qvm_get_task_info(id, &info), INVALID_TASK_ID) << id;
        EXPECT_EQ(qvm_get_running_info(id, &running), INVALID_TASK_ID) << id;
        EXPECT_EQ(qvm_get_bt_file_info(id, 0, &bt), INVALID_TASK_ID) << id;
    }

    // Which list a call reaches, told by a play table of the test's own.
    constexpr int32_t kPlay = 4242;
    // Static, so that the lambda posted to the manager can name it without a capture. The
    // functions are matched to the table's fields by position, so their order matters.
    static const MgrPlayOps kMarked = {
        [](uint32_t, QvmTaskInfo*) { return kPlay; },                 // get_info
        [](uint32_t, QvmRunningInfo*) { return kPlay; },              // get_running_info
        [](uint32_t, uint32_t, QvmBtFileInfo*) { return kPlay; },     // get_bt_file_info
        [] { return 0; },                                             // stop_all
    };
    // The table is swapped on the manager thread, the one that serves the calls.
    ASSERT_EQ(run_on_manager([] { mgr_plug_play(&kMarked); }), 0);
    // What the task list answers for 0x80000000 does not matter here, only that the marked table
    // was not asked. One id higher, all three calls must reach it.
    EXPECT_NE(qvm_get_task_info(0x80000000u, &info), kPlay);
    EXPECT_NE(qvm_get_running_info(0x80000000u, &running), kPlay);
    EXPECT_NE(qvm_get_bt_file_info(0x80000000u, 0, &bt), kPlay);
    EXPECT_EQ(qvm_get_task_info(0x80000001u, &info), kPlay);
    EXPECT_EQ(qvm_get_running_info(0x80000001u, &running), kPlay);
    EXPECT_EQ(qvm_get_bt_file_info(0x80000001u, 0, &bt), kPlay);

    // The list's own figures: nothing counted, ids from 0x80000000, nothing to stop.
    int32_t rc = -1;
    // rc, count and next start at values other than the expected ones, so a function that was not
    // run would show.
    uint32_t count = 9;
    uint32_t next = 0;
    // The lambda writes to locals by reference, which relies on run_on_manager returning only
    // after it has run. play_list_stop_all is called only after a successful start, so a failed
    // start keeps its own code in rc.
    ASSERT_EQ(run_on_manager([&] {
                  rc = play_list_start();
                  count = play_list_count();
                  next = play_list_next_id();
                  if (rc == 0)
                      rc = play_list_stop_all();
              }),
              0);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(next, 0x80000000u);
    // Unknown id instead of kPlay: play_list_start has put the list's own table back in place of
    // the marked one.
    EXPECT_EQ(qvm_get_task_info(0x80000001u, &info), INVALID_TASK_ID);
    // The cache keys were read at the start (and so are in the file).
    ASSERT_EQ(qvm_uninit(), 0);
    EXPECT_NE(saved().find("system.vod_cache_path=\n"), std::string::npos) << saved();
    EXPECT_NE(saved().find("system.vod_cache_size=0\n"), std::string::npos) << saved();
}

// A task created without a folder while none is set goes to the user's download folder (the
// device's first storage card), which is made when it is missing; a stored "./" counts as none.
TEST_F(QvmCalls, WithoutADownloadFolderTasksGoToTheUsersDownloadFolder)
{
    const std::string downloads = tree_.top + "/Downloads";
    // The order of adding matters: the SD card comes first and so becomes the download target. The
    // other card is added again because kFolder, where qvm.cfg lives, is on it.
    sim_storage_cards_clear();
    sim_storage_card_add("SD Card", downloads.c_str());
    sim_storage_card_add("Storage Card", tree_.card.c_str());
    // The first round has no download path stored, the second has "./". Both must lead to the same
    // folder.
    for (const char* stored : {"", "system.download_path=./\n"}) {
        SCOPED_TRACE(stored);
        ASSERT_NO_FATAL_FAILURE(start(stored));
        (void)rmdir(downloads.c_str());
        // Zeroed, so no folder is given. The folder was removed just above, with the result
        // ignored because it may not exist; finding it below therefore proves that this round's
        // create call made it.
        QvmCreateTaskParam p{};
        p.kind = QVM_KIND_URL;
        // plain0.bin in the first round and plain1.bin in the second: both rounds share one device
        // tree, so what the first task left on the card is still there.
        std::string url = std::string("http://127.0.0.1:9/plain") + (stored[0] ? "1" : "0") + ".bin";
        // Points into url, which must stay alive and unchanged until the create call has returned.
        p.url = url.c_str();
        p.url_length = static_cast<uint32_t>(url.size());
        p.start_paused = 1;
        uint32_t id = 0;
        ASSERT_EQ(qvm_create_task(&p, &id), 0);
        QvmTaskInfo info{};
        ASSERT_EQ(qvm_get_task_info(id, &info), 0);
        // The record holds the device's spelling of the folder, while the check after it looks at
        // the Linux folder behind that card.
        EXPECT_STREQ(info.save_folder, "\\SD Card");
        EXPECT_TRUE(linux_exists(downloads));
        // Stopped inside the loop, because the next round's qvm_init would otherwise answer
        // ALREADY_QV_INIT.
        ASSERT_EQ(qvm_uninit(), 0);
    }
}
