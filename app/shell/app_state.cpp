#include "app/shell/app_state.h"

namespace {

struct AppState {
    WidgetTable widgets;
    uint32_t current_tab;
    int32_t floating_rotation;
};

AppState g_state;

}  // namespace

WidgetTable* app_get_widget_table()
{
    return &g_state.widgets;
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
