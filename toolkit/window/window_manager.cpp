#include "toolkit/window/window_manager.h"

#include "toolkit/toolkit_pool.h"
#include "toolkit/toolkit_status.h"

#include "base/memory/pool.h"

namespace {

void* as_data(uint32_t serial)
{
    return reinterpret_cast<void*>(uintptr_t(serial));
}

}  // namespace

WindowManager* wm_init()
{
    auto* wm = tk_pool_new<WindowManager>();
    if (wm)
        (void)ui_set_init(&wm->live, set_compare_pointers);
    return wm;
}

void wm_destroy(WindowManager* wm)
{
    if (!wm)
        return;
    (void)set_clear(&wm->live);
    (void)ui_pool_free(wm);
}

uint32_t wm_next_serial(WindowManager* wm)
{
    do
        ++wm->serial_counter;
    while (wm->serial_counter == 0 || wm_is_live_serial(wm, wm->serial_counter));
    return wm->serial_counter;
}

int32_t wm_add_live(WindowManager* wm, uint32_t serial)
{
    return set_insert(&wm->live, as_data(serial)) == 0 ? TK_OK : TK_NOT_DONE;
}

void wm_remove_live(WindowManager* wm, uint32_t serial)
{
    (void)set_erase_key(&wm->live, as_data(serial));
}

bool wm_is_live_serial(WindowManager* wm, uint32_t serial)
{
    void* found = nullptr;
    (void)set_find(&wm->live, as_data(serial), &found);
    return serial != 0 && found != nullptr;
}

bool wm_is_live_widget(WindowManager* wm, const Widget* widget)
{
    return widget && wm_is_live_serial(wm, widget->serial);
}
