// The message-box call most pages make.
#include "app/app_common.h"

#include "app/window/ui_helpers.h"

#include <cstring>

void app_message(const char* text, uint32_t kind)
{
    (void)app_message_box(text, uint32_t(std::strlen(text)), kind);
}
