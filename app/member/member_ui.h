// The member's screens: the login dialog (account, password, "记住密码" and "自动登录" with their
// interlock, the login button), the user-information dialog, the login/logout toggle of the
// portal's member button and menu, the automatic login when the data connection comes up, and the
// member session's result callback. The account settings live in qvm.cfg: ui.member.name,
// ui.member.password (the password's digest, never the password), ui.member.remember_pwd and
// ui.member.auto_login.
//
// Everything runs on the UI thread, as the member session does (manager/services/member_session.h).
#pragma once

#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

#include <cstddef>
#include <cstdint>

// The settings of the account.
inline constexpr char APP_KEY_MEMBER_NAME[] = "ui.member.name";
inline constexpr char APP_KEY_MEMBER_PASSWORD[] = "ui.member.password";
inline constexpr char APP_KEY_MEMBER_REMEMBER[] = "ui.member.remember_pwd";
inline constexpr char APP_KEY_MEMBER_AUTO[] = "ui.member.auto_login";
// What the password box shows for a remembered password (never sent nor compared).
inline constexpr char APP_PASSWORD_DUMMY[] = "907382";
// The login dialog's rows (0-based) and its list's id.
inline constexpr int32_t APP_LOGIN_ROW_NAME = 0;
inline constexpr int32_t APP_LOGIN_ROW_PASSWORD = 1;
inline constexpr int32_t APP_LOGIN_ROW_REMEMBER = 2;
inline constexpr int32_t APP_LOGIN_ROW_AUTO = 3;
inline constexpr int32_t APP_LOGIN_ROW_BUTTON = 4;
inline constexpr int32_t APP_LOGIN_ROWS = 5;
// A widget that is none of the login dialog's rows.
inline constexpr int32_t APP_LOGIN_NO_ROW = -1;

// Start-up, once the main window exists: the member session with this module's callback and the
// images folder (the resource folder and the screen class's image root). The session's result.
[[nodiscard]] int32_t app_member_start();
// The shut-down: the session ends, the avatar picture goes.
void app_member_stop();

// The member button and its menu command: nothing while logging in; logs out while logged in (a
// refusal shown); otherwise the login dialog.
void app_member_toggle_login();
// The member-information command: "正在登录..." while logging in; the user information while
// logged in; otherwise the login dialog.
void app_member_show_info();
// Opens the login dialog (the stored plain password turned into its digest first). 0;
// APP_DIALOG_OPEN when one is open, APP_NO_UI without a main window, OUT_OF_MEMORY,
// APP_HANDLER_NOT_REGISTERED (traced; no dialog shows).
[[nodiscard]] int32_t app_open_login_dialog();
// Opens the user-information dialog. 0 or the codes of app_open_login_dialog.
[[nodiscard]] int32_t app_open_user_info_dialog();
// The automatic login of a connection that came up (see the network callback); a login pressed
// while that connection was coming up goes out first.
void app_member_auto_login();
// A connection that failed: a login pressed while it was coming up is dropped.
void app_member_drop_held_login();
// The member session's callback (kind MEMBER_EVENT_*, code).
void app_on_member_result(int32_t kind, int32_t code);

// For tests and the pages: the open login dialog (null when none), its rows' widgets, the texts of
// its two boxes (GBK) and whether the password was typed.
Window* app_login_window();
Widget* app_login_row(int32_t row);
const char* app_login_name_text();
const char* app_login_password_text();
bool app_login_password_typed();
// Activates a row of the login dialog (UI_MSG_LEFT_CLICK on its cell). 0; APP_NOT_OPEN without
// the dialog, INVALID_ARGUMENT for no such row, OUT_OF_MEMORY, the toolkit's code (traced) when
// the click is not sent.
[[nodiscard]] int32_t app_login_activate(int32_t row);
// Whether a check row of the dialog is checked.
bool app_login_checked(int32_t row);
// The open user-information dialog (null when none).
Window* app_user_info_window();
// The lines the user-information dialog shows (GBK), one per call: line 0 the account ... line 5
// the days to the next level. False past the last line or when not logged in.
bool app_user_info_line(int32_t line, char* out, size_t size);
// The member's avatar picture once it arrived (null before).
const void* app_member_avatar();
