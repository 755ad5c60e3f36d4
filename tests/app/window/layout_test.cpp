// The layout records: the 240x320 records and the rows given for the other classes against
// tables taken from the system's description (tests/app/fixtures), the relations every designed
// record keeps, the orientation switch and the rectangle callbacks.
#include "app/window/layout.h"
#include "app/window/screen_class.h"

#include "tests/app/support/app_env.h"
#include "tests/base/support/pools.h"

#include "toolkit/widget/list_widget.h"
#include "toolkit/widget/widget.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::vector<std::string>> read_csv(const std::string& name)
{
    std::ifstream in(app_fixture_folder() + "/" + name);
    std::vector<std::vector<std::string>> rows;
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::stringstream cells_in(line);
        std::string cell;
        while (std::getline(cells_in, cell, ','))
            cells.push_back(cell);
        rows.push_back(cells);
    }
    return rows;
}

const Rect* fields(const LayoutRecord* record)
{
    return reinterpret_cast<const Rect*>(record);
}

Rect rect_at(const std::vector<std::string>& row, size_t first)
{
    return Rect{std::stoi(row[first]), std::stoi(row[first + 1]), std::stoi(row[first + 2]),
                std::stoi(row[first + 3])};
}

::testing::AssertionResult same(const Rect& got, const Rect& want)
{
    if (got.left == want.left && got.top == want.top && got.right == want.right &&
        got.bottom == want.bottom)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "{" << got.left << ", " << got.top << ", " << got.right << ", " << got.bottom
           << "}, want {" << want.left << ", " << want.top << ", " << want.right << ", "
           << want.bottom << "}";
}

// The field names in record order (the 240x320 table lists every field in order).
std::vector<std::string> field_names()
{
    std::vector<std::string> names;
    for (const auto& row : read_csv("layout_240_320.csv"))
        names.push_back(row[0]);
    return names;
}

size_t field_index(const std::string& name)
{
    std::vector<std::string> names = field_names();
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name)
            return i;
    ADD_FAILURE() << "no field " << name;
    return 0;
}

const Rect& field(const LayoutRecord* record, const std::string& name)
{
    return fields(record)[field_index(name)];
}

}  // namespace

// The fields the program lays out otherwise in every record, the 240x320 ones too (checked in
// EveryRecordKeepsTheScreenRelations): the search row's box and logo, the tab bar and its arrows,
// the greeting bar and its member button, the login dialog's button, the soft-key separator, the
// page view below the search card and the header ending there.
bool refitted(const std::string& name, bool landscape)
{
    // The landscape task rows' bars take the upright bars' height (their pictures').
    if (landscape && name.compare(0, 11, "rc_item_bar") == 0)
        return true;
    return name == "rc_portal_logo" || name == "rc_search_box" || name == "rc_tab_bar" ||
           name == "rc_page_view" || name == "rc_portal_header" ||
           name == "rc_tab_arrow_left" || name == "rc_tab_arrow_right" ||
           name == "rc_greeting_bar" || name == "rc_login_entry" || name == "rc_login_auto" ||
           name == "rc_soft_key_separator";
}

TEST(LayoutRecords, The240x320RecordsMatchTheirTableFieldByField)
{
    auto rows = read_csv("layout_240_320.csv");
    ASSERT_EQ(rows.size(), 96u);
    for (bool landscape : {false, true}) {
        const Rect* record = fields(layout_record_of(2, landscape));
        for (size_t i = 0; i < rows.size(); ++i) {
            if (refitted(rows[i][0], landscape))
                continue;
            EXPECT_TRUE(same(record[i], rect_at(rows[i], landscape ? 5 : 1)))
                << rows[i][0] << (landscape ? " landscape" : " portrait");
        }
        // The search box keeps its place and ends before the button.
        const Rect& box = field(layout_record_of(2, landscape), "rc_search_box");
        const Rect given = rect_at(rows[field_index("rc_search_box")], landscape ? 5 : 1);
        EXPECT_TRUE(same(Rect{box.left, box.top, given.right, box.bottom}, given));
    }
    // Class 0 (no image folder) lays out as class 2.
    EXPECT_EQ(layout_record_of(0, false), layout_record_of(2, false));
    EXPECT_EQ(layout_record_of(0, true), layout_record_of(2, true));
    EXPECT_EQ(layout_record_of(7, false), nullptr);
}

// The given rows the program lays out otherwise: the upright 480-wide tab bars hold all five
// buttons, the 480x800 soft keys at the screen's edges to make room for them; the other upright
// bars lie centred between the soft keys, with room for their arrows; the landscape bars are at
// least as tall as the upright ones.
bool redesigned(const std::vector<std::string>& row)
{
    bool upright = row[2] == "portrait";
    bool bar = row[0] == "rc_tab_bar" || row[0] == "rc_tab_strip";
    bool soft_key = row[0] == "rc_soft_key_left" || row[0] == "rc_soft_key_right";
    if (!upright)
        return row[0] == "rc_tab_bar";
    return row[0] == "rc_tab_bar" || (bar && (row[1] == "5" || row[1] == "6")) ||
           (soft_key && row[1] == "6");
}

TEST(LayoutRecords, OtherClassesCarryTheirGivenRows)
{
    auto rows = read_csv("layout_other_classes.csv");
    ASSERT_EQ(rows.size(), 72u);
    for (const auto& row : rows) {
        // The page view begins below the search card (checked in EveryRecordKeepsTheScreenRelations).
        if (redesigned(row) || row[0] == "rc_page_view")
            continue;
        const LayoutRecord* record = layout_record_of(std::stoi(row[1]), row[2] == "landscape");
        EXPECT_TRUE(same(field(record, row[0]), rect_at(row, 3))) << row[0] << " class " << row[1]
                                                                  << " " << row[2];
    }
}

// What every record keeps of the 240x320 relations: a status band on top, dialogs right below
// it, soft keys and the tab bar in the bottom band, the page view and the lists between, tab
// buttons of the class's size, and no rectangle turned inside out.
TEST(LayoutRecords, EveryRecordKeepsTheScreenRelations)
{
    struct Class {
        int32_t screen_class;
        Size tab;
    } const classes[] = {{1, {30, 30}}, {2, {35, 35}}, {3, {35, 35}},
                         {4, {66, 54}}, {5, {66, 54}}, {6, {70, 70}}};
    for (const Class& c : classes)
        for (bool landscape : {false, true}) {
            const LayoutRecord& r = *layout_record_of(c.screen_class, landscape);
            const ScreenClassSizes* sizes = app_screen_class_sizes(c.screen_class);
            int32_t w = landscape ? sizes->height : sizes->width;
            int32_t h = landscape ? sizes->width : sizes->height;
            std::string where = "class " + std::to_string(c.screen_class) +
                                (landscape ? " landscape" : " portrait");
            for (size_t i = 0; i < 96; ++i) {
                const Rect& f = fields(&r)[i];
                EXPECT_LE(f.left, f.right) << where << " field " << i;
                EXPECT_LE(f.top, f.bottom) << where << " field " << i;
            }
            EXPECT_TRUE(same(r.rc_status_bar, Rect{0, 0, w, r.rc_status_bar.bottom})) << where;
            EXPECT_EQ(r.rc_dialog_window.top, r.rc_status_bar.bottom) << where;
            EXPECT_EQ(r.rc_dialog_window.bottom, h) << where;
            EXPECT_GE(r.rc_soft_key_left.top, r.rc_page_view.bottom - 4) << where;
            EXPECT_LE(r.rc_soft_key_right.right, w) << where;
            EXPECT_GE(r.rc_soft_key_right.left, r.rc_soft_key_left.right) << where;
            EXPECT_GT(r.rc_page_view.top, r.rc_status_bar.bottom) << where;
            EXPECT_GT(r.rc_task_list.top, r.rc_status_bar.bottom) << where;
            EXPECT_LE(r.rc_page_view.right, w) << where;
            EXPECT_EQ(r.rc_tab_portal.right - r.rc_tab_portal.left, c.tab.width) << where;
            EXPECT_EQ(r.rc_tab_portal.bottom - r.rc_tab_portal.top, c.tab.height) << where;
            EXPECT_EQ(r.rc_tab_offline.right, r.rc_tab_strip.right - (r.rc_tab_strip.right -
                                                                        r.rc_tab_strip.left -
                                                                        c.tab.width) % 4)
                << where;
            EXPECT_LE(r.rc_confirm_box.right, w) << where;
            // The lists begin below the count title above them, which holds the normal font (the
            // system's turned 240-wide lists begin two pixels into its band, below its ink); a
            // task row's bar is as tall as the upright one (its pictures') and lies below the
            // row's second line, within the row.
            EXPECT_GE(r.rc_task_list.top, r.rc_notice_area.top + r.rc_notice_title.bottom - 2) << where;
            EXPECT_GE(r.rc_notice_title.bottom - r.rc_notice_title.top, c.screen_class == 1 ? 14 : 15) << where;
            const LayoutRecord& bars = *layout_record_of(c.screen_class, false);
            EXPECT_EQ(r.rc_item_bar_expanded_middle.bottom - r.rc_item_bar_expanded_middle.top,
                      bars.rc_item_bar_left.bottom - bars.rc_item_bar_left.top) << where;
            EXPECT_GE(r.rc_item_bar_expanded_middle.top, r.rc_item_detail_expanded.bottom) << where;
            EXPECT_LE(r.rc_item_bar_expanded_middle.bottom, r.rc_list_item_expanded.bottom) << where;
            EXPECT_LE(r.rc_clock.right, w) << where;
            EXPECT_LE(r.rc_status_text.right, r.rc_clock.left) << where;
            // The search row: the box (its logo, a square of its height at its left, and the
            // field) ends before the search button; the member button has the size of the
            // upright one, whose pictures it draws.
            int32_t box_height = r.rc_search_box.bottom - r.rc_search_box.top;
            EXPECT_TRUE(same(r.rc_portal_logo, Rect{0, 0, box_height, box_height})) << where;
            EXPECT_LT(r.rc_search_box.right, r.rc_search_button.left) << where;
            // A place drawn with the class's one picture has the upright size: the member
            // button, the search button, the login dialog's button, the confirm box's buttons,
            // the soft-key separator (at the soft key's bottom), and the search card's pieces
            // where the class has no landscape ones (all but class 4).
            const LayoutRecord& upright = *layout_record_of(c.screen_class, false);
            auto same_size = [](const Rect& a, const Rect& b) {
                return a.right - a.left == b.right - b.left && a.bottom - a.top == b.bottom - b.top;
            };
            EXPECT_TRUE(same_size(r.rc_login_entry, upright.rc_login_entry)) << where;
            EXPECT_TRUE(same_size(r.rc_search_button, upright.rc_search_button)) << where;
            EXPECT_TRUE(same_size(r.rc_login_auto, upright.rc_login_auto)) << where;
            EXPECT_TRUE(same_size(r.rc_confirm_button_left, upright.rc_confirm_button_left)) << where;
            EXPECT_TRUE(same_size(r.rc_confirm_button_right, upright.rc_confirm_button_right)) << where;
            EXPECT_TRUE(same_size(r.rc_soft_key_separator, upright.rc_soft_key_separator)) << where;
            EXPECT_GE(r.rc_soft_key_separator.top, r.rc_soft_key_right.top) << where;
            EXPECT_EQ(r.rc_soft_key_separator.bottom, r.rc_soft_key_right.bottom) << where;
            if (c.screen_class != 4 && !rect_is_empty(&r.rc_portal_box_left)) {
                EXPECT_TRUE(same_size(r.rc_portal_box_left, upright.rc_portal_box_left)) << where;
                EXPECT_TRUE(same_size(r.rc_portal_box_right, upright.rc_portal_box_right)) << where;
                EXPECT_TRUE(same(r.rc_portal_box_middle,
                                 Rect{r.rc_portal_box_left.right, r.rc_portal_box_left.top,
                                      r.rc_portal_box_right.left, r.rc_portal_box_right.bottom}))
                    << where;
            }
            EXPECT_LE(r.rc_login_entry.right + r.rc_greeting_bar.left, w) << where;
            // The greeting bar and its member button begin below the status band, not over
            // its last rows under the clock; the button lies whole in the bar, centred, and the
            // bar ends above the search card.
            EXPECT_GE(r.rc_portal_header.top + r.rc_greeting_bar.top, r.rc_status_bar.bottom) << where;
            EXPECT_LE(r.rc_greeting_bar.bottom, r.rc_search_box.top) << where;
            int32_t bar_height = r.rc_greeting_bar.bottom - r.rc_greeting_bar.top;
            EXPECT_GE(r.rc_login_entry.top, 0) << where;
            EXPECT_LE(r.rc_login_entry.bottom, bar_height) << where;
            EXPECT_LE(std::abs(r.rc_login_entry.top - (bar_height - r.rc_login_entry.bottom)), 1) << where;
            if (!rect_is_empty(&r.rc_portal_box_left)) {
                EXPECT_LE(r.rc_greeting_bar.bottom, r.rc_portal_box_left.top) << where;
                // The page view begins below the card (its first line crossed the card's lower
                // border), where the header holding the card ends.
                EXPECT_GE(r.rc_page_view.top, r.rc_portal_header.top + r.rc_portal_box_left.bottom) << where;
                EXPECT_LE(r.rc_portal_header.bottom, r.rc_page_view.top) << where;
            }
            // A dialog row's control ends left of the scroll bar at the right edge of the
            // dialog's list (the list draws a bar narrower than LIST_BAR_ROOM that wide).
            ScreenClassInfo info{};
            app_screen_class_info_of(c.screen_class, &info);
            int32_t bar = info.scrollbar_width < 8 ? LIST_BAR_ROOM : info.scrollbar_width;
            int32_t room = r.rc_dialog_list.right - r.rc_dialog_list.left - bar - r.rc_dialog_row.left;
            EXPECT_LE(r.rc_dialog_edit.right, room) << where;
            EXPECT_LE(r.rc_settings_value.right, room) << where;
            // So does the selected row's highlight.
            EXPECT_LE(r.rc_item_select_right.right, room) << where;
            EXPECT_EQ(r.rc_item_select_middle.right, r.rc_item_select_right.left) << where;
            auto height = [](const Rect& a) { return a.bottom - a.top; };
            // The places drawn with pictures of the upright rows' heights (one set for both
            // orientations) have those heights: a dialog row, its highlight's pieces, its edit
            // and its value.
            for (Rect LayoutRecord::*place :
                 {&LayoutRecord::rc_dialog_row, &LayoutRecord::rc_item_select_left,
                  &LayoutRecord::rc_item_select_middle, &LayoutRecord::rc_item_select_right,
                  &LayoutRecord::rc_dialog_edit, &LayoutRecord::rc_settings_value})
                EXPECT_EQ(height(r.*place), height(upright.*place)) << where;
            // The member's photo place holds the photo frame (59x56 in every class) within the
            // screen, the texts right of it.
            EXPECT_GE(r.rc_user_photo.right - r.rc_user_photo.left, 59) << where;
            EXPECT_GE(height(r.rc_user_photo), 56) << where;
            EXPECT_GE(r.rc_user_photo.left, 0) << where;
            EXPECT_GT(r.rc_user_info_text.left, r.rc_user_photo.right) << where;
            // The play list's note ends in its row, LIST_BAR_ROOM narrower than the list (the
            // 240x320 places, given, reach past it by less than the note's margin).
            if (c.screen_class != 2) {
                int32_t row = r.rc_notice_area.right - r.rc_notice_area.left - LIST_BAR_ROOM;
                EXPECT_LE(r.rc_play_item_icon.right, row) << where;
            }
            // The player's background, a picture of its table's size, ends in the player area.
            const PlayerLayout& player = *player_layout_of(c.screen_class, landscape);
            EXPECT_LE(player.rects[0].bottom, height(r.rc_player_area)) << where;
            EXPECT_LE(player.rects[17].bottom, player.rects[0].bottom) << where;
            // A landscape tab bar is at least as tall as the upright one, the height its tab
            // buttons' pictures are drawn for.
            EXPECT_GE(height(r.rc_tab_bar), height(upright.rc_tab_bar)) << where;
            // Tab bars show all of the strip and no arrows in landscape and in the upright
            // 480-wide classes; the other upright ones a part of it between two arrows of one
            // width, each with a gap to the soft key or the separator and to the bar.
            if (landscape || c.screen_class >= 5) {
                EXPECT_TRUE(same(r.rc_tab_arrow_left, Rect{0, 0, 0, 0})) << where;
                EXPECT_EQ(r.rc_tab_bar.right - r.rc_tab_bar.left, r.rc_tab_strip.right) << where;
                if (!landscape) {
                    EXPECT_GE(r.rc_tab_bar.left, r.rc_soft_key_left.right) << where;
                    EXPECT_LE(r.rc_tab_bar.right, r.rc_soft_key_separator.left) << where;
                }
            } else {
                const Rect& left = r.rc_tab_arrow_left;
                const Rect& right = r.rc_tab_arrow_right;
                EXPECT_GT(left.right - left.left, 8) << where;
                EXPECT_EQ(right.right - right.left, left.right - left.left) << where;
                EXPECT_GT(left.left, r.rc_soft_key_left.right) << where;
                EXPECT_LT(left.right, r.rc_tab_bar.left) << where;
                EXPECT_GT(right.left, r.rc_tab_bar.right) << where;
                EXPECT_LT(right.right, r.rc_soft_key_separator.left) << where;
                EXPECT_LT(r.rc_tab_bar.right - r.rc_tab_bar.left, r.rc_tab_strip.right) << where;
            }
        }
}

class LayoutCallbacks : public PoolsTest {};

TEST_F(LayoutCallbacks, OrientationPicksTheRecordAndTheScreenRuleDecides)
{
    AppFolders folders;
    app_detect_screen_class(Size{240, 320});
    layout_init(nullptr);
    EXPECT_FALSE(layout_is_landscape());
    EXPECT_EQ(layout_set_orientation(0), 0);
    EXPECT_TRUE(layout_is_landscape());
    EXPECT_EQ(layout_current()->rc_status_bar.right, 320);
    EXPECT_EQ(layout_set_orientation(1), 1);
    EXPECT_EQ(layout_current()->rc_status_bar.right, 240);
    struct Case {
        Size screen;
        bool portrait;
    } const cases[] = {
        {{240, 320}, true},  {{320, 240}, false}, {{400, 240}, false}, {{240, 400}, true},
        {{208, 176}, false},
        {{640, 360}, false}, {{800, 480}, false}, {{300, 300}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(layout_is_portrait_screen(c.screen), c.portrait)
            << c.screen.width << "x" << c.screen.height;
}

// The class-2 figures (normal font 14, scroll bar 7, check box 13x14), portrait unless said.
TEST_F(LayoutCallbacks, CopiesAndComputedRectanglesOfThe240x320Class)
{
    AppFolders folders;
    app_detect_screen_class(Size{240, 320});
    ASSERT_EQ(app_get_screen_info()->screen_class, 2);
    layout_init(nullptr);
    struct Case {
        const char* name;
        WidgetRectCallback callback;
        Rect parent;
        Rect in;
        Rect want;
    } const cases[] = {
        {"clock", layout_rect_clock, {}, {}, {198, 3, 236, 23}},
        // Below the search card, which ends at 105.
        {"page view", layout_rect_page_view, {}, {}, {5, 105, 235, 287}},
        {"tab offline", layout_rect_tab_offline, {}, {}, {160, 0, 195, 35}},
        {"login auto", layout_rect_login_auto, {}, {}, {60, 0, 162, 23}},
        {"parent", layout_rect_parent, {0, 0, 240, 320}, {}, {0, 0, 240, 320}},
        {"fill parent", layout_rect_fill_parent, {5, 6, 50, 60}, {}, {0, 0, 50, 60}},
        {"parent width", layout_rect_parent_width, {0, 0, 99, 9}, {1, 2, 3, 4}, {1, 2, 99, 4}},
        {"tree row width", layout_rect_tree_row_width, {}, {1, 2, 3, 4}, {1, 2, 240, 4}},
        {"inset", layout_rect_inset, {10, 20, 74, 40}, {}, {10, 22, 72, 38}},
        {"dialog soft key left", layout_rect_dialog_soft_key_left, {}, {}, {3, 265, 38, 298}},
        {"dialog soft key right", layout_rect_dialog_soft_key_right, {}, {}, {200, 265, 240, 298}},
        // A delete question's box grows up by its check row (16) and 2; its buttons keep their
        // distance from its bottom, the row stands 2 pixels above them.
        {"confirm box checked", layout_rect_confirm_box_checked, {}, {}, {6, 195, 236, 286}},
        {"confirm button left", layout_rect_confirm_button_left, {0, 0, 230, 73}, {}, {2, 51, 51, 71}},
        {"confirm button left checked", layout_rect_confirm_button_left, {0, 0, 230, 91}, {}, {2, 69, 51, 89}},
        {"confirm button right checked", layout_rect_confirm_button_right, {0, 0, 230, 91}, {}, {179, 69, 228, 89}},
        {"confirm check row", layout_rect_confirm_check_row, {0, 0, 230, 91}, {}, {27, 51, 240, 67}},
        {"check row", layout_rect_check_row, {0, 0, 230, 100}, {}, {0, 0, 223, 16}},
        {"choice item in a list", layout_rect_choice_item, {0, 0, 218, 209}, {}, {0, 0, 211, 25}},
        {"choice item in a wide parent", layout_rect_choice_item, {0, 0, 300, 50}, {}, {0, 0, 240, 25}},
        {"bt select list", layout_rect_bt_select_list, {}, {}, {6, 87, 234, 253}},
        {"bt files list", layout_rect_bt_files_list, {}, {}, {6, 55, 234, 253}},
        {"choice list", layout_rect_choice_list, {}, {}, {11, 22, 229, 231}},
        {"refresh choice list", layout_rect_refresh_choice_list, {}, {}, {5, 40, 235, 320}},
        {"login row", layout_rect_login_row, {3, 4, 9, 9}, {}, {3, 4, 240, 42}},
        {"login check row", layout_rect_login_check_row, {3, 4, 9, 9}, {}, {3, 4, 240, 24}},
        // Without the manager the settings cannot be read: the record's own place.
        {"floating window", layout_rect_floating_window, {}, {}, {103, 42, 136, 75}},
    };
    for (const Case& c : cases) {
        Rect rect = c.in;
        EXPECT_EQ(c.callback(nullptr, &c.parent, &rect), 0) << c.name;
        EXPECT_TRUE(same(rect, c.want)) << c.name;
    }
    (void)layout_set_orientation(0);
    Rect rect{};
    EXPECT_EQ(layout_rect_clock(nullptr, nullptr, &rect), 0);
    EXPECT_TRUE(same(rect, Rect{272, 0, 313, 20}));
    EXPECT_EQ(layout_rect_dialog_soft_key_left(nullptr, nullptr, &rect), 0);
    EXPECT_TRUE(same(rect, Rect{0, 192, 53, 224}));
    (void)layout_set_orientation(1);
}
