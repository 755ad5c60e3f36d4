// The music player's widget: its buttons and keys, its paint, its creation and its skin (see
// music_player.h); the core it shows is in music_player.cpp.
#include "app/player/music_player.h"
#include "app/player/music_internal.h"

#include "app/app_common.h"
#include "app/app_status.h"
#include "app/tasks/task_text.h"
#include "app/player/media_player.h"
#include "app/text/app_text.h"
#include "app/window/skin.h"
#include "app/window/ui_helpers.h"

#include "toolkit/controls/button.h"
#include "toolkit/gfx/blend.h"
#include "toolkit/host/host_timers.h"
#include "toolkit/toolkit_pool.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/handler_registry.h"
#include "toolkit/ui/key_codes.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/ui/ui_message.h"
#include "toolkit/widget/widget_kind.h"
#include "toolkit/window/key_binding.h"

#include "base/file/file.h"
#include "base/hash/md5.h"
#include "base/memory/pool.h"
#include "base/text/format.h"
#include "base/trace/cause_words.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "platform/vz_errno.h"

#include <algorithm>
#include <cassert>
#include <cstring>

using namespace music_detail;

namespace {

// The three buttons share this id, so the handlers and the paint tell them apart by comparing the
// widget with the player's button pointers.
constexpr int32_t kButtonId = 5;
constexpr uint32_t kWhite = 0xffffffffu;
// Rects of a PlayerLayout by role.
enum PlayerRect : int32_t {
    // The values are indices into PlayerLayout::rects, so their numbers must keep to the order of
    // the layout tables.
    R_BACKGROUND = 0, R_TRACK_LEFT = 1, R_TRACK_MIDDLE = 2, R_TRACK_RIGHT = 3, R_NAME_PREVIOUS = 4,
    R_NAME_CURRENT = 5, R_NAME_NEXT = 6, R_SPEAKER = 7, R_BUTTON_PREVIOUS = 8, R_BUTTON_PLAY = 9,
    R_BUTTON_NEXT = 10, R_VOLUME_LEFT = 11, R_VOLUME_MIDDLE = 12, R_VOLUME_RIGHT = 13, R_KNOB = 14,
    R_TOTAL = 15, R_ELAPSED = 16, R_PANE = 17, R_BORDER = 18,
};

// The one player on screen: its buttons' rectangle callbacks read its current slot.
MusicPlayer* g_player = nullptr;

// choose_slot takes a width of 0 as the sign of a table that was not filled in.
int32_t rect_width(const Rect& r) { return r.right - r.left; }

// A missing picture counts as 0 by 0, so the painting code can add and subtract its width without
// a test of its own.
Size image_size(const Image* image)
{
    Size size{};
    if (image)
        (void)gfx_image_get_size(image, &size);
    return size;
}

// ---- Buttons and keys ---------------------------------------------------------------------------

const PlayerLayout& slot_of(const MusicPlayer* player)
{
    // There is no null test here: music_paint checks the slot before it calls anything that comes
    // this way.
    return *player->slot;
}

// 0; APP_NOT_OPEN while no player is on screen (the button keeps its place).
int32_t rect_of_button(int32_t which, Rect* rect)
{
    // The rectangle is read from the current slot at each call, so once choose_slot has changed
    // the orientation the next call gives the button's new place.
    if (!g_player || !g_player->slot)
        return APP_NOT_OPEN;
    *rect = g_player->slot->rects[which];
    return 0;
}
// The callbacks leave their first two arguments unused and go through g_player, which is why setup
// must set it before it makes the buttons.
int32_t rect_previous(void*, const Rect*, Rect* rect) { return rect_of_button(R_BUTTON_PREVIOUS, rect); }
int32_t rect_play(void*, const Rect*, Rect* rect) { return rect_of_button(R_BUTTON_PLAY, rect); }
int32_t rect_next(void*, const Rect*, Rect* rect) { return rect_of_button(R_BUTTON_NEXT, rect); }

// make_button stores the player as the button's user data after the button exists; callers test
// for null before they use it.
MusicPlayer* player_of_button(Widget* button)
{
    return static_cast<MusicPlayer*>(ui_widget_get_user_data(button));
}

// Pressing changes the look alone. The command waits for the release, in on_button_up.
int32_t on_button_down(Widget* button, int32_t, uintptr_t, int32_t*)
{
    (void)ui_widget_add_style(button, WIDGET_STYLE_PRESSED);
    (void)ui_widget_invalidate(button);
    return 0;
}

// Runs the button's command. The Left, Enter and Right keys are bound to this same message, so it
// arrives from them with no press before it and must not require the pressed style.
int32_t on_button_up(Widget* button, int32_t, uintptr_t, int32_t*)
{
    MusicPlayer* player = player_of_button(button);
    // Clearing the bit does no harm when it was not set, as after a key.
    button->style &= ~WIDGET_STYLE_PRESSED;
    (void)ui_widget_invalidate(button);
    if (!player)
        return 0;
    // A failed command has said why (a box, or the trace): nothing is left to do here.
    if (button == player->previous_button) {
        (void)player_command(player, MUSIC_CMD_PREVIOUS, 0);
    } else if (button == player->next_button) {
        (void)player_command(player, MUSIC_CMD_PLAY_INDEX, MUSIC_INDEX_NEXT);
    } else if (button == player->play_button) {
        // One button serves three cases: playing pauses, paused resumes, and any other state sends
        // PLAY_INDEX with 0.
        if (player->state == MUSIC_STATE_PLAYING)
            (void)player_command(player, MUSIC_CMD_PAUSE, 0);
        else if (player->state == MUSIC_STATE_PAUSED)
            (void)player_command(player, MUSIC_CMD_RESUME, 0);
        else
            (void)player_command(player, MUSIC_CMD_PLAY_INDEX, 0);
    }
    return 0;
}

// Picks the picture from the button's identity, its pressed style and the player's state at the
// moment of painting, so a change of state shows at the next repaint.
void paint_button(Widget* button, Image* canvas, const Rect*)
{
    MusicPlayer* player = player_of_button(button);
    if (!player)
        return;
    const MusicBitmaps& b = player->bitmaps;
    bool down = (button->style & WIDGET_STYLE_PRESSED) != 0;
    const Image* picture = nullptr;
    if (button == player->previous_button) {
        // Without a pressed picture the normal one stays in use while the button is held.
        picture = down && b.previous_down ? b.previous_down : b.previous;
    } else if (button == player->next_button) {
        picture = down && b.next_down ? b.next_down : b.next;
    } else {
        bool playing = player->state == MUSIC_STATE_PLAYING;
        // The pressed look only when both pressed pictures are there.
        bool pressed = down && b.play_down && b.pause_down;
        // The picture shows what a click would do: the pause picture while playing, the play
        // picture otherwise. With one of the two pressed pictures missing, neither is used, so
        // both states behave alike.
        picture = playing ? (pressed ? b.pause_down : b.pause) : (pressed ? b.play_down : b.play);
    }
    app_blit_at(canvas, picture, 0, 0);
}

// The keys' volume steps; the result goes back as the message's (a refusal is traced).
int32_t on_volume_up(Widget* widget, int32_t, uintptr_t, int32_t* handled)
{
    // Set before the command runs, so the key counts as handled even when the step is refused.
    if (handled)
        *handled = 1;
    return player_command(music_player_of(widget), MUSIC_CMD_VOLUME_UP, 0);
}

int32_t on_volume_down(Widget* widget, int32_t, uintptr_t, int32_t* handled)
{
    if (handled)
        *handled = 1;
    return player_command(music_player_of(widget), MUSIC_CMD_VOLUME_DOWN, 0);
}

// Repaints the player while it plays, so that paint_progress reads the new position. In other
// states the position stands still and the tick is ignored, as are ticks of other timers.
int32_t on_timer(Widget* widget, int32_t, uintptr_t param, int32_t*)
{
    MusicPlayer* player = music_player_of(widget);
    if (player && int32_t(param) == MUSIC_TIMER_ID && player->state == MUSIC_STATE_PLAYING)
        (void)ui_widget_invalidate(widget);
    return 0;
}

// The end arrives as a message to the widget given to player_set_end_target. Its one parameter
// packs an id and a generation, which are unpacked and handed on together.
int32_t on_media_end(Widget*, int32_t, uintptr_t param, int32_t*)
{
    uint32_t id = 0;
    uint32_t generation = 0;
    player_unpack_end(param, &id, &generation);
    player_deliver_end(id, generation);
    return 0;
}

// Sets landscape and slot together from the size of the screen, not of the widget. The slots must
// be filled before the first call.
void choose_slot(MusicPlayer* player)
{
    Size screen{};
    (void)ui_get_screen_size(&screen);
    // The value is also the index into slots: 0 is portrait, 1 is landscape. music_paint picks its
    // pictures by it too, so falling back to 0 keeps layout and pictures matched.
    player->landscape = music_portrait(screen) ? 0 : 1;
    // A class without a landscape table keeps its portrait one.
    if (player->landscape && rect_width(player->slots[1].rects[R_BACKGROUND]) == 0)
        player->landscape = 0;
    // The slot points into the player itself, so it stays valid just as long as the player is
    // neither moved nor copied.
    player->slot = &player->slots[player->landscape];
}

// Chooses the layout again, since a new size may come with a turned screen. It does not ask for a
// repaint itself.
int32_t on_size(Widget* widget, int32_t, uintptr_t, int32_t*)
{
    MusicPlayer* player = music_player_of(widget);
    if (player)
        choose_slot(player);
    return 0;
}

// What the player holds from its creation on: its fonts and styles, its folder's name, its place
// as the player.
void free_fonts_and_folder(MusicPlayer* player)
{
    // Freed in the reverse of the order in setup: the styles were made from the font handles, and
    // the handles from the descriptions. g_player is cleared only if it still names this player,
    // so a later player keeps its place.
    ui_pool_free(player->style_a);
    ui_pool_free(player->style_b);
    font_handle_free(player->font_a);
    font_handle_free(player->font_b);
    font_desc_free(player->font_a_desc);
    font_desc_free(player->font_b_desc);
    ui_pool_free(player->image_folder);
    if (g_player == player)
        g_player = nullptr;
}

// Also cleans up after a setup that failed, so it has to cope with a player whose buttons or fonts
// were not made.
int32_t on_destroy(Widget* widget, int32_t, uintptr_t, int32_t*)
{
    MusicPlayer* player = music_player_of(widget);
    if (!player)
        return 0;
    // Goes first, so that the end of a track is no longer addressed to this widget while its parts
    // are being freed.
    player_set_end_target(nullptr);
    music_free_bitmaps(player);
    music_core_free(player);
    free_fonts_and_folder(player);
    player->attached = 0;
    return 0;
}

// Makes one button as a child of the player, or returns null. A null button is allowed: its field
// matches no live widget in on_button_up, and setup skips its key.
Widget* make_button(MusicPlayer* player, int32_t which, WidgetRectCallback callback)
{
    // Needs the slot, so choose_slot must have run. This is the starting place; later ones come
    // from the callback.
    Rect r = player->slot->rects[which];
    Widget* button = ui_button_create(kButtonId, &player->widget, &r, 1, WIDGET_STYLE_NO_FRAME, nullptr);
    if (!button)
        return nullptr;
    (void)ui_widget_set_user_data(button, player);
    (void)ui_widget_set_rect_callback(button, callback);
    (void)ui_widget_set_paint_callback(button, paint_button);
    (void)ui_widget_set_focusable(button, 0);
    // A button that would not answer is left out.
    if (app_register_handlers(button,
                              {{UI_MSG_LEFT_DOWN, on_button_down}, {UI_MSG_LEFT_UP, on_button_up}},
                              "a player button") != 0) {
        (void)ui_widget_destroy(button);
        return nullptr;
    }
    return button;
}

Image* load(const char* file, int32_t kind)
{
    return skin_load_image(file, kind);
}

// ---- Painting -----------------------------------------------------------------------------------

void draw_name(MusicPlayer* player, Image* canvas, int32_t index, const Rect& rect, TextStyle* style,
               bool with_number)
{
    // An index with no track draws nothing.
    MusicTrack* track = music_track_at(player, index);
    if (!track || !style)
        return;
    // The name gets at most MUSIC_PATH_SIZE bytes. The 24 beyond it hold the longest number: a
    // dash, ten digits, a slash, ten digits and the terminator make 23.
    char text[MUSIC_PATH_SIZE + 24];
    music_display_name(track->path, text, MUSIC_PATH_SIZE);
    if (with_number) {
        // The number counts from 1 and follows the name directly: "Song" at index 2 in a list of
        // 12 becomes "Song-3/12".
        size_t used = std::strlen(text);
        (void)string_format(text + used, sizeof text - used, "-%d/%d", index + 1, music_track_count(player));
    }
    // The alignment is set before each drawing because style_a is shared: the neighbours' names
    // are centred, while paint_progress sets the same style to the right.
    font_style_set_flags(style, TEXT_ALIGN_CENTER);
    (void)gfx_draw_text(canvas, style, text, int32_t(std::strlen(text)), &rect);
}

// A style is null when its font could not be made; the text is then left out and the rest still
// paints.
void draw_text(Image* canvas, TextStyle* style, const char* text, const Rect& rect, int32_t align)
{
    if (!style)
        return;
    font_style_set_flags(style, align);
    (void)gfx_draw_text(canvas, style, text, int32_t(std::strlen(text)), &rect);
}

// Draws the times and the filled part over the track that music_paint has already drawn: left cap,
// tiled middle, right cap, then the knob on top.
void paint_progress(MusicPlayer* player, Image* canvas)
{
    const PlayerLayout& l = slot_of(player);
    const MusicBitmaps& b = player->bitmaps;
    const Rect& r1 = l.rects[R_TRACK_LEFT];
    const Rect& r2 = l.rects[R_TRACK_MIDDLE];
    const Rect& r3 = l.rects[R_TRACK_RIGHT];
    int64_t position = ui_media_get_position(media(player));
    int64_t duration = ui_media_get_duration(media(player));
    // A stopped player, or a media without a position, leaves the empty track with no times, fill
    // or knob.
    if (player->state == MUSIC_STATE_STOPPED || position < 0)
        return;
    // The time at the right end below the bar, "0:01:05 / 0:03:20"; the elapsed time alone while
    // the media does not tell its length.
    char elapsed[24];
    char total[24];
    // Two times of up to 23 characters, " / " and the terminator make 50 bytes, so both fit.
    char text[56];
    music_format_time(position, elapsed, sizeof elapsed);
    music_format_time(duration, total, sizeof total);
    (void)string_format(text, sizeof text, duration > 0 ? "%s / %s" : "%s", elapsed, total);
    // As wide as the whole track, with its height taken from the total time's rectangle, so the
    // right-aligned text ends where the track ends.
    Rect time{r1.left, l.rects[R_TOTAL].top, r3.right, l.rects[R_TOTAL].bottom};
    draw_text(canvas, player->style_a, text, time, TEXT_ALIGN_RIGHT);
    // Without a length there is no share to show, and the division below needs a duration above 0.
    if (duration <= 0)
        return;
    int64_t span = r3.right - r1.left;
    // The played share in pixels, multiplied before dividing and in 64 bits so that long media do
    // not overflow. Position 50000 of 200000 over a span of 400 gives 100.
    int64_t m = position * span / duration;
    int32_t fill_left = image_size(b.fill_left).width;
    // The width of the middle piece: the share less four thirds of the left cap, and not below 0.
    // With m at 100 and a cap of 12, 100 - 16 leaves 84.
    int64_t shown = std::max<int64_t>(0, m - 4 * int64_t(fill_left) / 3);
    app_blit_at(canvas, b.fill_left, r1.left, r1.top);
    if (shown > 0 && b.fill_middle) {
        Rect middle{r1.left + fill_left, r2.top, r1.left + fill_left + int32_t(shown), r2.bottom};
        (void)gfx_blit_tiled(canvas, b.fill_middle, &middle, nullptr, 255, BLEND_ALPHA);
    }
    // The right end of the fill. In the same example it lies 12 + 84 = 96 pixels from the track's
    // left; near the start, with shown at 0, it rests at the left cap's end.
    int32_t x1 = r1.left + fill_left + int32_t(shown);
    Size right = image_size(b.fill_right);
    app_blit_at(canvas, b.fill_right, x1 - right.width, r3.top);
    Size knob = image_size(b.progress_knob);
    // Centres the knob on the right cap. With the end at 96, a cap of 12 and a knob of 20, it
    // starts at 96 - 6 - 10 = 80 and its middle is 90.
    int32_t knob_x = x1 - right.width / 2 - knob.width / 2;
    // Centred on the track's height, then one pixel higher: a track from 100 to 110 and a knob 20
    // high give 105 - 10 - 1 = 94.
    int32_t knob_y = (r3.top + r3.bottom) / 2 - knob.height / 2 - 1;
    app_blit_at(canvas, b.progress_knob, knob_x, knob_y);
}

// Works out the knob's right edge first; the knob's left edge and the fill's end both follow from
// it.
void paint_volume(MusicPlayer* player, Image* canvas)
{
    const PlayerLayout& l = slot_of(player);
    const MusicBitmaps& b = player->bitmaps;
    const Rect& r11 = l.rects[R_VOLUME_LEFT];
    const Rect& r12 = l.rects[R_VOLUME_MIDDLE];
    const Rect& r13 = l.rects[R_VOLUME_RIGHT];
    const Rect& r14 = l.rects[R_KNOB];
    int32_t v = player->volume;
    int32_t x = player->volume_max;
    Size knob = image_size(b.volume_knob);
    int32_t right = 0;
    // The second test also keeps a maximum of 0 out of the division below.
    if (v < 1 || x < 1) {
        right = r11.left + r14.right;
    } else {
        // Volume 5 of 10 on a bar from 100 to 200 puts the right edge at 150, so a knob 20 wide
        // covers 130 to 150.
        right = r11.left + int32_t(int64_t(v) * (r13.right - r11.left) / x);
        // Keeps the whole knob on the bar: there, volume 1 gives 110, which is raised to 120 so
        // the knob starts at 100. std::clamp needs its lower bound not above the upper, so the
        // knob's picture must not be wider than the bar.
        right = std::clamp(right, r11.left + knob.width, r13.right);
    }
    int32_t knob_left = right - knob.width;
    // The fill runs 2 pixels under the knob, which is drawn after it, so no gap shows between
    // them.
    if (b.volume_fill && knob_left + 2 > r11.left) {
        Rect fill{r11.left, r12.top, knob_left + 2, r12.bottom};
        (void)gfx_blit_tiled(canvas, b.volume_fill, &fill, nullptr, 255, BLEND_ALPHA);
    }
    if (b.volume_knob) {
        // The width comes from the picture, the height from the layout.
        Rect to{knob_left, r14.top, right, r14.bottom};
        (void)gfx_blit(canvas, b.volume_knob, &to, nullptr, 255, BLEND_ALPHA);
    }
}

}  // namespace

// ---- The widget ---------------------------------------------------------------------------------

MusicPlayer* music_player_of(Widget* widget)
{
    return widget_kind_of<MusicPlayer>(widget, WIDGET_MUSIC_PLAYER);
}

namespace {

// The two volume messages come from the Up and Down keys, which setup binds to the player's own
// widget and not to a button.
const KindHandler kPlayerHandlers[] = {
    {UI_MSG_DESTROY, on_destroy, 1},
    {UI_MSG_SIZE, on_size, 0},
    {MUSIC_MSG_VOLUME_UP, on_volume_up, 0},
    {MUSIC_MSG_VOLUME_DOWN, on_volume_down, 0},
    {UI_MSG_TIMER, on_timer, 0},
    {APP_MSG_MEDIA_END, on_media_end, 0},
};

const WidgetClass kMusicPlayerClass = {
    "music player",       // name
    WIDGET_MUSIC_PLAYER,  // type
    music_paint,          // paint: the skin, the track, the times and the volume
    nullptr,              // callbacks
    kPlayerHandlers,      // handlers: destroy, size, volume, the position timer, the media's end
    {},                   // bindings: the keys go to the buttons (bound in the setup)
    {},                   // key_messages
};

// Folder, fonts and layout, the player core and its buttons with their keys. Fails only when a
// key cannot be bound, with the widget whole: its destroy handler frees the rest.
int32_t setup(MusicPlayer* player, int32_t screen_class, const char* image_folder,
              int32_t font_size_a, int32_t font_size_b)
{
    // A null folder is stored as an empty string: the length is 0 and one byte, the terminator, is
    // copied.
    size_t folder_length = image_folder ? std::strlen(image_folder) : 0;
    void* folder = nullptr;
    // Short memory here does not stop the setup; the folder's name is simply not set.
    if (ui_pool_alloc(folder_length + 1, &folder) == 0) {
        player->image_folder = static_cast<char*>(folder);
        std::memcpy(player->image_folder, image_folder ? image_folder : "", folder_length + 1);
    }
    // Font a serves the neighbours' names and the times, font b the current track's name.
    player->font_a_desc = font_desc_create(font_size_a, 0, "xfont");
    player->font_b_desc = font_desc_create(font_size_b, 0, "xfont");
    // Each step is made only if the one before it was, so a missing font ends as a null style,
    // which the drawing functions skip.
    player->font_a = player->font_a_desc ? font_handle_create(player->font_a_desc) : nullptr;
    player->font_b = player->font_b_desc ? font_handle_create(player->font_b_desc) : nullptr;
    if (player->font_a)
        player->style_a = font_style_create(player->font_a, kWhite, 0, 0, TEXT_ALIGN_CENTER, 1);
    if (player->font_b)
        player->style_b = font_style_create(player->font_b, kWhite, 0, 0, TEXT_ALIGN_CENTER, 1);
    player->screen_class = screen_class;
    // Both layouts are copied into the player, portrait at 0 and landscape at 1, before
    // choose_slot points at one of them.
    player->slots[0] = *player_layout_of(screen_class, false);
    player->slots[1] = *player_layout_of(screen_class, true);
    // Must come before the buttons are made, since their rectangle callbacks read the slot through
    // g_player.
    g_player = player;
    choose_slot(player);
    player->attached = 1;
    music_core_init(player);

    Widget* head = &player->widget;
    player->previous_button = make_button(player, R_BUTTON_PREVIOUS, rect_previous);
    player->next_button = make_button(player, R_BUTTON_NEXT, rect_next);
    player->play_button = make_button(player, R_BUTTON_PLAY, rect_play);
    // The table copies the button pointers, so it has to be built after the buttons. Left, Enter
    // and Right act as a release of their button; Up and Down go to the player itself.
    const struct {
        int32_t key;
        Widget* target;
        int32_t message;
    } keys[] = {
        {TK_KEY_LEFT, player->previous_button, UI_MSG_LEFT_UP},
        {TK_KEY_ENTER, player->play_button, UI_MSG_LEFT_UP},
        {TK_KEY_RIGHT, player->next_button, UI_MSG_LEFT_UP},
        {TK_KEY_UP, head, MUSIC_MSG_VOLUME_UP},
        {TK_KEY_DOWN, head, MUSIC_MSG_VOLUME_DOWN},
    };
    // A button that was not made loses its key but does not fail the setup; a key that cannot be
    // bound does.
    for (const auto& k : keys)
        if (k.target && ui_widget_bind_key(head, UI_MSG_HOST_KEY_DOWN, 0, k.key, k.target,
                                           k.message) != TK_OK) {
            KV_TRACE(TRACE_APP, "music player %d: key %d cannot be bound", head->id, k.key);
            return TK_NOT_DONE;
        }
    return TK_OK;
}

}  // namespace

MusicPlayer* music_player_create(int32_t id, Widget* parent, const Rect* rect, int32_t shown,
                                 uint32_t style, int32_t screen_class, const char* image_folder,
                                 int32_t font_size_a, int32_t font_size_b)
{
    MusicPlayer* player =
        widget_kind_create(&kMusicPlayerClass, setup, id, parent, rect, shown, style, screen_class,
                           image_folder, font_size_a, font_size_b);
    if (!player) {
        KV_TRACE(TRACE_APP, "music player %d: not made (memory is short, or its parent refuses it)",
                 id);
        return nullptr;
    }
    // Set only once the player is complete, so the end of a track is not sent to a half-made
    // widget. on_destroy takes it back.
    player_set_end_target(&player->widget);
    return player;
}

void music_reload_skin(MusicPlayer* player, int32_t)
{
    if (!player)
        return;
    // The old pictures go first, because the loop below overwrites their pointers and they could
    // not be freed afterwards.
    music_free_bitmaps(player);
    MusicBitmaps& b = player->bitmaps;
    // Ties each member of MusicBitmaps to its file and format, so a new picture needs a member and
    // a row here. The pause pictures come from the files named "stop".
    const struct {
        Image* MusicBitmaps::*slot;
        const char* file;
        int32_t kind;
    } files[] = {
        {&MusicBitmaps::play, "player_play.bmp", SKIN_LOAD_BMP},
        {&MusicBitmaps::play_down, "player_play_down.bmp", SKIN_LOAD_BMP},
        {&MusicBitmaps::pause, "player_stop.bmp", SKIN_LOAD_BMP},
        {&MusicBitmaps::pause_down, "player_stop_down.bmp", SKIN_LOAD_BMP},
        {&MusicBitmaps::next, "player_play_next.bmp", SKIN_LOAD_BMP},
        {&MusicBitmaps::next_down, "player_play_next_down.bmp", SKIN_LOAD_BMP},
        {&MusicBitmaps::previous, "player_play_pre.bmp", SKIN_LOAD_BMP},
        {&MusicBitmaps::previous_down, "player_play_pre_down.bmp", SKIN_LOAD_BMP},
        {&MusicBitmaps::speaker, "player_laba.bmp", SKIN_LOAD_BMP},
        {&MusicBitmaps::pane_left, "playerbar_little_pane_left.bmp", SKIN_LOAD_BMP},
        {&MusicBitmaps::pane_middle, "playerbar_little_pane_middle.bmp", SKIN_LOAD_BMP},
        {&MusicBitmaps::pane_right, "playerbar_little_pane_right.bmp", SKIN_LOAD_BMP},
        {&MusicBitmaps::volume_left, "volumnbar_bg_left.bmp", SKIN_LOAD_BMP},
        {&MusicBitmaps::volume_middle, "volumnbar_bg_middle.bmp", SKIN_LOAD_BMP},
        {&MusicBitmaps::volume_right, "volumnbar_bg_right.bmp", SKIN_LOAD_BMP},
        {&MusicBitmaps::volume_fill, "volumnbar_light.bmp", SKIN_LOAD_BMP},
        {&MusicBitmaps::volume_knob, "volumnbar_position.bmp", SKIN_LOAD_BMP},
        {&MusicBitmaps::progress_knob, "player_position.bmp", SKIN_LOAD_BMP},
        {&MusicBitmaps::track_left, "player_bar_bg_left.bmp", SKIN_LOAD_BMP},
        {&MusicBitmaps::track_middle, "player_bar_bg_middle.bmp", SKIN_LOAD_BMP},
        {&MusicBitmaps::track_right, "player_bar_bg_right.bmp", SKIN_LOAD_BMP},
        {&MusicBitmaps::fill_left, "player_bar_left.bmp", SKIN_LOAD_BMP},
        {&MusicBitmaps::fill_middle, "player_bar_middle.bmp", SKIN_LOAD_BMP},
        {&MusicBitmaps::fill_right, "player_bar_right.bmp", SKIN_LOAD_BMP},
        {&MusicBitmaps::current_background, "player_current_music_bg.bmp", SKIN_LOAD_BMP},
        {&MusicBitmaps::border, "player_border_high_light.bmp", SKIN_LOAD_BMP},
        {&MusicBitmaps::background, "player_background.jpg", SKIN_LOAD_JPEG},
    };
    for (const auto& f : files)
        b.*f.slot = load(f.file, f.kind);
    // Every class has landscape pictures (a missing one leaves the portrait picture in use).
    b.border_cross = load("player_border_high_light_cross.bmp", SKIN_LOAD_BMP);
    // music_paint uses the two cross pictures in landscape only.
    b.background_cross = load("player_background_cross.jpg", SKIN_LOAD_JPEG);
    // Brings slot and landscape up to date with the screen before the repaint uses them with the
    // new pictures.
    choose_slot(player);
    repaint_all(player);
}

void music_free_bitmaps(MusicPlayer* player)
{
    if (!player)
        return;
    // Walks the struct as an array of image pointers, so MusicBitmaps may hold nothing but Image*
    // members; a new picture is then freed without a change here.
    Image** images = reinterpret_cast<Image**>(&player->bitmaps);
    for (size_t i = 0; i < sizeof(MusicBitmaps) / sizeof(Image*); ++i) {
        if (images[i])
            (void)gfx_image_free(images[i]);
        // Cleared so that a second call, such as on_destroy after a reload, frees nothing twice
        // and the paint does not use a freed picture.
        images[i] = nullptr;
    }
}

// Paints from back to front, so the order of the calls decides what covers what. The three buttons
// are not drawn here: they have their own paint callback.
void music_paint(Widget* widget, Image* canvas, const Rect*)
{
    MusicPlayer* player = music_player_of(widget);
    if (!player || !player->slot)
        return;
    const PlayerLayout& l = slot_of(player);
    const MusicBitmaps& b = player->bitmaps;
    bool landscape = player->landscape != 0;
    // The landscape picture is used only if it was loaded; otherwise the portrait one is drawn at
    // the landscape layout's place.
    const Image* background = landscape && b.background_cross ? b.background_cross : b.background;
    app_blit_at(canvas, background, l.rects[R_BACKGROUND].left, l.rects[R_BACKGROUND].top);
    // Each track's name once: a neighbour that is the current track (a list of one) or the other
    // neighbour (a list of two) is left out.
    int32_t previous = player->previous_index;
    // With one track the three indices are equal and the current name alone is drawn. With two,
    // previous and next are both the other track, which appears in the next place only. With three
    // or more different neighbours, all three names show.
    int32_t current = player->current_index;
    int32_t next = player->next_index;
    if (previous != current && previous != next)
        draw_name(player, canvas, previous, l.rects[R_NAME_PREVIOUS], player->style_a, false);
    if (b.current_background) {
        (void)gfx_blit_tiled(canvas, b.current_background, &l.rects[R_NAME_CURRENT], nullptr, 255, BLEND_ALPHA);
    }
    draw_name(player, canvas, current, l.rects[R_NAME_CURRENT], player->style_b, true);
    if (next != current)
        draw_name(player, canvas, next, l.rects[R_NAME_NEXT], player->style_a, false);
    // Drawn after the names, so the border lies over them.
    const Image* border = landscape && b.border_cross ? b.border_cross : b.border;
    app_blit_at(canvas, border, l.rects[R_BORDER].left, l.rects[R_BORDER].top);
    const Rect& pane = l.rects[R_PANE];
    if (b.pane_middle) {
        // The middle fills the space between the two caps: a pane from 10 to 210 with caps 8 wide
        // leaves 18 to 202. A missing cap has width 0, so the middle reaches that edge.
        Rect middle{pane.left + image_size(b.pane_left).width, pane.top,
                    pane.right - image_size(b.pane_right).width, pane.bottom};
        // In a pane no wider than its two caps there is nothing left to tile.
        if (middle.right > middle.left)
            (void)gfx_blit_tiled(canvas, b.pane_middle, &middle, nullptr, 255, BLEND_ALPHA);
    }
    if (b.pane_left) {
        Rect left{pane.left, pane.top, pane.left + image_size(b.pane_left).width, pane.bottom};
        (void)gfx_blit_tiled(canvas, b.pane_left, &left, nullptr, 255, BLEND_ALPHA);
    }
    if (b.pane_right) {
        Rect right{pane.right - image_size(b.pane_right).width, pane.top, pane.right, pane.bottom};
        (void)gfx_blit_tiled(canvas, b.pane_right, &right, nullptr, 255, BLEND_ALPHA);
    }
    // The empty track goes down before paint_progress, which lays the fill and the knob over it.
    app_blit_at(canvas, b.track_left, l.rects[R_TRACK_LEFT].left, l.rects[R_TRACK_LEFT].top);
    if (b.track_middle)
        (void)gfx_blit_tiled(canvas, b.track_middle, &l.rects[R_TRACK_MIDDLE], nullptr, 255, BLEND_ALPHA);
    app_blit_at(canvas, b.track_right, l.rects[R_TRACK_RIGHT].left, l.rects[R_TRACK_RIGHT].top);
    paint_progress(player, canvas);
    app_blit_at(canvas, b.speaker, l.rects[R_SPEAKER].left, l.rects[R_SPEAKER].top);
    // The volume bar's background follows the same rule: its three pieces come before
    // paint_volume.
    app_blit_at(canvas, b.volume_left, l.rects[R_VOLUME_LEFT].left, l.rects[R_VOLUME_LEFT].top);
    if (b.volume_middle)
        (void)gfx_blit_tiled(canvas, b.volume_middle, &l.rects[R_VOLUME_MIDDLE], nullptr, 255, BLEND_ALPHA);
    app_blit_at(canvas, b.volume_right, l.rects[R_VOLUME_RIGHT].left, l.rects[R_VOLUME_RIGHT].top);
    paint_volume(player, canvas);
}

