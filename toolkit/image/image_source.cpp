/*
 * Feeds encoded picture bytes to the format readers through a table of operations, so that a
 * reader works the same over an open file or a block in memory. A path goes through load_with,
 * which opens the file, sets the pixel budget, runs one reader and closes the file; a memory block
 * goes straight to gfx_read_image. That function picks a reader from the first two bytes. The
 * ImageSource carries the shared state: the operations, the file handle or memory position, the
 * budget and the name used in traces.
 */
#include "toolkit/image/image_source.h"

#include "toolkit/image/image_file.h"

#include "base/status.h"
#include "base/text/format.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "platform/vz_errno.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

namespace {

// ---- File sources -------------------------------------------------------------------------------

size_t file_read(ImageSource* source, void* buffer, size_t n)
{
    size_t total = 0;
    // One call may deliver less than asked, so the loop continues until n bytes, an error or a
    // zero count. Bytes read before an error still count in the result.
    while (total < n) {
        size_t count = 0;
        if (vz_read_file(source->file, static_cast<uint8_t*>(buffer) + total, n - total, &count) !=
                VZ_OK ||
            count == 0)
            break;
        total += count;
    }
    return total;
}

bool file_seek(ImageSource* source, uint64_t offset)
{
    return vz_seek_file(source->file, offset) == VZ_OK;
}

uint64_t file_size(ImageSource* source)
{
    uint64_t size = 0;
    return vz_get_file_size(source->file, &size) == VZ_OK ? size : 0;
}

void file_close(ImageSource* source)
{
    (void)vz_close_file(source->file);
    source->file = VZ_INVALID_FILE;
}

const ImageSourceOps kFileSource = {
    file_read,   // read: through vz_read_file until n bytes or the end
    file_seek,   // seek: vz_seek_file
    file_size,   // size: vz_get_file_size
    file_close,  // close: vz_close_file
};

// ---- Memory sources -----------------------------------------------------------------------------

size_t memory_read(ImageSource* source, void* buffer, size_t n)
{
    // Clamping the position keeps this unsigned subtraction from wrapping after a seek past the
    // end: length 10 and position 15 leave 0, position 8 leaves 2.
    uint64_t left = source->length - std::min(source->position, source->length);
    size_t count = size_t(std::min<uint64_t>(n, left));
    if (count > 0)
        std::memcpy(buffer, source->data + source->position, count);
    source->position += count;
    return count;
}

bool memory_seek(ImageSource* source, uint64_t offset)
{
    source->position = offset;  // past the end: later reads give 0 bytes, as a file's would
    return true;
}

uint64_t memory_size(ImageSource* source)
{
    return source->length;
}

void memory_close(ImageSource*) {}

const ImageSourceOps kMemorySource = {
    memory_read,   // read: copies from the block
    memory_seek,   // seek: moves the position
    memory_size,   // size: the block's length
    memory_close,  // close: nothing to release
};

Surface* load_with(const char* path, Surface* (*reader)(ImageSource*),
                   int64_t max_pixels = IMAGE_MAX_PIXELS)
{
    if (!path)
        return nullptr;
    ImageSource source;
    if (image_source_open_file(&source, path) != VZ_OK)
        return nullptr;
    // Set after opening, because image_source_open_file resets the whole record, budget included.
    source.max_pixels = max_pixels;
    Surface* surface = reader(&source);
    // The readers leave the source open whether they succeed or fail, so this one close serves
    // both.
    source.ops->close(&source);
    return surface;
}

}  // namespace

int32_t image_source_open_file(ImageSource* source, const char* path)
{
    *source = ImageSource{&kFileSource, path, VZ_INVALID_FILE, nullptr, 0, 0, IMAGE_MAX_PIXELS};
    // The file layer's open creates a missing file; a picture that is not there must stay so.
    if (vz_check_file_exist(path) != 1) {
        // image_trace reads source->name, so the record has to be filled before this point.
        image_trace(source, "no such file");
        return VZ_WIN_FILE_NOT_FOUND;
    }
    int32_t rc = vz_open_file(path, 0, &source->file);
    if (rc != VZ_OK)
        image_trace(source, "cannot open: %s", status_name(rc));
    return rc;
}

void image_source_over_memory(ImageSource* source, const void* data, size_t n)
{
    *source = ImageSource{
        &kMemorySource, "(memory)", VZ_INVALID_FILE, static_cast<const uint8_t*>(data), n, 0,
        IMAGE_MAX_PIXELS};
}

bool image_source_read_all(ImageSource* source, void* buffer, size_t n)
{
    return source->ops->read(source, buffer, n) == n;
}

bool image_size_acceptable(const ImageSource* source, int64_t width, int64_t height)
{
    // The side limits are tested first, so the product here is at most 8192 * 8192 and cannot
    // overflow. 8192 x 2048 just meets the default budget of 16777216; 8192 x 2049 is refused. A
    // larger max_pixels does not lift that cap.
    bool fits = width > 0 && height > 0 && width <= IMAGE_MAX_SIDE && height <= IMAGE_MAX_SIDE &&
                width * height <= std::min(source->max_pixels, IMAGE_MAX_PIXELS);
    // Only a passed budget is traced here: 9000 x 10 fails on its side alone and leaves no trace
    // from this function.
    if (!fits && width > 0 && height > 0 && width * height > source->max_pixels)
        image_trace(source, "%d x %d pixels pass the budget of %d", int32_t(width),
                    int32_t(height), int32_t(source->max_pixels));
    return fits;
}

void image_trace(const ImageSource* source, const char* format, ...)
{
    if (!trace_enabled(TRACE_IMAGE))
        return;
    char message[256];
    va_list args;
    va_start(args, format);
    string_vformat(message, sizeof message, format, args);
    va_end(args);
    // The finished message goes in as an argument, so a percent sign in it is not formatted again.
    trace_write(TRACE_IMAGE, "%s: %s", source->name, message);
}

Surface* gfx_read_image(ImageSource* source)
{
    uint8_t magic[2];
    // The readers expect the start of the file, hence the seek back over the two bytes just read.
    if (!image_source_read_all(source, magic, sizeof magic) || !source->ops->seek(source, 0))
        return nullptr;
    if (magic[0] == 'B' && magic[1] == 'M')
        return gfx_read_bmp(source);
    if (magic[0] == 0x89 && magic[1] == 'P')
        return gfx_read_png(source);
    if (magic[0] == 0xFF && magic[1] == 0xD8)
        return gfx_read_jpeg(source);
    image_trace(source, "not a BMP, PNG or JPEG file");
    return nullptr;
}

Surface* gfx_load_image(const char* path)
{
    return load_with(path, gfx_read_image);
}

Surface* gfx_load_image_within(const char* path, int64_t max_pixels)
{
    return load_with(path, gfx_read_image, max_pixels);
}

Surface* gfx_load_bmp(const char* path)
{
    return load_with(path, gfx_read_bmp);
}

Surface* gfx_load_png(const char* path)
{
    return load_with(path, gfx_read_png);
}

Surface* gfx_load_jpeg(const char* path)
{
    return load_with(path, gfx_read_jpeg);
}

Surface* gfx_decode_image(const void* data, size_t n)
{
    if (!data)
        return nullptr;
    // Lives only for this call and is never closed, since a memory source holds nothing to
    // release.
    ImageSource source;
    image_source_over_memory(&source, data, n);
    return gfx_read_image(&source);
}
