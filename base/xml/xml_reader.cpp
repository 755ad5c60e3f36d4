#include "base/xml/xml_reader.h"

#include "base/file/file.h"
#include "base/memory/pool.h"
#include "base/status.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "platform/vz_errno.h"

#include <expat.h>

#include <climits>
#include <cstring>

namespace {

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

char* held_text(XmlReader* reader)
{
    return reader->heap_text ? reader->heap_text : reader->inline_text;
}

// ---- The stack of element words -----------------------------------------------------------------

bool push_frame(XmlReader* reader, XmlFrame frame)
{
    if (reader->frame_count == reader->frame_capacity) {
        int32_t capacity = reader->frame_capacity == 0 ? 16 : reader->frame_capacity * 2;
        void* block = nullptr;
        if (ui_pool_alloc(sizeof(XmlFrame) * size_t(capacity), &block) != 0)
            return false;
        auto* frames = static_cast<XmlFrame*>(block);
        if (reader->frame_count > 0)
            std::memcpy(frames, reader->frames, sizeof(XmlFrame) * size_t(reader->frame_count));
        (void)ui_pool_free(reader->frames);
        reader->frames = frames;
        reader->frame_capacity = capacity;
    }
    reader->frames[reader->frame_count++] = frame;
    return true;
}

XmlFrame top_frame(const XmlReader* reader)
{
    return reader->frame_count > 0 ? reader->frames[reader->frame_count - 1] : XmlFrame{0, 0};
}

XmlFrame pop_frame(XmlReader* reader)
{
    XmlFrame frame = top_frame(reader);
    if (reader->frame_count > 0)
        --reader->frame_count;
    return frame;
}

// ---- Text ---------------------------------------------------------------------------------------

// Appends the separator (0 or 1 space) and the piece. Once a heap buffer exists it holds all
// later text. It grows to at least twice its size, so that a long text in many pieces is not
// copied over and over. When it cannot grow the piece is dropped and the held text stays.
void append_text(XmlReader* reader, const char* piece, size_t length, bool separator)
{
    size_t needed = reader->text_length + (separator ? 1 : 0) + length + 1;
    if (reader->heap_text == nullptr && needed <= XML_INLINE_TEXT) {
        // fits inline
    } else if (reader->heap_text == nullptr || needed > reader->heap_capacity) {
        size_t capacity = needed;
        if (reader->heap_text && reader->heap_capacity * 2 > capacity)
            capacity = reader->heap_capacity * 2;
        void* block = nullptr;
        if (ui_pool_alloc(capacity, &block) != 0) {
            KV_TRACE(TRACE_XML, "%s: no memory for %lu bytes of text; a piece is dropped",
                     reader->source, static_cast<unsigned long>(capacity));
            return;
        }
        auto* text = static_cast<char*>(block);
        std::memcpy(text, held_text(reader), reader->text_length);
        (void)ui_pool_free(reader->heap_text);
        reader->heap_text = text;
        reader->heap_capacity = capacity;
    }
    char* text = held_text(reader);
    if (separator)
        text[reader->text_length++] = ' ';
    std::memcpy(text + reader->text_length, piece, length);
    reader->text_length += length;
    text[reader->text_length] = '\0';
}

// ---- expat's handlers ---------------------------------------------------------------------------
// Once the reader has stopped the parse they do nothing: expat may still deliver what it had
// in hand, and no later call may name the wrong element.

// Ends the parse as a malformed document would end it.
void stop(XmlReader* reader, const char* why)
{
    KV_TRACE(TRACE_XML, "%s: %s at depth %d; parse stopped", reader->source, why, reader->depth);
    reader->stopped = 1;
    (void)XML_StopParser(static_cast<XML_Parser>(reader->parser), XML_FALSE);
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attributes)
{
    auto* reader = static_cast<XmlReader*>(data);
    if (reader->stopped)
        return;
    if (reader->depth + 1 >= XML_MAX_DEPTH) {
        stop(reader, "elements nested too deeply");
        return;
    }
    ++reader->depth;
    XmlFrame parent = top_frame(reader);
    XmlFrame frame{0, 0};
    const XmlHandlers* handlers = reader->handlers;
    if (handlers->element_start)
        handlers->element_start(reader->user, parent.id, parent.extra, reader->depth, name,
                                &frame.id, &frame.extra);
    if (!push_frame(reader, frame)) {
        stop(reader, "no memory for an element's words");
        return;
    }
    if (handlers->attribute)
        for (const XML_Char** a = attributes; a[0] != nullptr; a += 2)
            handlers->attribute(reader->user, frame.id, frame.extra, reader->depth, a[0], a[1]);
    // A new element's text is its own: what its parent held before it is dropped, and neither
    // the parent's CDATA nor a space pending from it carries over.
    reader->text_length = 0;
    reader->in_cdata = 0;
    reader->pending_space = 0;
    reader->state = XML_STATE_IN_ELEMENT;
}

void XMLCALL on_end(void* data, const XML_Char* name)
{
    auto* reader = static_cast<XmlReader*>(data);
    if (reader->stopped)
        return;
    XmlFrame frame = pop_frame(reader);
    const XmlHandlers* handlers = reader->handlers;
    if (reader->text_length > 0 && handlers->text) {
        char* text = held_text(reader);
        size_t length = reader->text_length;
        if (!reader->in_cdata)
            while (length > 0 && is_space(text[length - 1]))
                --length;
        if (length > 0) {
            text[length] = '\0';
            handlers->text(reader->user, frame.id, frame.extra, reader->depth, text);
        }
    }
    reader->text_length = 0;
    if (handlers->element_end)
        handlers->element_end(reader->user, frame.id, frame.extra, reader->depth, name);
    reader->state = XML_STATE_AFTER_END;
    --reader->depth;
    reader->in_cdata = 0;
    reader->pending_space = 0;
}

void XMLCALL on_text(void* data, const XML_Char* piece, int length)
{
    auto* reader = static_cast<XmlReader*>(data);
    if (reader->stopped)
        return;
    bool in_element = reader->state == XML_STATE_IN_ELEMENT && !reader->in_cdata;
    if (!in_element && reader->state != XML_STATE_IN_CDATA)
        return;
    if (length <= 0)
        return;
    size_t begin = 0;
    size_t end = size_t(length);
    if (reader->state == XML_STATE_IN_CDATA) {
        append_text(reader, piece, end, false);
        return;
    }
    while (begin < end && is_space(piece[begin]))
        ++begin;
    while (end > begin && is_space(piece[end - 1]))
        --end;
    if (begin == end)
        return;
    // The flag says whether the last kept piece ended in whitespace: "x &lt;&gt;" arrives as
    // "x ", "<", ">" and reads "x <>".
    bool separator = begin > 0 || reader->pending_space;
    reader->pending_space = end < size_t(length) ? 1 : 0;
    append_text(reader, piece + begin, end - begin, separator && reader->text_length > 0);
}

void XMLCALL on_cdata_start(void* data)
{
    auto* reader = static_cast<XmlReader*>(data);
    if (reader->stopped)
        return;
    reader->state = XML_STATE_IN_CDATA;
    reader->in_cdata = 1;
    reader->text_length = 0;
}

void XMLCALL on_cdata_end(void* data)
{
    auto* reader = static_cast<XmlReader*>(data);
    if (!reader->stopped)
        reader->state = XML_STATE_IN_ELEMENT;
}

// ---- Parse runs ---------------------------------------------------------------------------------

// One parse run: the parser with the reader's handlers installed.
struct ParseRun {
    XmlReader* reader;
    XML_Parser parser;
};

bool begin_run(ParseRun* run, XmlReader* reader, const char* source, void* user,
               const XmlHandlers* handlers)
{
    reader->depth = -1;
    reader->state = XML_STATE_NONE;
    reader->in_cdata = 0;
    reader->pending_space = 0;
    reader->text_length = 0;
    reader->frame_count = 0;
    reader->user = user;
    reader->handlers = handlers;
    reader->source = source;
    reader->stopped = 0;
    run->reader = reader;
    run->parser = XML_ParserCreate(nullptr);
    reader->parser = run->parser;
    if (!run->parser) {
        KV_TRACE(TRACE_XML, "%s: no parser", source);
        return false;
    }
    XML_SetUserData(run->parser, reader);
    XML_SetElementHandler(run->parser, on_start, on_end);
    XML_SetCharacterDataHandler(run->parser, on_text);
    XML_SetCdataSectionHandler(run->parser, on_cdata_start, on_cdata_end);
    return true;
}

void end_run(ParseRun* run)
{
    XML_ParserFree(run->parser);
    run->reader->parser = nullptr;
    run->reader->handlers = nullptr;
    run->reader->user = nullptr;
}

// Hands one piece of input to expat; false once the parse has stopped (an error, or the reader
// stopped it because its stack could not follow).
bool feed(ParseRun* run, const char* data, size_t length, bool final)
{
    // expat takes an int length: a larger block goes in parts, only the last marked final.
    while (length > size_t(INT_MAX)) {
        if (!feed(run, data, size_t(INT_MAX), false))
            return false;
        data += INT_MAX;
        length -= size_t(INT_MAX);
    }
    if (XML_Parse(run->parser, data, int(length), final ? 1 : 0) == XML_STATUS_OK)
        return true;
    XmlReader* reader = run->reader;
    if (!reader->stopped)
        KV_TRACE(TRACE_XML, "%s: line %lu column %lu: %s", reader->source,
                 static_cast<unsigned long>(XML_GetCurrentLineNumber(run->parser)),
                 static_cast<unsigned long>(XML_GetCurrentColumnNumber(run->parser)),
                 XML_ErrorString(XML_GetErrorCode(run->parser)));
    return false;
}

}  // namespace

XmlReader* xml_reader_create()
{
    XmlReader* reader = nullptr;
    if (ui_pool_new(&reader) != 0)
        return nullptr;
    reader->depth = -1;
    return reader;
}

int32_t xml_reader_free(XmlReader* reader)
{
    if (!reader)
        return 0;
    (void)ui_pool_free(reader->frames);
    (void)ui_pool_free(reader->heap_text);
    (void)ui_pool_free(reader);
    return 0;
}

int32_t xml_parse_buffer(XmlReader* reader, const char* text, size_t length, void* user,
                         const XmlHandlers* handlers)
{
    if (!reader || !text || !handlers)
        return 1;
    ParseRun run;
    if (!begin_run(&run, reader, "(memory)", user, handlers))
        return 1;
    (void)feed(&run, text, length, true);
    end_run(&run);
    return 0;
}

int32_t xml_parse_file(XmlReader* reader, const char* path, void* user, const XmlHandlers* handlers)
{
    if (!reader || !path || !handlers)
        return 1;
    ParseRun run;
    if (!begin_run(&run, reader, path, user, handlers))
        return 1;
    // The file layer's open creates a missing file; a page that is not there must stay so.
    VzFile file = VZ_INVALID_FILE;
    int32_t rc = vz_check_file_exist(path) == 1 ? vz_open_file(path, 0, &file) : VZ_WIN_FILE_NOT_FOUND;
    if (rc != VZ_OK) {
        KV_TRACE(TRACE_XML, "%s: cannot open: %s", path, status_name(rc));
        end_run(&run);
        return 0;
    }
    char chunk[XML_FILE_CHUNK];
    for (;;) {
        size_t count = 0;
        std::memset(chunk, 0, sizeof chunk);
        rc = vz_read_file(file, chunk, sizeof chunk, &count);
        if (rc != VZ_OK) {
            KV_TRACE(TRACE_XML, "%s: read failed: %s", path, status_name(rc));
            break;
        }
        bool final = count < sizeof chunk;
        if (!feed(&run, chunk, count, final) || final)
            break;
    }
    (void)vz_close_file(file);
    end_run(&run);
    return 0;
}
