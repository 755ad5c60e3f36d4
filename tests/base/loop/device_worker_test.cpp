// The worker queues and the parameter copies, on one thread playing both sides.
#include "base/loop/device_ops.h"
#include "base/loop/device_worker.h"
#include "tests/base/support/pools.h"

#include <gtest/gtest.h>

#include <cstring>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

// One thread submits, takes, completes and pops, so each step's effect on the state and the entry
// count can be checked between calls. The worker sees the test's own state variable through
// run_state, which lets a test ask for a stop in the middle. TearDown runs while the messages are
// still alive, so the queues never outlast what they point to.
class Worker : public ::testing::Test {
protected:
    DeviceWorker w{};
    VzThreadState state{VZ_THREAD_RUNNING};
    AsynMsg a{};
    AsynMsg b{};
    void SetUp() override
    {
        ASSERT_EQ(device_worker_init(&w), 0);
        w.run_state = &state;
    }
    void TearDown() override { device_worker_uninit(&w); }
};

TEST_F(Worker, SubmitAndAbortCheckTheState)
{
    // Two separate reasons for refusing a submit: a state other than idle, and an idle message
    // that still has an entry in the queues. The fields are set by hand to get each one alone.
    a.state = ASYN_STATE_TAKEN;
    EXPECT_EQ(device_worker_submit(&w, &a, nullptr), REACTOR_LOGIC_ERROR);
    a.state = ASYN_STATE_IDLE;
    a.worker_refs = 1;
    EXPECT_EQ(device_worker_submit(&w, &a, nullptr), REACTOR_LOGIC_ERROR);
    a.worker_refs = 0;
    // An idle message with no entries has nothing to take back, so both ways of taking back refuse
    // it.
    EXPECT_EQ(device_worker_abort(&w, &a, ASYN_STATE_CANCELLED), REACTOR_LOGIC_ERROR);
    EXPECT_EQ(device_worker_set_state(&w, &a, ASYN_STATE_CANCELLED, nullptr), REACTOR_LOGIC_ERROR);

    ASSERT_EQ(device_worker_submit(&w, &a, nullptr), 0);
    EXPECT_EQ(a.state.load(), ASYN_STATE_SUBMITTED);
    EXPECT_EQ(a.worker_refs, 1);
    ASSERT_EQ(device_worker_abort(&w, &a, ASYN_STATE_TIMED_OUT), 0);
    EXPECT_EQ(a.state.load(), ASYN_STATE_TIMED_OUT);
    // worker_refs counts the entries still to come back: one from the submit, and a second because
    // the abort queues the message again.
    EXPECT_EQ(a.worker_refs, 2);
    // The thread sees the message twice; each entry comes back once.
    AsynMsg* got = nullptr;
    for (int i = 0; i < 2; ++i) {
        device_worker_take_request(&w, &got);
        ASSERT_EQ(got, &a);
        ASSERT_EQ(device_worker_complete(&w, ASYN_STATUS_TIMEOUT, got), 0);
    }
    device_worker_take_request(&w, &got);
    EXPECT_EQ(got, nullptr);
    // Each pop lowers the count before handing the message over, so it reads 1 and then 0. Only at
    // 0 is the last entry back and the message free for reuse.
    for (int refs = 1; refs >= 0; --refs) {
        ASSERT_EQ(device_worker_pop_completion(&w, &got), 0);
        ASSERT_EQ(got, &a);
        EXPECT_EQ(a.worker_refs, refs);
    }
    // An empty queue is no error: the call returns 0 and the null message alone tells that nothing
    // was left.
    ASSERT_EQ(device_worker_pop_completion(&w, &got), 0);
    EXPECT_EQ(got, nullptr);
}

TEST_F(Worker, SetStateBlanksAMessageNotYetTakenAndHoldsItBack)
{
    // The submit hands out the queue entry itself, and set_state needs it later to blank that one
    // entry without searching the queue.
    QueueNode* node_a = nullptr;
    QueueNode* node_b = nullptr;
    ASSERT_EQ(device_worker_submit(&w, &a, &node_a), 0);
    ASSERT_EQ(device_worker_submit(&w, &b, &node_b), 0);
    EXPECT_EQ(node_a->data, &a);
    EXPECT_EQ(node_b->data, &b);
    ASSERT_EQ(device_worker_set_state(&w, &b, ASYN_STATE_CANCELLED, node_b), 0);
    EXPECT_EQ(node_b->data, DEVICE_WORKER_BLANK);
    EXPECT_EQ(b.state.load(), ASYN_STATE_CANCELLED);

    AsynMsg* got = nullptr;
    // Unlike a blanked entry, this one still points to its message, so it is handed out and its
    // state moves to taken.
    device_worker_next_request(&w, &got);
    ASSERT_EQ(got, &a);
    EXPECT_EQ(a.state.load(), ASYN_STATE_TAKEN);
    device_worker_next_request(&w, &got);
    EXPECT_EQ(got, nullptr);  // b's entry is skipped

    // Taken: the new state is set. Finished: the state stays, so the result is reported.
    ASSERT_EQ(device_worker_complete(&w, 0, &a), 0);
    // a is completed but not yet popped. The call still returns 0, so the caller can't tell from
    // the result that its new state was not applied.
    ASSERT_EQ(device_worker_set_state(&w, &a, ASYN_STATE_TIMED_OUT, node_a), 0);
    EXPECT_EQ(a.state.load(), ASYN_STATE_TAKEN);

    // The held-back message comes first.
    ASSERT_EQ(device_worker_pop_completion(&w, &got), 0);
    EXPECT_EQ(got, &b);
    // The blanked entry was b's only one, so b comes back with no references left, ahead of a
    // although it was submitted later.
    EXPECT_EQ(b.worker_refs, 0);
    ASSERT_EQ(device_worker_pop_completion(&w, &got), 0);
    EXPECT_EQ(got, &a);
    EXPECT_EQ(a.status, 0);
}

TEST_F(Worker, AFullCompletionQueueIsWaitedForOnlyWhileTheThreadRuns)
{
    // One more than the 16 completions the queue has room for.
    AsynMsg msgs[17] = {};
    for (AsynMsg& m : msgs)
        ASSERT_EQ(device_worker_submit(&w, &m, nullptr), 0);
    AsynMsg* got = nullptr;
    for (int i = 0; i < 16; ++i) {
        device_worker_take_request(&w, &got);
        ASSERT_EQ(device_worker_complete(&w, 0, got), 0);
    }
    // The 17th finds no room; with a stop asked for, it is dropped instead of waited for.
    device_worker_take_request(&w, &got);
    // Has to come before the completion: nothing else pops on this single thread, so a wait for
    // room would never end.
    state = VZ_THREAD_STOP_REQUESTED;
    EXPECT_EQ(device_worker_complete(&w, 0, got), 0);
    int popped = 0;
    while (device_worker_pop_completion(&w, &got) == 0 && got != nullptr)
        ++popped;
    EXPECT_EQ(popped, 16);
}

TEST(DeviceParams, CopiesOwnTheirTextAndFreeIt)
{
    ASSERT_EQ(device_params_init(), 0);
    char name[] = "host.example";
    uint32_t addrs[2] = {};
    // The length counts, not the terminator: the copy holds "host" and ends it with its own zero
    // byte, as the string comparison below needs.
    HostParams host{name, 4, addrs, 2};  // only the first four bytes are the name
    DeviceRequest r{};
    r.op_code = DEVICE_CODE_NAME_LOOKUP;
    r.params = &host;
    ASSERT_EQ(device_params_copy(&r), 0);
    auto* copy = static_cast<HostParams*>(r.params);
    EXPECT_NE(copy, &host);
    EXPECT_NE(copy->name, name);
    EXPECT_STREQ(copy->name, "host");
    // The name is duplicated but the address array is not: the copy keeps the caller's pointer, so
    // the caller's array must outlive the request.
    EXPECT_EQ(copy->addrs, addrs);
    EXPECT_EQ(copy->addr_count, 2u);
    device_params_free(&r);
    EXPECT_EQ(r.params, nullptr);

    char path[] = "\\Storage Card\\x.kx";
    OpenParams open{path, static_cast<uint32_t>(strlen(path)), 1, 0, 1 << 20, 5};
    r = DeviceRequest{};
    r.device_class = ASYN_CLASS_FILE;
    r.op_code = DEVICE_CODE_FILE_OPEN;
    r.params = &open;
    ASSERT_EQ(device_params_copy(&r), 0);
    auto* open_copy = static_cast<OpenParams*>(r.params);
    EXPECT_STREQ(open_copy->path, path);
    EXPECT_NE(open_copy->path, path);
    EXPECT_EQ(open_copy->requested, 1u << 20);
    device_params_free(&r);

    // Accept: a new cleared record whatever the caller gave.
    r = DeviceRequest{};
    r.device_class = ASYN_CLASS_STREAM;
    r.op_code = DEVICE_CODE_ACCEPT;
    // params is null here and still accepted, while the file read further down is refused for the
    // same thing.
    ASSERT_EQ(device_params_copy(&r), 0);
    auto* accept = static_cast<AcceptParams*>(r.params);
    EXPECT_EQ(accept->socket, -1);
    EXPECT_EQ(accept->peer.port, 0);
    device_params_free(&r);

    // Close has no record; an operation above 12 and a missing record are refused.
    r = DeviceRequest{};
    r.device_class = ASYN_CLASS_FILE;
    r.op_code = DEVICE_CODE_FILE_CLOSE;
    // A record is passed on purpose, to show that the copy clears the pointer instead of keeping
    // the caller's record, which nobody may free.
    r.params = &host;
    ASSERT_EQ(device_params_copy(&r), 0);
    EXPECT_EQ(r.params, nullptr);
    // 13 is the first operation number past the limit.
    r.op_code = 512 | 13;
    EXPECT_EQ(device_params_copy(&r), INVALID_OPERATION_TYPE);
    r.op_code = DEVICE_CODE_FILE_READ;
    r.params = nullptr;
    EXPECT_EQ(device_params_copy(&r), INVALID_ARGUMENT);

    // The slabs run dry and fall back to the pool: 17 file-open copies at once.
    OpenParams many[17];
    DeviceRequest reqs[17];
    // All copies are made before any is freed. Freeing inside this loop would hand the same slab
    // place out again, and the fall-back to the pool would never be reached.
    for (int i = 0; i < 17; ++i) {
        many[i] = open;
        reqs[i] = DeviceRequest{};
        reqs[i].device_class = ASYN_CLASS_FILE;
        reqs[i].op_code = DEVICE_CODE_FILE_OPEN;
        reqs[i].params = &many[i];
        ASSERT_EQ(device_params_copy(&reqs[i]), 0);
    }
    for (DeviceRequest& req : reqs)
        device_params_free(&req);
    // Comes last, after the copies from both the slabs and the pool have been given back.
    device_params_uninit();
}

TEST(DeviceOps, RunChecksTheOperationNumber)
{
    AsynMsg msg{};
    int32_t flag = 1;
    // Operation 0 of a cleared message is accepted, and the flag keeps the value it came with.
    EXPECT_EQ(asyn_run_device_op(&msg, &flag), 0);
    EXPECT_EQ(flag, 1);
    msg.request.op_code = 1024 | 13;
    // Set again so that the second check does not depend on what the first call left behind.
    flag = 1;
    EXPECT_EQ(asyn_run_device_op(&msg, &flag), INVALID_OPERATION_TYPE);
    EXPECT_EQ(flag, 1);
}

}  // namespace
