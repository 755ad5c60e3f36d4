/*
 * Keeps three parallel arrays, one slot per watched handle, so that poll() runs straight over the
 * pollfd array while interest, results and user words sit at the same index. A caller adds
 * handles, calls selector_wait, then walks selector_next_ready from a cursor of -1; that step
 * turns raw poll results into the ready mask and error which the query functions read. Removal
 * moves the last slot into the gap, so an index kept from before a removal may no longer name the
 * same handle.
 */
#include "base/thread/selector.h"

#include "base/memory/pool.h"
#include "platform/vz_errno.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace {

void clear_entry(EventSelector* s, int32_t i)
{
    s->entries[i] = SelectorEntry{-1, 0, 0, 0, false, false};
    s->events[i] = pollfd{-1, 0, 0};
    s->user_data[i] = 0;
}

int32_t find_handle(const EventSelector* s, int handle)
{
    for (int32_t i = 0; i < s->count; ++i)
        if (s->entries[i].handle == handle)
            return i;
    return -1;
}

// Both flags (3) give 0x29 | 0x32 = 0x3B. No flag gives 0, which still leaves the peer's close
// watched through poll_events_of.
uint16_t interest_of(uint32_t flags)
{
    uint16_t mask = 0;
    if (flags & SELECTOR_WANT_READ)
        mask |= SELECTOR_READ_INTEREST;
    if (flags & SELECTOR_WANT_WRITE)
        mask |= SELECTOR_WRITE_INTEREST;
    return mask;
}

short poll_events_of(uint16_t interest)
{
    // The close event (0x20) is in both masks: the peer's close is always watched.
    short events = POLLRDHUP;
    // 0x09 is the read and accept bits, 0x12 below the write and connect bits. Testing the whole
    // interest masks would not tell them apart, since both contain 0x20.
    if (interest & 0x09)
        events |= POLLIN;
    if (interest & 0x12)
        events |= POLLOUT;
    return events;
}

// -1 stands for a failed lookup, with the reason left in errno; callers that compare with 1 or
// SOCK_STREAM then take the answer as no.
int socket_option(int socket, int option)
{
    int value = 0;
    socklen_t len = sizeof value;
    if (getsockopt(socket, SOL_SOCKET, option, &value, &len) != 0)
        return -1;
    return value;
}

// A stream socket that is neither listening nor connected has a connect to finish.
bool connect_pending(int socket)
{
    if (socket_option(socket, SO_TYPE) != SOCK_STREAM || socket_option(socket, SO_ACCEPTCONN) == 1)
        return false;
    sockaddr_storage peer;
    socklen_t len = sizeof peer;
    return getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &len) != 0 && errno == ENOTCONN;
}

int32_t append(EventSelector* s, int handle, int fd, uint16_t interest, uintptr_t user_data)
{
    // A full selector is reported before a duplicate, so adding a present handle to a full one
    // gives NO_ROOM_OF_POLL.
    if (s->count >= s->capacity)
        return NO_ROOM_OF_POLL;
    if (find_handle(s, handle) >= 0)
        return BAD_POLL_ARUMENT;
    int32_t i = s->count;
    s->entries[i] = SelectorEntry{handle, 0, interest, 0, false, false};
    // 1023 also contains the write bits, so poll_events_of would ask for POLLOUT on a plain event;
    // it gets POLLIN alone.
    s->events[i] = pollfd{fd, interest == SELECTOR_PLAIN_EVENT ? static_cast<short>(POLLIN) : poll_events_of(interest), 0};
    s->user_data[i] = user_data;
    s->count = i + 1;
    s->highest = i;
    return 0;
}

// An explicit index wins and the handle is then ignored; the handle counts only for index -1. Any
// index outside 0 .. count - 1 comes back as -1.
int32_t resolve_index(const EventSelector* s, int32_t index, int handle)
{
    if (index == -1)
        return find_handle(s, handle);
    return index >= 0 && index < s->count ? index : -1;
}

// The lowest index from `from` on that the last poll() found ready. Reporting an auto-reset
// event consumes it; when another waiter took it first the entry is not ready after all.
int32_t first_ready(EventSelector* s, int32_t from)
{
    for (int32_t i = from; i < s->count; ++i) {
        if (s->events[i].revents == 0)
            continue;
        VzEvent handle = s->entries[i].handle;
        // A manual event skips the try and stays set. For an auto-reset event the try is what
        // consumes it, so this function must run only once per entry that is to be reported.
        if (s->entries[i].interest == SELECTOR_PLAIN_EVENT && !vz_event_is_manual(handle) &&
            vz_try_event(handle) == 0) {
            s->events[i].revents = 0;
            continue;
        }
        return i;
    }
    return -1;
}

// Fills an entry's ready mask and error from what the last poll() reported for it.
void examine(EventSelector* s, int32_t i)
{
    SelectorEntry& e = s->entries[i];
    short revents = s->events[i].revents;
    // Spent here, so that another walk over the same poll() results passes this entry by.
    s->events[i].revents = 0;
    e.error = 0;
    if (e.interest == SELECTOR_PLAIN_EVENT) {
        e.ready = SELECTOR_READY_EVENT;
        return;
    }
    e.ready = 0;
    if (revents & POLLNVAL) {
        e.error = vz_errno_to_wsa(EBADF);
        return;
    }
    if (revents & POLLERR) {
        // Reading SO_ERROR also clears it in the socket, so the entry's error is the only copy
        // afterwards. A negative result means that the lookup itself failed, and errno is reported
        // instead.
        int err = socket_option(e.handle, SO_ERROR);
        if (err != 0) {
            e.error = vz_errno_to_wsa(err < 0 ? errno : err);
            return;
        }
    }
    bool closed = (revents & (POLLRDHUP | POLLHUP)) != 0;
    if (revents & POLLIN) {
        if (e.listening) {
            e.ready |= SELECTOR_READY_ACCEPT;
        } else {
            int pending = 0;
            // At the peer's close the socket stays readable; with no byte left that is no read.
            if (!closed || (ioctl(e.handle, FIONREAD, &pending) == 0 && pending > 0))
                e.ready |= SELECTOR_READY_READ;
        }
    }
    if (revents & POLLOUT) {
        e.ready |= SELECTOR_READY_WRITE;
        if (e.connecting) {
            e.ready |= SELECTOR_READY_CONNECT;
            e.connecting = false;
        }
    }
    // POLLIN with POLLRDHUP and 0 bytes pending leaves ready at 0 and gives SOCKET_CLOSED; with 10
    // bytes pending the entry is readable and the error stays 0.
    if (e.ready == 0 && closed)
        e.error = SOCKET_CLOSED;
}

}  // namespace

int32_t selector_create(int32_t n, EventSelector** out)
{
    *out = nullptr;
    if (n > SELECTOR_MAX_ENTRIES)
        return NO_ROOM_OF_POLL;
    if (n < 1)
        return INVALID_ARGUMENT;
    void* record = nullptr;
    void* entries = nullptr;
    void* events = nullptr;
    void* user = nullptr;
    int32_t rc = pool_alloc(sizeof(EventSelector), &record);
    if (rc == 0)
        rc = pool_alloc(sizeof(SelectorEntry) * static_cast<size_t>(n), &entries);
    if (rc == 0)
        rc = pool_alloc(sizeof(pollfd) * static_cast<size_t>(n), &events);
    if (rc == 0)
        rc = pool_alloc(sizeof(uintptr_t) * static_cast<size_t>(n), &user);
    // Allocation stops at the first failure, so the pointers after it are still null here, and the
    // caller's pointer stays null too.
    if (rc != 0) {
        pool_free(user);
        pool_free(events);
        pool_free(entries);
        pool_free(record);
        return rc;
    }
    auto* s = static_cast<EventSelector*>(record);
    s->capacity = n;
    s->count = 0;
    s->highest = -1;
    s->ready_cursor = -1;
    s->entries = static_cast<SelectorEntry*>(entries);
    s->events = static_cast<pollfd*>(events);
    s->user_data = static_cast<uintptr_t*>(user);
    for (int32_t i = 0; i < n; ++i)
        clear_entry(s, i);
    *out = s;
    return 0;
}

void selector_destroy(EventSelector* s)
{
    if (s == nullptr)
        return;
    pool_free(s->user_data);
    pool_free(s->events);
    pool_free(s->entries);
    pool_free(s);
}

int32_t vz_create_selector(EventSelector** out)
{
    return selector_create(SELECTOR_MAX_ENTRIES, out);
}

int32_t vz_destroy_selector(EventSelector* s)
{
    selector_destroy(s);
    return 0;
}

bool selector_is_full(const EventSelector* s)
{
    return s->count >= s->capacity ? 1 : 0;
}

int32_t selector_add_socket(EventSelector* s, int socket, uint32_t flags, uintptr_t user_data)
{
    // Checked here as well as in append, so that a refused socket is not switched to non-blocking
    // mode.
    if (s->count >= s->capacity)
        return NO_ROOM_OF_POLL;
    if (find_handle(s, socket) >= 0)
        return BAD_POLL_ARUMENT;
    int fl = fcntl(socket, F_GETFL);
    if (fl < 0 || fcntl(socket, F_SETFL, fl | O_NONBLOCK) != 0)
        return vz_errno_to_wsa(errno);
    int32_t rc = append(s, socket, socket, interest_of(flags), user_data);
    if (rc == 0) {
        SelectorEntry& e = s->entries[s->count - 1];
        e.listening = socket_option(socket, SO_ACCEPTCONN) == 1;
        e.connecting = connect_pending(socket);
    }
    return rc;
}

int32_t selector_add_event(EventSelector* s, VzEvent event, uintptr_t user_data)
{
    return append(s, event, vz_event_fd(event), SELECTOR_PLAIN_EVENT, user_data);
}

int32_t vz_selector_add_event(EventSelector* s, VzEvent event)
{
    return selector_add_event(s, event, static_cast<uintptr_t>(event));
}

// The listening and connecting marks stay as they were set at the add, so a socket added for
// reading alone and later switched to writing still reports its finished connect once.
int32_t selector_modify_socket(EventSelector* s, int32_t index, int socket, uint32_t flags, uintptr_t user_data)
{
    int32_t i = resolve_index(s, index, socket);
    if (i < 0)
        return BAD_POLL_ARUMENT;
    SelectorEntry& e = s->entries[i];
    e.interest = interest_of(flags);
    e.ready = 0;
    s->events[i].events = poll_events_of(e.interest);
    s->user_data[i] = user_data;
    return 0;
}

int32_t selector_remove(EventSelector* s, int32_t index, int handle)
{
    int32_t i = resolve_index(s, index, handle);
    if (i < 0)
        return BAD_POLL_ARUMENT;
    int32_t last = s->count - 1;
    // With 5 entries, removing index 1 moves entry 4 to index 1 and leaves a count of 4. The
    // pending poll result moves along with its entry.
    if (i != last) {
        s->entries[i] = s->entries[last];
        s->events[i] = s->events[last];
        s->user_data[i] = s->user_data[last];
    }
    clear_entry(s, last);
    s->count = last;
    s->highest = last - 1;
    // The recorded index must follow the move: it is dropped if its own entry went, and renamed if
    // it pointed at the last one.
    if (s->ready_cursor == i)
        s->ready_cursor = -1;
    else if (s->ready_cursor == last)
        s->ready_cursor = i;
    return 0;
}

int32_t selector_find(const EventSelector* s, int handle)
{
    return find_handle(s, handle);
}

bool selector_wait(EventSelector* s, int32_t timeout_ms)
{
    s->ready_cursor = -1;
    if (s->count == 0)
        return false;
    for (;;) {
        int n = poll(s->events, static_cast<nfds_t>(s->count), timeout_ms < 0 ? -1 : timeout_ms);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // Nothing is left when the wake came only from auto-reset events that other waiters took
        // first; the loop then polls again.
        int32_t i = first_ready(s, 0);
        if (i >= 0) {
            s->ready_cursor = i;
            return true;
        }
    }
}

int32_t selector_next_ready(EventSelector* s, int32_t* cursor)
{
    int32_t i = -1;
    // The recorded entry is taken without another first_ready, which would try to consume its
    // auto-reset event a second time. It is handed out once: a second call with -1 finds nothing
    // until the next wait.
    if (*cursor == -1) {
        i = s->ready_cursor;
    } else {
        i = first_ready(s, *cursor + 1);
    }
    if (i < 0 || i >= s->count)
        return NOT_FOUND_POLL_EVENT;
    if (i == s->ready_cursor)
        s->ready_cursor = -1;
    examine(s, i);
    *cursor = i;
    return 0;
}

// The index is not range-checked here or in the queries below; use one that selector_next_ready
// has just returned.
bool selector_has_error(const EventSelector* s, int32_t index)
{
    return s->entries[index].error != 0 ? 1 : 0;
}

int32_t selector_get_error(const EventSelector* s, int32_t index)
{
    return s->entries[index].error;
}

bool selector_is_readable(const EventSelector* s, int32_t index)
{
    return s->entries[index].ready & (SELECTOR_READY_READ | SELECTOR_READY_ACCEPT);
}

bool selector_is_writable(const EventSelector* s, int32_t index)
{
    return s->entries[index].ready & (SELECTOR_READY_WRITE | SELECTOR_READY_CONNECT);
}

void selector_get_user_data(const EventSelector* s, int32_t index, uintptr_t* out)
{
    *out = s->user_data[index];
}

// The result is 0 either way, so a caller that must tell a time-out from a report has to preset
// the output word.
int32_t vz_selector_wait(EventSelector* s, int32_t n, uintptr_t* out, int32_t timeout_ms)
{
    if (selector_wait(s, timeout_ms) == 0 || n < 1)
        return 0;
    int32_t cursor = -1;
    if (selector_next_ready(s, &cursor) == 0)
        selector_get_user_data(s, cursor, out);
    return 0;
}
