// What the simple widget kinds share: handler tables of their parts, and the texts they keep (pool
// copies of GBK byte strings, replaced and freed whole, stepped through by GBK character). UI
// thread.
#pragma once

#include "toolkit/ui/handler_registry.h"
#include "toolkit/widget/widget_kind.h"

#include <cstddef>
#include <cstdint>

struct Widget;

// One handler of a table registered on a widget the kind makes for itself (a menu's rows).
using ControlHandler = KindHandler;

// Registers each handler for the widget itself (the message's target as handler target). TK_OK,
// or the first registration's refusal.
[[nodiscard]] int32_t control_register(Widget* widget, const ControlHandler* table, int32_t count);

// Replaces *slot with a pool copy of text (null: no text); the old copy is freed. TK_OK, or
// OUT_OF_MEMORY with *slot unchanged.
[[nodiscard]] int32_t control_text_set(char** slot, const char* text);
// Frees *slot and empties it.
void control_text_free(char** slot);
// The length of a kept text; -1 without one.
[[nodiscard]] int32_t control_text_length(const char* text);
// The bytes of the GBK character at text[at]: 1 for a single byte (below 0x80) or a lead byte
// at the end of the text, else 2. 0 at the terminator.
[[nodiscard]] int32_t control_gbk_char_bytes(const char* text, size_t at);
// The largest length of at most limit bytes that ends on a character boundary of text.
size_t control_gbk_cut(const char* text, size_t limit);
