// EventSelector: lets one thread wait on up to 64 sockets and events at once (poll()).
//
// Entries are dense (0 .. count - 1); a wait reports the lowest ready index. Socket entries wait
// for reading (read interest) and/or writing (write interest) and always for a peer's close;
// plain entries wait for an event to be set (an auto-reset event is consumed by the wait that
// reports it). A selector belongs to its waiting thread and takes no lock.
//
// Examining a reported socket entry (selector_next_ready) gives its ready mask and error:
//   connection to accept: 8 (listening socket); readable: 1; writable: 2, plus 0x10 the first
//   time after a connect was pending;
//   the socket's pending error (SO_ERROR, as a Winsock number) as the entry's error, with no
//   ready bits;
//   a peer's close with no data left to read and no other event: error SOCKET_CLOSED.
#pragma once

#include "base/thread/event.h"
#include "base/thread/thread_status.h"

#include <poll.h>

#include <cstdint>

constexpr int32_t SELECTOR_MAX_ENTRIES = 64;

// Interest masks.
constexpr uint16_t SELECTOR_READ_INTEREST = 0x29;   // read, accept, close
constexpr uint16_t SELECTOR_WRITE_INTEREST = 0x32;  // write, connect, close
constexpr uint16_t SELECTOR_PLAIN_EVENT = 1023;     // a plain event entry
// Interest flags of selector_add_socket and selector_modify_socket.
constexpr uint32_t SELECTOR_WANT_READ = 1;
constexpr uint32_t SELECTOR_WANT_WRITE = 2;
// Ready mask bits.
constexpr uint16_t SELECTOR_READY_READ = 1;
constexpr uint16_t SELECTOR_READY_WRITE = 2;
constexpr uint16_t SELECTOR_READY_ACCEPT = 8;
constexpr uint16_t SELECTOR_READY_CONNECT = 0x10;
constexpr uint16_t SELECTOR_READY_EVENT = 1023;

struct SelectorEntry {
    int32_t handle;     // socket or event handle; -1 when free
    int32_t error;      // 0 none
    uint16_t interest;  // interest mask
    uint16_t ready;     // ready mask of the last examination
    bool listening;     // a listening socket: readable means a connection to accept
    bool connecting;    // no peer yet when added: the first writable report is a finished connect
};

struct EventSelector {
    int32_t capacity;          // at most 64
    int32_t count;             // entries in use
    int32_t highest;           // count - 1, -1 when empty
    int32_t ready_cursor;      // index the last wait reported, -1 none
    SelectorEntry* entries;
    pollfd* events;            // what poll() waits on, one per entry
    uintptr_t* user_data;      // one word per entry
};

// NO_ROOM_OF_POLL for n above 64; the record and its arrays come from the engine-side pool.
[[nodiscard]] int32_t selector_create(int32_t n, EventSelector** out);
void selector_destroy(EventSelector* selector);
[[nodiscard]] int32_t vz_create_selector(EventSelector** out);  // room for 64
[[nodiscard]] int32_t vz_destroy_selector(EventSelector* selector);

// True when every entry is used.
bool selector_is_full(const EventSelector* selector);
// flags: SELECTOR_WANT_READ and/or SELECTOR_WANT_WRITE. Puts the socket into non-blocking mode.
// NO_ROOM_OF_POLL when full, BAD_POLL_ARUMENT when the socket is present.
[[nodiscard]] int32_t selector_add_socket(EventSelector* selector, int socket, uint32_t flags,
                                          uintptr_t user_data);
// NO_ROOM_OF_POLL when full, BAD_POLL_ARUMENT when the event is present.
[[nodiscard]] int32_t selector_add_event(EventSelector* selector, VzEvent event,
                                         uintptr_t user_data);
// A plain entry whose user data is the event handle itself.
[[nodiscard]] int32_t vz_selector_add_event(EventSelector* selector, VzEvent event);
// index -1: found by handle (BAD_POLL_ARUMENT when absent). Replaces interest and user data, clears
// the ready mask.
[[nodiscard]] int32_t selector_modify_socket(EventSelector* selector, int32_t index, int socket,
                                             uint32_t flags, uintptr_t user_data);
// index -1: found by handle (BAD_POLL_ARUMENT when absent). The last entry moves into the freed
// place.
[[nodiscard]] int32_t selector_remove(EventSelector* selector, int32_t index, int handle);

// Index of the entry for a socket or event handle; -1 when absent.
[[nodiscard]] int32_t selector_find(const EventSelector* selector, int handle);

// Waits up to timeout_ms (-1: for ever) for any entry: true with the lowest ready index
// recorded, false on time-out or failure.
bool selector_wait(EventSelector* selector, int32_t timeout_ms);
// *cursor -1: examines the entry the last wait reported; otherwise the next entry after *cursor
// that the last wait found ready. Sets *cursor to it. NOT_FOUND_POLL_EVENT when there is none.
[[nodiscard]] int32_t selector_next_ready(EventSelector* selector, int32_t* cursor);

bool selector_has_error(const EventSelector* selector, int32_t index);
[[nodiscard]] int32_t selector_get_error(const EventSelector* selector, int32_t index);
bool selector_is_readable(const EventSelector* selector,
                          int32_t index);  // ready & 9
bool selector_is_writable(const EventSelector* selector,
                          int32_t index);  // ready & 0x12
void selector_get_user_data(const EventSelector* selector, int32_t index, uintptr_t* out);

// selector_wait, then at most one selector_next_ready whose user data goes to out[0] (n only
// bounds the count). 0 also on time-out, leaving out untouched.
[[nodiscard]] int32_t vz_selector_wait(EventSelector* selector, int32_t n, uintptr_t* out,
                                       int32_t timeout_ms);
