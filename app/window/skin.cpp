/*
 * Fills the image slots of the theme (app_theme) from the files of the detected screen class and
 * empties them again. The class must be detected before loading, since folder, file names and the
 * search-table case all depend on it. Each slot owns its image, and loaders put a new one in
 * through replace or, for strips, after emptying the slot. skin_load handles the member pictures
 * and the slot table; app_load_page_background handles what depends on the screen's size and
 * orientation. A picture that cannot be loaded leaves a null slot, so users of the theme must
 * expect null.
 */
#include "app/window/skin.h"

#include "app/shell/app_path.h"
#include "app/shell/app_state.h"
#include "app/window/layout.h"
#include "app/window/screen_class.h"
#include "app/window/skin_files.h"

#include "toolkit/image/image_file.h"

#include "base/file/path.h"
#include "base/trace/trace.h"

#include <cstring>

namespace {

// Frees the old image before storing the new one, so image must not be the one already in the
// slot. Null empties the slot.
void replace(Image** slot, Image* image)
{
    (void)gfx_image_free(*slot);
    *slot = image;
}

// A file of a folder, or null when the path does not fit or the file cannot be read.
Image* load_from(const char* folder, const char* file, int32_t kind)
{
    char path[VZ_PATH_SIZE];
    if (app_path_join(path, sizeof path, folder, file) != 0)
        return nullptr;
    int32_t n = int32_t(std::strlen(path));
    switch (kind) {
    case SKIN_LOAD_BMP:
        return gfx_image_load_bmp(path, n, IMAGE_BLIT_SOURCE);
    case SKIN_LOAD_JPEG:
        return gfx_image_load_jpeg(path, n, IMAGE_BLIT_SOURCE);
    default:
        return gfx_image_load(path, n, IMAGE_BLIT_SOURCE);
    }
}

// Any image format (the member pictures).
constexpr int32_t kLoadAny = 2;

void load_images_file(Image** slot, const char* file)
{
    // A path that does not fit leaves the old picture in place, while a file that cannot be read
    // empties the slot, because load_from then hands null to replace.
    char folder[VZ_PATH_SIZE];
    if (app_path_join(folder, sizeof folder, vz_get_resource_dir(),
                      app_get_screen_info()->image_root) != 0)
        return;
    replace(slot, load_from(folder, file, kLoadAny));
}

void load_slot(const SkinSlot& entry, const char* folder, int32_t screen_class)
{
    AppTheme* table = app_theme();
    // entry.slot is a pointer to a member of AppTheme, so one constant table can name the slots
    // and this line finds the actual one.
    Image** slot = &(table->*entry.slot);
    char name[64];
    char path[VZ_PATH_SIZE];
    if (skin_file_name(&entry, screen_class, name, sizeof name) != 0 ||
        app_path_join(path, sizeof path, folder, name) != 0)
        return;
    // Size and flag 0 ask for a horizontal strip: the piece keeps its own height and is repeated
    // to SKIN_STRIP_WIDTH.
    if (entry.kind == SKIN_STRIP)
        skin_load_strip(slot, path, 0, 0);
    else
        replace(slot, gfx_image_load_bmp(path, int32_t(std::strlen(path)), IMAGE_BLIT_SOURCE));
    if (!*slot)
        KV_TRACE(TRACE_APP, "skin %s: no bitmap", path);
    // The two check pictures are needed in a second form, as surfaces, read from the same file.
    // They lie outside the slot table, so skin_free releases them separately.
    if (slot == &table->page_check_on)
        table->page_check_on_surface = gfx_load_bmp(path);
    else if (slot == &table->page_check_off)
        table->page_check_off_surface = gfx_load_bmp(path);
}

// The three search-table pieces of class 4 for an orientation ("_cross" in landscape), the
// middle one stretched to the screen's width at its own height.
void load_search_table(int32_t screen_width, bool landscape)
{
    AppTheme* table = app_theme();
    const char* tail = landscape ? "_cross.bmp" : ".bmp";
    struct Piece {
        Image** slot;
        const char* stem;
    } const pieces[] = {
        {&table->search_bar_left, "search_table_background_left"},
        {&table->search_bar_middle, "search_table_background_middle"},
        {&table->search_bar_right, "search_table_background_right"},
    };
    for (const Piece& piece : pieces) {
        char name[64];
        if (app_path_join(name, sizeof name, piece.stem, tail) == 0)
            replace(piece.slot, skin_load_image(name, SKIN_LOAD_BMP));
    }
    // middle serves only to read the size: skin_scale_image frees that image and puts another in
    // the slot, so the pointer must not be used afterwards.
    Image* middle = table->search_bar_middle;
    Size size{};
    if (middle && gfx_image_get_size(middle, &size) == 0)
        skin_scale_image(&table->search_bar_middle, screen_width, size.height);
}

}  // namespace

int32_t skin_image_folder(char* buffer, size_t buffer_len)
{
    int32_t screen_class = app_get_screen_info()->screen_class;
    const ScreenClassSizes* sizes = app_screen_class_sizes(screen_class);
    const char* folder = sizes ? sizes->folder : "";
    if (int32_t rc = app_path_join(buffer, buffer_len, vz_get_resource_dir(), folder); rc != 0) {
        KV_TRACE(TRACE_APP, "skin: the image folder %s of class %d does not fit: %d", folder,
                 screen_class, rc);
        return rc;
    }
    return 0;
}

Image* skin_load_image(const char* file_name, int32_t kind)
{
    char folder[VZ_PATH_SIZE];
    if (skin_image_folder(folder, sizeof folder) != 0)
        return nullptr;
    // Any kind other than SKIN_LOAD_BMP is read as JPEG, so the any-format loading stays internal
    // to the member pictures. The caller owns the image returned.
    return load_from(folder, file_name, kind == SKIN_LOAD_BMP ? SKIN_LOAD_BMP : SKIN_LOAD_JPEG);
}

void skin_load_strip(Image** slot, const char* path, int32_t size, int32_t flag)
{
    // Emptied first, so that each failure below leaves null and not the former strip. The slot
    // must therefore hold an image or null on entry, never an uninitialised value.
    replace(slot, nullptr);
    Image* piece = gfx_image_load_bmp(path, int32_t(std::strlen(path)), IMAGE_BLIT_SOURCE);
    Size own{};
    if (!piece || gfx_image_get_size(piece, &own) != 0 || own.width <= 0 || own.height <= 0) {
        (void)gfx_image_free(piece);
        return;
    }
    // A nonzero flag tiles downwards to the given size, zero tiles across and ignores size. A 4x30
    // piece gives 4x200 for flag 1 and size 200, and SKIN_STRIP_WIDTH x 30 for flag 0.
    Size strip = flag ? Size{own.width, size} : Size{SKIN_STRIP_WIDTH, own.height};
    Image* tiled = gfx_image_create(strip, 32, IMAGE_BLIT_SOURCE | IMAGE_DRAWABLE);
    // A negative result means the tiling failed; the new image is dropped so that no partly
    // painted strip reaches the slot. The piece is freed either way.
    if (tiled && gfx_blit_tiled(tiled, piece, nullptr, nullptr, 255, 7) < 0) {
        (void)gfx_image_free(tiled);
        tiled = nullptr;
    }
    (void)gfx_image_free(piece);
    *slot = tiled;
}

void skin_scale_image(Image** slot, int32_t width, int32_t height)
{
    if (!*slot)
        return;
    // The scaled copy is made while the old image still exists, as arguments are evaluated before
    // replace runs and frees it. If scaling gives null the slot ends empty.
    replace(slot, gfx_image_scale(*slot, width, height));
}

void skin_load_vip_images()
{
    AppTheme* table = app_theme();
    load_images_file(&table->member_vip_photo, "vip.jpg");
    load_images_file(&table->member_photo, "member.png");
    load_images_file(&table->member_photo_frame, "photo_frame.png");
    load_images_file(&table->member_not_vip_badge, "is_not_vip.bmp");
}

void skin_load_vip_level(int32_t vip_type)
{
    AppTheme* table = app_theme();
    // The old badge goes before the range check, so a type without a badge shows none instead of
    // the previous member's.
    replace(&table->member_vip_badge, nullptr);
    if (vip_type < 0 || vip_type > 9) {
        KV_TRACE(TRACE_APP, "VIP type %d has no badge", vip_type);
        return;
    }
    char name[] = "vip_level0.bmp";
    // Index 9 is the digit in "vip_level0.bmp", so type 3 gives "vip_level3.bmp". One character is
    // replaced, which is why the range stops at 9.
    name[9] = char('0' + vip_type);
    load_images_file(&table->member_vip_badge, name);
}

void skin_load()
{
    // The member pictures come first because their folder is the same for every class; they load
    // even when class 0 ends the function below.
    skin_load_vip_images();
    int32_t screen_class = app_get_screen_info()->screen_class;
    if (screen_class == 0)
        return;
    // Without its folder every slot stays empty (the folder's trace says why).
    char folder[VZ_PATH_SIZE];
    if (skin_image_folder(folder, sizeof folder) != 0)
        return;
    size_t count = 0;
    const SkinSlot* slots = skin_slots(&count);
    for (size_t i = 0; i < count; ++i)
        load_slot(slots[i], folder, screen_class);
}

void skin_free()
{
    AppTheme* table = app_theme();
    size_t count = 0;
    const SkinSlot* slots = skin_slots(&count);
    for (size_t i = 0; i < count; ++i)
        replace(&(table->*slots[i].slot), nullptr);
    // These slots are filled outside load_slot, so they are listed by hand; a new slot loaded that
    // way has to be added here.
    Image** others[] = {&table->page_background,      &table->member_vip_photo,
                        &table->member_photo,         &table->member_photo_frame,
                        &table->member_not_vip_badge, &table->member_vip_badge};
    for (Image** slot : others)
        replace(slot, nullptr);
    (void)surface_free(table->page_check_on_surface);
    (void)surface_free(table->page_check_off_surface);
    table->page_check_on_surface = nullptr;
    table->page_check_off_surface = nullptr;
}

void app_load_page_background(const Size* size)
{
    AppTheme* table = app_theme();
    bool class4 = app_get_screen_info()->screen_class == 4;
    // Orientation comes from the size passed in, and the layout is told before the pictures load.
    // A background that cannot be read leaves the slot null, not the picture of the former
    // orientation.
    bool portrait = layout_is_portrait_screen(*size);
    (void)layout_set_orientation(portrait ? 1 : 0);
    replace(&table->page_background,
            skin_load_image(portrait ? "background.jpg" : "background_cross.jpg", SKIN_LOAD_JPEG));
    // The pieces are read from their files again at each call, so the middle one is stretched from
    // its original width and not from an earlier stretch.
    if (class4)
        load_search_table(size->width, !portrait);
}
