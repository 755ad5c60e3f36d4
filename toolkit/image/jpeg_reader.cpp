// The JPEG reader over libjpeg-turbo. The library reports errors by calling error_exit, which
// here long-jumps back to jpeg_decode's return point instead of ending the process; nothing
// between that point and the library holds anything with a destructor, and everything the
// error path must release sits in the caller's JpegRead record. A warning about corrupt data
// (a premature end, a bad code, stray bytes) is taken as an error too: a damaged picture gives
// null rather than a half-grey one.
#include "toolkit/image/image_source.h"

#include "toolkit/image/image_file.h"

#include "base/memory/pool.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jerror.h>
#include <jpeglib.h>

namespace {

constexpr size_t kBlock = 4096;

struct JpegError {
    jpeg_error_mgr pub;  // first: the library sees a jpeg_error_mgr
    jmp_buf jump;
    ImageSource* source;
};

struct JpegSource {
    jpeg_source_mgr pub;  // first: the library sees a jpeg_source_mgr
    ImageSource* source;
    JOCTET buffer[kBlock];
};

struct JpegRead {
    jpeg_decompress_struct cinfo;
    JpegError error;
    JpegSource input;
    Surface* surface;  // taken inside jpeg_decode; the caller frees it on failure
};

[[noreturn]] void jpeg_fail(j_common_ptr cinfo)
{
    auto* e = reinterpret_cast<JpegError*>(cinfo->err);
    char message[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, message);
    image_trace(e->source, "%s", message);
    longjmp(e->jump, 1);
}

// Level -1 is a warning about the data; higher levels are trace messages.
void jpeg_message(j_common_ptr cinfo, int level)
{
    if (level < 0)
        jpeg_fail(cinfo);
}

// The block read of the source: up to `size` bytes; 0 at the end or when the read failed.
size_t jpeg_file_read(ImageSource* source, JOCTET* buffer, size_t size)
{
    return source->ops->read(source, buffer, size);
}

void source_init(j_decompress_ptr) {}

boolean source_fill(j_decompress_ptr cinfo)
{
    auto* in = reinterpret_cast<JpegSource*>(cinfo->src);
    size_t n = jpeg_file_read(in->source, in->buffer, kBlock);
    if (n == 0)
        ERREXIT(cinfo, JERR_INPUT_EOF);
    in->pub.next_input_byte = in->buffer;
    in->pub.bytes_in_buffer = n;
    return TRUE;
}

void source_skip(j_decompress_ptr cinfo, long count)
{
    if (count <= 0)
        return;
    jpeg_source_mgr* src = cinfo->src;
    while (size_t(count) > src->bytes_in_buffer) {
        count -= long(src->bytes_in_buffer);
        (void)source_fill(cinfo);
    }
    src->next_input_byte += count;
    src->bytes_in_buffer -= size_t(count);
}

void source_term(j_decompress_ptr) {}

bool jpeg_decode(JpegRead* r)
{
    if (setjmp(r->error.jump))
        return false;
    j_decompress_ptr cinfo = &r->cinfo;
    jpeg_create_decompress(cinfo);
    cinfo->src = &r->input.pub;
    jpeg_read_header(cinfo, TRUE);
    if (!image_size_acceptable(r->error.source, cinfo->image_width, cinfo->image_height)) {
        image_trace(r->error.source, "size %u x %u refused", unsigned(cinfo->image_width),
                    unsigned(cinfo->image_height));
        return false;
    }
    // Bytes B, G, R straight from the library; grey pictures come out as three equal bytes.
    cinfo->out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(cinfo);
    if (cinfo->output_components != 3 ||
        !image_size_acceptable(r->error.source, cinfo->output_width, cinfo->output_height))
        return false;
    r->surface = surface_alloc(int32_t(cinfo->output_width), int32_t(cinfo->output_height), 24,
                               PIXEL_XRGB8888);
    if (!r->surface) {
        image_trace(r->error.source, "not enough memory");
        return false;
    }
    while (cinfo->output_scanline < cinfo->output_height) {
        JSAMPROW row = surface_pixel_address(r->surface, 0, int32_t(cinfo->output_scanline));
        if (jpeg_read_scanlines(cinfo, &row, 1) != 1)
            return false;
    }
    jpeg_finish_decompress(cinfo);
    return true;
}

}  // namespace

Surface* gfx_read_jpeg(ImageSource* source)
{
    // About 5 KB with the input block: from the pool rather than the stack.
    void* block = nullptr;
    if (ui_pool_alloc(sizeof(JpegRead), &block) != VZ_OK)
        return nullptr;
    std::memset(block, 0, sizeof(JpegRead));
    auto* r = static_cast<JpegRead*>(block);
    r->cinfo.err = jpeg_std_error(&r->error.pub);
    r->error.pub.error_exit = jpeg_fail;
    r->error.pub.emit_message = jpeg_message;
    r->error.source = source;
    r->input.source = source;
    r->input.pub.init_source = source_init;
    r->input.pub.fill_input_buffer = source_fill;
    r->input.pub.skip_input_data = source_skip;
    r->input.pub.resync_to_restart = jpeg_resync_to_restart;
    r->input.pub.term_source = source_term;
    bool ok = jpeg_decode(r);
    jpeg_destroy_decompress(&r->cinfo);
    Surface* surface = r->surface;
    (void)ui_pool_free(r);
    if (!ok) {
        if (surface)
            (void)surface_free(surface);
        return nullptr;
    }
    return surface;
}
