/*
 * Ties the member session to the UI: it starts the session, turns its results into message boxes
 * and page refreshes, and shows the user-information dialog. A login that waits for the connection
 * sits in g_held until app_member_auto_login sends it or app_member_drop_held_login discards it.
 * The account to be remembered waits apart in g_remembered and reaches the settings only when the
 * session reports a successful login. g_screens keeps the open information window and the avatar
 * image, which the paint callback reads at each repaint. app_member_start has to run first,
 * because it hands the session the callback through which results arrive.
 */
#include "app/member/member_ui.h"
#include "app/member/member_internal.h"

#include "app/app_common.h"
#include "app/app_status.h"
#include "app/shell/app_path.h"
#include "app/shell/app_state.h"
#include "app/text/app_text.h"
#include "app/window/layout.h"
#include "app/window/page_ops.h"
#include "app/window/dialog_look.h"
#include "app/window/dialog_row.h"
#include "app/shell/os_services.h"
#include "app/window/screen_class.h"
#include "app/window/skin.h"
#include "app/window/ui_helpers.h"

#include "toolkit/controls/button.h"
#include "toolkit/controls/check_box.h"
#include "toolkit/dialog/dialog_support.h"
#include "toolkit/dialog/input_dialog.h"
#include "toolkit/gfx/draw.h"
#include "toolkit/image/image.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/widget/list_widget.h"
#include "toolkit/widget/widget_paint.h"
#include "toolkit/window/key_binding.h"

#include "manager/qvm_api.h"
#include "manager/services/member_cipher.h"
#include "manager/services/member_session.h"

#include "base/file/path.h"
#include "base/text/format.h"
#include "base/trace/cause_words.h"
#include "base/trace/trace.h"

#include <cstdio>
#include <cstring>

namespace {

// A stored password of at most this many characters is a plain password, not a digest.
constexpr size_t kPlainPasswordMax = 20;

}  // namespace

namespace member_detail {

// A login waiting for the data connection; all zero means that none is held.
HeldLogin g_held{};
// Settings to write once the service accepts the login; a refusal or a failed connection wipes
// them, so a refused account is not stored from here.
RememberedLogin g_remembered{};

Size size_of(const Widget* widget)
{
    // Starts as zeros and the call's result is dropped, so a query that writes nothing yields 0 x
    // 0.
    Size size{};
    (void)ui_widget_get_size(widget, &size);
    return size;
}

// Creates the window but does not show it: the caller adds its keys and then shows it. On failure
// the result is null and *rc holds the reason; on success *rc is 0 from the handler registration.
Window* open_dialog_window(WidgetPaint paint, UiHandler on_destroy, const char* what, int32_t* rc)
{
    if (!app_shell()->main_window) {
        *rc = APP_NO_UI;
        return nullptr;
    }
    Rect none{0, 0, 0, 0};
    Window* window = ui_window_create(kDialogId, &none, 1, 0);
    if (!window) {
        *rc = OUT_OF_MEMORY;
        return nullptr;
    }
    Widget* head = &window->widget;
    (void)ui_widget_set_rect_callback(head, layout_rect_dialog_window);
    (void)ui_widget_set_paint_callback(head, paint);
    // The destroy handler is what clears the caller's pointer to the window, so a window that
    // could not get one is taken down again at once.
    if ((*rc = app_register_handlers(head, {{UI_MSG_DESTROY, on_destroy}}, what)) != 0) {
        (void)ui_window_destroy(window);
        return nullptr;
    }
    return window;
}

// The pages show the member's state anew (a login under way, refused or held).
void repaint_member_area()
{
    app_pages_member_changed(APP_MEMBER_LOOK);
}

// The stored digest of the password; a stored plain password (at most 20 characters) is turned
// into its digest and written back first. False when the setting cannot be read.
bool stored_digest(char* out, size_t size)
{
    char stored[kSettingSize] = {};
    if (qvm_get_config_str(APP_KEY_MEMBER_PASSWORD, stored) != 0)
        return false;
    size_t length = std::strlen(stored);
    // Length alone tells the two apart: 20 characters still count as plain, 21 or more as a
    // digest. A digest that fills the 33-byte buffer has 32 characters and is therefore not hashed
    // again on the next read. An empty setting is neither; it is copied as it is and the result is
    // still true.
    if (length > 0 && length <= kPlainPasswordMax) {
        char digest[33] = {};
        member_hash_password(stored, length, digest);
        std::memset(stored, 0, sizeof stored);
        int32_t rc = qvm_set_config_str(APP_KEY_MEMBER_PASSWORD, digest);
        // A failed write is only traced: the caller still gets the digest, and as the setting
        // remains plain the next call converts it again.
        if (rc != 0)
            KV_TRACE(TRACE_APP, "member: the stored password cannot be replaced by its digest: %d", rc);
        std::snprintf(out, size, "%s", digest);
        std::memset(digest, 0, sizeof digest);
        return true;
    }
    std::snprintf(out, size, "%s", stored);
    std::memset(stored, 0, sizeof stored);
    return true;
}

// Gives the fallback when the setting cannot be read, even if the failed call changed the flag;
// any value but 0 counts as true.
bool read_flag(const char* key, int32_t fallback)
{
    int32_t flag = fallback;
    if (qvm_get_config_bool(key, &flag) != 0)
        flag = fallback;
    return flag != 0;
}

void store_flag(const char* key, bool flag)
{
    int32_t rc = qvm_set_config_bool(key, flag ? 1 : 0);
    if (rc != 0)
        KV_TRACE(TRACE_APP, "member: %s cannot be stored: %d", key, rc);
}

// The trace names the key but leaves out the text, which can be the password's digest.
void store_text(const char* key, const char* text)
{
    int32_t rc = qvm_set_config_str(key, text);
    if (rc != 0)
        KV_TRACE(TRACE_APP, "member: %s cannot be stored: %d", key, rc);
}

// The remembered account of a login the service has accepted goes to qvm.cfg.
void keep_remembered()
{
    // The automatic login does not fill g_remembered, so its success passes through here without
    // touching the settings.
    if (!g_remembered.waiting)
        return;
    store_flag(APP_KEY_MEMBER_REMEMBER, true);
    store_text(APP_KEY_MEMBER_NAME, g_remembered.name);
    // An empty digest leaves the password setting as it is instead of blanking it.
    if (g_remembered.digest[0] != '\0')
        store_text(APP_KEY_MEMBER_PASSWORD, g_remembered.digest);
    store_flag(APP_KEY_MEMBER_AUTO, g_remembered.automatic);
    // Also resets the waiting flag, so the next successful login does not write the same account
    // again.
    explicit_bzero(&g_remembered, sizeof g_remembered);
}

}  // namespace member_detail

using namespace member_detail;

namespace {

// The member screens: the member-information window, the member's own photo and the words of
// the last login failure that found no server.
struct MemberScreens {
    // Null while no dialog is open, which is the test app_open_user_info_dialog uses to refuse a
    // second one.
    Window* info = nullptr;
    // Owned here: load_avatar frees the old image when it replaces it, and app_member_stop frees
    // the last.
    Image* avatar = nullptr;
    // Backs the pointer that login_failure_words returns, so the text lasts only until the next
    // such failure.
    char cause[64] = {};
};
MemberScreens g_screens;

// ---- User-information dialog ----------------------------------------------------------------------

int32_t on_info_destroy(Widget*, int32_t, uintptr_t, int32_t*)
{
    // Runs however the window is closed, and so makes the dialog available again.
    g_screens.info = nullptr;
    return 0;
}

// Line n of the information (GBK), the level line without its rank title.
bool info_line(const MemberUserInfo& info, int32_t line, char* out, size_t size)
{
    switch (line) {
        case 0:
            std::snprintf(out, size, "%s%s", kTextAccount, info.account);
            return true;
        case 1:
            std::snprintf(out, size, "%s%s", kTextNickname, info.nickname);
            return true;
        case 2:
            std::snprintf(out, size, "%s%d %s", kTextLevel, int32_t(info.level), info.title);
            return true;
        case 3:
            std::snprintf(out, size, "%s%lu/%lu", kTextPoints,
                          static_cast<unsigned long>(info.points),
                          static_cast<unsigned long>(info.next_level_points));
            return true;
        case 4:
            std::snprintf(out, size, "%s%lu", kTextRank, static_cast<unsigned long>(info.rank));
            return true;
        case 5:
            // The text itself is the format string, so both variants must contain exactly one
            // conversion that takes an int.
            std::snprintf(out, size, info.vip_flag ? kTextVipDays : kTextNormalDays,
                          int32_t(info.days_to_next_level));
            return true;
        default:
            return false;
    }
}

// Draws the background, the photo with its frame and badge, then the six text lines. The member's
// data is fetched on each paint, so a repaint follows the session; when logged out the frame and
// photo are still drawn, but no badge or text.
void paint_user_info(Widget* window, Image* canvas, const Rect* dirty)
{
    app_paint_dialog_background(window, canvas, dirty);
    const AppTheme* t = app_theme();
    const LayoutRecord* l = layout_current();
    MemberUserInfo info{};
    bool logged_in = member_get_user_info(&info) == 0;
    // The member pictures are one set for every class: the frame, the photo and the badge below
    // them are centred in the class's place (at the larger classes the place is larger than them).
    Rect photo = l->rc_user_photo;
    // A layout with an empty photo place gets no photo, frame or badge, while the text is still
    // drawn.
    if (photo.right > photo.left && photo.bottom > photo.top) {
        if (t->member_photo_frame) {
            Size frame{};
            (void)gfx_image_get_size(t->member_photo_frame, &frame);
            // Shrinks photo to the frame's own rectangle, on which the picture and the badge are
            // then aligned. With a place from 0 to 100 and a frame 60 wide, left becomes 20 and
            // right 80; right must be computed after left.
            photo.left += (photo.right - photo.left - frame.width) / 2;
            photo.top += (photo.bottom - photo.top - frame.height) / 2;
            photo.right = photo.left + frame.width;
            photo.bottom = photo.top + frame.height;
        }
        app_blit_at(canvas, t->member_photo_frame, photo.left, photo.top);
        const Image* picture = g_screens.avatar
                                   ? g_screens.avatar
                                   : (info.vip_flag ? t->member_vip_photo : t->member_photo);
        if (picture) {
            Size size{};
            (void)gfx_image_get_size(picture, &size);
            int32_t x = photo.left + (photo.right - photo.left - size.width) / 2;
            int32_t y = photo.top + (photo.bottom - photo.top - size.height) / 2;
            app_blit_at(canvas, picture, x, y);
        }
        if (logged_in) {
            // Comes before the badge is read from the theme, so that a picture loaded for this
            // vip_type is the one drawn.
            if (info.vip_flag)
                skin_load_vip_level(int32_t(info.vip_type));
            const Image* badge = info.vip_flag ? t->member_vip_badge : t->member_not_vip_badge;
            if (badge) {
                Size size{};
                (void)gfx_image_get_size(badge, &size);
                // The badge's right edge meets the frame's right edge, and its top starts at the
                // frame's bottom.
                app_blit_at(canvas, badge, photo.right - size.width, photo.bottom);
            }
        }
    }
    if (!logged_in)
        return;
    // The layout gives the first line only; each pass moves the rectangle down by its own height.
    Rect line = l->rc_user_info_text;
    int32_t height = line.bottom - line.top;
    int32_t font = t->font_normal_desc ? font_desc_size(t->font_normal_desc) : 12;
    char text[160] = {};
    for (int32_t i = 0; i < 6; ++i) {
        if (i == 2) {
            // The label, the level in red after it, the rank title one font size further right.
            app_draw_line(canvas, t->style_normal_blue, kTextLevel, line);
            Rect level = line;
            // The text is GBK, where a full-width character takes two bytes, so each byte counts
            // as half a font size. At size 12 a label of 5 bytes moves the level 30 pixels right;
            // a one-digit level then moves the title by 6 + 12 = 18.
            level.left += int32_t(std::strlen(kTextLevel)) * font / 2;
            std::snprintf(text, sizeof text, "%d", int32_t(info.level));
            app_draw_line(canvas, t->style_normal_red, text, level);
            Rect title = level;
            title.left += int32_t(std::strlen(text)) * font / 2 + font;
            app_draw_line(canvas, t->style_normal_blue, info.title, title);
        } else if (info_line(info, i, text, sizeof text)) {
            app_draw_line(canvas, t->style_normal_blue, text, line);
        }
        (void)rect_offset(&line, 0, height);
    }
}

// ---- Results --------------------------------------------------------------------------------------

void load_avatar()
{
    char path[MEMBER_AVATAR_PATH_FIELD] = {};
    // No path simply means no picture yet, and the one already loaded stays.
    if (member_get_avatar_path(path, sizeof path) != 0 || path[0] == '\0')
        return;
    Image* image = gfx_image_load(path, int32_t(std::strlen(path)), 0);
    if (!image) {
        KV_TRACE(TRACE_APP, "member: the avatar %s cannot be loaded", path);
        return;
    }
    // The old image is freed only after the new one has loaded, so a failed load keeps the picture
    // on screen.
    if (g_screens.avatar)
        (void)gfx_image_free(g_screens.avatar);
    g_screens.avatar = image;
}

// Why a login failed, in the box's words: a chain that found no server says what kept the last
// one from answering ("找不到服务器(...)" for a host the name lookup does not know) where that
// has words of its own; the service's own answers keep the session's texts. Static or out.
const char* login_failure_words(int32_t code)
{
    int32_t unanswered = member_login_unanswered();
    // The session's text is the fallback whenever one of these tests fails, including the case
    // where the cause's words cannot be written to the buffer.
    if (code == MEMBER_NO_SERVER && unanswered != 0 && cause_kind(unanswered) != CAUSE_UNKNOWN &&
        cause_words_gbk(unanswered, g_screens.cause, sizeof g_screens.cause) == 0)
        return g_screens.cause;
    return member_get_error_text(code);
}

// Serves as both keys of the box for a kicked or lost session, so either one just closes it.
int32_t close_box(Widget* target, int32_t id, uintptr_t param, int32_t* handled)
{
    return app_close_window(target, id, param, handled);
}

}  // namespace

int32_t app_member_start()
{
    char folder[VZ_PATH_SIZE] = {};
    // If the folder cannot be built the session is not started, and the path's error is what the
    // caller gets.
    int32_t rc = app_path_join(folder, sizeof folder, vz_get_resource_dir(), app_get_screen_info()->image_root);
    if (rc == 0)
        rc = member_init(app_on_member_result, folder, uint32_t(std::strlen(folder)));
    if (rc != 0)
        KV_TRACE(TRACE_APP, "member: the session cannot start on %s: %d", folder, rc);
    return rc;
}

void app_member_stop()
{
    // The session ends before the avatar goes, so the image is not freed while results may still
    // ask for a new one.
    member_uninit();
    if (g_screens.avatar)
        (void)gfx_image_free(g_screens.avatar);
    g_screens.avatar = nullptr;
}

void app_member_toggle_login()
{
    if (member_is_logging_in())
        return;
    if (member_is_logged_in()) {
        int32_t rc = member_logout();
        if (rc != 0)
            app_message(member_get_error_text(rc));
        // Also runs after a refused logout, so the pages show the state the session is really in.
        repaint_member_area();
        return;
    }
    (void)app_open_login_dialog();
}

void app_member_show_info()
{
    if (member_is_logging_in()) {
        app_message(kTextLoggingIn, APP_BOX_INFO);
        return;
    }
    if (member_is_logged_in())
        (void)app_open_user_info_dialog();
    else
        (void)app_open_login_dialog();
}

int32_t app_open_user_info_dialog()
{
    if (g_screens.info)
        return APP_DIALOG_OPEN;
    int32_t rc = 0;
    Window* window = open_dialog_window(paint_user_info, on_info_destroy, "user information", &rc);
    if (!window)
        return rc;
    g_screens.info = window;
    Widget* left = nullptr;
    Widget* right = nullptr;
    // Both keys close the window; the dialog only displays data and has nothing to confirm.
    rc = app_add_soft_keys(window, kTextOk, kTextBack, app_close_window, app_close_window, &left, &right);
    if (rc != 0) {
        (void)ui_window_destroy(window);
        g_screens.info = nullptr;
        return rc;
    }
    // Shown last, because a dialog without its keys would offer the user no key to close it.
    app_show_modal(window);
    return 0;
}

void app_member_drop_held_login()
{
    if (g_held.held)
        KV_TRACE(TRACE_APP, "member: the connection failed: the waiting login is dropped");
    explicit_bzero(&g_held, sizeof g_held);
    // The remembered account goes with the dropped login; otherwise the next successful login
    // would store an account that was not the one logged in.
    explicit_bzero(&g_remembered, sizeof g_remembered);
}

void app_member_auto_login()
{
    if (g_held.held) {
        // A login pressed while the connection came up goes first (and makes the automatic
        // login below find one under way).
        int32_t rc = member_is_logged_in() || member_is_logging_in() ? 0
                                                                     : member_login(g_held.name, g_held.digest, true);
        // Wiped before the outcome is looked at, so a held login goes out once at most and a later
        // connection does not repeat it.
        explicit_bzero(&g_held, sizeof g_held);
        if (rc != 0) {
            KV_TRACE(TRACE_APP, "member: the waiting login was refused: %d", rc);
            // The user pressed this login and is told of its refusal; the automatic one below is
            // only traced.
            app_message(member_get_error_text(rc));
        }
        repaint_member_area();
    }
    // Also reached after a held login: if that is now under way the function ends here, and if it
    // was refused the stored account still gets its try.
    if (member_is_logged_in() || member_is_logging_in() || !read_flag(APP_KEY_MEMBER_AUTO, 0))
        return;
    char name[kSettingSize] = {};
    char digest[kSettingSize] = {};
    if (qvm_get_config_str(APP_KEY_MEMBER_NAME, name) != 0 || !stored_digest(digest, sizeof digest))
        return;
    // stored_digest succeeds with an empty text for an empty setting, so both parts are checked
    // before anything is sent.
    if (name[0] == '\0' || digest[0] == '\0')
        return;
    int32_t rc = member_login(name, digest, true);
    std::memset(digest, 0, sizeof digest);
    if (rc != 0)
        KV_TRACE(TRACE_APP, "member: the automatic login was refused: %d", rc);
    repaint_member_area();
}

void app_on_member_result(int32_t kind, int32_t code)
{
    KV_TRACE(TRACE_APP, "member: result %d, code %d", kind, code);
    switch (kind) {
    case MEMBER_EVENT_LOGIN_OK:
        keep_remembered();
        // The picture may already be on disk; if it is not, MEMBER_EVENT_AVATAR brings it later.
        load_avatar();
        app_pages_member_changed(APP_MEMBER_IN);
        break;
    case MEMBER_EVENT_LOGIN_FAILED: {
        explicit_bzero(&g_remembered, sizeof g_remembered);
        char text[256] = {};
        // kTextLoginFailed is a format that takes the reason as its one string; a long result is
        // cut to fit the buffer.
        std::snprintf(text, sizeof text, kTextLoginFailed, login_failure_words(code));
        app_message(text);
        app_pages_member_changed(APP_MEMBER_OUT);
        break;
    }
    case MEMBER_EVENT_AVATAR:
        // No page is refreshed here; the information dialog picks the image up at its next paint.
        load_avatar();
        break;
    case MEMBER_EVENT_KICKED:
    case MEMBER_EVENT_LOST: {
        char text[256] = {};
        std::snprintf(text, sizeof text, "%s!", member_get_error_text(code));
        (void)app_confirm_box(text, uint32_t(std::strlen(text)), close_box, close_box);
        app_pages_member_changed(APP_MEMBER_OUT);
        break;
    }
    case MEMBER_EVENT_LOGGED_OUT:
        app_pages_member_changed(APP_MEMBER_OUT);
        break;
    default:
        break;
    }
}

Window* app_user_info_window()
{
    return g_screens.info;
}

// Depends on the login and not on the dialog being open, so it works without the window.
bool app_user_info_line(int32_t line, char* out, size_t size)
{
    MemberUserInfo info{};
    if (!out || size == 0 || member_get_user_info(&info) != 0)
        return false;
    return info_line(info, line, out, size);
}

// The pointer stays owned here and becomes invalid once another avatar is loaded or
// app_member_stop runs.
const void* app_member_avatar()
{
    return g_screens.avatar;
}
