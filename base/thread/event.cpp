/*
 * Implements waitable events on eventfd counters: setting adds 1, and an auto-reset wait reads the
 * counter back to zero. The timed and untimed waits poll first and then, for auto-reset events,
 * try drain, going back to polling when another waiter took the signal. Handles are plain
 * integers, so copies name the same descriptor and just one of them may be closed. Conditions are
 * a thin layer that pairs such an event with a VzLock.
 */
#include "base/thread/event.h"

#include "base/memory/pool.h"
#include "platform/vz_errno.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace {

int32_t make_eventfd(VzEvent* out, bool manual)
{
    // Non-blocking, so that a waiter that loses the race for a signal gets false from drain
    // instead of hanging in read.
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        *out = VZ_NO_EVENT;
        return vz_errno_to_win32(errno);
    }
    *out = manual ? (fd | VZ_EVENT_MANUAL_BIT) : fd;
    return 0;
}

// Reads the counter to zero; true when it was non-zero.
bool drain(int fd)
{
    uint64_t value = 0;
    for (;;) {
        ssize_t n = read(fd, &value, sizeof value);
        if (n == static_cast<ssize_t>(sizeof value))
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        return false;
    }
}

// Waits until the descriptor is readable.
int32_t wait_readable(int fd)
{
    pollfd p = {fd, POLLIN, 0};
    for (;;) {
        int n = poll(&p, 1, -1);
        if (n > 0)
            return 0;
        if (n < 0 && errno != EINTR)
            return vz_errno_to_win32(errno);
    }
}

}  // namespace

int32_t vz_create_event(VzEvent* out)
{
    return make_eventfd(out, false);
}

int32_t vz_create_manual_event(VzEvent* word, VzEvent* copy)
{
    if (word == nullptr || copy == nullptr)
        return INVALID_ARGUMENT;
    int32_t rc = make_eventfd(word, true);
    *copy = *word;
    return rc;
}

int32_t vz_wait_event(const VzEvent* word)
{
    VzEvent event = *word;
    int fd = vz_event_fd(event);
    for (;;) {
        int32_t rc = wait_readable(fd);
        if (rc != 0)
            return rc;
        // Manual: seen set, nothing consumed. Auto: the read decides which waiter wins.
        if (vz_event_is_manual(event) || drain(fd))
            return 0;
    }
}

int32_t vz_wait_event_for(const VzEvent* word, int32_t timeout_ms)
{
    VzEvent event = *word;
    int fd = vz_event_fd(event);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Fixed once, so interruptions and lost races do not extend the wait: after 30 of 100 ms, the
    // next poll gets 70. The monotonic clock ignores changes to the wall time.
    int64_t deadline = now.tv_sec * 1000LL + now.tv_nsec / 1000000 + timeout_ms;
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        int64_t left = deadline - (now.tv_sec * 1000LL + now.tv_nsec / 1000000);
        // poll takes a negative timeout as no limit.
        if (left < 0)
            left = 0;
        pollfd p = {fd, POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno != EINTR)
            return vz_errno_to_win32(errno);
        if (n > 0 && (vz_event_is_manual(event) || drain(fd)))
            return 0;
        // A poll that times out with left above 0 leads to another pass, so the last look at the
        // event is a poll with no wait.
        if (n == 0 && left == 0)
            return VZ_WAIT_TIMEOUT;
    }
}

int32_t vz_set_event(const VzEvent* record)
{
    return vz_set_event_handle(*record);
}

int32_t vz_set_event_handle(VzEvent event)
{
    uint64_t one = 1;
    for (;;) {
        if (write(vz_event_fd(event), &one, sizeof one) == static_cast<ssize_t>(sizeof one))
            return 0;
        if (errno == EAGAIN)
            return 0;  // the counter is saturated: the event is set already
        if (errno != EINTR)
            return vz_errno_to_win32(errno);
    }
}

void vz_reset_event_handle(VzEvent event)
{
    drain(vz_event_fd(event));
}

int32_t vz_close_event_handle(VzEvent event)
{
    if (event < 0)
        return 0;
    return close(vz_event_fd(event)) == 0 ? 0 : vz_errno_to_win32(errno);
}

int32_t vz_close_event(VzEvent* word)
{
    // The word is cleared even if closing fails, so a second call does nothing and returns 0.
    int32_t rc = vz_close_event_handle(*word);
    *word = VZ_NO_EVENT;
    return rc;
}

bool vz_try_event(VzEvent event)
{
    int fd = vz_event_fd(event);
    if (vz_event_is_manual(event)) {
        // A zero timeout only looks; the counter is not read, so the event stays set.
        pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, 0) > 0 ? 1 : 0;
    }
    return drain(fd) ? 1 : 0;
}

int32_t vz_signal_event_holder(VzEvent* holder)
{
    if (holder == nullptr)
        return 0;
    return vz_set_event_handle(*holder) == 0 ? 0 : 1;
}

int32_t vz_free_event_holder(VzEvent* holder)
{
    if (holder == nullptr)
        return 0;
    vz_close_event_handle(*holder);
    ui_pool_free(holder);
    return 0;
}

int32_t vz_cond_init(VzCondition* cond)
{
    return vz_create_event(&cond->event);
}

int32_t vz_cond_destroy(VzCondition* cond)
{
    return vz_close_event(&cond->event);
}

int32_t vz_cond_signal(VzCondition* cond)
{
    return vz_set_event_handle(cond->event);
}

int32_t vz_cond_wait(VzCondition* cond, VzLock* lock)
{
    // A signal sent between the unlock and the wait is kept by the event. A signal left from
    // earlier also ends the wait at once, so the caller must recheck what it waits for.
    vz_unlock(lock);
    int32_t rc = vz_wait_event(&cond->event);
    vz_lock(lock);
    return rc;
}
