// The download settings dialog on the null host with the real manager (its own thread) and the
// simulated connection manager: the rows show what qvm.cfg holds, every sub-dialog, the number
// input and the toggles change qvm.cfg and what the manager answers, restore defaults, the access
// point switched through the connection layer, and the network callback's boxes.
#include "app/shell/app_start.h"
#include "app/shell/app_state.h"
#include "app/settings/settings_dialog.h"
#include "app/window/ui_helpers.h"

#include "tests/app/support/app_env.h"
#include "tests/base/support/run_command.h"
#include "tests/manager/support/manager_settle.h"
#include "tests/toolkit/support/gbk.h"

#include "toolkit/controls/button.h"
#include "toolkit/menu/menu.h"
#include "toolkit/host/null_host.h"
#include "toolkit/ui/key_codes.h"
#include "toolkit/ui/ui_context.h"

#include "manager/qvm_api.h"
#include "platform/sim_conn_manager.h"
#include "platform/sim_device.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class SettingsDialog : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_conn_reset();
        sim_clock_set_manual(1000);
        sim_resource_folder_set(generated_resource_folder().c_str());
        ASSERT_EQ(app_platform_start(), 0);
        ASSERT_TRUE(write_linux_file(tree_.program + "/qvm.cfg", "netconn.connection=simulated\n"));
    }
    void TearDown() override
    {
        stop();
        sim_conn_reset();
        sim_clock_reset();
        app_platform_stop();
    }
    void start()
    {
        host_ = app_start_on_null_host(240, 320);
        ASSERT_NE(host_, nullptr);
        main_ = app_shell()->main_window;
    }
    void stop()
    {
        app_stop_on_null_host(host_);
        host_ = nullptr;
    }
    void open()
    {
        ASSERT_EQ(app_open_settings_dialog(), 0);
        (void)null_host_pump(host_);
        ASSERT_NE(app_settings_window(), nullptr);
    }
    void key(int32_t code)
    {
        ASSERT_EQ(null_host_key(host_, nullptr, UI_MSG_HOST_KEY_DOWN, code, 0), 0);
        (void)null_host_pump(host_);
    }
    std::string value(int32_t row)
    {
        char text[256] = {};
        EXPECT_TRUE(app_settings_value_text(row, text, sizeof text)) << row;
        return text;
    }
    void shot(const std::string& name) { EXPECT_TRUE(app_save_screen("settings-" + name)); }
    std::string cfg() { return read_linux_file(tree_.program + "/qvm.cfg"); }
    bool cfg_has(const std::string& line) { return cfg().find(line + "\n") != std::string::npos; }
    // Activates a row and picks a row of the sub-dialog it opened.
    void choose(int32_t row, int32_t pick)
    {
        ASSERT_EQ(app_settings_activate(row), 0);
        ASSERT_NE(app_choice_window(), nullptr) << row;
        ASSERT_EQ(app_choice_pick(pick), 0);
        (void)null_host_pump(host_);
    }
    // The connection comes up on the manager's next pass of its one-second poll: the manual
    // tick clock makes it (the manager thread settles before the state is read).
    void connect_settled()
    {
        ASSERT_TRUE(manager_settle());
        for (int i = 0; i < 2; ++i) {
            sim_clock_advance(1000);
            ASSERT_TRUE(manager_settle());
        }
        (void)null_host_pump(host_);
        ASSERT_EQ(qvm_get_network_state(), 2);
    }

    DeviceTree tree_;
    NullHost* host_ = nullptr;
    Window* main_ = nullptr;
};

}  // namespace

// What each row shows for what qvm.cfg holds; the marker file of the program folder removes the
// browser row when the dialog opens the next time.
TEST_F(SettingsDialog, RowsShowTheStoredValues)
{
    start();
    ASSERT_EQ(qvm_set_prompt_tone_mode(3), 0);
    ASSERT_EQ(qvm_set_config_int("ui.floating_window", 2), 0);
    ASSERT_EQ(qvm_set_max_running_tasks(2), 0);
    ASSERT_EQ(qvm_set_download_piece_size(700), 0);
    ASSERT_EQ(qvm_set_task_auto_start(1), 0);
    open();
    shot("dialog");
    ASSERT_EQ(app_settings_row_count(), 10);
    struct Row {
        int32_t row;
        std::string text;
    } const rows[] = {
        {APP_SETTINGS_ROW_NETWORK, gbk("系统默认")},  // no access point chosen: the default one
        {APP_SETTINGS_ROW_FOLDER, "\\Storage Card\\KXDownload"},
        {APP_SETTINGS_ROW_NOTICE, gbk("根据情景模式")},
        {APP_SETTINGS_ROW_TASKS, "2"},
        {APP_SETTINGS_ROW_SPEED, "0"},  // no limit (-1) shows 0
        {APP_SETTINGS_ROW_AUTO_START, gbk("是")},
        {APP_SETTINGS_ROW_BLOCK, "700"},
        {APP_SETTINGS_ROW_FLOATING, gbk("桌面显示")},
        {APP_SETTINGS_ROW_RETRY, gbk("关闭")},
        {APP_SETTINGS_ROW_BROWSER, gbk("关闭")},
    };
    for (const Row& r : rows)
        EXPECT_EQ(value(r.row), r.text) << r.row;

    // The stored tone mode 3 is no row of the notice dialog: none is chosen.
    ASSERT_EQ(app_settings_activate(APP_SETTINGS_ROW_NOTICE), 0);
    EXPECT_EQ(app_choice_row_count(), 3);
    EXPECT_EQ(app_choice_selected(), APP_CHOICE_NO_ROW);
    shot("notice-none-chosen");
    key(TK_KEY_RIGHT_SOFT);
    EXPECT_EQ(app_choice_window(), nullptr);
    EXPECT_EQ(app_choice_row_count(), APP_CHOICE_CLOSED);
    EXPECT_EQ(app_choice_selected(), APP_CHOICE_NO_ROW);
    EXPECT_EQ(qvm_get_prompt_tone_mode(), 3);  // cancel changed nothing
    // The floating-window dialog offers only on and off.
    ASSERT_EQ(app_settings_activate(APP_SETTINGS_ROW_FLOATING), 0);
    EXPECT_EQ(app_choice_row_count(), 2);
    EXPECT_EQ(app_choice_selected(), APP_CHOICE_NO_ROW);
    key(TK_KEY_RIGHT_SOFT);

    key(TK_KEY_RIGHT_SOFT);  // closes the dialog
    EXPECT_EQ(app_settings_window(), nullptr);
    ASSERT_TRUE(write_linux_file(tree_.program + "/S60v3_MR.dat", ""));
    open();
    EXPECT_EQ(app_settings_row_count(), 9);
}

// Each choice dialog starts on the current value and writes the chosen one to the manager and
// qvm.cfg; the value on the row follows.
TEST_F(SettingsDialog, ChoicesChangeTheManagersSettings)
{
    start();
    open();
    struct Case {
        int32_t row;
        int32_t rows;          // of the sub-dialog
        int32_t selected;      // shown chosen when it opens
        int32_t pick;
        std::string shown;     // the row's value afterwards
        std::string cfg_line;  // what qvm.cfg holds afterwards
    } const cases[] = {
        {APP_SETTINGS_ROW_NOTICE, 3, 1, 2, gbk("震动 "), "system.prompt_tone_mode=2"},
        {APP_SETTINGS_ROW_TASKS, 3, 2, 0, "1", "system.max_running_tasks=1"},
        {APP_SETTINGS_ROW_AUTO_START, 2, 1, 0, gbk("是"), "system.task_auto_start=1"},
        {APP_SETTINGS_ROW_BLOCK, 10, 2, 9, "1000", "system.download_piece_size=1000"},
        {APP_SETTINGS_ROW_FLOATING, 2, 0, 1, gbk("关闭"), "ui.floating_window=1"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(app_settings_activate(c.row), 0);
        ASSERT_NE(app_choice_window(), nullptr) << c.row;
        EXPECT_EQ(app_choice_row_count(), c.rows) << c.row;
        EXPECT_EQ(app_choice_selected(), c.selected) << c.row;
        ASSERT_EQ(app_choice_pick(c.pick), 0);
        (void)null_host_pump(host_);
        EXPECT_EQ(app_choice_window(), nullptr) << c.row;
        EXPECT_EQ(value(c.row), c.shown) << c.row;
        EXPECT_TRUE(cfg_has(c.cfg_line)) << c.cfg_line << "\n" << cfg();
    }
    EXPECT_EQ(qvm_get_max_running_tasks(), 1);
    EXPECT_EQ(qvm_get_download_piece_size(), 1000);
    // The block dialog's rows read 100 to 1000.
    ASSERT_EQ(app_settings_activate(APP_SETTINGS_ROW_BLOCK), 0);
    char text[16] = {};
    ASSERT_TRUE(app_choice_row_text(0, text, sizeof text));
    EXPECT_STREQ(text, "100");
    EXPECT_EQ(app_choice_selected(), 9);
    shot("block-size");
    // Enter on the sub-dialog is OK as well.
    key(TK_KEY_ENTER);
    EXPECT_EQ(app_choice_window(), nullptr);
}

// The speed limit goes through the number input: 0 is stored as no limit (-1) and shows 0, a
// cancelled input changes nothing, and the limit reaches the manager.
TEST_F(SettingsDialog, SpeedLimitByTheNumberInput)
{
    start();
    open();
    struct Case {
        int32_t ok;
        const char* typed;
        int32_t stored;
        const char* shown;
    } const cases[] = {
        {1, "250", 250, "250"},
        {0, "99", 250, "250"},  // cancelled
        {1, "0", -1, "0"},
        {1, "12345678", 12345678, "12345678"},
    };
    for (const Case& c : cases) {
        NullHostAnswer answer{c.ok, c.typed, 0};
        ASSERT_EQ(null_host_push_answer(host_, &answer), 0);
        ASSERT_EQ(app_settings_activate(APP_SETTINGS_ROW_SPEED), 0);
        (void)null_host_pump(host_);
        EXPECT_EQ(null_host_answers_left(host_), 0);
        EXPECT_EQ(qvm_get_download_limit_speed(), c.stored) << c.typed;
        EXPECT_EQ(value(APP_SETTINGS_ROW_SPEED), c.shown) << c.typed;
        EXPECT_TRUE(cfg_has("system.download_limit_speed=" + std::to_string(c.stored))) << cfg();
    }
}

// The two toggles: the retry setting in qvm.cfg, the browser association as the marker file.
TEST_F(SettingsDialog, TogglesOfRetryAndBrowserAssociation)
{
    start();
    open();
    std::string marker = tree_.program + "/bho_enable.dat";
    struct Step {
        int32_t row;
        std::string shown;
        bool marker;
        const char* retry;
    } const steps[] = {
        {APP_SETTINGS_ROW_BROWSER, gbk("开启"), true, nullptr},
        {APP_SETTINGS_ROW_BROWSER, gbk("关闭"), false, nullptr},
        {APP_SETTINGS_ROW_RETRY, gbk("开启"), false, "ui.failed_auto_restart=1"},
        {APP_SETTINGS_ROW_RETRY, gbk("关闭"), false, "ui.failed_auto_restart=0"},
    };
    for (const Step& s : steps) {
        ASSERT_EQ(app_settings_activate(s.row), 0);
        EXPECT_EQ(value(s.row), s.shown) << s.row;
        EXPECT_EQ(linux_exists(marker), s.marker) << s.row;
        if (s.retry) {
            EXPECT_TRUE(cfg_has(s.retry)) << cfg();
        }
    }
    // Created empty.
    ASSERT_EQ(app_settings_activate(APP_SETTINGS_ROW_BROWSER), 0);
    EXPECT_EQ(read_linux_file(marker), "");
    EXPECT_TRUE(linux_exists(marker));
    // Enter activates the selected row (the browser row is selected since its activation).
    key(TK_KEY_ENTER);
    EXPECT_FALSE(linux_exists(marker));
}

// Restore defaults from the left soft key's menu, confirmed: the folder goes to the card with the
// most space, the rest to their defaults; the access point, the floating window, the retry and
// the browser association stay. Cancelled, nothing changes.
TEST_F(SettingsDialog, RestoreDefaultsAfterTheConfirmation)
{
    start();
    std::string other = tree_.program + "/elsewhere";
    ASSERT_EQ(run_command("mkdir -p '" + other + "' && echo ok"), "ok\n");
    ASSERT_EQ(qvm_set_download_path("elsewhere", 9), 0);
    ASSERT_EQ(qvm_set_prompt_tone_mode(0), 0);
    ASSERT_EQ(qvm_set_max_running_tasks(1), 0);
    ASSERT_EQ(qvm_set_download_limit_speed(40), 0);
    ASSERT_EQ(qvm_set_task_auto_start(1), 0);
    ASSERT_EQ(qvm_set_download_piece_size(500), 0);
    ASSERT_EQ(qvm_set_config_int("ui.floating_window", 1), 0);
    ASSERT_EQ(qvm_set_config_int("ui.failed_auto_restart", 1), 0);
    open();
    // Cancelled: nothing.
    ASSERT_EQ(app_settings_ask_restore(), 0);
    key(TK_KEY_RIGHT_SOFT);
    EXPECT_EQ(qvm_get_max_running_tasks(), 1);
    EXPECT_NE(app_settings_window(), nullptr);
    // The menu's second item, then OK.
    key(TK_KEY_LEFT_SOFT);
    Menu* menu = ui_window_get_menu(app_settings_window());
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(ui_menu_item_count(menu), 2);
    shot("menu");
    Menu* restore = ui_menu_item_at(menu, 1);
    ASSERT_NE(restore->item_widget, nullptr);
    UiMessage* click = ui_msg_create(restore->item_widget, UI_MSG_LEFT_CLICK, 0, nullptr);
    ASSERT_EQ(ui_send_msg(click), 0);
    (void)null_host_pump(host_);
    EXPECT_FALSE(ui_window_has_menu(app_settings_window()));
    Window* box = ui_window_top_modal(main_);
    ASSERT_NE(box, app_settings_window());
    shot("restore-ask");
    key(TK_KEY_LEFT_SOFT);
    shot("restored");
    EXPECT_EQ(ui_window_top_modal(main_), app_settings_window());
    EXPECT_STREQ(qvm_get_download_path(), "\\Storage Card\\KXDownload");
    EXPECT_TRUE(linux_exists(tree_.card + "/KXDownload"));
    EXPECT_EQ(qvm_get_prompt_tone_mode(), 1);
    EXPECT_EQ(qvm_get_max_running_tasks(), 3);
    EXPECT_EQ(qvm_get_download_limit_speed(), -1);
    EXPECT_EQ(qvm_get_task_auto_start(), 0);
    EXPECT_EQ(qvm_get_download_piece_size(), 300);
    for (const char* line : {"system.download_path=\\Storage Card\\KXDownload", "system.prompt_tone_mode=1",
                             "system.max_running_tasks=3", "system.download_limit_speed=-1",
                             "system.task_auto_start=0", "system.download_piece_size=300",
                             "ui.floating_window=1", "ui.failed_auto_restart=1"})
        EXPECT_TRUE(cfg_has(line)) << line << "\n" << cfg();
    EXPECT_EQ(value(APP_SETTINGS_ROW_TASKS), "3");
    EXPECT_EQ(value(APP_SETTINGS_ROW_FOLDER), "\\Storage Card\\KXDownload");
}

// The folder dialog lists the card's download folder; choosing it makes the folder and stores it
// (cut after "KXDownload"), or hands it to a caller's button instead of the setting.
TEST_F(SettingsDialog, FolderChoiceStoresOrFillsTheCaller)
{
    start();
    ASSERT_EQ(run_command("mkdir -p '" + tree_.program + "/x' && echo ok"), "ok\n");
    ASSERT_EQ(qvm_set_download_path("x", 1), 0);
    open();
    ASSERT_EQ(app_settings_activate(APP_SETTINGS_ROW_FOLDER), 0);
    ASSERT_EQ(app_choice_row_count(), 1);
    char text[256] = {};
    ASSERT_TRUE(app_choice_row_text(0, text, sizeof text));
    EXPECT_EQ(std::string(text).rfind("\\Storage Card\\KXDownload\\", 0), 0u) << text;
    EXPECT_EQ(app_choice_selected(), APP_CHOICE_NO_ROW);  // "x" is on no row
    ASSERT_EQ(app_choice_pick(0), 0);
    (void)null_host_pump(host_);
    EXPECT_STREQ(qvm_get_download_path(), "\\Storage Card\\KXDownload");
    EXPECT_TRUE(linux_exists(tree_.card + "/KXDownload"));
    // Opened again, the row of the current folder is chosen.
    ASSERT_EQ(app_settings_activate(APP_SETTINGS_ROW_FOLDER), 0);
    EXPECT_EQ(app_choice_selected(), 0);
    key(TK_KEY_RIGHT_SOFT);

    // For a caller's button.
    ASSERT_EQ(qvm_set_download_path("x", 1), 0);
    Rect none{0, 0, 0, 0};
    Widget* button = ui_button_create(0, &main_->widget, &none, 1, 0, "x");
    ASSERT_NE(button, nullptr);
    ASSERT_EQ(app_open_folder_dialog(button), 0);
    ASSERT_EQ(app_choice_pick(0), 0);
    (void)null_host_pump(host_);
    char caption[64] = {};
    ASSERT_EQ(ui_button_get_text(button, caption), 0);
    EXPECT_STREQ(caption, "\\Storage Card\\KXDownload");
    EXPECT_STREQ(qvm_get_download_path(), "x");
    (void)ui_widget_destroy(button);
}

// The access point: choosing the one in use while connected does nothing; another one is reached
// by releasing the connection and establishing one to it; the row shows its name.
TEST_F(SettingsDialog, AnotherAccessPointReconnectsThroughTheConnectionLayer)
{
    start();
    ASSERT_EQ(qvm_connect_network(-1), 0);
    connect_settled();
    open();
    ASSERT_EQ(app_settings_activate(APP_SETTINGS_ROW_NETWORK), 0);
    // "系统默认" and the simulated phone's five destinations.
    ASSERT_EQ(app_choice_row_count(), 6);
    EXPECT_EQ(app_choice_selected(), 0);
    char name[128] = {};
    ASSERT_TRUE(app_choice_row_text(2, name, sizeof name));
    EXPECT_STREQ(name, "CMWAP");
    shot("network");
    SimConnRecord before = sim_conn_record();
    ASSERT_EQ(app_choice_pick(0), 0);  // the one in use
    (void)null_host_pump(host_);
    EXPECT_EQ(app_choice_window(), nullptr);
    SimConnRecord same = sim_conn_record();
    EXPECT_EQ(same.establishes.size(), before.establishes.size());
    EXPECT_EQ(same.releases.size(), before.releases.size());

    choose(APP_SETTINGS_ROW_NETWORK, 2);  // CMWAP, index 1
    connect_settled();
    SimConnRecord after = sim_conn_record();
    EXPECT_EQ(after.releases.size(), before.releases.size() + 1);
    ASSERT_EQ(after.establishes.size(), before.establishes.size() + 1);
    EXPECT_TRUE(conn_guid_equal(after.establishes.back().destination, sim_conn_default_guid("CMWAP")));
    int32_t iap = -2;
    ASSERT_EQ(qvm_get_iap_id(&iap), 0);
    EXPECT_EQ(iap, 1);
    ASSERT_EQ(app_settings_activate(APP_SETTINGS_ROW_NOTICE), 0);  // any change repaints all rows
    key(TK_KEY_RIGHT_SOFT);
    char shown[128] = {};
    app_settings_value_of(APP_SETTINGS_ROW_NETWORK, shown, sizeof shown);
    EXPECT_STREQ(shown, "CMWAP");
}

// The network callback on the UI thread: a failure is told; a packet-data connection proposes one
// running task (its OK sets it); another kind of connection proposes nothing; with one task
// allowed already nothing is asked.
TEST_F(SettingsDialog, NetworkCallbackProposesOneTaskOnPacketData)
{
    start();
    ASSERT_EQ(qvm_set_max_running_tasks(3), 0);
    app_on_network_state(0, -1, 0);
    Window* box = ui_window_top_modal(main_);
    ASSERT_NE(box, main_);
    EXPECT_EQ(box->widget.id, 0);  // the message box
    // A failure: the box stays past a notice's time until it is answered.
    (void)null_host_advance(host_, APP_MESSAGE_BOX_MS);
    (void)null_host_pump(host_);
    EXPECT_EQ(ui_window_top_modal(main_), box);
    key(TK_KEY_ENTER);
    EXPECT_EQ(ui_window_top_modal(main_), main_);

    app_on_network_state(0, 0, 0x80000);
    EXPECT_EQ(ui_window_top_modal(main_), main_);

    app_on_network_state(0, 0, 0x1);
    box = ui_window_top_modal(main_);
    ASSERT_NE(box, main_);
    EXPECT_EQ(box->widget.id, 111);  // the confirm box
    key(TK_KEY_RIGHT_SOFT);
    EXPECT_EQ(qvm_get_max_running_tasks(), 3);
    app_on_network_state(0, 0, 0x1);
    key(TK_KEY_LEFT_SOFT);
    EXPECT_EQ(qvm_get_max_running_tasks(), 1);
    app_on_network_state(0, 0, 0x1);
    EXPECT_EQ(ui_window_top_modal(main_), main_);
}

// The choice rows are data (title, setting, items): each item the table offers is stored through
// its row's sub-dialog, reads back, shows its text and opens the sub-dialog on itself; an item
// the row shows but does not offer (the notice's 3, the floating window's 2) shows its text and
// opens the sub-dialog on no row. The completion notice shows a text for the modes it acts on
// (0-3) and nothing for any other.
TEST_F(SettingsDialog, ChoiceRowsShowEveryValueTheyStore)
{
    start();
    open();
    auto shown = [](int32_t row) {
        char text[256] = {};
        app_settings_value_of(row, text, sizeof text);
        return std::string(text);
    };
    const AppSettingsChoice* notice = nullptr;
    for (const AppSettingsChoice& choice : app_settings_choices()) {
        if (choice.row == APP_SETTINGS_ROW_NOTICE)
            notice = &choice;
        int32_t offered = 0;
        for (const AppSettingsItem& item : choice.items) {
            std::string where = std::to_string(choice.row) + " " + item.text;
            if (item.offered)
                choose(choice.row, offered);
            else
                ASSERT_EQ(app_settings_choice_store(choice, item.value), 0) << where;
            EXPECT_EQ(app_settings_choice_value(choice), item.value) << where;
            EXPECT_EQ(shown(choice.row), item.text) << where;
            ASSERT_EQ(app_settings_activate(choice.row), 0) << where;
            EXPECT_EQ(app_choice_selected(), item.offered ? offered : APP_CHOICE_NO_ROW) << where;
            key(TK_KEY_RIGHT_SOFT);
            ASSERT_EQ(app_choice_window(), nullptr) << where;
            offered += item.offered ? 1 : 0;
        }
        EXPECT_EQ(app_choice_row_count(), APP_CHOICE_CLOSED);
    }
    ASSERT_NE(notice, nullptr);
    const std::string texts[] = {gbk("关闭"), gbk("声音"), gbk("震动 "), gbk("根据情景模式")};
    for (int32_t mode = 0; mode < 4; ++mode) {
        ASSERT_EQ(qvm_set_prompt_tone_mode(mode), 0);
        EXPECT_EQ(shown(APP_SETTINGS_ROW_NOTICE), texts[mode]) << mode;
    }
    for (int32_t mode : {4, -1}) {
        ASSERT_EQ(qvm_set_prompt_tone_mode(mode), 0);
        EXPECT_EQ(shown(APP_SETTINGS_ROW_NOTICE), "") << mode;
    }
}
