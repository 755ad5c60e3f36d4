// The skin set: file names by class, every generated file decoded by the project's readers at
// the size its place in the layout asks (and the same size by ImageMagick's identify), loading
// into the widget table, the VIP badges, and the reload that follows the screen's orientation.
#include "app/app_status.h"
#include "app/shell/app_state.h"
#include "app/window/layout.h"
#include "app/window/screen_class.h"
#include "app/window/skin.h"
#include "app/window/skin_files.h"

#include "tests/app/support/app_env.h"
#include "tests/base/support/pools.h"
#include "tests/base/support/run_command.h"

#include "toolkit/image/image_file.h"

#include "base/file/path.h"

#include "platform/sim_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Fixture for the tests that put pictures into the shared widget table. The two tests that only
// work with names and files use plain TEST, and the one of them that decodes pictures brings the
// pools up and down itself.
class Skins : public PoolsTest {
protected:
    void TearDown() override
    {
        // The table is emptied before the base class tears down, so pictures a test left loaded
        // are released first. GoogleTest runs TearDown after a failed ASSERT too, so a test that
        // stops half way is also covered. A test may already have called skin_free, so this can be
        // the second call on an emptied table.
        skin_free();
        PoolsTest::TearDown();
    }
};

// Gives the file name a stem has in a class. An unknown stem or a refused name comes back as "?",
// which equals no expected name and is no key of a folder listing, so the failure shows in the
// caller's check instead of as a crash here.
std::string name_in(const char* stem, int32_t screen_class)
{
    char name[64];
    const SkinSlot* slot = skin_slot_named(stem);
    if (!slot || skin_file_name(slot, screen_class, name, sizeof name) != 0)
        return "?";
    return name;
}

// A place's size; the picture of an empty place (the arrows of a bar that shows every tab) is
// one pixel.
Size size_of(const Rect& r)
{
    // Each side is clamped on its own: a place with left 10, right 10, top 0 and bottom 20 asks
    // for a picture of 1 by 20. The result is therefore at least 1 both ways, which leaves a width
    // of 0 free to mean "any" in the table of other files below.
    return Size{std::max(r.right - r.left, 1), std::max(r.bottom - r.top, 1)};
}

std::string folder_of(int32_t screen_class)
{
    // The class has to be one with a sizes record, since the pointer is used unchecked; the
    // callers pass 1 to APP_SCREEN_CLASS_COUNT. Class 2, with 240 by 320, gives the folder
    // "image_240_320".
    const ScreenClassSizes* sizes = app_screen_class_sizes(screen_class);
    return generated_resource_folder() + "/image_" + std::to_string(sizes->width) + "_" +
           std::to_string(sizes->height);
}

// width and height of every file of a folder as ImageMagick reads them.
std::map<std::string, Size> identify(const std::string& folder)
{
    // One line is printed per picture: file name without folder, width, height. The doubled
    // backslash hands identify the two characters \n, which it turns into the line break itself.
    // Its error output is dropped, so a file it cannot read simply has no line and later counts as
    // missing.
    std::string out = run_command("identify -format '%f %w %h\\n' '" + folder + "'/* 2>/dev/null");
    EXPECT_FALSE(out.empty()) << folder;
    std::map<std::string, Size> sizes;
    std::istringstream lines(out);
    std::string name;
    Size s{};
    // Extraction splits at white space, so this works for file names without spaces. The loop ends
    // at the end of the output or at the first group that is not a word and two numbers.
    while (lines >> name >> s.width >> s.height)
        sizes[name] = s;
    return sizes;
}

// Size of a picture as the project's reader sees it, or {-1, -1} if the reader returns nothing. No
// real picture has that size, so a refused file fails the comparison in the caller. The path must
// begin with the generated resource folder, because that many characters are cut off without being
// compared.
Size decoded(const std::string& linux_path)
{
    // The readers take phone paths: the resource folder is mounted at the program folder's
    // "resource\".
    std::string rest = linux_path.substr(generated_resource_folder().size());
    // What is left after the cut starts with a slash, so "/images/vip.jpg" becomes
    // "\images\vip.jpg" and can be appended directly to the phone folder.
    for (char& ch : rest)
        if (ch == '/')
            ch = '\\';
    std::string phone = "\\Program Files\\korvane\\resource" + rest;
    Surface* s = gfx_load_image(phone.c_str());
    Size size = s ? Size{s->width, s->height} : Size{-1, -1};
    (void)surface_free(s);
    return size;
}

// A resource folder of the device tree holding a copy of what (below the generated folder).
std::string resource_with(const DeviceTree& tree, const std::string& what)
{
    // cp puts the last part of what straight into the new folder: "image_240_320" arrives as a
    // folder of that name, but "image_240_320/background.jpg" arrives as resource/background.jpg
    // without its class folder. The results of mkdir and cp are not looked at, so callers check
    // that the file they need is there.
    std::string resource = tree.top + "/resource";
    mkdir(resource.c_str(), 0755);
    (void)run_command("cp -r '" + generated_resource_folder() + "/" + what + "' '" + resource + "/'");
    return resource;
}

}  // namespace

TEST(SkinNames, EachClassNamesItsFilesByItsRules)
{
    // The cases pair stems that take the screen size as a suffix with stems of the same class that
    // stay bare. In class 2, for example, menu_btn becomes menu_btn_240_320.bmp while select_no
    // stays select_no.bmp. Class 0 gives the bare name as well.
    struct Case {
        int32_t screen_class;
        const char* stem;
        const char* want;
    } const cases[] = {
        {6, "menu_btn", "menu_btn_480_800.bmp"},
        {6, "space_white_left", "space_white_left.bmp"},
        {6, "select_background_left", "select_background_left.bmp"},
        {6, "select_yes", "select_yes_480_800.bmp"},
        {6, "_btn_background_head", "_btn_background_head_480_800.bmp"},
        {6, "navigator_seacant", "navigator_seacant.bmp"},
        {3, "offline_btn", "offline_btn_240_400.bmp"},
        {3, "menu_btn", "menu_btn.bmp"},
        {5, "right_btn_select", "right_btn_select_480_640.bmp"},
        {5, "done_btn", "done_btn.bmp"},
        {2, "menu_btn", "menu_btn_240_320.bmp"},
        {2, "select_background_middle", "select_background_middle_240_320.bmp"},
        {2, "select_no", "select_no.bmp"},
        {2, "_btn_background_body", "_btn_background_body.bmp"},
        {2, "search_table_background_left", "search_table_background_left.bmp"},
        {2, "space_red_right", "space_red_right.bmp"},
        {1, "menu_btn", "menu_btn.bmp"},
        {4, "offline_btn", "offline_btn.bmp"},
        {0, "menu_btn", "menu_btn.bmp"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(name_in(c.stem, c.screen_class), c.want) << "class " << c.screen_class;
    size_t count = 0;
    const SkinSlot* slots = skin_slots(&count);
    // The totals are pinned, so adding or removing a slot, or changing one to or from a strip,
    // means changing these numbers too. The comparison in the loop yields 0 or 1, which makes the
    // sum a count of the strips.
    ASSERT_EQ(count, 95u);
    int strips = 0;
    for (size_t i = 0; i < count; ++i)
        strips += slots[i].kind == SKIN_STRIP;
    EXPECT_EQ(strips, 17);
}

// Every slot file of every class, and the other files the classes need, exist; the project's
// readers and ImageMagick agree on their sizes; the sizes are those of their places.
TEST(SkinFiles, EveryFileOfEveryClassDecodesAtTheSizeOfItsPlace)
{
    DeviceTree tree;
    ASSERT_EQ(test_pools_up(), 0);
    std::string resource = generated_resource_folder();
    // decoded() opens phone paths, so the generated folder has to be mounted before the first
    // picture is read.
    sim_resource_folder_set(resource.c_str());
    for (int32_t c = 1; c <= APP_SCREEN_CLASS_COUNT; ++c) {
        std::string folder = folder_of(c);
        std::map<std::string, Size> seen = identify(folder);
        const LayoutRecord& p = *layout_record_of(c, false);
        const ScreenClassSizes& sizes = *app_screen_class_sizes(c);
        // Expected sizes, keyed by stem and not by file name, because the file name changes with
        // the class. They come from the portrait record of the class. A slot whose stem is not
        // listed is still decoded, but only has to agree with ImageMagick.
        std::map<std::string, Size> want = {
            {"menu_btn", size_of(p.rc_soft_key_left)},
            {"return_btn_down", size_of(p.rc_soft_key_right)},
            {"pelbim_btn", size_of(p.rc_tab_portal)},
            {"offline_btn_select", size_of(p.rc_tab_offline)},
            {"left_btn", size_of(p.rc_tab_arrow_left)},
            {"ok_btn", size_of(p.rc_confirm_button_left)},
            {"cancel_btn", size_of(p.rc_confirm_button_right)},
            {"pelbim_logo", size_of(p.rc_portal_logo)},
            {"search_btn", size_of(p.rc_search_button)},
            {"floating_window", size_of(p.rc_floating_window)},
            {"login_button", size_of(p.rc_login_entry)},
            {"login_enter_btn", size_of(p.rc_login_auto)},
            {"task_type_music", size_of(p.rc_item_icon)},
            {"task_type_ed2k", size_of(p.rc_item_icon)},
            {"tree_class_point", size_of(p.rc_tree_count)},
            {"blue_progressbar_left", size_of(p.rc_item_bar_left)},
            {"select_background_right", size_of(p.rc_item_select_right)},
            {"search_table_background_left", size_of(p.rc_portal_box_left)},
        };
        size_t count = 0;
        const SkinSlot* slots = skin_slots(&count);
        for (size_t i = 0; i < count; ++i) {
            std::string name = name_in(slots[i].stem, c);
            std::string where = folder + "/" + name;
            // This stops the test before seen[name] is used: operator[] would add an empty entry
            // for a missing name and so hide that the file is not there.
            ASSERT_TRUE(seen.count(name)) << where << " is missing";
            Size got = decoded(where);
            EXPECT_EQ(got.width, seen[name].width) << where;
            EXPECT_EQ(got.height, seen[name].height) << where;
            auto expected = want.find(slots[i].stem);
            if (expected != want.end()) {
                EXPECT_EQ(got.width, expected->second.width) << where;
                EXPECT_EQ(got.height, expected->second.height) << where;
            }
        }
        // Files that are looked up by full name here, outside the slot table. The _cross pictures
        // have the two sides of the screen swapped: for a 240 by 320 class, background_cross.jpg
        // must be 320 by 240.
        struct Other {
            std::string name;
            Size size;  // {0, 0}: any
        } const others[] = {
            {"logo_portrait.jpg", {sizes.width, sizes.height}},
            {"logo_portrait_cross.jpg", {sizes.height, sizes.width}},
            {"background.jpg", {sizes.width, sizes.height}},
            {"background_cross.jpg", {sizes.height, sizes.width}},
            {"player_background.jpg", size_of(player_layout_of(c, false)->rects[0])},
            {"player_play.bmp", size_of(player_layout_of(c, false)->rects[9])},
            {"player_stop_down.bmp", size_of(player_layout_of(c, false)->rects[9])},
            {"player_play_next.bmp", size_of(player_layout_of(c, false)->rects[10])},
            {"player_play_pre_down.bmp", size_of(player_layout_of(c, false)->rects[8])},
            {"player_laba.bmp", size_of(player_layout_of(c, false)->rects[7])},
            {"player_border_high_light.bmp", size_of(player_layout_of(c, false)->rects[18])},
            {"playerbar_little_pane_left.bmp", {}},  {"playerbar_little_pane_middle.bmp", {}},
            {"playerbar_little_pane_right.bmp", {}}, {"volumnbar_bg_left.bmp", {}},
            {"volumnbar_bg_middle.bmp", {}},         {"volumnbar_bg_right.bmp", {}},
            {"volumnbar_light.bmp", {}},             {"volumnbar_position.bmp", {}},
            {"player_position.bmp", {}},             {"player_bar_bg_left.bmp", {}},
            {"player_bar_bg_middle.bmp", {}},        {"player_bar_bg_right.bmp", {}},
            {"player_bar_left.bmp", {}},             {"player_bar_middle.bmp", {}},
            {"player_bar_right.bmp", {}},            {"player_current_music_bg.bmp", {}},
            {"player_play_down.bmp", {}},            {"player_stop.bmp", {}},
            {"player_play_next_down.bmp", {}},       {"player_play_pre.bmp", {}},
        };
        for (const Other& other : others) {
            std::string where = folder + "/" + other.name;
            ASSERT_TRUE(seen.count(other.name)) << where << " is missing";
            Size got = decoded(where);
            EXPECT_EQ(got.width, seen[other.name].width) << where;
            EXPECT_EQ(got.height, seen[other.name].height) << where;
            if (other.size.width) {
                EXPECT_EQ(got.width, other.size.width) << where;
                EXPECT_EQ(got.height, other.size.height) << where;
            }
        }
        EXPECT_EQ(seen.count("player_background_cross.jpg"), 1u) << folder;
        EXPECT_EQ(seen.count("player_border_high_light_cross.bmp"), 1u) << folder;
        // Comparing the two conditions checks both ways: class 4 must have this file and the other
        // classes must not have it.
        EXPECT_EQ(seen.count("search_table_background_middle_cross.bmp") == 1, c == 4) << folder;
    }
    // These pictures lie in one folder shared by the classes, so they are checked once, after the
    // loop. The list mixes jpg, png and bmp files, which all go through the same gfx_load_image
    // call.
    std::map<std::string, Size> images = identify(resource + "/images");
    for (const char* name : {"vip.jpg", "member.png", "photo_frame.png", "is_not_vip.bmp",
                             "vip_level0.bmp", "vip_level6.bmp", "vip_level9.bmp"}) {
        ASSERT_TRUE(images.count(name)) << name;
        Size got = decoded(resource + "/images/" + name);
        EXPECT_EQ(got.width, images[name].width) << name;
        EXPECT_EQ(got.height, images[name].height) << name;
    }
    test_pools_down();
}

TEST_F(Skins, LoadingFillsEverySlotOfEachClass)
{
    AppFolders folders;
    for (int32_t c = 1; c <= APP_SCREEN_CLASS_COUNT; ++c) {
        const ScreenClassSizes* sizes = app_screen_class_sizes(c);
        // Each class is selected by reporting its own screen size, and the check below makes sure
        // that the size leads back to the same class. Without it the loop could load one class
        // several times and still pass.
        app_detect_screen_class(Size{sizes->width, sizes->height});
        ASSERT_EQ(app_get_screen_info()->screen_class, c);
        skin_load();
        AppTheme* table = app_theme();
        size_t count = 0;
        const SkinSlot* slots = skin_slots(&count);
        for (size_t i = 0; i < count; ++i) {
            // slots[i].slot is a pointer to a member of AppTheme, so this reads the very field
            // that the slot's file is loaded into.
            Image* image = table->*slots[i].slot;
            ASSERT_NE(image, nullptr) << slots[i].stem << " class " << c;
            Size size{};
            ASSERT_EQ(gfx_image_get_size(image, &size), 0);
            // A strip has one fixed width in the table, whatever the class, and 32 bits per pixel.
            // Its loaded size therefore need not be that of its file, which is why the file sizes
            // are tested apart from this.
            if (slots[i].kind == SKIN_STRIP) {
                EXPECT_EQ(size.width, SKIN_STRIP_WIDTH) << slots[i].stem;
                EXPECT_EQ(gfx_image_bpp(image), 32) << slots[i].stem;
            }
        }
        // These pictures are filled by skin_load although they are not part of the slot walk
        // above. The VIP badge is the exception and stays null: it depends on a level and is set
        // by skin_load_vip_level.
        EXPECT_NE(table->page_check_on_surface, nullptr);
        EXPECT_NE(table->page_check_off_surface, nullptr);
        EXPECT_NE(table->member_vip_photo, nullptr);
        EXPECT_NE(table->member_photo, nullptr);
        EXPECT_NE(table->member_photo_frame, nullptr);
        EXPECT_NE(table->member_not_vip_badge, nullptr);
        EXPECT_EQ(table->member_vip_badge, nullptr);
        // Emptying the table ends each round, so that a picture of the previous class cannot stand
        // in for one that the next class fails to load.
        skin_free();
    }
}

// The class's folder below the resource folder, its length told; a buffer without room for its
// terminator is refused and left empty.
TEST_F(Skins, TheImageFolderFitsItsBufferOrIsRefused)
{
    AppFolders folders;
    app_detect_screen_class(Size{240, 320});
    ASSERT_EQ(app_get_screen_info()->screen_class, 2);
    char folder[VZ_PATH_SIZE] = {};
    ASSERT_EQ(skin_image_folder(folder, sizeof folder), 0);
    // The folder ends with a backslash, so a file name can be appended to it as it is.
    EXPECT_EQ(std::string(folder), std::string(vz_get_resource_dir()) + "image_240_320\\");
    // A buffer without room for the terminator is refused and emptied.
    EXPECT_EQ(skin_image_folder(folder, std::strlen(folder)), APP_PATH_TOO_LONG);
    EXPECT_STREQ(folder, "");
}

TEST_F(Skins, VipBadgesByTypeAndNoNameFromOutsideTheDigits)
{
    AppFolders folders;
    app_detect_screen_class(Size{240, 320});
    AppTheme* table = app_theme();
    // Level 3 must pick vip_level3.bmp. The file is loaded a second time below, directly, to have
    // a width to compare the badge with.
    skin_load_vip_level(3);
    ASSERT_NE(table->member_vip_badge, nullptr);
    Surface* direct = gfx_load_bmp("\\Program Files\\korvane\\resource\\images\\vip_level3.bmp");
    ASSERT_NE(direct, nullptr);
    Size size{};
    ASSERT_EQ(gfx_image_get_size(table->member_vip_badge, &size), 0);
    EXPECT_EQ(size.width, direct->width);
    (void)surface_free(direct);
    // 10 is the first value that is no longer a single digit. The badge of level 3 is still loaded
    // when the loop starts, so the null after -1 also shows that a refused level removes the old
    // badge and does not keep it.
    for (int32_t type : {-1, 10, 47, 0xFFFF}) {
        skin_load_vip_level(type);
        EXPECT_EQ(table->member_vip_badge, nullptr) << type;
    }
}

TEST_F(Skins, TurningTheScreenSwitchesRecordsAndReloadsWhatFollowsIt)
{
    AppFolders folders;
    // Upright, sideways and upright again: the last turn shows that the way back works as well as
    // the first change.
    struct Case {
        Size screen;
        bool landscape;
    } const turns[] = {{{360, 640}, false}, {{640, 360}, true}, {{360, 640}, false}};
    // The class is detected once, from the upright size, and holds through the turns; only the
    // orientation changes after this.
    app_detect_screen_class(Size{360, 640});
    ASSERT_EQ(app_get_screen_info()->screen_class, 4);
    layout_init(nullptr);
    skin_load();
    AppTheme* table = app_theme();
    for (const Case& turn : turns) {
        // This one call is given the new screen size and does all that is checked below: it
        // switches the layout record, loads the background and renews the search-table pieces.
        app_load_page_background(&turn.screen);
        EXPECT_EQ(layout_is_landscape(), turn.landscape);
        // The whole record is compared, so a switch that replaced just some of the places would be
        // noticed.
        EXPECT_EQ(std::memcmp(layout_current(), layout_record_of(4, turn.landscape),
                              sizeof(LayoutRecord)),
                  0);
        Size size{};
        ASSERT_NE(table->page_background, nullptr);
        ASSERT_EQ(gfx_image_get_size(table->page_background, &size), 0);
        EXPECT_EQ(size.width, turn.screen.width);
        EXPECT_EQ(size.height, turn.screen.height);
        // The middle search-table piece is stretched to the screen's width; the left one is the
        // file of the orientation.
        ASSERT_NE(table->search_bar_middle, nullptr);
        ASSERT_EQ(gfx_image_get_size(table->search_bar_middle, &size), 0);
        EXPECT_EQ(size.width, turn.screen.width);
        std::string left = std::string("\\Program Files\\korvane\\resource\\image_360_640\\") +
                           (turn.landscape ? "search_table_background_left_cross.bmp"
                                           : "search_table_background_left.bmp");
        Surface* direct = gfx_load_bmp(left.c_str());
        ASSERT_NE(direct, nullptr);
        ASSERT_EQ(gfx_image_get_size(table->search_bar_left, &size), 0);
        // The left piece is recognised by its height, taken from the file of the expected
        // orientation, which is loaded here on its own.
        EXPECT_EQ(size.height, direct->height);
        (void)surface_free(direct);
    }
    // A 240x400 phone held sideways takes its landscape record and background, as every class.
    skin_free();
    app_detect_screen_class(Size{240, 400});
    layout_init(nullptr);
    Size sideways{400, 240};
    app_load_page_background(&sideways);
    EXPECT_TRUE(layout_is_landscape());
    EXPECT_EQ(layout_current()->rc_status_bar.right, 400);
    Size size{};
    ASSERT_EQ(gfx_image_get_size(table->page_background, &size), 0);
    EXPECT_EQ(size.width, 400);
}

TEST_F(Skins, WithoutImageFoldersNothingLoadsButTheBackgroundIsLookedForInTheResourceFolder)
{
    // The tree that holds the copied folder is declared before the AppFolders object made from it.
    // C++ destroys locals in reverse order, so the copy is still on disk when that object goes.
    DeviceTree probe;
    std::string resource = resource_with(probe, "image_240_320/background.jpg");
    ASSERT_TRUE(linux_exists(resource + "/background.jpg"));
    AppFolders folders(resource);
    app_detect_screen_class(Size{240, 320});
    // The screen is 240 by 320 as in the tests that get class 2, but this resource folder has no
    // image folder, so detection gives class 0.
    ASSERT_EQ(app_get_screen_info()->screen_class, 0);
    layout_init(nullptr);
    skin_load();
    AppTheme* table = app_theme();
    size_t count = 0;
    const SkinSlot* slots = skin_slots(&count);
    for (size_t i = 0; i < count; ++i)
        EXPECT_EQ(table->*slots[i].slot, nullptr) << slots[i].stem;
    Size screen{240, 320};
    app_load_page_background(&screen);
    EXPECT_NE(table->page_background, nullptr);
    // The layout does not depend on the class found: with class 0 the portrait record of class 2,
    // which fits the 240 by 320 screen, is in use.
    EXPECT_EQ(std::memcmp(layout_current(), layout_record_of(2, false), sizeof(LayoutRecord)), 0);
}

TEST_F(Skins, AMissingFileLeavesOnlyItsSlotEmpty)
{
    DeviceTree probe;
    std::string resource = resource_with(probe, "image_240_320");
    ASSERT_TRUE(linux_exists(resource + "/image_240_320/menu_btn_240_320.bmp"));
    // The file is first shown to exist under exactly this name, since otherwise the empty slot
    // below would prove nothing. Only the copy is changed, so the generated folder stays whole for
    // other tests.
    ASSERT_EQ(std::remove((resource + "/image_240_320/menu_btn_240_320.bmp").c_str()), 0);
    // A file cut short is refused by the reader.
    ASSERT_EQ(truncate((resource + "/image_240_320/ok_btn_240_320.bmp").c_str(), 60), 0);
    AppFolders folders(resource);
    app_detect_screen_class(Size{240, 320});
    skin_load();
    AppTheme* table = app_theme();
    // menu_btn feeds soft_key_menu and ok_btn feeds dialog_ok. The loaded neighbours show that a
    // file that is missing or refused does not end the loading of the rest.
    EXPECT_EQ(table->soft_key_menu, nullptr);
    EXPECT_EQ(table->dialog_ok, nullptr);
    EXPECT_NE(table->soft_key_menu_down, nullptr);
    EXPECT_NE(table->dialog_cancel, nullptr);
}
