/*
 * Turns a time-out into a slot and a count of full turns, and hands messages back once enough
 * ticks have been counted. Ticks are counted only by asyn_timer_update_clock; asyn_timer_add calls
 * it itself, while asyn_timer_expire spends what is already counted, so a loop must update the
 * clock before it expires. Adding, removing and expiring all edit the same bucket chains, and each
 * must keep the relative count of the bucket behind a change correct. The last two functions run
 * one static wheel through the same set-up and tear-down.
 */
#include "base/loop/timer_wheel.h"

#include "base/loop/asyn_msg.h"
#include "platform/sim_device.h"

namespace {

// A clock difference above this is a clock that went backwards.
constexpr uint32_t kBackwardsAbove = 0x80000000u;

// The message goes in before the bucket is linked, so no chain gains an empty bucket;
// asyn_timer_next_due relies on that. The caller links the bucket and corrects the count behind
// it.
int32_t bucket_new(TimerWheel* wheel, uint32_t revolutions, AsynMsg* msg, TimerBucket** out)
{
    void* object = nullptr;
    int32_t rc = slab_or_pool_alloc(wheel->side, wheel->bucket_slab, sizeof(TimerBucket), &object);
    if (rc != 0)
        return rc;
    auto* bucket = static_cast<TimerBucket*>(object);
    bucket->revolutions = revolutions;
    bucket->next = nullptr;
    list_init_on(&bucket->msgs, wheel->side);
    rc = list_push_back(&bucket->msgs, msg);
    if (rc != 0) {
        slab_or_pool_free(wheel->side, wheel->bucket_slab, bucket);
        return rc;
    }
    *out = bucket;
    return 0;
}

void bucket_free(TimerWheel* wheel, TimerBucket* bucket)
{
    // The list head lies inside the bucket, so its nodes must go before the bucket's memory does.
    list_clear(&bucket->msgs);
    slab_or_pool_free(wheel->side, wheel->bucket_slab, bucket);
}

bool remove_from_list(List* list, const AsynMsg* given, TimerMatch match, AsynMsg** found)
{
    for (ListNode* n = list_first(list); n != list_end(list); n = n->next) {
        auto* armed = static_cast<AsynMsg*>(n->data);
        if (match(given, armed) == 0) {
            list_erase(list, n);
            if (found != nullptr)
                *found = armed;
            return true;
        }
    }
    return false;
}

bool remove_from_slot(TimerWheel* wheel, uint32_t slot, const AsynMsg* given, TimerMatch match,
                      AsynMsg** found)
{
    // link points at the slot's head or at a bucket's next field, so unlinking is the same store
    // for the first bucket and for a later one.
    for (TimerBucket** link = &wheel->slots[slot]; *link != nullptr; link = &(*link)->next) {
        TimerBucket* bucket = *link;
        if (!remove_from_list(&bucket->msgs, given, match, found))
            continue;
        // With counts 1 and 2 in the chain, the second bucket is due after 3 turns; when the first
        // empties and goes, the second must read 3.
        if (list_size(&bucket->msgs) == 0) {
            // The next bucket takes over the count so that its due time stays.
            *link = bucket->next;
            if (bucket->next != nullptr)
                bucket->next->revolutions += bucket->revolutions;
            bucket_free(wheel, bucket);
        }
        return true;
    }
    return false;
}

}  // namespace

int32_t asyn_timer_init(TimerWheel* wheel, MemSide* side, uint32_t bucket_count)
{
    wheel->side = side;
    wheel->bucket_slab = nullptr;
    if (bucket_count != 0) {
        int32_t rc = slab_create_on(side, sizeof(TimerBucket), bucket_count, &wheel->bucket_slab);
        if (rc != 0)
            return rc;
    }
    for (TimerBucket*& head : wheel->slots)
        head = nullptr;
    wheel->current_slot = 0;
    wheel->elapsed_ticks = 0;
    wheel->clock = sim_clock_tick_ms();
    // At clock 1237 the phase is 7, so the first tick is counted 3 ms later.
    wheel->phase = wheel->clock % TIMER_WHEEL_TICK_MS;
    list_init_on(&wheel->no_timeout, side);
    wheel->up = true;
    return 0;
}

int32_t asyn_timer_uninit(TimerWheel* wheel)
{
    if (!wheel->up)
        return 0;
    wheel->up = false;
    // Every bucket goes back before the slab it may have come from is destroyed.
    for (TimerBucket*& head : wheel->slots) {
        while (head != nullptr) {
            TimerBucket* bucket = head;
            head = bucket->next;
            bucket_free(wheel, bucket);
        }
    }
    list_clear(&wheel->no_timeout);
    int32_t rc = wheel->bucket_slab != nullptr ? slab_destroy_on(wheel->side, wheel->bucket_slab) : 0;
    wheel->bucket_slab = nullptr;
    return rc;
}

void asyn_timer_update_clock(TimerWheel* wheel)
{
    uint32_t now = sim_clock_tick_ms();
    // Unsigned subtraction survives the wrap: from 4294967290 to 4 is 10 ms, one tick at phase 0.
    uint32_t diff = now - wheel->clock;
    // The old reading is kept, so time that the clock runs through twice is counted once.
    if (diff > kBackwardsAbove)
        return;
    // Counted from the accumulated difference, so the count stays right across the wrap of the
    // 32-bit clock (2^32 is not a multiple of 10).
    uint32_t total = wheel->phase + diff;
    wheel->elapsed_ticks += total / TIMER_WHEEL_TICK_MS;
    wheel->phase = total % TIMER_WHEEL_TICK_MS;
    wheel->clock = now;
}

int32_t asyn_timer_add(TimerWheel* wheel, uint32_t timeout_ms, AsynMsg* msg, int16_t* slot)
{
    // These messages take no bucket and do not read the clock; expiry never looks at their list,
    // so they leave it only by removal or uninit.
    if (timeout_ms == ASYN_NO_TIMEOUT) {
        int32_t rc = list_push_back(&wheel->no_timeout, msg);
        if (rc == 0 && slot != nullptr)
            *slot = TIMER_SLOT_NO_TIMEOUT;
        return rc;
    }
    // The time-out counts from now: the clock is read first (the loop may have waited or worked
    // long since its last reading, and a time-out counted from that reading would fire early).
    // It counts from the 10 ms boundary before the clock.
    asyn_timer_update_clock(wheel);
    // Ticks counted but not yet expired are added because current_slot still stands where the last
    // expiry left it. Example: slot 95, 3 elapsed ticks, phase 7 and 1234 ms give 124 ticks, 127
    // ahead, slot 22 and 1 revolution.
    uint64_t ticks = (uint64_t{timeout_ms} + wheel->phase) / TIMER_WHEEL_TICK_MS;
    uint64_t ahead = wheel->elapsed_ticks + ticks;
    auto index = static_cast<uint32_t>((wheel->current_slot + ahead) % TIMER_WHEEL_SLOTS);
    auto revolutions = static_cast<uint32_t>(ahead / TIMER_WHEEL_SLOTS);

    TimerBucket** link = &wheel->slots[index];
    // Subtracting each count passed leaves the remainder relative to the bucket reached. Adding 2
    // turns to counts 1, 2 passes the first, puts a new bucket of 1 there and lowers the last to
    // 1: due after 1, 2 and 3 turns.
    while (*link != nullptr && (*link)->revolutions < revolutions) {
        revolutions -= (*link)->revolutions;
        link = &(*link)->next;
    }
    int32_t rc = 0;
    if (*link != nullptr && (*link)->revolutions == revolutions) {
        rc = list_push_back(&(*link)->msgs, msg);
    } else {
        TimerBucket* bucket = nullptr;
        rc = bucket_new(wheel, revolutions, msg, &bucket);
        if (rc == 0) {
            // The bucket behind keeps its absolute count.
            bucket->next = *link;
            if (bucket->next != nullptr)
                bucket->next->revolutions -= revolutions;
            *link = bucket;
        }
    }
    if (rc == 0 && slot != nullptr)
        *slot = static_cast<int16_t>(index);
    return rc;
}

// A slot that was left needs passes above the count, since its first pass uses up count 0; the
// slot arrived at has not been left yet, so equality is enough.
int32_t asyn_timer_expire_slot(TimerWheel* wheel, uint32_t slot, uint32_t passes, bool arrived,
                               List* out)
{
    TimerBucket*& head = wheel->slots[slot];
    while (head != nullptr) {
        TimerBucket* bucket = head;
        bool due = arrived ? passes >= bucket->revolutions : passes > bucket->revolutions;
        if (!due) {
            // Not being due means passes is no larger than the count, so this cannot wrap. Later
            // buckets are relative to this one and need no change.
            bucket->revolutions -= passes;
            break;
        }
        int32_t rc = list_splice(out, &bucket->msgs);
        if (rc != 0)
            return rc;
        // Only the passes left over count against the next bucket, whose count starts from this
        // one.
        passes -= bucket->revolutions;
        head = bucket->next;
        bucket_free(wheel, bucket);
    }
    return 0;
}

// Example: 250 ticks from slot 95 give 2 laps, rest 50 and b 45. Slots 95 to 44 were left 3 times,
// slots 45 to 94 twice, and the wheel now stands on 45.
int32_t asyn_timer_expire(TimerWheel* wheel, List* out)
{
    uint32_t e = wheel->elapsed_ticks;
    uint32_t c = wheel->current_slot;
    uint32_t laps = e / TIMER_WHEEL_SLOTS;
    uint32_t rest = e % TIMER_WHEEL_SLOTS;
    uint32_t b = (c + rest) % TIMER_WHEEL_SLOTS;
    int32_t rc = 0;
    // Slots c .. b-1 were left once more than the others.
    for (uint32_t k = 0; k < rest && rc == 0; ++k)
        rc = asyn_timer_expire_slot(wheel, (c + k) % TIMER_WHEEL_SLOTS, laps + 1, false, out);
    if (laps > 0) {
        // A second or more: every other slot was left `laps` times; the wheel stands on b.
        for (uint32_t k = rest; k < TIMER_WHEEL_SLOTS && rc == 0; ++k)
            rc = asyn_timer_expire_slot(wheel, (c + k) % TIMER_WHEEL_SLOTS, laps, k == rest, out);
    } else if (rc == 0) {
        rc = asyn_timer_expire_slot(wheel, b, 0, true, out);
    }
    if (rc != 0)
        return rc;
    // The phase is left alone, so milliseconds past the last boundary still count towards the next
    // tick.
    wheel->elapsed_ticks = 0;
    wheel->current_slot = b;
    return 0;
}

int32_t asyn_timer_remove(TimerWheel* wheel, const AsynMsg* given, TimerMatch match, int32_t slot,
                          AsynMsg** found)
{
    if (found != nullptr)
        *found = nullptr;
    if (slot >= 0 && slot < static_cast<int32_t>(TIMER_WHEEL_SLOTS)) {
        // The result is dropped; a caller learns whether a message was unlinked from *found.
        remove_from_slot(wheel, static_cast<uint32_t>(slot), given, match, found);
        return 0;
    }
    if (slot == TIMER_SLOT_ANY) {
        // Slots are searched by number, not by due time, so if several messages match, the one
        // removed need not be the earliest.
        for (uint32_t s = 0; s < TIMER_WHEEL_SLOTS; ++s) {
            if (remove_from_slot(wheel, s, given, match, found))
                return 0;
        }
        remove_from_list(&wheel->no_timeout, given, match, found);
        return 0;
    }
    if (slot == TIMER_SLOT_NO_TIMEOUT) {
        remove_from_list(&wheel->no_timeout, given, match, found);
        return 0;
    }
    return INVALID_TIMER_INDEX;
}

uint32_t asyn_timer_next_due(const TimerWheel* wheel)
{
    // In ticks from the boundary the wheel's current slot stands for: a slot's first bucket holds
    // its earliest messages.
    uint64_t nearest = UINT64_MAX;
    for (uint32_t s = 0; s < TIMER_WHEEL_SLOTS; ++s) {
        const TimerBucket* first = wheel->slots[s];
        if (first == nullptr)
            continue;
        // Adding the slot count first keeps the subtraction from wrapping. Slot 22 with count 1,
        // seen from slot 95, is 27 + 100 = 127 ticks ahead.
        uint64_t ahead = (s + TIMER_WHEEL_SLOTS - wheel->current_slot) % TIMER_WHEEL_SLOTS +
                         uint64_t{TIMER_WHEEL_SLOTS} * first->revolutions;
        if (ahead < nearest)
            nearest = ahead;
    }
    if (nearest == UINT64_MAX)
        return ASYN_NO_TIMEOUT;
    // The clock is read without storing it, so the wheel stays unchanged.
    uint32_t since_reading = sim_clock_tick_ms() - wheel->clock;
    if (since_reading > kBackwardsAbove)
        since_reading = 0;
    uint64_t passed = uint64_t{wheel->elapsed_ticks} * TIMER_WHEEL_TICK_MS + wheel->phase + since_reading;
    uint64_t due = nearest * TIMER_WHEEL_TICK_MS;
    if (due <= passed)
        return 0;
    uint64_t left = due - passed;
    // The cap keeps a very distant due time from reading as nothing armed.
    return left < ASYN_NO_TIMEOUT ? static_cast<uint32_t>(left) : ASYN_NO_TIMEOUT - 1;
}

uint32_t asyn_timer_now(const TimerWheel* wheel)
{
    // This is the last reading taken, not the present time; it moves only when the clock is
    // updated.
    return wheel->clock;
}

uint32_t asyn_timer_elapsed_since(const TimerWheel* wheel, uint32_t since)
{
    uint32_t diff = wheel->clock - since;
    return diff > kBackwardsAbove ? 0 : diff;
}

namespace {

TimerWheel g_ui_wheel;
bool g_ui_wheel_up = false;

}  // namespace

int32_t ui_record24_table_init()
{
    if (g_ui_wheel_up)
        return ALREADY_QV_INIT;
    int32_t rc = asyn_timer_init(&g_ui_wheel, mem_ui_side(), 256);
    // The flag is set only on success, so a failed start can be tried again and uninit then does
    // nothing.
    g_ui_wheel_up = rc == 0;
    return rc;
}

int32_t ui_record24_table_uninit()
{
    if (!g_ui_wheel_up)
        return 0;
    g_ui_wheel_up = false;
    return asyn_timer_uninit(&g_ui_wheel);
}
