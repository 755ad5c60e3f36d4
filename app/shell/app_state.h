// The application's global state: the widget table through which every part of the application
// finds its windows, widgets, fonts, text styles and bitmaps, the current tab and the floating
// window's rotation counter. The screen class (app/window/screen_class.h) and the current layout record
// (app/window/layout.h) belong to it as well and live in their modules. Widgets are owned by the
// toolkit's widget tree; the table only refers to them. Every slot is null until built; UI
// thread. The portal, downloading, completed, play-list and offline pages keep their widgets and
// menus in records of their own (app/portal/portal_widgets.h, app/download/downloading_page.h,
// app/completed/completed_tree.h, app/player/play_list_page.h, app/offline/offline_page.h;
// forgotten and freed through their page records' slots, app/window/page_ops.h); the portal's page
// view stays here, where the new-task dialogs, the hand-over and the shell find the waiting request
// batches it holds.
#pragma once

#include "toolkit/anim/animation.h"
#include "toolkit/gfx/surface.h"
#include "toolkit/image/image.h"
#include "toolkit/menu/menu.h"
#include "toolkit/text/font.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

#include <cstdint>

struct WidgetTable {
    Window* main_window;      // the main window (top-level, full screen)
    Window* floating_window;  // the floating speed window
    Image* page_background;   // "background.jpg" in portrait, "background_cross.jpg" in landscape
    FontDesc* font_title_desc;
    FontHandle* font_title;
    TextStyle* style_title;

    // Skin bitmaps of the screen class (app/window/skin.h), each named after its file.
    Image* bmp_menu_btn;
    Image* bmp_menu_btn_down;
    Image* bmp_return_btn;
    Image* bmp_return_btn_down;
    Image* bmp_pelbim_btn;
    Image* bmp_download_btn;
    Image* bmp_done_btn;
    Image* bmp_pelbim_btn_select;
    Image* bmp_download_btn_select;
    Image* bmp_done_btn_select;
    Image* bmp_player_btn;
    Image* bmp_player_btn_select;
    Image* bmp_offline_btn;
    Image* bmp_offline_btn_select;
    Image* bmp_left_btn;
    Image* bmp_left_btn_select;
    Image* bmp_right_btn;
    Image* bmp_right_btn_select;
    Image* bmp_navigator_seacant;
    Image* bmp_select_no;
    Image* bmp_select_yes;
    Image* bmp_btn_background_head;
    Image* bmp_btn_background_body;
    Image* bmp_btn_background_tail;
    Image* bmp_space_white_left;
    Image* bmp_space_white_middle;
    Image* bmp_space_white_right;
    Image* bmp_space_green_left;
    Image* bmp_space_green_middle;
    Image* bmp_space_green_right;
    Image* bmp_space_red_left;
    Image* bmp_space_red_middle;
    Image* bmp_space_red_right;
    Image* bmp_tree_class_select;
    Image* bmp_tree_node_select;
    Image* bmp_tree_class_point;
    Image* bmp_tree_class_point_select;
    Image* bmp_ok_btn;
    Image* bmp_cancel_btn;
    Image* bmp_download_task_select;
    Image* bmp_download_title_bg_left;
    Image* bmp_download_title_bg_middle;
    Image* bmp_download_title_bg_right;
    Image* bmp_blue_progressbar_left;
    Image* bmp_blue_progressbar_middle;
    Image* bmp_blue_progressbar_right;
    Image* bmp_red_progressbar_left;
    Image* bmp_red_progressbar_middle;
    Image* bmp_red_progressbar_right;
    Image* bmp_green_progressbar_left;
    Image* bmp_green_progressbar_middle;
    Image* bmp_green_progressbar_right;
    Image* bmp_progressbar_left;
    Image* bmp_progressbar_middle;
    Image* bmp_progressbar_right;
    Image* bmp_pelbim_logo;
    Image* bmp_search_btn;
    Image* bmp_search_table_background_left;
    Image* bmp_search_table_background_middle;
    Image* bmp_search_table_background_right;
    Image* bmp_search_edit_left;
    Image* bmp_search_edit_middle;
    Image* bmp_search_edit_right;
    Image* bmp_search_edit_left_select;
    Image* bmp_search_edit_middle_select;
    Image* bmp_search_edit_right_select;
    Image* bmp_notice_play;
    Image* bmp_floating_window;
    Image* bmp_floating_window_bg;
    Image* bmp_login_button;
    Image* bmp_login_button_select;
    Image* bmp_logout;
    Image* bmp_logout_select;
    Image* bmp_login_rect_left;
    Image* bmp_login_rect_middle;
    Image* bmp_login_rect_right;
    Image* bmp_login_rect_select_left;
    Image* bmp_login_rect_select_middle;
    Image* bmp_login_rect_select_right;
    Image* bmp_login_enter_btn;
    Image* bmp_login_enter_btn_select;
    Image* bmp_task_type_software;
    Image* bmp_task_type_music;
    Image* bmp_task_type_video;
    Image* bmp_task_type_other;
    Image* bmp_task_type_picture;
    Image* bmp_task_type_document;
    Image* bmp_task_type_archive;
    Image* bmp_task_type_torrent;
    Image* bmp_task_type_ed2k;
    Image* bmp_minibrowser_check;
    Image* bmp_minibrowser_uncheck;
    Image* bmp_select_background_left;
    Image* bmp_select_background_middle;
    Image* bmp_select_background_right;
    // The page view's check-box pictures as raw surfaces (the same files as bmp_minibrowser_*).
    Surface* surf_minibrowser_check;
    Surface* surf_minibrowser_uncheck;
    // Member pictures (the "images\" folder).
    Image* bmp_vip;           // "vip.jpg"
    Image* bmp_member;        // "member.png"
    Image* bmp_photo_frame;   // "photo_frame.png"
    Image* bmp_is_not_vip;    // "is_not_vip.bmp"
    Image* bmp_vip_level;     // "vip_level<N>.bmp" of the member's VIP type

    FontDesc* font_normal_desc;
    FontDesc* font_small_desc;
    FontDesc* font_tiny_desc;
    FontDesc* font_medium_desc;
    FontHandle* font_normal;
    FontHandle* font_small;
    FontHandle* font_tiny;
    FontHandle* font_medium;
    TextStyle* style_normal_black;
    TextStyle* style_normal_grey;
    TextStyle* style_normal_blue;
    TextStyle* style_normal_white;
    TextStyle* style_normal_green;
    TextStyle* style_normal_red;
    TextStyle* style_small_black;
    TextStyle* style_small_grey;
    TextStyle* style_tiny_blue;
    TextStyle* style_tiny_red;
    TextStyle* style_tiny_green;
    TextStyle* style_medium_grey;
    TextStyle* style_medium_green;
    TextStyle* style_medium_red;

    // Shell widgets and pages.
    Widget* tab_bar;
    Widget* tab_strip;
    Widget* tab_arrow_left;
    Widget* tab_arrow_right;
    Widget* tab_portal;
    Widget* tab_downloading;
    Widget* tab_completed;
    Widget* tab_player;
    Widget* tab_offline;
    Widget* soft_key_left;
    Widget* soft_key_right;
    Widget* status_label;
    Widget* page_view;  // the portal page view; its user data is the waiting RequestBatch
    Widget* clock_label;

    // Slides of tab_strip between its three resting places (portrait only).
    Animation* anim_slide_3_to_4;
    Animation* anim_slide_2_to_3;
    Animation* anim_slide_2_to_1;
    Animation* anim_slide_1_to_0;
};

// The current page: 0 portal, 1 downloading, 2 completed, 3 player list, 4 offline.
inline constexpr uint32_t APP_TAB_PORTAL = 0;
inline constexpr uint32_t APP_TAB_DOWNLOADING = 1;
inline constexpr uint32_t APP_TAB_COMPLETED = 2;
inline constexpr uint32_t APP_TAB_PLAYER = 3;
inline constexpr uint32_t APP_TAB_OFFLINE = 4;

WidgetTable* app_get_widget_table();
uint32_t app_get_current_tab();
// Sets the current tab (no repaint); returns it.
uint32_t app_set_current_tab(uint32_t tab);
// The floating window's counter over the running tasks.
int32_t* app_floating_rotation();
