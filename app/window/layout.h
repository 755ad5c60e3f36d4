// Layout records: the rectangles of every shell widget, page, dialog and paint area of a screen
// class, one record for portrait and one for landscape. Widgets do not keep their places: each
// has a rectangle callback (below) that copies its rectangle from the current record whenever the
// toolkit lays it out, so turning the screen only switches the current record and relays out.
//
// The records are constants (app/window/layout_records.inc, written by scripts/gen-layout-records from
// the 240x320 records and the figures given for the other classes); the skin generator draws
// every bitmap at the size these records give its place. Rectangles are relative to the parent
// of what they place (the main window's is the whole screen); a rectangle read only for its
// right and bottom serves as a size. UI thread.
#pragma once

#include "toolkit/gfx/rect.h"

#include <cstdint>

struct LayoutRecord {
    Rect rc_status_bar;  // top status band; its bottom is the band's height
    Rect rc_notice_area;  // the notice panels of pages 1, 3 and 4
    Rect rc_menu_anchor;  // where the soft key opens a popup menu
    Rect rc_page_frame;  // white rounded frame drawn behind lists and dialogs
    Rect rc_soft_key_left;  // left soft key (menu)
    Rect rc_soft_key_right;  // right soft key (return)
    Rect rc_soft_key_separator;  // top of the soft-key separator bitmap
    Rect rc_portal_header;  // portal header panel
    Rect rc_portal_box_left;  // portal header paint, left piece
    Rect rc_portal_box_middle;  // portal header paint, middle piece
    Rect rc_portal_box_right;  // portal header paint, right piece
    Rect rc_portal_logo;  // portal header paint
    Rect rc_search_box;  // portal search text box
    Rect rc_search_button;  // portal search button
    Rect rc_page_view;  // portal page view
    Rect rc_list_item;  // collapsed row of the task lists
    Rect rc_item_name;  // item paint of the task lists
    Rect rc_list_item_expanded;  // expanded (focused) row of the task lists
    Rect rc_item_name_expanded;  // item paints
    Rect rc_item_detail_expanded;  // item paints
    Rect rc_item_state_expanded;  // item paints
    Rect rc_item_bar_left;  // item paints, progress bar left cap
    Rect rc_item_bar_middle;  // item paints, progress bar body
    Rect rc_item_bar_right;  // item paints, progress bar right cap
    Rect rc_item_bar_expanded_left;  // item paints, progress bar of an expanded row, left cap
    Rect rc_item_bar_expanded_middle;  // item paints, progress bar of an expanded row, body
    Rect rc_item_bar_expanded_right;  // item paints, progress bar of an expanded row, right cap
    Rect rc_tree_row;  // row of the completed tree
    Rect rc_tree_count;  // completed-tree expand mark and music mark
    Rect rc_play_list_item;  // row of the play list
    Rect rc_item_select_left;  // selected-row background, left piece
    Rect rc_item_select_middle;  // selected-row background, middle piece
    Rect rc_item_select_right;  // selected-row background, right piece
    Rect rc_notice_line_1;  // notice line (empty lists, logging in)
    Rect rc_notice_line_2;  // notice text line (offline refresh period)
    Rect rc_notice_line_3;  // notice text line (total speed of the empty downloading page)
    Rect rc_notice_title;  // notice title band with the task count
    Rect rc_task_list;  // downloading and offline lists
    Rect rc_confirm_box;  // confirm dialog and message box window
    Rect rc_confirm_button_left;  // confirm dialog left button
    Rect rc_confirm_button_right;  // confirm dialog right button
    Rect rc_confirm_text;  // confirm dialog text line
    Rect rc_clock;  // clock label
    Rect rc_status_text;  // status line label
    Rect rc_dialog_window;  // full dialog window below the status band (also the player window)
    Rect rc_dialog_list;  // list inside a full dialog window
    Rect rc_category_popup;  // search-category popup
    Rect rc_category_item;  // search-category popup item
    Rect rc_dialog_row;  // row panel of a dialog list
    Rect rc_dialog_title;  // dialog row title; its bottom starts a choice list
    Rect rc_settings_value;  // settings dialog row
    Rect rc_dialog_edit;  // edit field of a dialog row
    Rect rc_choice_item;  // item of a settings choice list
    Rect rc_tab_arrow_left;  // previous-tab arrow
    Rect rc_tab_arrow_right;  // next-tab arrow
    Rect rc_tab_portal;  // tab button 0 in the strip
    Rect rc_tab_downloading;  // tab button 1 in the strip
    Rect rc_tab_completed;  // tab button 2 in the strip
    Rect rc_tab_player;  // tab button 3 in the strip
    Rect rc_tab_offline;  // tab button 4 in the strip
    Rect rc_tab_bar;  // tab bar
    Rect rc_tab_strip;  // tab strip inside the bar
    Rect rc_search_edit_span;  // span (left, right) of the search edit background
    Rect rc_floating_window;  // default place and size of the floating window
    Rect rc_greeting_bar;  // portal greeting bar
    Rect rc_login_entry;  // login button at the right of the portal search bar
    Rect rc_login_name_label;  // login dialog paint
    Rect rc_login_name_edit;  // login dialog account row
    Rect rc_login_password_label;  // login dialog paint
    Rect rc_login_password_edit;  // login dialog password row
    Rect rc_login_remember;  // login dialog remember-password row
    Rect rc_login_auto;  // login dialog auto-login row
    Rect rc_offline_login_button;  // offline-page login button
    Rect rc_login_row;  // login dialog field row size
    Rect rc_login_check_row;  // login dialog check row size
    Rect rc_user_photo;  // user information paint
    Rect rc_user_info_text;  // user information paint
    Rect rc_item_icon;  // item paints, file-type icon
    Rect rc_item_icon_expanded;  // item paints, file-type icon of an expanded row
    Rect rc_item_state;  // item paints, state word
    Rect rc_item_extra_1;  // item paints
    Rect rc_item_extra_2;  // offline item paint
    Rect rc_item_extra_3;  // offline item paint
    Rect rc_check_box;  // check-box square of dialog rows; its height sets check-row heights
    Rect rc_warning_text;  // refresh-time dialog text; its bottom starts its list
    Rect rc_player_area;  // music player widget in the player window
    Rect rc_play_item_name;  // play-list row, name column
    Rect rc_play_item_column2;  // play-list row, a second column (drawn empty)
    Rect rc_play_item_icon;  // play-list row, icon column
    Rect rc_notice_box_1;  // notice text: empty play list
    Rect rc_notice_box_2;  // notice text: welcome line of pages 3 and 4
    Rect rc_notice_box_3;  // notice text: offline introduction, first wrapped text
    Rect rc_notice_box_4;  // notice text: offline introduction, second wrapped text
    Rect rc_notice_box_5;  // notice text: login question
    Rect rc_notice_box_6;  // notice text: no permission
    Rect rc_notice_box_7;  // notice text: members-only wrapped text
};
static_assert(sizeof(LayoutRecord) == 96 * sizeof(Rect), "96 rectangles, nothing between them");

inline constexpr int32_t PLAYER_LAYOUT_RECTS = 19;
// The music player's places inside its widget: background, progress track pieces, track names,
// speaker, buttons, volume track pieces and knob, time texts, time pane, border highlight.
struct PlayerLayout {
    Rect rects[PLAYER_LAYOUT_RECTS];
};

// The fixed records of a screen class (0 takes class 2's). Null for a class above 6.
const LayoutRecord* layout_record_of(int32_t screen_class, bool landscape);
// The music player's table of a class; any class outside 1-6 takes class 2's.
const PlayerLayout* player_layout_of(int32_t screen_class, bool landscape);

// Fills the portrait and landscape records of the current screen class (app_get_screen_info) and
// makes the portrait one current. The argument is not read.
void layout_init(const void* unused);
const LayoutRecord* layout_current();
bool layout_is_landscape();
// The portrait record when portrait is non-zero, else the landscape one; returns portrait. Only
// the screen-change hook calls it; the toolkit relays out after it.
int32_t layout_set_orientation(int32_t portrait);
// Whether a screen of this size shows the portrait record: its height is at least its width.
bool layout_is_portrait_screen(Size screen);

// ---- Rectangle callbacks (ui_widget_set_rect_callback) ------------------------------------------
// Each is called with the relayout argument, the parent's rectangle in its own coordinates and the
// widget's rectangle, and returns 0 so that the rectangle it wrote is applied.

// These copy the field of the current record that bears their name after "rc_".
int32_t layout_rect_page_view(void* argument, const Rect* parent, Rect* rect);
int32_t layout_rect_status_text(void* argument, const Rect* parent, Rect* rect);
int32_t layout_rect_soft_key_left(void* argument, const Rect* parent, Rect* rect);
int32_t layout_rect_soft_key_right(void* argument, const Rect* parent, Rect* rect);
int32_t layout_rect_tab_arrow_left(void* argument, const Rect* parent, Rect* rect);
int32_t layout_rect_tab_arrow_right(void* argument, const Rect* parent, Rect* rect);
int32_t layout_rect_tab_bar(void* argument, const Rect* parent, Rect* rect);
int32_t layout_rect_tab_strip(void* argument, const Rect* parent, Rect* rect);
int32_t layout_rect_tab_portal(void* argument, const Rect* parent, Rect* rect);
int32_t layout_rect_tab_downloading(void* argument, const Rect* parent, Rect* rect);
int32_t layout_rect_tab_completed(void* argument, const Rect* parent, Rect* rect);
int32_t layout_rect_tab_player(void* argument, const Rect* parent, Rect* rect);
int32_t layout_rect_tab_offline(void* argument, const Rect* parent, Rect* rect);
int32_t layout_rect_task_list(void* argument, const Rect* parent, Rect* rect);
int32_t layout_rect_dialog_row(void* argument, const Rect* parent, Rect* rect);
int32_t layout_rect_list_item_expanded(void* argument, const Rect* parent, Rect* rect);
int32_t layout_rect_settings_value(void* argument, const Rect* parent, Rect* rect);
int32_t layout_rect_dialog_edit(void* argument, const Rect* parent, Rect* rect);
int32_t layout_rect_menu_anchor(void* argument, const Rect* parent, Rect* rect);
int32_t layout_rect_clock(void* argument, const Rect* parent, Rect* rect);
int32_t layout_rect_notice_area(void* argument, const Rect* parent, Rect* rect);
int32_t layout_rect_confirm_box(void* argument, const Rect* parent, Rect* rect);
int32_t layout_rect_dialog_window(void* argument, const Rect* parent, Rect* rect);
int32_t layout_rect_dialog_list(void* argument, const Rect* parent, Rect* rect);
int32_t layout_rect_player_area(void* argument, const Rect* parent, Rect* rect);
int32_t layout_rect_portal_header(void* argument, const Rect* parent, Rect* rect);
int32_t layout_rect_greeting_bar(void* argument, const Rect* parent, Rect* rect);
int32_t layout_rect_login_entry(void* argument, const Rect* parent, Rect* rect);
int32_t layout_rect_search_box(void* argument, const Rect* parent, Rect* rect);
int32_t layout_rect_search_button(void* argument, const Rect* parent, Rect* rect);
int32_t layout_rect_category_popup(void* argument, const Rect* parent, Rect* rect);
int32_t layout_rect_category_item(void* argument, const Rect* parent, Rect* rect);
int32_t layout_rect_login_name_edit(void* argument, const Rect* parent, Rect* rect);
int32_t layout_rect_login_password_edit(void* argument, const Rect* parent, Rect* rect);
int32_t layout_rect_login_remember(void* argument, const Rect* parent, Rect* rect);
int32_t layout_rect_offline_login_button(void* argument, const Rect* parent, Rect* rect);
int32_t layout_rect_login_auto(void* argument, const Rect* parent, Rect* rect);

// These compute theirs (P the parent's rectangle, n the normal font size, c the height of
// rc_check_box).
// P: the main window (the whole screen).
int32_t layout_rect_parent(void* argument, const Rect* parent, Rect* rect);
// 0, 0, P.right, P.bottom: a panel filling its dialog list or row.
int32_t layout_rect_fill_parent(void* argument, const Rect* parent, Rect* rect);
// The rectangle with its right at P.right: list rows as wide as their list.
int32_t layout_rect_parent_width(void* argument, const Rect* parent, Rect* rect);
// The rectangle with its right at rc_tree_row's right: completed-tree rows.
int32_t layout_rect_tree_row_width(void* argument, const Rect* parent, Rect* rect);
// P.left, P.top + 2, P.right - 2, P.bottom - 2: search-category popup items.
int32_t layout_rect_inset(void* argument, const Rect* parent, Rect* rect);
// rc_soft_key_left and _right raised by the status band's height: soft keys inside a full
// dialog window, which begins below the band.
int32_t layout_rect_dialog_soft_key_left(void* argument, const Rect* parent, Rect* rect);
int32_t layout_rect_dialog_soft_key_right(void* argument, const Rect* parent, Rect* rect);
// rc_confirm_button_left and _right as far from P's bottom as the record has them from
// rc_confirm_box's: the buttons at the bottom of a box made taller for its check row.
int32_t layout_rect_confirm_button_left(void* argument, const Rect* parent, Rect* rect);
int32_t layout_rect_confirm_button_right(void* argument, const Rect* parent, Rect* rect);
// rc_confirm_box grown up by max(c + 2, n + 2) and 2: a delete question's box, its check row
// between the question and the buttons.
int32_t layout_rect_confirm_box_checked(void* argument, const Rect* parent, Rect* rect);
// rc_confirm_text's left and right, max(c + 2, n + 2) high, ending 2 pixels above the buttons:
// the check row of the delete confirm dialogs.
int32_t layout_rect_confirm_check_row(void* argument, const Rect* parent, Rect* rect);
// The record's rc_choice_item no wider than P.right - scroll-bar width: a row of a settings
// choice list stays inside the list.
int32_t layout_rect_choice_item(void* argument, const Rect* parent, Rect* rect);
// 0, 0, P.right - scroll-bar width, max(c + 2, n + 2): check-box rows of the BT dialogs.
int32_t layout_rect_check_row(void* argument, const Rect* parent, Rect* rect);
// rc_dialog_list's left and right from 5n + 17 (3n + 13) down to its bottom: the file lists of
// the BT file-selection and file-list dialogs.
int32_t layout_rect_bt_select_list(void* argument, const Rect* parent, Rect* rect);
int32_t layout_rect_bt_files_list(void* argument, const Rect* parent, Rect* rect);
// rc_dialog_list 5 pixels in at the sides, from rc_dialog_title's bottom to rc_dialog_list's
// bottom less that: the settings sub-dialogs' choice list.
int32_t layout_rect_choice_list(void* argument, const Rect* parent, Rect* rect);
// rc_dialog_window 5 pixels in at the sides, from rc_warning_text's bottom to its bottom: the
// refresh-time dialog's choice list.
int32_t layout_rect_refresh_choice_list(void* argument, const Rect* parent, Rect* rect);
// P's left and top with rc_login_row's (rc_login_check_row's) right and bottom: login dialog rows.
int32_t layout_rect_login_row(void* argument, const Rect* parent, Rect* rect);
int32_t layout_rect_login_check_row(void* argument, const Rect* parent, Rect* rect);
// rc_floating_window's size at the left and top stored in the settings (ui.floating_wnd.left,
// ui.floating_wnd.top; rc_floating_window's own place when they cannot be read).
int32_t layout_rect_floating_window(void* argument, const Rect* parent, Rect* rect);
