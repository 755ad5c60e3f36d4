#include "base/queue/queue.h"

#include "base/containers/node_slabs.h"

#include <algorithm>

static_assert(alignof(QueueNode) <= POOL_BACK_WORD && sizeof(QueueNode) >= sizeof(void*),
              "queue nodes come from 8-aligned pool blocks and slab objects");

namespace {

constexpr uint32_t kEngineNodes = 256;
constexpr uint16_t kChecksBeforeAction = 10;  // acts on the 12th consecutive check

void count_node(std::atomic<uint16_t>& counter)
{
    counter.store(static_cast<uint16_t>(counter.load(std::memory_order_relaxed) + 1), std::memory_order_release);
}

int32_t take_node(Queue* q, QueueNode** out)
{
    void* block = nullptr;
    int32_t rc = slab_or_pool_alloc(q->side, q->side->queue_slab, sizeof(QueueNode), &block);
    *out = static_cast<QueueNode*>(block);
    return rc;
}

// Takes a new node and links it in after `at`, counting it as added.
int32_t add_node_after(Queue* q, QueueNode* at, QueueNode** out)
{
    int32_t rc = take_node(q, out);
    if (rc != 0)
        return rc;
    QueueNode* node = *out;
    node->data = nullptr;
    node->next = at->next;
    at->next = node;
    // Released after the links: the other side may walk onto the node once it counts it.
    count_node(q->added);
    return 0;
}

void give_node(Queue* q, QueueNode* node)
{
    slab_or_pool_free(q->side, q->side->queue_slab, node);
}

uint16_t at_least_two(uint32_t n)
{
    return static_cast<uint16_t>(std::max<uint32_t>(2, n));
}

// Element count as the producer sees it: the consumer's pop count is read first, so a stale
// view of the node counters that follow can only make the queue look fuller.
int16_t count_for_producer(const Queue* q)
{
    uint16_t pops = q->pop_count.load(std::memory_order_acquire);
    return static_cast<int16_t>(q->push_count.load(std::memory_order_relaxed) - pops);
}

int16_t count_for_consumer(const Queue* q)
{
    uint16_t pushes = q->push_count.load(std::memory_order_acquire);
    return static_cast<int16_t>(pushes - q->pop_count.load(std::memory_order_relaxed));
}

void write_item(Queue* q, void* item)
{
    QueueNode* node = q->tail->next;
    node->data = item;
    q->tail = node;
    q->push_count.store(static_cast<uint16_t>(q->push_count.load(std::memory_order_relaxed) + 1),
                        std::memory_order_release);
}

// Takes the oldest item; may free the gap node. Returns false on an empty queue.
bool take_item(Queue* q, void** out, bool may_free)
{
    int16_t count = count_for_consumer(q);
    if (count <= 0)
        return false;
    QueueNode* gap = q->head->next;
    QueueNode* oldest = gap->next;
    *out = oldest->data;
    int16_t nodes = queue_nodes(q);
    if (may_free && (q->target < count || q->target < nodes)) {
        q->head->next = oldest;  // the taken node becomes the gap
        give_node(q, gap);
        count_node(q->removed);
    } else {
        q->head = gap;
    }
    // Last: the producer may reuse the old head (or count on the freed node) only after this.
    q->pop_count.store(static_cast<uint16_t>(q->pop_count.load(std::memory_order_relaxed) + 1),
                       std::memory_order_release);
    return true;
}

}  // namespace

int32_t queue_pool_init()
{
    MemSide* side = mem_engine_side();
    return node_slab_init(side, &side->queue_slab, sizeof(QueueNode), kEngineNodes);
}

int32_t queue_pool_uninit()
{
    MemSide* side = mem_engine_side();
    return node_slab_uninit(side, &side->queue_slab);
}

int32_t queue_init_on(Queue* q, uint16_t n, MemSide* side)
{
    q->head = nullptr;
    q->tail = nullptr;
    q->push_count.store(0, std::memory_order_relaxed);
    q->pop_count.store(0, std::memory_order_relaxed);
    q->added.store(0, std::memory_order_relaxed);
    q->removed.store(0, std::memory_order_relaxed);
    q->target = at_least_two(n);
    q->idle_checks = 0;
    q->full_checks = 0;
    q->side = side;
    QueueNode* a = nullptr;
    QueueNode* b = nullptr;
    int32_t rc = take_node(q, &a);
    if (rc == 0)
        rc = take_node(q, &b);
    if (rc != 0) {
        if (a != nullptr)
            give_node(q, a);
        return rc;
    }
    // Empty: the gap after the head is also the tail.
    a->data = nullptr;
    b->data = nullptr;
    a->next = b;
    b->next = a;
    q->head = a;
    q->tail = b;
    return 0;
}

int32_t queue_init(Queue* q, uint16_t n)
{
    return queue_init_on(q, n, mem_engine_side());
}

int32_t ui_queue_init(Queue* q, uint16_t n)
{
    return queue_init_on(q, n, mem_ui_side());
}

int16_t queue_count(const Queue* q)
{
    return static_cast<int16_t>(q->push_count.load(std::memory_order_acquire) -
                                q->pop_count.load(std::memory_order_acquire));
}

int16_t queue_nodes(const Queue* q)
{
    return static_cast<int16_t>(q->added.load(std::memory_order_acquire) -
                                q->removed.load(std::memory_order_acquire));
}

int32_t queue_reserve(Queue* q, uint16_t n)
{
    uint16_t want = std::min(at_least_two(n), QUEUE_MAX_NODES);
    while (queue_nodes(q) < static_cast<int32_t>(want)) {
        // The new node goes after the head and becomes the head; the old head joins the free
        // nodes behind the tail.
        QueueNode* node = nullptr;
        int32_t rc = add_node_after(q, q->head, &node);
        if (rc != 0)
            return rc;
        q->head = node;
    }
    q->target = want;
    return 0;
}

int32_t queue_push(Queue* q, void* item)
{
    int16_t count = count_for_producer(q);
    if (count >= queue_nodes(q))
        return QUEUE_NO_ROOM;
    write_item(q, item);
    return 0;
}

int32_t queue_push_grow(Queue* q, void* item)
{
    int16_t count = count_for_producer(q);
    int16_t nodes = queue_nodes(q);
    if (count >= nodes) {
        // Beyond this the 16-bit counts would no longer tell full from empty.
        if (nodes >= static_cast<int16_t>(QUEUE_MAX_NODES))
            return QUEUE_NO_ROOM;
        QueueNode* node = nullptr;
        int32_t rc = add_node_after(q, q->tail, &node);
        if (rc != 0)
            return rc;
    }
    write_item(q, item);
    return 0;
}

void queue_pop(Queue* q, void** out)
{
    *out = nullptr;
    take_item(q, out, true);
}

void queue_pop_keep(Queue* q, void** out)
{
    *out = nullptr;
    take_item(q, out, false);
}

int32_t queue_check_grow(Queue* q)
{
    int32_t count = count_for_consumer(q);
    int32_t nodes = queue_nodes(q);
    if (nodes != 0 && count < nodes - 1) {
        q->full_checks = 0;
        if (2 * count < nodes) {
            if (q->idle_checks++ > kChecksBeforeAction) {
                q->target = at_least_two(static_cast<uint32_t>(nodes / 2));
                q->idle_checks = 0;
            }
        } else {
            q->idle_checks = 0;
        }
        return 0;
    }
    q->idle_checks = 0;
    if (q->full_checks++ > kChecksBeforeAction) {
        q->full_checks = 0;
        uint32_t grown = std::max<uint32_t>(static_cast<uint32_t>(nodes) * 3 / 2, static_cast<uint32_t>(nodes) + 1);
        return queue_reserve(q, static_cast<uint16_t>(std::min<uint32_t>(grown, QUEUE_MAX_NODES)));
    }
    return 0;
}

void queue_check_shrink(Queue* q)
{
    int32_t count = count_for_producer(q);
    int32_t nodes = queue_nodes(q);
    if (2 * count < nodes) {
        if (q->idle_checks++ > kChecksBeforeAction) {
            q->target = at_least_two(static_cast<uint32_t>(nodes / 2));
            q->idle_checks = 0;
            queue_shrink(q);
        }
    } else {
        q->idle_checks = 0;
    }
}

void queue_shrink(Queue* q)
{
    int32_t keep = std::max<int32_t>(q->target, count_for_producer(q));
    for (int32_t nodes = queue_nodes(q); nodes > keep; --nodes) {
        QueueNode* node = q->tail->next;
        q->tail->next = node->next;
        give_node(q, node);
        count_node(q->removed);
    }
}

void queue_uninit(Queue* q)
{
    if (q->head == nullptr)
        return;
    QueueNode* node = q->head->next;
    while (node != q->head) {
        QueueNode* next = node->next;
        give_node(q, node);
        node = next;
    }
    give_node(q, q->head);
    q->head = nullptr;
    q->tail = nullptr;
}
