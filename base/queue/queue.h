// Queue: a first-in first-out queue of pointers in a ring of linked nodes that grows and shrinks
// with use. One producer thread and one consumer thread use it without a lock: each moves only
// its own end and its own counters.
//
// Ring: head -> gap -> oldest ... newest (= tail) -> free nodes -> back to head. The ring holds
// N + 2 nodes, N = added - removed being the room in elements; the element count is
// push count - pop count. All four counters are 16-bit and wrap; their differences are read as
// signed 16-bit numbers.
//
// Sizing belongs to one side per queue:
//   producer-sized (a worker's request queue): push with queue_push_grow, then queue_check_shrink;
//     the consumer takes items with queue_pop_keep and never changes a node;
//   consumer-sized (completion and notice queues): push with the bounded queue_push
//     (QUEUE_NO_ROOM when full); the consumer pops with queue_pop and runs queue_check_grow after
//     each pop.
// The counters are 16-bit, so a ring never holds more than QUEUE_MAX_NODES counted nodes: a
// push that would need more is refused with QUEUE_NO_ROOM like a bounded push.
//
// A ring that stays near full for more than ten checks grows by half; one that stays below half
// use for more than ten checks gets a target of half its size (never below 2).
#pragma once

#include "base/memory/pool.h"
#include "base/queue/queue_status.h"

#include <atomic>
#include <cstdint>

constexpr uint16_t QUEUE_MAX_NODES = 0x7FFF;

struct QueueNode {
    void* data;
    QueueNode* next;
};

struct Queue {
    QueueNode* head;                   // consumer's: two places before the oldest element
    QueueNode* tail;                   // producer's: the newest element's node
    std::atomic<uint16_t> push_count;  // written by the producer
    std::atomic<uint16_t> pop_count;   // written by the consumer
    std::atomic<uint16_t> added;       // nodes added since init (sizing side)
    std::atomic<uint16_t> removed;     // nodes removed since init (sizing side)
    uint16_t target;                   // T: the node number the sizing side aims for
    uint16_t idle_checks;
    uint16_t full_checks;
    MemSide* side;                     // where the nodes come from
};

// Queue-node slab of the engine side (256 nodes). The UI side's queues take nodes from its pool.
[[nodiscard]] int32_t queue_pool_init();
int32_t queue_pool_uninit();

// Clears the header, sets T = max(2, n) and makes the two-node ring: no room until it grows or
// is reserved. OUT_OF_MEMORY when the nodes cannot be taken.
[[nodiscard]] int32_t queue_init(Queue* queue, uint16_t n);     // engine-side nodes
[[nodiscard]] int32_t ui_queue_init(Queue* queue, uint16_t n);  // UI-side nodes
[[nodiscard]] int32_t queue_init_on(Queue* queue, uint16_t n, MemSide* side);
// Consumer side: adds nodes until N reaches max(2, n) (at most QUEUE_MAX_NODES) and sets T to
// that number.
[[nodiscard]] int32_t queue_reserve(Queue* queue, uint16_t n);
// Producer side: QUEUE_NO_ROOM when the element count has reached N.
[[nodiscard]] int32_t queue_push(Queue* queue, void* item);
// Producer side: when full, first adds a node after the tail; fails only when no node can be
// taken (OUT_OF_MEMORY) or the ring has QUEUE_MAX_NODES nodes already (QUEUE_NO_ROOM).
[[nodiscard]] int32_t queue_push_grow(Queue* queue, void* item);
// Consumer side: the oldest item, or null when empty. When T is below the element count or
// below N, the gap node is freed (the ring shrinks by one); otherwise the head moves on.
void queue_pop(Queue* queue, void** out);
// As queue_pop but never frees a node (consumer of a producer-sized queue).
void queue_pop_keep(Queue* queue, void** out);
// Consumer side, after a pop, on consumer-sized queues.
[[nodiscard]] int32_t queue_check_grow(Queue* queue);
// Producer side, after a push, on producer-sized queues.
void queue_check_shrink(Queue* queue);
// Producer side: frees free nodes after the tail until N is down to max(T, element count).
void queue_shrink(Queue* queue);
// Frees every node of the ring (the items are not freed).
void queue_uninit(Queue* queue);

// Element count and counted nodes, as each side reads them.
int16_t queue_count(const Queue* queue);
int16_t queue_nodes(const Queue* queue);
