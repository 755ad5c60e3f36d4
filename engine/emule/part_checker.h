// The eMule data manager's part checker (its own file; only the data manager calls it): parts are
// checked one at a time, unit piece by unit piece, from the buffers while the data are in memory
// and from the file once written; reads that are not yet possible are retried on a timer.
#pragma once

#include "engine/emule/emule_data_manager.h"

// Empty queue, no part, no timer.
void part_checker_init(PartChecker* c);
// Queues the part unless it is queued, being checked or verified.
void part_checker_queue(EmuleDataManager* dm, uint32_t index);
// Starts the next queued part unless one is being checked (or the manager closes).
void part_checker_next(EmuleDataManager* dm);
// Drops the running check (its read, when in flight, finds it gone) and cancels the retry timer.
void part_checker_drop_current(EmuleDataManager* dm);
// Frees the queue, the read record and the part hashes (no read may be in flight).
void part_checker_release(EmuleDataManager* dm);

// Whether every unit of the part is received (buffered or written).
bool emule_data_manager_part_received(EmuleDataManager* dm, uint32_t index);
// The verdict of a part (the checker's caller in the data manager): failed or passed.
void emule_data_manager_part_result(EmuleDataManager* dm, uint32_t index, bool failed);
