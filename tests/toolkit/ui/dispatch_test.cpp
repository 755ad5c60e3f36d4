// Messages and the handler registry on the null host: newest-first dispatch with always-call
// handlers, handlers that register, send and destroy while a dispatch runs, and parameter blocks
// that are freed exactly once whatever happens to their message (delivered, sent to nobody,
// refused by the host, addressed to a widget destroyed before delivery).
#include "tests/toolkit/support/ui_fixture.h"

#include "tests/base/support/pools.h"

#include "toolkit/toolkit_pool.h"
#include "toolkit/toolkit_status.h"

#include <gtest/gtest.h>

#include <string>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

constexpr int32_t kAppMessage = 1281;

std::string g_ran;  // names of the handlers that ran, in order

// Handler N appends its digit and returns N; the consuming variant also sets *handled.
template <int N, bool Consume = false>
int32_t h(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    g_ran += char('0' + N);
    if (Consume)
        *handled = 1;
    return N;
}

// A completion that counts the blocks it frees.
int g_freed = 0;
void count_and_free(uintptr_t param, int32_t result)
{
    ++g_freed;
    ui_payload_free(param, result);
}

UiMessage* app_message(Widget* target)
{
    auto* block = static_cast<int32_t*>(tk_pool_take(sizeof(int32_t)));
    UiMessage* msg = ui_msg_create(target, kAppMessage, reinterpret_cast<uintptr_t>(block),
                                   count_and_free);
    EXPECT_NE(msg, nullptr);
    return msg;
}

class Dispatch : public UiTest {
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        g_ran.clear();
        g_freed = 0;
        w = make_window('W', {0, 0, 20, 20});
        a = panel('a', &w->widget, {0, 0, 5, 5});
        b = panel('b', &w->widget, {5, 0, 10, 5});
    }
    void add(Widget* widget, UiHandler handler, int32_t always_call = 0, Widget* target = nullptr)
    {
        ASSERT_EQ(ui_register_handler(widget, kAppMessage, target, handler, always_call), TK_OK);
    }
    Window* w = nullptr;
    Widget* a = nullptr;
    Widget* b = nullptr;
};

int32_t g_result = 0;

void keep_result(uintptr_t, int32_t result)
{
    g_result = result;
}

// Sends message kAppMessage to target with a completion that keeps the result.
void send_keep_result(Widget* target)
{
    static int32_t dummy = 0;
    UiMessage* msg = ui_msg_create(target, kAppMessage, reinterpret_cast<uintptr_t>(&dummy),
                                   keep_result);
    ASSERT_EQ(ui_send_msg(msg), TK_OK);
}

TEST_F(Dispatch, NewestFirstAndAlwaysCallAfterConsumption)
{
    struct Case {
        const char* what;
        UiHandler handlers[4];  // registered in this order (so run in the opposite one)
        int32_t always[4];
        const char* ran;
        int32_t result;
    };
    const Case cases[] = {
        {"none consumes", {h<1>, h<2>, h<3>, h<4>}, {0, 0, 0, 0}, "4321", 1},
        {"the newest consumes", {h<1>, h<2>, h<3>, h<4, true>}, {0, 0, 0, 0}, "4", 4},
        {"always-call runs after consumption, its result last",
         {h<1, false>, h<2>, h<3, true>, h<4>}, {1, 0, 0, 0}, "431", 1},
        {"an always-call handler consuming stops the plain ones",
         {h<1>, h<2>, h<3, true>, h<4>}, {0, 1, 1, 0}, "432", 2},
    };
    for (const Case& c : cases) {
        Widget* x = panel('x', &w->widget, {0, 0, 1, 1});
        for (int i = 0; i < 4; ++i)
            add(x, c.handlers[i], c.always[i]);
        EXPECT_EQ(registry_count(context->registry, x, kAppMessage), 4);
        g_ran.clear();
        send_keep_result(x);
        EXPECT_EQ(g_ran, c.ran) << c.what;
        EXPECT_EQ(g_result, c.result) << c.what;
        ASSERT_EQ(ui_widget_destroy(x), TK_OK);
        EXPECT_EQ(registry_count(context->registry, x, kAppMessage), 0);
    }
}

int32_t destroy_it(Widget* target, int32_t, uintptr_t, int32_t*)
{
    g_ran += 'D';
    EXPECT_EQ(ui_widget_destroy(target), TK_OK);
    return 0;
}

Widget* g_b = nullptr;

int32_t destroy_b(Widget*, int32_t, uintptr_t, int32_t*)
{
    g_ran += 'B';
    EXPECT_EQ(ui_widget_destroy(g_b), TK_OK);
    return 0;
}

TEST_F(Dispatch, DestroyingTheTargetEndsTheWalk)
{
    add(a, h<1>, 1);
    add(a, destroy_it);
    add(a, h<3>, 1);
    ASSERT_EQ(ui_send_msg(app_message(a)), TK_OK);
    // Even the always-call handler after the destruction does not run; the block is freed once.
    EXPECT_EQ(g_ran, "3D");
    EXPECT_EQ(g_freed, 1);
    EXPECT_EQ(ui_widget_child_count(&w->widget), 1);
}

TEST_F(Dispatch, AHandlerWhoseOwnTargetIsGoneIsSkipped)
{
    g_b = b;
    add(a, h<1>);
    add(a, h<2>, 0, b);  // called with b
    add(a, destroy_b);
    ASSERT_EQ(ui_send_msg(app_message(a)), TK_OK);
    EXPECT_EQ(g_ran, "B1");
}

int32_t register_more(Widget* target, int32_t, uintptr_t, int32_t*)
{
    g_ran += 'R';
    EXPECT_EQ(ui_register_handler(target, kAppMessage, nullptr, h<5>, 0), TK_OK);
    return 0;
}

int32_t send_nested(Widget* target, int32_t id, uintptr_t, int32_t*)
{
    g_ran += 'S';
    // A send inside a dispatch (the registry lock is re-entrant on the UI thread).
    if (id == kAppMessage) {
        EXPECT_EQ(ui_send_msg(ui_msg_create(target, kAppMessage + 1, 0, nullptr)), TK_OK);
    }
    return 0;
}

TEST_F(Dispatch, HandlersRegisterAndSendDuringDispatch)
{
    add(a, h<1>);
    ASSERT_EQ(ui_register_handler(a, kAppMessage + 1, nullptr, h<2>, 0), TK_OK);
    add(a, send_nested);
    add(a, register_more);
    ASSERT_EQ(ui_send_msg(ui_msg_create(a, kAppMessage, 0, nullptr)), TK_OK);
    // The new handler waits for the next message, where it runs first.
    EXPECT_EQ(g_ran, "RS21");
    g_ran.clear();
    ASSERT_EQ(ui_send_msg(ui_msg_create(a, kAppMessage, 0, nullptr)), TK_OK);
    EXPECT_EQ(g_ran, "5RS21");
}

TEST_F(Dispatch, PostedMessagesRunInOrderAndSkipDestroyedTargets)
{
    add(a, h<1>);
    add(b, h<2>);
    (void)null_host_pump(host);  // the "created" messages
    ASSERT_EQ(ui_post_msg(app_message(a)), TK_OK);
    ASSERT_EQ(ui_post_msg(app_message(b)), TK_OK);
    ASSERT_EQ(ui_post_msg(app_message(a)), TK_OK);
    ASSERT_EQ(ui_widget_destroy(b), TK_OK);
    EXPECT_EQ(null_host_pump(host), 3);
    EXPECT_EQ(g_ran, "11");
    EXPECT_EQ(g_freed, 3);

    // A new widget may reuse the freed record's address: the serial still tells them apart.
    Widget* again = panel('b', &w->widget, {5, 0, 10, 5});
    add(again, h<3>);
    ASSERT_EQ(ui_post_msg(app_message(again)), TK_OK);
    ASSERT_EQ(ui_widget_destroy(again), TK_OK);
    Widget* third = panel('c', &w->widget, {5, 0, 10, 5});
    add(third, h<4>);
    (void)null_host_pump(host);
    EXPECT_EQ(g_ran, "11");
}

TEST_F(Dispatch, RefusedMessagesAreFinished)
{
    // Sent without target.
    EXPECT_EQ(ui_send_msg(app_message(nullptr)), TK_NOT_DONE);
    EXPECT_EQ(g_freed, 1);
    // A full queue refuses the post; the block is freed at once.
    (void)null_host_pump(host);
    null_host_set_limit(host, 1);
    ASSERT_EQ(ui_post_msg(app_message(a)), TK_OK);
    EXPECT_EQ(ui_post_msg(app_message(a)), TK_NOT_DONE);
    EXPECT_EQ(g_freed, 2);
    // A closed host finishes what it still holds and refuses the rest.
    null_host_close(host);
    EXPECT_EQ(g_freed, 3);
    EXPECT_EQ(ui_post_msg(app_message(a)), TK_NOT_DONE);
    EXPECT_EQ(g_freed, 4);
    EXPECT_EQ(ui_post_msg(nullptr), TK_NOT_DONE);
    EXPECT_EQ(ui_send_msg(nullptr), TK_NOT_DONE);
    EXPECT_EQ(g_ran, "");
}

TEST_F(Dispatch, QuitEndsThePump)
{
    add(a, h<1>);
    (void)null_host_pump(host);
    ASSERT_EQ(ui_post_msg(app_message(a)), TK_OK);
    ASSERT_EQ(ui_post_quit(), TK_OK);
    ASSERT_EQ(ui_post_msg(app_message(a)), TK_OK);
    EXPECT_EQ(null_host_pump(host), 2);
    EXPECT_TRUE(null_host_quit_seen(host));
    EXPECT_EQ(null_host_queued(host), 1u);
    EXPECT_EQ(g_ran, "1");
    EXPECT_EQ(null_host_pump(host), 1);
    EXPECT_EQ(g_ran, "11");
}

TEST_F(Dispatch, EveryWidgetIsToldItWasCreated)
{
    Widget* c = panel('c', &w->widget, {0, 0, 1, 1});
    watch(c, {UI_MSG_CREATED});
    watch(a, {UI_MSG_CREATED});
    (void)log();
    (void)null_host_pump(host);
    EXPECT_EQ(log({".272"}), "a.272 c.272");
}

TEST_F(Dispatch, CompletionsRunOnceAndCanBeReplaced)
{
    UiMessage* msg = app_message(a);
    ASSERT_EQ(ui_msg_set_completion(msg, 1, ui_payload_free), TK_NOT_DONE);  // has one already
    ASSERT_EQ(ui_msg_run_completion(msg, 7), TK_OK);
    EXPECT_EQ(g_freed, 1);
    EXPECT_EQ(msg->param, 0u);
    uintptr_t triple = ui_payload_triple(1, 2, 3);
    ASSERT_NE(triple, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t*>(triple)[3], 0u);
    ASSERT_EQ(ui_msg_set_completion(msg, triple, count_and_free), TK_OK);
    ui_msg_finish(msg, 0);
    EXPECT_EQ(g_freed, 2);
    ui_msg_finish(nullptr, 0);
}

TEST(DispatchWithoutContext, PostsAndSendsAreRefusedWithoutLeaking)
{
    g_freed = 0;
    ASSERT_EQ(ui_context(), nullptr);
    EXPECT_EQ(ui_post_msg(app_message(nullptr)), TK_NOT_DONE);
    EXPECT_EQ(ui_send_msg(app_message(nullptr)), TK_NOT_DONE);
    EXPECT_EQ(g_freed, 2);
    EXPECT_EQ(ui_post_quit(), TK_NOT_DONE);
    EXPECT_EQ(ui_register_handler(nullptr, 1, nullptr, h<1>, 0), TK_NOT_DONE);
}

}  // namespace
