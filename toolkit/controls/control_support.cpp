/*
 * Registers handler tables and keeps the text copies of controls: each text slot owns one pool
 * block or is null, and the two GBK helpers step through such text without splitting a character.
 */
#include "toolkit/controls/control_support.h"

#include "toolkit/toolkit_pool.h"
#include "toolkit/toolkit_status.h"

#include "base/memory/pool.h"

#include <cstring>

int32_t control_register(Widget* widget, const ControlHandler* table, int32_t count)
{
    for (int32_t i = 0; i < count; ++i)
        if (int32_t rc = ui_register_handler(widget, table[i].id, nullptr, table[i].handler,
                                             table[i].always_call);
            rc != TK_OK)
            return rc;
    return TK_OK;
}

int32_t control_text_set(char** slot, const char* text)
{
    char* copy = nullptr;
    if (text) {
        size_t n = std::strlen(text);
        copy = static_cast<char*>(tk_pool_take(n + 1));
        if (!copy)
            return OUT_OF_MEMORY;
        std::memcpy(copy, text, n + 1);
    }
    // Freed only after the copy is made, so a failed allocation keeps the old text and text may
    // point into *slot itself.
    control_text_free(slot);
    *slot = copy;
    return TK_OK;
}

void control_text_free(char** slot)
{
    if (*slot)
        (void)ui_pool_free(*slot);
    *slot = nullptr;
}

int32_t control_text_length(const char* text)
{
    if (!text)
        return -1;
    size_t n = std::strlen(text);
    return n > INT32_MAX ? INT32_MAX : int32_t(n);
}

int32_t control_gbk_char_bytes(const char* text, size_t at)
{
    auto lead = static_cast<unsigned char>(text[at]);
    if (lead == 0)
        return 0;
    return lead < 0x80 || text[at + 1] == 0 ? 1 : 2;
}

size_t control_gbk_cut(const char* text, size_t limit)
{
    size_t at = 0;
    while (int32_t step = control_gbk_char_bytes(text, at)) {
        // With limit 4, a two-byte character, a single byte and another two-byte character stop at
        // 3, since 3 + 2 exceeds 4.
        if (at + size_t(step) > limit)
            break;
        at += size_t(step);
    }
    return at;
}
