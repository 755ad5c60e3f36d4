// XML reader: turns a document into calls on four caller-supplied handlers (element start, one
// call per attribute, element end, the element's text), parsed by expat. On top of expat it
// keeps a stack of words the caller chooses per element, so that every call names the element
// it belongs to and its parent; it trims and joins the character data that expat delivers in
// pieces; and it keeps CDATA sections verbatim. The page view reads portal pages from files
// with it; the offline-service client parses replies held in memory.
//
// Text rules, per element:
//   - Text counts only between the element's start tag (or the end of a CDATA section in it)
//     and its first child: text before a child element is dropped when the child starts, and
//     text after a child element's end, or after a CDATA section, is never reported.
//   - Outside CDATA each piece of character data is trimmed of space, tab, CR and LF at both
//     ends; a piece that becomes empty is dropped. Two kept pieces are joined by one space when
//     whitespace was cut between them. A CDATA section replaces the text held before it and is
//     kept byte for byte.
//   - The text handler runs once, at the element's end, when text remains after trimming the
//     end once more; then the element-end handler runs.
// The text is held inline while it needs at most XML_INLINE_TEXT bytes with its terminator and
// in a heap buffer from then on (kept for the reader's life).
//
// Safety: nesting deeper than XML_MAX_DEPTH, or a stack that cannot grow, stops the parse as a
// malformed document does (the open elements get no end call), so that no end call ever names
// the wrong element. A missing file is not created.
//
// Threads: a reader serves one thread and one parse at a time; handlers run on the calling
// thread, inside the parse call. Records come from the UI pool.
#pragma once

#include <cstddef>
#include <cstdint>

// Text bytes held inline, terminator included; longer texts move to the heap buffer.
inline constexpr size_t XML_INLINE_TEXT = 256;
// Deepest element the reader follows (the root is at depth 0).
inline constexpr int32_t XML_MAX_DEPTH = 256;
// File input is read and parsed in chunks of this size.
inline constexpr size_t XML_FILE_CHUNK = 1024;

// The caller's handlers; any slot may be null. Names, values and texts are the NUL-terminated
// UTF-8 strings expat delivers (expat converts documents declared in another encoding it knows).
// `user` is the user data given to the parse call. An element's two words are what its
// element-start handler wrote; 0, 0 stand for the root's parent.
struct XmlHandlers {
    // Element start: the parent's words, the new element's depth (root 0) and name; the handler
    // writes the new element's words into *id and *extra (both preset to 0).
    void (*element_start)(void* user, uintptr_t parent_id, uintptr_t parent_extra, int32_t depth,
                          const char* name, uintptr_t* id, uintptr_t* extra);
    // Element end, after its text call.
    void (*element_end)(void* user, uintptr_t id, uintptr_t extra, int32_t depth, const char* name);
    // One call per attribute, in document order, right after the element's start.
    void (*attribute)(void* user, uintptr_t id, uintptr_t extra, int32_t depth, const char* name,
                      const char* value);
    // The element's text (non-empty), at its end.
    void (*text)(void* user, uintptr_t id, uintptr_t extra, int32_t depth, const char* text);
};

// What the reader is doing with the character data it is given.
enum XmlTextState : int32_t {
    XML_STATE_NONE = 0,         // nothing seen yet
    XML_STATE_AFTER_END = 1,    // just after an element's end: text is dropped
    XML_STATE_IN_ELEMENT = 2,   // after a start tag, or after a CDATA section closed
    XML_STATE_IN_CDATA = 3,     // inside a CDATA section: text kept verbatim
};

// The words of one open element.
struct XmlFrame {
    uintptr_t id;
    uintptr_t extra;
};

struct XmlReader {
    int32_t depth;                       // innermost open element; -1 before the root
    char inline_text[XML_INLINE_TEXT];   // the text while it fits, with its terminator
    char* heap_text;                     // pool buffer once the text outgrew the inline area
    size_t text_length;                  // bytes of text held, terminator not counted
    size_t heap_capacity;                // bytes of heap_text
    int32_t state;                       // XmlTextState
    int32_t in_cdata;                    // 1 from a CDATA section's start to its element's end
    int32_t pending_space;               // 1 once a kept piece ended in whitespace
    XmlFrame* frames;                    // the two words of each open element (pool), by depth
    int32_t frame_count;                 // open elements on the stack
    int32_t frame_capacity;              // room in frames
    void* user;                          // handed to every handler
    const XmlHandlers* handlers;         // the current parse's handlers, or null
    const char* source;                  // the path, or "(memory)", for the trace
    void* parser;                        // the current parse's expat parser, or null
    int32_t stopped;                     // 1 once the reader stopped the parse itself
};

// A zeroed reader with empty stacks; null when memory is short.
XmlReader* xml_reader_create();
// Frees the stacks, the heap text and the reader (null ignored). Returns 0.
int32_t xml_reader_free(XmlReader* reader);

// Parse calls. Both reset the reader's depth, state, text and stacks first, then run expat over
// the input with the handlers. They return 1 when the reader, the input or the handler table is
// null, or when no expat parser can be made (no handler runs then); otherwise 0, whatever the
// document held: a malformed document simply stops the calls where expat stopped (the reason is
// traced under the module "xml").
//
// A file (a phone path, through the file layer) is read in XML_FILE_CHUNK-byte chunks, each
// handed to expat as it arrives, the one read short of a full chunk marked final (so a file of
// whole chunks ends with an empty final chunk). A file that is missing or cannot be read runs no
// handler.
[[nodiscard]] int32_t xml_parse_file(XmlReader* reader, const char* path, void* user,
                       const XmlHandlers* handlers);
// A document held in memory, handed to expat at once and marked final.
[[nodiscard]] int32_t xml_parse_buffer(XmlReader* reader, const char* text, size_t length, void* user,
                         const XmlHandlers* handlers);
