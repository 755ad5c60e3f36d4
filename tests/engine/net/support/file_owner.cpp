#include "tests/engine/net/support/file_owner.h"

#include "engine/data_buffer.h"
#include "engine/data_manager_status.h"
#include "engine/net/resource.h"
#include "engine/range.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

FileOwner::FileOwner(const std::string& path, uint32_t units_per_assignment)
    : path_(path), units_per_assignment_(units_per_assignment)
{
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    table_.assign_ranges = pipe_change_ranges;
    table_.owner_to_pipe_range = pipe_range_copy;
    table_.pipe_to_owner_range = pipe_range_copy;
    table_.file_size = file_size;
    table_.report_file_size = report_file_size;
    table_.take_buffer = take_buffer;
    table_.free_buffer = free_buffer;
    table_.put_data = put_data;
    table_.ask_for_ranges = ask_for_ranges;
    table_.file_name_kind = file_name_kind_of;
    pipe_binding_init(&binding_, PIPE_OWNER_P2SP, -1, nullptr, &table_);
}

FileOwner::~FileOwner()
{
    if (fd_ >= 0)
        ::close(fd_);
}

FileOwner* FileOwner::of(DataPipe* pipe)
{
    return static_cast<FileOwner*>(pipe->owner);
}

void FileOwner::adopt(DataPipe* pipe)
{
    pipe->owner = this;
    data_pipe_set_interface(pipe, &binding_);
    pipes_[pipe] = Range{0, 0};
}

void FileOwner::close_all()
{
    for (auto& [pipe, range] : pipes_)
        data_pipe_close(pipe);
    pipes_.clear();
}

void FileOwner::preset_size(uint64_t size)
{
    known_size = size;
    units_.assign(range_bytes_to_units(size), FREE);
}

void FileOwner::mark_done(uint32_t first, uint32_t count)
{
    for (uint64_t u = first; u < static_cast<uint64_t>(first) + count && u < units_.size(); ++u)
        units_[u] = DONE;
}

void FileOwner::drop(DataPipe* pipe, int32_t error)
{
    pipe_errors.push_back(error);
    release(pipe);
    pipes_.erase(pipe);
    data_pipe_close(pipe);
}

bool FileOwner::complete() const
{
    if (size_reported && reported_size == 0)
        return true;
    if (known_size == 0 || units_.size() < range_bytes_to_units(known_size))
        return false;
    return std::all_of(units_.begin(), units_.end(), [](uint8_t s) { return s == DONE; });
}

std::string FileOwner::map() const
{
    std::string m;
    for (uint8_t s : units_)
        m += s == DONE ? '#' : s == ASSIGNED ? 'a' : '.';
    return m;
}

void FileOwner::release(DataPipe* pipe, bool keep_current)
{
    auto it = pipes_.find(pipe);
    if (it == pipes_.end())
        return;
    Range r = it->second;
    // Units the pipe still receives (its current range) stay its own when it asks for more.
    Range current = keep_current ? pipe->current : Range{0, 0};
    if (r.count != RANGE_OPEN_COUNT) {
        for (uint64_t u = r.first; u < static_cast<uint64_t>(r.first) + r.count && u < units_.size(); ++u)
            if (units_[u] == ASSIGNED && !(u >= current.first && u < uint64_t{current.first} + current.count))
                units_[u] = FREE;
    } else {
        open_given_ = false;
    }
    it->second = Range{0, 0};
}

bool FileOwner::assign(DataPipe* pipe)
{
    auto had = pipes_.find(pipe);
    bool had_open = had != pipes_.end() && had->second.count == RANGE_OPEN_COUNT;
    resplit();
    if (had_open && had->second.count != RANGE_OPEN_COUNT && had->second.count != 0)
        return true;  // the resplit gave it the start of the file
    release(pipe, true);
    Range r{0, 0};
    if (known_size == 0) {
        if (open_given_ || size_reported)
            return false;
        open_given_ = true;
        r = Range{0, RANGE_OPEN_COUNT};
    } else {
        // As a dispatcher does, only what the source says it has (when it says anything), and
        // nothing another pipe receives or has asked its source for: that arrives anyway.
        auto usable = [&](uint64_t u) {
            Range one{static_cast<uint32_t>(u), 1};
            return units_[u] == FREE && !in_flight_elsewhere(pipe, one) &&
                   (pipe->available.count == 0 || range_list_contains(&pipe->available, &one) != 0);
        };
        uint64_t first = 0;
        while (first < units_.size() && !usable(first))
            ++first;
        if (first == units_.size())
            return false;
        uint32_t count = 0;
        // A source without ranges is read from its start anyway: give it everything left.
        uint64_t limit = pipe->range_support ? units_per_assignment_ : units_.size();
        while (first + count < units_.size() && usable(first + count) && count < limit)
            units_[first + count++] = ASSIGNED;
        r = Range{static_cast<uint32_t>(first), count};
    }
    pipes_[pipe] = r;
    // A failed pipe refuses: service() gives its units back.
    (void)pipe_change_ranges(pipe, &r, 0);
    return true;
}

// Once the size is known, the pipe that had the open range keeps the start of the file from where
// it is; done before any other pipe is handed units, so that none is given what it reads on into.
void FileOwner::resplit()
{
    if (!resplit_due_ || known_size == 0)
        return;
    resplit_due_ = false;
    for (auto& [pipe, range] : pipes_) {
        if (range.count != RANGE_OPEN_COUNT)
            continue;
        // The pipe that learned the size keeps the start of the file from where it is.
        open_given_ = false;
        uint32_t first = 0;
        while (first < units_.size() && units_[first] == DONE)
            ++first;
        // It goes on at least through what its request asked for (another pipe may have been
        // given none of that).
        uint64_t least = std::max<uint64_t>(units_per_assignment_,
                                            pipe->asked.count != 0 && pipe->asked.first + pipe->asked.count > first
                                                ? uint64_t{pipe->asked.first} + pipe->asked.count - first
                                                : 0);
        uint32_t count = 0;
        while (first + count < units_.size() && count < least && units_[first + count] != DONE)
            units_[first + count++] = ASSIGNED;
        range = Range{first, count};
        if (count != 0)
            (void)pipe_change_ranges(pipe, &range, 0);  // a failed pipe refuses, as above
    }
}

void FileOwner::service()
{
    for (auto it = pipes_.begin(); it != pipes_.end();) {
        DataPipe* pipe = it->first;
        if (pipe->state != PIPE_STATE_FAILED) {
            ++it;
            continue;
        }
        pipe_errors.push_back(static_cast<int32_t>(pipe->resource->last_error));
        bool discarded = pipe->resource->state == RESOURCE_STATE_DISCARDED;
        release(pipe);
        it = pipes_.erase(it);
        data_pipe_close(pipe);
        if (!discarded && reopen_budget > 0 && make_pipe) {
            --reopen_budget;
            make_pipe();
        }
    }
    resplit();
    for (auto& [pipe, range] : pipes_) {
        bool receiving = pipe->current.count != 0 && pipe->state != PIPE_STATE_FAILED;
        if (receiving && while_receiving)
            while_receiving(pipe);
        bool idle = !receiving && (range.count == 0 || data_pipe_assigned_count(pipe) == 0);
        if (idle && pipe->state != PIPE_STATE_FAILED && pipe->state != PIPE_STATE_CONNECTING)
            assign(pipe);
    }
}

bool FileOwner::in_flight_elsewhere(const DataPipe* pipe, const Range& unit) const
{
    for (const auto& [other, range] : pipes_) {
        if (other != pipe && (range_overlaps(&other->current, &unit) || range_overlaps(&other->asked, &unit)))
            return true;
    }
    return false;
}

uint64_t FileOwner::file_size(DataPipe* pipe)
{
    return of(pipe)->known_size;
}

int32_t FileOwner::report_file_size(DataPipe* pipe, uint64_t size)
{
    FileOwner* o = of(pipe);
    if (o->busy_replies > 0) {
        --o->busy_replies;
        return DATA_MANAGER_PIPE_SIZE_SMALL;
    }
    if (o->refuse_size != 0)
        return o->refuse_size;
    o->size_reported = true;
    o->reported_size = size;
    o->known_size = size;
    uint64_t units = range_bytes_to_units(size);
    if (o->units_.size() < units)
        o->units_.resize(units, FREE);
    o->units_.resize(units);
    o->resplit_due_ = true;
    return 0;
}

int32_t FileOwner::take_buffer(DataPipe* pipe, uint32_t* size, void** buffer)
{
    FileOwner* o = of(pipe);
    if (o->refuse_buffers > 0) {
        --o->refuse_buffers;
        return DATA_BUFFER_EXHAUSTED;
    }
    return data_buffer_alloc(size, buffer);
}

int32_t FileOwner::free_buffer(DataPipe*, uint32_t size, void** buffer)
{
    return data_buffer_free(size, buffer);
}

int32_t FileOwner::put_data(DataPipe* pipe, const Range* range, void** buffer, uint32_t length, uint32_t buffer_size,
                            Resource*)
{
    FileOwner* o = of(pipe);
    uint64_t offset = range_unit_to_pos(range->first);
    if (::pwrite(o->fd_, *buffer, length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length))
        return -1;
    uint64_t end = static_cast<uint64_t>(range->first) + range->count;
    if (o->units_.size() < end)
        o->units_.resize(end, FREE);
    for (uint64_t u = range->first; u < end; ++u)
        o->units_[u] = DONE;
    o->delivered_bytes += length;
    ++o->deliveries;
    // The owner keeps the buffer: it is written, so it goes straight back to the pool.
    int32_t rc = data_buffer_free(buffer_size, buffer);
    if (o->deliveries == o->close_at_delivery) {
        o->release(pipe);
        o->pipes_.erase(pipe);
        data_pipe_close(pipe);
    }
    return rc;
}

int32_t FileOwner::ask_for_ranges(DataPipe* pipe)
{
    FileOwner* o = of(pipe);
    ++o->range_requests;
    o->assign(pipe);
    return 0;
}

FileNameKind FileOwner::file_name_kind_of(DataPipe* pipe)
{
    return of(pipe)->file_name_kind;
}
