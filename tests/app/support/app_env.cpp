/*
 * Brings the application up and down for tests. An AppFolders holds the folder strings for its
 * lifetime; app_start_on_null_host returns a host the caller must pass to app_stop_on_null_host.
 * In between, app_save_screen works on the global shell and UI context, so it takes no host.
 */
#include "tests/app/support/app_env.h"

#include "app/shell/app_start.h"
#include "app/shell/app_state.h"

#include "tests/toolkit/support/golden.h"

#include "toolkit/host/null_host.h"
#include "toolkit/image/png_writer.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/window/window.h"

#include "manager/qvm_api.h"
#include "platform/sim_device.h"

#include "base/file/path.h"

#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

namespace {

std::string env_or_empty(const char* name)
{
    // A null pointer must not reach std::string; an unset KV_BINARY_DIR thus yields
    // "/app/resource".
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

std::string generated_resource_folder()
{
    return env_or_empty("KV_BINARY_DIR") + "/app/resource";
}

std::string app_fixture_folder()
{
    return env_or_empty("KV_SOURCE_DIR") + "/tests/app/fixtures";
}

std::string python3()
{
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

AppFolders::AppFolders(const std::string& resource)
{
    sim_resource_folder_set(resource.c_str());
    // On a throw the destructor does not run, so vz_uninit_app_dirs is skipped, while tree is
    // still destroyed.
    if (vz_init_app_dirs() != 0)
        throw std::runtime_error("no folder strings");
}

AppFolders::~AppFolders()
{
    vz_uninit_app_dirs();
}

NullHost* app_start_on_null_host(int32_t width, int32_t height)
{
    NullHost* host = null_host_create(Size{width, height});
    if (!host)
        return nullptr;
    // Evaluated left to right: time advances only after a successful start, and main_window is
    // checked only after that tick.
    if (app_ui_start(null_host_port(host), APP_SPLASH_TICK_MS) != 0 ||
        null_host_advance(host, APP_SPLASH_TICK_MS) != 1 || !app_shell()->main_window) {
        app_stop_on_null_host(host);
        return nullptr;
    }
    (void)null_host_pump(host);
    return host;
}

void app_stop_on_null_host(NullHost* host)
{
    if (!host)
        return;
    // The interface stops while its host still exists; the manager goes last.
    app_ui_stop();
    null_host_free(host);
    (void)app_stop_manager();
}

bool app_save_screen(const std::string& name)
{
    Window* main = app_shell()->main_window;
    Size screen{};
    if (!main || !ui_context() || ui_get_screen_size(&screen) != 0)
        return false;
    Rect all{0, 0, screen.width, screen.height};
    if (ui_window_paint_area(main, &all) != 0)
        return false;
    return gfx_save_png(ui_context()->screen->surface, (test_output_dir() + "/" + name + ".png").c_str()) == 0;
}
