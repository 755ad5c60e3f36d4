/*
 * Keeps the shell's state in one zero-initialised global record and hands out pointers into it, so
 * callers share and change the same slots without any lock.
 */
#include "app/shell/app_state.h"

namespace {

struct AppState {
    AppTheme theme;
    AppShell shell;
    uint32_t current_tab;
    int32_t floating_rotation;
};

AppState g_state;

}  // namespace

AppTheme* app_theme()
{
    return &g_state.theme;
}

AppShell* app_shell()
{
    return &g_state.shell;
}

uint32_t app_get_current_tab()
{
    return g_state.current_tab;
}

uint32_t app_set_current_tab(uint32_t tab)
{
    g_state.current_tab = tab;
    return tab;
}

int32_t* app_floating_rotation()
{
    return &g_state.floating_rotation;
}
