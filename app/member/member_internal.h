// What the member screens' files share (member_ui.cpp: the session, its results, the automatic
// login and the user information; login_dialog.cpp: the login dialog); not for other modules. UI
// thread.
#pragma once

#include "manager/services/member_session.h"
#include "toolkit/image/image.h"
#include "toolkit/text/font.h"
#include "toolkit/ui/handler_registry.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

#include <cstddef>
#include <cstdint>

namespace member_detail {

// Window id of both dialogs.
constexpr int32_t kDialogId = 111;
// Longest texts of the boxes, in bytes (GBK): the account as the member record keeps it, the
// password as the service allows it.
constexpr int32_t kNameMax = int32_t(MEMBER_ACCOUNT_FIELD) - 1;
constexpr int32_t kPasswordMax = 20;
// Settings hold at most 63 bytes and a terminator.
constexpr size_t kSettingSize = 64;
// Connection states of qvm_get_network_state.
constexpr int32_t kNetConnecting = 1;

// A login pressed while the data connection was still to come up: the press itself asks for the
// connection, so the request could not go out yet (MEMBER_SEND_FAILED). The account and the
// digest wait here and go out when the connection is up; a failed connection drops them.
struct HeldLogin {
    bool held;
    char name[kNameMax + 1];
    char digest[kSettingSize];
};
extern HeldLogin g_held;
// What a login pressed with "记住密码" stores once the service has accepted it: a login that
// fails leaves qvm.cfg as it was (a wrong password is never kept for the automatic login).
struct RememberedLogin {
    bool waiting;
    bool automatic;
    char name[kNameMax + 1];
    char digest[33];  // the typed password's digest; empty: the stored one stays
};
extern RememberedLogin g_remembered;

Size size_of(const Widget* widget);
// A member dialog's window over the main window: laid out as a full dialog, painted by paint,
// on_destroy registered for its end (traced as what). Null with *rc set when there is no main
// window (APP_NO_UI), no memory (OUT_OF_MEMORY) or the handler is refused; nothing is left then.
Window* open_dialog_window(WidgetPaint paint, UiHandler on_destroy, const char* what, int32_t* rc);
// The pages show the member's state anew (a login under way, refused or held).
void repaint_member_area();
// The stored digest of the password (a stored plain password turned into its digest first);
// false when the setting cannot be read.
bool stored_digest(char* out, size_t size);
// A flag of qvm.cfg, or fallback when it cannot be read; a flag or a text stored (a failure
// traced).
bool read_flag(const char* key, int32_t fallback);
void store_flag(const char* key, bool flag);
void store_text(const char* key, const char* text);
// The remembered account of a login the service has accepted goes to qvm.cfg.
void keep_remembered();

}  // namespace member_detail
