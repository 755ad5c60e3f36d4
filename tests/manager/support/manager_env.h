// Test support for the manager: steering the manager thread from a test's thread.
//
//     run_on_manager([&] { ... });   // on the manager thread, through a manager call
//     settle();                      // the loop has run its timers after everything done before
//     advance(ms);                   // moves the manual tick clock and settles
//     wait_task_list();              // after a start: the task list has loaded
#pragma once

#include "manager/mgr_call.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string>

// Runs fn on the manager thread as a manager call; the call's result (0, or the error when the
// manager does not take calls).
int32_t run_on_manager(const std::function<void()>& fn);
// Returns once the manager thread has run a timers pass after this call: the call arms a
// deferred timer, which is delivered in a later dispatch pass than the call's timers pass.
void settle();
// Moves the manual tick clock by ms and settles.
void advance(uint32_t ms);
// Returns once the task list has loaded after a start (manager_settle.h): the list's calls no
// longer answer busy nor find it still empty.
void wait_task_list();
// The headless driver's program (tests/manager/tools/driver.cpp) in the build folder.
std::string manager_driver_path();
// Polls done() every 20 ms until it holds (true) or `seconds` of real time passed (false): for
// downloads from real servers, whose passes run on the real clock. The deadline only ends a hang.
bool wait_until(const std::function<bool()>& done, int seconds);
// Lets HTTP requests of the manager's HTTP service run until done() holds (10 s of real time at
// most; false then): while a request is under way in the engine the clock moves no faster than
// real time (the engine's own timers, such as the one that ends a failed request, need it to
// move; its time-outs are far longer than the wait), and once every one has ended the 50 ms timer
// is let run to finish them.
bool run_http_until(const std::function<bool()>& done);
// Creates a URL task saved into folder (a phone path) through qvm_create_task: its result, the
// task's id in *id.
int32_t create_url_task(const std::string& url, const char* folder, uint32_t* id, uint32_t start_paused = 0);
// The simulated connection manager back to its defaults with one address (192.168.1.20): a
// manager started with the settings line returned ("netconn.connection=simulated\n", for qvm.cfg)
// brings its data connection up with loopback as the machine's only interface (the host
// connection stays down without another). sim_conn_reset undoes it.
std::string simulated_connection();
// For tests of the online services: on the manual clock at 1000 ms and the simulated connection
// manager (one address), writes qvm.cfg into card (the Linux folder of "\\Storage Card") from
// settings (printf's escapes), starts the manager on "\\Storage Card" and brings the data
// connection up. A failure is fatal to the test (check HasFatalFailure()).
void start_manager_online(const std::string& card, const std::string& settings);

#include "tests/base/support/child_process.h"

#include <string>

// A fixture written by the printf command: printf's own escapes (\n, \t, \r, \xHH) in format.
bool printf_file(const std::string& path, const std::string& format);

#include <future>
#include <thread>

// Holds the manager thread inside a call made from a thread of its own: the constructor returns
// once the call runs there, release() (or the destructor) lets it answer and joins the thread.
class ManagerHold {
public:
    ManagerHold();
    ~ManagerHold() { release(); }
    ManagerHold(const ManagerHold&) = delete;
    ManagerHold& operator=(const ManagerHold&) = delete;
    void release();

private:
    std::promise<void> entered_;  // a member: the holder may still be inside set_value when the wait returns
    std::promise<void> release_;
    std::thread holder_;
    bool released_ = false;
};
