// The task store's layout and operations: byte-exact records decoded by an independent Python
// reader, round trips of every field, the start rule of the load, in-place rewrites, rewrites
// with a new part, the verify against memory and the rewrite from memory.
#include "manager/store/task_store.h"

#include "base/memory/pool.h"
#include "manager/manager_status.h"
#include "platform/sim_device.h"
#include "tests/base/file/support/device_tree.h"
#include "tests/base/support/pools.h"
#include "tests/manager/store/support/file_faults.h"
#include "tests/manager/store/support/store_reader.h"
#include "tests/manager/store/support/task_workload.h"
#include "tests/manager/store/support/test_task.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

const char* const kPath = "qvm_task_store.dat";

// Loaded tasks by id, as the scan gives them (auto-start 0 keeps stored states but running ones).
std::map<uint32_t, TaskScanResult> scan_all(int32_t auto_start = 0)
{
    std::map<uint32_t, TaskScanResult> out;
    EXPECT_EQ(task_store_scan_begin(auto_start), 0);
    while (const TaskScanResult* r = task_store_scan())
        out[r->info.task_id] = *r;
    EXPECT_EQ(task_store_scan_status(), 0);
    return out;
}

class TaskStore : public PoolsTest {
protected:
    DeviceTree tree;
    std::string file = tree.program + "/qvm_task_store.dat";

    void SetUp() override
    {
        PoolsTest::SetUp();
        sim_clock_set_manual(5000);
        ASSERT_EQ(task_store_init(kPath), 0);
    }
    void TearDown() override
    {
        task_store_uninit();
        sim_clock_reset();
        PoolsTest::TearDown();
    }
    std::string reader() { return run_store_reader("task_store_reader.py", file); }
    uint64_t size() { return read_linux_file(file).size(); }
};

TEST_F(TaskStore, AFreshStoreIs262221BytesWithEmptyLists)
{
    ASSERT_EQ(task_store_open(), 0);
    std::string b = read_linux_file(file);
    ASSERT_EQ(b.size(), 262221u);
    // The head, its end word the file's length (262221 = 0x4004D).
    EXPECT_EQ(b.substr(0, 8), std::string("\0\0\1\0\x4D\0\x04\0", 8));
    EXPECT_EQ(b.find_first_not_of('\0', 8), std::string::npos);
    uint32_t value = 99;
    EXPECT_EQ(task_store_read_next_id(&value), 0);
    EXPECT_EQ(value, 0u);
    ASSERT_NE(task_store_read_resume_list(), nullptr);
    EXPECT_EQ(task_store_read_resume_list()[15], 0u);
    EXPECT_EQ(task_store_read_order_count(&value), 0);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(reader(), "header head=0,1 end=262221 size=262221 version=1 next_id=0 resume= order=\n");
}

// A store placed outside the program folder (a setting may put it on the storage card) holds the
// tasks' URLs, with any user:password@ in them: it and its journal are the user's only there too,
// whatever the umask.
TEST_F(TaskStore, AStoreOutsideTheProgramFolderIsTheUsersOnly)
{
    task_store_uninit();
    mode_t old = umask(022);
    ASSERT_EQ(task_store_init("\\Storage Card\\tasks.dat"), 0);
    ASSERT_EQ(task_store_open(), 0);
    TestTask t = test_url_task(1, "/", "a.bin", "http://alice:s3cret@kk.test/a.bin");
    ASSERT_EQ(task_store_append(&t.task), 0);
    umask(old);
    struct stat st{};
    ASSERT_EQ(stat((tree.card + "/tasks.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const char* companion : {"/tasks.dat.jnl", "/tasks.dat.bak"}) {
        if (stat((tree.card + companion).c_str(), &st) == 0) {
            EXPECT_EQ(st.st_mode & 0777, 0600u) << companion;
        }
    }
}

TEST_F(TaskStore, WorkedRecordSizesAndTheContentIdRewrite)
{
    for (bool bare : {false, true}) {
        SCOPED_TRACE(bare ? "parts read from the store" : "parts in memory");
        unlink(file.c_str());
        task_store_uninit();
        ASSERT_EQ(task_store_init(kPath), 0);
        // A 1-byte folder, a 5-byte name, a 20-byte URL, no referer, no user data.
        TestTask t = test_url_task(1, "/", "a.bin", "http://kk.test/a.bin");
        ASSERT_EQ(task_store_append(&t.task), 0);
        EXPECT_EQ(t.task.record_offset, 262220u);
        EXPECT_EQ(size(), 262220u + 114);
        std::string cid(20, '\x5A');
        if (bare) {
            t.make_bare();
            ASSERT_EQ(task_store_rewrite_with_cid(&t.task, reinterpret_cast<const uint8_t*>(cid.data())), 0);
        } else {
            memcpy(t.full.cid, cid.data(), 20);
            t.full.info.flags |= QVM_FLAG_CID_KNOWN;
            ASSERT_EQ(task_store_rewrite_with_cid(&t.task, reinterpret_cast<const uint8_t*>(cid.data())), 0);
        }
        EXPECT_EQ(t.task.record_offset, 262334u);
        EXPECT_NE(t.full.info.flags & QVM_FLAG_CID_KNOWN, 0u);
        EXPECT_EQ(size(), 262334u + 8 + 126);
        if (bare)
            continue;  // the same bytes: the reader runs once
        std::string out = reader();
        EXPECT_NE(out.find("record at=262220 live=0 crc=ok L=106 id=1"), std::string::npos) << out;
        EXPECT_NE(out.find("record at=262334 live=1 crc=ok L=126 id=1"), std::string::npos) << out;
        EXPECT_NE(out.find("cid=5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a"), std::string::npos) << out;
    }
}

TEST_F(TaskStore, ARecordWrittenHereDecodesFieldByFieldInPython)
{
    std::vector<uint8_t> blob = test_user_blob("Cookie: a=b", {{"http://m1.test/f", "http://r.test/", "Cookie:s=1"},
                                                               {"ftp://m2.test/f", "", ""}});
    TestTask u = test_url_task(5, "\\Storage Card", "f.zip", "http://h.test/f.zip", "http://r.test/", blob);
    u.full.info.file_size = 123456789012ull;
    u.full.info.downloaded = 4096;
    u.full.info.start_time = 1700000000;
    u.full.info.error_code = 130;
    u.full.info.name_key = 0xBEEF1234;
    u.cid = std::string(20, '\x11');
    u.seal();
    TestTask b = test_bt_task(2, "\\bt", "Album", "\\seeds\\album.torrent", {1, 4});
    b.sub_files[1].status = 3;
    b.sub_files[1].downloaded = 77;
    b.sub_files[1].error_code = 131;
    TestTask gone = test_url_task(3, "/", "x", "http://x.test/xxxxx");
    ASSERT_EQ(task_store_append(&gone.task), 0);
    ASSERT_EQ(task_store_mark_deleted(&gone.task), 0);
    ASSERT_EQ(task_store_append(&u.task), 0);
    ASSERT_EQ(task_store_append(&b.task), 0);
    ASSERT_EQ(task_store_write_next_id(7), 0);
    const uint32_t resume[16] = {2, 0, 5};
    ASSERT_EQ(task_store_write_resume_list(resume), 0);
    const uint32_t order[] = {5, 2};
    ASSERT_EQ(task_store_write_order_list(2, order), 0);

    // URL task: L = 80 + 13 + 5 + 19 + 14 + user data + 20.
    uint32_t u_length = 80 + 13 + 5 + 19 + 14 + static_cast<uint32_t>(blob.size()) + 20;
    uint32_t b_at = u.task.record_offset + 8 + u_length;
    std::string expected =
        "header head=0,1 end=" + std::to_string(size()) + " size=" + std::to_string(size()) +
            " version=1 next_id=7 resume=2,5 order=5,2\n"
        "record at=262220 live=0 crc=ok L=101 id=3 kind=0 state=2 flags=0x4220 key=13" + std::string(38, '0') +
        " size=0 downloaded=0 start=0 stop=0 error=0 bt_files=0 name_key=0x0 zeros=0,0\n"
        "  folder=/ name=x url=http://x.test/xxxxx referer= cid=\n"
        "record at=" + std::to_string(u.task.record_offset) + " live=1 crc=ok L=" + std::to_string(u_length) +
        " id=5 kind=0 state=2 flags=0x7a20 key=13" + std::string(38, '0') +
        " size=123456789012 downloaded=4096 start=1700000000 stop=0 error=130 bt_files=0 name_key=0xbeef1234"
        " zeros=0,0\n"
        "  folder=\\Storage Card name=f.zip url=http://h.test/f.zip referer=http://r.test/ cid=" +
        std::string(40, '1') + "\n"
        "  user_data head=0,0xffff,0 count=3 size=" + std::to_string(blob.size()) + "\n"
        "  element type=0 text=Cookie: a=b\n"
        "  element type=1 length=80 kind=0 index=0xffffffff second=0 pointers=0,0,0 last=0 url=http://m1.test/f "
        "referer=http://r.test/ cookie=Cookie:s=1\n"
        "  element type=1 length=55 kind=0 index=0xffffffff second=0 pointers=0,0,0 last=0 url=ftp://m2.test/f "
        "referer= cookie=\n"
        "record at=" + std::to_string(b_at) + " live=1 crc=ok L=" + std::to_string(80 + 3 + 5 + 20 + 4 + 64) +
        " id=2 kind=1 state=2 flags=0xc221 key=b7b7b7b7b7b7b7b7b7b7b7b7b7b7b7b7b7b7b7b7" +
        " size=7000 downloaded=0 start=0 stop=0 error=0 bt_files=10 name_key=0x0 zeros=0,0\n"
        "  folder=\\bt name=Album seed=\\seeds\\album.torrent indices=1,4\n"
        "  sub_file index=1 status=0 zero=0 size=2000 downloaded=0 error=0 zero=0\n"
        "  sub_file index=4 status=3 zero=0 size=5000 downloaded=77 error=131 zero=0\n";
    EXPECT_EQ(reader(), expected);
}

TEST_F(TaskStore, EveryFieldRoundTripsThroughTheStore)
{
    std::vector<uint8_t> blob = test_user_blob("Cookie: sid=9", {{"http://m.test/f", "http://r.test/", "Cookie:k=v"}});
    TestTask u = test_url_task(9, "\\dl", "movie.mkv", "https://h.test/movie.mkv", "http://r.test/p", blob);
    u.full.info.downloaded = 555;
    u.full.info.stop_time = 1700000001;
    u.cid = std::string("0123456789abcdefghij");
    u.seal();
    TestTask b = test_bt_task(4, "\\bt", "Album", "\\s.torrent", {0, 2, 9});
    b.user_data = test_user_blob("note", {{"http://w.test/2", "", ""}}, 2);
    b.seal();
    ASSERT_EQ(task_store_append(&u.task), 0);
    ASSERT_EQ(task_store_append(&b.task), 0);
    ASSERT_EQ(task_store_close(true), 0);

    std::map<uint32_t, TaskScanResult> loaded = scan_all();
    ASSERT_EQ(loaded.size(), 2u);
    for (TestTask* t : {&u, &b}) {
        const TaskScanResult& r = loaded[t->full.info.task_id];
        EXPECT_EQ(r.record_offset, t->task.record_offset);
        TaskInfoBlock want = t->full.info;
        want.flags &= ~QVM_FLAG_PARTS_IN_MEMORY;
        EXPECT_EQ(memcmp(&r.info, &want, sizeof want), 0) << t->full.info.task_id;
        EXPECT_EQ(r.dirty, 0u);
    }
    // The parts as the readers give them from the store.
    ManagerTask ut{&loaded[9].info, 0, loaded[9].record_offset, 0, 0, nullptr};
    ManagerTask bt{&loaded[4].info, 0, loaded[4].record_offset, 0, 0, nullptr};
    EXPECT_STREQ(task_store_read_path(&ut), "\\dl");
    EXPECT_STREQ(task_store_read_name(&ut), "movie.mkv");
    EXPECT_STREQ(task_store_read_url(&ut), "https://h.test/movie.mkv");
    EXPECT_STREQ(task_store_read_part4(&ut), "http://r.test/p");
    ASSERT_NE(task_store_read_cid(&ut), nullptr);
    EXPECT_EQ(memcmp(task_store_read_cid(&ut), "0123456789abcdefghij", 20), 0);
    std::vector<uint8_t> got(blob.size());
    ASSERT_EQ(task_store_read_user_data(&ut, got.data(), static_cast<uint32_t>(got.size())), 0);
    EXPECT_EQ(got, blob);
    EXPECT_EQ(task_store_read_user_data(&ut, got.data(), static_cast<uint32_t>(got.size() - 1)), NOT_ENOUGH_BUFFER);
    EXPECT_EQ(task_store_read_bt_user_data(&ut, got.data(), static_cast<uint32_t>(got.size())), INVALID_TASK_TYPE);
    EXPECT_EQ(task_store_read_seed_path(&ut), nullptr);

    EXPECT_STREQ(task_store_read_seed_path(&bt), "\\s.torrent");
    EXPECT_EQ(task_store_read_url(&bt), nullptr);
    std::vector<uint8_t> bt_blob(b.user_data.size());
    ASSERT_EQ(task_store_read_bt_user_data(&bt, bt_blob.data(), static_cast<uint32_t>(bt_blob.size())), 0);
    EXPECT_EQ(bt_blob, b.user_data);
    uint16_t* indices = task_store_read_file_indices(&bt);
    ASSERT_NE(indices, nullptr);
    EXPECT_EQ(std::vector<uint16_t>(indices, indices + 3), (std::vector<uint16_t>{0, 2, 9}));
    ASSERT_EQ(pool_free(indices), 0);
    for (uint32_t i = 0; i < 3; ++i) {
        const BtSubFileRecord* r = task_store_read_bt_file(&bt, i);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(memcmp(r, &b.sub_files[i], sizeof *r), 0) << i;
    }
    EXPECT_EQ(task_store_read_bt_file(&bt, 3), nullptr);
    // Written in place with its CRC: the next load reads the new record.
    BtSubFileRecord changed = b.sub_files[2];
    changed.status = 1;
    changed.downloaded = 4321;
    ASSERT_EQ(task_store_write_bt_file(&bt, 2, &changed), 0);
    EXPECT_EQ(task_store_write_bt_file(&bt, 3, &changed), INVALID_FILE_INDEX_ARRAY);
    ASSERT_EQ(task_store_close(true), 0);
    loaded = scan_all();
    ASSERT_EQ(loaded.size(), 2u);
    bt.info = &loaded[4].info;
    const BtSubFileRecord* r = task_store_read_bt_file(&bt, 2);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->downloaded, 4321u);
    EXPECT_EQ(r->status, 1u);
}

TEST_F(TaskStore, TheLoadAppliesTheStartRule)
{
    struct Case {
        uint32_t stored;
        int32_t auto_start;
        bool resumed;  // the task stands in the resume list
        uint32_t loaded;
    } cases[] = {
        {QVM_TASK_WAITING, 0, false, QVM_TASK_PAUSED},   {QVM_TASK_RUNNING, 0, false, QVM_TASK_PAUSED},
        {QVM_TASK_WAITING, 2, false, QVM_TASK_PAUSED},   {QVM_TASK_RUNNING, 1, false, QVM_TASK_WAITING},
        {QVM_TASK_WAITING, 1, false, QVM_TASK_WAITING},  {QVM_TASK_PAUSED, 0, true, QVM_TASK_PAUSED},
        {QVM_TASK_PAUSED, 1, true, QVM_TASK_WAITING},    {QVM_TASK_PAUSED, 2, true, QVM_TASK_WAITING},
        {QVM_TASK_PAUSED, 1, false, QVM_TASK_PAUSED},    {QVM_TASK_SUCCEEDED, 1, true, QVM_TASK_SUCCEEDED},
        {QVM_TASK_FAILED, 1, false, QVM_TASK_FAILED},
    };
    uint32_t id = 1;
    std::vector<TestTask> tasks;
    tasks.reserve(std::size(cases));
    uint32_t resume[16] = {};
    uint32_t resumed = 0;
    for (const Case& c : cases) {
        tasks.push_back(test_url_task(id, "/", "n" + std::to_string(id), "http://h.test/" + std::to_string(id)));
        TestTask& t = tasks.back();
        t.seal();
        t.full.info.flags = (t.full.info.flags & ~QVM_FLAG_STATE_MASK) | (c.stored << QVM_FLAG_STATE_SHIFT);
        ASSERT_EQ(task_store_append(&t.task), 0);
        if (c.resumed)
            resume[resumed++] = id;
        ++id;
    }
    ASSERT_EQ(task_store_write_resume_list(resume), 0);
    for (int32_t auto_start : {0, 1, 2}) {
        std::map<uint32_t, TaskScanResult> loaded = scan_all(auto_start);
        for (size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            if (c.auto_start != auto_start)
                continue;
            const TaskScanResult& r = loaded[static_cast<uint32_t>(i + 1)];
            uint32_t state = (r.info.flags & QVM_FLAG_STATE_MASK) >> QVM_FLAG_STATE_SHIFT;
            SCOPED_TRACE("case " + std::to_string(i));
            EXPECT_EQ(state, c.loaded);
            EXPECT_EQ(r.dirty, c.loaded != c.stored ? TASK_DIRTY_STATE : 0u);
            EXPECT_EQ(r.waiting, c.loaded != c.stored && c.loaded == QVM_TASK_WAITING);
        }
    }
}

TEST_F(TaskStore, InfoBlocksAreRewrittenInPlaceOnlyWhileTheRecordIsLive)
{
    TestTask t = test_url_task(3, "/", "a.bin", "http://kk.test/a.bin");
    ASSERT_EQ(task_store_append(&t.task), 0);
    t.make_bare();
    t.full.info.downloaded = 99999;
    ASSERT_EQ(task_store_update_info(&t.task), 0) << "no dirty bits: nothing to write";
    EXPECT_EQ(scan_all()[3].info.downloaded, 0u);
    t.task.dirty = TASK_DIRTY_DOWNLOADED;
    ASSERT_EQ(task_store_update_info(&t.task), 0);
    EXPECT_EQ(t.task.dirty, 0u);
    std::map<uint32_t, TaskScanResult> loaded = scan_all();  // loaded: the CRC holds
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[3].info.downloaded, 99999u);
    EXPECT_EQ(loaded[3].info.flags, 0x220u);

    ASSERT_EQ(task_store_mark_deleted(&t.task), 0);
    std::string before = read_linux_file(file);
    t.task.dirty = TASK_DIRTY_STATE;
    EXPECT_EQ(task_store_update_info(&t.task), INVALID_TASK);
    EXPECT_EQ(t.task.dirty, TASK_DIRTY_STATE);
    EXPECT_EQ(task_store_mark_deleted(&t.task), INVALID_TASK);
    EXPECT_EQ(read_linux_file(file), before);
}

TEST_F(TaskStore, ANewPartGoesIntoANewRecordWithEveryOtherPart)
{
    std::vector<uint8_t> blob = test_user_blob("hello");
    TestTask u = test_url_task(1, "\\dl", "old.bin", "http://h.test/x", "http://r.test/", blob);
    TestTask b = test_bt_task(2, "\\bt", "Title", "\\s.torrent", {3, 5});
    ASSERT_EQ(task_store_append(&u.task), 0);
    ASSERT_EQ(task_store_append(&b.task), 0);
    u.make_bare();
    b.make_bare();
    std::vector<uint8_t> more = test_user_blob("hello", {{"http://m.test/y", "", ""}});
    struct Step {
        const char* what;
        ManagerTask* task;
        std::function<int32_t()> run;
    };
    const Step steps[] = {
        {"URL name", &u.task, [&] { return task_store_append_with_name(&u.task, "new-name.bin", 12); }},
        {"URL user data", &u.task,
         [&] { return task_store_append_with_user_data(&u.task, more.data(), static_cast<uint32_t>(more.size())); }},
        {"BT name", &b.task, [&] { return task_store_rewrite_bt_with_name(&b.task, "Other", 5); }},
        {"BT user data", &b.task,
         [&] { return task_store_append_with_bt_data(&b.task, more.data(), static_cast<uint32_t>(more.size())); }},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        uint32_t old = s.task->record_offset;
        ASSERT_EQ(s.run(), 0);
        EXPECT_GT(s.task->record_offset, old);
        ManagerTask stale = *s.task;
        stale.record_offset = old;
        EXPECT_EQ(task_store_update_info(&stale), VZ_OK) << "clean: nothing to write";
        stale.dirty = 1;
        EXPECT_EQ(task_store_update_info(&stale), INVALID_TASK) << "the old record is marked deleted";
    }
    EXPECT_EQ(task_store_append_with_name(&b.task, "x", 1), INVALID_TASK_TYPE);
    EXPECT_EQ(task_store_rewrite_bt_with_name(&u.task, "x", 1), INVALID_TASK_TYPE);

    std::map<uint32_t, TaskScanResult> loaded = scan_all();
    ASSERT_EQ(loaded.size(), 2u);
    ManagerTask lu{&loaded[1].info, 0, loaded[1].record_offset, 0, 0, nullptr};
    EXPECT_STREQ(task_store_read_name(&lu), "new-name.bin");
    EXPECT_STREQ(task_store_read_url(&lu), "http://h.test/x");
    EXPECT_STREQ(task_store_read_part4(&lu), "http://r.test/");
    EXPECT_STREQ(task_store_read_path(&lu), "\\dl");
    std::vector<uint8_t> got(more.size());
    ASSERT_EQ(task_store_read_user_data(&lu, got.data(), static_cast<uint32_t>(got.size())), 0);
    EXPECT_EQ(got, more);
    EXPECT_EQ(loaded[1].info.name_length, 12u);
    ManagerTask lb{&loaded[2].info, 0, loaded[2].record_offset, 0, 0, nullptr};
    EXPECT_STREQ(task_store_read_name(&lb), "Other");
    EXPECT_STREQ(task_store_read_seed_path(&lb), "\\s.torrent");
    const BtSubFileRecord* r = task_store_read_bt_file(&lb, 1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->file_index, 5u);
    EXPECT_NE(loaded[2].info.flags & QVM_FLAG_HAS_USER_DATA, 0u);
}

ManagerTask* find_task(void* context, uint32_t id)
{
    auto* tasks = static_cast<std::vector<ManagerTask*>*>(context);
    for (ManagerTask* t : *tasks)
        if (t->info->task_id == id)
            return t;
    return nullptr;
}

TEST_F(TaskStore, TheVerifyComparesTheStoreWithMemoryWhichWinsARewrite)
{
    TestTask a = test_url_task(1, "/", "a", "http://h.test/aaaa");
    TestTask b = test_url_task(2, "/", "b", "http://h.test/bbbb");
    TestTask c = test_bt_task(3, "\\bt", "C", "\\c.torrent", {0});
    for (TestTask* t : {&a, &b, &c})
        ASSERT_EQ(task_store_append(&t->task), 0);
    a.make_bare();
    std::vector<ManagerTask*> memory{&a.task, &b.task, &c.task};
    auto verify = [&](uint32_t expected) {
        Store* s = task_store_instance();
        s->verify_calls = STORE_VERIFY_EVERY - 1;
        return task_store_verify(expected, find_task, &memory);
    };
    EXPECT_EQ(verify(3), 0);
    EXPECT_EQ(verify(4), INVALID_TASK);
    memory.pop_back();
    EXPECT_EQ(verify(2), INVALID_TASK_ID) << "a live record of no known task";
    memory.push_back(&c.task);
    uint32_t real = b.task.record_offset;
    b.task.record_offset = 1;
    EXPECT_EQ(verify(3), INVALID_TASK) << "a task that names another offset";
    b.task.record_offset = real;

    // Memory is the authority: a changed state not yet saved, b's record lost from the file
    // (marked by someone else): the rewrite puts memory's view back; the failing file is kept.
    a.full.info.downloaded = 31337;
    ASSERT_EQ(task_store_mark_deleted(&b.task), 0);
    std::string failing = read_linux_file(file);
    TestTask lost = test_url_task(4, "/", "l", "http://h.test/llll");
    lost.make_bare();
    lost.task.record_offset = 12345678;
    std::vector<ManagerTask*> all{&c.task, &a.task, &b.task, &lost.task};
    uint32_t missing = 0;
    ASSERT_EQ(task_store_rewrite_all(all.data(), 4, &missing), 0);
    EXPECT_EQ(missing, 1u);
    EXPECT_EQ(lost.task.record_offset, 0u);
    EXPECT_EQ(read_linux_file(file + ".old"), failing);
    EXPECT_EQ(c.task.record_offset, 262220u);
    std::map<uint32_t, TaskScanResult> loaded = scan_all();
    ASSERT_EQ(loaded.size(), 3u);
    EXPECT_EQ(loaded[1].info.downloaded, 31337u);
    EXPECT_EQ(loaded[1].record_offset, a.task.record_offset);
    EXPECT_EQ(loaded[2].record_offset, b.task.record_offset);
    memory = {&a.task, &b.task, &c.task};
    EXPECT_EQ(verify(3), 0);
}

TEST_F(TaskStore, HeaderListsAreWrittenWhole)
{
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < 2000; ++i)
        ids.push_back(70000 - i);
    ASSERT_EQ(task_store_write_order_list(2000, ids.data()), 0);
    uint32_t value = 0;
    EXPECT_EQ(task_store_read_order_count(&value), 0);
    EXPECT_EQ(value, 2000u);
    std::vector<uint32_t> back(2000);
    ASSERT_EQ(task_store_read_order_list(back.data(), 8000), 0);
    EXPECT_EQ(back, ids);
    ASSERT_EQ(task_store_write_order_list(1, nullptr), 0);  // the count alone
    EXPECT_EQ(task_store_read_order_count(&value), 0);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(task_store_write_order_list(65536, ids.data()), INVALID_ARGUMENT);
    ASSERT_EQ(task_store_write_next_id(0x7FFFFFFF), 0);
    EXPECT_EQ(task_store_read_next_id(&value), 0);
    EXPECT_EQ(value, 0x7FFFFFFFu);
    std::string b = read_linux_file(file);
    EXPECT_EQ(b.substr(8, 4), std::string("\xFF\xFF\xFF\x7F", 4));
    EXPECT_EQ(b.substr(76, 8), std::string("\x01\0\0\0\x70\x11\x01\0", 8));
}

}  // namespace

namespace {

// Every operation of the workload with a write failing at each of its steps in turn: afterwards
// the store loads the list as before the operation or as after it, never anything else, no
// record fails its CRC, and the same process goes on to create a task that loads too.
TEST_F(TaskStore, AFailingWriteAtAnyStepLosesNoTask)
{
    {
        TaskWorkload w(11);
        ASSERT_EQ(w.load(), 0);
        std::string what;
        std::string after;
        for (int i = 0; i < 40; ++i) {
            w.plan(&what, &after);
            ASSERT_EQ(w.run(), 0) << what;
        }
        w.plan(WorkOp::backup, &what, &after);
        ASSERT_EQ(w.run(), 0);
        for (WorkOp op : {WorkOp::create_bt, WorkOp::rename, WorkOp::progress}) {
            w.plan(op, &what, &after);
            ASSERT_EQ(w.run(), 0) << what;
        }
        ASSERT_EQ(task_store_close(true), 0);
    }
    const std::string store = read_linux_file(file);
    const std::string backup = read_linux_file(file + ".bak");
    ASSERT_FALSE(backup.empty());
    for (WorkOp op : {WorkOp::create_url, WorkOp::create_bt, WorkOp::progress, WorkOp::rename, WorkOp::user_data,
                      WorkOp::sub_file, WorkOp::remove, WorkOp::backup, WorkOp::compact, WorkOp::restore}) {
        for (int step = 1;; ++step) {
            ASSERT_TRUE(write_linux_file(file, store));
            ASSERT_TRUE(write_linux_file(file + ".bak", backup));
            for (const char* c : {".tmp", ".old", ".jnl"})
                unlink((file + c).c_str());
            task_store_uninit();
            ASSERT_EQ(task_store_init(kPath), 0);
            TaskWorkload w(5);
            ASSERT_EQ(w.load(), 0);
            std::string before = w.text();
            std::string what;
            std::string after;
            w.plan(op, &what, &after);
            SCOPED_TRACE(what + ", failing step " + std::to_string(step));
            FileFaults f;
            f.fail_at = step;
            f.torn_bytes = 700;
            int32_t rc = 0;
            {
                ScopedFileFaults on(&f);
                rc = w.run();
            }
            bool clean = false;
            std::string loaded = store_file_model(kPath, &clean);
            EXPECT_TRUE(clean);
            if (!f.failed) {
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(loaded, after);
                break;
            }
            EXPECT_TRUE(loaded == before || loaded == after) << "loaded:\n" << loaded;
            // The same store instance goes on.
            ASSERT_EQ(w.load(), 0);
            EXPECT_EQ(w.text(), loaded);
            w.plan(WorkOp::create_url, &what, &after);
            ASSERT_EQ(w.run(), 0);
            EXPECT_EQ(store_file_model(kPath), after);
            ASSERT_LT(step, 60);
        }
    }
}

}  // namespace

namespace {

// The periodic work on the steered clock: the close after ten idle minutes, the verify on every
// 14th call and the backup on every 16th, the compaction only when the store has been closed and
// idle for more than five minutes after a scan met 50 deleted records.
TEST_F(TaskStore, PeriodicWorkOnTheSteeredClock)
{
    std::vector<TestTask> tasks;
    tasks.reserve(60);
    for (uint32_t id = 1; id <= 60; ++id) {
        tasks.push_back(test_url_task(id, "/", "n" + std::to_string(id), "http://h.test/" + std::to_string(id)));
        tasks.back().seal();
        ASSERT_EQ(task_store_append(&tasks.back().task), 0);
    }
    for (uint32_t id = 1; id <= 50; ++id)
        ASSERT_EQ(task_store_mark_deleted(&tasks[id - 1].task), 0);
    std::vector<ManagerTask*> live;
    for (uint32_t id = 51; id <= 60; ++id)
        live.push_back(&tasks[id - 1].task);

    // Verify: the 13 calls before the 14th do nothing, even against a wrong count.
    for (int call = 1; call <= 13; ++call)
        ASSERT_EQ(task_store_verify(99, find_task, &live), 0) << call;
    EXPECT_EQ(task_store_verify(99, find_task, &live), INVALID_TASK);
    for (int call = 1; call <= 13; ++call)
        ASSERT_EQ(task_store_verify(10, find_task, &live), 0);
    EXPECT_EQ(task_store_verify(10, find_task, &live), 0) << "28th call: the store agrees with memory";
    // Backup: the 16th call copies.
    for (int call = 1; call <= 15; ++call)
        ASSERT_EQ(task_store_backup(), 0);
    EXPECT_FALSE(linux_exists(file + ".bak"));
    ASSERT_EQ(task_store_backup(), 0);
    EXPECT_EQ(read_linux_file(file + ".bak"), read_linux_file(file));

    // The load's scan meets the 50 deleted records and asks for a compaction.
    EXPECT_EQ(scan_all().size(), 10u);
    ASSERT_TRUE(task_store_open() == 0);
    EXPECT_FALSE(task_store_needs_compaction()) << "open";
    sim_clock_advance(STORE_CLOSE_IDLE_MS);
    ASSERT_EQ(task_store_close(false), 0);
    EXPECT_TRUE(task_store_instance()->file != VZ_INVALID_FILE) << "idle exactly ten minutes: still open";
    sim_clock_advance(1);
    ASSERT_EQ(task_store_close(false), 0);
    EXPECT_EQ(task_store_instance()->file, VZ_INVALID_FILE);
    EXPECT_FALSE(task_store_needs_compaction()) << "just closed";
    sim_clock_advance(STORE_COMPACT_IDLE_MS);
    ASSERT_EQ(task_store_close(false), 0);  // the periodic pass on a closed store changes nothing
    EXPECT_FALSE(task_store_needs_compaction());
    sim_clock_advance(1);
    ASSERT_TRUE(task_store_needs_compaction());
    uint64_t before = read_linux_file(file).size();
    ASSERT_EQ(task_store_compact(), 0);
    // The deleted records: ids 1-9 of 106 bytes, ids 10-50 of 108 (longer name and URL).
    EXPECT_EQ(read_linux_file(file).size(), before - (9 * 106 + 41 * 108));
    std::map<uint32_t, TaskScanResult> loaded = scan_all();
    ASSERT_EQ(loaded.size(), 10u);
    EXPECT_EQ(loaded.begin()->second.record_offset, 262220u);
    EXPECT_FALSE(task_store_needs_compaction());
}

}  // namespace
