/*
 * Tests auto-reset and manual-reset events, event holders allocated from the UI pool, and UI
 * locks. vz_try_event shows the state without blocking: 1 when the event is set, 0 when not. A
 * wait uses up the set of an auto-reset event but not of a manual one.
 */
#include "base/thread/event.h"
#include "tests/base/support/pools.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

KV_BASE_POOLS_ENVIRONMENT();

TEST(Event, AutoResetReleasesOneWaitAndRemembersASetWithNoWaiter)
{
    VzEvent e = VZ_NO_EVENT;
    ASSERT_EQ(vz_create_event(&e), 0);
    EXPECT_FALSE(vz_event_is_manual(e));
    EXPECT_EQ(vz_try_event(e), 0);  // starts unsignalled
    // Two sets before a wait count as one.
    ASSERT_EQ(vz_set_event_handle(e), 0);
    ASSERT_EQ(vz_set_event(&e), 0);
    ASSERT_EQ(vz_wait_event(&e), 0);  // returns at once: the set was kept
    EXPECT_EQ(vz_try_event(e), 0);
    ASSERT_EQ(vz_close_event(&e), 0);
    EXPECT_EQ(e, VZ_NO_EVENT);
}

TEST(Event, ManualResetStaysSetUntilReset)
{
    VzEvent word = VZ_NO_EVENT;
    VzEvent copy = VZ_NO_EVENT;
    EXPECT_EQ(vz_create_manual_event(nullptr, &copy), INVALID_ARGUMENT);
    EXPECT_EQ(vz_create_manual_event(&word, nullptr), INVALID_ARGUMENT);
    // Both variables receive the same handle, so one close at the end is enough for the two.
    ASSERT_EQ(vz_create_manual_event(&word, &copy), 0);
    EXPECT_EQ(word, copy);
    EXPECT_TRUE(vz_event_is_manual(word));
    EXPECT_EQ(vz_try_event(word), 0);
    ASSERT_EQ(vz_set_event_handle(word), 0);
    ASSERT_EQ(vz_wait_event(&word), 0);
    ASSERT_EQ(vz_wait_event(&copy), 0);  // waits never consume
    EXPECT_EQ(vz_try_event(word), 1);
    vz_reset_event_handle(word);
    EXPECT_EQ(vz_try_event(word), 0);
    ASSERT_EQ(vz_close_event_handle(word), 0);
}

TEST(Event, HoldersOfTheUiSide)
{
    EXPECT_EQ(vz_signal_event_holder(nullptr), 0);
    EXPECT_EQ(vz_free_event_holder(nullptr), 0);
    void* block = nullptr;
    ASSERT_EQ(ui_pool_alloc(sizeof(VzEvent), &block), 0);
    auto* holder = static_cast<VzEvent*>(block);
    ASSERT_EQ(vz_create_event(holder), 0);
    EXPECT_EQ(vz_signal_event_holder(holder), 0);
    EXPECT_EQ(vz_try_event(*holder), 1);
    // The number is read before the holder is freed, since afterwards its memory must not be
    // touched; F_GETFD then fails because the descriptor is closed.
    int fd = vz_event_fd(*holder);
    EXPECT_EQ(vz_free_event_holder(holder), 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed

    VzEvent closed = VZ_NO_EVENT;
    ASSERT_EQ(vz_create_event(&closed), 0);
    // The event is closed before it is signalled, so the set fails and the result is 1, where a
    // null holder gives 0.
    vz_close_event_handle(closed);
    EXPECT_EQ(vz_signal_event_holder(&closed), 1);  // setting failed
}

TEST(Lock, UiLocksComeFromTheUiPoolAndNullIsIgnored)
{
    vz_enter_lock(nullptr);
    vz_leave_lock(nullptr);
    vz_destroy_lock(nullptr);
    VzLock* lock = vz_create_lock();
    ASSERT_NE(lock, nullptr);
    EXPECT_TRUE(test_in_pool(mem_ui_side(), lock));
    vz_enter_lock(lock);
    // A lock that was not re-entrant would block this thread here; each enter needs its own leave.
    vz_enter_lock(lock);  // re-entrant
    vz_leave_lock(lock);
    vz_leave_lock(lock);
    vz_destroy_lock(lock);
}
