#include "app/window/screen_class.h"

#include "app/shell/app_path.h"

#include "base/file/file.h"
#include "base/file/path.h"

#include <cstring>

namespace {

constexpr ScreenClassSizes kClasses[APP_SCREEN_CLASS_COUNT] = {
    {176, 208, "image_176_208\\", "_176_208"},
    {240, 320, "image_240_320\\", "_240_320"},
    {240, 400, "image_240_400\\", "_240_400"},
    {360, 640, "image_360_640\\", "_360_640"},
    {480, 640, "image_480_640\\", "_480_640"},
    {480, 800, "image_480_800\\", "_480_800"},
};

// Font sizes and scroll-bar width by class: normal, small, tiny, medium, player a, player b,
// scroll bar. The 360x640 small and player fonts are 18 pixels, one and a half times the 240-wide
// 12: at 17 the face's cell keeps 3 pixels below the baseline for 4-pixel descenders, and every
// "g", "j", "p", "q" and "y" of the rows' names and the player's titles lost its bottom row. The
// tiny font (a row's speed, sizes and time left, a page's hint) is about one and a half times the
// 240-wide 11 at 360x640 and twice it at 480 wide, under names (the small font) a little larger:
// at 13 and 16 its figures were 8 and 10 pixels high.
constexpr int32_t kFigures[APP_SCREEN_CLASS_COUNT][7] = {
    {12, 12, 11, 13, 12, 12, 7},   {14, 12, 11, 13, 12, 12, 7},   {14, 12, 11, 13, 12, 12, 7},
    {24, 18, 16, 20, 18, 20, 18},  {24, 21, 20, 23, 20, 25, 24},  {24, 21, 20, 23, 20, 25, 24},
};

ScreenClassInfo g_info;

bool holds(Size screen, const ScreenClassSizes& sizes)
{
    return (screen.width >= sizes.width && screen.height >= sizes.height) ||
           (screen.width >= sizes.height && screen.height >= sizes.width);
}

bool installed(const ScreenClassSizes& sizes)
{
    char path[VZ_PATH_SIZE];
    return app_path_join(path, sizeof path, vz_get_resource_dir(), sizes.folder) == 0 &&
           vz_check_file_exist(path);
}

}  // namespace

const ScreenClassSizes* app_screen_class_sizes(int32_t screen_class)
{
    if (screen_class < 1 || screen_class > APP_SCREEN_CLASS_COUNT)
        return nullptr;
    return &kClasses[screen_class - 1];
}

int32_t app_screen_class_of(Size nominal)
{
    for (int32_t i = 0; i < APP_SCREEN_CLASS_COUNT; ++i) {
        const ScreenClassSizes& sizes = kClasses[i];
        if ((nominal.width == sizes.width && nominal.height == sizes.height) ||
            (nominal.width == sizes.height && nominal.height == sizes.width))
            return i + 1;
    }
    return 0;
}

Size app_find_image_set(Size screen)
{
    Size chosen{0, 0};
    for (const ScreenClassSizes& sizes : kClasses) {
        if (!installed(sizes))
            continue;
        if (holds(screen, sizes) || chosen.width == 0)
            chosen = Size{sizes.width, sizes.height};
    }
    return chosen;
}

void app_screen_class_info_of(int32_t screen_class, ScreenClassInfo* out)
{
    *out = ScreenClassInfo{};
    std::memcpy(out->image_root, "images\\", sizeof "images\\");
    if (!app_screen_class_sizes(screen_class))
        return;
    const int32_t* f = kFigures[screen_class - 1];
    out->screen_class = screen_class;
    out->font_size_normal = f[0];
    out->font_size_small = f[1];
    out->font_size_tiny = f[2];
    out->font_size_medium = f[3];
    out->font_size_player_a = f[4];
    out->font_size_player_b = f[5];
    out->scrollbar_width = f[6];
}

void app_detect_screen_class(Size screen)
{
    app_screen_class_info_of(app_screen_class_of(app_find_image_set(screen)), &g_info);
}

const ScreenClassInfo* app_get_screen_info()
{
    return &g_info;
}
