// The data pipe head, the slot callers with their unbound defaults, the built owner tables and
// the range conversions through slots 1 and 2 (with a small sub-file owner of the tests), the
// dispatch by pipe and resource kind through a table of the tests', and the engine's own table of
// kinds before any module started.
#include "base/status.h"
#include "engine/data_buffer.h"
#include "engine/net/data_pipe.h"
#include "engine/net/engine_kinds.h"
#include "engine/net/resource.h"
#include "engine/range.h"
#include "tests/base/support/pools.h"
#include "tests/engine/support/range_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

// A sub-file owner: the pipe serves owner units [10, 15) as its units [0, 5).
constexpr uint32_t kSubFileFirst = 10;
constexpr uint32_t kSubFileCount = 5;

int32_t sub_file_to_pipe(DataPipe*, const Range* in, Range* out)
{
    uint64_t start = std::max<uint64_t>(in->first, kSubFileFirst);
    uint64_t end = std::min<uint64_t>(uint64_t{in->first} + in->count, kSubFileFirst + kSubFileCount);
    *out = start < end ? Range{static_cast<uint32_t>(start - kSubFileFirst), static_cast<uint32_t>(end - start)}
                       : Range{0, 0};
    return 0;
}

int32_t sub_file_to_owner(DataPipe*, const Range* in, Range* out)
{
    uint32_t end = std::min(in->first + in->count, kSubFileCount);
    *out = in->first < end ? Range{in->first + kSubFileFirst, end - in->first} : Range{0, 0};
    return 0;
}

const PipeInterface kSubFileOwner = {
    nullptr,            // 0: filled per test where needed
    sub_file_to_pipe,   // 1
    sub_file_to_owner,  // 2
};

// A pipe kind of the tests that records what reaches it.
std::vector<Range> g_changes;
int g_speed_updates = 0;
int g_closes = 0;

int32_t record_change(DataPipe*, const Range* range, uint32_t)
{
    g_changes.push_back(*range);
    return 0;
}

void count_speed(DataPipe* pipe)
{
    ++g_speed_updates;
    pipe->speed = 777;
}

int32_t count_close(DataPipe*)
{
    ++g_closes;
    return 0;
}

const PipeKindOps kRecordingKind = {
    record_change,  // change_ranges
    count_speed,    // update_speed
    count_close,    // close
    nullptr,        // create
    nullptr,        // open
    nullptr,        // cancel
    nullptr,        // buffered
};

// An owner of the tests that records what a pipe hands it: units in pipe terms, buffers kept by
// the pipe (given back through slot 6).
struct Put {
    Range range;
    uint32_t length;
};
std::vector<Put> g_puts;
int g_buffers_back = 0;

int32_t same_range(DataPipe*, const Range* in, Range* out)
{
    *out = *in;
    return 0;
}

int32_t record_put(DataPipe*, const Range* range, void**, uint32_t length, uint32_t, Resource*)
{
    g_puts.push_back({*range, length});
    return 0;
}

int32_t count_buffer_back(DataPipe*, uint32_t, void** buffer)
{
    ++g_buffers_back;
    *buffer = nullptr;
    return 0;
}

const PipeInterface kRecordingOwner = {
    nullptr,            // 0: assign_ranges
    same_range,         // 1: owner_to_pipe_range
    same_range,         // 2: pipe_to_owner_range
    nullptr,            // 3: file_size
    nullptr,            // 4: report_file_size
    nullptr,            // 5: take_buffer
    count_buffer_back,  // 6: free_buffer
    record_put,         // 7: put_data
};

std::string text(const RangeList& list)
{
    return range_list_text(&list, 16);
}

class DataPipeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(range_module_init(), 0);
        ASSERT_EQ(data_buffer_read_settings(), 0);
        ASSERT_EQ(data_buffer_pool_init(), 0);
        g_changes.clear();
        g_speed_updates = g_closes = 0;
        resource_init(&resource, RESOURCE_KIND_HTTP);
        data_pipe_init(&pipe, PIPE_KIND_HTTP, &resource, &owner);
        pipe_interface_build_all();
        engine_kinds_use(kinds, 1);
    }
    void TearDown() override
    {
        data_pipe_uninit(&pipe);
        pipe_interface_clear_all();
        engine_kinds_use(nullptr, 0);
        data_buffer_pool_uninit();
        range_module_uninit();
    }

    void bind(uint32_t owner_kind, const PipeInterface* table, int32_t file_index = -1)
    {
        pipe_binding_init(&binding, owner_kind, file_index, nullptr, table);
        data_pipe_set_interface(&pipe, &binding);
    }

    Resource resource{};
    int owner = 0;
    DataPipe pipe{};
    PipeBinding binding{};
    // The kinds in place of the engine's: the HTTP kind without operations until a test gives
    // it some (the pipe and resource above are heads only, no HTTP records).
    EngineKind kinds[1] = {{PIPE_KIND_HTTP, RESOURCE_KIND_HTTP, nullptr, nullptr}};
};

TEST_F(DataPipeTest, HeadDefaults)
{
    struct Field {
        const char* name;
        uint64_t value;
        uint64_t expected;
    } const fields[] = {
        {"kind", pipe.kind, PIPE_KIND_HTTP},
        {"state since", pipe.state_since, 0},
        {"speed", pipe.speed, 0},
        {"score", pipe.score, 0},
        {"spare count", pipe.spare_count, 0},
        {"best speed", pipe.best_speed, 0},
        {"range support", pipe.range_support, 1},
        {"kind flag", pipe.kind_flag, 1},
        {"state", pipe.state, PIPE_STATE_NEW},
        {"available ranges", pipe.available.count, 0},
        {"assigned ranges", pipe.assigned.count, 0},
        {"current range", pipe.current.count, 0},
        {"held range", pipe.held.count, 0},
        {"cancel flag", pipe.cancel_flag, 0},
        {"marked slow", pipe.marked_slow, 0},
        {"buffer wait", pipe.buffer_wait, 0},
        {"last data time", pipe.last_data_time, 0xFFFFFFFFu},
        {"owner kind", data_pipe_owner_kind(&pipe), PIPE_OWNER_UNBOUND},
        {"file index", static_cast<uint64_t>(static_cast<int64_t>(data_pipe_file_index(&pipe))), static_cast<uint64_t>(-1)},
    };
    for (const Field& f : fields)
        EXPECT_EQ(f.value, f.expected) << f.name;
    EXPECT_EQ(pipe.resource, &resource);
    EXPECT_EQ(pipe.owner, &owner);
    EXPECT_EQ(pipe.binding, nullptr);
    EXPECT_EQ(pipe.global_record, nullptr);
    EXPECT_EQ(pipe_binding_file_index(nullptr), -1);
}

// A pipe whose binding was removed takes its buffers straight from the pool and gives them back
// the same way; everything else does nothing and answers 0.
TEST_F(DataPipeTest, UnboundPipeTakesTheDefaults)
{
    bind(PIPE_OWNER_BT_SUB_FILE, &kSubFileOwner, 3);
    EXPECT_EQ(data_pipe_file_index(&pipe), 3);
    data_pipe_set_interface(&pipe, nullptr);
    EXPECT_EQ(data_pipe_owner_kind(&pipe), PIPE_OWNER_UNBOUND);
    EXPECT_EQ(data_pipe_file_index(&pipe), -1);

    uint32_t size = 1;
    void* buffer = nullptr;
    ASSERT_EQ(data_pipe_alloc_buffer(&pipe, &size, &buffer), 0);
    EXPECT_NE(buffer, nullptr);
    EXPECT_EQ(size, range_get_unit_size());
    uint32_t allocated = data_buffer_pool()->allocated;
    EXPECT_EQ(data_pipe_free_buffer(&pipe, size, &buffer), 0);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(data_buffer_pool()->allocated, allocated);  // cached on its free list

    Range r{2, 3};
    Range out{9, 9};
    EXPECT_EQ(data_pipe_assign_ranges(&pipe, &r, 1), 0);
    EXPECT_EQ(data_pipe_owner_to_pipe_range(&pipe, &r, &out), 0);
    EXPECT_EQ(data_pipe_pipe_to_owner_range(&pipe, &r, &out), 0);
    EXPECT_EQ(out.first, 9u);  // untouched
    EXPECT_EQ(data_pipe_get_file_size(&pipe), 0u);
    EXPECT_EQ(data_pipe_set_file_size(&pipe, 1000), 0);
    void* data = &owner;
    EXPECT_EQ(data_pipe_put_data(&pipe, &r, &data, 10, 16384, &resource), 0);
    EXPECT_EQ(data, &owner);
    EXPECT_EQ(data_pipe_request_ranges(&pipe), 0);
    EXPECT_EQ(data_pipe_file_kind(&pipe), FILE_NAME_NONE);
    EXPECT_EQ(data_pipe_add_available(&pipe, &r), 0);
    EXPECT_EQ(data_pipe_has_available(&pipe), 0);
    EXPECT_EQ(data_pipe_add_assigned(&pipe, &r), 0);
    EXPECT_EQ(data_pipe_assigned_count(&pipe), 0u);
    EXPECT_TRUE(g_changes.empty());
}

// A filled buffer goes to the owner in whole units; its last partial unit goes with them only
// where the data ends (a full buffer, the file's end, or the pipe's word), and a buffer without a
// whole unit goes back unfilled. The units handed over leave the assigned list.
TEST_F(DataPipeTest, FillDeliversWholeUnits)
{
    bind(PIPE_OWNER_P2SP, &kRecordingOwner);
    const auto u = static_cast<uint32_t>(range_get_unit_size());
    struct Case {
        const char* name;
        uint32_t held;
        uint32_t target;
        uint64_t size;  // the file's, 0 when unknown
        bool pipe_says_ends;
        bool ends;  // pipe_fill_ends
        uint32_t units;
        uint32_t bytes;
        const char* assigned_after;
    } const cases[] = {
        {"partial unit held back", 2 * u + u / 2, 4 * u, 0, false, false, 2, 2 * u, "..##..##........"},
        {"the pipe says the data ends", 2 * u + u / 2, 4 * u, 0, true, false, 3, 2 * u + u / 2, "..##...#........"},
        {"full buffer", 3 * u + 7, 3 * u + 7, 0, false, true, 4, 3 * u + 7, "..##............"},
        {"file's end", 2 * u + 100, 4 * u, 4 * u + 2 * u + 100, false, true, 3, 2 * u + 100, "..##...#........"},
        {"short of the file's end", 2 * u + 100, 4 * u, 4 * u + 2 * u + 101, false, false, 2, 2 * u, "..##..##........"},
        {"no whole unit", u - 1, 4 * u, 0, false, false, 0, 0, "..######........"},
        {"nothing held, data ended", 0, 0, 0, false, true, 0, 0, "..######........"},
    };
    std::vector<uint8_t> bytes(4 * u + 7);
    for (const Case& c : cases) {
        g_puts.clear();
        g_buffers_back = 0;
        Range assigned{2, 6};
        data_pipe_clear_assigned(&pipe);
        ASSERT_EQ(data_pipe_add_assigned(&pipe, &assigned), 0);
        PipeFill fill{Range{4, 4}, bytes.data(), static_cast<uint32_t>(bytes.size()), c.held, c.target};
        data_pipe_set_current_range(&pipe, &fill.current);
        EXPECT_EQ(pipe_fill_ends(&fill, c.size), c.ends) << c.name;
        uint32_t delivered = 99;
        EXPECT_EQ(pipe_fill_deliver(&pipe, &fill, c.ends || c.pipe_says_ends, &delivered), 0) << c.name;
        EXPECT_EQ(delivered, c.bytes) << c.name;
        ASSERT_EQ(g_puts.size(), c.units != 0 ? 1u : 0u) << c.name;
        if (c.units != 0) {
            EXPECT_EQ(g_puts[0].range.first, 4u) << c.name;
            EXPECT_EQ(g_puts[0].range.count, c.units) << c.name;
            EXPECT_EQ(g_puts[0].length, c.bytes) << c.name;
            EXPECT_EQ(fill.current.count, 0u) << c.name;  // the head's too: nothing is being received
            EXPECT_EQ(pipe.current.count, 0u) << c.name;
        }
        EXPECT_EQ(g_buffers_back, 1) << c.name;  // this owner never takes a buffer over
        EXPECT_EQ(fill.buffer, nullptr) << c.name;
        EXPECT_EQ(fill.held, 0u) << c.name;
        EXPECT_EQ(text(pipe.assigned), c.assigned_after) << c.name;
    }
}

TEST_F(DataPipeTest, BuiltTables)
{
    kinds[0].pipe = &kRecordingKind;

    // P2SP: ranges as they are; assigning goes to the pipe's kind.
    bind(PIPE_OWNER_P2SP, pipe_interface_p2sp());
    Range r{3, 4};
    EXPECT_EQ(data_pipe_add_available(&pipe, &r), 0);
    EXPECT_EQ(text(pipe.available), "...####.........");
    Range out{0, 0};
    EXPECT_EQ(data_pipe_owner_to_pipe_range(&pipe, &r, &out), 0);
    EXPECT_EQ(out.first, 3u);
    EXPECT_EQ(out.count, 4u);
    EXPECT_EQ(data_pipe_assign_ranges(&pipe, &r, 2), 0);
    ASSERT_EQ(g_changes.size(), 1u);
    EXPECT_EQ(g_changes[0].first, 3u);

    // BT torrent: the slots that do nothing answer 0; the others stay for the owner.
    const PipeInterface* bt = pipe_interface_bt_torrent();
    EXPECT_EQ(bt->assign_ranges(&pipe, &r, 0), 0);
    EXPECT_EQ(bt->report_file_size(&pipe, 123), 0);
    EXPECT_EQ(bt->read_for_upload(&pipe, &r, nullptr, nullptr), 0);
    EXPECT_EQ(bt->file_name_kind(&pipe), FILE_NAME_NONE);
    EXPECT_EQ(bt->checked_ranges(&pipe), nullptr);
    EXPECT_EQ(bt->owner_to_pipe_range, nullptr);
    bind(PIPE_OWNER_BT_TORRENT, bt);
    EXPECT_EQ(data_pipe_assign_ranges(&pipe, &r, 0), 0);
    EXPECT_EQ(g_changes.size(), 1u);  // nothing reached the pipe
    EXPECT_EQ(data_pipe_owner_kind(&pipe), PIPE_OWNER_BT_TORRENT);

    pipe_interface_clear_all();
    EXPECT_EQ(pipe_interface_p2sp()->assign_ranges, nullptr);
    EXPECT_EQ(pipe_interface_bt_torrent()->checked_ranges, nullptr);
}

// The head keeps owner units; the calls speak pipe units and convert through the owner.
TEST_F(DataPipeTest, RangeConversionsThroughTheOwner)
{
    kinds[0].pipe = &kRecordingKind;
    PipeInterface owner_table = kSubFileOwner;
    owner_table.assign_ranges = pipe_interface_bt_sub_file()->assign_ranges;
    bind(PIPE_OWNER_BT_SUB_FILE, &owner_table, 1);

    Range whole{0, 5};
    ASSERT_EQ(data_pipe_add_available(&pipe, &whole), 0);
    EXPECT_EQ(text(pipe.available), "..........#####.");
    Range head{0, 1};
    Range tail{3, 9};  // runs past the sub-file's end: cut to it
    ASSERT_EQ(data_pipe_add_assigned(&pipe, &head), 0);
    ASSERT_EQ(data_pipe_add_assigned(&pipe, &tail), 0);
    EXPECT_EQ(text(pipe.assigned), "..........#..##.");
    EXPECT_EQ(data_pipe_assigned_count(&pipe), 2u);

    Range first{9, 9};
    data_pipe_first_assigned(&pipe, &first);
    EXPECT_EQ(first.first, 0u);
    EXPECT_EQ(first.count, 1u);
    ASSERT_EQ(data_pipe_remove_assigned(&pipe, &head), 0);
    data_pipe_first_assigned(&pipe, &first);
    EXPECT_EQ(first.first, 3u);
    EXPECT_EQ(first.count, 2u);

    // Only what is also available stays assigned.
    data_pipe_clear_available(&pipe);
    Range last{4, 1};
    ASSERT_EQ(data_pipe_add_available(&pipe, &last), 0);
    ASSERT_EQ(data_pipe_limit_assigned(&pipe), 0);
    EXPECT_EQ(text(pipe.assigned), "..............#.");
    data_pipe_clear_assigned(&pipe);
    data_pipe_first_assigned(&pipe, &first);
    EXPECT_EQ(first.count, 0u);  // {0, 0} when nothing is assigned
    EXPECT_EQ(first.first, 0u);

    // The current range: stored in owner units, read back in pipe units.
    Range current{9, 9};
    data_pipe_current_range_to_pipe(&pipe, &current);
    EXPECT_EQ(current.count, 0u);
    Range middle{1, 2};
    data_pipe_set_current_range(&pipe, &middle);
    EXPECT_EQ(pipe.current.first, 11u);
    data_pipe_current_range_to_pipe(&pipe, &current);
    EXPECT_EQ(current.first, 1u);
    EXPECT_EQ(current.count, 2u);

    // Assigning torrent ranges: the pipe gets them in its own units, or an empty range when they
    // lie outside its sub-file.
    struct Case {
        Range torrent;
        Range reaches_pipe;
    } const cases[] = {
        {{11, 3}, {1, 3}},
        {{8, 4}, {0, 2}},
        {{14, 9}, {4, 1}},
        {{2, 8}, {0, 0}},
        {{15, 1}, {0, 0}},
    };
    for (const Case& c : cases) {
        g_changes.clear();
        ASSERT_EQ(data_pipe_assign_ranges(&pipe, &c.torrent, 0), 0);
        ASSERT_EQ(g_changes.size(), 1u);
        EXPECT_EQ(g_changes[0].first, c.reaches_pipe.first) << c.torrent.first;
        EXPECT_EQ(g_changes[0].count, c.reaches_pipe.count) << c.torrent.first;
    }
}

TEST_F(DataPipeTest, DispatchByKind)
{
    Range r{1, 1};
    EXPECT_EQ(pipe_change_ranges(&pipe, &r, 0), 0);  // no operations for the kind: nothing
    data_pipe_update_speed(&pipe);
    EXPECT_EQ(data_pipe_close(&pipe), INVALID_ARGUMENT);
    DataPipe* made = nullptr;
    EXPECT_EQ(data_pipe_create(&owner, &resource, &made), INVALID_ARGUMENT);
    EXPECT_EQ(made, nullptr);

    kinds[0].pipe = &kRecordingKind;
    EXPECT_EQ(pipe_change_ranges(&pipe, &r, 0), 0);
    EXPECT_EQ(g_changes.size(), 1u);
    data_pipe_update_speed(&pipe);
    EXPECT_EQ(pipe.speed, 777u);
    EXPECT_EQ(data_pipe_close(&pipe), 0);
    EXPECT_EQ(g_closes, 1);

    // A kind the table lacks has no operations and reads no resource kind.
    DataPipe ftp{};
    data_pipe_init(&ftp, PIPE_KIND_FTP, &resource, &owner);
    EXPECT_EQ(data_pipe_close(&ftp), INVALID_ARGUMENT);
    data_pipe_uninit(&ftp);
    EXPECT_EQ(data_pipe_kind_for(RESOURCE_KIND_HTTP), PIPE_KIND_HTTP);
    EXPECT_EQ(data_pipe_kind_for(RESOURCE_KIND_FTP), 0u);

    // Resources likewise, by resource kind.
    static int destroyed = 0;
    destroyed = 0;
    static const ResourceKindOps kDestroy = {[](Resource*) { ++destroyed; }, nullptr, nullptr, nullptr};
    EXPECT_EQ(resource_destroy(&resource), INVALID_ARGUMENT);
    EXPECT_FALSE(resource_serves_ranges(&resource));
    kinds[0].resource = &kDestroy;
    EXPECT_EQ(resource_destroy(&resource), 0);
    EXPECT_EQ(destroyed, 1);
}

// The engine's own table holds every kind from the start, each reading its resource kind; a pipe
// asked of a kind whose module has not started is refused, not made from a slab that is not
// there.
TEST(EngineKinds, EveryKindFromTheStartAndNoPipeBeforeItsModule)
{
    struct Row {
        uint32_t resource_kind;
        uint32_t pipe_kind;
    } const rows[] = {
        {RESOURCE_KIND_PEER, PIPE_KIND_PEER},
        {RESOURCE_KIND_HTTP, PIPE_KIND_HTTP},
        {RESOURCE_KIND_FTP, PIPE_KIND_FTP},
        {RESOURCE_KIND_EMULE, 0},
    };
    int owner = 0;
    for (const Row& row : rows) {
        EXPECT_EQ(data_pipe_kind_for(row.resource_kind), row.pipe_kind) << row.resource_kind;
        Resource head{};
        resource_init(&head, row.resource_kind);
        DataPipe* made = nullptr;
        EXPECT_EQ(data_pipe_create(&owner, &head, &made), INVALID_ARGUMENT) << row.resource_kind;
        EXPECT_EQ(made, nullptr) << row.resource_kind;
    }
}

}  // namespace
