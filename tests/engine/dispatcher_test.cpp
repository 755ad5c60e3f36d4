// Dispatch passes and per-pipe requests with scripted pipes, written one character per unit.
//
// File:  '#' received, '.' needed, 'p' needed and a priority unit.
// Pipe:  an id letter and traits ("peer", "seq" for kind flag 0, "norange", "idle" for speed 0,
//        "origin", "connecting" for the connecting list, "stalled" for speed 0 after five
//        seconds of work), its current range ('c' units), its available ranges ('#' units; empty
//        for the whole file) and what its request has asked for ('a' units; empty for nothing).
// Expected, combined: the letter of the pipe each unit was given to in the pass ('*' for more
//        than one); or per pipe: "A=..##|B=##..".
#include "base/device/device_info.h"
#include "base/device/random.h"
#include "base/settings/settings.h"
#include "base/status.h"
#include "engine/correct_manager.h"
#include "engine/dispatcher.h"
#include "engine/net/connect_manager.h"
#include "engine/net/connect_manager_settings.h"
#include "tests/base/support/pools.h"
#include "tests/engine/support/range_text.h"
#include "tests/engine/support/scripted_pipe.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

// ---- The owner's answers ---------------------------------------------------------------------

struct TestSource {
    uint64_t size = 0;
    uint32_t origin_only = 0;
    Resource* origin = nullptr;
    RangeList priority{};
    RangeList received{};
    CorrectManager* correct = nullptr;
};

uint64_t src_size(void* c)
{
    return static_cast<TestSource*>(c)->size;
}

bool src_origin_only(void* c)
{
    return static_cast<TestSource*>(c)->origin_only != 0;
}

bool src_is_origin(void* c, const Resource* r)
{
    auto* s = static_cast<TestSource*>(c);
    return s->origin != nullptr && s->origin == r;
}

// As the P2SP owner answers: the priority list less what is received; true when that emptied it.
bool src_priority(void* c, RangeList* out)
{
    auto* s = static_cast<TestSource*>(c);
    if (s->priority.count == 0)
        return false;
    EXPECT_EQ(range_list_copy(&s->priority, out), 0);
    EXPECT_EQ(range_list_delete_list(out, &s->received), 0);
    if (out->count != 0)
        return false;
    range_list_clear(&s->priority);
    return true;
}

void src_to_dispatch(void* c, RangeList* out)
{
    auto* s = static_cast<TestSource*>(c);
    range_list_clear(out);
    uint64_t units = range_bytes_to_units(s->size);
    if (units == 0)
        return;
    Range whole{0, static_cast<uint32_t>(units)};
    EXPECT_EQ(range_list_add(out, &whole, nullptr, nullptr), 0);
    EXPECT_EQ(range_list_delete_list(out, &s->received), 0);
}

void src_errors(void* c, List** out)
{
    auto* s = static_cast<TestSource*>(c);
    *out = s->correct != nullptr && list_size(&s->correct->error_blocks) != 0 ? &s->correct->error_blocks : nullptr;
}

bool src_no_vod(void*)
{
    return false;
}

// ---- Fixture ---------------------------------------------------------------------------------

struct PipeRow {
    char id;
    std::string traits;
    std::string current;
    std::string available;
    std::string asked;
};

class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(settings_init(), 0);
        ASSERT_EQ(settings_set_int("range.data_unit_size", static_cast<int32_t>(unit_)), 0);
        ASSERT_EQ(range_module_init(), 0);
        ASSERT_EQ(correct_manager_read_settings(), 0);
        ASSERT_EQ(correct_manager_pool_init(), 0);
        ASSERT_EQ(dispatcher_module_init(), 0);
        ASSERT_EQ(connect_manager_module_init(), 0);
        pipes_ = std::make_unique<ScriptedPipes>();
        pipes_->take_kind(PIPE_KIND_FTP);
        by_id_.clear();
        resources_.clear();
        source_ = TestSource{};
        range_list_init(&source_.priority);
        range_list_init(&source_.received);
        correct_manager_init(&correct_);
        ASSERT_EQ(connect_manager_init_p2sp(&cm_, &source_, nullptr), 0);
        DispatcherSource ops = {src_size, src_origin_only, src_is_origin, src_priority, src_to_dispatch, src_errors,
                                src_no_vod, &source_};
        ASSERT_EQ(dispatcher_init(&d_, &ops, &cm_), 0);
    }

    void TearDown() override
    {
        dispatcher_clear(&d_);
        connect_manager_uninit(&cm_);
        pipes_.reset();
        correct_manager_clear(&correct_);
        range_list_clear(&source_.priority);
        range_list_clear(&source_.received);
        connect_manager_module_uninit();
        dispatcher_module_uninit();
        correct_manager_pool_uninit();
        range_module_uninit();
        settings_uninit();
    }

    // The file: its size, what is received and the priority units.
    void file(const std::string& text)
    {
        width_ = text.size();
        source_.size = uint64_t{range_get_unit_size()} * text.size();
        std::string received = text;
        std::string priority = text;
        for (char& ch : received)
            ch = ch == '#' ? '#' : '.';
        for (char& ch : priority)
            ch = ch == 'p' ? '#' : '.';
        range_list_from_text(&source_.received, received);
        range_list_from_text(&source_.priority, priority);
    }

    Resource* resource_for(char id)
    {
        auto& r = resources_[id];
        if (!r) {
            // A kind without operations: the connect manager's passes see a source that serves
            // no ranges and open no extra pipes on it.
            r = std::make_unique<Resource>();
            resource_init(r.get(), RESOURCE_KIND_FTP);
        }
        return r.get();
    }

    ScriptedPipe* add(const PipeRow& row)
    {
        bool peer = row.traits.find("peer") != std::string::npos;
        // Pipes marked "origin" share the origin resource.
        bool origin = row.traits.find("origin") != std::string::npos;
        // Pipes marked "ftp" read streams whose early end costs a transfer given up.
        bool ftp = row.traits.find("ftp") != std::string::npos;
        ScriptedPipe* p = pipes_->make(row.id, peer ? PIPE_KIND_PEER : ftp ? PIPE_KIND_FTP : PIPE_KIND_HTTP,
                                       resource_for(origin ? '@' : row.id), &cm_.binding);
        if (row.traits.find("seq") != std::string::npos)
            p->head.kind_flag = 0;
        if (row.traits.find("norange") != std::string::npos)
            p->head.range_support = 0;
        // "stalled": no speed after five seconds of work (a source gone silent in its range).
        bool stalled = row.traits.find("stalled") != std::string::npos;
        p->head.speed = row.traits.find("idle") != std::string::npos || stalled ? 0 : 100;
        if (stalled)
            p->head.state_since -= 5000;
        p->head.score = p->head.speed;
        if (origin)
            source_.origin = p->head.resource;
        std::string current = row.current;
        for (char& ch : current)
            ch = ch == 'c' ? '#' : '.';
        p->head.current = range_from_text(current);
        if (!row.asked.empty()) {
            std::string asked = row.asked;
            for (char& ch : asked)
                ch = ch == 'a' ? '#' : '.';
            p->head.asked = range_from_text(asked);
        }
        if (!row.available.empty())
            range_list_from_text(&p->head.available, row.available);
        else
            range_list_from_text(&p->head.available, std::string(width_, '#'));
        bool connecting = row.traits.find("connecting") != std::string::npos;
        if (connecting)
            p->head.state = PIPE_STATE_CONNECTING;
        List* list = peer ? &cm_.working_peer_pipes : connecting ? &cm_.connecting_server_pipes : &cm_.working_server_pipes;
        EXPECT_EQ(list_push_back(list, &p->head), 0);
        by_id_[row.id] = p;
        return p;
    }

    void forget_assignments()
    {
        for (auto& [id, p] : by_id_)
            p->assignments.clear();
    }

    // What each pipe was given since the last forget, in the notation of the expectations.
    std::string given(bool per_pipe)
    {
        if (!per_pipe) {
            std::string out(width_, '.');
            for (auto& [id, p] : by_id_) {
                for (const ScriptedAssignment& a : p->assignments) {
                    for (uint64_t u = a.range.first; u < uint64_t{a.range.first} + a.range.count && u < width_; ++u)
                        out[u] = out[u] == '.' ? id : '*';
                }
            }
            return out;
        }
        std::string out;
        for (auto& [id, p] : by_id_) {
            std::string units(width_, '.');
            for (const ScriptedAssignment& a : p->assignments) {
                for (uint64_t u = a.range.first; u < uint64_t{a.range.first} + a.range.count && u < width_; ++u)
                    units[u] = '#';
            }
            out += (out.empty() ? "" : "|") + std::string(1, id) + "=" + units;
        }
        return out;
    }

    std::string pass(bool per_pipe)
    {
        forget_assignments();
        dispatcher_dispatch(&d_);
        return given(per_pipe);
    }

    std::string ask(char id)
    {
        forget_assignments();
        EXPECT_EQ(dispatcher_request(&d_, &by_id_.at(id)->head), 0);
        return given(true);
    }

    TestSource source_;
    CorrectManager correct_{};
    ConnectManager cm_{};
    Dispatcher d_{};
    std::unique_ptr<ScriptedPipes> pipes_;
    std::map<char, std::unique_ptr<Resource>> resources_;
    std::map<char, ScriptedPipe*> by_id_;
    size_t width_ = 0;
    // Units of 256 KiB: every piece is worth a request of its own (a split leaves a piece of at
    // least one unit); a case that sizes pieces in bytes sets its own unit before SetUp.
    uint32_t unit_ = 256 << 10;
};

// ---- Passes ------------------------------------------------------------------------------------

struct PassCase {
    const char* name;
    const char* file;
    std::vector<PipeRow> pipes;
    const char* expected;
    bool origin_only = false;
};

TEST_F(DispatcherTest, PassTable)
{
    const PassCase cases[] = {
        {"four idle pipes share the needed units in list order", "................",
         {{'A'}, {'B'}, {'C'}, {'D'}}, "AAAABBBBCCCCDDDD"},
        {"kind flag 1 first, then peers, then kind flag 0", "............",
         {{'A', "seq"}, {'B', "peer"}, {'C'}}, "CCCCBBBBAAAA"},
        {"received units are skipped; a piece that finds no pipe waits", "##........##....",
         {{'A'}, {'B'}}, "..AAAAAABB......"},
        {"more pipes than units: one unit each, the others wait (nothing is fetched twice)", "...",
         {{'A'}, {'B'}, {'C'}, {'D'}, {'E'}}, "A=#..|B=.#.|C=..#|D=...|E=..."},
        {"pipes without speed wait last", "........", {{'A', "idle"}, {'B'}}, "BBBBAAAA"},
        {"while the priority units are served, a pipe through its own request goes on", "......pp",
         {{'A', "", "cc", "", "aaaa"}, {'B'}}, "A=........|B=......##"},
        {"not one whose source has gone silent: it is given a priority unit", "......pp",
         {{'A', "stalled", "cc", "", "aaaa"}, {'B'}}, "A=.......#|B=......#."},
        {"a kept pipe continues up to where the next one starts", "##..............",
         {{'A', "", "..c"}, {'B'}}, "...AAAAAAABBBBBB"},
        {"a kept pipe at the end of its needed range is left to finish", "....####",
         {{'A', "", "...c"}, {'B'}}, "BB......"},
        {"a range-less pipe gets the whole file while few others run", "........",
         {{'A', "norange"}, {'B'}}, "A=########|B=########"},
        {"a pipe that can deliver part of the file takes the second half of it", "................",
         {{'A', "", "", "########........"}, {'B'}}, "BBBBAAAA........"},
        {"priority ranges are dispatched first", "pp......pp", {{'A'}, {'B'}}, "AA......BB"},
        {"a pipe whose range is no longer needed starts again", "#.......",
         {{'A', "", "c"}, {'B'}}, ".AAABBB."},
        {"connecting pipes are not used", "........", {{'A', "connecting"}, {'B'}}, "BBBBBBBB"},
        // A's current range is as long as a piece: its next piece is still its own (a waiting
        // pipe handed it too would fetch it twice); the sweep splits off its back half instead.
        {"a kept pipe's next piece goes to no waiting pipe", "................",
         {{'A', "", "cccccccc"}, {'B'}}, "A=........########|B=............####"},
        // Unless A's source has gone silent: then B fetches A's next piece on its own connection.
        {"a stalled kept pipe's next piece goes to a waiting pipe too", "................",
         {{'A', "stalled", "cccccccc"}, {'B'}}, "A=........########|B=........########"},
        // B's request still brings units 4-7 while its last range is delivered; B waits and the
        // sweep splits A's piece for it.
        {"a kept pipe's next piece ends where another pipe's request begins", "........",
         {{'A', "", "cc"}, {'B', "", "", "", "....aaaa"}}, "A=..##....|B=...#...."},
        {"a kept pipe begins no piece inside another pipe's request", "........",
         {{'A', "", "cc"}, {'B', "", "", "", "..aaaaaa"}}, "A=........|B=........"},
        {"origin-only: only the origin's pipes get ranges", "........",
         {{'O', "origin", "c"}, {'X'}}, "O=.#######|X=........", true},
        {"origin-only: waiting origin pipes continue after a kept one", "........",
         {{'O', "origin", "cc"}, {'P', "origin"}}, "O=..####..|P=......##", true},
        {"origin-only: a kept pipe's next piece ends where another pipe's request begins", "........",
         {{'O', "origin", "cc"}, {'P', "origin", "", "", "....aaaa"}}, "O=..##....|P=........", true},
        {"origin-only: a kept pipe begins no piece inside another pipe's request", "........",
         {{'O', "origin", "cc"}, {'P', "origin", "", "", "..aaaaaa"}}, "O=........|P=........", true},
        // Both would fetch O's range (O asks for it too): that counts against the budget for
        // what is given again, a 200th of the file, which a file of eight units does not reach.
        {"origin-only: a waiting origin pipe fetches what another one fetches only within the budget", "....####",
         {{'O', "origin", "ccc"}, {'P', "origin"}, {'Q', "origin"}}, "O=...#....|P=........|Q=........", true},
    };
    for (const PassCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        file(c.file);
        source_.origin_only = c.origin_only ? 1 : 0;
        for (const PipeRow& row : c.pipes)
            add(row);
        std::string expected = c.expected;
        EXPECT_EQ(pass(expected.find('=') != std::string::npos), expected);
    }
}

// A stalled pipe's next piece, open to a waiting pipe as well, is fetched twice should the silent
// source wake up: it counts once against the download's budget for what is given again.
TEST_F(DispatcherTest, StalledPipesPieceCountsAgainstTheBudgetOnce)
{
    file("................");
    add({'A', "stalled", "cccccccc"});
    add({'B'});
    EXPECT_EQ(pass(true), "A=........########|B=........########");
    EXPECT_EQ(d_.again_bytes, 8u * unit_);
    dispatcher_dispatch(&d_);  // the next pass leaves it open again
    EXPECT_EQ(d_.again_bytes, 8u * unit_);
}

TEST_F(DispatcherTest, PeerWhoseRangeIsNotNeededIsCancelled)
{
    file("#.......");
    ScriptedPipe* a = add({'A', "peer", "c"});
    add({'B'});
    EXPECT_EQ(pass(false), ".BBBBBBB");
    EXPECT_EQ(a->cancels, 1);
    EXPECT_EQ(a->head.cancel_flag, 0u);
}

TEST_F(DispatcherTest, ACurrentRangeRunningPastTheFilesEndIsKept)
{
    // The file ends 100 bytes into its eighth unit; A's receive buffer covers units 6-9 and its
    // request asks up to the file's end. A is kept: cancelled, it would hold units 6-7 in flight
    // while owing them to nobody once its request dies without data.
    file("######..");
    source_.size = uint64_t{unit_} * 7 + 100;
    ScriptedPipe* a = add({'A', "", "......cccc", "", "......aa"});
    add({'B'});
    EXPECT_EQ(pass(true), "A=........|B=........");
    EXPECT_EQ(a->head.cancel_flag, 0u);
}

TEST_F(DispatcherTest, RangeARefusingPipeDoesNotTakeGoesToAnother)
{
    // A failed or closing pipe refuses: the piece it was offered goes to the next pipe (the file's
    // first units, not the second piece), and its cancel flag stays for the assignment that
    // reaches it.
    file("........");
    ScriptedPipe* a = add({'A'});
    a->refusal = INVALID_ARGUMENT;
    a->head.cancel_flag = 1;
    add({'B'});
    EXPECT_EQ(pass(false), "BBBB....");
    EXPECT_EQ(a->head.cancel_flag, 1u);
}

TEST_F(DispatcherTest, DroppedRangeIsReplacedNotAdded)
{
    // A pipe whose current range must be dropped gets its next range with the cancel flag as mode.
    file("#.......");
    ScriptedPipe* a = add({'A', "", "c"});
    pass(false);
    ASSERT_FALSE(a->assignments.empty());
    EXPECT_EQ(a->assignments.front().mode, 1u);
    EXPECT_EQ(a->head.cancel_flag, 0u);
}

TEST_F(DispatcherTest, UnknownSizeGivesOneOpenRange)
{
    source_.size = 0;  // and pipes that may fetch anything (no available ranges)
    width_ = 0;
    ScriptedPipe* a = add({'A'});
    ScriptedPipe* b = add({'B'});
    dispatcher_dispatch(&d_);
    ASSERT_EQ(a->assignments.size(), 1u);
    EXPECT_EQ(a->assignments[0].range.first, 0u);
    EXPECT_EQ(a->assignments[0].range.count, RANGE_OPEN_COUNT);
    EXPECT_TRUE(b->assignments.empty());
    // Later passes do nothing while that pipe fetches the file.
    dispatcher_dispatch(&d_);
    dispatcher_dispatch(&d_);
    EXPECT_EQ(a->assignments.size(), 1u);
    EXPECT_TRUE(b->assignments.empty());
    // Pipes ask in vain while the size is unknown.
    EXPECT_EQ(dispatcher_request(&d_, &b->head), 0);
    EXPECT_TRUE(b->assignments.empty());
}

TEST_F(DispatcherTest, UnknownSizeUsesConnectingPipesWhenNoneWorks)
{
    source_.size = 0;  // and pipes that may fetch anything (no available ranges)
    width_ = 0;
    ScriptedPipe* c = add({'C', "connecting"});
    dispatcher_dispatch(&d_);
    ASSERT_EQ(c->assignments.size(), 1u);
    EXPECT_EQ(c->assignments[0].range.count, RANGE_OPEN_COUNT);
}

// ---- Error blocks ----------------------------------------------------------------------------

TEST_F(DispatcherTest, ErrorBlockGoesToAPipeThatDidNotSupplyIt)
{
    file("................");
    ScriptedPipe* a = add({'A'});
    ScriptedPipe* b = add({'B'});
    source_.correct = &correct_;
    List suppliers;
    list_init(&suppliers);
    EXPECT_EQ(list_push_back(&suppliers, a->head.resource), 0);
    Range bad{4, 4};
    ASSERT_EQ(correct_manager_report(&correct_, &bad, &suppliers), CORRECT_REFETCH);
    list_clear(&suppliers);

    EXPECT_EQ(pass(true), "A=####............|B=....####........");
    EXPECT_EQ(b->head.held.first, 4u);
    EXPECT_EQ(b->head.held.count, 4u);
    // The pipe keeps it in later passes while it fetches it.
    b->head.current = Range{4, 1};
    // Its held range continues it; the rest waits for requests.
    EXPECT_EQ(pass(true), "A=####............|B=.....###........");
}

TEST_F(DispatcherTest, OriginOnlyErrorBlockWaitsForTheOrigin)
{
    file("........");
    ScriptedPipe* x = add({'X'});
    source_.correct = &correct_;
    Resource& origin = *resource_for('@');  // the resource of pipes marked "origin"
    correct_manager_set_origin(&correct_, &origin);
    List suppliers;
    list_init(&suppliers);
    EXPECT_EQ(list_push_back(&suppliers, &origin), 0);
    Range bad{2, 2};
    ASSERT_EQ(correct_manager_report(&correct_, &bad, &suppliers), CORRECT_ORIGIN_ONLY);
    list_clear(&suppliers);

    // Nobody may fetch it: it stays needed, and its next failure gives it up.
    pass(true);
    EXPECT_EQ(x->head.held.count, 0u);
    auto* block = static_cast<ErrorBlock*>(list_first(&correct_.error_blocks)->data);
    List none;
    list_init(&none);
    EXPECT_EQ(correct_manager_report(&correct_, &block->range, &none), CORRECT_GIVE_UP);

    // With the origin's pipe present it goes there.
    EXPECT_EQ(list_push_back(&suppliers, &origin), 0);
    ASSERT_EQ(correct_manager_report(&correct_, &bad, &suppliers), CORRECT_ORIGIN_ONLY);
    list_clear(&suppliers);
    ScriptedPipe* o = add({'O', "origin"});
    pass(true);
    EXPECT_EQ(o->head.held.first, 2u);
    EXPECT_EQ(x->head.held.count, 0u);
}

// A piece split off a range another pipe was given leaves that pipe's assignment at once, in a
// pass's extra sweep as in a pipe's own request.
TEST_F(DispatcherTest, SplittingARangeCutsItsPipeBackAtOnce)
{
    file("........");
    ScriptedPipe* a = add({'A', "", "c"});
    add({'C', "", ".....c"});
    add({'B'});
    add({'D'});
    // A continues with 1-2, C with 6-7, B takes 3-4; D sweeps the unstarted unit 2 off A.
    EXPECT_EQ(pass(true), "A=.##.....|B=...##...|C=......##|D=..#.....");
    EXPECT_EQ(range_list_text(&a->head.assigned, 8), ".#......");

    TearDown();
    SetUp();
    file("................");
    a = add({'A'});
    add({'B'});
    ask('A');  // the whole file
    ask('B');  // its second half
    EXPECT_EQ(range_list_text(&a->head.assigned, 16), "########........");
}

// ---- Per-pipe requests -----------------------------------------------------------------------

TEST_F(DispatcherTest, RequestsShareTheFile)
{
    struct Ask {
        char id;
        const char* expected;
    };
    file("................");
    for (char id : {'A', 'B', 'C', 'D'})
        add({id});
    // The second half of the longest range not started; the pipe that had it is cut back at once.
    const Ask asks[] = {
        {'A', "A=################|B=................|C=................|D=................"},  // the head
        {'B', "A=########........|B=........########|C=................|D=................"},
        {'C', "A=####............|B=................|C=....####........|D=................"},
        {'D', "A=................|B=........#####...|C=................|D=.............###"},
    };
    for (const Ask& a : asks) {
        SCOPED_TRACE(a.id);
        EXPECT_EQ(ask(a.id), a.expected);
    }
}

// Beyond what a holder's request asks for, an asker takes its share (the file over the room of two
// pipes: 8 units) from the back of the range, or the whole range when it is no longer; halves of
// halves would cost a request each.
TEST_F(DispatcherTest, RequestsBeyondARequestTakeTheirShare)
{
    file("................");
    for (char id : {'X', 'Y'})
        ASSERT_EQ(list_push_back(&cm_.idle_servers, resource_for(id)), 0);
    ScriptedPipe* a = add({'A'});
    ScriptedPipe* b = add({'B'});
    add({'C'});
    EXPECT_EQ(ask('A'), "A=################|B=................|C=................");  // the head
    a->head.current = Range{0, 1};
    a->head.asked = Range{0, 4};
    // Units 4-15 lie beyond A's request: 8 from their back, where half would be 6.
    EXPECT_EQ(ask('B'), "A=########........|B=........########|C=................");
    b->head.current = Range{8, 1};
    b->head.asked = Range{8, 8};
    // Units 4-7 are left beyond A's request: all of them, where half would be 2.
    EXPECT_EQ(ask('C'), "A=####............|B=................|C=....####........");
    EXPECT_EQ(range_list_text(&a->head.assigned, 16), "####............");
    list_clear(&cm_.idle_servers);
}

TEST_F(DispatcherTest, RequestsContinueByKindFlag)
{
    struct Case {
        const char* name;
        const char* file;
        PipeRow pipe;
        const char* expected;
    } const cases[] = {
        {"a sequential pipe goes on where the next needed range starts", "####..........",
         {'A', "seq", "..cc"}, "A=....##########"},
        {"also when that range starts one unit later", "#####.........", {'A', "seq", "..cc"}, "A=....##########"},
        {"a pipe with kind flag 1 still busy gets nothing", "####..........", {'A', "", "..cc"}, "A=.............."},
        {"a pipe that can deliver part of the file gets that part: nobody else is on its way there",
         "................", {'A', "", "", "....############"}, "A=....############"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        file(c.file);
        add(c.pipe);
        d_.head_marker = c.pipe.available.empty() ? DISPATCHER_NO_HEAD : 0;
        EXPECT_EQ(ask(c.pipe.id), c.expected);
    }
}

// A pipe whose open stream (an FTP transfer) stands at a free unit goes on from there instead of
// giving up the stream for a share elsewhere; a stream at a unit another pipe receives does not.
TEST_F(DispatcherTest, RequestsContinueAnOpenStream)
{
    struct Case {
        const char* name;
        const char* stream;  // 's' marks the unit the stream delivers next
        const char* expected;
    } const cases[] = {
        {"the stream goes on to where another pipe receives", "......s.............", "A=......######........|B=...................."},
        {"also behind the other pipe, to the end", "...............s....", "A=...............#####|B=...................."},
        {"a stream at a unit the other pipe receives: the longest free range, whole",
         "............s.......", "A=############........|B=...................."},
        {"a stream at received units reads through them to the free range behind",
         "..s.................", "A=..##########........|B=...................."},
        {"ahead of the priority units elsewhere", "........s...........", "A=........####........|B=...................."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (std::string(c.name).find("received") != std::string::npos)
            file("..##................");
        else if (std::string(c.name).find("priority") != std::string::npos)
            file("..p..............pp.");
        else
            file("....................");
        add({'B', "", "............cc......"});
        ScriptedPipe* a = add({'A', "", ""});
        a->head.stream = Range{static_cast<uint32_t>(std::string(c.stream).find('s')), 1};
        d_.head_marker = 0;
        EXPECT_EQ(ask('A'), c.expected);
    }
}

// FTP pipes: a split that ends one transfer early or starts another throws away what sat in the
// sockets (megabytes on a fast link), so a piece smaller than that is not split off; a stream
// reads through received units only over a gap shorter than that; and priority units inside a
// stream's assignment come with it, so they keep no other pipe waiting.
TEST_F(DispatcherTest, StreamPipesAreSplitOnlyWherePiecesPayForTheirEnd)
{
    const uint32_t end_units = static_cast<uint32_t>((uint64_t{4} << 20) / range_get_unit_size());
    struct Case {
        const char* name;
        uint32_t units;      // the file
        uint32_t gap;        // received units right after the stream unit of A (0: none)
        bool priority;       // a priority unit inside B's range
        Range expected;      // what A is given
    } const cases[] = {
        {"a piece smaller than a stream's end: none", end_units + end_units / 2, 0, false, {0, 0}},
        {"a piece at least that large: the second half", 3 * end_units, 0, false,
         {1 + (3 * end_units - 1) - (3 * end_units - 1) / 2, (3 * end_units - 1) / 2}},
        {"priority units inside the stream's range wait for it", 3 * end_units, 0, true,
         {1 + (3 * end_units - 1) - (3 * end_units - 1) / 2, (3 * end_units - 1) / 2}},
        {"a stream reads through a short received gap", 3 * end_units, 3, false, {2, 3 * end_units - 2}},
        {"not through a gap longer than a stream's end: the free range behind, whole", 3 * end_units,
         end_units + 1, false, {end_units + 3, 2 * end_units - 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        std::string text(c.units, '.');
        if (c.priority)
            text[c.units - 3] = 'p';
        file(text);
        std::string current(c.units, '.');
        current[0] = 'c';
        ScriptedPipe* b = add({'B', "ftp", current});
        Range held{0, c.units};
        ASSERT_TRUE(dispatcher_assign(&b->head, &held));
        d_.head_marker = 0;
        ScriptedPipe* a = add({'A', "ftp", ""});
        if (c.gap != 0) {
            // A's stream stands at the first of `gap` received units behind B's range, which
            // now ends before them.
            Range b_part{0, 2};
            ASSERT_TRUE(dispatcher_assign(&b->head, &b_part));
            Range gap{2, c.gap};
            ASSERT_EQ(range_list_add(&source_.received, &gap, nullptr, nullptr), 0);
            a->head.stream = Range{2, 1};
        }
        forget_assignments();
        ASSERT_EQ(dispatcher_request(&d_, &a->head), 0);
        Range got = a->assignments.empty() ? Range{0, 0} : a->assignments.back().range;
        EXPECT_EQ(got.first, c.expected.first);
        EXPECT_EQ(got.count, c.expected.count);
    }
}

// A pass leaves an FTP pipe's open transfer to read its assignment on (moving it would end the
// transfer and throw away what is on its way); a waiting pipe splits it as a request would: the
// second half, and nothing while the stream's server outpaces its reading (a second transfer would
// only share that reading). A request follows the same rule.
TEST_F(DispatcherTest, OpenStreamsAreSplitOnlyByWaitingPipesThatAddSpeed)
{
    const uint32_t units = 3 * static_cast<uint32_t>((uint64_t{4} << 20) / range_get_unit_size());
    const Range half{1 + (units - 1) - (units - 1) / 2, (units - 1) / 2};
    struct Case {
        const char* name;
        bool outpaced;
        bool by_request;  // A asks itself instead of waiting for a pass
        Range expected;   // what A is given
    } const cases[] = {
        {"a pass: the second half", false, false, half},
        {"a pass, the stream outpaced: nothing", true, false, {0, 0}},
        {"a request: the second half", false, true, half},
        {"a request, the stream outpaced: nothing", true, true, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        file(std::string(units, '.'));
        std::string current(units, '.');
        current[0] = 'c';
        ScriptedPipe* b = add({'B', "ftp", current});
        Range whole{0, units};
        ASSERT_TRUE(dispatcher_assign(&b->head, &whole));
        b->head.stream = Range{0, 1};
        b->head.outpaced = c.outpaced ? 1 : 0;
        d_.head_marker = 0;
        ScriptedPipe* a = add({'A', "ftp", ""});
        if (c.by_request)
            ask('A');
        else
            pass(true);
        Range got = a->assignments.empty() ? Range{0, 0} : a->assignments.back().range;
        EXPECT_EQ(got.first, c.expected.first);
        EXPECT_EQ(got.count, c.expected.count);
        // B was not moved: it keeps what A did not take, from its stream on.
        uint32_t kept = c.expected.count != 0 ? c.expected.first : units;
        EXPECT_EQ(range_list_text(&b->head.assigned, units), std::string(kept, '#') + std::string(units - kept, '.'));
    }
}

// The size of a piece given again at the end: half of what the holder has left, within the
// budget, only for a holder slower than a second for its rest and more than twice as slow as the
// asker would be on a request of its own (100 ms for the request), and a piece of at least 64 KiB.
TEST(DispatcherAgain, PieceSizes)
{
    constexpr uint64_t kUnit = 16 << 10;
    struct Case {
        const char* name;
        uint64_t left;
        uint32_t speed;
        uint32_t asker;
        uint64_t budget;
        uint32_t expected;
    } const cases[] = {
        {"half of a slow holder's rest", 100, 16 << 10, 0, 1000, 50},
        {"within the budget left", 100, 16 << 10, 0, 7, 7},
        {"nothing under 64 KiB", 100, 16 << 10, 0, 3, 0},
        {"nor of a rest under 128 KiB", 7, 1, 0, 1000, 0},
        {"nothing from a holder that finishes within a second", 64, 1 << 20, 0, 1000, 0},
        {"one just over a second is slow", 65, 1 << 20, 0, 1000, 32},
        {"nothing from a holder without a speed", 100, 0, 0, 1000, 0},
        // 100 s for the holder against 2 * (0.1 + 50) s for the asker.
        {"a holder at half the asker's speed is not slow enough", 100, 16 << 10, 32 << 10, 1000, 0},
        {"one a little slower than that is", 100, 16 << 10, 33 << 10, 1000, 50},
        {"nothing from a holder as fast as the asker", 100, 16 << 10, 16 << 10, 1000, 0},
        {"nor from one faster", 100, 16 << 10, 8 << 10, 1000, 0},
        // 6.25 s for the holder against 2 * (0.1 + 3) s: the request's time counts.
        {"the asker's request takes its time", 6400, 16 << 20, 32 << 20, 100000, 0},
        {"a slow mirror's rest goes to a fast one", 100, 6000, 400000, 1000, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dispatcher_again_units(c.left, c.speed, c.asker, c.budget, kUnit), c.expected);
    }
}

// A request's share of the rest: the bytes not yet received over the pipes that can share them,
// in whole units; everything when no other pipe can join.
TEST(DispatcherShare, Bytes)
{
    constexpr uint64_t kUnit = 16 << 10;
    struct Case {
        uint64_t unreceived;
        uint32_t room;
        uint64_t expected;
    } const cases[] = {
        {64 << 20, 1, UINT64_MAX},
        {64 << 20, 0, UINT64_MAX},
        {64 << 20, 16, 4 << 20},
        {(64 << 20) + 5, 4, 16 << 20},
        {100 * kUnit, 3, 33 * kUnit},
        {kUnit, 16, kUnit},  // at least a unit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.room);
        EXPECT_EQ(dispatcher_share_bytes(c.unreceived, c.room, kUnit), c.expected);
    }
}

// The pipes a download can have: a pipe per source without ranges, within the task's limit.
TEST_F(DispatcherTest, RoomCountsTheSourcesWithinTheLimits)
{
    EXPECT_EQ(dispatcher_pipe_room(nullptr), 1u);
    EXPECT_EQ(dispatcher_pipe_room(&cm_), 1u);  // no source yet
    for (char id : {'A', 'B', 'C'})
        ASSERT_EQ(list_push_back(&cm_.idle_servers, resource_for(id)), 0);
    EXPECT_EQ(dispatcher_pipe_room(&cm_), 3u);
    resource_for('B')->state = RESOURCE_STATE_DISCARDED;
    EXPECT_EQ(dispatcher_pipe_room(&cm_), 2u);
    connect_manager_set_pipe_limits(1);
    EXPECT_EQ(dispatcher_pipe_room(&cm_), 1u);
    list_clear(&cm_.idle_servers);
}

// At the end, with every needed unit asked for by another pipe, a request gets the back part of
// the rest of the holder that finishes last, once and within a 200th of the file, and the holder
// is cut back before it: the file does not wait for the slowest source. Nothing is given again
// for a holder whose speed is not known yet, that finishes within a second, or that is not
// really slower than the asker (whose speed has fallen to nothing while it waited: the best it
// showed counts).
TEST_F(DispatcherTest, RequestAtTheEndTakesPartOfTheSlowestRest)
{
    TearDown();
    unit_ = 16 << 10;
    SetUp();
    uint32_t now = 0;
    vz_get_tick_count(&now);
    constexpr uint32_t kUnits = 1000;  // a budget of 5 units
    auto setup = [&](uint32_t speed, uint32_t since, uint32_t asker_best = 64 << 10) {
        TearDown();
        SetUp();
        file(std::string(kUnits, '.'));
        ScriptedPipe* a = add({'A'});
        for (char id : {'B', 'C'}) {
            ScriptedPipe* asker = add({id});
            asker->head.speed = 0;
            asker->head.best_speed = asker_best;
        }
        Range whole{0, kUnits};
        EXPECT_TRUE(dispatcher_assign(&a->head, &whole));
        a->head.asked = whole;
        a->head.current = Range{0, 1};
        a->head.speed = speed;
        a->head.state_since = since;
        return a;
    };
    auto got = [&](char id) {
        forget_assignments();
        EXPECT_EQ(dispatcher_request(&d_, &by_id_.at(id)->head), 0);
        ScriptedPipe* p = by_id_.at(id);
        return p->assignments.empty() ? Range{0, 0} : p->assignments.back().range;
    };
    ScriptedPipe* a = setup(16 << 10, now - 5000);  // 1000 units at one a second
    Range b = got('B');
    EXPECT_EQ(b.first, kUnits - 5);
    EXPECT_EQ(b.count, 5u);
    EXPECT_EQ(range_list_text(&a->head.assigned, kUnits), std::string(kUnits - 5, '#') + ".....");
    EXPECT_EQ(d_.again_bytes, 5u * (16 << 10));
    EXPECT_EQ(got('C').count, 0u);  // the budget is spent
    dispatcher_dispatch(&d_);       // for the whole download, not for a pass
    EXPECT_EQ(d_.again_bytes, 5u * (16 << 10));
    EXPECT_EQ(got('C').count, 0u);

    struct Case {
        const char* name;
        uint32_t speed;
        uint32_t since;
        uint32_t asker_best;
    } const idle[] = {
        {"a holder that finishes within a second", 64 << 20, now - 5000, 64 << 10},
        {"a holder without a speed", 0, now - 5000, 64 << 10},
        {"a holder that has just begun", 16 << 10, now + 60000, 64 << 10},
        {"a holder about as fast as the asker was", 16 << 10, now - 5000, 20 << 10},
    };
    for (const Case& c : idle) {
        SCOPED_TRACE(c.name);
        a = setup(c.speed, c.since, c.asker_best);
        EXPECT_EQ(got('B').count, 0u);
        EXPECT_EQ(range_list_text(&a->head.assigned, kUnits), std::string(kUnits, '#'));
    }

    // Two holders: the one that finishes later loses the end of its rest.
    a = setup(16 << 10, now - 5000);
    ScriptedPipe* b_pipe = by_id_.at('B');
    Range a_range{0, 400};
    Range b_range{400, 600};
    ASSERT_TRUE(dispatcher_assign(&a->head, &a_range));
    ASSERT_TRUE(dispatcher_assign(&b_pipe->head, &b_range));
    a->head.asked = a_range;
    b_pipe->head.asked = b_range;
    b_pipe->head.current = Range{400, 1};
    b_pipe->head.speed = 16 << 10;
    b_pipe->head.state_since = now - 5000;
    Range c = got('C');
    EXPECT_EQ(c.first, kUnits - 5);
    EXPECT_EQ(c.count, 5u);
}

TEST_F(DispatcherTest, RequestAfterPriorityEmptiedAsksForAPass)
{
    file("pp......");
    ScriptedPipe* a = add({'A'});
    range_list_from_text(&source_.received, "##");
    // The priority list empties now: the request falls back to the rest and resets the head (the
    // immediate pass it asks for is taken as pending here; the loop tests run it).
    d_.head_marker = 0;
    d_.soon_timer = 1;
    EXPECT_EQ(ask('A'), "A=..######");
    EXPECT_EQ(source_.priority.count, 0u);
    EXPECT_EQ(d_.head_marker, 2u);  // reset, then set again by this request
    d_.soon_timer = 0;
    (void)a;
}

TEST_F(DispatcherTest, RequestLeavesErrorBlocksToThePasses)
{
    file("....");
    add({'A'});
    source_.correct = &correct_;
    Range bad{0, 4};
    List none;
    list_init(&none);
    ASSERT_EQ(correct_manager_report(&correct_, &bad, &none), CORRECT_REFETCH);
    d_.soon_timer = 1;  // the immediate pass it asks for is taken as pending
    EXPECT_EQ(ask('A'), "A=....");
    d_.soon_timer = 0;
}

}  // namespace
