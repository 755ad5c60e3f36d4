// The layout check of the tests: while a LayoutRecorder lives, every text the renderer draws
// into the screen's back buffer is recorded (toolkit/text/text_record.h) with the widget whose
// paint drew it (ui_widget_painting), and layout_check reports what a person would see wrong:
//
//   outside   a line of the text (its cell: the advances across, the line height down) is not
//             inside the rectangle of the widget that drew it;
//   overlap   the visible parts of texts of two different widgets overlap: each line's cell
//             within its clip, across only as far as its glyphs still show on the screen;
//   cut       a glyph is cut or left out by the clip, unless the text ends in a whole ellipsis
//             ("…" or "...") that shows; or a label draws its text from past its start (a
//             marquee's step) without an ellipsis before it;
//   missing   the face has no glyph for a character (its missing-glyph box is drawn);
//   contrast  the contrast (WCAG 2 relative luminance) between the text's colour and the pixels
//             under its glyphs, before it was drawn, is below 4.5:1 (the median over the pixels
//             the glyphs cover at least half);
//   clipped   a picture (a blit, or a whole tiled blit; toolkit/image/blit_record.h) drawn into
//             the screen is cut by the clip of its canvas: a pixel of it that would show (alpha
//             at least half where the blend reads it) falls outside, and differs from the pixel
//             the clip keeps nearest to it (a flat background going on beyond the edge loses
//             nothing). A picture that covers its whole canvas (a background) counts only where
//             the widget that drew it is itself cut by its parent's clip; a tiled picture whose
//             area ends inside a tile is not a cut;
//   covered   a line of a text that still shows is partly painted over (a glyph pixel no longer
//             holds what the text left there) by something other than a window painted after
//             the text's own (a dialog or a box over a page hides what it hides): a row over the
//             header above it, a sibling drawn across it; a popup's label partly under another
//             popup (a sub-menu over its parent) counts too;
//   elided    a text ends its visible part in an ellipsis where a fixed text (set_fixed_texts:
//             the application's own words) is cut: "3.任务详细信…" of "任务详细信息".
//
// A text painted over afterwards (a dialog over the page, the same widget painted again) is left
// out of every finding: a line of it counts as showing while at least half of its glyph pixels
// keep what the text left there (a picture painted over is still reported). Texts and pictures
// drawn elsewhere (a scratch picture) are not recorded, nor those of a native window's own
// surface unless add_surface names it (the caller then copies its pixels onto the screen where
// the host window shows them before check). One finding per kind, widget and text. UI thread.
#pragma once

#include "toolkit/gfx/rect.h"
#include "toolkit/gfx/surface.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct Widget;
struct Window;
struct TextRecordText;
struct TextRecordGlyph;
struct TextRecordLine;
struct BlitRecordPicture;

inline constexpr double LAYOUT_MIN_CONTRAST = 4.5;

enum class LayoutKind { outside, overlap, cut, missing, contrast, clipped, covered, elided };

struct LayoutFinding {
    LayoutKind kind;
    std::string text;    // UTF-8; an overlap names both texts: "first / second"; a clipped
                         // picture is "picture WxH"
    std::string widget;  // the widget that drew it: "type#id" (both for an overlap)
    Rect box;            // screen coordinates: the text's cells (the overlap itself)
    double contrast;     // the median contrast (contrast findings), else 0
};

// One recorded text, in screen coordinates.
struct LayoutText {
    struct Ink {
        int32_t x;
        int32_t y;
        int32_t line;    // index into lines
        uint32_t value;  // the pixel as the text left it (surface layout)
    };
    std::string text;             // UTF-8
    const Widget* widget;         // null when drawn outside a widget's paint
    uint32_t serial;              // the widget's
    std::string widget_name;      // "type#id"
    Rect widget_rect;             // the widget on the screen
    Rect clip;
    uint32_t colour;
    std::vector<Rect> lines;      // each line's cell, not clipped
    std::vector<Ink> ink;         // pixels the glyphs cover at least half, inside the clip
    std::vector<uint64_t> touched;  // every pixel the glyphs change, inside the clip (x << 32 | y)
    std::vector<double> contrasts;  // per such pixel, against what lay under it
    bool cut;
    bool missing;
    bool ellipsis_shown;          // the text ends in an ellipsis drawn whole
    bool cut_start;               // a label's text drawn from past its start without an ellipsis
};

// One recorded picture that its canvas cuts, in screen coordinates.
struct LayoutPicture {
    const Widget* widget;     // null when drawn outside a widget's paint
    uint32_t serial;
    std::string widget_name;
    Rect picture;             // where its pixels go, not clipped
    Rect clip;
};

class LayoutRecorder {
public:
    // Records the texts drawn into screen (or into views of its pixels) from now on.
    explicit LayoutRecorder(const Surface* screen);
    ~LayoutRecorder();
    LayoutRecorder(const LayoutRecorder&) = delete;
    LayoutRecorder& operator=(const LayoutRecorder&) = delete;

    // Forgets what was recorded (before a page is painted afresh) and the surfaces add_surface
    // named.
    void clear()
    {
        texts_.clear();
        pictures_.clear();
        surfaces_.clear();
    }
    // Records the texts drawn into surface too, as if at (x, y) of the screen: a native window's
    // canvas, whose pixels the caller copies there (its key colour left out) before check.
    void add_surface(const Surface* surface, int32_t x, int32_t y);
    // The fixed texts (UTF-8) whose cut by an ellipsis is a finding (elided); none by default.
    void set_fixed_texts(std::vector<std::string> texts) { fixed_ = std::move(texts); }
    const std::vector<LayoutText>& texts() const { return texts_; }
    // The findings against the screen as it is now.
    std::vector<LayoutFinding> check() const;

    // The observer's calls (toolkit/text/text_record.h).
    void on_begin(const TextRecordText* text);
    void on_glyph(const TextRecordGlyph* glyph);
    void on_line(const TextRecordLine* line);
    void on_end();
    void on_picture(const BlitRecordPicture* picture);

private:
    // Where a view of the screen's pixels (or a surface add_surface named) lies on the screen;
    // false for another surface.
    bool screen_offset(const Surface* s, int32_t* dx, int32_t* dy) const;
    // Whether a visible text's line is partly painted over by something other than a window
    // painted after the text's own.
    bool covered(const LayoutText& t, const std::vector<bool>& kept,
                 const std::vector<const Window*>& painted) const;
    // Whether the text's visible end is an ellipsis that cuts a fixed text.
    bool elided(const LayoutText& t) const;

    struct Placed {
        const Surface* surface;
        int32_t x;
        int32_t y;
    };
    const Surface* screen_;
    std::vector<Placed> surfaces_;
    std::vector<std::string> fixed_;
    std::vector<LayoutText> texts_;
    std::vector<LayoutPicture> pictures_;
    // The text being drawn: its surface, where that lies on the screen, its units.
    bool active_ = false;
    const Surface* surface_ = nullptr;
    int32_t dx_ = 0;
    int32_t dy_ = 0;
    std::vector<uint16_t> units_;
    std::vector<uint16_t> reached_;  // the codes of the glyphs reached, in order
    std::vector<bool> whole_;        // whether each showed whole
    int32_t skipped_ = 0;
};

const char* layout_kind_name(LayoutKind kind);
// The WCAG 2 contrast ratio of two colours 0xAARRGGBB (alpha ignored), 1 to 21.
double layout_contrast(uint32_t a, uint32_t b);
// "kind<TAB>text" for a finding list.
std::string layout_finding_key(const LayoutFinding& finding);
// A finding for people: kind, widget, box, text (and the contrast).
std::string layout_finding_text(const LayoutFinding& finding);
