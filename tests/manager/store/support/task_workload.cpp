/*
 * Drives the task store with random operations while keeping a model of what it should hold. The
 * order is load(), then plan() and run() in turn: plan() picks operation, task and value and works
 * out the resulting model in planned_, and run() carries out that same choice on the store and
 * takes planned_ over as model_ on success. tasks_ holds the live entries with their record
 * offsets, model_ only the contents. Compaction and restore load both again from the store.
 * store_file_model reads a file independently, so its text can be compared with the one plan()
 * promised.
 */
#include "tests/manager/store/support/task_workload.h"

#include "base/file/file.h"
#include "manager/store/task_store.h"
#include "platform/sim_device.h"
#include "tests/manager/store/support/test_task.h"

#include <cstring>

namespace {

// The model of one loaded record image.
ModelTask image_model(const uint8_t* image)
{
    // The info block follows the record head, while part offsets count from the start of the
    // image. For a BT task url_length is the number of sub-file records.
    TaskInfoBlock info{};
    task_layout_get_info(image + TASK_RECORD_HEAD, &info);
    ModelTask m;
    m.id = info.task_id;
    m.bt = task_is_bt(&info);
    m.name.assign(reinterpret_cast<const char*>(image + task_layout_part_offset(&info, TASK_PART_NAME)),
                  info.name_length);
    m.downloaded = info.downloaded;
    m.user_data = info.user_data_length;
    if (m.bt) {
        uint64_t at = task_layout_part_offset(&info, TASK_PART_SUB_FILES);
        for (uint16_t i = 0; i < info.url_length; ++i) {
            BtSubFileRecord r{};
            task_layout_get_sub_file(image + at + BT_SUB_FILE_BYTES * i, &r);
            m.sub_files.push_back(r.downloaded);
        }
    }
    return m;
}

}  // namespace

// The map is ordered by id, so equal models give equal texts.
std::string model_text(const Model& m)
{
    std::string t;
    for (const auto& [id, task] : m) {
        t += std::to_string(id) + (task.bt ? " bt" : " url") + " name=" + task.name +
             " got=" + std::to_string(task.downloaded) + " ud=" + std::to_string(task.user_data);
        if (task.bt) {
            t += " subs=";
            for (size_t i = 0; i < task.sub_files.size(); ++i)
                t += (i ? "," : "") + std::to_string(task.sub_files[i]);
        }
        t += "\n";
    }
    return t;
}

std::string store_file_model(const char* path, bool* clean)
{
    // A missing file counts as an empty list and leaves *clean true.
    if (clean)
        *clean = true;
    if (!vz_check_file_exist(path))
        return "";
    Store s;
    if (store_init(&s, &kTaskStoreFormat, path) != 0 || store_scan_begin(&s) != 0)
        return "unreadable";
    Model m;
    StoreRecord rec{};
    int32_t rc = 0;
    while ((rc = store_scan_next(&s, &rec)) == 1) {
        ModelTask t = image_model(rec.image);
        m[t.id] = t;  // a later record of the id wins
    }
    // A scan that stops with an error still gives the tasks read up to there; only *clean tells of
    // it.
    if (clean)
        *clean = rc == 0 && s.report.skipped == 0 && s.report.damaged == 0;
    (void)store_close(&s, true);
    store_uninit(&s);
    return model_text(m);
}

TaskWorkload::TaskWorkload(uint32_t seed) : rng_(seed) {}

int32_t TaskWorkload::load()
{
    tasks_.clear();
    model_.clear();
    int32_t rc = task_store_scan_begin(0);
    if (rc != 0)
        return rc;
    std::vector<WorkTask> earlier;
    while (const TaskScanResult* r = task_store_scan()) {
        // An id seen before has its entry copied to `earlier` before the new record overwrites it.
        // With three records of one id the first two end up there, and the last stays in tasks_.
        auto found = tasks_.find(r->info.task_id);
        if (found != tasks_.end())
            earlier.push_back(found->second);
        WorkTask& w = tasks_[r->info.task_id];
        w.info = r->info;
        w.task = ManagerTask{nullptr, 0, r->record_offset, 0, 0, nullptr};
    }
    if (task_store_scan_status() != 0)
        return task_store_scan_status();
    // The earlier of two records of one id is marked deleted, as the loader does.
    for (WorkTask& e : earlier) {
        // Set only now: the vector may have moved its elements while it grew, which would have
        // left earlier pointers dangling.
        e.task.info = &e.info;
        rc = task_store_mark_deleted(&e.task);
        if (rc != 0)
            return rc;
    }
    for (auto& [id, w] : tasks_) {
        // Map entries do not move, so this pointer into the entry's own info holds until the entry
        // is erased.
        w.task.info = &w.info;
        ModelTask m;
        m.id = id;
        m.bt = task_is_bt(&w.info);
        const char* name = task_store_read_name(&w.task);
        if (!name)
            return -10;
        m.name = name;
        m.downloaded = w.info.downloaded;
        m.user_data = w.info.user_data_length;
        for (uint32_t i = 0; m.bt && i < w.info.url_length; ++i) {
            const BtSubFileRecord* r = task_store_read_bt_file(&w.task, i);
            if (!r)
                return -11;
            m.sub_files.push_back(r->downloaded);
        }
        model_[id] = m;
    }
    // This is the last id given out; the next creation takes one more.
    if (task_store_read_next_id(&next_id_) != 0)
        return -12;
    return 0;
}

WorkTask* TaskWorkload::pick(int bt)
{
    if (tasks_.empty())
        return nullptr;
    // Starts at a random task and walks on, wrapping at the end, until the kind fits. If no task
    // is of that kind, the walk comes back to where it started and that task is returned, so
    // callers must check the kind themselves.
    auto it = tasks_.begin();
    std::advance(it, rng_() % tasks_.size());
    // A task of the kind asked for when there is one (bt: 1 BT, 0 URL, -1 any).
    for (size_t tried = 0; bt >= 0 && tried < tasks_.size(); ++tried) {
        if (task_is_bt(&it->second.info) == (bt == 1))
            break;
        if (++it == tasks_.end())
            it = tasks_.begin();
    }
    return &it->second;
}

void TaskWorkload::plan(std::string* what, std::string* after)
{
    // Repeats are weights: of 20 entries 5 are progress (25%) and 4 create_url (20%), while
    // backup, compact and restore have one each (5%).
    static const Op table[] = {Op::create_url, Op::create_url, Op::create_url, Op::create_url, Op::create_bt,
                               Op::progress,   Op::progress,   Op::progress,   Op::progress,   Op::progress,
                               Op::rename,     Op::rename,     Op::user_data,  Op::sub_file,   Op::sub_file,
                               Op::remove,     Op::remove,     Op::backup,     Op::compact,    Op::restore};
    plan(table[rng_() % std::size(table)], what, after);
}

void TaskWorkload::plan(WorkOp op, std::string* what, std::string* after)
{
    // Changes go to a copy, so model_ still describes the store until run() has succeeded.
    planned_ = model_;
    op_ = op;
    WorkTask* w = pick(op == Op::sub_file ? 1 : op == Op::user_data ? 0 : -1);
    // With an empty list the operations that need a task turn into a creation, which keeps m from
    // being used as null below.
    if (!w && op_ != Op::create_bt && op_ != Op::backup && op_ != Op::compact && op_ != Op::restore)
        op_ = Op::create_url;
    target_ = w ? w->info.task_id : 0;
    // Drawn once and used by both plan() and run(), so that the store gets the very value the
    // model expects.
    value_ = rng_() % 1000000;
    ModelTask* m = w ? &planned_[target_] : nullptr;
    switch (op_) {
    case Op::create_url:
    case Op::create_bt: {
        ModelTask t;
        // Id, name and sub-file count must match what create() will write.
        t.id = next_id_ + 1;
        t.bt = op_ == Op::create_bt;
        t.name = (t.bt ? "b" : "t") + std::to_string(t.id);
        if (t.bt)
            t.sub_files.assign(3, 0);
        planned_[t.id] = t;
        *what = "create " + std::to_string(t.id);
        break;
    }
    case Op::progress:
        m->downloaded = value_;
        *what = "progress " + std::to_string(target_);
        break;
    case Op::rename:
        m->name = "n" + std::to_string(target_) + "-" + std::to_string(value_);
        *what = "rename " + std::to_string(target_);
        break;
    case Op::user_data:
        if (m->bt) {
            op_ = Op::progress;
            m->downloaded = value_;
            *what = "progress " + std::to_string(target_);
            break;
        }
        // The text has 1 to 3000 bytes: a value of 6001 gives 6001 % 3000 + 1 = 2. The model keeps
        // the size of the blob around it, not of the text.
        m->user_data = static_cast<uint32_t>(task_layout_user_blob_size(value_ % 3000 + 1));
        *what = "user data " + std::to_string(target_);
        break;
    case Op::sub_file:
        if (!m->bt) {
            op_ = Op::progress;
            m->downloaded = value_;
            *what = "progress " + std::to_string(target_);
            break;
        }
        // BT tasks are created with three sub-files. A value of 7 sets sub-file 7 % 3 = 1 to 7
        // downloaded bytes.
        m->sub_files[value_ % 3] = value_;
        *what = "sub-file " + std::to_string(target_);
        break;
    case Op::remove:
        planned_.erase(target_);
        *what = "delete " + std::to_string(target_);
        break;
    case Op::backup:
        *what = "backup";
        break;
    case Op::compact:
        *what = "compaction";
        break;
    // The outcome depends on the backup file and not on planned_, hence the early return with
    // *after already set.
    case Op::restore: {
        // The copy's tasks take the list's place; without a copy nothing changes.
        std::string bak = std::string(task_store_get_path()) + ".bak";
        *what = "restore";
        *after = vz_check_file_exist(bak.c_str()) ? store_file_model(bak.c_str()) : model_text(model_);
        return;
    }
    }
    *after = model_text(planned_);
}

int32_t TaskWorkload::create(bool bt)
{
    uint32_t id = next_id_ + 1;
    // The id is stored before the record that uses it. If the append then fails the number is left
    // unused, and the next creation does not take it again.
    int32_t rc = task_store_write_next_id(id);
    if (rc != 0)
        return rc;
    next_id_ = id;
    // Three sub-files are selected here, in line with the three zeros plan() puts in the model.
    TestTask t = bt ? test_bt_task(id, "\\bt", "b" + std::to_string(id), "\\s" + std::to_string(id) + ".torrent", {0, 4, 7})
                    : test_url_task(id, "\\dl", "t" + std::to_string(id), "http://h.test/" + std::to_string(id) + "/f");
    rc = task_store_append(&t.task);
    if (rc != 0)
        return rc;
    WorkTask& w = tasks_[id];
    w.info = t.full.info;
    // The entry outlives the TestTask that held the parts, so it must say that they are not in
    // memory; later operations find the record by the offset the append filled in.
    w.info.flags &= ~QVM_FLAG_PARTS_IN_MEMORY;
    w.task = ManagerTask{&w.info, 0, t.task.record_offset, 0, 0, nullptr};
    return 0;
}

int32_t TaskWorkload::reload()
{
    // Offsets moved or the file was replaced: the list is loaded again, as the manager does.
    return load();
}

int32_t TaskWorkload::run()
{
    // A target of 0 means that the operation has no task.
    WorkTask* w = target_ ? &tasks_[target_] : nullptr;
    int32_t rc = 0;
    switch (op_) {
    case Op::create_url:
    case Op::create_bt:
        rc = create(op_ == Op::create_bt);
        break;
    case Op::progress:
        w->info.downloaded = value_;
        w->task.dirty = TASK_DIRTY_DOWNLOADED;
        rc = task_store_update_info(&w->task);
        break;
    case Op::rename: {
        // Must be built exactly as in plan(), or the loaded name will differ from the promised
        // one.
        std::string name = "n" + std::to_string(target_) + "-" + std::to_string(value_);
        rc = task_is_bt(&w->info) ? task_store_rewrite_bt_with_name(&w->task, name.data(), static_cast<uint32_t>(name.size()))
                                  : task_store_append_with_name(&w->task, name.data(), static_cast<uint32_t>(name.size()));
        break;
    }
    case Op::user_data: {
        std::vector<uint8_t> blob(task_layout_user_blob_size(value_ % 3000 + 1));
        std::string text(value_ % 3000 + 1, 'u');
        task_layout_put_user_blob(blob.data(), text.data(), static_cast<uint16_t>(text.size()));
        rc = task_store_append_with_user_data(&w->task, blob.data(), static_cast<uint32_t>(blob.size()));
        break;
    }
    case Op::sub_file: {
        const BtSubFileRecord* old = task_store_read_bt_file(&w->task, static_cast<uint32_t>(value_ % 3));
        if (!old)
            return -12;
        // Only progress and status change; the other fields are carried over from the stored
        // record.
        BtSubFileRecord r = *old;
        r.downloaded = value_;
        r.status = 1;
        rc = task_store_write_bt_file(&w->task, static_cast<uint32_t>(value_ % 3), &r);
        break;
    }
    case Op::remove:
        rc = task_store_mark_deleted(&w->task);
        // The entry goes only once its record is marked deleted, so after a failure the task is
        // still listed.
        if (rc == 0)
            tasks_.erase(target_);
        break;
    case Op::backup:
        // Puts the call counter one short of STORE_BACKUP_EVERY, so that this single call is the
        // one that reaches it.
        task_store_instance()->backup_calls = STORE_BACKUP_EVERY - 1;
        rc = task_store_backup();
        break;
    case Op::compact:
        // The store is closed before it is compacted, and each step runs only if the one before
        // gave 0.
        rc = task_store_close(true);
        if (rc == 0)
            rc = task_store_compact();
        if (rc == 0)
            rc = reload();
        break;
    case Op::restore:
        (void)task_store_restore();
        // The restore's own result is dropped; what counts is whether the list can be loaded
        // afterwards.
        rc = reload();
        break;
    }
    // Restore and compaction are left out because load() has already rebuilt model_ from the
    // store. After a failed operation model_ keeps the old state, though an entry in tasks_ may
    // already carry the new value, as info.downloaded does in progress.
    if (rc == 0 && op_ != Op::restore && op_ != Op::compact)
        model_ = planned_;
    return rc;
}
