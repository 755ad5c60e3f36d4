// A stand-in for a download's data manager and dispatcher, to drive data pipes in tests: it
// hands out ranges of the file to its pipes through their kind's change of ranges, writes what
// they deliver into a file at its offset, learns the file size from them, and closes pipes that
// failed, taking their ranges back. Everything runs on the engine thread (EngineNet::run).
#pragma once

#include "engine/net/data_pipe.h"
#include "engine/net/pipe_interface.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

class FileOwner {
public:
    // The file the delivered data goes to (created empty). units_per_assignment: how many units
    // each assignment hands out once the size is known.
    FileOwner(const std::string& path, uint32_t units_per_assignment);
    ~FileOwner();
    FileOwner(const FileOwner&) = delete;
    FileOwner& operator=(const FileOwner&) = delete;

    // The owner's binding, for data_pipe_set_interface.
    PipeBinding* binding() { return &binding_; }
    // Adds a pipe (already created on a resource): bound, and opened with http_pipe_open's
    // counterpart given by the caller. The owner closes it when it fails.
    void adopt(DataPipe* pipe);
    // Closes every pipe still held.
    void close_all();
    // Records the error of a pipe that could not be opened and closes it.
    void drop(DataPipe* pipe, int32_t error);

    // One service pass: failed pipes are recorded and closed (their ranges freed), pipes without
    // work get ranges, and once the size is known the first pipe's open range is cut down so the
    // others can share the file. Call it now and then while waiting.
    void service();

    // The size as if the owner knew it already (before any pipe is adopted).
    void preset_size(uint64_t size);
    // Units the owner already has (after preset_size).
    void mark_done(uint32_t first, uint32_t count);

    // Knobs.
    uint64_t known_size = 0;          // answered by slot 3; 0 while unknown
    FileNameKind file_name_kind = FILE_NAME_KNOWN_EXTENSION;  // slot 10
    int32_t busy_replies = 0;         // slot 4 answers DATA_MANAGER_PIPE_SIZE_SMALL this many
                                      // times first
    int32_t refuse_size = 0;          // non-zero: slot 4 answers it
    int32_t refuse_buffers = 0;       // slot 5 answers "exhausted" this many times first
    uint32_t close_at_delivery = 0;   // non-zero: the pipe is closed from inside that delivery
    // As a connect manager would: a failed pipe is replaced by a new one from make_pipe while
    // the budget lasts and its resource was not discarded.
    std::function<bool()> make_pipe;  // false when no pipe could be created
    uint32_t reopen_budget = 0;
    // Called at each service pass for every pipe that is receiving a range (its current range
    // set), before idle pipes get ranges; a pipe with a current range is never idle, as with the
    // dispatcher, which may leave such a pipe its current range alone.
    std::function<void(DataPipe*)> while_receiving;

    // What happened.
    bool complete() const;            // the size is known and every unit arrived
    bool size_reported = false;
    uint64_t reported_size = 0;
    std::vector<int32_t> pipe_errors; // errors of the pipes that failed, in order
    uint64_t delivered_bytes = 0;
    uint32_t deliveries = 0;
    uint32_t range_requests = 0;
    size_t open_pipes() const { return pipes_.size(); }
    // The units delivered, as a string of '.' (missing) and '#' (arrived), for messages.
    std::string map() const;

private:
    static FileOwner* of(DataPipe* pipe);
    static uint64_t file_size(DataPipe* pipe);
    static int32_t report_file_size(DataPipe* pipe, uint64_t size);
    static int32_t take_buffer(DataPipe* pipe, uint32_t* size, void** buffer);
    static int32_t free_buffer(DataPipe* pipe, uint32_t size, void** buffer);
    static int32_t put_data(DataPipe* pipe, const Range* range, void** buffer, uint32_t length,
                            uint32_t buffer_size, Resource* resource);
    static int32_t ask_for_ranges(DataPipe* pipe);
    static FileNameKind file_name_kind_of(DataPipe* pipe);

    // Hands the pipe the next free units (the open range while the size is unknown); false when
    // nothing is left to hand out.
    bool assign(DataPipe* pipe);
    void release(DataPipe* pipe, bool keep_current = false);
    void resplit();
    // Whether a pipe other than this one receives the unit or has asked its source for it.
    bool in_flight_elsewhere(const DataPipe* pipe, const Range& unit) const;

    enum UnitState : uint8_t { FREE = 0, ASSIGNED = 1, DONE = 2 };

    PipeInterface table_{};
    PipeBinding binding_{};
    std::string path_;
    int fd_ = -1;
    uint32_t units_per_assignment_;
    std::vector<uint8_t> units_;             // per unit, once the size is known
    std::map<DataPipe*, Range> pipes_;       // the pipes and what each was given
    bool open_given_ = false;                // the open range went to a pipe
    bool resplit_due_ = false;
};
