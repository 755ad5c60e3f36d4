// Measuring and drawing text with the probed face: widths against HarfBuzz's hb-shape over the
// same font file at the same size, cell heights, alignment and vertical centring, wrapped
// blocks against the same lines drawn one by one, underline, bold, clipping, alpha and layouts,
// refusals, the font and glyph caches; and a golden sheet of the labels the application draws.
#include "toolkit/text/font.h"
#include "toolkit/text/font_face.h"
#include "toolkit/text/text_renderer.h"
#include "toolkit/toolkit_status.h"

#include "tests/toolkit/support/golden.h"
#include "tests/toolkit/support/programs.h"
#include "tests/toolkit/support/gbk.h"
#include "tests/toolkit/support/surfaces.h"

#include "base/memory/pool.h"
#include "base/text/codepage.h"
#include "toolkit/gfx/draw.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr uint32_t kWhite = 0xFFFFFFFF;
constexpr uint32_t kInk = 0xFF000000;

// A font description, its handle and a style over it.
struct Style {
    FontDesc desc{};
    FontHandle* handle = nullptr;
    TextStyle* style = nullptr;

    explicit Style(int32_t height, int32_t bold = 0, int32_t format = TEXT_ALIGN_LEFT,
                   uint32_t colour = kInk, const char* key = "xfont")
    {
        desc.bold = bold;
        desc.size = desc.height = height;
        desc.key = key;
        handle = font_handle_create(&desc);
        style = font_style_create(handle, colour, 0xFFFFFFFF, 0, format, 0);
    }
    ~Style()
    {
        (void)ui_pool_free(style);
        font_handle_free(handle);
    }
    Style(const Style&) = delete;
    Style& operator=(const Style&) = delete;
    FontDesc* live() { return handle->desc; }
};

SurfacePtr white(int32_t w, int32_t h, int32_t bpp = 32, int32_t layout = PIXEL_ARGB8888)
{
    SurfacePtr s(surface_new(w, h, bpp, layout));
    (void)surface_fill_rect(s.get(), kWhite, nullptr);
    return s;
}

// Rows and columns holding anything but the background: {left, top, right, bottom}, empty when
// nothing is drawn.
Rect ink_box(const Surface* s, uint32_t background = kWhite)
{
    Rect box{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
    for (int32_t y = 0; y < s->height; ++y)
        for (int32_t x = 0; x < s->width; ++x)
            if ((pixel_colour(s, x, y) & 0xFFFFFF) != (background & 0xFFFFFF)) {
                box.left = std::min(box.left, x);
                box.top = std::min(box.top, y);
                box.right = std::max(box.right, x + 1);
                box.bottom = std::max(box.bottom, y + 1);
            }
    return box.left == INT32_MAX ? Rect{0, 0, 0, 0} : box;
}

// True when b is a moved by (dx, dy), pixels moved in from outside being the background.
::testing::AssertionResult moved_copy(const Surface* a, const Surface* b, int32_t dx, int32_t dy)
{
    for (int32_t y = 0; y < b->height; ++y)
        for (int32_t x = 0; x < b->width; ++x) {
            int32_t sx = x - dx;
            int32_t sy = y - dy;
            bool inside = sx >= 0 && sy >= 0 && sx < a->width && sy < a->height;
            uint32_t want = inside ? pixel_colour(a, sx, sy) : kWhite;
            if (pixel_colour(b, x, y) != want)
                return ::testing::AssertionFailure()
                       << "pixel (" << x << ", " << y << "): " << colour_text(pixel_colour(b, x, y))
                       << ", expected " << colour_text(want);
        }
    return ::testing::AssertionSuccess();
}

// The advances HarfBuzz gives the text in the probed face at em pixels per em, loading glyphs
// as the renderer does, without kerning or shaping (its fallback shaper), in whole pixels.
int64_t hb_width(const std::string& utf8, int32_t em)
{
    const FontFace* face = font_face_probe();
    std::string out;
    bool ran = run_program({"hb-shape", "--shapers=fallback", "--font-funcs=ft",
                            "--ft-load-flags=" + std::to_string(GLYPH_LOAD_FLAGS),
                            "--font-size=" + std::to_string(64 * em),
                            "--font-ppem=" + std::to_string(em),
                            "--face-index=" + std::to_string(face->index), "--output-format=json",
                            face->file, utf8},
                           &out);
    EXPECT_TRUE(ran) << "hb-shape (Debian libharfbuzz-bin) did not run";
    int64_t sum = 0;
    for (size_t at = out.find("\"ax\":"); at != std::string::npos; at = out.find("\"ax\":", at + 1))
        sum += std::stoll(out.substr(at + 5));
    EXPECT_EQ(sum % 64, 0) << "advances are whole pixels";
    return sum / 64;
}

size_t characters(const std::string& utf8)
{
    size_t n = 0;
    for (unsigned char c : utf8)
        n += (c & 0xC0) != 0x80;
    return n;
}

class TextRender : public ::testing::Test {
protected:
    static void SetUpTestSuite() { renderer_ = text_renderer_create(); }
    static void TearDownTestSuite()
    {
        text_renderer_free(renderer_);
        renderer_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(renderer_) << "no face for Chinese text (Debian fonts-wqy-microhei)";
        text_renderer_set_current(renderer_);
    }
    void TearDown() override { text_renderer_set_current(nullptr); }

    // The width of a UTF-8 text on one line in the style's font.
    static int32_t measured_width(Style& s, const std::string& utf8)
    {
        std::string g = gbk(utf8);
        Size one{};
        EXPECT_EQ(font_measure_text(s.style, g.c_str(), 1, &one), TK_OK);
        return one.width;
    }
    FontMetrics metrics(Style& s)
    {
        FontMetrics m{};
        EXPECT_TRUE(text_renderer_font_metrics(renderer_, s.live(), &m));
        return m;
    }

    static TextRenderer* renderer_;
};

TextRenderer* TextRender::renderer_ = nullptr;

// The sizes the application asks for, Latin, Chinese and mixed: the width is the sum of the
// advances hb-shape reports (plus one pixel per character when bold), the height the cell.
TEST_F(TextRender, WidthsAreHarfBuzzAdvanceSums)
{
    const std::string texts[] = {
        "Download manager 1.0 (beta)",
        "下载管理器正在运行",
        "已下载 12.5MB/100.0MB，速度 120KB/s",
    };
    for (int32_t height : {11, 12, 13, 14, 16, 17, 19, 20, 23, 24, 25}) {
        Style plain(height);
        Style bold(height, 1);
        int32_t em = metrics(plain).em;
        for (const std::string& text : texts) {
            std::string g = gbk(text);
            Size size{};
            ASSERT_EQ(font_measure_text(plain.style, g.c_str(), int32_t(g.size()), &size), TK_OK);
            int64_t expected = hb_width(text, em);
            EXPECT_EQ(size.width, expected) << text << " at " << height;
            EXPECT_EQ(size.height, height) << text;
            ASSERT_EQ(font_measure_text(bold.style, g.c_str(), int32_t(g.size()), &size), TK_OK);
            EXPECT_EQ(size.width, expected + int64_t(characters(text))) << "bold " << text;
        }
    }
}

// A positive height is the cell: the em is the nearest whole size whose cell is that height
// (WenQuanYi Micro Hei's cell is 2401 units on a 2048-unit em).
TEST_F(TextRender, CellHeights)
{
    const FontFace* face = font_face_probe();
    if (std::string(face->family) != "WenQuanYi Micro Hei")
        GTEST_SKIP() << "the table is for WenQuanYi Micro Hei, the face is " << face->family;
    const int32_t table[][2] = {{12, 10}, {14, 12}, {16, 14}, {18, 15}, {20, 17}, {24, 20}};
    for (auto [height, em] : table) {
        Style s(height);
        FontMetrics m = metrics(s);
        EXPECT_EQ(m.em, em) << height;
        EXPECT_EQ(m.line_height, height);
        EXPECT_LT(m.underline_top + m.underline_thickness, height + 1);
        EXPECT_GT(m.underline_top, m.ascent - 1);
    }
    Style negative(-14);  // an em size
    EXPECT_EQ(metrics(negative).em, 14);
    EXPECT_EQ(metrics(negative).line_height, 16);
    Style unset(0);
    EXPECT_EQ(metrics(unset).line_height, 12);
}

// One line in a rect 40 pixels high with a 16-pixel font: its ink lies in the line's cell,
// centred vertically; centred and right-aligned lines are the left-aligned one moved by
// (width - line width) / 2 and width - line width.
TEST_F(TextRender, SingleLineAlignment)
{
    const std::string text = gbk("下载 Download 管理");
    const Rect rect{10, 5, 210, 45};
    Size size{};
    Style left(16, 0, TEXT_ALIGN_LEFT);
    ASSERT_EQ(font_measure_text(left.style, text.c_str(), 1, &size), TK_OK);
    SurfacePtr a = white(230, 50);
    ASSERT_EQ(font_draw_text(a.get(), left.style, text.c_str(), 1, &rect), TK_OK);
    Rect box = ink_box(a.get());
    EXPECT_GE(box.top, 5 + (40 - 16) / 2);
    EXPECT_LE(box.bottom, 5 + (40 - 16) / 2 + 16);
    EXPECT_GE(box.left, 10);
    EXPECT_LE(box.right, 10 + size.width);
    EXPECT_GT(box.right - box.left, size.width - 4);

    for (auto [format, shift] : {std::pair{TEXT_ALIGN_CENTER, (200 - size.width) / 2},
                                 {TEXT_ALIGN_RIGHT, 200 - size.width},
                                 {TEXT_ALIGN_CENTER | TEXT_ALIGN_RIGHT, (200 - size.width) / 2}}) {
        Style aligned(16, 0, format);
        SurfacePtr b = white(230, 50);
        ASSERT_EQ(font_draw_text(b.get(), aligned.style, text.c_str(), 1, &rect), TK_OK);
        EXPECT_TRUE(moved_copy(a.get(), b.get(), shift, 0)) << "format " << format;
    }

    // A rect lower than the line: the line's top lies above the rect (here on the same row as
    // in the first drawing) and only the rows inside the rect are drawn.
    SurfacePtr c = white(230, 50);
    Rect low{10, 20, 210, 30};
    ASSERT_EQ(font_draw_text(c.get(), left.style, text.c_str(), 1, &low), TK_OK);
    for (int32_t y = 0; y < c->height; ++y)
        for (int32_t x = 0; x < c->width; ++x)
            ASSERT_EQ(pixel_colour(c.get(), x, y),
                      y >= 20 && y < 30 ? pixel_colour(a.get(), x, y) : kWhite)
                << x << ", " << y;
}

// A rect partly left of and above the canvas draws the visible part at the right place.
TEST_F(TextRender, ClippedByTheCanvasEdges)
{
    const std::string text = gbk("任务列表 Tasks");
    Style s(20);
    SurfacePtr whole = white(160, 50);
    Rect rect{20, 14, 180, 40};
    ASSERT_EQ(font_draw_text(whole.get(), s.style, text.c_str(), 1, &rect), TK_OK);
    SurfacePtr part = white(120, 30);
    Rect moved{-15, -12, 145, 14};
    ASSERT_EQ(font_draw_text(part.get(), s.style, text.c_str(), 1, &moved), TK_OK);
    EXPECT_TRUE(moved_copy(whole.get(), part.get(), -35, -26));

    Rect away{200, 0, 300, 20};
    EXPECT_EQ(font_draw_text(part.get(), s.style, text.c_str(), 1, &away), TK_NOT_DONE);
}

// The rect clips at its top and bottom to the pixel: a text overflowing a rect above and below
// draws, inside the rect, exactly what the same text draws unclipped at the same place, and
// nothing outside it. The rect is chosen so that the text has ink on both sides of each edge
// (checked first), so a clip one row off changes a pixel. The same rect grown by an even margin
// on every side lays the centred text out at the same place (the centring divides even
// differences), which gives the unclipped picture. Single lines; wrapped one-line blocks, drawn
// inside the rect moved with the block (rows from the rect's top to its bottom moved up by half
// the overflow). (A text wider than its rect ends in an ellipsis: below.)
TEST_F(TextRender, RectClipsOnEveryEdge)
{
    const std::string text = gbk("■国■国■国■");
    Style s(24, 0, TEXT_ALIGN_CENTER);
    FontMetrics m = metrics(s);
    Size size{};
    ASSERT_EQ(font_measure_text(s.style, text.c_str(), 1, &size), TK_OK);
    constexpr int32_t kMargin = 12;
    constexpr int32_t kGrow = 10;
    const int32_t w = size.width + 2 * (kMargin + kGrow);
    const int32_t h = m.line_height + 2 * (kMargin + kGrow);
    // Where the text box lies in both drawings.
    const Rect box{kMargin + kGrow, kMargin + kGrow, kMargin + kGrow + size.width,
                   kMargin + kGrow + m.line_height};

    struct Case {
        const char* what;
        bool wrapped;
        int32_t inset_x;  // the clip rect: the text box grown by this on the left and right;
                          // its rows are chosen inside the ink below
    };
    const Case cases[] = {
        {"single line, clipped at the top and bottom", false, 2},
        {"wrapped, clipped at the top and bottom", true, 2},
    };
    for (const Case& c : cases) {
        auto draw = [&](Surface* surface, const Rect& rect) {
            return c.wrapped ? font_draw_text_wrapped(surface, s.style, text.c_str(), 1, &rect)
                             : font_draw_text(surface, s.style, text.c_str(), 1, &rect);
        };
        // The unclipped picture: the box grown by kGrow on every side.
        SurfacePtr whole = white(w, h);
        const Rect grown{box.left - kGrow, box.top - kGrow, box.right + kGrow, box.bottom + kGrow};
        ASSERT_EQ(draw(whole.get(), grown), TK_OK) << c.what;
        Rect ink = ink_box(whole.get());
        ASSERT_GT(ink.bottom - ink.top, 8) << c.what;
        // Rows: well inside the ink at both ends, symmetric about the box.
        int32_t inset_y = std::max(ink.top - box.top, box.bottom - ink.bottom) + 3;
        const Rect clip{box.left - c.inset_x, box.top + inset_y, box.right + c.inset_x,
                        box.bottom - inset_y};
        // The rows drawn: the rect's, moved up by half the overflow for a wrapped block.
        Rect visible = clip;
        if (c.wrapped)
            (void)rect_offset(&visible, 0, -inset_y);
        visible.top = std::max(visible.top, clip.top);
        ASSERT_LT(visible.top + 2, visible.bottom) << c.what;
        auto has_ink = [&](bool column, int32_t at) {
            int32_t n = column ? h : w;
            for (int32_t i = 0; i < n; ++i) {
                uint32_t p = column ? pixel_colour(whole.get(), at, i)
                                    : pixel_colour(whole.get(), i, at);
                if ((p & 0xFFFFFF) != 0xFFFFFF)
                    return true;
            }
            return false;
        };
        // Ink on both sides of every edge that clips.
        for (int32_t row : {visible.top - 1, visible.top, visible.bottom - 1, visible.bottom})
            ASSERT_TRUE(has_ink(false, row)) << c.what << ": no ink on row " << row;

        SurfacePtr clipped = white(w, h);
        ASSERT_EQ(draw(clipped.get(), clip), TK_OK) << c.what;
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                bool inside = x >= visible.left && x < visible.right && y >= visible.top &&
                              y < visible.bottom;
                ASSERT_EQ(pixel_colour(clipped.get(), x, y),
                          inside ? pixel_colour(whole.get(), x, y) : kWhite)
                    << c.what << ": pixel " << x << ", " << y;
            }
    }
}

// A wrapped block is its lines drawn one by one, each in a rect one line high at its place in
// the block, which is centred in the rect.
TEST_F(TextRender, WrappedBlocksAreTheirLines)
{
    struct Case {
        const char* what;
        std::string text;
        int32_t width;        // 0: the widest line's
        const char* joiner;   // what joins two lines in the text ("" or " "; null: a line break)
        int32_t height;
        int32_t format;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"Chinese, four to a line, centred", "下载管理器的任务列表已经更新", 61, "", 100,
         TEXT_ALIGN_CENTER, {"下载管理", "器的任务", "列表已经", "更新"}},
        {"mixed, broken at the space before Chinese, right-aligned",
         "下载 Download 管理器 Manager 列表", 0, " ", 60, TEXT_ALIGN_RIGHT,
         {"下载 Download", "管理器 Manager", "列表"}},
    };
    for (const Case& c : cases) {
        Style s(16, 0, c.format);
        FontMetrics m = metrics(s);
        auto width_of = [&](const std::string& utf8) { return measured_width(s, utf8); };
        int32_t widest = 0;
        for (const std::string& line : c.lines)
            widest = std::max(widest, width_of(line));
        int32_t width = c.width ? c.width : widest;
        // The case means what it says: no line could take the next line's first character.
        for (size_t i = 0; c.joiner && i + 1 < c.lines.size(); ++i) {
            std::string next = c.lines[i + 1].substr(0, (c.lines[i + 1][0] & 0x80) ? 3 : 1);
            ASSERT_GT(width_of(c.lines[i] + c.joiner + next), width) << c.what;
        }
        std::string text = gbk(c.text);
        Size block{width, 0};
        ASSERT_EQ(font_measure_text_wrapped(s.style, text.c_str(), 1, &block), TK_OK);
        EXPECT_EQ(block.height, int32_t(c.lines.size()) * m.line_height) << c.what;
        EXPECT_EQ(block.width, widest) << c.what;

        const Rect rect{6, 8, 6 + width, 8 + c.height};
        SurfacePtr wrapped = white(width + 12, c.height + 16);
        ASSERT_EQ(font_draw_text_wrapped(wrapped.get(), s.style, text.c_str(), 1, &rect), TK_OK);
        int32_t shift = (c.height - block.height) / 2;
        int32_t visible_top = std::max(rect.top, rect.top + shift);
        int32_t visible_bottom = std::min(rect.bottom, rect.bottom + shift);
        SurfacePtr lines = white(width + 12, c.height + 16);
        int32_t top = rect.top + shift;
        for (const std::string& line : c.lines) {
            std::string g = gbk(line);
            // Each line drawn whole on the side, and the rows of it that are visible copied in.
            SurfacePtr side = white(width + 12, c.height + 16 + 2 * m.line_height);
            Rect full{rect.left, top + m.line_height, rect.right, top + 2 * m.line_height};
            ASSERT_EQ(font_draw_text(side.get(), s.style, g.c_str(), 1, &full), TK_OK);
            for (int32_t y = std::max(top, visible_top);
                 y < std::min(top + m.line_height, visible_bottom); ++y)
                for (int32_t x = 0; x < lines->width; ++x)
                    (void)surface_set_pixel_rgb(lines.get(), x, y,
                                                pixel_colour(side.get(), x, y + m.line_height));
            top += m.line_height;
        }
        EXPECT_TRUE(moved_copy(lines.get(), wrapped.get(), 0, 0)) << c.what;
        EXPECT_NE(ink_box(wrapped.get()).right, 0) << c.what;
    }
}

// A text too long for its rect ends in an ellipsis after what fits whole: a line wider than its
// rect is drawn as the longest start of it that fits with "…" (from the rect's left whatever the
// alignment), and a wrapped text with more lines than the rect holds as its lines up to the
// last the rect holds, that one filled with what fits before "…". Each is compared pixel for
// pixel with the shortened text drawn as it is. A surface narrower than the rect (the view of
// a partial repaint) cuts the same drawing, without an ellipsis of its own.
TEST_F(TextRender, TooLongForItsRectEndsInAnEllipsis)
{
    Style left(16);
    Style centred(16, 0, TEXT_ALIGN_CENTER);
    FontMetrics m = metrics(left);
    auto width_of = [&](const std::string& utf8) { return measured_width(left, utf8); };
    auto same = [&](Style& s, bool wrapped, const std::string& text, const std::string& shown,
                    const Rect& rect, int32_t surface_width) {
        std::string a = gbk(text);
        std::string b = gbk(shown);
        SurfacePtr got = white(surface_width, 60);
        SurfacePtr want = white(surface_width, 60);
        if (wrapped) {
            EXPECT_EQ(font_draw_text_wrapped(got.get(), s.style, a.c_str(), 1, &rect), TK_OK);
            EXPECT_EQ(font_draw_text_wrapped(want.get(), s.style, b.c_str(), 1, &rect), TK_OK);
        } else {
            EXPECT_EQ(font_draw_text(got.get(), s.style, a.c_str(), 1, &rect), TK_OK);
            EXPECT_EQ(font_draw_text(want.get(), left.style, b.c_str(), 1, &rect), TK_OK);
        }
        EXPECT_NE(ink_box(want.get()).right, 0);
        return moved_copy(want.get(), got.get(), 0, 0);
    };

    // The longest start of a text (whole UTF-8 characters) that fits room with the ellipsis,
    // found by measuring.
    auto fit = [&](const std::string& text, int32_t room) {
        size_t keep = 0;
        for (size_t next = 1; next <= text.size(); ++next) {
            if (next < text.size() && (text[next] & 0xC0) == 0x80)
                continue;
            if (width_of(text.substr(0, next) + "…") > room)
                break;
            keep = next;
        }
        return text.substr(0, keep) + "…";
    };

    const std::string path = "\\Storage Card\\KXDownload\\movie.avi";
    int32_t room = width_of(path) * 2 / 3;
    std::string fitted = fit(path, room);
    ASSERT_GT(fitted.size(), 8u);
    ASSERT_LT(fitted.size(), path.size());
    Rect rect{4, 10, 4 + room, 10 + m.line_height};
    EXPECT_TRUE(same(left, false, path, fitted, rect, room + 8)) << "left-aligned";
    EXPECT_TRUE(same(centred, false, path, fitted, rect, room + 8)) << "centred: from the left";
    // The view of a partial repaint, narrower than the rect: the same pixels, cut.
    EXPECT_TRUE(same(left, false, path, fitted, rect, room / 2)) << "narrow view";
    // A line that fits is drawn as it is.
    Rect wide{4, 10, 4 + width_of(path), 10 + m.line_height};
    EXPECT_TRUE(same(left, false, path, path, wide, width_of(path) + 8)) << "fits";

    // Wrapped: two lines held of four; the second ends in the ellipsis before its line break.
    const std::string lines = "第一行\n第二行\n第三行\n第四行";
    Rect two{4, 2, 4 + width_of("第二行…") + 1, 2 + 2 * m.line_height + 3};
    EXPECT_TRUE(same(left, true, lines, "第一行\n第二行…", two, 80)) << "wrapped";
    // A rect lower than one line holds the first.
    Rect low{4, 2, 4 + width_of("第一行…") + 1, 2 + m.line_height - 2};
    EXPECT_TRUE(same(left, true, lines, "第一行…", low, 80)) << "lower than a line";
    // One long wrapped line filled up to the ellipsis.
    const std::string words = "下载管理器的任务列表已经更新完毕";
    int32_t per_line = width_of("下载管理");
    Rect narrow{4, 2, 4 + per_line, 2 + 2 * m.line_height};
    EXPECT_TRUE(same(left, true, words, "下载管理" + fit("器的任务列表已经更新完毕", per_line), narrow,
                     80))
        << "filled";
}

// Underline: the line's underline rows are the text colour from the line's left to its right;
// nothing else changes. Bold: each character one pixel wider.
TEST_F(TextRender, UnderlineAndBold)
{
    const std::string text = gbk("刷新 Refresh");
    Style plain(20, 0, TEXT_ALIGN_LEFT, 0xFF13519D);
    Style under(20, 0, TEXT_ALIGN_LEFT, 0xFF13519D);
    font_desc_set_underline(under.live(), 1);
    FontMetrics m = metrics(under);
    const Rect rect{4, 4, 200, 24};
    Size size{};
    ASSERT_EQ(font_measure_text(under.style, text.c_str(), 1, &size), TK_OK);
    SurfacePtr a = white(210, 30);
    SurfacePtr b = white(210, 30);
    ASSERT_EQ(font_draw_text(a.get(), plain.style, text.c_str(), 1, &rect), TK_OK);
    ASSERT_EQ(font_draw_text(b.get(), under.style, text.c_str(), 1, &rect), TK_OK);
    int32_t first = rect.top + m.underline_top;
    int32_t last = first + m.underline_thickness;
    for (int32_t y = 0; y < b->height; ++y)
        for (int32_t x = 0; x < b->width; ++x) {
            bool in_line = y >= first && y < last && x >= rect.left && x < rect.left + size.width;
            if (in_line)
                EXPECT_EQ(pixel_colour(b.get(), x, y), 0xFF13519Du) << x << ", " << y;
            else
                EXPECT_EQ(pixel_colour(b.get(), x, y), pixel_colour(a.get(), x, y)) << x << ", " << y;
        }

    Style bold(20, 1);
    Size wide{};
    ASSERT_EQ(font_measure_text(bold.style, text.c_str(), 1, &wide), TK_OK);
    EXPECT_EQ(wide.width, size.width + 10);  // ten characters
    SurfacePtr c = white(210, 30);
    ASSERT_EQ(font_draw_text(c.get(), bold.style, text.c_str(), 1, &rect), TK_OK);
    Rect plain_box = ink_box(a.get());
    Rect bold_box = ink_box(c.get());
    EXPECT_GE(bold_box.right - bold_box.left, plain_box.right - plain_box.left + 9);
}

// Text is opaque whatever its colour's alpha byte, and every pixel keeps its own alpha; the
// colour mixing is the same in every 32- and 24-bit layout.
TEST_F(TextRender, AlphaKeptAndLayoutsAgree)
{
    const std::string text = gbk("确定 OK");
    Style s(16, 0, TEXT_ALIGN_LEFT, 0x00C02010);
    const Rect rect{2, 2, 80, 22};
    SurfacePtr canvas(surface_new(84, 24, 32, PIXEL_ARGB8888));
    (void)surface_fill_rect(canvas.get(), 0x40FFFFFF, nullptr);
    ASSERT_EQ(font_draw_text(canvas.get(), s.style, text.c_str(), 1, &rect), TK_OK);
    bool full = false;
    for (int32_t y = 0; y < canvas->height; ++y)
        for (int32_t x = 0; x < canvas->width; ++x) {
            uint32_t c = pixel_colour(canvas.get(), x, y);
            ASSERT_EQ(c >> 24, 0x40u) << x << ", " << y;
            full = full || (c & 0xFFFFFF) == 0xC02010;
        }
    EXPECT_TRUE(full);

    for (auto [bpp, layout] : {std::pair{32, PIXEL_ABGR8888}, {32, PIXEL_RGBA8888},
                               {24, PIXEL_XRGB8888}}) {
        SurfacePtr other(surface_new(84, 24, bpp, layout));
        (void)surface_fill_rect(other.get(), 0x40FFFFFF, nullptr);
        ASSERT_EQ(font_draw_text(other.get(), s.style, text.c_str(), 1, &rect), TK_OK);
        uint32_t mask = bpp == 32 ? 0xFFFFFFFF : 0x00FFFFFF;
        int32_t wrong = 0;
        for (int32_t y = 0; y < other->height; ++y)
            for (int32_t x = 0; x < other->width; ++x)
                wrong += (pixel_colour(other.get(), x, y) & mask) !=
                         (pixel_colour(canvas.get(), x, y) & mask);
        EXPECT_EQ(wrong, 0) << "layout " << layout;
    }
}

TEST_F(TextRender, Refusals)
{
    Style s(14);
    SurfacePtr canvas = white(40, 20);
    Rect rect{0, 0, 40, 20};
    Size size{};
    std::string ok = gbk("好");
    EXPECT_EQ(font_draw_text(canvas.get(), s.style, "", 1, &rect), TK_NOT_DONE);
    EXPECT_EQ(font_draw_text(canvas.get(), s.style, "A\x81\x30", 1, &rect), TK_NOT_DONE);  // no such code
    EXPECT_EQ(font_measure_text(s.style, "", 1, &size), TK_NOT_DONE);
    EXPECT_EQ(font_measure_text(s.style, ok.c_str(), 1, nullptr), TK_NOT_DONE);
    EXPECT_EQ(font_draw_text(canvas.get(), nullptr, ok.c_str(), 1, &rect), TK_NOT_DONE);
    EXPECT_EQ(font_draw_text(nullptr, s.style, ok.c_str(), 1, &rect), TK_NOT_DONE);
    EXPECT_EQ(font_draw_text(canvas.get(), s.style, ok.c_str(), 1, nullptr), TK_NOT_DONE);
    Style huge(FONT_MAX_HEIGHT + 1);
    EXPECT_EQ(font_measure_text(huge.style, ok.c_str(), 1, &size), TK_NOT_DONE);
    TextStyle no_font{};
    EXPECT_EQ(font_measure_text(&no_font, ok.c_str(), 1, &size), TK_NOT_DONE);
    EXPECT_EQ(ink_box(canvas.get()).right, 0);

    text_renderer_set_current(nullptr);  // no renderer installed
    EXPECT_EQ(font_measure_text(s.style, ok.c_str(), 1, &size), TK_NOT_DONE);
    EXPECT_EQ(font_draw_text_wrapped(canvas.get(), s.style, ok.c_str(), 1, &rect), TK_NOT_DONE);
}

// Two descriptions that differ only in their key are two fonts; a font in use is found again.
TEST_F(TextRender, FontsAreMadeOncePerDescription)
{
    Style song(15, 0, TEXT_ALIGN_LEFT, kInk, "song");
    Style xfont(15, 0, TEXT_ALIGN_LEFT, kInk, "xfont");
    std::string text = gbk("字");
    Size a{}, b{};
    int32_t before = text_renderer_fonts_made(renderer_);
    ASSERT_EQ(font_measure_text(song.style, text.c_str(), 1, &a), TK_OK);
    ASSERT_EQ(font_measure_text(xfont.style, text.c_str(), 1, &b), TK_OK);
    EXPECT_EQ(text_renderer_fonts_made(renderer_), before + 2);
    ASSERT_EQ(font_measure_text(song.style, text.c_str(), 1, &a), TK_OK);
    EXPECT_EQ(text_renderer_fonts_made(renderer_), before + 2);
    EXPECT_EQ(a.width, b.width);
}

// A line with more different characters than a font keeps glyphs draws as its two halves do.
TEST_F(TextRender, LongerThanTheGlyphCache)
{
    std::string first, second;
    for (int i = 0; i < 2 * GLYPHS_PER_FONT; ++i) {
        char c[2] = {char(0xB0 + i / 94), char(0xA1 + i % 94)};
        (i < GLYPHS_PER_FONT ? first : second).append(c, 2);
    }
    std::string all = first + second;
    Style s(12);
    Size half{};
    ASSERT_EQ(font_measure_text(s.style, first.c_str(), 1, &half), TK_OK);
    SurfacePtr one = white(2 * half.width + 40, 14);
    SurfacePtr two = white(2 * half.width + 40, 14);
    Rect rect{0, 0, one->width, 14};
    ASSERT_EQ(font_draw_text(one.get(), s.style, all.c_str(), 1, &rect), TK_OK);
    ASSERT_EQ(font_draw_text(two.get(), s.style, first.c_str(), 1, &rect), TK_OK);
    Rect rest{half.width, 0, one->width, 14};
    ASSERT_EQ(font_draw_text(two.get(), s.style, second.c_str(), 1, &rest), TK_OK);
    EXPECT_TRUE(moved_copy(two.get(), one.get(), 0, 0));
}

// The labels of the application at its font sizes, bold and underlined links, the three
// alignments, a wrapped paragraph and a monochrome font, kept as
// tests/toolkit/text/golden/labels.png (compared with a small tolerance for anti-aliasing).
TEST_F(TextRender, LabelsSheetGolden)
{
    SurfacePtr sheet = white(360, 452);
    Pen frame{0xFFC8C8C8, PEN_SOLID, 1};
    int32_t y = 4;
    auto draw = [&](Style& s, const std::string& utf8, Rect r, bool wrapped = false) {
        std::string g = gbk(utf8);
        (void)surface_draw_rect(sheet.get(), nullptr, &frame, r.left - 1, r.top - 1,
                                r.right - r.left + 2, r.bottom - r.top + 2);
        int32_t rc = wrapped ? font_draw_text_wrapped(sheet.get(), s.style, g.c_str(), 1, &r)
                             : font_draw_text(sheet.get(), s.style, g.c_str(), 1, &r);
        EXPECT_EQ(rc, TK_OK) << utf8;
    };
    for (int32_t height : {11, 12, 13, 14, 16, 17, 19, 20, 23, 24, 25}) {
        Style s(height);
        draw(s, std::to_string(height) + " 下载管理器 正在下载 3/5", Rect{6, y, 354, y + height});
        y += height + 4;
    }
    {
        Style bold(14, 1);
        draw(bold, "任务列表（粗体）Bold 14", Rect{6, y, 200, y + 14});
        Style big(24, 1, TEXT_ALIGN_LEFT, 0xFF202080);
        draw(big, "已完成", Rect{210, y, 354, y + 30});
        y += 34;
    }
    {
        Style link(14, 0, TEXT_ALIGN_LEFT, 0xFF13519D);
        font_desc_set_underline(link.live(), 1);
        draw(link, "后退", Rect{6, y, 60, y + 20});
        draw(link, "刷新", Rect{70, y, 124, y + 20});
        Style link20(20, 0, TEXT_ALIGN_LEFT, 0xFF13519D);
        font_desc_set_underline(link20.live(), 1);
        draw(link20, "加载页面失败 Retry", Rect{134, y, 354, y + 24});
        y += 30;
    }
    {
        Style left(16, 0, TEXT_ALIGN_LEFT);
        Style centre(16, 0, TEXT_ALIGN_CENTER, 0xFFFFFFFF);
        Style right(16, 0, TEXT_ALIGN_RIGHT);
        Rect button{124, y, 236, y + 28};
        (void)surface_fill_rect(sheet.get(), 0xFF3A6EA5, &button);
        draw(left, "确定", Rect{6, y, 118, y + 28});
        draw(centre, "确定", Rect{124, y, 236, y + 28});
        draw(right, "取消", Rect{242, y, 354, y + 28});
        y += 34;
    }
    {
        Style para(14, 0, TEXT_ALIGN_CENTER);
        draw(para,
             "确定删除 ubuntu-22.04-desktop-amd64.iso 吗? 同时删除文件。下载完成后将自动"
             "打开文件所在的文件夹。",
             Rect{6, y, 180, y + 100}, true);
        Style mono(16, 0, TEXT_ALIGN_LEFT);
        mono.live()->quality = FONT_QUALITY_MONOCHROME;
        draw(mono, "单色字体 Mono", Rect{190, y, 354, y + 20});
        Style tiny(11, 0, TEXT_ALIGN_RIGHT, 0xFF808080);
        draw(tiny, "速度 120KB/s 剩余 00:03:25", Rect{190, y + 30, 354, y + 44});
        y += 106;
    }
    EXPECT_LE(y, sheet->height);
    EXPECT_TRUE(matches_golden(sheet.get(), "tests/toolkit/text/golden/labels.png", 16));
}

}  // namespace
