#include "toolkit/dialog/file_dialog.h"

#include "toolkit/controls/button.h"
#include "toolkit/controls/soft_key.h"
#include "toolkit/dialog/dialog_support.h"
#include "toolkit/dialog/folder_listing.h"
#include "toolkit/dialog/input_dialog.h"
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
#include "base/text/format.h"
#include "base/trace/trace.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <sys/stat.h>

namespace {

constexpr uint32_t kBar = 0xFFB0B8C2u;
constexpr int32_t kMargin = 4;
constexpr int32_t kBarWidth = 3;

// The browser's own messages.
constexpr int32_t MSG_OPEN = 0x7D21;    // open the selected entry, from the keys
constexpr int32_t MSG_CANCEL = 0x7D22;  // cancel, from the keys

// The phone's '*' key: a path is typed.
constexpr int32_t kKeyStar = 42;
// A typed path: at most this many bytes of GBK.
constexpr int32_t kTypedMax = 1023;
// An answer to a typed path that is not taken: its words, then the path (GBK).
constexpr uint32_t kRefusalColour = 0xFFB3261Eu;
constexpr char kTypePrompt[] = "\xCA\xE4\xC8\xEB\xC2\xB7\xBE\xB6:";  // 输入路径:
constexpr char kNotAFile[] = "\xB2\xBB\xCA\xC7\xCE\xC4\xBC\xFE:";  // 不是文件:
// 不是可选的文件类型:
constexpr char kNotWanted[] = "\xB2\xBB\xCA\xC7\xBF\xC9\xD1\xA1\xB5\xC4\xCE\xC4\xBC\xFE\xC0\xE0\xD0\xCD:";
// 不在可选的文件夹内:
constexpr char kOutside[] = "\xB2\xBB\xD4\xDA\xBF\xC9\xD1\xA1\xB5\xC4\xCE\xC4\xBC\xFE\xBC\xD0\xC4\xDA:";

struct Dialog {
    int32_t running;
    int32_t done;
    int32_t result;        // FILE_DIALOG_*
    char* out;             // the caller's
    size_t out_len;
    char root[PATH_MAX];   // no trailing slash ("/" stays "/")
    char folder[PATH_MAX]; // the root or below it
    char extension[64];
    FolderListing listing; // the rows of the folder
    int32_t selected;      // -1 for an empty list
    int32_t first;         // the first row in view
    int32_t pressed;       // the row the pen went down on while it was selected, else -1
    char refusal[kTypedMax + 64];  // GBK: why a typed path was not taken, shown in the header
                                   // in place of the folder until the next step; "" for none
    Window* window;
    uint32_t window_serial;
    Widget* list;
    Widget* ok;
    Widget* cancel;
    FontDesc font;         // the screen class's
    int32_t band_height;   // the soft keys' band at the bottom
    int32_t row_height;
    Rect header;           // in the window
    const FileDialogPlace* places;  // the request's (it outlives the browser)
    int32_t place_count;
};

Dialog g_dialog;

bool copy_folder(const char* from, char* to, size_t to_len);
bool inside_root(const char* folder, const char* root);

const char* entry_name(const FolderEntry& e)
{
    return g_dialog.listing.names + e.name;
}

const char* entry_shown(const FolderEntry& e)
{
    return g_dialog.listing.names + e.shown;
}

bool at_root()
{
    return std::strcmp(g_dialog.folder, g_dialog.root) == 0;
}

// Reads g_dialog.folder into the rows, the first selected. False (the rows kept) when the folder
// cannot be read or memory is short.
bool read_folder()
{
    Dialog& d = g_dialog;
    if (!folder_listing_read(&d.listing, d.folder, !at_root(), d.extension))
        return false;
    d.selected = d.listing.count > 0 ? 0 : -1;
    d.first = 0;
    d.pressed = -1;
    d.refusal[0] = '\0';
    return true;
}

// ---- Layout -------------------------------------------------------------------------------------

int32_t visible_rows()
{
    Dialog& d = g_dialog;
    if (!d.list || d.row_height <= 0)
        return 1;
    return std::max((d.list->height - 2) / d.row_height, 1);
}

// Keeps the selected row in view.
void scroll_to_selected()
{
    Dialog& d = g_dialog;
    int32_t shown = visible_rows();
    if (d.selected < 0) {
        d.first = 0;
        return;
    }
    if (d.selected < d.first)
        d.first = d.selected;
    else if (d.selected >= d.first + shown)
        d.first = d.selected - shown + 1;
    d.first = std::clamp(d.first, 0, std::max(d.listing.count - shown, 0));
}

// Places the controls over a screen in the look of the screen class: the folder's line, the list
// of rows two fonts high, the soft keys at the corners of the band at the bottom.
void lay_out(Size screen)
{
    Dialog& d = g_dialog;
    DialogLook look = dialog_look(screen);
    d.font = look.font;
    d.band_height = look.band_height;
    int32_t height = d.font.height;
    int32_t margin = std::max(kMargin, height / 2);
    d.row_height = height * 2;
    d.header = Rect{margin, margin / 2, screen.width - margin, margin / 2 + height + 8};
    Rect list{margin, d.header.bottom + margin / 2, screen.width - margin,
              screen.height - d.band_height - margin};
    // A whole number of rows inside the frame.
    int32_t rows = std::max((list.bottom - list.top - 2) / d.row_height, 1);
    list.bottom = list.top + rows * d.row_height + 2;
    Rect ok = dialog_soft_key_left(look, screen);
    Rect cancel = dialog_soft_key_right(look, screen);
    Rect all{0, 0, screen.width, screen.height};
    // A window's place and its children's places; failures leave a control where it was.
    (void)ui_window_set_rect(d.window, &all);
    struct {
        Widget* widget;
        const Rect* rect;
    } const controls[] = {{d.list, &list}, {d.ok, &ok}, {d.cancel, &cancel}};
    for (const auto& c : controls) {
        (void)ui_widget_set_rect(c.widget, c.rect);
        (void)ui_widget_set_font(c.widget, &d.font);
    }
    scroll_to_selected();
    (void)ui_window_invalidate(d.window, nullptr);
}

int32_t on_relayout(void*, const Rect*, Rect*)
{
    Size screen{};
    if (ui_get_screen_size(&screen) == TK_OK)
        lay_out(screen);
    return 1;  // placed already, children included
}

// ---- Painting -----------------------------------------------------------------------------------

// The named place holding the folder shown (the longest), or null.
const FileDialogPlace* place_of_folder()
{
    Dialog& d = g_dialog;
    const FileDialogPlace* best = nullptr;
    size_t best_length = 0;
    for (int32_t i = 0; i < d.place_count; ++i) {
        const FileDialogPlace& p = d.places[i];
        size_t n = p.folder && p.name ? std::strlen(p.folder) : 0;
        if (n > best_length && std::strncmp(d.folder, p.folder, n) == 0 && (d.folder[n] == '\0' || d.folder[n] == '/')) {
            best = &p;
            best_length = n;
        }
    }
    return best;
}

// The folder as the header names it: a named place's name, or "\" for the root, then the path
// below with backslashes and a last one, in GBK. Pool; null when it cannot be made.
char* full_folder_text(size_t* length)
{
    Dialog& d = g_dialog;
    const FileDialogPlace* place = place_of_folder();
    const char* below = d.folder + std::strlen(place ? place->folder : d.root);
    if (!place && std::strcmp(d.root, "/") == 0)
        below = d.folder + 1;
    while (*below == '/')
        ++below;
    size_t n = std::strlen(below);
    size_t head = place ? std::strlen(place->name) + 1 : 1;
    auto* text = static_cast<char*>(tk_pool_take(head + n + 8));
    if (!text)
        return nullptr;
    if (place)
        std::memcpy(text, place->name, head - 1);
    text[head - 1] = '\\';
    size_t room = n + 1;
    if (n > 0 && utf8_to_gbk(below, n, text + head, &room) != 0)
        room = 0;  // names that do not convert are never entered; nothing to show
    if (n == 0)
        room = 0;
    size_t len = head + room;
    for (size_t i = head; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x81 && c <= 0xFE) {
            ++i;  // a double-byte character: its second byte is no separator
            continue;
        }
        if (c == '/')
            text[i] = '\\';
    }
    if (room > 0)
        text[len++] = '\\';
    text[len] = '\0';
    *length = len;
    return text;
}

// The folder as shown: full_folder_text, its start replaced by "..." while it is wider than the
// header. Pool; null when it cannot be made.
char* folder_text()
{
    Dialog& d = g_dialog;
    size_t len = 0;
    char* text = full_folder_text(&len);
    if (!text)
        return nullptr;
    // Drop leading folders while the text is too wide.
    int32_t width = d.header.right - d.header.left;
    Size size{};
    size_t start = 0;
    while (ui_measure_text_default(&d.font, text + start, &size) == TK_OK && size.width > width) {
        const char* next = nullptr;
        for (size_t i = start + 1; i + 1 < len; ++i) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            if (c >= 0x81 && c <= 0xFE) {
                ++i;
                continue;
            }
            if (c == '\\') {
                next = text + i;
                break;
            }
        }
        if (!next)
            break;
        start = size_t(next - text) - 3;
        std::memcpy(text + start, "...", 3);
    }
    if (start > 0)
        std::memmove(text, text + start, len - start + 1);
    return text;
}

// The page background, the soft keys' band and the folder's line.
void paint_window(Widget* window, Image* image, const Rect* dirty)
{
    Dialog& d = g_dialog;
    // Painting has no one to report to: what the primitives refuse is simply not drawn.
    (void)gfx_fill_rect(image, DIALOG_BACKGROUND, dirty);
    Rect band{0, window->height - d.band_height, window->width, window->height};
    ui_softkey_paint_band(image, &band);
    if (d.refusal[0] != '\0') {
        (void)ui_draw_text_default(&d.font, image, &d.header, d.refusal, kRefusalColour, TEXT_ALIGN_LEFT);
    } else if (char* text = folder_text()) {
        (void)ui_draw_text_default(&d.font, image, &d.header, text, DIALOG_SECONDARY_TEXT,
                                   TEXT_ALIGN_LEFT);
        (void)ui_pool_free(text);
    }
}

// The rows as the application's lists draw theirs: white with a line below each, the selected
// one pale blue with a primary left edge; folders (and "..") in the primary colour, files in the
// main text colour; the bar of the view's place while the list is longer than the view.
void paint_list(Widget* widget, Image* image, const Rect*)
{
    Dialog& d = g_dialog;
    Rect all{0, 0, widget->width, widget->height};
    // Painting has no one to report to: a shape the primitives refuse is simply not drawn.
    (void)paint_box(image, &all, DIALOG_ROW, DIALOG_ROW_LINE);
    int32_t shown = visible_rows();
    bool bar = d.listing.count > shown;
    int32_t right = widget->width - 1 - (bar ? kBarWidth + 1 : 0);
    for (int32_t i = 0; i < shown && d.first + i < d.listing.count; ++i) {
        int32_t row = d.first + i;
        const FolderEntry& e = d.listing.entries[row];
        Rect r{1, 1 + i * d.row_height, right, 1 + (i + 1) * d.row_height};
        if (row == d.selected) {
            (void)gfx_fill_rect(image, DIALOG_SELECTED_ROW, &r);
            Rect edge{r.left, r.top, r.left + DIALOG_SELECTED_EDGE, r.bottom};
            (void)gfx_fill_rect(image, DIALOG_FOCUS, &edge);
        }
        Rect line{r.left, r.bottom - 1, r.right, r.bottom};
        (void)gfx_fill_rect(image, DIALOG_ROW_LINE, &line);
        Rect text = r;
        text.left += std::max(kMargin, d.font.height / 2);
        text.bottom -= 1;
        uint32_t colour = e.kind == FOLDER_ENTRY_FILE ? DIALOG_TEXT : DIALOG_FOCUS;
        (void)ui_draw_text_default(&d.font, image, &text, entry_shown(e), colour, TEXT_ALIGN_LEFT);
    }
    if (bar) {
        // Where the view lies in the list.
        int32_t track = widget->height - 2;
        int32_t top = 1 + track * d.first / d.listing.count;
        int32_t bottom = 1 + track * std::min(d.first + shown, d.listing.count) / d.listing.count;
        Rect r{widget->width - 1 - kBarWidth, top, widget->width - 1, std::max(bottom, top + 4)};
        (void)gfx_fill_rect(image, kBar, &r);
    }
}

void repaint()
{
    Dialog& d = g_dialog;
    if (d.window && widget_alive(d.window_serial))
        (void)ui_window_invalidate(d.window, nullptr);  // a hidden window has nothing to repaint
}

// ---- Acting -------------------------------------------------------------------------------------

void finish(int32_t result)
{
    Dialog& d = g_dialog;
    if (!d.running || d.done)
        return;
    d.result = result;
    d.done = 1;
}

void select_row(int32_t row)
{
    Dialog& d = g_dialog;
    d.refusal[0] = '\0';
    if (d.listing.count == 0)
        return;
    d.selected = (row % d.listing.count + d.listing.count) % d.listing.count;
    scroll_to_selected();
    repaint();
}

// One folder up (never above the root), the folder left selected.
void go_up()
{
    Dialog& d = g_dialog;
    if (at_root())
        return;
    char left[PATH_MAX];
    std::memcpy(left, d.folder, sizeof left);
    char* slash = std::strrchr(d.folder, '/');
    if (!slash)
        return;
    if (slash == d.folder)
        slash[1] = '\0';  // up to "/"
    else
        *slash = '\0';
    if (!read_folder()) {
        std::memcpy(d.folder, left, sizeof left);  // the rows still show the folder left
        return;
    }
    const char* name = std::strrchr(left, '/') + 1;
    for (int32_t i = 0; i < d.listing.count; ++i)
        if (d.listing.entries[i].kind == FOLDER_ENTRY_FOLDER && std::strcmp(entry_name(d.listing.entries[i]), name) == 0)
            d.selected = i;
    scroll_to_selected();
    repaint();
}

// The folder or file of a row under the folder shown, into out; false when it does not fit.
bool join(const FolderEntry& e, char* out, size_t out_len)
{
    Dialog& d = g_dialog;
    size_t a = std::strlen(d.folder);
    size_t b = std::strlen(entry_name(e));
    bool slash = a > 0 && d.folder[a - 1] != '/';
    if (a + (slash ? 1 : 0) + b + 1 > out_len)
        return false;
    std::memcpy(out, d.folder, a);
    if (slash)
        out[a++] = '/';
    std::memcpy(out + a, entry_name(e), b + 1);
    return true;
}

// Hands a file back: the caller's buffer takes its path and the browser ends.
void choose(const char* path)
{
    Dialog& d = g_dialog;
    size_t n = std::strlen(path);
    if (n + 1 > d.out_len) {
        KV_TRACE(TRACE_UI, "file dialog: %s does not fit %llu bytes", path, static_cast<unsigned long long>(d.out_len));
        return;
    }
    std::memcpy(d.out, path, n + 1);
    KV_TRACE(TRACE_UI, "file dialog: %s chosen", path);
    finish(FILE_DIALOG_OK);
}

void open_selected()
{
    Dialog& d = g_dialog;
    if (d.selected < 0 || d.selected >= d.listing.count)
        return;
    const FolderEntry& e = d.listing.entries[d.selected];
    if (e.kind == FOLDER_ENTRY_UP) {
        go_up();
        return;
    }
    char path[PATH_MAX];
    if (!join(e, path, sizeof path)) {
        KV_TRACE(TRACE_UI, "file dialog: %s/%s is too long", d.folder, entry_name(e));
        return;
    }
    if (e.kind == FOLDER_ENTRY_FOLDER) {
        char left[PATH_MAX];
        std::memcpy(left, d.folder, sizeof left);
        std::memcpy(d.folder, path, sizeof path);
        if (!read_folder())
            std::memcpy(d.folder, left, sizeof left);
        repaint();
        return;
    }
    // A file: it must still be there.
    struct stat st {};
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
        KV_TRACE(TRACE_UI, "file dialog: %s is gone", path);
        (void)read_folder();  // the rows stay as they were when the folder cannot be read
        repaint();
        return;
    }
    choose(path);
}

// Shows why the typed path (GBK) was not taken.
void refuse(const char* words, const char* typed)
{
    Dialog& d = g_dialog;
    (void)string_format(d.refusal, sizeof d.refusal, "%s%s", words, typed);
    KV_TRACE(TRACE_UI, "file dialog: typed path refused: %s", d.refusal);
    repaint();
}

// A typed path (UTF-8; one without a leading slash is below the folder shown): a folder inside
// the root is entered, a wanted file inside it chosen; anything else is refused in words.
void open_typed(const char* utf8, const char* typed)
{
    Dialog& d = g_dialog;
    char path[PATH_MAX];
    int32_t n = utf8[0] == '/' ? string_format(path, sizeof path, "%s", utf8)
                               : string_format(path, sizeof path, "%s/%s", d.folder, utf8);
    char folder[PATH_MAX];
    if (n < 0 || size_t(n) + 1 >= sizeof path || !copy_folder(path, folder, sizeof folder) ||
        !inside_root(folder, d.root)) {
        refuse(kOutside, typed);
        return;
    }
    struct stat st {};
    if (stat(folder, &st) == 0 && S_ISDIR(st.st_mode)) {
        char left[PATH_MAX];
        std::memcpy(left, d.folder, sizeof left);
        std::memcpy(d.folder, folder, sizeof folder);
        if (read_folder()) {
            KV_TRACE(TRACE_UI, "file dialog: typed folder %s entered, %d rows", d.folder, d.listing.count);
            repaint();
            return;
        }
        std::memcpy(d.folder, left, sizeof left);
    }
    if (stat(folder, &st) != 0 || !S_ISREG(st.st_mode)) {
        refuse(kNotAFile, typed);
        return;
    }
    const char* name = std::strrchr(folder, '/') + 1;
    if (!folder_listing_wanted(name, d.extension)) {
        refuse(kNotWanted, typed);
        return;
    }
    choose(folder);
}

// The input dialog over the browser, starting from the folder shown; its answer is opened.
void type_path()
{
    Dialog& d = g_dialog;
    char text[kTypedMax + 1] = {};
    char start[PATH_MAX + 1];
    int32_t n = string_format(start, sizeof start, "%s%s", d.folder, std::strcmp(d.folder, "/") == 0 ? "" : "/");
    size_t room = sizeof text - 1;
    if (n < 0 || size_t(n) + 1 >= sizeof start || utf8_to_gbk(start, size_t(n), text, &room) != 0 || room >= sizeof text)
        room = 0;  // a folder GBK cannot show starts an empty field
    text[room] = '\0';
    int32_t length = int32_t(room);
    if (input_dialog_show(text, &length, kTypePrompt, INPUT_TYPE_PLAIN, kTypedMax) != INPUT_DIALOG_OK) {
        repaint();
        return;
    }
    char utf8[PATH_MAX];
    size_t converted = sizeof utf8 - 1;
    if (gbk_to_utf8(text, size_t(length), utf8, &converted) != 0 || converted >= sizeof utf8) {
        refuse(kNotAFile, text);
        return;
    }
    utf8[converted] = '\0';
    open_typed(utf8, text);
    if (!d.done && d.list)
        (void)ui_widget_set_focus(d.list);
}

int32_t on_open(Widget*, int32_t, uintptr_t, int32_t*)
{
    open_selected();
    if (!g_dialog.done && g_dialog.list)
        (void)ui_widget_set_focus(g_dialog.list);  // a button tapped took the focus
    return 0;
}

int32_t on_cancel(Widget*, int32_t, uintptr_t, int32_t*)
{
    finish(FILE_DIALOG_CANCELLED);
    return 0;
}

int32_t on_list_key(Widget*, int32_t, uintptr_t param, int32_t*)
{
    Dialog& d = g_dialog;
    auto* key = reinterpret_cast<const KeyEvent*>(param);
    if (!key)
        return 0;
    if (key->key == TK_KEY_UP)
        select_row(d.selected - 1);
    else if (key->key == TK_KEY_DOWN)
        select_row(d.selected + 1);
    else if (key->key == TK_KEY_CLEAR)
        go_up();
    else if (key->key == kKeyStar)
        type_path();
    return 0;
}

// A tap on the header line (the folder shown) types a path, as '*' does.
int32_t on_window_click(Widget*, int32_t, uintptr_t param, int32_t*)
{
    auto* pen = reinterpret_cast<const PenEvent*>(param);
    Point at{pen ? pen->x : -1, pen ? pen->y : -1};
    if (pen && rect_contains_point(&g_dialog.header, at))
        type_path();
    return 0;
}

// The row under a pen position of the list; -1 for none.
int32_t row_at(uintptr_t param)
{
    Dialog& d = g_dialog;
    auto* pen = reinterpret_cast<const PenEvent*>(param);
    if (!pen || d.row_height <= 0 || pen->y < 1)
        return -1;
    int32_t i = (pen->y - 1) / d.row_height;
    if (i >= visible_rows())
        return -1;
    int32_t row = d.first + i;
    return row < d.listing.count ? row : -1;
}

// A pen down selects its row; one on the row already selected opens it when the pen comes up.
int32_t on_list_pen_down(Widget*, int32_t, uintptr_t param, int32_t*)
{
    Dialog& d = g_dialog;
    int32_t row = row_at(param);
    d.pressed = -1;
    if (row < 0)
        return 0;
    if (row == d.selected)
        d.pressed = row;
    else
        select_row(row);
    return 0;
}

int32_t on_list_click(Widget*, int32_t, uintptr_t param, int32_t*)
{
    Dialog& d = g_dialog;
    int32_t row = row_at(param);
    bool open = row >= 0 && row == d.pressed && row == d.selected;
    d.pressed = -1;
    if (open)
        open_selected();
    return 0;
}

// ---- Building -----------------------------------------------------------------------------------

bool build(Size screen)
{
    Dialog& d = g_dialog;
    Rect all{0, 0, screen.width, screen.height};
    d.window = ui_window_create(FILE_DIALOG_WINDOW_ID, &all, 0, 0);
    if (!d.window)
        return false;
    d.window_serial = d.window->widget.serial;
    Widget* head = &d.window->widget;
    Rect none{0, 0, 1, 1};
    d.list = ui_widget_create(FILE_DIALOG_LIST_ID, head, &none, 1, 0, WIDGET_PANEL);
    d.ok = ui_softkey_create(FILE_DIALOG_OK_ID, head, &none, 1, 0, DIALOG_OK_CAPTION);
    d.cancel = ui_softkey_create(FILE_DIALOG_CANCEL_ID, head, &none, 1, SOFT_KEY_STYLE_RIGHT,
                                 DIALOG_CANCEL_CAPTION);
    if (!d.list || !d.ok || !d.cancel)
        return false;
    bool ok = ui_widget_set_paint_callback(head, paint_window) == TK_OK &&
              ui_widget_set_rect_callback(head, on_relayout) == TK_OK &&
              ui_widget_set_paint_callback(d.list, paint_list) == TK_OK &&
              ui_register_handler(d.list, UI_MSG_HOST_KEY_DOWN, nullptr, on_list_key, 0) ==
                  TK_OK &&
              ui_register_handler(d.list, UI_MSG_LEFT_DOWN, nullptr, on_list_pen_down, 0) ==
                  TK_OK &&
              ui_register_handler(d.list, UI_MSG_LEFT_CLICK, nullptr, on_list_click, 0) ==
                  TK_OK &&
              ui_register_handler(d.ok, UI_MSG_LEFT_CLICK, nullptr, on_open, 0) == TK_OK &&
              ui_register_handler(d.cancel, UI_MSG_LEFT_CLICK, nullptr, on_cancel, 0) == TK_OK &&
              ui_register_handler(head, UI_MSG_LEFT_CLICK, nullptr, on_window_click, 0) == TK_OK &&
              ui_register_handler(head, MSG_OPEN, nullptr, on_open, 0) == TK_OK &&
              ui_register_handler(head, MSG_CANCEL, nullptr, on_cancel, 0) == TK_OK &&
              dialog_bind_key(head, TK_KEY_LEFT_SOFT, head, MSG_OPEN) &&
              dialog_bind_key(head, TK_KEY_ENTER, head, MSG_OPEN) &&
              dialog_bind_key(head, TK_KEY_RIGHT_SOFT, head, MSG_CANCEL);
    if (!ok)
        return false;
    lay_out(screen);
    return true;
}

void tear_down()
{
    Dialog& d = g_dialog;
    if (d.window && widget_alive(d.window_serial))
        (void)ui_window_destroy(d.window);  // a window being destroyed already is fine
    folder_listing_free(&d.listing);
    d = Dialog{};
}

// Copies a folder without its trailing slashes ("/" stays); false when it does not fit or is
// not absolute.
bool copy_folder(const char* from, char* to, size_t to_len)
{
    if (!from || from[0] != '/')
        return false;
    size_t n = std::strlen(from);
    while (n > 1 && from[n - 1] == '/')
        --n;
    if (n + 1 > to_len)
        return false;
    std::memcpy(to, from, n);
    to[n] = '\0';
    return true;
}

// Whether folder is root or lies below it (textually: no ".." component either).
bool inside_root(const char* folder, const char* root)
{
    if (std::strstr(folder, "/../") || std::strstr(folder, "/./"))
        return false;
    size_t n = std::strlen(folder);
    if (n >= 3 && std::strcmp(folder + n - 3, "/..") == 0)
        return false;
    if (n >= 2 && std::strcmp(folder + n - 2, "/.") == 0)
        return false;
    if (std::strcmp(root, "/") == 0)
        return true;
    size_t r = std::strlen(root);
    return std::strncmp(folder, root, r) == 0 && (folder[r] == '\0' || folder[r] == '/');
}

}  // namespace

int32_t file_dialog_show(const FileDialogRequest* request, char* path, size_t path_len)
{
    UiContext* context = ui_context();
    Size screen{};
    if (!request || !request->root || !path || path_len == 0 || !context || g_dialog.running ||
        ui_get_screen_size(&screen) != TK_OK)
        return FILE_DIALOG_CANCELLED;
    Dialog& d = g_dialog;
    d = Dialog{};
    if (!copy_folder(request->root, d.root, sizeof d.root)) {
        KV_TRACE(TRACE_UI, "file dialog: root %s is not an absolute folder", request->root);
        return FILE_DIALOG_CANCELLED;
    }
    const char* ext = request->extension ? request->extension : "";
    if (std::strlen(ext) >= sizeof d.extension)
        return FILE_DIALOG_CANCELLED;
    std::memcpy(d.extension, ext, std::strlen(ext) + 1);
    d.places = request->places;
    d.place_count = request->places ? request->place_count : 0;
    d.running = 1;
    d.out = path;
    d.out_len = path_len;
    d.selected = -1;
    d.pressed = -1;
    // The start folder when it is a readable folder inside the root, else the root.
    bool started = false;
    if (request->start && copy_folder(request->start, d.folder, sizeof d.folder) &&
        inside_root(d.folder, d.root))
        started = read_folder();
    if (!started) {
        std::memcpy(d.folder, d.root, sizeof d.root);
        started = read_folder();
    }
    if (!started || !build(screen)) {
        KV_TRACE(TRACE_UI, "file dialog: cannot be built over %s", d.root);
        tear_down();
        return FILE_DIALOG_CANCELLED;
    }
    int32_t answer = FILE_DIALOG_CANCELLED;
    if (dialog_show(d.window, d.window_serial, d.list)) {
        HostPort* host = context->host;
        if (host->ops->run_modal(host, &d.done) == TK_OK && d.done)
            answer = d.result;
    }
    tear_down();
    return answer;
}

bool file_dialog_running()
{
    return g_dialog.running != 0 && !g_dialog.done;
}

Window* file_dialog_window()
{
    return file_dialog_running() ? g_dialog.window : nullptr;
}

namespace {

// A text of the running browser, whole, into out; false when none runs or it does not fit.
bool copy_whole(const char* text, char* out, size_t out_len)
{
    if (!file_dialog_running() || !out)
        return false;
    size_t n = std::strlen(text);
    if (n + 1 > out_len)
        return false;
    std::memcpy(out, text, n + 1);
    return true;
}

}  // namespace

bool file_dialog_folder(char* out, size_t out_len)
{
    return copy_whole(g_dialog.folder, out, out_len);
}

int32_t file_dialog_row_count()
{
    return file_dialog_running() ? g_dialog.listing.count : 0;
}

int32_t file_dialog_selected_row()
{
    return file_dialog_running() ? g_dialog.selected : -1;
}

bool file_dialog_row_name(int32_t row, char* out, size_t out_len)
{
    if (!file_dialog_running() || row < 0 || row >= g_dialog.listing.count)
        return false;
    return copy_whole(entry_name(g_dialog.listing.entries[row]), out, out_len);
}

bool file_dialog_row_is_folder(int32_t row)
{
    return file_dialog_running() && row >= 0 && row < g_dialog.listing.count &&
           g_dialog.listing.entries[row].kind != FOLDER_ENTRY_FILE;
}

int32_t file_dialog_first_visible()
{
    return file_dialog_running() ? g_dialog.first : 0;
}

int32_t file_dialog_visible_rows()
{
    return file_dialog_running() ? visible_rows() : 0;
}

bool file_dialog_refusal(char* out, size_t out_len)
{
    return g_dialog.refusal[0] != '\0' && copy_whole(g_dialog.refusal, out, out_len);
}

bool file_dialog_header_text(char* out, size_t out_len)
{
    if (!g_dialog.running)
        return false;
    size_t len = 0;
    char* text = full_folder_text(&len);
    bool copied = text && copy_whole(text, out, out_len);
    (void)ui_pool_free(text);
    return copied;
}
