// Test support of the application: a device tree (tests/base/file/support/device_tree.h) with the
// UI side's folder strings made for it, and where the generated resource folder lies.
#pragma once

#include "tests/base/file/support/device_tree.h"

#include <cstdint>
#include <string>

// The resource folder the build's skin generator drew (KV_BINARY_DIR/app/resource).
std::string generated_resource_folder();
// The folder of the test fixtures (KV_SOURCE_DIR/tests/app/fixtures).
std::string app_fixture_folder();

// The command that runs Python 3: Debian's own when it is there (a version manager's shim in
// PATH can take seconds to start).
std::string python3();

// A device tree whose resource folder is resource (the generated one by default); the UI side's
// folder strings (vz_init_app_dirs) follow it. The pools must be up.
struct AppFolders {
    DeviceTree tree;
    explicit AppFolders(const std::string& resource = generated_resource_folder());
    ~AppFolders();
};

struct NullHost;
// The program's interface on a null host of this size (pools started by app_platform_start): the
// splash's first tick starts the manager and builds the main window. Null when it cannot start.
NullHost* app_start_on_null_host(int32_t width, int32_t height);
// Ends what app_start_on_null_host started: the interface, the host and the manager.
void app_stop_on_null_host(NullHost* host);
// The screen as the main window and its modal chain paint it, written for people to look at as
// test-output/NAME.png; false when it cannot be painted or written.
bool app_save_screen(const std::string& name);
