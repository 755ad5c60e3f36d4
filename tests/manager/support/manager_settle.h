// Waiting for the manager thread from another thread, without the test framework (the headless
// driver uses it too).
#pragma once

// True once the manager thread has run a timers pass after this call: the call arms a deferred
// timer, delivered in a later dispatch pass than the timers armed before it. False when the
// manager takes no calls or the timer is not delivered within 10 s.
bool manager_settle();
// True once the task list is in: the start-up timer has begun its load (a settle after the start)
// and the loading thread has ended. Until then the list's calls answer QVM_BUSY, or, before the
// start-up timer, find the list still empty. False when the load has not ended within 30 s.
bool manager_task_list_loaded();
