// Test support for the data path: the engine thread with its real device threads and the modules
// the data path needs (ranges, data buffers, receiver, correct manager, data manager, file
// manager), over a device tree whose storage card "\Storage Card\" is the download folder.
// Tests run code on the engine thread and wait there for what they expect.
//
//     DataPathEnv env;                 // a fresh temporary tree
//     ASSERT_EQ(env.start(), 0);
//     env.run([&] { ... });            // on the engine thread; returns when it ran
//     ASSERT_TRUE(env.wait_until([&] { return done; }));
//     env.stop();
#pragma once

#include "tests/base/file/support/device_tree.h"  // read_linux_file, write_linux_file, linux_exists

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// The phone path of the download folder.
inline constexpr const char* DATA_PATH_FOLDER = "\\Storage Card\\";

class DataPathEnv {
public:
    // top: the Linux folder holding the tree (made when missing, kept afterwards); empty for a
    // fresh temporary one that is removed at the end.
    explicit DataPathEnv(const std::string& top = "");
    ~DataPathEnv();
    DataPathEnv(const DataPathEnv&) = delete;
    DataPathEnv& operator=(const DataPathEnv&) = delete;

    // Pools, the settings store (presets made before this apply), the modules and the engine
    // thread; 0 or the first error. Flushing to the disk stays off unless sync is true.
    int32_t start(bool sync = false);
    // Stops the engine thread, then the modules, settings and pools. Safe to call twice.
    void stop();

    // Runs fn on the engine thread and returns when it has run.
    void run(const std::function<void()>& fn);
    // Returns once the engine thread has run its timers after this call (a notice posts a
    // deferred message, which is delivered in a later cycle than the notice's timers pass).
    void settle();
    // Asks pred on the engine thread until it holds; false after timeout_ms. The bound only ends
    // a hang: a sanitizer build on a busy machine may take many times its usual time.
    bool wait_until(const std::function<bool()>& pred, int timeout_ms = 60000);

    // The Linux folder of the download folder, with a trailing slash.
    const std::string& card() const { return card_; }
    // The Linux folder of the device root "\", with a trailing slash.
    std::string root() const { return top_ + "/root/"; }

private:
    std::string top_;
    std::string card_;
    bool owned_ = false;
    bool running_ = false;
};

// Hex text of bytes (lower case).
std::string hex_text(const uint8_t* bytes, size_t n);

// A positioned read or write as the file layer does it, for failure hooks that add to it.
int32_t system_pread(int32_t file, void* buffer, size_t n, uint64_t offset, size_t* count);
int32_t system_pwrite(int32_t file, const void* data, size_t n, uint64_t offset, size_t* count);
