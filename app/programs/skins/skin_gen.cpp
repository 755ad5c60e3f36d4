// The skin generator: draws the program's whole resource folder.
//
//   korvane_skins OUTPUT_FOLDER
//
// Writes, below OUTPUT_FOLDER: for each of the six screen classes the folder image_W_H with the
// 90 slot bitmaps under the class's names, the splash logos, the page backgrounds, the music
// player's files (and class 4's landscape search-table pieces); images/ with the member
// pictures; audios/download-complete.wav, the completion chime; the portal home pages
// pelbim_home_WxH.xml; korvane.png, the program's icon for the desktop. Exits 1 when a file cannot be written or a slot of the skin table has no
// drawing.
#include "app/window/layout.h"
#include "app/programs/skins/art.h"
#include "app/programs/skins/output.h"
#include "app/window/screen_class.h"
#include "app/window/skin_files.h"

#include <cstdio>
#include <string>
#include <sys/stat.h>

namespace {

bool make_folder(const std::string& path)
{
    if (mkdir(path.c_str(), 0755) == 0)
        return true;
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ends_with(const std::string& s, const char* tail)
{
    std::string t(tail);
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

bool write_picture(const std::string& path, const Picture& p)
{
    if (ends_with(path, ".jpg"))
        return write_jpeg(path, p.canvas);
    if (ends_with(path, ".png"))
        return write_png(path, p.canvas);
    return write_bmp(path, p.canvas, p.bpp);
}

ArtContext context_of(int32_t screen_class)
{
    ArtContext x{};
    x.screen_class = screen_class;
    x.portrait = layout_record_of(screen_class, false);
    x.landscape = layout_record_of(screen_class, true);
    x.player_portrait = player_layout_of(screen_class, false);
    x.player_landscape = player_layout_of(screen_class, true);
    app_screen_class_info_of(screen_class, &x.info);
    x.k = float(app_screen_class_sizes(screen_class)->width) / 240.f;
    return x;
}

bool write_class(const std::string& out, int32_t screen_class)
{
    const ScreenClassSizes* sizes = app_screen_class_sizes(screen_class);
    std::string folder = out + "/image_" + std::to_string(sizes->width) + "_" +
                         std::to_string(sizes->height);
    if (!make_folder(folder))
        return false;
    ArtContext x = context_of(screen_class);
    size_t count = 0;
    const SkinSlot* slots = skin_slots(&count);
    for (size_t i = 0; i < count; ++i) {
        SlotArt draw = slot_art(slots[i].stem);
        char name[64];
        if (!draw || skin_file_name(&slots[i], screen_class, name, sizeof name) != 0) {
            std::fprintf(stderr, "no drawing for the slot %s\n", slots[i].stem);
            return false;
        }
        if (!write_picture(folder + "/" + name, draw(x)))
            return false;
    }
    for (const ArtFile& file : class_files(x))
        if (!write_picture(folder + "/" + file.name, file.draw(x)))
            return false;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: korvane_skins OUTPUT_FOLDER\n");
        return 2;
    }
    std::string out = argv[1];
    if (!make_folder(out) || !make_folder(out + "/images") || !make_folder(out + "/audios"))
        return 1;
    if (!text_start()) {
        std::fprintf(stderr, "no font face for the skin texts\n");
        return 1;
    }
    bool ok = true;
    for (int32_t c = 1; ok && c <= APP_SCREEN_CLASS_COUNT; ++c)
        ok = write_class(out, c);
    ArtContext none{};
    for (const ArtFile& file : member_files())
        ok = ok && write_picture(out + "/images/" + file.name, file.draw(none));
    ok = ok && write_png(out + "/korvane.png", program_icon(128).canvas);
    ok = ok && write_wav(out + "/audios/download-complete.wav", chime(22050), 22050);
    struct Home {
        const char* name;
        int32_t width, height;
    } const homes[] = {{"pelbim_home_176_208.xml", 176, 208},
                       {"pelbim_home_240_320.xml", 240, 320},
                       {"pelbim_home_360_640.xml", 360, 640}};
    for (const Home& home : homes)
        ok = ok && write_text(out + "/" + home.name, home_page(home.width, home.height));
    text_stop();
    return ok ? 0 : 1;
}
