// The manager task record over a scripted engine and task-manager stand-ins: records built from
// requests (URL forms, names, keys, content ids, user data), added resources, starts and their
// outcomes, names taken from the engine, content ids, BT sub-files followed three at a time,
// renames, deletion, and a task that goes through the store and back.
#include "manager/task/task_record.h"

#include "base/memory/pool.h"
#include "engine/engine_status.h"
#include "manager/manager_status.h"
#include "manager/seed/seed_reader.h"
#include "manager/store/task_store.h"
#include "manager/task/task_status.h"
#include "platform/sim_device.h"
#include "tests/base/file/support/device_tree.h"
#include "tests/base/file/support/unwritable_folder.h"
#include "tests/base/support/pools.h"
#include "tests/base/text/support/iconv_oracle.h"
#include "tests/engine/bt/support/seed_build.h"
#include "tests/manager/store/support/test_task.h"
#include "tests/manager/task/support/fake_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// The lengths are byte counts from strlen, and the struct keeps the given pointers without copying
// the text, so the strings have to live as long as the request is used.
QvmCreateTaskParam url_param(const char* url, const char* name = nullptr, uint32_t kind = QVM_KIND_URL)
{
    QvmCreateTaskParam p{};
    p.kind = kind;
    p.url = url;
    p.url_length = static_cast<uint32_t>(strlen(url));
    // Without a name both name fields stay zero. The build then takes the name from the link and
    // leaves the NAME_FINAL flag clear, which several tests below depend on.
    if (name) {
        p.file_name = name;
        p.file_name_length = static_cast<uint32_t>(strlen(name));
    }
    return p;
}

// A BT request for a seed on the card, with the given selection (none: the default one).
QvmCreateTaskParam bt_param(const char* seed_path, const std::vector<uint32_t>* selection = nullptr)
{
    QvmCreateTaskParam p{};
    p.kind = QVM_KIND_BT;
    p.seed_path = seed_path;
    p.seed_path_length = static_cast<uint32_t>(strlen(seed_path));
    // An empty vector may return a null data pointer, and a null list means the default selection.
    // Pointing at this static instead gives a non-null list with count 0, which the build answers
    // with 15364 rather than choosing files itself. It is static because the pointer leaves this
    // function.
    static const uint32_t kNoIndex = 0;
    if (selection) {
        p.selected_files = selection->empty() ? &kNoIndex : selection->data();  // a list, even when empty
        p.selected_count = static_cast<uint32_t>(selection->size());
    }
    p.file_name = "ignored.bin";  // a BT task takes the torrent's title
    p.file_name_length = 11;
    return p;
}

// Runs the task record against a real store file and seed reader, while the engine and the task
// manager are fakes that log calls and return scripted answers. Tests usually build a record from
// a request, adopt it as the manager would, start it, and then compare the task's fields, the
// fakes' logs and what the store holds.
class TaskRecord : public PoolsTest {
protected:
    // The simulated storage card. The same files are reached by Linux paths under tree.card in the
    // tests and by device paths under \Storage Card in the code being tested.
    DeviceTree tree;
    FakeEngine engine;
    FakeManager manager;
    // The adopted tasks, which TearDown frees together with their info blocks. A test that deletes
    // a task itself has to take it out of this list first, or it would be freed twice.
    std::vector<ManagerTask*> tasks;
    // Raised before use, so the first adopted task gets id 1. StartOutcomes also reads it to make
    // its links differ from round to round.
    uint32_t next_id = 0;

    void SetUp() override
    {
        PoolsTest::SetUp();
        sim_clock_set_manual(1);
        // The fakes' hook tables are shared constants, and the calls made through them find this
        // test's objects by these two pointers. They are set before the modules start, so no call
        // can reach the objects of an earlier test.
        g_fake_engine = &engine;
        g_fake_manager = &manager;
        ASSERT_EQ(task_store_init("qvm_task_store.dat"), 0);
        ASSERT_EQ(task_record_init(&kFakeManagerHooks, &kFakeEngineOps), 0);
        ASSERT_EQ(seed_reader_init(), 0);
    }
    void TearDown() override
    {
        // Tasks are freed while the modules are still up, the info block first because its address
        // is read from the task object. The modules then close in the reverse order of SetUp.
        for (ManagerTask* t : tasks) {
            task_record_free_info(t->info);
            task_record_free_task(t);
        }
        seed_reader_close();
        task_record_uninit();
        task_store_uninit();
        sim_clock_reset();
        PoolsTest::TearDown();
    }

    // What the task manager does with a built record: task object, id, store, keys.
    ManagerTask* adopt(TaskFullRecord* r, uint32_t state = QVM_TASK_PAUSED)
    {
        ManagerTask* t = nullptr;
        EXPECT_EQ(task_record_new_task(&r->info, &t), 0);
        // The task object refers to the record's own info block, so the id and state written here
        // are what the append below stores. Both must be set before the append, since the stored
        // record is later found by its id.
        r->info.task_id = ++next_id;
        // The state shares the flags word with other bits. The old state is masked out and the new
        // one shifted into its place, which leaves flags such as NAME_FINAL untouched.
        r->info.flags = (r->info.flags & ~QVM_FLAG_STATE_MASK) | (state << QVM_FLAG_STATE_SHIFT);
        EXPECT_EQ(task_store_append(t), 0);
        EXPECT_EQ(task_record_add_key(task_record_get_kind(t), &r->info.key, t), 0);
        // emplace leaves an existing owner of the name key in place. BT records have name key 0,
        // so a second BT task does not replace the first one's entry.
        manager.names.emplace(r->info.name_key, t);
        tasks.push_back(t);
        return t;
    }
    ManagerTask* create(const QvmCreateTaskParam& p, uint32_t state = QVM_TASK_PAUSED)
    {
        TaskFullRecord* r = nullptr;
        // A failed build is recorded as a test failure and gives null. Callers that go on to use
        // the task check for null first where a refusal is conceivable.
        int32_t rc = task_record_build(&p, &r);
        EXPECT_EQ(rc, 0) << (p.url ? p.url : "");
        return rc == 0 ? adopt(r, state) : nullptr;
    }
    // Turns a task into a bare info block, as the task manager's record cache does.
    void make_bare(ManagerTask* t)
    {
        void* block = nullptr;
        // The block comes from the pool because task_record_free_info releases it later, in
        // TearDown or when the task is deleted.
        ASSERT_EQ(pool_alloc(sizeof(TaskInfoBlock), &block), 0);
        auto* info = static_cast<TaskInfoBlock*>(block);
        *info = *t->info;
        // With this flag clear the record code no longer looks for the name, folder and other
        // parts behind the info block, and reads them from the store instead. The task must
        // therefore have been appended before it is made bare.
        info->flags &= ~QVM_FLAG_PARTS_IN_MEMORY;
        // The key was registered by its address inside the old info block. It has to leave the
        // index before that block is freed, and is registered again below at its address in the
        // new block.
        task_record_remove_key(task_record_get_kind(t), t);
        task_record_free_info(t->info);
        t->info = info;
        ASSERT_EQ(task_record_add_key(task_record_get_kind(t), &info->key, t), 0);
    }
    std::string last_call() { return engine.calls.empty() ? "" : engine.calls.back(); }
};

// Checks which scheme spellings are accepted, how they are stored, and that the task key comes
// from the link as the caller wrote it. Schemes all in capitals are accepted and mixed ones
// refused. HTTPS has just its first four letters lowered, giving httpS, and FTP is stored
// unchanged. The rows share one set of tasks, so the repeated e.bin link depends on the earlier
// row.
TEST_F(TaskRecord, UrlFormsSchemesAndKeys)
{
    struct Case {
        const char* url;
        int32_t code;
        // The link as the record should hold it, or null for a refused row. A final # is no part
        // of the link: it marks a row that needs a file name of its own.
        const char* stored;
    } cases[] = {
        {"HTTP://H.TEST/A.BIN", 0, "http://H.TEST/A.BIN"},
        {"HTTPS://h.test/b.bin", 0, "httpS://h.test/b.bin"},
        {"FTP://h.test/c.bin", 0, "FTP://h.test/c.bin"},
        {"KORVANE://aGVsbG8=/d.bin", 0, "korvane://aGVsbG8=/d.bin"},
        {"http://h.test/e.bin", 0, "http://h.test/e.bin"},
        {"Http://h.test/f.bin", INVALID_URL, nullptr},
        {"hTTP://h.test/g.bin", INVALID_URL, nullptr},
        {"mms://h.test/h.bin", INVALID_URL, nullptr},
        {"http://a", INVALID_URL, nullptr},  // 8 bytes
        {"http://h.test/e.bin", TASK_ALREADY_EXIST, nullptr},
        {"HTTP://h.test/e.bin", 0, "http://h.test/e.bin#"},  // another key: a task of its own
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // The second e.bin link would derive a name the first task already holds, so its row asks
        // for other.bin and is judged by its key alone. The code is tested first because stored is
        // null in the refused rows.
        QvmCreateTaskParam p = url_param(c.url, c.code == 0 && c.stored[strlen(c.stored) - 1] == '#' ? "other.bin" : nullptr);
        TaskFullRecord* r = nullptr;
        ASSERT_EQ(task_record_build(&p, &r), c.code);
        if (c.code != 0) {
            EXPECT_EQ(r, nullptr);
            continue;
        }
        ManagerTask* t = adopt(r);
        std::string stored = c.stored;
        if (stored.back() == '#')
            stored.pop_back();
        EXPECT_STREQ(task_full_record(t)->url, stored.c_str());
        // The key is taken from the URL as given.
        TaskKey key{};
        ASSERT_EQ(task_record_url_key(c.url, static_cast<uint32_t>(strlen(c.url)), &key), 0);
        EXPECT_EQ(memcmp(&key, &r->info.key, sizeof key), 0);
        EXPECT_EQ(key.bytes[0], strlen(c.url));
        uint32_t id = 0;
        EXPECT_EQ(task_record_find_by_key(QVM_KIND_ED2K, &key, &id), 1) << "URL and ed2k tasks share their keys";
        EXPECT_EQ(id, t->info->task_id);
        // Content id tasks are looked up in an index of their own, so the same key bytes find
        // nothing there.
        EXPECT_EQ(task_record_find_by_key(QVM_KIND_CID, &key, &id), 0);
    }
    // An ed2k link keeps its own scheme rule.
    QvmCreateTaskParam ed2k = url_param("ED2K://|file|a.iso|1|0123456789ABCDEF0123456789ABCDEF|/", "a.iso", QVM_KIND_ED2K);
    ManagerTask* e = create(ed2k);
    ASSERT_NE(e, nullptr);
    // Seven characters cover the scheme with its colon and slashes, which is the part expected in
    // lower case.
    EXPECT_EQ(std::string(task_full_record(e)->url, 7), "ed2k://");
    EXPECT_EQ(task_record_cid_compare(nullptr, e->info->key.bytes), -1);
}

// A folder no file can be made in is refused when the task is made, whether the request names
// it or it is the download folder; the task would only fail at its first bytes. A download folder
// still to be made is not refused.
TEST_F(TaskRecord, AFolderThatCannotBeWrittenIsRefusedAtCreation)
{
    ASSERT_TRUE(std::filesystem::create_directory(tree.card + "/closed"));
    UnwritableFolder closed(tree.card + "/closed");
    // Without a folder that really refuses files the checks below would prove nothing, so the test
    // is skipped rather than failed.
    if (!closed.ok())
        GTEST_SKIP() << "no folder can be made unwritable here";
    QvmCreateTaskParam p = url_param("http://h.test/closed.bin", "closed.bin");
    p.save_folder = "\\Storage Card\\closed";
    // The 13 bytes of \Storage Card and the 7 of \closed make 20.
    p.save_folder_length = 20;
    TaskFullRecord* r = nullptr;
    EXPECT_EQ(task_record_build(&p, &r), FOLDER_NOT_WRITABLE);
    EXPECT_EQ(r, nullptr);
    manager.download_path = "\\Storage Card\\closed";
    // This request names no folder, so the build falls back to the manager's download path, set to
    // the closed folder just above.
    QvmCreateTaskParam in_default = url_param("http://h.test/default.bin");
    EXPECT_EQ(task_record_build(&in_default, &r), FOLDER_NOT_WRITABLE);
    manager.download_path = "\\Storage Card\\to be made";
    ASSERT_NE(create(url_param("http://h.test/later.bin")), nullptr);
    // The positive control: the same folder once it takes files.
    closed.release();
    manager.download_path = "\\Storage Card";
    // The very request refused at the start now passes. The refusal happened inside the build,
    // before adopt registers a key or a name, so nothing is left to collide with.
    ASSERT_NE(create(p), nullptr);
}

// Runs one table of requests through the folder, name and content id checks. Rows are built in
// order against the same tasks and card, and accepted ones are adopted, so later rows can collide
// with earlier ones: one.bin from the first row is what the rows about taken names run into.
// Moving rows changes their outcome.
TEST_F(TaskRecord, FolderNameAndContentIdRules)
{
    // The card holds three situations: a finished file, a data file without its state file, and a
    // data file with one. A finished file or a state file makes the name taken, while the lone
    // data file does not.
    ASSERT_TRUE(write_linux_file(tree.card + "/there.bin", "x"));
    ASSERT_TRUE(write_linux_file(tree.card + "/partial.bin.kx", "x"));
    ASSERT_TRUE(write_linux_file(tree.card + "/paused.bin.kx", "x"));
    ASSERT_TRUE(write_linux_file(tree.card + "/paused.bin.kx.cfg", "x"));
    // A content id is written as 40 hex digits for 20 bytes. The two ids differ from the first
    // byte on, so the checks below can tell which of them went where.
    const char* cid = "00112233445566778899aabbccddeeff00112233";
    const char* gcid = "ffeeddccbbaa99887766554433221100ffeeddcc";
    struct Case {
        const char* what;
        QvmCreateTaskParam p;
        int32_t code;
    };
    // Takes the request by value, applies the change and returns the copy, so that a row can set
    // extra fields inside the table's initializer.
    auto with = [](QvmCreateTaskParam p, auto change) {
        change(p);
        return p;
    };
    const Case cases[] = {
        {"named", url_param("http://h.test/1", "one.bin"), 0},
        {"name from the URL", url_param("http://h.test/two.bin"), 0},
        {"a link that names no file", url_param("ed2k://|server|10.0.0.1|4661|/"), INVALID_URL},
        {"name taken by a task", url_param("http://h.test/3", "one.bin"), FILE_ALREADY_EXIST},
        {"file on the disk", url_param("http://h.test/4", "there.bin"), FILE_ALREADY_EXIST},
        {"a data file alone is a leftover, no taker", url_param("http://h.test/5", "partial.bin"), 0},
        {"a paused download's state file", url_param("http://h.test/5b", "paused.bin"), FILE_ALREADY_EXIST},
        {"another task's data file", url_param("http://h.test/3b", "one.bin.kx"), FILE_ALREADY_EXIST},
        {"another task's state file", url_param("http://h.test/3c", "one.bin.KX.cfg"), FILE_ALREADY_EXIST},
        {"name with a slash", url_param("http://h.test/6", "a/b"), INVALID_FILE_NAME},
        {"name ..", url_param("http://h.test/7", ".."), INVALID_FILE_NAME},
        {"name of 248 bytes", url_param("http://h.test/8", std::string(248, 'n').c_str()), INVALID_FILE_NAME},
        {"missing folder", with(url_param("http://h.test/9", "nine"), [](QvmCreateTaskParam& p) {
             // 13 bytes for the card's folder and 8 for \nowhere give 21. The folder does not
             // exist, and one named by the request is not created for it, unlike a download folder
             // still to be made.
             p.save_folder = "\\Storage Card\\nowhere";
             p.save_folder_length = 21;
         }), INVALID_FILE_PATH},
        {"folder given", with(url_param("http://h.test/10", "ten"), [](QvmCreateTaskParam& p) {
             p.save_folder = "\\Storage Card";
             p.save_folder_length = 13;
         }), 0},
        {"content id", with(QvmCreateTaskParam{}, [&](QvmCreateTaskParam& p) {
             p.kind = QVM_KIND_CID;
             p.cid = cid;
             p.file_name = "c.bin";
             p.file_name_length = 5;
             p.file_size = 77;
         }), 0},
        {"content id without a name", with(QvmCreateTaskParam{}, [&](QvmCreateTaskParam& p) {
             p.kind = QVM_KIND_CID;
             // The other id is used here so that the row cannot be taken for a duplicate of the
             // content id task accepted just before.
             p.cid = gcid;
         }), INVALID_FILE_NAME},
        {"content id of zeros", with(QvmCreateTaskParam{}, [&](QvmCreateTaskParam& p) {
             p.kind = QVM_KIND_CID;
             p.cid = "0000000000000000000000000000000000000000";
             p.file_name = "z.bin";
             p.file_name_length = 5;
         }), INVALID_EIGENVALUE},
        {"second id malformed", with(QvmCreateTaskParam{}, [&](QvmCreateTaskParam& p) {
             p.kind = QVM_KIND_CID_GCID;
             p.cid = cid;
             // The length is right at 40 characters, but the last one is no hex digit. A bad
             // second id is reported as INVALID_EIGENVALUE, whereas a bad first id in the next row
             // gives INVALID_TCID.
             p.gcid = "ffeeddccbbaa99887766554433221100ffeeddcX";
             p.file_name = "g.bin";
             p.file_name_length = 5;
             p.file_size = 1;
         }), INVALID_EIGENVALUE},
        {"content id malformed", with(QvmCreateTaskParam{}, [&](QvmCreateTaskParam& p) {
             p.kind = QVM_KIND_CID_GCID;
             // Eight digits instead of 40, so the first id fails on its length.
             p.cid = "00112233";
             p.gcid = gcid;
             p.file_name = "g.bin";
             p.file_name_length = 5;
             p.file_size = 1;
         }), INVALID_TCID},
        {"no size", with(QvmCreateTaskParam{}, [&](QvmCreateTaskParam& p) {
             p.kind = QVM_KIND_CID_GCID;
             p.cid = cid;
             p.gcid = gcid;
             p.file_name = "g.bin";
             p.file_name_length = 5;
         }), VZ_INVALID_FILE_SIZE},
        {"content id with size and second id", with(QvmCreateTaskParam{}, [&](QvmCreateTaskParam& p) {
             p.kind = QVM_KIND_CID_GCID;
             p.cid = cid;
             p.gcid = gcid;
             p.file_name = "g.bin";
             p.file_name_length = 5;
             // The size is above 4294967295 and would come out wrong if it passed through 32 bits.
             // The first id already belongs to the task accepted under "content id", and the row
             // still succeeds because the second id serves as the key.
             p.file_size = 5000000000ull;
         }), 0},
        {"unknown kind", with(url_param("http://h.test/11", "eleven"), [](QvmCreateTaskParam& p) { p.kind = 7; }),
         INVALID_TASK_TYPE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TaskFullRecord* r = nullptr;
        ASSERT_EQ(task_record_build(&c.p, &r), c.code);
        if (c.code != 0)
            continue;
        ManagerTask* t = adopt(r);
        TaskInfoBlock* i = t->info;
        // A name given in the request is final. One taken from the link is not, and the engine may
        // still replace it.
        EXPECT_EQ(i->flags & QVM_FLAG_NAME_FINAL, c.p.file_name ? QVM_FLAG_NAME_FINAL : 0u);
        EXPECT_STREQ(task_record_get_folder(t), "\\Storage Card");
        uint32_t key = 0;
        ASSERT_EQ(task_record_name_key(r->folder, i->folder_length, r->name, i->name_length, &key), 0);
        EXPECT_EQ(i->name_key, key);
        if (c.p.kind == QVM_KIND_CID_GCID) {
            EXPECT_NE(i->flags & QVM_FLAG_CID_KNOWN, 0u);
            // The text 0011...2233 is stored as bytes, so the first is 0x00 and the twentieth
            // 0x33. The key starts with 0xFF, from the ffee... id.
            EXPECT_EQ(r->cid[0], 0x00);
            EXPECT_EQ(r->cid[19], 0x33);
            EXPECT_EQ(i->key.bytes[0], 0xFF) << "the second id is the key";
            EXPECT_EQ(i->file_size, 5000000000ull);
        }
    }
    // Refused rows add no task, so index 1 is the second accepted row, whose name came from the
    // end of its link.
    EXPECT_STREQ(task_record_get_name(tasks[1]), "two.bin");
    // A name the link suggests is numbered past taken ones rather than refused, and stays open to
    // the engine's choice.
    for (const auto& [url, named] : {std::pair{"http://h.test/again/one.bin", "one_1.bin"},
                                     std::pair{"http://h.test/again/there.bin", "there_1.bin"},
                                     std::pair{"http://h.test/again/paused.bin", "paused_1.bin"}}) {
        // The links are new, so their keys do not collide and the name alone is in question. One
        // name is held by a task, one by a finished file and one by a state file, and all three
        // are numbered in the same way.
        ManagerTask* t = create(url_param(url));
        ASSERT_NE(t, nullptr) << url;
        EXPECT_STREQ(task_record_get_name(t), named);
        EXPECT_EQ(t->info->flags & QVM_FLAG_NAME_FINAL, 0u);
    }
}

// Follows a request's user data and added resources through the stored blob, then to the engine at
// the start, and once more for a task read back from the store.
TEST_F(TaskRecord, UserDataCookiesAndAddedResources)
{
    std::string cookie = "Cookie: sid=7";
    QvmCreateTaskParam p = url_param("http://h.test/f", "f.bin");
    p.user_data = cookie.data();
    p.user_data_length = static_cast<uint32_t>(cookie.size());
    ManagerTask* t = create(p);
    ASSERT_NE(t, nullptr);
    // Twelve bytes come before the text: the 13 bytes of the cookie make a blob of 25.
    EXPECT_EQ(t->info->user_data_length, cookie.size() + 12);
    std::vector<uint8_t> blob(t->info->user_data_length);
    ASSERT_EQ(task_record_get_user_data(t, blob.data(), static_cast<uint32_t>(blob.size())), 0);
    EXPECT_EQ(blob, test_user_blob(cookie));
    // A buffer one byte short is refused, so callers must size theirs from user_data_length, which
    // grows with each added resource.
    EXPECT_EQ(task_record_get_user_data(t, blob.data(), static_cast<uint32_t>(blob.size() - 1)), NOT_ENOUGH_BUFFER);
    const uint8_t* text = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(task_record_user_data_text(blob.data(), static_cast<uint32_t>(blob.size()), &text, &length), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text), length), cookie);
    // Twelve bytes are just what comes before the text. With no text behind them the blob is not
    // accepted.
    EXPECT_EQ(task_record_user_data_text(blob.data(), 12, &text, &length), INVALID_USER_DATA);

    // A cookie of 5 bytes without its prefix is stored with it: its length reads 12.
    QvmTaskResource r1{7, 9, "http://m.test/f", 15, "http://r.test/", 14, "k=v;x", 5};
    ASSERT_EQ(task_record_add_resource(t, &r1), 0);
    // This cookie already starts with Cookie: and is stored as given, without a second prefix.
    QvmTaskResource r2{0, 0, "ftp://n.test/f", 14, nullptr, 0, "Cookie:a=b", 10};
    ASSERT_EQ(task_record_add_resource(t, &r2), 0);
    QvmTaskResource short_url{0, 0, "http:/", 6, nullptr, 0, nullptr, 0};
    // Six bytes are too few for a link. The refusal leaves the blob alone, as the comparison below
    // finds just the two accepted resources.
    EXPECT_EQ(task_record_add_resource(t, &short_url), INVALID_URL);
    blob.resize(t->info->user_data_length);
    ASSERT_EQ(task_record_get_user_data(t, blob.data(), static_cast<uint32_t>(blob.size())), 0);
    std::vector<uint8_t> want = test_user_blob(cookie, {{"http://m.test/f", "http://r.test/", "Cookie:k=v;x"},
                                                        {"ftp://n.test/f", "", "Cookie:a=b"}});
    // The caller's second word stays as it was.
    want[8 + 4 + cookie.size() + 4 + 8] = 9;
    EXPECT_EQ(blob, want);
    EXPECT_TRUE(engine.resources.empty()) << "not running: nothing handed over yet";

    // Started, the stored resources go to the engine task in order; one added later at once.
    ASSERT_EQ(task_record_start_task(t), 0);
    ASSERT_EQ(task_record_get_state(t), QVM_TASK_RUNNING);
    // The first engine call tries to resume the download, with the link, the cookie, the folder
    // and the name from the record. Added resources follow as separate calls.
    EXPECT_EQ(engine.calls[0], "resume_url url=http://h.test/f referer=- cookie=Cookie: sid=7 folder=\\Storage Card name=f.bin");
    QvmTaskResource r3{0, 0, "http://o.test/f", 15, nullptr, 0, nullptr, 0};
    ASSERT_EQ(task_record_add_resource(t, &r3), 0);
    EXPECT_EQ(engine.resources, (std::vector<std::string>{
                                    "100 http://m.test/f http://r.test/ Cookie:k=v;x 4294967295",
                                    "100 ftp://n.test/f - Cookie:a=b 4294967295",
                                    "100 http://o.test/f - - 4294967295",
                                }));
    // The same from the store, for a task whose parts are not in memory.
    make_bare(t);
    // Emptied so that the count below covers just what the second start hands over. The restarted
    // download is a new engine task, number 101 instead of 100.
    engine.resources.clear();
    ASSERT_EQ(task_record_stop_task(t), 0);
    ASSERT_EQ(task_record_start_task(t), 0);
    EXPECT_EQ(engine.resources.size(), 3u);
    QvmTaskResource r4{0, 0, "http://p.test/f", 15, nullptr, 0, "z", 1};
    ASSERT_EQ(task_record_add_resource(t, &r4), 0);
    EXPECT_EQ(engine.resources.back(), "101 http://p.test/f - Cookie:z 4294967295");
    // The two resources added since want was built count too. r3 takes 4 + 40 + 15 = 59 bytes and
    // r4 takes 67, its cookie being stored as the 8 bytes of Cookie:z, so the blob has grown by
    // 126.
    EXPECT_EQ(t->info->user_data_length, want.size() + (4 + 40 + 15) + (4 + 40 + 15 + 8));
}

// Scripts the answers of the engine and the manager and checks which calls a start makes and where
// it leaves the task. The start resumes first, creates the task if the state file is missing or
// unreadable, then starts it and takes a running slot. When a later step is refused, the engine
// task already made is stopped if it was started, and deleted.
TEST_F(TaskRecord, StartOutcomes)
{
    struct Case {
        const char* what;
        // Answers by operation name; an operation not listed succeeds. The entry "slot" is no
        // engine call and is passed to the manager fake in the loop.
        std::map<std::string, int32_t> answers;
        bool play;
        bool named;
        // This is 0 even in rows where the download fails. The failure shows in the task's state
        // and error code, so a caller has to read those as well.
        int32_t start;           // what the start answers
        uint32_t state;          // the task's state afterwards
        uint32_t error;
        const char* calls;       // the engine calls, joined by " | " (texts left out)
    } cases[] = {
        {"resumed", {}, false, true, 0, QVM_TASK_RUNNING, 0, "resume_url | start 100"},
        {"no state file: created", {{"resume_url", DT_ERR_CFG_FILE_NOT_EXIST}}, false, true, 0, QVM_TASK_RUNNING, 0,
         "resume_url | create_url name=n.bin | start 100"},
        {"unreadable state file: created without a name", {{"resume_url", 6159}}, false, false, 0, QVM_TASK_RUNNING, 0,
         "resume_url | create_url name=- | start 100"},
        {"the file is complete", {{"resume_url", DT_ERR_FILE_EXIST}}, false, true, 0, QVM_TASK_SUCCEEDED, 0, "resume_url"},
        {"refused", {{"resume_url", DT_ERR_INVALID_URL}}, false, true, 0, QVM_TASK_FAILED, DT_ERR_INVALID_URL,
         "resume_url"},
        {"start refused", {{"start", TM_ERR_TASK_FULL}}, false, true, 0, QVM_TASK_FAILED, TM_ERR_TASK_FULL,
         "resume_url | start 100 | delete 100"},
        {"play refused", {}, true, true, 0, QVM_TASK_FAILED, 2058, "resume_url | delete 100"},
        {"no running slot taken", {{"slot", TOO_MANY_RUNNING_TASKS}}, false, true, 0, QVM_TASK_FAILED,
         TOO_MANY_RUNNING_TASKS, "resume_url | start 100 | stop 100 | delete 100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Assigning into the same object keeps the global pointer valid, and it starts the
        // engine's task numbers at 100 again, which the expected texts contain.
        engine = FakeEngine{};
        engine.answers = c.answers;
        manager.take_slot = c.answers.count("slot") ? c.answers.at("slot") : 0;
        manager.left_order = 0;
        // The running id in the path gives each round a new key. The file name stays n.bin, so the
        // manager's taken names are cleared below before the task is created.
        std::string url = "http://h.test/" + std::to_string(next_id) + "/n.bin";
        QvmCreateTaskParam p = url_param(url.c_str(), c.named ? "n.bin" : nullptr);
        p.creator_flags = c.play ? QVM_CREATE_PLAY : 0;
        manager.names.clear();
        ManagerTask* t = create(p);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(task_record_start_task(t), c.start);
        EXPECT_EQ(task_record_get_state(t), c.state);
        EXPECT_EQ(t->info->error_code, c.error);
        // An engine task number is kept just while the task runs. After a failure, or when the
        // file was already complete, it is 0 again.
        EXPECT_EQ(t->engine_task, c.state == QVM_TASK_RUNNING ? 100u : 0u);
        EXPECT_NE(t->info->start_time, 0u);
        // The stop time stays 0 while the task runs and is set by every other outcome in the
        // table, while the start time is set in all of them.
        EXPECT_EQ(t->info->stop_time == 0, c.state == QVM_TASK_RUNNING);
        EXPECT_EQ(manager.left_order, c.state == QVM_TASK_SUCCEEDED ? 1 : 0);
        std::string calls;
        for (const std::string& call : engine.calls) {
            // Calls are shortened to what the table compares. create_url keeps its name part,
            // calls without a link such as "start 100" are shown whole, and the rest are cut to
            // the operation.
            std::string shown = call.substr(0, call.find(' '));
            if (shown == "create_url")
                shown += " " + call.substr(call.rfind("name="));
            else if (call.find(' ') != std::string::npos && call.find("url=") == std::string::npos)
                shown = call;
            calls += (calls.empty() ? "" : " | ") + shown;
        }
        EXPECT_EQ(calls, c.calls);
        if (c.state == QVM_TASK_RUNNING) {
            // The next round replaces the engine fake, so a running task is stopped while its
            // engine task number still means something.
            ASSERT_EQ(task_record_stop_task(t), 0);
        }
    }

    // Without the connection or a free slot the task waits.
    engine = FakeEngine{};
    ManagerTask* t = create(url_param("http://h.test/wait/w.bin"));
    // Each pass takes away one condition: first the connection with a slot free, then the slot
    // with the connection up. The second pass starts a task that is already waiting.
    for (int i = 0; i < 2; ++i) {
        manager.network = i != 0;
        manager.slot_free = i == 0;
        manager.waiting = 0;
        EXPECT_EQ(task_record_start_task(t), TASK_START_DEFERRED);
        EXPECT_EQ(task_record_get_state(t), QVM_TASK_WAITING);
        EXPECT_EQ(manager.waiting, 1);
    }
    EXPECT_TRUE(engine.calls.empty());
}

// Each kind reaches its own engine creation; a creation the engine refuses leaves the task failed
// with the engine's code.
TEST_F(TaskRecord, EachKindReachesItsEngineCreationAndARefusalFailsTheTask)
{
    const char* cid = "00112233445566778899aabbccddeeff00112233";
    QvmCreateTaskParam e = url_param("ed2k://|file|a.iso|1|0123456789ABCDEF0123456789ABCDEF|/", "a.iso", QVM_KIND_ED2K);
    ManagerTask* ed2k = create(e);
    // Both creations are scripted to fail before any start, so the tests below see the refusal on
    // the first attempt.
    engine.answers["create_emule"] = DT_ERR_INVALID_DOWNLOAD_TASK;
    engine.answers["create_bt"] = DT_ERR_INVALID_DOWNLOAD_TASK;
    ASSERT_EQ(task_record_start_task(ed2k), 0);
    EXPECT_EQ(task_record_get_state(ed2k), QVM_TASK_FAILED);
    EXPECT_EQ(ed2k->info->error_code, static_cast<uint32_t>(DT_ERR_INVALID_DOWNLOAD_TASK));
    EXPECT_EQ(last_call(), "create_emule link=ed2k://|file|a.iso|1|0123456789ABCDEF0123456789ABCDEF|/ folder=\\Storage Card name=a.iso");

    TestTask bt = test_bt_task(0, "\\Storage Card", "Album", "\\s.torrent", {1, 3});
    ManagerTask* b = nullptr;
    ASSERT_EQ(task_record_new_task(&bt.full.info, &b), 0);
    // The info block belongs to bt, so this task is kept out of the tasks list, where TearDown
    // would free that block too. The owner is declared after bt and is therefore destroyed first.
    std::unique_ptr<ManagerTask, void (*)(ManagerTask*)> owner(b, task_record_free_task);
    bt.full.info.task_id = 77;
    ASSERT_EQ(task_store_append(b), 0);
    ASSERT_EQ(task_record_start_task(b), 0);
    EXPECT_EQ(task_record_get_state(b), QVM_TASK_FAILED);
    EXPECT_EQ(b->info->error_code, static_cast<uint32_t>(DT_ERR_INVALID_DOWNLOAD_TASK));
    EXPECT_EQ(last_call(), "create_bt seed=\\s.torrent folder=\\Storage Card files=1,3 mode=5");

    // Content ids: resumed by the key, created with the size; with a second id created at once.
    QvmCreateTaskParam c{};
    c.kind = QVM_KIND_CID;
    c.cid = cid;
    c.file_name = "c.bin";
    c.file_name_length = 5;
    // Both 32-bit halves are non-zero, so a lost or swapped half would show. The value is 5 *
    // 4294967296 + 7 = 21474836487, the number in the expected call.
    c.file_size = (5ull << 32) + 7;
    engine.answers["resume_cid"] = DT_ERR_CFG_FILE_NOT_EXIST;
    ManagerTask* ct = create(c);
    ASSERT_EQ(task_record_start_task(ct), 0);
    EXPECT_EQ(task_record_get_state(ct), QVM_TASK_RUNNING);
    // The creation is the call before the last one, because a successful creation is followed by
    // the start.
    EXPECT_EQ(engine.calls[engine.calls.size() - 2],
              "create_cid cid=00112233445566778899aabbccddeeff00112233 size=21474836487 name=c.bin folder=\\Storage Card");
}

// Follows a task whose name came from its link while the engine reports other names for the file.
// It checks the suffix, the flags, the name keys and the stored record, then fetches a content id
// and reads both back through the store.
TEST_F(TaskRecord, NamesFromTheEngineAndContentIds)
{
    ManagerTask* t = create(url_param("http://h.test/dl/get.php"));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->info->flags & (QVM_FLAG_NAME_FINAL | QVM_FLAG_NAME_CONFIRMED), 0u);
    ASSERT_EQ(task_record_start_task(t), 0);
    EXPECT_EQ(last_call(), "start 100");
    // The engine reports its data file. The suffix .KX is taken off whatever its case, leaving
    // movie.
    engine.file_name = "movie.KX";
    // Kept to show that a rename appends a new record to the store. Code that holds an offset
    // across a name change would point at the old record.
    uint32_t old_offset = t->record_offset;
    ASSERT_EQ(task_record_take_engine_name(t), 0);
    EXPECT_STREQ(task_record_get_name(t), "movie");
    EXPECT_EQ(t->info->flags & (QVM_FLAG_NAME_FINAL | QVM_FLAG_NAME_CONFIRMED), QVM_FLAG_NAME_FINAL | QVM_FLAG_NAME_CONFIRMED);
    EXPECT_NE(t->record_offset, old_offset) << "a new name is a new record";
    uint32_t key = 0;
    ASSERT_EQ(task_record_name_key("\\Storage Card", 13, "movie", 5, &key), 0);
    EXPECT_EQ(t->info->name_key, key);
    EXPECT_EQ(manager.names.count(key), 1u);
    // The engine named the file after another task's record (a paused task without a file): the
    // record follows its file and the other gives the name key up; a rename to it is refused.
    ManagerTask* other = create(url_param("http://h.test/2", "taken.bin"));
    ASSERT_NE(other, nullptr);
    // A rename by request yields to the name's present owner. A name reported by the engine, as in
    // the next step, does not, because the file already exists under it.
    EXPECT_EQ(task_record_set_name(t, "taken.bin", 9), FILE_ALREADY_EXIST);
    engine.file_name = "taken.bin.kx";
    ASSERT_EQ(task_record_take_engine_name(t), 0);
    EXPECT_STREQ(task_record_get_name(t), "taken.bin");
    EXPECT_STREQ(task_record_get_name(other), "taken.bin");
    EXPECT_EQ(manager.names.at(t->info->name_key), t);
    EXPECT_EQ(manager.names.count(key), 0u) << "the old name's key went";
    // The other task's next name leaves the key that is no longer its own alone.
    ASSERT_EQ(task_record_set_name(other, "other.bin", 9), 0);
    EXPECT_EQ(manager.names.at(t->info->name_key), t);
    engine.file_name = "movie";
    ASSERT_EQ(task_record_take_engine_name(t), 0);
    EXPECT_STREQ(task_record_get_name(t), "movie");

    memset(engine.cid, 0xAB, sizeof engine.cid);
    ASSERT_EQ(task_record_fetch_cid(t), 0);
    EXPECT_NE(t->info->flags & QVM_FLAG_CID_KNOWN, 0u);
    // Made bare, the task has nothing but its info block in memory, so the content id and the name
    // read next must come from the store.
    make_bare(t);
    const uint8_t* stored = task_store_read_cid(t);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored[0], 0xAB);
    EXPECT_STREQ(task_record_get_name(t), "movie");
    // The stored record follows the task through the store with its new parts.
    ASSERT_EQ(task_store_close(true), 0);
    // The scan starts after the store was closed, so it sees what reached the file. A hit needs
    // both the task's id and its current offset, which leaves out records it had under earlier
    // names.
    ASSERT_EQ(task_store_scan_begin(0), 0);
    int found = 0;
    while (const TaskScanResult* r = task_store_scan())
        found += r->info.task_id == t->info->task_id && r->record_offset == t->record_offset ? 1 : 0;
    EXPECT_EQ(found, 1);
}

TEST_F(TaskRecord, RenamingTheFileOnTheDisk)
{
    ManagerTask* t = create(url_param("http://h.test/r", "old.bin"));
    // Written after the task was created, since an old.bin already on the card would have made the
    // build refuse the name.
    ASSERT_TRUE(write_linux_file(tree.card + "/old.bin", "data"));
    ASSERT_TRUE(write_linux_file(tree.card + "/busy.bin", "other"));
    struct Case {
        const char* name;
        int32_t code;
    } cases[] = {{"..", INVALID_FILE_NAME}, {"a/b", INVALID_FILE_NAME}, {"", INVALID_FILE_NAME},
                 {"busy.bin", FILE_ALREADY_EXIST}, {"old.bin", 0}, {"new.bin", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(task_record_rename_file(t, c.name, static_cast<uint32_t>(strlen(c.name))), c.code);
    }
    EXPECT_EQ(read_linux_file(tree.card + "/new.bin"), "data");
    EXPECT_FALSE(linux_exists(tree.card + "/old.bin"));
    EXPECT_STREQ(task_record_get_name(t), "new.bin");

    // Deleting with the files: the engine removes them, keys and the record go.
    TaskKey key = t->info->key;
    uint32_t name_key = t->info->name_key;
    // Deleting frees the task and its info block. These copies keep the record's place in the
    // store, and the copy is pointed at its own info, so that the store can be asked about the
    // record afterwards.
    ManagerTask stale = *t;
    TaskInfoBlock stale_info = *t->info;
    stale.info = &stale_info;
    // The deletion frees the task, so TearDown must not find it in the list.
    tasks.erase(std::find(tasks.begin(), tasks.end(), t));
    ASSERT_EQ(task_record_delete_task(t, 1), 0);
    EXPECT_EQ(last_call(), "remove_files \\Storage Card new.bin");
    EXPECT_EQ(task_record_find_by_key(QVM_KIND_URL, &key, nullptr), 0);
    EXPECT_EQ(manager.names.count(name_key), 0u);
    EXPECT_EQ(manager.left_order, 1);
    EXPECT_EQ(manager.left_id_map, 1);
    // One field is marked as changed so that the update has something to write. It is refused
    // because of the record's state in the store, not for lack of work.
    stale.dirty = TASK_DIRTY_STATE;
    EXPECT_EQ(task_store_update_info(&stale), INVALID_TASK) << "the record is marked deleted";
}

// Builds tasks from torrent files: which files are selected by default or by request, how the
// record's fields are used for BT, and in which encoding the title is read.
TEST_F(TaskRecord, BtRecordsFromSeeds)
{
    const std::string title = "\xE4\xB8\xAD\xE6\x96\x87";  // 中文, UTF-8
    // Files 0 and 1 are left out of the default selection: too small, and padding.
    auto put = [&](const char* file, const std::vector<std::pair<uint64_t, std::string>>& files) {
        std::vector<std::string> entries;
        uint64_t total = 0;
        for (const auto& [size, name] : files) {
            entries.push_back(file_entry(static_cast<int64_t>(size), {"d", name}));
            total += size;
        }
        EXPECT_TRUE(write_linux_file(tree.card + "/" + file,
                                     multi_file_seed(title, entries, total, 16384, {{"encoding", bs("UTF-8")}})));
    };
    // The sizes sit on both sides of the limit: 5120 bytes is left out and 5121 taken. The padding
    // file is large enough and is left out by its name.
    put("a.torrent", {{5120, "small.txt"}, {9000, "_____padding_file_0"}, {5121, "b.bin"}, {70000, "c.bin"}});
    // One file is too small and the other is padding, so the default selection comes out empty and
    // the build refuses the torrent.
    put("tiny.torrent", {{4000, "small.txt"}, {6000, "_____padding_file_1"}});
    std::vector<std::string> ten;
    // File i has 100 * (i + 1) bytes, so the ten add up to 5500. All are below the default limit,
    // which does not apply to files the request lists.
    for (int i = 0; i < 10; ++i)
        ten.push_back(file_entry(100 * (i + 1), {"f" + std::to_string(i)}));
    ASSERT_TRUE(write_linux_file(tree.card + "/ten.torrent", multi_file_seed("Ten", ten, 5500)));

    QvmCreateTaskParam p = bt_param("\\Storage Card\\a.torrent");
    const uint8_t data[] = {'u', 's', 'e', 'r'};
    p.user_data = data;
    p.user_data_length = sizeof data;
    ManagerTask* t = create(p);
    ASSERT_NE(t, nullptr);
    TaskFullRecord* r = task_full_record(t);
    TaskInfoBlock* i = t->info;
    EXPECT_EQ(task_record_get_kind(t), QVM_KIND_BT);
    EXPECT_STREQ(r->name, title.c_str()) << "the title in the default mode (UTF-8)";
    EXPECT_EQ(i->flags & (QVM_FLAG_NAME_FINAL | QVM_FLAG_NAME_CONFIRMED), QVM_FLAG_NAME_FINAL | QVM_FLAG_NAME_CONFIRMED);
    // A BT record has no name key, so its title takes no part in the check for taken file names.
    EXPECT_EQ(i->name_key, 0u);
    EXPECT_EQ(i->bt_file_count, 4u);
    // For a BT record url_length holds the number of selected files, and referer_length below the
    // length of the seed path.
    EXPECT_EQ(i->url_length, 2u);
    // The size counts the selected files alone: 5121 + 70000 = 75121.
    EXPECT_EQ(i->file_size, 75121u);
    EXPECT_EQ(r->file_indices[0], 2);
    EXPECT_EQ(r->file_indices[1], 3);
    EXPECT_EQ(r->sub_files[1].file_index, 3);
    EXPECT_EQ(r->sub_files[1].file_size, 70000u);
    EXPECT_STREQ(r->seed_path, "\\Storage Card\\a.torrent");
    EXPECT_EQ(i->referer_length, strlen(r->seed_path));
    EXPECT_NE(i->flags & QVM_FLAG_HAS_USER_DATA, 0u);
    TorrentSeedInfo* seed = nullptr;
    ASSERT_EQ(seed_reader_parse_file(r->seed_path, 2, &seed), 0);
    EXPECT_EQ(memcmp(i->key.bytes, seed->info_hash, TASK_KEY_BYTES), 0) << "the info hash is the key";
    EXPECT_EQ(seed_reader_free_info(seed), 0);

    // It goes through the store and back, and to the engine with its selection.
    make_bare(t);
    EXPECT_STREQ(task_record_get_name(t), title.c_str());
    uint32_t position = 0;
    ASSERT_EQ(task_record_find_bt_file(t, 3, &position), 0);
    // The position counts within the selection {2, 3}, so the torrent's file 3 is at position 1.
    EXPECT_EQ(position, 1u);
    ASSERT_EQ(task_record_start_task(t), 0);
    ASSERT_GE(engine.calls.size(), 2u);
    EXPECT_EQ(engine.calls[engine.calls.size() - 2],
              "create_bt seed=\\Storage Card\\a.torrent folder=\\Storage Card files=2,3 mode=5");
    EXPECT_EQ(task_record_get_state(t), QVM_TASK_RUNNING);

    struct Case {
        const char* what;
        QvmCreateTaskParam p;
        int32_t code;
        std::vector<uint16_t> selected;
    };
    // A repeated index, a wrong order and an index past the ten files: the build sorts, drops the
    // repeat and the 99, and keeps {1, 3}.
    const std::vector<uint32_t> picks = {3, 3, 1, 99};
    // Eleven indices for ten files are refused by their number alone, although most of them name
    // existing files.
    const std::vector<uint32_t> too_many = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    const std::vector<uint32_t> none = {};
    // 14 bytes up to the second backslash and 490 letters make 504.
    std::string long_path = "\\Storage Card\\" + std::string(490, 's');
    const Case cases[] = {
        {"same torrent again", bt_param("\\Storage Card\\a.torrent"), TASK_ALREADY_EXIST, {}},
        {"nothing worth downloading", bt_param("\\Storage Card\\tiny.torrent"), INVALID_FILE_NUM, {}},
        {"more indices than files", bt_param("\\Storage Card\\ten.torrent", &too_many), INVALID_FILE_NUM, {}},
        {"an empty selection", bt_param("\\Storage Card\\ten.torrent", &none), 15364, {}},
        {"a selection", bt_param("\\Storage Card\\ten.torrent", &picks), 0, {1, 3}},
        {"no seed file", bt_param("\\Storage Card\\none.torrent"), 15361, {}},
        {"seed path of 504 bytes", bt_param(long_path.c_str()), INVALID_SEED_FILE, {}},
        {"empty seed path", bt_param(""), INVALID_SEED_FILE, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TaskFullRecord* built = nullptr;
        ASSERT_EQ(task_record_build(&c.p, &built), c.code);
        if (c.code != 0) {
            EXPECT_EQ(built, nullptr);
            continue;
        }
        ManagerTask* b = adopt(built);
        EXPECT_EQ(std::vector<uint16_t>(built->file_indices, built->file_indices + b->info->url_length), c.selected);
        // Files 1 and 3 have 200 and 400 bytes. The check holds for the table's one accepted row,
        // and another would need its own size.
        EXPECT_EQ(b->info->file_size, 600u);
    }

    // The seed is read in system.encoding_mode: 1 gives the title in GBK.
    task_record_remove_key(QVM_KIND_BT, t);
    manager.encoding_mode = 1;
    ManagerTask* gbk = create(bt_param("\\Storage Card\\a.torrent"));
    ASSERT_NE(gbk, nullptr);
    EXPECT_EQ(std::string(task_full_record(gbk)->name), iconv_convert("GBK", "UTF-8", title).value());
}

// A running BT task keeps three sub-file records in memory and writes changes to the store. The
// test moves the fake's sub-files through running, ended and failed, and checks after each update
// which files hold the slots and what was stored.
TEST_F(TaskRecord, AStoredBtTaskFollowsThreeSubFilesAtATime)
{
    TestTask bt = test_bt_task(0, "\\Storage Card", "Album", "\\s.torrent", {0, 1, 2, 3, 4});
    ManagerTask* b = nullptr;
    ASSERT_EQ(task_record_new_task(&bt.full.info, &b), 0);
    std::unique_ptr<ManagerTask, void (*)(ManagerTask*)> owner(b, task_record_free_task);
    bt.full.info.task_id = 50;
    ASSERT_EQ(task_store_append(b), 0);
    bt.make_bare();
    uint32_t position = 0;
    ASSERT_EQ(task_record_find_bt_file(b, 3, &position), 0);
    EXPECT_EQ(position, 3u);
    // File 9 is not in the selection, which gives the same code as an empty one.
    EXPECT_EQ(task_record_find_bt_file(b, 9, &position), 15364);
    engine.answers["create_bt"] = 0;
    ASSERT_EQ(task_record_start_task(b), 0);
    ASSERT_EQ(task_record_get_state(b), QVM_TASK_RUNNING);

    // Four files run, one has ended already.
    for (uint32_t i : {0u, 1u, 3u, 4u})
        engine.sub_files[i] = FakeSubFile{1000, 100 * (i + 1), 1, 0};
    engine.sub_files[2] = FakeSubFile{3000, 3000, 2, 0};
    ASSERT_EQ(task_record_update_bt_files(b), 0);
    ASSERT_NE(b->bt_cache, nullptr);
    // Lists the slots in order by file index, with a dash for a free one. The order matters, since
    // a freed slot is refilled where it stands.
    auto followed = [&] {
        std::string s;
        for (const BtSubFileRecord& slot : b->bt_cache->slots)
            s += slot.file_index == BT_CACHE_FREE_INDEX ? "-" : std::to_string(slot.file_index);
        return s;
    };
    // File 2 has already ended and takes no slot, so the three go to files 0, 1 and 3.
    EXPECT_EQ(followed(), "013");
    EXPECT_EQ(b->bt_cache->ended_count, 1);
    // Returns a copy of the record, so the comparison does not depend on how long the store's
    // pointer stays valid.
    auto stored = [&](uint32_t pos) { return *task_store_read_bt_file(b, pos); };
    EXPECT_EQ(stored(1).downloaded, 200u);
    EXPECT_EQ(stored(2).status, 2u) << "an ended file's record is rewritten";
    EXPECT_EQ(stored(4).status, 0u) << "the fourth running file is not followed";

    // File 1 fails: its slot goes to file 4.
    engine.sub_files[1] = FakeSubFile{1000, 500, 3, 131};
    engine.sub_files[0].downloaded = 900;
    engine.calls.clear();
    ASSERT_EQ(task_record_update_bt_files(b), 0);
    // File 4 takes the middle slot that file 1 left, while files 0 and 3 stay where they were.
    EXPECT_EQ(followed(), "043");
    EXPECT_EQ(b->bt_cache->ended_count, 2);
    EXPECT_EQ(stored(1).status, 3u);
    EXPECT_EQ(stored(1).error_code, 131u);
    EXPECT_EQ(stored(0).downloaded, 900u);
    EXPECT_EQ(stored(4).status, 1u);
    // The file that moves into a slot is read and stored in the same update, without waiting for
    // the next one.
    EXPECT_EQ(stored(4).downloaded, 500u);

    // Stopping frees the cache; every record is still whole in the store.
    ASSERT_EQ(task_record_stop_task(b), 0);
    EXPECT_EQ(b->bt_cache, nullptr);
    EXPECT_EQ(task_record_get_state(b), QVM_TASK_PAUSED);
    EXPECT_EQ(manager.slots_released, 1);
}

// Setters change the info block and set a dirty bit for each field, and the store's update writes
// the marked fields and clears the bits. The values are then read back by a scan of the closed
// store.
TEST_F(TaskRecord, SettersMarkWhatTheNextSaveWrites)
{
    ManagerTask* t = create(url_param("http://h.test/s", "s.bin"));
    t->dirty = 0;
    manager.changed = 0;
    // With a last argument of 0 the new value stays in memory and no save is asked for. The call
    // below passes 1 and marks the field.
    task_record_set_downloaded(t, 10, 0);
    EXPECT_EQ(t->dirty, 0u);
    task_record_set_downloaded(t, 20, 1);
    task_record_set_file_size(t, 30);
    task_record_set_error(t, 130);
    EXPECT_EQ(t->dirty, TASK_DIRTY_DOWNLOADED | TASK_DIRTY_FILE_SIZE | TASK_DIRTY_ERROR);
    task_record_set_state(t, QVM_TASK_DELETED);
    EXPECT_EQ(task_record_get_state(t), QVM_TASK_DELETED);
    EXPECT_NE(t->dirty & TASK_DIRTY_DELETED, 0u);
    // Five setters were called, and the manager was told each time, even by the one that marked
    // nothing.
    EXPECT_EQ(manager.changed, 5);
    ASSERT_EQ(task_store_update_info(t), 0);
    EXPECT_EQ(t->dirty, 0u);
    make_bare(t);
    ASSERT_EQ(task_store_close(true), 0);
    ASSERT_EQ(task_store_scan_begin(0), 0);
    const TaskScanResult* r = task_store_scan();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->info.downloaded, 20u);
    EXPECT_EQ(r->info.error_code, 130u);
    // A deleted task's record is still returned by the scan, with its flag set, so whoever reads
    // the store has to check that flag.
    EXPECT_NE(r->info.flags & QVM_FLAG_DELETED, 0u);
}

}  // namespace

namespace {

// Checks the index list by itself, without a torrent or a task.
TEST(TaskRecordSelection, SubFileIndicesOfARequest)
{
    struct Case {
        std::vector<uint32_t> list;
        uint32_t files;
        int32_t code;
        std::vector<uint16_t> selected;
    } cases[] = {
        {{3, 3, 1, 99}, 10, 0, {1, 3}},
        {{1, 2, 3, 4}, 3, INVALID_FILE_NUM, {}},
        {{9, 0, 5}, 10, 0, {0, 5, 9}},
        {{}, 10, 15364, {}},
        {{0}, 0, INVALID_FILE_NUM, {}},
        {{12, 11}, 10, INVALID_FILE_NUM, {}},
        {{70000, 65535, 2}, 80000, 0, {2}},
    };
    for (const Case& c : cases) {
        // The extra element gives the output a valid address even for the row with an empty list.
        std::vector<uint16_t> out(c.list.size() + 1);
        uint32_t n = 0;
        EXPECT_EQ(task_record_check_file_indices(c.list.empty() ? nullptr : c.list.data(),
                                                 static_cast<uint32_t>(c.list.size()), c.files, out.data(), &n),
                  c.code);
        // After a refusal the output is cut to nothing, so what the call may have left in it is
        // not compared.
        out.resize(c.code == 0 ? n : 0);
        EXPECT_EQ(out, c.selected);
    }
}

}  // namespace

TEST(TaskRecordSelection, FilesWorthDownloadingWithoutASelection)
{
    // More than 16-bit indices can hold: the first 65535 files, whose indices stay below the
    // free-slot marker 0xFFFF.
    std::vector<TorrentSeedFileInfo> files(70000);
    char name[] = "x.bin";
    char padding[] = "_____padding_file_7";
    for (uint32_t i = 0; i < files.size(); ++i)
        files[i] = TorrentSeedFileInfo{i, name, 5, nullptr, 0, 0, 0, 6000};
    // Both exceptions are placed early, where leaving them out shifts the following entries: the
    // second one listed is file 3.
    files[1].size = 5120;
    files[2].name = padding;
    // sizeof counts the closing zero, which is no part of the name.
    files[2].name_length = sizeof padding - 1;
    TorrentSeedInfo seed{};
    seed.file_count = static_cast<uint32_t>(files.size());
    seed.files = files.data();
    std::vector<uint16_t> out(files.size());
    uint32_t n = 0;
    ASSERT_EQ(task_record_list_bt_files(&seed, out.data(), &n), 0);
    // Files 0 to 65534 are considered, 65535 in number, and two of them are left out.
    ASSERT_EQ(n, 65533u);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 3) << "files 1 (5120 bytes) and 2 (padding) are left out";
    EXPECT_EQ(out[n - 1], 65534);
    // The same array cut to three files: files 1 and 2 are still left out, so file 0 remains
    // alone.
    seed.file_count = 3;
    ASSERT_EQ(task_record_list_bt_files(&seed, out.data(), &n), 0);
    EXPECT_EQ(n, 1u);
    // Now file 0 is too small as well. An empty result is an error, and the count is set to 0
    // rather than keeping the 1 from the call before.
    files[0].size = 1;
    EXPECT_EQ(task_record_list_bt_files(&seed, out.data(), &n), INVALID_FILE_NUM);
    EXPECT_EQ(n, 0u);
}
