/*
 * Keeps what every pipe kind shares: the range lists, the calls to the pipe's owner, the calls to
 * its kind, the filling of a data buffer and the waits for one. Ranges come in pipe terms and are
 * stored in owner terms, converted through the binding's table, so the binding must be set before
 * ranges are added. A kind takes a buffer, fills it until pipe_fill_ends, then delivers it, which
 * also takes the delivered units off the assigned list. When no buffer is to be had it waits on
 * both the pool and a timer, and whichever comes first resumes it. Closing goes through the same
 * callbacks, which call finish_close.
 */
#include "engine/net/data_pipe.h"

#include "base/loop/event_loop.h"
#include "base/status.h"
#include "engine/data_buffer.h"
#include "engine/net/engine_kinds.h"
#include "engine/net/resource.h"
#include "engine/p2sp/p2sp_task.h"

namespace {

const PipeKindOps* kind_ops(const DataPipe* pipe)
{
    // An unknown kind gives null here, and each caller picks its own fallback: 0 for most calls,
    // INVALID_ARGUMENT for open and close.
    const EngineKind* kind = engine_kind_of_pipe(pipe->kind);
    return kind != nullptr ? kind->pipe : nullptr;
}

const PipeInterface* table_of(const DataPipe* pipe)
{
    return pipe->binding != nullptr ? pipe->binding->table : nullptr;
}

// A pipe range in owner terms; empty when the pipe cannot map it.
Range to_owner(DataPipe* pipe, const Range* range)
{
    // Must start empty: on an unbound pipe the conversion returns 0 without writing its output, so
    // this value is what the caller gets.
    Range owner{0, 0};
    (void)data_pipe_pipe_to_owner_range(pipe, range, &owner);  // refused: left empty
    return owner;
}

// An owner range in pipe terms; empty when there is none or the pipe cannot map it.
Range to_pipe(DataPipe* pipe, const Range& owner)
{
    Range mapped{0, 0};
    if (owner.count != 0)
        (void)data_pipe_owner_to_pipe_range(pipe, &owner, &mapped);  // refused: left empty
    return mapped;
}

}  // namespace

// ---- The head ----------------------------------------------------------------------------------

void data_pipe_init(DataPipe* pipe, uint32_t kind, Resource* resource, void* owner)
{
    *pipe = DataPipe{};
    // The reset above overwrites the range lists without clearing them, so a pipe that still holds
    // ranges has to pass through data_pipe_uninit first.
    pipe->kind = kind;
    pipe->range_support = 1;
    pipe->kind_flag = 1;
    pipe->last_data_time = DATA_PIPE_NO_DATA_YET;
    range_list_init(&pipe->available);
    range_list_init(&pipe->assigned);
    pipe->resource = resource;
    pipe->owner = owner;
}

// Clears only the two lists; the resource, owner and binding are left as they are, not released.
void data_pipe_uninit(DataPipe* pipe)
{
    range_list_clear(&pipe->available);
    range_list_clear(&pipe->assigned);
}

void data_pipe_set_interface(DataPipe* pipe, PipeBinding* binding)
{
    pipe->binding = binding;
}

int32_t data_pipe_file_index(const DataPipe* pipe)
{
    return pipe_binding_file_index(pipe->binding);
}

void data_pipe_set_buffer_wait(DataPipe* pipe, uint32_t flag)
{
    pipe->buffer_wait = flag;
}

// Takes a range in pipe terms. Both lists hold owner terms, which is what lets
// data_pipe_limit_assigned intersect them without converting.
int32_t data_pipe_add_available(DataPipe* pipe, const Range* range)
{
    Range owner = to_owner(pipe, range);
    return range_list_add(&pipe->available, &owner, nullptr, nullptr);
}

bool data_pipe_has_available(const DataPipe* pipe)
{
    return pipe->available.count > 0;
}

void data_pipe_clear_available(DataPipe* pipe)
{
    range_list_clear(&pipe->available);
}

int32_t data_pipe_add_assigned(DataPipe* pipe, const Range* range)
{
    Range owner = to_owner(pipe, range);
    return range_list_add(&pipe->assigned, &owner, nullptr, nullptr);
}

uint32_t data_pipe_assigned_count(const DataPipe* pipe)
{
    return pipe->assigned.count;
}

void data_pipe_clear_assigned(DataPipe* pipe)
{
    range_list_clear(&pipe->assigned);
}

// Converts back to pipe terms. An empty list and a range the pipe cannot map both give {0, 0}, so
// the caller cannot tell them apart.
void data_pipe_first_assigned(DataPipe* pipe, Range* out)
{
    const RangeNode* first = range_list_first(&pipe->assigned);
    *out = first != nullptr ? to_pipe(pipe, range_of(first)) : Range{0, 0};
}

int32_t data_pipe_remove_assigned(DataPipe* pipe, const Range* range)
{
    Range owner = to_owner(pipe, range);
    return range_list_delete(&pipe->assigned, &owner, nullptr, nullptr);
}

int32_t data_pipe_remove_past(DataPipe* pipe, uint64_t size)
{
    // Size 0 counts as unknown and becomes the limit, so nothing is removed. A size that converts
    // to 10 units gives a tail starting at unit 10, and units 0 to 9 stay assigned.
    uint64_t units = size != 0 ? range_bytes_to_units(size) : RANGE_UNIT_LIMIT;
    if (units >= RANGE_UNIT_LIMIT)
        return 0;
    Range tail{static_cast<uint32_t>(units), static_cast<uint32_t>(RANGE_UNIT_LIMIT - units)};
    return data_pipe_remove_assigned(pipe, &tail);
}

int32_t data_pipe_limit_assigned(DataPipe* pipe)
{
    return range_list_intersect(&pipe->assigned, &pipe->available);
}

void data_pipe_set_current_range(DataPipe* pipe, const Range* range)
{
    pipe->current = to_owner(pipe, range);
}

void data_pipe_set_asked(DataPipe* pipe, const Range* range)
{
    // A null or empty range clears the field without going through the conversion.
    pipe->asked = range != nullptr && range->count != 0 ? to_owner(pipe, range) : Range{0, 0};
}

void data_pipe_set_stream(DataPipe* pipe, const uint32_t* unit)
{
    // The single unit is wrapped as a range of one, since only ranges can be converted: unit 7
    // becomes {7, 1}. Null clears the field.
    Range next{unit != nullptr ? *unit : 0, 1};
    pipe->stream = unit != nullptr ? to_owner(pipe, &next) : Range{0, 0};
}

void data_pipe_current_range_to_pipe(DataPipe* pipe, Range* out)
{
    *out = to_pipe(pipe, pipe->current);
}

// ---- Slot callers --------------------------------------------------------------------------

int32_t data_pipe_assign_ranges(DataPipe* pipe, const Range* range, uint32_t mode)
{
    const PipeInterface* t = table_of(pipe);
    return t != nullptr && t->assign_ranges != nullptr ? t->assign_ranges(pipe, range, mode) : 0;
}

// Returns 0 with the output untouched when there is no binding or no slot, so callers have to
// preset the output and cannot read 0 as proof of a mapping.
int32_t data_pipe_owner_to_pipe_range(DataPipe* pipe, const Range* in, Range* out)
{
    const PipeInterface* t = table_of(pipe);
    return t != nullptr && t->owner_to_pipe_range != nullptr ? t->owner_to_pipe_range(pipe, in, out) : 0;
}

int32_t data_pipe_pipe_to_owner_range(DataPipe* pipe, const Range* in, Range* out)
{
    const PipeInterface* t = table_of(pipe);
    return t != nullptr && t->pipe_to_owner_range != nullptr ? t->pipe_to_owner_range(pipe, in, out) : 0;
}

uint64_t data_pipe_get_file_size(DataPipe* pipe)
{
    const PipeInterface* t = table_of(pipe);
    return t != nullptr && t->file_size != nullptr ? t->file_size(pipe) : 0;
}

int32_t data_pipe_set_file_size(DataPipe* pipe, uint64_t size)
{
    const PipeInterface* t = table_of(pipe);
    return t != nullptr && t->report_file_size != nullptr ? t->report_file_size(pipe, size) : 0;
}

// An unbound pipe draws straight from the data buffers. A bound one without the slot returns 0 and
// sets no buffer, which is why pipe_fill_take also tests the pointer.
int32_t data_pipe_alloc_buffer(DataPipe* pipe, uint32_t* size, void** buffer)
{
    const PipeInterface* t = table_of(pipe);
    if (t == nullptr)
        return data_buffer_alloc(size, buffer);
    return t->take_buffer != nullptr ? t->take_buffer(pipe, size, buffer) : 0;
}

// Chooses its route by the binding at the time of this call, so the binding should not change
// between taking a buffer and freeing it.
int32_t data_pipe_free_buffer(DataPipe* pipe, uint32_t size, void** buffer)
{
    const PipeInterface* t = table_of(pipe);
    if (t == nullptr)
        return data_buffer_free(size, buffer);
    return t->free_buffer != nullptr ? t->free_buffer(pipe, size, buffer) : 0;
}

int32_t data_pipe_put_data(DataPipe* pipe, const Range* range, void** buffer, uint32_t length,
                           uint32_t buffer_size, Resource* resource)
{
    const PipeInterface* t = table_of(pipe);
    return t != nullptr && t->put_data != nullptr ? t->put_data(pipe, range, buffer, length, buffer_size, resource) : 0;
}

int32_t data_pipe_request_ranges(DataPipe* pipe)
{
    const PipeInterface* t = table_of(pipe);
    return t != nullptr && t->ask_for_ranges != nullptr ? t->ask_for_ranges(pipe) : 0;
}

FileNameKind data_pipe_file_kind(DataPipe* pipe)
{
    const PipeInterface* t = table_of(pipe);
    return t != nullptr && t->file_name_kind != nullptr ? t->file_name_kind(pipe) : FILE_NAME_NONE;
}

uint32_t data_pipe_owner_kind(const DataPipe* pipe)
{
    return pipe->binding != nullptr ? pipe->binding->owner_kind : PIPE_OWNER_UNBOUND;
}

DownloadTask* data_pipe_owner_task(const DataPipe* pipe)
{
    return pipe->binding != nullptr ? static_cast<DownloadTask*>(pipe->binding->task) : nullptr;
}

P2spTask* data_pipe_owner_p2sp_task(const DataPipe* pipe)
{
    DownloadTask* t = data_pipe_owner_task(pipe);
    // The kind test has to come before the cast: nothing else shows that the task is a P2spTask.
    return t != nullptr && t->kind == TASK_KIND_P2SP ? reinterpret_cast<P2spTask*>(t) : nullptr;
}

void data_pipe_origin_failing(DataPipe* pipe, bool origin)
{
    // Acts before the failure under way is counted, hence the + 1. With a limit of 3, a count of 1
    // returns here, while a count of 2 goes on to end origin-only mode. A limit of UINT32_MAX
    // means no limit.
    const Resource* r = pipe->resource;
    if (!origin || r == nullptr || r->failure_limit == UINT32_MAX || r->failure_count + 1 < r->failure_limit)
        return;
    if (P2spTask* t = data_pipe_owner_p2sp_task(pipe))
        (void)p2sp_task_set_origin_only(t, 0);
}

// Faster pipes retry sooner. The bounds are exclusive: a speed of exactly 100000 gives 100, not
// 50, and a speed of 0 gives 300.
uint32_t data_pipe_buffer_wait_interval(uint32_t speed)
{
    if (speed > 100000)
        return 50;
    if (speed > 50000)
        return 100;
    if (speed > 20000)
        return 200;
    return 300;
}

// ---- Pipe kinds ----------------------------------------------------------------------------

int32_t pipe_change_ranges(DataPipe* pipe, const Range* range, uint32_t mode)
{
    const PipeKindOps* ops = kind_ops(pipe);
    return ops != nullptr && ops->change_ranges != nullptr ? ops->change_ranges(pipe, range, mode) : 0;
}

uint32_t data_pipe_buffered(const DataPipe* pipe, uint32_t* first)
{
    const PipeKindOps* ops = kind_ops(pipe);
    // Stays 0 when the kind has no such operation, so the caller's output is written in either
    // case.
    uint32_t at = 0;
    uint32_t held = ops != nullptr && ops->buffered != nullptr ? ops->buffered(pipe, &at) : 0;
    if (first != nullptr)
        *first = at;
    return held;
}

void data_pipe_update_speed(DataPipe* pipe)
{
    const PipeKindOps* ops = kind_ops(pipe);
    if (ops != nullptr && ops->update_speed != nullptr)
        ops->update_speed(pipe);
}

int32_t data_pipe_close(DataPipe* pipe)
{
    const PipeKindOps* ops = kind_ops(pipe);
    return ops != nullptr && ops->close != nullptr ? ops->close(pipe) : INVALID_ARGUMENT;
}

uint32_t data_pipe_kind_for(uint32_t resource_kind)
{
    const EngineKind* kind = engine_kind_of_resource(resource_kind);
    return kind != nullptr ? kind->pipe_kind : 0;
}

int32_t data_pipe_create(void* owner, Resource* resource, DataPipe** out)
{
    if (resource == nullptr || out == nullptr)
        return INVALID_ARGUMENT;
    // The kind is looked up from the resource because no pipe exists yet. On a refusal here the
    // output pointer is not written.
    const EngineKind* kind = engine_kind_of_resource(resource->kind);
    const PipeKindOps* ops = kind != nullptr ? kind->pipe : nullptr;
    return ops != nullptr && ops->create != nullptr ? ops->create(owner, resource, out) : INVALID_ARGUMENT;
}

int32_t data_pipe_open(DataPipe* pipe)
{
    const PipeKindOps* ops = kind_ops(pipe);
    return ops != nullptr && ops->open != nullptr ? ops->open(pipe) : INVALID_ARGUMENT;
}

int32_t data_pipe_cancel(DataPipe* pipe)
{
    const PipeKindOps* ops = kind_ops(pipe);
    // A kind without a cancel operation has nothing to cancel, so this is 0 and not an error as in
    // data_pipe_close.
    return ops != nullptr && ops->cancel != nullptr ? ops->cancel(pipe) : 0;
}

// ---- Filling a data buffer, delivering whole units -----------------------------------------

bool pipe_fill_take(DataPipe* pipe, PipeFill* fill, uint32_t want)
{
    void* buffer = nullptr;
    uint32_t got = want;
    if (data_pipe_alloc_buffer(pipe, &got, &buffer) != 0 || buffer == nullptr)
        return false;
    // Overwrites the old pointer without freeing it, so an earlier buffer must have been delivered
    // or released. The current range is not set here; that is left to the caller.
    fill->buffer = static_cast<uint8_t*>(buffer);
    fill->buffer_size = got;
    // The buffer may differ in size from the wish: want 50000 and got 65536 fill up to 50000,
    // while got 16384 stops at 16384. buffer_size keeps the full size for the later put or free.
    fill->target = want < got ? want : got;
    fill->held = 0;
    return true;
}

bool pipe_fill_ends(const PipeFill* fill, uint64_t size)
{
    // Widened before multiplying so that a large file's offset does not wrap at 32 bits. With
    // units of 16384, first 2 and size 40000, the start is 32768 and 7232 held bytes reach the
    // end. Size 0 means unknown, and only the target counts.
    uint64_t start = static_cast<uint64_t>(fill->current.first) * range_get_unit_size();
    return fill->held == fill->target || (size != 0 && start + fill->held >= size);
}

int32_t pipe_fill_deliver(DataPipe* pipe, PipeFill* fill, bool ends, uint32_t* delivered)
{
    *delivered = 0;
    if (fill->buffer == nullptr)
        return 0;
    uint64_t unit = range_get_unit_size();
    // Only the end of the data may round up to a partial unit. With 40000 bytes held and units of
    // 16384, an ending fill delivers 3 units and 40000 bytes; otherwise it is 2 units and 32768
    // bytes, and the rest stays assigned.
    uint64_t units = ends ? (fill->held + unit - 1) / unit : fill->held / unit;
    if (units == 0) {
        // Not one whole unit: the buffer goes back, while the assigned list and the current ranges
        // stay as they were.
        pipe_fill_release(pipe, fill);
        return 0;
    }
    uint32_t bytes = ends ? fill->held : static_cast<uint32_t>(units * unit);
    Range range{fill->current.first, static_cast<uint32_t>(units)};
    void* buffer = fill->buffer;
    int32_t rc =
        data_pipe_put_data(pipe, &range, &buffer, bytes, fill->buffer_size, pipe->resource);
    // A pointer still set after the put means the owner did not take the buffer, whatever the
    // status, so it is freed here. Clearing fill->buffer next keeps pipe_fill_release from freeing
    // it again.
    if (buffer != nullptr)
        data_pipe_free_buffer(pipe, fill->buffer_size, &buffer);
    fill->buffer = nullptr;
    fill->held = 0;
    // Short of a node the delivered units stay assigned: asked for again at worst, and the owner
    // keeps what it has.
    (void)data_pipe_remove_assigned(pipe, &range);
    // The dispatcher reads the head's current range as what the pipe is still receiving.
    fill->current = Range{0, 0};
    pipe->current = Range{0, 0};
    *delivered = bytes;
    // The put's status is handed on only after the fill has been reset, so a failed put leaves no
    // buffer behind.
    return rc;
}

// May be called with no buffer held; then it only resets the byte count.
void pipe_fill_release(DataPipe* pipe, PipeFill* fill)
{
    if (fill->buffer != nullptr) {
        void* buffer = fill->buffer;
        data_pipe_free_buffer(pipe, fill->buffer_size, &buffer);
        fill->buffer = nullptr;
    }
    fill->held = 0;
}

// ---- Steps and buffer waits ----------------------------------------------------------------

namespace {

// Takes the pipe out of its buffer wait and lets it ask again.
void buffer_wait_over(PipeSteps* steps)
{
    // The flag and the waiter are cleared before buffer_ready because that call may start a new
    // wait, which sets both again. A running timer is left alone: it finds the flag cleared and
    // does nothing, or serves the new wait.
    data_pipe_set_buffer_wait(steps->pipe, 0);
    data_buffer_unwait(&steps->buffer_waiter);
    steps->ops->buffer_ready(steps->pipe);
}

// A freed buffer woke the pipe (the pool's deferred call).
void on_buffer_freed(void* user)
{
    auto* steps = static_cast<PipeSteps*>(user);
    if (steps->pipe->buffer_wait && !steps->closing && !steps->ops->failed(steps->pipe))
        pipe_run_step(steps, [&] { buffer_wait_over(steps); });
}

int32_t on_buffer_timer(DeviceRequest* request, int32_t status, int16_t, uint32_t, uint32_t)
{
    auto* steps = reinterpret_cast<PipeSteps*>(request->handle);
    // Cleared first, since this timer is spent: pipe_steps_idle must not count it and a new wait
    // must be able to start another.
    steps->buffer_timer = 0;
    // Tested before the cancelled status, because pipe_steps_close cancels this timer and the
    // resulting callback still has to reach finish_close. Nothing touches the steps after that
    // call.
    if (steps->closing) {
        steps->ops->finish_close(steps->pipe);
        return 0;
    }
    if (status == ASYN_STATUS_CANCELLED || steps->ops->failed(steps->pipe))
        return 0;
    if (steps->pipe->buffer_wait)  // else a freed buffer woke the pipe first
        pipe_run_step(steps, [&] { buffer_wait_over(steps); });
    return 0;
}

}  // namespace

void pipe_steps_init(PipeSteps* steps, DataPipe* pipe, const PipeStepOps* ops)
{
    *steps = PipeSteps{};
    steps->pipe = pipe;
    steps->ops = ops;
    steps->buffer_waiter.wake = on_buffer_freed;
    // The pool and the timer keep this address, so the PipeSteps must not be moved or copied while
    // in use.
    steps->buffer_waiter.user = steps;
}

// For the start of a kind's own callbacks: on false the callback must return at once, as the pipe
// has failed or finish_close has just run.
bool pipe_callback_begins(PipeSteps* steps)
{
    if (steps->closing) {
        steps->ops->finish_close(steps->pipe);
        return false;
    }
    return !steps->ops->failed(steps->pipe);
}

int32_t pipe_wait_for_buffer(PipeSteps* steps)
{
    // A closing pipe starts no new wait, since a fresh timer would hold up its close.
    if (steps->closing)
        return INVALID_ARGUMENT;
    data_pipe_set_buffer_wait(steps->pipe, 1);
    (void)data_buffer_wait(&steps->buffer_waiter);  // without the pool the timer still wakes the pipe
    // One timer at a time: a timer left from an earlier wait serves this one too, so the wake may
    // come sooner than the interval for the present speed.
    if (steps->buffer_timer != 0)
        return 0;
    return asyn_start_timer(on_buffer_timer, 1, data_pipe_buffer_wait_interval(steps->pipe->speed),
                            reinterpret_cast<uintptr_t>(steps), 0, &steps->buffer_timer);
}

void pipe_steps_close(PipeSteps* steps)
{
    // Set before the timer is cancelled, so that its callback takes the closing branch and does
    // not resume the pipe.
    steps->closing = 1;
    data_buffer_unwait(&steps->buffer_waiter);
    if (steps->buffer_timer != 0)
        asyn_cancel_timer(steps->buffer_timer);
}

bool pipe_steps_idle(const PipeSteps* steps)
{
    // A pending timer holds a raw pointer to the steps, and a depth above 0 means a step is still
    // under way; freeing the pipe in either case would leave them with a dangling pointer.
    return steps->depth == 0 && steps->buffer_timer == 0;
}
