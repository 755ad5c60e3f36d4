// Where the bytes of an image come from, as the readers see them: the platform file layer, or a
// block in memory. One const table of operations per kind.
#pragma once

#include "base/file/file.h"
#include "toolkit/gfx/surface.h"

#include <cstddef>
#include <cstdint>

struct ImageSource;

struct ImageSourceOps {
    // Reads up to n bytes at the position; the count read, fewer only at the end of the data or
    // when the read failed.
    size_t (*read)(ImageSource* source, void* buffer, size_t n);
    // Sets the position from the start; false when it cannot.
    bool (*seek)(ImageSource* source, uint64_t offset);
    // Bytes in all (0 when unknown).
    uint64_t (*size)(ImageSource* source);
    // Releases what opening took.
    void (*close)(ImageSource* source);
};

struct ImageSource {
    const ImageSourceOps* ops;  // the kind
    const char* name;           // for traces: the path, or "(memory)"
    VzFile file;                // file sources: the open file
    const uint8_t* data;        // memory sources: the bytes
    uint64_t length;            // memory sources: their count
    uint64_t position;          // memory sources: the next byte
    int64_t max_pixels;         // the most pixels the picture may have (IMAGE_MAX_PIXELS or less)
};

// Opens a file source; VZ_OK, 2 for a missing file (which is not created), or the file layer's
// error. path must outlive the source.
[[nodiscard]] int32_t image_source_open_file(ImageSource* source, const char* path);
// A memory source over n bytes, which must outlive it.
void image_source_over_memory(ImageSource* source, const void* data, size_t n);
// Reads exactly n bytes; false when fewer came.
bool image_source_read_all(ImageSource* source, void* buffer, size_t n);

// The readers, each from the source's current position (the start of the file). Null on any
// failure, with everything they took released; the source stays open.
Surface* gfx_read_image(ImageSource* source);
Surface* gfx_read_bmp(ImageSource* source);
Surface* gfx_read_png(ImageSource* source);
Surface* gfx_read_jpeg(ImageSource* source);

// Checks a picture's size against the limits of image_file.h and the source's max_pixels before
// anything is allocated.
bool image_size_acceptable(const ImageSource* source, int64_t width, int64_t height);
// Traces why a source was refused, "<name>: <message>", under the trace module "image"
// (KV_TRACE=image); nothing is formatted while the module is off.
void image_trace(const ImageSource* source, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
