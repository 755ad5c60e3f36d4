#include "toolkit/dialog/input_dialog.h"

#include "toolkit/controls/button.h"
#include "toolkit/controls/soft_key.h"
#include "toolkit/dialog/dialog_support.h"
#include "toolkit/controls/label.h"
#include "toolkit/toolkit_pool.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/handler_registry.h"
#include "toolkit/ui/key_codes.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/widget/widget_paint.h"
#include "toolkit/widget/widget_walk.h"
#include "toolkit/window/key_binding.h"
#include "toolkit/window/window.h"
#include "toolkit/window/window_manager.h"

#include "base/memory/pool.h"
#include "base/text/codepage.h"
#include "base/trace/trace.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

const InputDialogPlaces INPUT_DIALOG_LAYOUTS[INPUT_DIALOG_LAYOUT_COUNT] = {
    // screen, dialog, prompt, field
    {{320, 240}, {0, 0, 320, 240}, {20, 20, 210, 36}, {20, 50, 210, 112}},
    {{240, 320}, {0, 0, 240, 320}, {20, 20, 220, 36}, {20, 50, 220, 130}},
    {{400, 240}, {0, 0, 400, 240}, {20, 20, 290, 36}, {20, 50, 290, 112}},
    {{240, 400}, {0, 0, 240, 400}, {20, 20, 220, 36}, {20, 50, 220, 130}},
    {{640, 480}, {0, 0, 640, 480}, {30, 30, 440, 60}, {30, 80, 440, 236}},
    {{480, 640}, {0, 0, 480, 640}, {30, 30, 450, 60}, {30, 80, 450, 254}},
    {{800, 480}, {0, 0, 800, 480}, {30, 30, 600, 60}, {30, 80, 600, 236}},
    {{480, 800}, {0, 0, 480, 800}, {30, 30, 450, 60}, {30, 80, 450, 314}},
};

namespace {

constexpr int32_t kFieldInset = 3;

// The dialog's own messages.
constexpr int32_t MSG_ACCEPT = 0x7D11;  // OK from the keys
constexpr int32_t MSG_CANCEL = 0x7D12;  // Cancel from the keys

// The one running dialog.
struct InputDialogState {
    int32_t running;
    int32_t done;
    int32_t result;       // INPUT_DIALOG_*
    char* buffer;         // the caller's
    int32_t* length;      // the caller's
    int32_t max_length;   // bytes of GBK
    int32_t input_type;   // INPUT_TYPE_*
    uint16_t* units;      // the field's characters (max_length + 1 units: a character takes at
                          // least one byte)
    int32_t count;        // characters in the field
    int32_t bytes;        // their GBK bytes
    char* composition;    // the input method's text (UTF-8, pool), or null
    Window* window;
    uint32_t window_serial;
    char* prompt;         // pool copy (GBK), or null
    Widget* field;
    Widget* ok;
    Widget* cancel;
    FontDesc font;        // every text's font, the screen class's
    int32_t band_height;  // the soft keys' band at the bottom
    InputDialogLayout layout;
};

InputDialogState g_dialog;

int32_t gbk_bytes(uint16_t unit)
{
    return unit < 0x80 ? 1 : 2;
}

// Whether the field takes the character.
bool acceptable(uint32_t code_point)
{
    if (code_point >= 0xFFFF || code_point < 0x20 || code_point == 0x7F)
        return false;
    if (g_dialog.input_type == INPUT_TYPE_NUMERIC && (code_point < '0' || code_point > '9'))
        return false;
    char gbk[2];
    return code_point < 0x80 || ucs2_char_to_gbk(uint16_t(code_point), gbk) == 0;
}

// The bytes of the UTF-8 sequence at text (1 to 4), 1 for a stray byte.
int32_t utf8_sequence(const unsigned char* text)
{
    unsigned char lead = text[0];
    int32_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    for (int32_t i = 1; i < n; ++i)
        if ((text[i] & 0xC0) != 0x80)
            return i;
    return n;
}

// The text the field shows (GBK, pool): the characters, or one '*' each for a password, then the
// composition. Null when there is nothing to show.
char* shown_text()
{
    InputDialogState& d = g_dialog;
    size_t composed = 0;
    if (d.composition && *d.composition &&
        utf8_to_gbk(d.composition, std::strlen(d.composition), nullptr, &composed) != 0)
        composed = 0;
    size_t own = d.input_type == INPUT_TYPE_PASSWORD ? size_t(d.count) : size_t(d.bytes);
    if (own + composed == 0)
        return nullptr;
    auto* text = static_cast<char*>(tk_pool_take(own + composed + 1));
    if (!text)
        return nullptr;
    size_t written = own + 1;
    if (d.input_type == INPUT_TYPE_PASSWORD)
        std::memset(text, '*', own);
    else if (ucs2_to_gbk(d.units, size_t(d.count), text, &written) != 0)
        own = 0;
    size_t room = composed + 1;
    if (composed && utf8_to_gbk(d.composition, std::strlen(d.composition), text + own, &room) != 0)
        composed = 0;
    text[own + composed] = '\0';
    return text;
}

Rect in_dialog(const Rect& r)
{
    Rect moved = r;
    (void)rect_offset(&moved, -g_dialog.layout.dialog.left, -g_dialog.layout.dialog.top);
    return moved;
}

// ---- Painting -----------------------------------------------------------------------------------

// The page background, the soft keys' band and the prompt (a text that is not valid GBK draws
// nothing).
void paint_window(Widget* window, Image* image, const Rect* dirty)
{
    InputDialogState& d = g_dialog;
    // Painting has no one to report to: what the primitives refuse is simply not drawn.
    (void)gfx_fill_rect(image, DIALOG_BACKGROUND, dirty);
    Rect band{0, window->height - d.band_height, window->width, window->height};
    ui_softkey_paint_band(image, &band);
    if (d.prompt) {
        Rect r = in_dialog(d.layout.prompt);
        (void)ui_draw_text_default(&d.font, image, &r, d.prompt, DIALOG_TEXT, TEXT_ALIGN_LEFT);
    }
}

// The field: white in a rounded frame (blue while focused), the wrapped text from the top (its
// end kept in view), and a caret after it while focused.
void paint_field(Widget* widget, Image* image, const Rect*)
{
    InputDialogState& d = g_dialog;
    // The rounded primitives draw their right and bottom edges on the rect's last column and row.
    Rect all{0, 0, widget->width - 1, widget->height - 1};
    int32_t radius = std::max(4, d.font.height / 4);
    // Painting has no one to report to: a shape the primitives refuse is simply not drawn.
    (void)paint_round_box(image, &all, radius, radius, DIALOG_FIELD_BACKGROUND);
    (void)paint_round_outline(image, &all, radius, radius,
                              widget->focused ? DIALOG_FOCUS : DIALOG_FRAME);
    int32_t inset = std::max(kFieldInset, radius / 2 + 2);
    Rect inner{inset, inset, widget->width - inset, widget->height - inset};
    if (rect_is_empty(&inner))
        return;
    FontHandle handle{&d.font};
    TextStyle style{&handle, DIALOG_TEXT, 0xFFFFFFFFu, 0, TEXT_ALIGN_LEFT, 3, 0};
    int32_t width = inner.right - inner.left;
    char* text = shown_text();
    Point end{0, 0};
    Size block{width, 0};
    if (!text || font_measure_text_wrapped(&style, text, 1, &block) != TK_OK ||
        font_text_end_wrapped(&style, text, width, &end) != TK_OK) {
        block = Size{0, 0};
        end = Point{0, 0};
    }
    // A positive font height is the line's height.
    int32_t line_height = d.font.height;
    // The block from the inner top, moved up when it is taller, so that its end stays in view.
    int32_t top = inner.top - std::max(block.height - (inner.bottom - inner.top), 0);
    Image* view = gfx_image_sub_image(image, &inner, true);
    if (view) {
        if (text) {
            Rect r{inner.left, top, inner.right, top + block.height};
            (void)gfx_draw_text_wrapped(view, &style, text, 1, &r);
        }
        if (widget->focused) {
            int32_t x = std::min(inner.left + end.x, inner.right - 1);
            Rect caret{x, top + end.y, x + 1, top + end.y + line_height};
            (void)gfx_fill_rect(view, DIALOG_TEXT, &caret);
        }
        (void)gfx_image_free(view);
    }
    if (text)
        (void)ui_pool_free(text);
}

// ---- Finishing ----------------------------------------------------------------------------------

void text_input(int32_t on)
{
    UiContext* context = ui_context();
    if (!context)
        return;
    Rect area{};
    if (on && g_dialog.field)
        (void)ui_widget_screen_rect(g_dialog.field, &area);
    context->host->ops->text_input(context->host, on, on ? &area : nullptr);
}

void finish(int32_t result)
{
    InputDialogState& d = g_dialog;
    if (!d.running || d.done)
        return;
    if (result == INPUT_DIALOG_OK && d.count > 0) {
        // The field never holds more than the maximum in GBK bytes: the text always fits.
        size_t written = size_t(d.max_length) + 1;
        if (ucs2_to_gbk(d.units, size_t(d.count), d.buffer, &written) == 0)
            *d.length = int32_t(written);
        else
            KV_TRACE(TRACE_UI, "input dialog: %d characters do not convert to GBK", d.count);
    }
    d.result = result;
    d.done = 1;
    text_input(0);
}

int32_t on_ok(Widget*, int32_t, uintptr_t, int32_t*)
{
    finish(INPUT_DIALOG_OK);
    return 0;
}

int32_t on_cancel(Widget*, int32_t, uintptr_t, int32_t*)
{
    finish(INPUT_DIALOG_CANCELLED);
    return 0;
}

// Backspace in the field removes its last character.
int32_t on_field_key(Widget* widget, int32_t, uintptr_t param, int32_t*)
{
    InputDialogState& d = g_dialog;
    auto* key = reinterpret_cast<const KeyEvent*>(param);
    if (!key || key->key != TK_KEY_CLEAR || d.count == 0)
        return 0;
    --d.count;
    d.bytes -= gbk_bytes(d.units[d.count]);
    (void)ui_widget_invalidate(widget);  // a hidden field has nothing to repaint
    return 0;
}

// ---- Layout -------------------------------------------------------------------------------------

// The look of the screen class: the application's font and soft-key band.
void choose_font()
{
    InputDialogState& d = g_dialog;
    DialogLook look = dialog_look(d.layout.screen);
    d.font = look.font;
    d.band_height = look.band_height;
}

void lay_out(const InputDialogLayout& layout)
{
    InputDialogState& d = g_dialog;
    d.layout = layout;
    choose_font();
    // A window's place and its children's places; failures leave a control where it was.
    (void)ui_window_set_rect(d.window, &layout.dialog);
    struct {
        Widget* widget;
        const Rect* rect;
    } const controls[] = {{d.field, &layout.field},
                          {d.ok, &layout.ok},
                          {d.cancel, &layout.cancel}};
    for (const auto& c : controls) {
        Rect r = in_dialog(*c.rect);
        (void)ui_widget_set_rect(c.widget, &r);
        (void)ui_widget_set_font(c.widget, &d.font);
    }
    (void)ui_window_invalidate(d.window, nullptr);
    text_input(1);
}

// Relayout after a rotation: another screen size lays the dialog out again.
int32_t on_relayout(void*, const Rect*, Rect*)
{
    Size screen{};
    InputDialogLayout layout{};
    if (ui_get_screen_size(&screen) != TK_OK ||
        (screen.width == g_dialog.layout.screen.width &&
         screen.height == g_dialog.layout.screen.height))
        return 1;
    (void)input_dialog_layout(screen, &layout);  // a size of its own or not, it has a layout
    lay_out(layout);
    return 1;  // placed already, children included
}

// ---- Building -----------------------------------------------------------------------------------

bool build(const char* prompt)
{
    InputDialogState& d = g_dialog;
    Size screen{};
    if (ui_get_screen_size(&screen) != TK_OK)
        return false;
    InputDialogLayout layout{};
    (void)input_dialog_layout(screen, &layout);  // a size of its own or not, it has a layout
    d.layout = layout;
    choose_font();
    d.window = ui_window_create(INPUT_DIALOG_WINDOW_ID, &layout.dialog, 0, 0);
    if (!d.window)
        return false;
    d.window_serial = d.window->widget.serial;
    Widget* head = &d.window->widget;
    Rect field_rect = in_dialog(layout.field);
    Rect ok_rect = in_dialog(layout.ok);
    Rect cancel_rect = in_dialog(layout.cancel);
    if (prompt) {
        size_t n = std::strlen(prompt);
        d.prompt = static_cast<char*>(tk_pool_take(n + 1));
        if (!d.prompt)
            return false;
        std::memcpy(d.prompt, prompt, n + 1);
    }
    // The window paints the prompt: its children are the three controls that take the focus.
    d.field = ui_widget_create(INPUT_DIALOG_FIELD_ID, head, &field_rect, 1, 0, WIDGET_PANEL);
    d.ok = ui_softkey_create(INPUT_DIALOG_OK_ID, head, &ok_rect, 1, 0, DIALOG_OK_CAPTION);
    d.cancel = ui_softkey_create(INPUT_DIALOG_CANCEL_ID, head, &cancel_rect, 1, SOFT_KEY_STYLE_RIGHT,
                                 DIALOG_CANCEL_CAPTION);
    if (!d.field || !d.ok || !d.cancel)
        return false;
    bool ok = ui_widget_set_paint_callback(head, paint_window) == TK_OK &&
              ui_widget_set_rect_callback(head, on_relayout) == TK_OK &&
              ui_widget_set_paint_callback(d.field, paint_field) == TK_OK &&
              ui_register_handler(d.field, UI_MSG_HOST_KEY_DOWN, nullptr, on_field_key, 0) ==
                  TK_OK &&
              ui_register_handler(d.ok, UI_MSG_LEFT_CLICK, nullptr, on_ok, 0) == TK_OK &&
              ui_register_handler(d.cancel, UI_MSG_LEFT_CLICK, nullptr, on_cancel, 0) == TK_OK &&
              ui_register_handler(head, MSG_ACCEPT, nullptr, on_ok, 0) == TK_OK &&
              ui_register_handler(head, MSG_CANCEL, nullptr, on_cancel, 0) == TK_OK &&
              dialog_bind_key(head, TK_KEY_LEFT_SOFT, head, MSG_ACCEPT) &&
              dialog_bind_key(head, TK_KEY_ENTER, head, MSG_ACCEPT) &&
              dialog_bind_key(head, TK_KEY_RIGHT_SOFT, head, MSG_CANCEL);
    for (Widget* button : {d.ok, d.cancel})
        ok = ok && dialog_bind_key(button, TK_KEY_ENTER, button, UI_MSG_LEFT_CLICK) &&
             dialog_bind_key(button, TK_KEY_SPACE, button, UI_MSG_LEFT_CLICK);
    if (!ok)
        return false;
    for (Widget* w : {d.field, d.ok, d.cancel})
        (void)ui_widget_set_font(w, &d.font);  // without a copy the default font serves
    return true;
}

// Shows the dialog over the window that holds the keys, the field focused.
bool show()
{
    InputDialogState& d = g_dialog;
    if (!dialog_show(d.window, d.window_serial, d.field))
        return false;
    text_input(1);
    return true;
}

void tear_down()
{
    InputDialogState& d = g_dialog;
    if (d.window && widget_alive(d.window_serial))
        (void)ui_window_destroy(d.window);  // a window being destroyed already is fine
    if (d.units)
        (void)ui_pool_free(d.units);
    if (d.composition)
        (void)ui_pool_free(d.composition);
    if (d.prompt)
        (void)ui_pool_free(d.prompt);
    d = InputDialogState{};
}

}  // namespace

bool input_dialog_layout(Size screen, InputDialogLayout* out)
{
    const InputDialogPlaces* own = nullptr;
    for (const InputDialogPlaces& places : INPUT_DIALOG_LAYOUTS)
        if (places.screen.width == screen.width && places.screen.height == screen.height)
            own = &places;
    if (!out)
        return own != nullptr;
    DialogLook look = dialog_look(screen);
    InputDialogLayout layout{};
    layout.screen = screen;
    layout.dialog = Rect{0, 0, screen.width, screen.height};
    if (own) {
        layout.prompt = own->prompt;
        layout.field = own->field;
    } else {
        // The prompt's line and five lines of the field, a font's height from the edges.
        int32_t margin = std::max(8, look.font.height);
        int32_t line = look.font.height + 4;
        layout.prompt = Rect{margin, margin, screen.width - margin, margin + line};
        layout.field = Rect{margin, layout.prompt.bottom + margin / 2, screen.width - margin,
                            layout.prompt.bottom + margin / 2 + 5 * line + 6};
    }
    // Between equal margins (the right column the buttons once took is free), and above the band.
    layout.prompt.right = layout.field.right = screen.width - layout.field.left;
    layout.field.bottom = std::min(layout.field.bottom,
                                   screen.height - look.band_height - layout.field.left / 2);
    Size whole{screen.width, screen.height};
    layout.ok = dialog_soft_key_left(look, whole);
    layout.cancel = dialog_soft_key_right(look, whole);
    *out = layout;
    return own != nullptr;
}

int32_t input_dialog_show(char* buffer, int32_t* length, const char* prompt, int32_t input_type,
                          int32_t max_length)
{
    UiContext* context = ui_context();
    if (!buffer || !length || max_length <= 0 || !context || g_dialog.running)
        return INPUT_DIALOG_CANCELLED;
    InputDialogState& d = g_dialog;
    d = InputDialogState{};
    d.running = 1;
    d.buffer = buffer;
    d.length = length;
    d.max_length = max_length;
    d.input_type = input_type;
    d.units = static_cast<uint16_t*>(tk_pool_take((size_t(max_length) + 1) * sizeof(uint16_t)));
    if (!d.units || !build(prompt)) {
        KV_TRACE(TRACE_UI, "input dialog: cannot be built");
        tear_down();
        return INPUT_DIALOG_CANCELLED;
    }
    // The current text, when it is valid GBK, as the field's first characters.
    int32_t current = std::clamp(*length, 0, max_length);
    char* copy = static_cast<char*>(tk_pool_take(size_t(current) + 1));
    if (copy) {
        std::memcpy(copy, buffer, size_t(current));
        copy[current] = '\0';
        size_t n = size_t(max_length) + 1;
        if (gbk_to_ucs2(copy, std::strlen(copy), d.units, &n) == 0) {
            d.count = int32_t(n);
            for (int32_t i = 0; i < d.count; ++i)
                d.bytes += gbk_bytes(d.units[i]);
        }
        (void)ui_pool_free(copy);
    }
    int32_t answer = INPUT_DIALOG_CANCELLED;
    if (show()) {
        HostPort* host = context->host;
        if (host->ops->run_modal(host, &d.done) == TK_OK && d.done)
            answer = d.result;
    }
    if (!d.done)
        text_input(0);
    if (answer == INPUT_DIALOG_OK)
        buffer[*length] = '\0';
    tear_down();
    return answer;
}

int32_t ui_input_dialog(char* buffer, int32_t* length, const char* prompt, int32_t input_type,
                        int32_t max_length)
{
    return input_dialog_show(buffer, length, prompt, input_type, max_length);
}

bool input_dialog_running()
{
    return g_dialog.running != 0 && !g_dialog.done;
}

int32_t input_dialog_type_text(const char* utf8)
{
    InputDialogState& d = g_dialog;
    if (!input_dialog_running() || !utf8)
        return 0;
    // Committed text ends what the input method was composing.
    if (d.composition) {
        (void)ui_pool_free(d.composition);
        d.composition = nullptr;
    }
    int32_t taken = 0;
    auto* at = reinterpret_cast<const unsigned char*>(utf8);
    while (*at) {
        int32_t n = utf8_sequence(at);
        uint32_t code = n <= 3 ? utf8_decode_char(reinterpret_cast<const char*>(at)) : 0xFFFF;
        at += n;
        if (!acceptable(code) || d.bytes + gbk_bytes(uint16_t(code)) > d.max_length)
            continue;
        d.units[d.count++] = uint16_t(code);
        d.bytes += gbk_bytes(uint16_t(code));
        ++taken;
    }
    if (d.field)
        (void)ui_widget_invalidate(d.field);  // a hidden field has nothing to repaint
    return taken;
}

void input_dialog_compose(const char* utf8)
{
    InputDialogState& d = g_dialog;
    if (!input_dialog_running())
        return;
    if (d.composition)
        (void)ui_pool_free(d.composition);
    d.composition = nullptr;
    if (utf8 && *utf8) {
        size_t n = std::strlen(utf8);
        d.composition = static_cast<char*>(tk_pool_take(n + 1));
        if (d.composition)
            std::memcpy(d.composition, utf8, n + 1);
    }
    if (d.field)
        (void)ui_widget_invalidate(d.field);  // a hidden field has nothing to repaint
}

Window* input_dialog_window()
{
    return input_dialog_running() ? g_dialog.window : nullptr;
}

Widget* input_dialog_field()
{
    return input_dialog_running() ? g_dialog.field : nullptr;
}

int32_t input_dialog_field_length()
{
    return input_dialog_running() ? g_dialog.count : 0;
}

bool input_dialog_field_utf8(char* out, size_t out_len)
{
    if (!input_dialog_running() || !out || out_len == 0)
        return false;
    InputDialogState& d = g_dialog;
    size_t used = 0;
    for (int32_t i = 0; i < d.count; ++i) {
        char one[4] = {};
        int32_t n = utf8_encode_char(d.units[i], one);
        if (n <= 0 || used + size_t(n) >= out_len)
            break;
        std::memcpy(out + used, one, size_t(n));
        used += size_t(n);
    }
    out[used] = '\0';
    return true;
}
