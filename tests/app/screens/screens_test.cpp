// Every page, menu and dialog of the program at each screen class, upright and turned, painted on
// the null host with the real manager and checked by the layout check
// (tests/toolkit/support/layout_check.h). Each screen is written as
// test-output/screens/CLASS-ORIENTATION-PAGE.png, each class's screens as one contact sheet
// (ImageMagick's montage) test-output/screens/CLASS.png, and the findings of each class and
// orientation as test-output/screens/findings-CLASS-ORIENTATION.txt.
//
// The pages where users met faults at the edges of the classes are drawn too: a torrent's file
// selection of four files (one left unchosen), the delete question with its check box, the rows
// at 1 %, 3 % and 50 %, the sub-menu beside a menu with tasks, the details of a task with a long
// link, and the floating window over a page as the desktop shows it (its canvas copied over the
// screen without its key colour, its texts recorded where they show). A page that records no
// text fails, and an ellipsis inside a fixed text of the application's text table (kAppTexts) is
// a finding.
//
// The test fails on a finding that known_findings.txt beside it does not list, and on a listed
// finding that is gone, so that the list only shrinks as the pages are mended. A line of the
// list: class, orientation, page, kind, text, separated by tabs (tabs and line breaks in a text
// written as \t, \r, \n). After a page is mended, renew the list from the findings files:
//     cat build/normal/test-output/screens/findings-*.txt | LC_ALL=C sort -u > known_findings.txt
// and look at what went away.
#include "app/completed/completed_tree.h"
#include "app/download/downloading_page.h"
#include "app/window/dialog_form.h"
#include "app/tasks/new_task.h"
#include "app/tasks/task_row.h"
#include "app/member/member_ui.h"
#include "app/offline/offline_page.h"
#include "app/player/media_player.h"
#include "app/player/play_list_page.h"
#include "app/settings/settings_dialog.h"
#include "app/portal/portal_widgets.h"
#include "app/shell/app_start.h"
#include "app/shell/os_services.h"
#include "app/shell/app_state.h"
#include "app/text/app_text.h"
#include "app/window/floating_window.h"
#include "app/window/main_window.h"
#include "app/window/ui_helpers.h"

#include "tests/app/support/app_env.h"
#include "tests/manager/services/support/member_bytes.h"
#include "tests/manager/support/manager_env.h"
#include "tests/manager/support/manager_settle.h"
#include "tests/toolkit/support/gbk.h"
#include "tests/toolkit/support/golden.h"
#include "tests/toolkit/support/layout_check.h"
#include "tests/toolkit/support/programs.h"

#include "toolkit/host/null_host.h"
#include "toolkit/image/png_writer.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/key_codes.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/ui/ui_message.h"
#include "toolkit/widget/list_widget.h"
#include "toolkit/window/window.h"
#include "toolkit/window/window_manager.h"

#include "base/file/path.h"
#include "base/text/codepage.h"

#include "platform/sim_conn_manager.h"
#include "platform/sim_device.h"

#include "manager/http/http_service.h"
#include "manager/net/data_connection.h"
#include "manager/manager_status.h"
#include "manager/qvm_api.h"
#include "manager/services/member_message.h"
#include "manager/services/member_session.h"
#include "manager/services/offline_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <regex>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct ScreenClass {
    const char* name;
    int32_t width;
    int32_t height;
};

const ScreenClass kClasses[] = {
    {"176x208", 176, 208}, {"240x320", 240, 320}, {"240x400", 240, 400},
    {"360x640", 360, 640}, {"480x640", 480, 640}, {"480x800", 480, 800},
};

// What opens a screen: a tab, a menu or a dialog from the main window as it rests on the
// portal page. False when it could not be opened.
using Opener = bool (*)(NullHost* host);

bool key(NullHost* host, int32_t code)
{
    if (null_host_key(host, nullptr, UI_MSG_HOST_KEY_DOWN, code, 0) != 0)
        return false;
    (void)null_host_pump(host);
    return true;
}

// Walks the tabs by the arrow keys (as a person would: the strip slides) to tab t.
bool tab(NullHost* host, uint32_t t)
{
    for (int i = 0; i < 8 && app_get_current_tab() != t; ++i) {
        if (!key(host, app_get_current_tab() < t ? TK_KEY_RIGHT : TK_KEY_LEFT))
            return false;
        for (int step = 0; step < 6; ++step)
            (void)null_host_advance(host, 100);
        (void)null_host_pump(host);
    }
    return app_get_current_tab() == t;
}

bool open_portal(NullHost* host) { return tab(host, 0); }
bool open_downloading(NullHost* host) { return tab(host, 1); }
bool open_completed(NullHost* host) { return tab(host, 2); }
bool open_play_list(NullHost* host) { return tab(host, 3); }
bool open_offline(NullHost* host) { return tab(host, 4); }
// The menu key on a page.
bool menu_of(NullHost* host, uint32_t t) { return tab(host, t) && key(host, TK_KEY_LEFT_SOFT); }
bool open_portal_menu(NullHost* host) { return menu_of(host, 0); }
bool open_downloading_menu(NullHost* host) { return menu_of(host, 1); }
bool open_completed_menu(NullHost* host) { return menu_of(host, 2); }
bool open_play_list_menu(NullHost* host) { return menu_of(host, 3); }
bool open_offline_menu(NullHost* host) { return menu_of(host, 4); }
// A sub-menu of a page's menu: the right key on the item down-keys below the first.
bool sub_menu_of(NullHost* host, uint32_t t, int32_t downs)
{
    if (!menu_of(host, t))
        return false;
    for (int32_t i = 0; i < downs; ++i)
        if (!key(host, TK_KEY_DOWN))
            return false;
    return key(host, TK_KEY_RIGHT);
}
bool open_portal_sub_menu(NullHost* host) { return sub_menu_of(host, 0, 0); }
bool open_downloading_sub_menu(NullHost* host) { return sub_menu_of(host, 1, 0); }
bool open_play_list_sub_menu(NullHost* host) { return sub_menu_of(host, 3, 1); }
bool open_url_dialog(NullHost*)
{
    return app_open_url_dialog("http://127.0.0.1:8080/files/korvane-setup.zip", nullptr, false) == 0;
}
bool open_ed2k_dialog(NullHost*)
{
    return app_open_ed2k_dialog("ed2k://|file|korvane.iso|734003200|0123456789ABCDEF0123456789ABCDEF|/") == 0;
}
bool open_bt_dialog(NullHost*) { return app_open_bt_dialog(nullptr) == 0; }
bool open_settings(NullHost*) { return app_open_settings_dialog() == 0; }
// A row of the settings dialog that opens a sub-dialog.
bool settings_row(int32_t row)
{
    return app_open_settings_dialog() == 0 && app_settings_activate(row) == 0;
}
bool open_settings_network(NullHost*) { return settings_row(0); }
bool open_settings_folder(NullHost*) { return settings_row(1); }
bool open_settings_tasks(NullHost*) { return settings_row(3); }
// The settings dialog's menu on its left soft key.
bool open_settings_menu(NullHost* host) { return app_open_settings_dialog() == 0 && key(host, TK_KEY_LEFT_SOFT); }
bool open_login(NullHost*) { return app_open_login_dialog() == 0; }
bool open_offline_refresh(NullHost* host)
{
    return tab(host, 4) && app_open_offline_refresh_dialog() == 0;
}
bool open_message_box(NullHost*)
{
    std::string text = gbk("任务已添加到下载列表");
    return app_message_box(text.c_str(), uint32_t(text.size()), 0) == 0;
}
// A failure whose cause is longer than the box is wide.
bool open_long_message_box(NullHost*)
{
    std::string text = gbk("无法创建保存路径:已存在同名文件(80)");
    return app_message_box(text.c_str(), uint32_t(text.size()), APP_BOX_WARNING) == 0;
}
// The player's media on a fake backend: every file opens and plays at 1:05 of 3:20, so the
// screens show the same times in every run.
int g_fake_media = 0;
void* media_create(void*, MediaEndCallback) { return &g_fake_media; }
void media_destroy(void*) {}
int32_t g_media_open_code = 0;  // what every open answers (APP_NO_SOUND for the failure's box)
int32_t media_open(void*, const char*) { return g_media_open_code; }
int32_t media_done(void*) { return 0; }
int32_t media_volume(void*) { return 70; }
void media_report(void*, MediaVolumeCallback) {}
double media_position(void*) { return 65e6; }
double media_duration(void*) { return 200e6; }
const MediaOps kFakeMedia = {media_create, media_destroy,  media_open,     media_done,
                             media_done,   media_done,     media_done,     media_done,
                             media_volume, media_report,   media_position, media_duration};
bool every_file_exists(const char*) { return true; }

// The player with three tracks, the second (a long name) playing: every name, the time and the
// bars show.
bool open_player(NullHost*)
{
    MusicPlayer* player = app_music_player();
    if (!player)
        return false;
    ui_media_destroy(player->widget.handle);
    ui_media_set_ops(&kFakeMedia);
    player->widget.handle = ui_media_create(player, music_on_end);
    player->file_exists = every_file_exists;
    player->volume = media_volume(nullptr);
    player->volume_max = PLAYER_VOLUME_MAX;
    for (const char* name : {"清晨的第一首歌.mp3", "远方的河流与山谷之间的那条小路.mp3", "night.wav"})
        app_play_list_add(gbk(std::string("\\Storage Card\\KXDownload\\") + name).c_str());
    app_show_player();
    return player_command(player, MUSIC_CMD_PLAY_INDEX, 1) == 0;
}

// The player's failure box: an MP3 on a machine without a sound device (the box over the player,
// no track marked).
bool open_player_no_sound(NullHost*)
{
    MusicPlayer* player = app_music_player();
    if (!player)
        return false;
    ui_media_destroy(player->widget.handle);
    ui_media_set_ops(&kFakeMedia);
    player->widget.handle = ui_media_create(player, music_on_end);
    player->file_exists = every_file_exists;
    if (music_track_count(player) == 0)
        app_play_list_add(gbk("\\Storage Card\\KXDownload\\清晨的第一首歌.mp3").c_str());
    app_show_player();
    g_media_open_code = APP_NO_SOUND;
    int32_t rc = player_command(player, MUSIC_CMD_PLAY_INDEX, 0);
    g_media_open_code = 0;
    return rc == APP_NO_SOUND;
}

// The URL dialog with the box of a folder that cannot be written, as its "确定" shows it.
bool open_url_readonly(NullHost*)
{
    if (app_open_url_dialog("http://127.0.0.1:8080/files/korvane-setup.zip", nullptr, false) != 0)
        return false;
    app_show_create_error(FOLDER_NOT_WRITABLE);
    return true;
}

// A task of a link (URL or ed2k) saved on the card, named as given (null: the name its link
// suggests, not final until it runs), paused unless said; 0 and its id, or the manager's code.
int32_t link_task(uint32_t kind, const std::string& link, const char* name, uint32_t* id, bool paused = true)
{
    QvmCreateTaskParam p{};
    p.kind = kind;
    p.save_folder = "\\Storage Card";
    p.save_folder_length = uint32_t(std::strlen(p.save_folder));
    p.url = link.c_str();
    p.url_length = uint32_t(link.size());
    p.file_name = name;
    p.file_name_length = name ? uint32_t(std::strlen(name)) : 0;
    p.start_paused = paused ? 1 : 0;
    return qvm_create_task(&p, id);
}

// Paused tasks of several file kinds, made once per start: the downloading page's rows (names
// still those of their links, an ed2k link, one failed as the manager's report of a missing file
// leaves it) and the completed page's rows of those filed as finished. The names tell the rows'
// icons apart.
// The task whose row shows it failed.
uint32_t g_failing = 0;

bool add_tasks(NullHost* host)
{
    static const char* const kDownloading[] = {"song.mp3", "holiday.mp4", "photo.jpg", "linux.torrent"};
    static const char* const kFinished[] = {"manual.pdf", "pack.zip", "setup.exe", "cover.png", "notes"};
    if (ui_list_item_count(reinterpret_cast<ListWidget*>(app_downloading_widgets()->list)) > 0)
        return true;
    const std::string origin = "http://127.0.0.1:9/";
    uint32_t id = 0;
    for (const char* name : kDownloading) {
        if (link_task(QVM_KIND_URL, origin + name, nullptr, &id) != 0)
            return false;
        app_add_task_row(id);
    }
    if (link_task(QVM_KIND_ED2K, "ed2k://|file|korvane.iso|734003200|0123456789ABCDEF0123456789ABCDEF|/",
                    "korvane.iso", &id) != 0)
        return false;
    app_add_task_row(id);
    if (link_task(QVM_KIND_URL, origin + "report.doc", nullptr, &g_failing) != 0)
        return false;
    app_add_task_row(g_failing);
    // The manager's reports of the creations reach the page.
    settle();
    (void)null_host_pump(host);
    for (const char* name : kFinished) {
        QvmTaskInfo info{};
        if (link_task(QVM_KIND_URL, origin + name, name, &id) != 0 || qvm_get_task_info(id, &info) != 0 ||
            app_tree_add_finished(&info) != 0)
            return false;
    }
    return true;
}
// The completed page with its recent downloads opened (Enter on the focused category).
bool open_completed_rows(NullHost* host)
{
    return add_tasks(host) && tab(host, 2) && key(host, TK_KEY_ENTER);
}
// The downloading page's rows once they have been shown, the last one's task failed as the
// manager reports a file the server does not have.
bool open_downloading_rows(NullHost* host)
{
    QvmTaskInfo failed{};
    if (!add_tasks(host) || !tab(host, 1) || qvm_get_task_info(g_failing, &failed) != 0)
        return false;
    failed.state = QVM_TASK_FAILED;
    failed.failure_code = 9244;  // HTTP_ERR_NOT_FOUND
    (void)app_downloading_count();  // every row has its record, which the report changes
    app_note_task_info(g_failing, failed);
    (void)ui_widget_invalidate(app_downloading_widgets()->list);
    (void)null_host_pump(host);
    return true;
}

// ---- A member logged in, and the offline page's rows ------------------------------------------

// The member session's requests, kept by the test's own transport (nothing leaves the process):
// the login chain is answered here with the service's packets, the rest (the keep-alive) stays
// unanswered until the program stops.
struct HeldRequest {
    void* user_data;
    uint8_t* buffer;
    uint32_t capacity;
    uint16_t command;  // the packet's command; 0 for a download into a file
};
std::vector<HeldRequest> g_member_requests;

int32_t hold_post(QvmHttpRequest* request)
{
    uint16_t command = 0;
    if (request->body_length >= MEMBER_HEADER_SIZE + 2)
        command = uint16_t(request->body[MEMBER_HEADER_SIZE] | request->body[MEMBER_HEADER_SIZE + 1] << 8);
    g_member_requests.push_back({request->user_data, request->buffer, request->buffer_capacity, command});
    return 0;
}

int32_t hold_get(QvmHttpRequest* request)
{
    g_member_requests.push_back({request->user_data, nullptr, 0, 0});
    return 0;
}

const MemberTransport kHeldTransport = {
    hold_post,  // post: kept for log_in to answer
    hold_get,   // get: kept (the avatar, were one named), never answered
};

// The answer to a command of the login chain: the command and its fields behind the header. A VIP
// member "xiaoming" whose nickname is 小明, without an avatar.
std::vector<uint8_t> chain_answer(uint16_t command)
{
    MemberBytes fields;
    if (command == MEMBER_CMD_LOGIN)
        fields.u8(0).u64(10086).text("xiaoming").u64(0).u8(1).text("key-10086").text(std::string(80, 'x')).text("");
    else if (command == MEMBER_CMD_USER_INFO)
        fields.u8(0).text("小明").u32(1280).u8(5).u32(321).u8(0).text("a").text("b").text("c").u8(0).u8(0).u32(0).u32(0).text("d");
    else
        fields.u16(0).u8(1).u32(0).u16(3).u32(0).u32(0).text("e").text("f").u8(0).u8(0).u32(0);
    return member_packet(1, command, fields);
}

// The data connection up, its poll moved on by the tick clock; whether it is.
bool network_up()
{
    if (qvm_get_network_state() == DCONN_CONNECTED)
        return true;
    if (qvm_connect_network(-1) != 0 || !manager_settle())
        return false;
    for (int i = 0; i < 2; ++i) {
        sim_clock_advance(1000);
        if (!manager_settle())
            return false;
    }
    return qvm_get_network_state() == DCONN_CONNECTED;
}

// Logs the member in as the login dialog does and answers the login, user-information and VIP
// requests in turn; whether the member is logged in.
bool log_in()
{
    if (member_is_logged_in())
        return true;
    // The data connection up (the offline service's requests need it).
    if (!network_up())
        return false;
    member_set_transport(&kHeldTransport);
    if (member_login(gbk("xiaoming").c_str(), "secret", false) != 0)
        return false;
    for (uint16_t command : {MEMBER_CMD_LOGIN, MEMBER_CMD_USER_INFO, MEMBER_CMD_VIP_INFO}) {
        auto held = std::find_if(g_member_requests.begin(), g_member_requests.end(),
                                 [&](const HeldRequest& r) { return r.command == command; });
        if (held == g_member_requests.end())
            return false;
        HeldRequest request = *held;
        g_member_requests.erase(held);
        std::vector<uint8_t> answer = chain_answer(command);
        if (!request.buffer || answer.size() >= request.capacity)
            return false;
        std::memcpy(request.buffer, answer.data(), answer.size());
        QvmHttpHeaderInfo info{};
        info.status_code = 200;
        member_on_http_done(request.user_data, 0, request.buffer, uint32_t(answer.size()), &info);
    }
    return member_is_logged_in();
}

// The requests still held end unanswered (their records are freed), and requests go out through
// the manager again.
void release_member_requests()
{
    std::vector<HeldRequest> held;
    held.swap(g_member_requests);
    for (const HeldRequest& request : held)
        member_on_http_done(request.user_data, -1, request.buffer, 0, nullptr);
    member_set_transport(nullptr);
}

// The member's offline tasks as a list page of the service brings them: each added to the client,
// given the service's figures, and handed to the page (OFFLINE_CB_TASK_ADDED, then
// OFFLINE_CB_TASKS_UPDATED), one of every status; the names as the service writes them (UTF-8).
struct OfflineRow {
    const char* name;
    uint32_t status;  // the service's download_status (5: paused)
    uint64_t size;
    uint32_t speed;
    uint32_t progress;  // ten-thousandths
};
const OfflineRow kOfflineRows[] = {
    {"周末电影合集.mkv", OFFLINE_TASK_RUNNING, 1503238553, 262144, 4523},
    {"ubuntu-24.04-desktop-amd64.iso", OFFLINE_TASK_DONE, 6114656256, 0, 10000},
    {"播客第十二期.mp3", OFFLINE_TASK_WAITING, 52428800, 0, 0},
    {"photos-2026.zip", 5, 734003200, 0, 2710},
    {"report.pdf", OFFLINE_TASK_FAILED, 1048576, 0, 1200},
};

bool add_offline_rows()
{
    if (ui_list_item_count(ui_list_of(app_offline_widgets()->list)) > 0)
        return true;
    uint32_t id = 700;
    for (const OfflineRow& row : kOfflineRows) {
        OfflineTask* task = nullptr;
        std::string url = std::string("http://127.0.0.1:9/") + row.name;
        if (offline_add_task(&task, url.c_str(), row.name, "", "", row.size, 0) != 0 ||
            offline_update_task(task, ++id, row.status, row.speed, row.progress, nullptr, nullptr) != 0)
            return false;
        app_on_offline_result(OFFLINE_CB_TASK_ADDED, task, nullptr);
    }
    app_on_offline_result(OFFLINE_CB_TASKS_UPDATED, nullptr, nullptr);
    return ui_list_item_count(ui_list_of(app_offline_widgets()->list)) == int32_t(std::size(kOfflineRows));
}

// The offline page of a VIP member with a row of each status.
bool open_offline_rows(NullHost* host)
{
    return log_in() && add_offline_rows() && tab(host, 4);
}

// The URL dialog of a VIP member with "离线下载" ticked: its space row with the check's answer
// (the link needs 1.4G of the member's 3.0G). The check sent to the service is cancelled and its
// answer given to the page as the client would.
bool open_offline_space(NullHost* host)
{
    if (!log_in() ||
        app_open_url_dialog("http://127.0.0.1:9/files/weekend-movies.mkv", "weekend-movies.mkv", false) != 0)
        return false;
    (void)null_host_pump(host);
    Window* main = app_shell()->main_window;
    DialogForm* form = main && main->modal_child ? dialog_form_of(&main->modal_child->widget) : nullptr;
    Widget* box = form ? dialog_form_control(form, APP_ROW_OFFLINE) : nullptr;
    UiMessage* click = box ? ui_msg_create(box, UI_MSG_LEFT_CLICK, 0, nullptr) : nullptr;
    if (!click || ui_send_msg(click) != TK_OK)
        return false;
    Widget* label = app_offline_widgets()->space_label;
    auto* record = label ? static_cast<OfflineSpaceRecord*>(ui_widget_get_user_data(label)) : nullptr;
    if (!record || !record->pending || offline_cancel_request(record->pending) != 0)
        return false;
    OfflineCheckReply reply{};
    reply.available_space = uint64_t{3} << 30;
    reply.filesize = 1503238553;
    std::memcpy(reply.cid, "0123456789ABCDEF0123456789ABCDEF01234567", 41);
    std::memcpy(reply.gcid, "89ABCDEF0123456789ABCDEF0123456789ABCDEF", 41);
    app_on_offline_result(OFFLINE_CB_CHECK_DONE, &reply, label);
    dialog_form_focus(form, APP_ROW_OFFLINE_SPACE);  // the list shows the space row
    return record->needed == reply.filesize;
}

// The member's information.
bool open_user_info(NullHost*)
{
    return log_in() && app_open_user_info_dialog() == 0;
}

// The modal dialogs (the text entry, the file chooser) run a loop of their own until they are
// answered: a posted message takes the picture from inside it, and the scripted answer cancels.
using Capture = void (*)();
Capture g_capture_inside = nullptr;
constexpr int32_t kCaptureMessage = 0x7E51;

int32_t on_capture(Widget*, int32_t, uintptr_t, int32_t*)
{
    if (g_capture_inside)
        g_capture_inside();
    return 0;
}

bool post_capture(NullHost* host)
{
    Window* main = app_shell()->main_window;
    NullHostAnswer cancel{0, nullptr, 0};
    UiMessage* msg = main ? ui_msg_create(&main->widget, kCaptureMessage, 0, nullptr) : nullptr;
    return msg &&
           ui_register_handler(&main->widget, kCaptureMessage, nullptr, on_capture, 0) == TK_OK &&
           ui_post_msg(msg) == TK_OK && null_host_push_answer(host, &cancel) == TK_OK;
}

// The text entry of the settings' speed limit.
bool open_input(NullHost* host)
{
    return app_open_settings_dialog() == 0 && post_capture(host) &&
           app_settings_activate(APP_SETTINGS_ROW_SPEED) == 0;
}
// The torrent chooser on the storage card, with a folder and two seeds in it.
bool open_file_chooser(NullHost* host)
{
    char card[VZ_PATH_SIZE];
    std::string dir;
    if (!vz_storage_card_path(0, card) || vz_path_to_linux(card, &dir) != 0)
        return false;
    mkdir((dir + "/电影").c_str(), 0755);
    for (const char* name : {"korvane-setup.torrent", "ubuntu-24.04-desktop-amd64.iso.torrent"})
        std::ofstream(dir + "/" + name) << "d4:infod4:name1:xee";
    char path[VZ_PATH_SIZE] = {};
    size_t length = sizeof path;
    return post_capture(host) && app_choose_torrent_file(path, &length) == 0;
}
// The search-type popup of a typed search.
bool open_categories(NullHost* host)
{
    return tab(host, 0) && app_portal_open_categories(gbk("音乐").c_str()) == 0;
}

// ---- The pages of the faults a user met at the edges of the classes ----------------------------

// The file selection of a torrent mktorrent made of four files, the first (100 bytes) left
// unchosen as every small file is: its rows, their check boxes and the header above them.
bool open_bt_files(NullHost*)
{
    char card[VZ_PATH_SIZE];
    std::string dir;
    if (!vz_storage_card_path(0, card) || vz_path_to_linux(card, &dir) != 0)
        return false;
    std::string pack = dir + "/seeds/pack";
    mkdir((dir + "/seeds").c_str(), 0755);
    mkdir(pack.c_str(), 0755);
    const std::pair<const char*, size_t> files[] = {
        {"readme.txt", 100},
        {"远方的河流与山谷之间的那条小路.mp3", 40000},
        {"cover.jpg", 20000},
        {"movie-2026-final-cut.mkv", 60000},
    };
    for (const auto& [name, size] : files)
        std::ofstream(pack + "/" + name) << std::string(size, 'k');
    std::string seed = dir + "/seeds/pack.torrent";
    unlink(seed.c_str());
    if (!run_program({"mktorrent", "-l", "15", "-a", "http://127.0.0.1:9/announce", "-o", seed, pack}))
        return false;
    std::string path = std::string(card) + "\\seeds\\pack.torrent";
    std::string folder = std::string(card) + "\\KXDownload";
    TorrentSeedInfo* info = nullptr;
    return qvm_get_torrent_info(path.c_str(), 2, &info) == 0 &&
           app_open_bt_file_dialog(path.c_str(), path.size(), folder.c_str(), folder.size(), info) == 0;
}

// The delete question of the downloading page's selected row, with its check box.
bool open_delete_box(NullHost* host)
{
    if (!add_tasks(host) || !tab(host, 1))
        return false;
    app_open_delete_dialog();
    return app_shell()->main_window->modal_child != nullptr;
}

// The downloading page's rows with their bars at 1 %, 3 % and 50 % (the first three tasks, paused
// with that much of their files), the failed one last.
bool open_percent_rows(NullHost* host)
{
    if (!open_downloading_rows(host))
        return false;
    auto* list = reinterpret_cast<ListWidget*>(app_downloading_widgets()->list);
    const uint64_t kSize = 104857600;
    const uint64_t kDone[] = {kSize / 100, kSize * 3 / 100, kSize / 2};
    for (int32_t i = 0; i < 3; ++i) {
        Widget* bar = app_item_bar_of_row(ui_list_row_at(list, i));
        auto id = uint32_t(reinterpret_cast<uintptr_t>(bar ? ui_widget_get_user_data(bar) : nullptr));
        QvmTaskInfo info{};
        if (qvm_get_task_info(id, &info) != 0)
            return false;
        info.file_size = kSize;
        info.downloaded = kDone[i];
        app_note_task_info(id, info);
    }
    (void)ui_widget_invalidate(&list->widget);
    (void)null_host_pump(host);
    return true;
}

// The sub-menu of "任务操作" beside the page's menu of a page with tasks.
bool open_task_sub_menu(NullHost* host)
{
    return add_tasks(host) && sub_menu_of(host, 1, 0);
}

// The details of a task whose link is longer than any class's row: it keeps its start and its
// file name.
bool open_details(NullHost* host)
{
    uint32_t id = 0;
    QvmTaskInfo info{};
    if (!add_tasks(host) ||
        (link_task(QVM_KIND_URL,
                                "http://127.0.0.1:9/downloads/a-folder-with-a-long-name/and-another-one/"
                                "korvane-setup-2026.zip",
                                nullptr, &id) != 0) ||
        qvm_get_task_info(id, &info) != 0)
        return false;
    app_open_task_detail(&info);
    return app_shell()->main_window->modal_child != nullptr;
}

// A loopback listener that never answers: a task of it runs (its request waits for a reply) as
// long as the test needs, so that the floating window shows a percentage.
struct SilentServer {
    int fd = -1;
    uint16_t port = 0;
    bool start()
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            return false;
        port = ntohs(a.sin_port);
        return true;
    }
    ~SilentServer()
    {
        if (fd >= 0)
            close(fd);
    }
};
SilentServer g_silent;
uint32_t g_running = 0;

// The floating window over the downloading page, as the desktop shows it while the program is in
// the background: a task running, the window's percentage.
bool open_floating(NullHost* host)
{
    if (!open_downloading_rows(host) || (g_silent.fd < 0 && !g_silent.start()) || !network_up())
        return false;
    std::string link = "http://127.0.0.1:" + std::to_string(g_silent.port) + "/running.bin";
    if (g_running == 0 && link_task(QVM_KIND_URL, link, nullptr, &g_running, false) != 0)
        return false;
    QvmTaskInfo info{};
    for (int i = 0; i < 100 && (qvm_get_task_info(g_running, &info) != 0 || info.state != QVM_TASK_RUNNING); ++i) {
        (void)manager_settle();
        (void)null_host_pump(host);
    }
    if (info.state != QVM_TASK_RUNNING)
        return false;
    ui_window_state_changed(HOST_STATE_BACKGROUND);
    Window* floating = app_shell()->floating_window;
    return floating && floating->widget.shown;
}

// The fixed texts of the application (its text table), each cut at its arguments ("%s"): an
// ellipsis inside one is a finding.
std::vector<std::string> fixed_texts()
{
    static const std::regex kArgument("%[0-9.]*[a-z%]+");
    std::vector<std::string> out;
    for (const AppText& t : kAppTexts) {
        char utf8[1024] = {};
        size_t n = sizeof utf8;
        if (gbk_to_utf8(t.text, std::strlen(t.text), utf8, &n) != 0)
            continue;
        std::string text(utf8, n);
        for (std::sregex_token_iterator part(text.begin(), text.end(), kArgument, -1), end; part != end; ++part)
            if (!part->str().empty())
                out.push_back(part->str());
    }
    return out;
}

struct PageCase {
    const char* name;
    Opener open;
    bool modal = false;  // pictured from inside the dialog's own loop
};

const PageCase kPages[] = {
    {"portal", open_portal},
    {"downloading", open_downloading},
    {"completed", open_completed},
    {"playlist", open_play_list},
    {"offline", open_offline},
    {"portal-menu", open_portal_menu},
    {"downloading-menu", open_downloading_menu},
    {"completed-menu", open_completed_menu},
    {"playlist-menu", open_play_list_menu},
    {"offline-menu", open_offline_menu},
    {"portal-submenu", open_portal_sub_menu},
    {"downloading-submenu", open_downloading_sub_menu},
    {"playlist-submenu", open_play_list_sub_menu},
    {"url", open_url_dialog},
    {"ed2k", open_ed2k_dialog},
    {"bt", open_bt_dialog},
    {"settings", open_settings},
    {"settings-network", open_settings_network},
    {"settings-folder", open_settings_folder},
    {"settings-tasks", open_settings_tasks},
    {"settings-menu", open_settings_menu},
    {"login", open_login},
    {"offline-refresh", open_offline_refresh},
    {"message", open_message_box},
    {"message-long", open_long_message_box},
    {"player", open_player},
    {"playlist-rows", open_play_list},  // the player's three tracks
    {"player-no-sound", open_player_no_sound},
    {"url-readonly", open_url_readonly},
    {"input", open_input, true},
    {"file-chooser", open_file_chooser, true},
    {"categories", open_categories},
    // Last: the tasks they make stay for the pages after them.
    {"downloading-rows", open_downloading_rows},
    {"completed-rows", open_completed_rows},
    {"bt-files", open_bt_files},
    {"delete", open_delete_box},
    {"downloading-percent", open_percent_rows},
    {"downloading-task-submenu", open_task_sub_menu},
    {"details", open_details},
    {"floating", open_floating},
    // A member logged in: the pages after these have one.
    {"offline-rows", open_offline_rows},
    {"offline-space", open_offline_space},
    {"user-info", open_user_info},
};

// A text of a finding on one line of the list. The free and total space of a folder ("50.9G/
// 251.9G") are those of the machine's disk: they read "SIZE/SIZE".
std::string escaped(const std::string& raw)
{
    static const std::regex kSpace("[0-9]+(\\.[0-9]+)?[BKMGT]/[0-9]+(\\.[0-9]+)?[BKMGT]");
    std::string text = std::regex_replace(raw, kSpace, "SIZE/SIZE");
    std::string out;
    for (char c : text) {
        if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

std::set<std::string> known_findings(const std::string& prefix)
{
    std::ifstream in(std::string(std::getenv("KV_SOURCE_DIR") ? std::getenv("KV_SOURCE_DIR") : ".") +
                     "/tests/app/screens/known_findings.txt");
    std::set<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, prefix.size(), prefix) == 0)
            lines.insert(line);
    return lines;
}

std::string screens_dir()
{
    std::string dir = test_output_dir() + "/screens";
    mkdir(dir.c_str(), 0755);
    return dir;
}

class Screens : public ::testing::TestWithParam<int> {
protected:
    const ScreenClass& screen_class() const { return kClasses[GetParam() / 2]; }
    bool turned() const { return GetParam() % 2 == 1; }
    std::string orientation() const { return turned() ? "turned" : "upright"; }

    void SetUp() override
    {
        g_running = 0;
        setenv("TZ", "UTC", 1);
        tzset();
        sim_resource_folder_set(generated_resource_folder().c_str());
        ASSERT_EQ(app_platform_start(), 0);
        // The offline service's address: a closed port of the loopback.
        ASSERT_TRUE(write_linux_file(tree_.program + "/qvm.cfg",
                                     simulated_connection() + "ui.offline_server_host=127.0.0.1\n"
                                                              "ui.offline_server_host_port=9\n"));
        // A steady clock and free space, so that the texts are the same in every run.
        sim_clock_set_wall_offset(0);
        int64_t now = sim_clock_wall_ms();
        sim_clock_set_wall_offset(now - now % 86400000 + (9 * 3600 + 5 * 60) * 1000ll - now);
        sim_free_space_set("\\", uint64_t{3} << 30, uint64_t{16} << 30);
    }
    void TearDown() override
    {
        stop();
        sim_free_space_reset();
        sim_conn_reset();
        sim_clock_reset();
        app_platform_stop();
    }
    bool start()
    {
        host_ = app_start_on_null_host(screen_class().width, screen_class().height);
        if (!host_)
            return false;
        if (turned() && null_host_rotate(host_) != 0)
            return false;
        settle();
        return true;
    }
    void stop()
    {
        release_member_requests();
        recorder_.reset();
        app_stop_on_null_host(host_);
        host_ = nullptr;
        ui_media_set_ops(nullptr);  // the player's fake (the next start installs the real ones)
    }
    // Animations and slides step every 100 ms; a message box closes after 1.5 s, so the
    // screens are taken within a second.
    void settle()
    {
        (void)null_host_pump(host_);
        for (int i = 0; i < 6; ++i)
            (void)null_host_advance(host_, 100);
        (void)null_host_pump(host_);
    }
    // Whether a menu, a dialog or another window shows over the main window.
    bool something_open()
    {
        WindowManager* wm = ui_context()->window_manager;
        Window* main = app_shell()->main_window;
        for (int32_t i = 0; i < wm_window_count(wm); ++i) {
            Window* w = wm_window_at_index(wm, i);
            if (!w->widget.shown || w->native)
                continue;
            if (w != main)
                return true;
            for (Window* m = w; m; m = m->modal_child)
                if (m->menu || (m != w && m->widget.shown))
                    return true;
        }
        return false;
    }
    // Back to the main window on the portal page: the return key closes menus and dialogs; a
    // start afresh when it does not.
    bool back_to_main()
    {
        // The floating window's task stops and the program comes to the front again.
        if (g_running != 0) {
            (void)qvm_pause_task(g_running);
            g_running = 0;
        }
        if (Window* floating = app_shell()->floating_window; floating && floating->widget.shown)
            ui_window_state_changed(HOST_STATE_ACTIVE);
        for (int i = 0; i < 4 && something_open(); ++i) {
            (void)key(host_, TK_KEY_RIGHT_SOFT);
            settle();
        }
        if (something_open()) {
            stop();
            if (!start())
                return false;
        }
        return tab(host_, 0);
    }
public:
    // Paints the whole screen while recorded; the findings as lines of the list.
    std::set<std::string> capture(const std::string& page)
    {
        if (!recorder_) {
            recorder_ = std::make_unique<LayoutRecorder>(ui_get_screen_image()->surface);
            recorder_->set_fixed_texts(fixed_texts());
        }
        recorder_->clear();
        Size size{};
        EXPECT_EQ(ui_get_screen_size(&size), 0);
        Rect all{0, 0, size.width, size.height};
        wm_paint_area(ui_context()->window_manager, &all);
        paint_floating();
        EXPECT_FALSE(recorder_->texts().empty()) << page << ": no text was drawn";
        std::string stem = std::string(screen_class().name) + "-" + orientation() + "-" + page;
        std::string png = screens_dir() + "/" + stem + ".png";
        EXPECT_EQ(gfx_save_png(ui_get_screen_image()->surface, png.c_str()), 0) << png;
        pictures_.push_back(png);
        std::set<std::string> lines;
        for (const LayoutFinding& f : recorder_->check()) {
            lines.insert(std::string(screen_class().name) + "\t" + orientation() + "\t" + page +
                         "\t" + layout_kind_name(f.kind) + "\t" + escaped(f.text));
            details_ += stem + ": " + layout_finding_text(f) + "\n";
        }
        return lines;
    }

    // The floating window while it shows, as the desktop shows it over the screen: its own
    // canvas painted (its texts recorded at its place) and copied onto the screen without its
    // key colour's pixels, as its shaped host window leaves them out.
    void paint_floating()
    {
        Window* floating = app_shell()->floating_window;
        if (!floating || !floating->widget.shown || !floating->widget.canvas)
            return;
        Widget& head = floating->widget;
        Surface* own = head.canvas->surface;
        recorder_->add_surface(own, head.x, head.y);
        Rect place{head.x, head.y, head.x + head.width, head.y + head.height};
        EXPECT_EQ(ui_window_paint_area(floating, &place), TK_OK);
        Surface* screen = ui_get_screen_image()->surface;
        uint32_t key = gfx_color_convert(own, floating->color_key | 0xFF000000u) & 0x00FFFFFFu;
        for (int32_t y = 0; y < head.height; ++y)
            for (int32_t x = 0; x < head.width; ++x) {
                uint32_t v = *reinterpret_cast<const uint32_t*>(surface_pixel_address(own, x, y));
                if (floating->color_key != 0 && (v & 0x00FFFFFFu) == key)
                    continue;
                if (head.x + x >= 0 && head.x + x < screen->width && head.y + y >= 0 && head.y + y < screen->height)
                    *reinterpret_cast<uint32_t*>(surface_pixel_address(screen, head.x + x, head.y + y)) = v;
            }
    }

protected:
    DeviceTree tree_;
    NullHost* host_ = nullptr;
    std::unique_ptr<LayoutRecorder> recorder_;
    std::vector<std::string> pictures_;
    std::string details_;
};

TEST_P(Screens, EveryPageShowsOnlyTheKnownFindings)
{
    ASSERT_TRUE(start());
    std::set<std::string> found;
    std::vector<std::string> not_opened;
    for (const PageCase& page : kPages) {
        ASSERT_TRUE(back_to_main()) << page.name;
        settle();
        std::set<std::string> lines;
        bool pictured = false;
        if (page.modal) {
            static Screens* self;
            static const char* name;
            static std::set<std::string>* out;
            static bool* done;
            self = this, name = page.name, out = &lines, done = &pictured;
            g_capture_inside = [] {
                *out = self->capture(name);
                *done = true;
            };
        }
        bool opened = page.open(host_);
        g_capture_inside = nullptr;
        if (!opened || (page.modal && !pictured)) {
            not_opened.push_back(page.name);
            continue;
        }
        if (!page.modal) {
            settle();
            lines = capture(page.name);
        }
        found.insert(lines.begin(), lines.end());
    }
    EXPECT_TRUE(not_opened.empty()) << "not opened: " << ::testing::PrintToString(not_opened);

    std::string prefix = std::string(screen_class().name) + "\t" + orientation() + "\t";
    std::string findings = screens_dir() + "/findings-" + screen_class().name + "-" + orientation() + ".txt";
    {
        std::ofstream out(findings);
        for (const std::string& line : found)
            out << line << "\n";
        std::ofstream details(screens_dir() + "/details-" + screen_class().name + "-" + orientation() + ".txt");
        details << details_;
    }
    std::set<std::string> known = known_findings(prefix);
    std::string added, gone;
    for (const std::string& line : found)
        if (!known.count(line))
            added += "  " + line + "\n";
    for (const std::string& line : known)
        if (!found.count(line))
            gone += "  " + line + "\n";
    EXPECT_EQ(added, "") << "findings not in tests/app/screens/known_findings.txt (all in " << findings
                         << "):\n" << added;
    EXPECT_EQ(gone, "") << "findings of tests/app/screens/known_findings.txt that are gone (mended? "
                           "take them out of the list):\n" << gone;

    // The contact sheet of the class once both orientations are written (the turned run
    // comes second).
    if (turned()) {
        int32_t side = std::max(screen_class().width, screen_class().height);
        std::vector<std::string> argv = {"montage", "-label", "%t", "-font", "DejaVu-Sans",
                                         "-pointsize", std::to_string(std::max(10, side / 24))};
        std::string upright = screens_dir() + "/" + screen_class().name + "-upright-";
        for (const PageCase& page : kPages) {
            struct stat st {};
            if (stat((upright + page.name + ".png").c_str(), &st) == 0)
                argv.push_back(upright + page.name + ".png");
        }
        argv.insert(argv.end(), pictures_.begin(), pictures_.end());
        for (const std::string& a :
             {std::string("-tile"), std::string("8x"), std::string("-geometry"),
              std::to_string(side) + "x" + std::to_string(side) + "+4+4",
              std::string("-background"), std::string("#808080"),
              screens_dir() + "/" + screen_class().name + ".png"})
            argv.push_back(a);
        EXPECT_TRUE(run_program(argv)) << "montage failed";
    }
}

std::string param_name(const ::testing::TestParamInfo<int>& info)
{
    return std::string("c") + kClasses[info.param / 2].name + (info.param % 2 ? "_turned" : "_upright");
}

INSTANTIATE_TEST_SUITE_P(Classes, Screens, ::testing::Range(0, 12), param_name);

}  // namespace
