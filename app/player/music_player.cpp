#include "app/player/music_player.h"

#include "app/app_common.h"
#include "app/app_status.h"
#include "app/download/task_text.h"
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

namespace {

constexpr int32_t kButtonId = 5;
constexpr uint32_t kWhite = 0xffffffffu;
// Rects of a PlayerLayout by role.
enum PlayerRect : int32_t {
    R_BACKGROUND = 0, R_TRACK_LEFT = 1, R_TRACK_MIDDLE = 2, R_TRACK_RIGHT = 3, R_NAME_PREVIOUS = 4,
    R_NAME_CURRENT = 5, R_NAME_NEXT = 6, R_SPEAKER = 7, R_BUTTON_PREVIOUS = 8, R_BUTTON_PLAY = 9,
    R_BUTTON_NEXT = 10, R_VOLUME_LEFT = 11, R_VOLUME_MIDDLE = 12, R_VOLUME_RIGHT = 13, R_KNOB = 14,
    R_TOTAL = 15, R_ELAPSED = 16, R_PANE = 17, R_BORDER = 18,
};

// The one player on screen: its buttons' rectangle callbacks read its current slot.
MusicPlayer* g_player = nullptr;

int32_t compare_tracks(const void* a, const void* b)
{
    int c = std::memcmp(a, b, MUSIC_KEY_SIZE);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int32_t rect_width(const Rect& r) { return r.right - r.left; }

Size image_size(const Image* image)
{
    Size size{};
    if (image)
        (void)gfx_image_get_size(image, &size);
    return size;
}

// '/' -> '\' into out; false when it does not fit.
bool normalised(const char* path, char (&out)[MUSIC_PATH_SIZE])
{
    size_t n = std::strlen(path);
    if (n >= MUSIC_PATH_SIZE)
        return false;
    for (size_t i = 0; i <= n; ++i)
        out[i] = path[i] == '/' ? '\\' : path[i];
    return true;
}

MusicTrack* find_track(MusicPlayer* player, const char* path)
{
    MusicTrack probe{};
    music_key_of(path, probe.key);
    void* found = nullptr;
    set_find(&player->tracks, &probe, &found);
    return static_cast<MusicTrack*>(found);
}

ListNode* node_at(MusicPlayer* player, int32_t index)
{
    if (index < 0)
        return nullptr;
    int32_t i = 0;
    for (ListNode* n = list_first(&player->play_list); n != list_end(&player->play_list); n = n->next, ++i)
        if (i == index)
            return n;
    return nullptr;
}

void recompute_neighbours(MusicPlayer* player)
{
    int32_t n = music_track_count(player);
    player->previous_index = music_previous_index(n, player->current_index, player->play_mode, &player->random_state);
    player->next_index = music_next_index(n, player->current_index, player->play_mode, &player->random_state);
}

// ---- The widget side (nothing for a record without widget) ---------------------------------------

void repaint_all(MusicPlayer* player)
{
    if (player->attached)
        (void)ui_widget_invalidate(&player->widget);
}

void repaint_play_button(MusicPlayer* player)
{
    if (player->attached && player->play_button)
        (void)ui_widget_invalidate(player->play_button);
}

void timer_on(MusicPlayer* player)
{
    if (player->refresh_timer_on)
        return;
    player->refresh_timer_on = 1;
    if (player->attached && ui_start_timer(&player->widget, MUSIC_TIMER_ID, MUSIC_TIMER_MS) != 0)
        KV_TRACE(TRACE_APP, "music: the refresh timer does not start");
}

void timer_off(MusicPlayer* player)
{
    if (!player->refresh_timer_on)
        return;
    player->refresh_timer_on = 0;
    if (player->attached)
        (void)ui_stop_timer(&player->widget, MUSIC_TIMER_ID);
}

void* media(const MusicPlayer* player)
{
    return player->widget.handle;
}

void on_volume(void* user, int32_t volume, int32_t maximum)
{
    auto* player = static_cast<MusicPlayer*>(user);
    player->volume = volume;
    player->volume_max = maximum;
}

// ---- Playing ------------------------------------------------------------------------------------

// Opens a track: 0 once it plays; VZ_WIN_FILE_NOT_FOUND for a file that is gone, else the media
// player's code of why it did not (APP_NO_SOUND, APP_MEDIA_UNPLAYABLE, APP_MEDIA_DAMAGED, ...).
int32_t open_track(MusicPlayer* player, const MusicTrack* track)
{
    bool (*exists)(const char*) = player->file_exists ? player->file_exists : vz_check_file_exist;
    if (!exists(track->path))
        return VZ_WIN_FILE_NOT_FOUND;
    return ui_media_open(media(player), track->path);
}

// Whether a failed open is the track's own fault (its file is gone, of a format the player cannot
// read, or damaged): such a track is marked and the next one tried. Any other cause (no sound
// device above all) is the machine's: every track would fail the same way, and none is marked.
bool track_at_fault(int32_t rc)
{
    return rc == VZ_WIN_FILE_NOT_FOUND || rc == APP_MEDIA_UNPLAYABLE || rc == APP_MEDIA_DAMAGED;
}

// Says in a box why a track cannot be played, by the code of its open: its file is gone, there is
// no sound device, its format is not one the player reads, it is damaged, or the words of any
// other code.
void tell_not_playable(const MusicTrack* track, int32_t rc)
{
    char name[MUSIC_PATH_SIZE] = {};
    music_display_name(track->path, name, sizeof name);
    char cause[96] = {};
    const char* words = nullptr;  // the player's own causes; any other in the words of its code
    if (rc == APP_NO_SOUND)
        words = kTextNoSoundDevice;
    else if (rc == APP_MEDIA_UNPLAYABLE)
        words = kTextFormatUnsupported;
    else if (rc == APP_MEDIA_DAMAGED)
        words = kTextFileDamaged;
    if (words || cause_words_gbk(rc, cause, sizeof cause) != 0)
        (void)string_format(cause, sizeof cause, "%s", words ? words : kTextFormatUnsupported);
    char text[MUSIC_PATH_SIZE + 128] = {};
    (void)string_format(text, sizeof text, "%s%s %s", kTextCannotPlay, name, cause);
    app_message(text);
}

// Plays the track at the current index; one that is missing, of a format the player cannot read
// or damaged is marked and the next one tried, each place of the list at most once. 0 once one
// plays; APP_PLAY_LIST_EMPTY for an empty list and APP_NOTHING_PLAYABLE when none of those tried
// played, both said in a box (the user asked for music); a cause that is no track's own
// (APP_NO_SOUND) stops the request at the first track, said in a box, and marks none;
// INVALID_ARGUMENT (traced) for a current index outside a list with tracks.
int32_t play_current(MusicPlayer* player)
{
    int32_t n = music_track_count(player);
    int32_t rc = APP_NOTHING_PLAYABLE;
    if (n == 0) {
        KV_TRACE(TRACE_APP, "music: nothing to play: the play list is empty");
        app_message(kTextPlayListEmpty);
        rc = APP_PLAY_LIST_EMPTY;
    } else if (!music_track_at(player, player->current_index)) {
        KV_TRACE(TRACE_APP, "music: no track at %d of %d", player->current_index, n);
        rc = INVALID_ARGUMENT;
    }
    bool told = false;  // one box a request: the first track that failed
    for (int32_t attempt = 0; rc == APP_NOTHING_PLAYABLE && attempt < n; ++attempt) {
        MusicTrack* track = music_track_at(player, player->current_index);
        if (!track)
            break;
        int32_t opened = open_track(player, track);
        if (opened == 0) {
            track->present = 1;
            timer_on(player);
            player->state = MUSIC_STATE_PLAYING;
            repaint_play_button(player);
            return 0;
        }
        if (opened == VZ_WIN_FILE_NOT_FOUND)
            KV_TRACE(TRACE_APP, "music: %s is missing", track->path);
        else
            KV_TRACE(TRACE_APP, "music: %s cannot be played: %s", track->path, status_name(opened));
        if (!told)
            tell_not_playable(track, opened);
        told = true;
        if (!track_at_fault(opened)) {
            rc = opened;
            break;
        }
        if (track->present) {
            track->present = 0;
            ++player->missing_count;
        }
        player->previous_index = player->current_index;
        player->current_index = player->next_index;
        player->next_index =
            music_next_index(n, player->current_index, player->play_mode, &player->random_state);
    }
    // Nothing playable on a whole pass (or nothing at the index, or nothing can play): stopped.
    timer_off(player);
    player->state = MUSIC_STATE_STOPPED;
    repaint_all(player);
    return rc;
}

// Plays the entry at argument, or the next one (MUSIC_INDEX_NEXT): play_current's result;
// INVALID_ARGUMENT (traced) for an index outside a list with tracks.
int32_t play_index(MusicPlayer* player, int32_t argument)
{
    int32_t n = music_track_count(player);
    if (argument < MUSIC_INDEX_NEXT || (n > 0 && argument >= n)) {
        KV_TRACE(TRACE_APP, "music: no entry %d in a list of %d", argument, n);
        return INVALID_ARGUMENT;
    }
    player->previous_index = player->current_index;
    if (argument != MUSIC_INDEX_NEXT)
        player->next_index = argument;
    player->current_index = player->next_index;
    player->next_index =
        music_next_index(music_track_count(player), player->current_index, player->play_mode, &player->random_state);
    return play_current(player);
}

int32_t play_previous(MusicPlayer* player)
{
    player->next_index = player->current_index;
    player->current_index = player->previous_index;
    player->previous_index = music_previous_index(music_track_count(player), player->current_index,
                                                  player->play_mode, &player->random_state);
    return play_current(player);
}

// The media's result of a command (pause, resume, stop, volume), traced when it failed: the
// player's own state has changed already.
int32_t media_result(const char* command, int32_t rc)
{
    if (rc != 0)
        KV_TRACE(TRACE_APP, "music: the media player refused to %s: %d", command, rc);
    return rc;
}

int32_t stop(MusicPlayer* player)
{
    player->state = MUSIC_STATE_STOPPED;
    timer_off(player);
    int32_t rc = media_result("stop", ui_media_stop(media(player)));
    repaint_all(player);
    return rc;
}

int32_t change_volume(MusicPlayer* player, bool up)
{
    int32_t rc = up ? ui_media_volume_up(media(player)) : ui_media_volume_down(media(player));
    int32_t volume = ui_media_get_volume(media(player));
    if (volume >= 0)
        player->volume = volume;
    repaint_all(player);
    return media_result(up ? "turn up" : "turn down", rc);
}

// Plays a file, appended to the list unless there: 0 (also when it plays already), play_index's
// result; INVALID_ARGUMENT without a path, APP_PATH_TOO_LONG or OUT_OF_MEMORY (traced) when no
// track can be made of it.
int32_t play_file(MusicPlayer* player, const char* path)
{
    char normal[MUSIC_PATH_SIZE];
    if (!path)
        return INVALID_ARGUMENT;
    if (!normalised(path, normal)) {
        KV_TRACE(TRACE_APP, "music: %s is too long to play", path);
        return APP_PATH_TOO_LONG;
    }
    int32_t index = music_index_of(player, normal);
    if (index == MUSIC_NO_INDEX) {
        if (!music_add_track(player, normal)) {
            KV_TRACE(TRACE_APP, "music: no track can be made of %s", normal);
            return OUT_OF_MEMORY;
        }
        index = music_index_of(player, normal);
    }
    if (music_is_playing_index(player, index))
        return 0;
    return play_index(player, index);
}

// ---- Buttons and keys ---------------------------------------------------------------------------

const PlayerLayout& slot_of(const MusicPlayer* player)
{
    return *player->slot;
}

// 0; APP_NOT_OPEN while no player is on screen (the button keeps its place).
int32_t rect_of_button(int32_t which, Rect* rect)
{
    if (!g_player || !g_player->slot)
        return APP_NOT_OPEN;
    *rect = g_player->slot->rects[which];
    return 0;
}
int32_t rect_previous(void*, const Rect*, Rect* rect) { return rect_of_button(R_BUTTON_PREVIOUS, rect); }
int32_t rect_play(void*, const Rect*, Rect* rect) { return rect_of_button(R_BUTTON_PLAY, rect); }
int32_t rect_next(void*, const Rect*, Rect* rect) { return rect_of_button(R_BUTTON_NEXT, rect); }

MusicPlayer* player_of_button(Widget* button)
{
    return static_cast<MusicPlayer*>(ui_widget_get_user_data(button));
}

int32_t on_button_down(Widget* button, int32_t, uintptr_t, int32_t*)
{
    (void)ui_widget_add_style(button, WIDGET_STYLE_PRESSED);
    (void)ui_widget_invalidate(button);
    return 0;
}

int32_t on_button_up(Widget* button, int32_t, uintptr_t, int32_t*)
{
    MusicPlayer* player = player_of_button(button);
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
        if (player->state == MUSIC_STATE_PLAYING)
            (void)player_command(player, MUSIC_CMD_PAUSE, 0);
        else if (player->state == MUSIC_STATE_PAUSED)
            (void)player_command(player, MUSIC_CMD_RESUME, 0);
        else
            (void)player_command(player, MUSIC_CMD_PLAY_INDEX, 0);
    }
    return 0;
}

void paint_button(Widget* button, Image* canvas, const Rect*)
{
    MusicPlayer* player = player_of_button(button);
    if (!player)
        return;
    const MusicBitmaps& b = player->bitmaps;
    bool down = (button->style & WIDGET_STYLE_PRESSED) != 0;
    const Image* picture = nullptr;
    if (button == player->previous_button) {
        picture = down && b.previous_down ? b.previous_down : b.previous;
    } else if (button == player->next_button) {
        picture = down && b.next_down ? b.next_down : b.next;
    } else {
        bool playing = player->state == MUSIC_STATE_PLAYING;
        // The pressed look only when both pressed pictures are there.
        bool pressed = down && b.play_down && b.pause_down;
        picture = playing ? (pressed ? b.pause_down : b.pause) : (pressed ? b.play_down : b.play);
    }
    app_blit_at(canvas, picture, 0, 0);
}

// The keys' volume steps; the result goes back as the message's (a refusal is traced).
int32_t on_volume_up(Widget* widget, int32_t, uintptr_t, int32_t* handled)
{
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

int32_t on_timer(Widget* widget, int32_t, uintptr_t param, int32_t*)
{
    MusicPlayer* player = music_player_of(widget);
    if (player && int32_t(param) == MUSIC_TIMER_ID && player->state == MUSIC_STATE_PLAYING)
        (void)ui_widget_invalidate(widget);
    return 0;
}

int32_t on_media_end(Widget*, int32_t, uintptr_t param, int32_t*)
{
    uint32_t id = 0;
    uint32_t generation = 0;
    player_unpack_end(param, &id, &generation);
    player_deliver_end(id, generation);
    return 0;
}

void choose_slot(MusicPlayer* player)
{
    Size screen{};
    (void)ui_get_screen_size(&screen);
    player->landscape = music_portrait(screen) ? 0 : 1;
    // A class without a landscape table keeps its portrait one.
    if (player->landscape && rect_width(player->slots[1].rects[R_BACKGROUND]) == 0)
        player->landscape = 0;
    player->slot = &player->slots[player->landscape];
}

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

int32_t on_destroy(Widget* widget, int32_t, uintptr_t, int32_t*)
{
    MusicPlayer* player = music_player_of(widget);
    if (!player)
        return 0;
    player_set_end_target(nullptr);
    music_free_bitmaps(player);
    music_core_free(player);
    free_fonts_and_folder(player);
    player->attached = 0;
    return 0;
}

Widget* make_button(MusicPlayer* player, int32_t which, WidgetRectCallback callback)
{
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
    MusicTrack* track = music_track_at(player, index);
    if (!track || !style)
        return;
    char text[MUSIC_PATH_SIZE + 24];
    music_display_name(track->path, text, MUSIC_PATH_SIZE);
    if (with_number) {
        size_t used = std::strlen(text);
        (void)string_format(text + used, sizeof text - used, "-%d/%d", index + 1, music_track_count(player));
    }
    font_style_set_flags(style, TEXT_ALIGN_CENTER);
    (void)gfx_draw_text(canvas, style, text, int32_t(std::strlen(text)), &rect);
}

void draw_text(Image* canvas, TextStyle* style, const char* text, const Rect& rect, int32_t align)
{
    if (!style)
        return;
    font_style_set_flags(style, align);
    (void)gfx_draw_text(canvas, style, text, int32_t(std::strlen(text)), &rect);
}

void paint_progress(MusicPlayer* player, Image* canvas)
{
    const PlayerLayout& l = slot_of(player);
    const MusicBitmaps& b = player->bitmaps;
    const Rect& r1 = l.rects[R_TRACK_LEFT];
    const Rect& r2 = l.rects[R_TRACK_MIDDLE];
    const Rect& r3 = l.rects[R_TRACK_RIGHT];
    int64_t position = ui_media_get_position(media(player));
    int64_t duration = ui_media_get_duration(media(player));
    if (player->state == MUSIC_STATE_STOPPED || position < 0)
        return;
    // The time at the right end below the bar, "0:01:05 / 0:03:20"; the elapsed time alone while
    // the media does not tell its length.
    char elapsed[24];
    char total[24];
    char text[56];
    music_format_time(position, elapsed, sizeof elapsed);
    music_format_time(duration, total, sizeof total);
    (void)string_format(text, sizeof text, duration > 0 ? "%s / %s" : "%s", elapsed, total);
    Rect time{r1.left, l.rects[R_TOTAL].top, r3.right, l.rects[R_TOTAL].bottom};
    draw_text(canvas, player->style_a, text, time, TEXT_ALIGN_RIGHT);
    if (duration <= 0)
        return;
    int64_t span = r3.right - r1.left;
    int64_t m = position * span / duration;
    int32_t fill_left = image_size(b.fill_left).width;
    int64_t shown = std::max<int64_t>(0, m - 4 * int64_t(fill_left) / 3);
    app_blit_at(canvas, b.fill_left, r1.left, r1.top);
    if (shown > 0 && b.fill_middle) {
        Rect middle{r1.left + fill_left, r2.top, r1.left + fill_left + int32_t(shown), r2.bottom};
        (void)gfx_blit_tiled(canvas, b.fill_middle, &middle, nullptr, 255, BLEND_ALPHA);
    }
    int32_t x1 = r1.left + fill_left + int32_t(shown);
    Size right = image_size(b.fill_right);
    app_blit_at(canvas, b.fill_right, x1 - right.width, r3.top);
    Size knob = image_size(b.progress_knob);
    int32_t knob_x = x1 - right.width / 2 - knob.width / 2;
    int32_t knob_y = (r3.top + r3.bottom) / 2 - knob.height / 2 - 1;
    app_blit_at(canvas, b.progress_knob, knob_x, knob_y);
}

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
    if (v < 1 || x < 1) {
        right = r11.left + r14.right;
    } else {
        right = r11.left + int32_t(int64_t(v) * (r13.right - r11.left) / x);
        right = std::clamp(right, r11.left + knob.width, r13.right);
    }
    int32_t knob_left = right - knob.width;
    if (b.volume_fill && knob_left + 2 > r11.left) {
        Rect fill{r11.left, r12.top, knob_left + 2, r12.bottom};
        (void)gfx_blit_tiled(canvas, b.volume_fill, &fill, nullptr, 255, BLEND_ALPHA);
    }
    if (b.volume_knob) {
        Rect to{knob_left, r14.top, right, r14.bottom};
        (void)gfx_blit(canvas, b.volume_knob, &to, nullptr, 255, BLEND_ALPHA);
    }
}

}  // namespace

// ---- Index arithmetic and names -----------------------------------------------------------------

int32_t music_next_index(int32_t count, int32_t current, int32_t mode, uint32_t* random)
{
    if (count <= 0 || current < 0 || current > count - 1 || mode < 0 || mode > MUSIC_MODE_RANDOM)
        return MUSIC_NO_INDEX;
    if (mode != MUSIC_MODE_RANDOM)
        return (current + 1) % count;
    uint32_t x = random && *random ? *random : 2463534242u;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    if (random)
        *random = x;
    return int32_t(x % uint32_t(count));
}

int32_t music_previous_index(int32_t count, int32_t current, int32_t mode, uint32_t* random)
{
    if (count <= 0 || current < 0 || current > count - 1 || mode < 0 || mode > MUSIC_MODE_RANDOM)
        return MUSIC_NO_INDEX;
    if (mode != MUSIC_MODE_RANDOM)
        return (current + count - 1) % count;
    return music_next_index(count, current, mode, random);
}

void music_display_name(const char* path, char* out, size_t size)
{
    if (!out || size == 0)
        return;
    out[0] = '\0';
    if (!path)
        return;
    const char* name = std::strrchr(path, '\\');
    name = name ? name + 1 : path;
    size_t n = 0;
    while (name[n] && name[n] != '.' && n + 1 < size) {
        out[n] = name[n];
        ++n;
    }
    out[n] = '\0';
}

void music_format_time(int64_t microseconds, char* out, size_t size)
{
    app_format_clock(microseconds > 0 ? uint64_t(microseconds) / 1000000 : 0, out, size);
}

void music_key_of(const char* path, uint8_t key[MUSIC_KEY_SIZE])
{
    Md5Context ctx;
    md5_init(&ctx);
    md5_update(&ctx, path, std::strlen(path));
    md5_final(&ctx, key);
}

bool music_portrait(Size screen)
{
    return screen.height >= screen.width;
}

// ---- The core -----------------------------------------------------------------------------------

void music_core_init(MusicPlayer* player)
{
    ui_set_init(&player->tracks, compare_tracks);
    ui_list_init(&player->play_list);
    player->play_mode = MUSIC_MODE_LOOP;
    player->state = MUSIC_STATE_STOPPED;
    player->end_callback = music_on_end;
    player->current_index = MUSIC_NO_INDEX;
    player->random_state = 0x9e3779b9u ^ uint32_t(reinterpret_cast<uintptr_t>(player));
    player->widget.handle = ui_media_create(player, music_on_end);
    ui_media_report_volume(player->widget.handle, on_volume);
    recompute_neighbours(player);
}

void music_core_free(MusicPlayer* player)
{
    ui_media_destroy(player->widget.handle);
    player->widget.handle = nullptr;
    for (SetNode* n = set_first(&player->tracks); n != set_end(&player->tracks); n = set_next(&player->tracks, n))
        ui_pool_free(n->data);
    set_clear(&player->tracks);
    list_clear(&player->play_list);
}

int32_t player_command(MusicPlayer* player, int32_t command, intptr_t argument)
{
    if (!player)
        return INVALID_ARGUMENT;
    switch (command) {
    case MUSIC_CMD_PLAY_FILE: return play_file(player, reinterpret_cast<const char*>(argument));
    case MUSIC_CMD_STOP: return stop(player);
    case MUSIC_CMD_PAUSE: {
        player->state = MUSIC_STATE_PAUSED;
        timer_off(player);
        int32_t rc = media_result("pause", ui_media_pause(media(player)));
        repaint_play_button(player);
        return rc;
    }
    case MUSIC_CMD_RESUME: {
        player->state = MUSIC_STATE_PLAYING;
        timer_on(player);
        int32_t rc = media_result("resume", ui_media_resume(media(player)));
        repaint_play_button(player);
        return rc;
    }
    case MUSIC_CMD_PLAY_INDEX: return play_index(player, int32_t(argument));
    case MUSIC_CMD_PREVIOUS: return play_previous(player);
    case MUSIC_CMD_VOLUME_UP: return change_volume(player, true);
    case MUSIC_CMD_VOLUME_DOWN: return change_volume(player, false);
    default:
        KV_TRACE(TRACE_APP, "music: no command %d", command);
        return INVALID_ARGUMENT;
    }
}

MusicTrack* music_add_track(MusicPlayer* player, const char* path)
{
    char normal[MUSIC_PATH_SIZE];
    if (!player || !path || !normalised(path, normal))
        return nullptr;
    MusicTrack* track = find_track(player, normal);
    bool made = false;
    if (!track) {
        track = tk_pool_new<MusicTrack>();
        if (!track)
            return nullptr;
        music_key_of(normal, track->key);
        std::memcpy(track->path, normal, std::strlen(normal) + 1);
        if (set_insert(&player->tracks, track) != 0) {
            ui_pool_free(track);
            return nullptr;
        }
        made = true;
    }
    bool was_empty = music_track_count(player) == 0;
    if (list_push_back(&player->play_list, track) != 0) {
        if (made) {
            (void)set_erase_key(&player->tracks, track);
            ui_pool_free(track);
        }
        return nullptr;
    }
    track->present = 1;
    ++track->count;
    if (was_empty)
        player->current_index = 0;
    recompute_neighbours(player);
    return track;
}

int32_t music_remove_track(MusicPlayer* player, const char* path, int32_t removed_index)
{
    char normal[MUSIC_PATH_SIZE];
    if (!player || !path)
        return INVALID_ARGUMENT;
    if (!normalised(path, normal))
        return APP_PATH_TOO_LONG;
    MusicTrack* track = find_track(player, normal);
    if (!track)
        return APP_TRACK_UNKNOWN;
    int32_t index = removed_index;
    ListNode* node = node_at(player, index);
    if (!node || node->data != track) {
        index = music_index_of(player, normal);
        node = node_at(player, index);
    }
    if (!node)
        return APP_TRACK_UNKNOWN;
    (void)list_erase(&player->play_list, node);
    if (--track->count <= 0) {
        (void)set_erase_key(&player->tracks, track);
        ui_pool_free(track);
    }
    int32_t n = music_track_count(player);
    if (player->current_index >= index)
        player->current_index = n > 0 ? (n + player->current_index - 1) % n : MUSIC_NO_INDEX;
    recompute_neighbours(player);
    return 0;
}

int32_t music_rename_track(MusicPlayer* player, const char* old_path, const char* new_path)
{
    char old_normal[MUSIC_PATH_SIZE];
    char new_normal[MUSIC_PATH_SIZE];
    if (!player || !old_path || !new_path)
        return INVALID_ARGUMENT;
    if (!normalised(old_path, old_normal) || !normalised(new_path, new_normal))
        return APP_PATH_TOO_LONG;
    MusicTrack* track = music_track_count(player) > 0 ? find_track(player, old_normal) : nullptr;
    if (!track)
        return APP_TRACK_UNKNOWN;
    // A set insert can be refused even right after an erase freed a node: the node goes back to
    // the UI side's slab or pool, which other threads take from too, or to the heap. So the node
    // under the new key is had before anything changes: that of a track filed there already
    // (whose entries then take this record), else a new one for a stand-in with the new key, the
    // only step that can fail, which leaves the track under its old path. Erasing the old key
    // then takes no memory, and the node passes to the track, whose key is the stand-in's now.
    MusicTrack stand_in{};
    music_key_of(new_normal, stand_in.key);
    void* found = nullptr;
    set_find(&player->tracks, &stand_in, &found);
    auto* other = static_cast<MusicTrack*>(found);
    if (other == track)
        return 0;
    if (!other) {
        if (int32_t rc = set_insert(&player->tracks, &stand_in); rc != 0) {
            KV_TRACE(TRACE_APP, "music: %s keeps its path, %s cannot be filed: %d", old_normal,
                     new_normal, rc);
            return rc;
        }
    }
    int32_t erased = set_erase_key(&player->tracks, track);
    assert(erased == 0);  // the track was found under its key above
    (void)erased;
    SetNode* node = nullptr;
    set_find_node(&player->tracks, &stand_in, &node);
    assert(node != set_end(&player->tracks));  // the stand-in's or the other track's node
    std::memcpy(track->key, stand_in.key, MUSIC_KEY_SIZE);
    std::memcpy(track->path, new_normal, std::strlen(new_normal) + 1);
    node->data = track;
    if (other) {
        for (ListNode* n = list_first(&player->play_list); n != list_end(&player->play_list); n = n->next)
            if (n->data == other)
                n->data = track;
        track->count += other->count;
        ui_pool_free(other);
    }
    return 0;
}

void music_set_mode(MusicPlayer* player, int32_t mode)
{
    if (!player || mode < MUSIC_MODE_REPEAT_ONE || mode > MUSIC_MODE_RANDOM)
        return;
    player->play_mode = mode;
    recompute_neighbours(player);
    repaint_all(player);
}

int32_t music_get_state(const MusicPlayer* player)
{
    return player ? player->state : MUSIC_STATE_STOPPED;
}

int32_t music_track_count(const MusicPlayer* player)
{
    return player ? int32_t(list_size(&player->play_list)) : 0;
}

MusicTrack* music_track_at(MusicPlayer* player, int32_t index)
{
    ListNode* node = player ? node_at(player, index) : nullptr;
    return node ? static_cast<MusicTrack*>(node->data) : nullptr;
}

int32_t music_index_of(MusicPlayer* player, const char* path)
{
    char normal[MUSIC_PATH_SIZE];
    if (!player || !path || !normalised(path, normal))
        return MUSIC_NO_INDEX;
    MusicTrack* track = find_track(player, normal);
    if (!track)
        return MUSIC_NO_INDEX;
    int32_t i = 0;
    for (ListNode* n = list_first(&player->play_list); n != list_end(&player->play_list); n = n->next, ++i)
        if (n->data == track)
            return i;
    return MUSIC_NO_INDEX;
}

bool music_is_playing_index(const MusicPlayer* player, int32_t index)
{
    return player && player->state == MUSIC_STATE_PLAYING && player->current_index == index;
}

void music_reset_position(MusicPlayer* player)
{
    if (!player || player->previous_index != 0 || player->current_index != 0 || player->next_index != 0)
        return;
    player->previous_index = 0;
    player->current_index = 0;
    player->next_index = music_next_index(music_track_count(player), 0, player->play_mode, &player->random_state);
}

void music_on_end(void* user, int32_t code)
{
    auto* player = static_cast<MusicPlayer*>(user);
    if (!player || code != 0 || player->state != MUSIC_STATE_PLAYING)
        return;
    // What fails here has said why (play_current's box, media_result's trace).
    switch (player->play_mode) {
    case MUSIC_MODE_REPEAT_ONE:
        (void)stop(player);
        (void)play_current(player);
        break;
    case MUSIC_MODE_IN_ORDER:
        if (player->current_index == music_track_count(player) - 1)
            (void)stop(player);
        else
            (void)play_index(player, MUSIC_INDEX_NEXT);
        break;
    default:
        (void)play_index(player, MUSIC_INDEX_NEXT);
        break;
    }
    repaint_all(player);
}

// ---- The widget ---------------------------------------------------------------------------------

MusicPlayer* music_player_of(Widget* widget)
{
    return widget_kind_of<MusicPlayer>(widget, WIDGET_MUSIC_PLAYER);
}

namespace {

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
    size_t folder_length = image_folder ? std::strlen(image_folder) : 0;
    void* folder = nullptr;
    if (ui_pool_alloc(folder_length + 1, &folder) == 0) {
        player->image_folder = static_cast<char*>(folder);
        std::memcpy(player->image_folder, image_folder ? image_folder : "", folder_length + 1);
    }
    player->font_a_desc = font_desc_create(font_size_a, 0, "xfont");
    player->font_b_desc = font_desc_create(font_size_b, 0, "xfont");
    player->font_a = player->font_a_desc ? font_handle_create(player->font_a_desc) : nullptr;
    player->font_b = player->font_b_desc ? font_handle_create(player->font_b_desc) : nullptr;
    if (player->font_a)
        player->style_a = font_style_create(player->font_a, kWhite, 0, 0, TEXT_ALIGN_CENTER, 1);
    if (player->font_b)
        player->style_b = font_style_create(player->font_b, kWhite, 0, 0, TEXT_ALIGN_CENTER, 1);
    player->screen_class = screen_class;
    player->slots[0] = *player_layout_of(screen_class, false);
    player->slots[1] = *player_layout_of(screen_class, true);
    g_player = player;
    choose_slot(player);
    player->attached = 1;
    music_core_init(player);

    Widget* head = &player->widget;
    player->previous_button = make_button(player, R_BUTTON_PREVIOUS, rect_previous);
    player->next_button = make_button(player, R_BUTTON_NEXT, rect_next);
    player->play_button = make_button(player, R_BUTTON_PLAY, rect_play);
    const struct {
        int32_t key;
        Widget* target;
        int32_t message;
    } keys[] = {
        {APP_KEY_LEFT, player->previous_button, UI_MSG_LEFT_UP},
        {APP_KEY_ENTER, player->play_button, UI_MSG_LEFT_UP},
        {APP_KEY_RIGHT, player->next_button, UI_MSG_LEFT_UP},
        {APP_KEY_UP, head, MUSIC_MSG_VOLUME_UP},
        {APP_KEY_DOWN, head, MUSIC_MSG_VOLUME_DOWN},
    };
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
    player_set_end_target(&player->widget);
    return player;
}

void music_reload_skin(MusicPlayer* player, int32_t)
{
    if (!player)
        return;
    music_free_bitmaps(player);
    MusicBitmaps& b = player->bitmaps;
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
    b.background_cross = load("player_background_cross.jpg", SKIN_LOAD_JPEG);
    choose_slot(player);
    repaint_all(player);
}

void music_free_bitmaps(MusicPlayer* player)
{
    if (!player)
        return;
    Image** images = reinterpret_cast<Image**>(&player->bitmaps);
    for (size_t i = 0; i < sizeof(MusicBitmaps) / sizeof(Image*); ++i) {
        if (images[i])
            (void)gfx_image_free(images[i]);
        images[i] = nullptr;
    }
}

void music_paint(Widget* widget, Image* canvas, const Rect*)
{
    MusicPlayer* player = music_player_of(widget);
    if (!player || !player->slot)
        return;
    const PlayerLayout& l = slot_of(player);
    const MusicBitmaps& b = player->bitmaps;
    bool landscape = player->landscape != 0;
    const Image* background = landscape && b.background_cross ? b.background_cross : b.background;
    app_blit_at(canvas, background, l.rects[R_BACKGROUND].left, l.rects[R_BACKGROUND].top);
    // Each track's name once: a neighbour that is the current track (a list of one) or the other
    // neighbour (a list of two) is left out.
    int32_t previous = player->previous_index;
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
    const Image* border = landscape && b.border_cross ? b.border_cross : b.border;
    app_blit_at(canvas, border, l.rects[R_BORDER].left, l.rects[R_BORDER].top);
    const Rect& pane = l.rects[R_PANE];
    if (b.pane_middle) {
        Rect middle{pane.left + image_size(b.pane_left).width, pane.top,
                    pane.right - image_size(b.pane_right).width, pane.bottom};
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
    app_blit_at(canvas, b.track_left, l.rects[R_TRACK_LEFT].left, l.rects[R_TRACK_LEFT].top);
    if (b.track_middle)
        (void)gfx_blit_tiled(canvas, b.track_middle, &l.rects[R_TRACK_MIDDLE], nullptr, 255, BLEND_ALPHA);
    app_blit_at(canvas, b.track_right, l.rects[R_TRACK_RIGHT].left, l.rects[R_TRACK_RIGHT].top);
    paint_progress(player, canvas);
    app_blit_at(canvas, b.speaker, l.rects[R_SPEAKER].left, l.rects[R_SPEAKER].top);
    app_blit_at(canvas, b.volume_left, l.rects[R_VOLUME_LEFT].left, l.rects[R_VOLUME_LEFT].top);
    if (b.volume_middle)
        (void)gfx_blit_tiled(canvas, b.volume_middle, &l.rects[R_VOLUME_MIDDLE], nullptr, 255, BLEND_ALPHA);
    app_blit_at(canvas, b.volume_right, l.rects[R_VOLUME_RIGHT].left, l.rects[R_VOLUME_RIGHT].top);
    paint_volume(player, canvas);
}
