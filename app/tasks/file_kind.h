// The kinds of file the pages tell apart by a name's extension: the completed page's categories
// (the groups of its tree) and the finer kinds of the task rows' icons. Plain functions of a
// name, for every page that files, draws or plays a finished file.
#pragma once

#include <cstdint>

// The completed page's categories: the children of the manager tree's root, in this order
// ("最近下载" first, then the file categories).
inline constexpr uint32_t APP_CATEGORY_RECENT = 0;
inline constexpr uint32_t APP_CATEGORY_VIDEO = 1;
inline constexpr uint32_t APP_CATEGORY_MUSIC = 2;
inline constexpr uint32_t APP_CATEGORY_BOOKS = 3;
inline constexpr uint32_t APP_CATEGORY_SOFTWARE = 4;
inline constexpr uint32_t APP_CATEGORY_OTHER = 5;
inline constexpr uint32_t APP_CATEGORY_COUNT = 6;

// The category of a file name, 1 to 5: the text after the last full stop (blanks trimmed at both
// ends, at most 31 characters) compared, ignoring case, with the video, music, books and software
// lists; a name without a full stop or without a match is APP_CATEGORY_OTHER.
uint32_t app_file_category(const char* name);

// The kinds of file a row's icon tells apart (APP_ICON_*), each with an icon of its own.
inline constexpr uint32_t APP_ICON_MUSIC = 0;
inline constexpr uint32_t APP_ICON_VIDEO = 1;
inline constexpr uint32_t APP_ICON_PICTURE = 2;
inline constexpr uint32_t APP_ICON_DOCUMENT = 3;
inline constexpr uint32_t APP_ICON_ARCHIVE = 4;
inline constexpr uint32_t APP_ICON_PROGRAM = 5;
inline constexpr uint32_t APP_ICON_TORRENT = 6;
inline constexpr uint32_t APP_ICON_ED2K = 7;
inline constexpr uint32_t APP_ICON_OTHER = 8;
// The icon kind of a file name by its extension, ignoring case (finer than the completed page's
// categories: an archive and a program are both software there; ".torrent" is a torrent); a name
// without a known extension (or null) is APP_ICON_OTHER.
uint32_t app_icon_kind(const char* name);
// The icon kind of a task: a BT task's is the torrent, an ed2k task's the ed2k link, any other's
// that of its name.
uint32_t app_task_icon_kind(uint32_t task_kind, const char* name);
