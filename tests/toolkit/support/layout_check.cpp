#include "tests/toolkit/support/layout_check.h"

#include "toolkit/gfx/blend.h"
#include "toolkit/gfx/pixel.h"
#include "toolkit/controls/label.h"
#include "toolkit/image/blit_record.h"
#include "toolkit/menu/menu.h"
#include "toolkit/text/text_record.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"
#include "toolkit/window/window_manager.h"

#include "base/text/codepage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <tuple>
#include <unordered_map>

namespace {

// Coverage from which a glyph pixel counts as ink.
constexpr uint8_t kInkCoverage = 128;

constexpr uint16_t kEllipsis = 0x2026;

void on_begin(void* context, const TextRecordText* text)
{
    static_cast<LayoutRecorder*>(context)->on_begin(text);
}
void on_glyph(void* context, const TextRecordGlyph* glyph)
{
    static_cast<LayoutRecorder*>(context)->on_glyph(glyph);
}
void on_line(void* context, const TextRecordLine* line)
{
    static_cast<LayoutRecorder*>(context)->on_line(line);
}
void on_end(void* context)
{
    static_cast<LayoutRecorder*>(context)->on_end();
}

const TextRecordOps kRecorderOps = {
    on_begin,  // begin: a text starts
    on_glyph,  // glyph: before it is drawn
    on_line,   // line: after its glyphs
    on_end,    // end: the text is drawn
};

void on_picture(void* context, const BlitRecordPicture* picture)
{
    static_cast<LayoutRecorder*>(context)->on_picture(picture);
}

const BlitRecordOps kPictureOps = {
    on_picture,  // picture: before it is drawn
};

// Alpha from which a picture's pixel counts as showing.
constexpr uint32_t kShowingAlpha = 128;

uint32_t read_colour(const Surface* s, int32_t x, int32_t y)
{
    const uint8_t* p = surface_pixel_address(s, x, y);
    return pixel_decode_layout(s->layout, pixel_load_depth(p, surface_bytes(s)));
}

uint32_t read_value(const Surface* s, int32_t x, int32_t y)
{
    return pixel_load_depth(surface_pixel_address(s, x, y), surface_bytes(s));
}

double channel(uint32_t c)
{
    double v = double(c & 0xFF) / 255.0;
    return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

double luminance(uint32_t colour)
{
    return 0.2126 * channel(colour >> 16) + 0.7152 * channel(colour >> 8) + 0.0722 * channel(colour);
}

std::string utf8_of(const std::vector<uint16_t>& units)
{
    std::string out;
    for (uint16_t u : units) {
        char bytes[4];
        int32_t n = utf8_encode_char(u, bytes);
        if (n > 0)
            out.append(bytes, size_t(n));
    }
    return out;
}

bool inside(const Rect& inner, const Rect& outer)
{
    return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
           inner.bottom <= outer.bottom;
}

bool empty(const Rect& r)
{
    return r.right <= r.left || r.bottom <= r.top;
}

Rect meet(const Rect& a, const Rect& b)
{
    return Rect{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                std::min(a.bottom, b.bottom)};
}

Rect join(const Rect& a, const Rect& b)
{
    if (empty(a))
        return b;
    return Rect{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
                std::max(a.bottom, b.bottom)};
}

std::string widget_name(const Widget* widget)
{
    if (!widget)
        return "none";
    return std::to_string(widget->type) + "#" + std::to_string(widget->id);
}

// A recorded text as it shows now: the parts of its lines that still show (at least half of the
// line's glyph pixels keep what the text left, since a later paint may put back by chance the
// same value in a few of them): each such line's cell within the clip, across from the first to
// the last pixel still showing; none when nothing of it shows. kept says of each ink pixel
// whether it shows.
std::vector<Rect> visible_parts(const LayoutText& t, const std::vector<bool>& kept)
{
    std::vector<Rect> spans(t.lines.size(), Rect{0, 0, 0, 0});
    std::vector<int32_t> total(t.lines.size(), 0);
    std::vector<int32_t> showing(t.lines.size(), 0);
    for (size_t k = 0; k < t.ink.size(); ++k) {
        const LayoutText::Ink& ink = t.ink[k];
        if (ink.line >= int32_t(spans.size()))
            continue;
        ++total[size_t(ink.line)];
        if (!kept[k])
            continue;
        ++showing[size_t(ink.line)];
        Rect& s = spans[size_t(ink.line)];
        s = join(s, Rect{ink.x, ink.y, ink.x + 1, ink.y + 1});
    }
    std::vector<Rect> parts;
    for (size_t i = 0; i < spans.size(); ++i) {
        if (empty(spans[i]) || showing[i] * 2 < total[i])
            continue;
        Rect cell = meet(t.lines[i], t.clip);
        Rect part{spans[i].left, cell.top, spans[i].right, cell.bottom};
        if (!empty(part))
            parts.push_back(part);
    }
    return parts;
}

uint64_t pixel_key(int32_t x, int32_t y)
{
    return uint64_t(uint32_t(x)) << 32 | uint32_t(y);
}

// Whether a label or an edit box draws its text from past its start without an ellipsis first
// (a marquee's step): the drawn units, an ellipsis of the drawing's own at their end left out,
// begin neither with the text's first unit nor with an ellipsis. A masked box's stars are not its
// text.
bool drawn_from_middle(const Widget* widget, const std::vector<uint16_t>& drawn)
{
    if (!widget || (widget->type != WIDGET_LABEL && widget->type != WIDGET_EDIT_BOX) || drawn.empty())
        return false;
    int32_t length = ui_label_text_length(widget);
    if (length <= 0)
        return false;
    std::string text(size_t(length), '\0');
    if (ui_label_get_text(widget, text.data(), length) != 0)
        return false;
    std::vector<uint16_t> units(text.size() + 1);
    size_t count = units.size();
    if (gbk_to_ucs2(text.c_str(), text.size(), units.data(), &count) != 0 || count == 0)
        return false;
    if (std::all_of(drawn.begin(), drawn.end(), [](uint16_t u) { return u == '*'; }))
        return false;
    return drawn[0] != units[0] && drawn[0] != kEllipsis;
}

// A menu's open popups, each followed by those of its items' sub-menus, as the window paints them.
void add_popups(Menu* menu, std::vector<const Window*>* out)
{
    if (!menu || !menu->popup)
        return;
    if (menu->popup->widget.shown)
        out->push_back(menu->popup);
    for (ListNode* n = list_first(&menu->items); n != list_end(&menu->items); n = n->next)
        add_popups(static_cast<Menu*>(n->data), out);
}

// A shown window, then its menu's popups, then the window shown modally over it the same way.
void add_painted(const Window* window, std::vector<const Window*>* out)
{
    for (; window && window->widget.shown; window = window->modal_child) {
        out->push_back(window);
        add_popups(window->menu, out);
    }
}

// The windows of the screen in the order they are painted (wm_paint_area), the native windows
// (above every other one on a desktop) last.
std::vector<const Window*> painted_windows()
{
    std::vector<const Window*> order;
    UiContext* context = ui_context();
    WindowManager* wm = context ? context->window_manager : nullptr;
    if (!wm)
        return order;
    int32_t count = wm_window_count(wm);
    for (int32_t i = 0; i < count; ++i)
        if (const Window* w = wm_window_at_index(wm, i); w && !w->native)
            add_painted(w, &order);
    for (int32_t i = 0; i < count; ++i)
        if (const Window* w = wm_window_at_index(wm, i); w && w->native && w->widget.shown)
            order.push_back(w);
    return order;
}

bool is_popup(const Window* w)
{
    return w && w->widget.type == WIDGET_POPUP_PANEL;
}

Rect screen_rect_of(const Window* w)
{
    Rect r{0, 0, w->widget.width, w->widget.height};
    (void)ui_rect_to_screen(&w->widget, &r);
    return r;
}

// The UTF-8 characters of a text, each a string of its bytes.
std::vector<std::string> characters(const std::string& text)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < text.size();) {
        auto lead = static_cast<unsigned char>(text[i]);
        size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        out.push_back(text.substr(i, n));
        i += n;
    }
    return out;
}

bool ascii(const std::string& character)
{
    return static_cast<unsigned char>(character[0]) < 0x80;
}

}  // namespace

LayoutRecorder::LayoutRecorder(const Surface* screen) : screen_(screen)
{
    (void)text_record_set(&kRecorderOps, this);
    (void)blit_record_set(&kPictureOps, this);
}

LayoutRecorder::~LayoutRecorder()
{
    (void)blit_record_set(nullptr, nullptr);
    (void)text_record_set(nullptr, nullptr);
}

void LayoutRecorder::add_surface(const Surface* surface, int32_t x, int32_t y)
{
    surfaces_.push_back(Placed{surface, x, y});
}

bool LayoutRecorder::screen_offset(const Surface* s, int32_t* dx, int32_t* dy) const
{
    for (const Placed& p : surfaces_)
        if (p.surface == s) {
            *dx = p.x;
            *dy = p.y;
            return true;
        }
    if (!surface_usable(s) || !surface_usable(screen_) || s->stride != screen_->stride ||
        s->bpp != screen_->bpp || s->pixels < screen_->pixels ||
        s->pixels >= screen_->pixels + screen_->buffer_size)
        return false;
    size_t offset = size_t(s->pixels - screen_->pixels);
    *dy = int32_t(offset / size_t(screen_->stride));
    *dx = int32_t(offset % size_t(screen_->stride)) / surface_bytes(screen_);
    return true;
}

void LayoutRecorder::on_begin(const TextRecordText* text)
{
    active_ = false;
    const Surface* s = text->surface;
    if (!screen_offset(s, &dx_, &dy_))
        return;
    surface_ = s;
    active_ = true;
    units_.assign(text->units, text->units + text->count);
    reached_.clear();
    whole_.clear();
    skipped_ = 0;
    LayoutText t{};
    t.text = utf8_of(units_);
    t.widget = ui_widget_painting();
    t.serial = t.widget ? t.widget->serial : 0;
    t.widget_name = widget_name(t.widget);
    Rect area{0, 0, 0, 0};
    if (t.widget) {
        area = Rect{0, 0, t.widget->width, t.widget->height};
        (void)ui_rect_to_screen(t.widget, &area);
    }
    t.widget_rect = area;
    t.clip = text->clip;
    (void)rect_offset(&t.clip, dx_, dy_);
    t.colour = text->colour;
    t.cut_start = drawn_from_middle(t.widget, units_);
    texts_.push_back(std::move(t));
}

void LayoutRecorder::on_glyph(const TextRecordGlyph* glyph)
{
    if (!active_)
        return;
    LayoutText& t = texts_.back();
    Rect ink = glyph->ink;
    (void)rect_offset(&ink, dx_, dy_);
    bool whole = empty(ink) || inside(ink, t.clip);
    reached_.push_back(glyph->code);
    whole_.push_back(whole);
    t.cut = t.cut || !whole;
    t.missing = t.missing || glyph->missing;
    if (!glyph->coverage)
        return;
    int32_t width = ink.right - ink.left;
    for (int32_t y = std::max(ink.top, t.clip.top); y < std::min(ink.bottom, t.clip.bottom); ++y)
        for (int32_t x = std::max(ink.left, t.clip.left); x < std::min(ink.right, t.clip.right); ++x) {
            uint8_t coverage = glyph->coverage[(y - ink.top) * width + (x - ink.left)];
            if (coverage > 0)
                t.touched.push_back(pixel_key(x, y));
            if (coverage < kInkCoverage)
                continue;
            uint32_t under = read_colour(surface_, x - dx_, y - dy_);
            t.contrasts.push_back(layout_contrast(t.colour, under));
            t.ink.push_back(LayoutText::Ink{x, y, int32_t(t.lines.size()), 0});
        }
}

void LayoutRecorder::on_line(const TextRecordLine* line)
{
    if (!active_)
        return;
    LayoutText& t = texts_.back();
    Rect box = line->box;
    (void)rect_offset(&box, dx_, dy_);
    t.lines.push_back(box);
    skipped_ += line->skipped;
    t.cut = t.cut || line->skipped > 0;
}

void LayoutRecorder::on_end()
{
    if (!active_)
        return;
    active_ = false;
    LayoutText& t = texts_.back();
    for (LayoutText::Ink& ink : t.ink)
        ink.value = read_value(surface_, ink.x - dx_, ink.y - dy_);
    // A whole ellipsis at the very end of the text, drawn whole.
    size_t n = units_.size();
    size_t tail = 0;
    if (n >= 1 && units_[n - 1] == kEllipsis)
        tail = 1;
    else if (n >= 3 && units_[n - 1] == '.' && units_[n - 2] == '.' && units_[n - 3] == '.')
        tail = 3;
    t.ellipsis_shown = tail > 0 && skipped_ == 0 && reached_.size() >= tail &&
                       std::all_of(whole_.end() - ptrdiff_t(tail), whole_.end(), [](bool w) { return w; });
}

void LayoutRecorder::on_picture(const BlitRecordPicture* p)
{
    int32_t dx = 0;
    int32_t dy = 0;
    if (p->mode == BLEND_NONE || !surface_usable(p->source) || !screen_offset(p->surface, &dx, &dy))
        return;
    const Rect& at = p->picture;
    const Rect& clip = p->clip;
    if (inside(at, clip) || empty(meet(at, clip)))
        return;
    // A picture over its whole canvas is a background, cut to its widget on purpose; only where
    // the widget itself is cut by its parent's clip is it cut too.
    const Widget* widget = ui_widget_painting();
    Rect area{0, 0, 0, 0};
    if (widget) {
        area = Rect{0, 0, widget->width, widget->height};
        (void)ui_rect_to_screen(widget, &area);
        (void)rect_offset(&area, -dx, -dy);
    }
    Rect reach = at;
    if (inside(clip, at)) {
        if (!widget || inside(area, clip))
            return;
        reach = meet(at, area);
    }
    if (empty(meet(reach, clip)))
        return;
    // A pixel of the picture shows unless the blend reads its alpha and finds it below half.
    bool reads_alpha = p->mode == BLEND_ALPHA || p->mode == BLEND_COMPOSE;
    int32_t pw = p->source_part.right - p->source_part.left;
    int32_t ph = p->source_part.bottom - p->source_part.top;
    // The source colour of a pixel of the picture (alpha 0 beyond a single picture's pixels).
    auto colour = [&](int32_t x, int32_t y) -> uint32_t {
        int32_t sx = x - at.left;
        int32_t sy = y - at.top;
        if (p->tiled) {
            sx %= pw;
            sy %= ph;
        } else if (sx >= pw || sy >= ph) {
            return 0;
        }
        uint32_t c = read_colour(p->source, p->source_part.left + sx, p->source_part.top + sy);
        return reads_alpha ? c : c | 0xFF000000u;
    };
    // A pixel left out counts when it would show and differs from the pixel the clip keeps
    // nearest to it across the edge: a picture that only goes on the same beyond its canvas (a
    // row's flat background under a list's edge) loses nothing one could see.
    Rect kept = meet(reach, clip);
    bool cut = false;
    for (int32_t y = reach.top; y < reach.bottom && !cut; ++y)
        for (int32_t x = reach.left; x < reach.right && !cut; ++x) {
            if (x >= clip.left && x < clip.right && y >= clip.top && y < clip.bottom)
                continue;
            uint32_t lost = colour(x, y);
            int32_t kx = std::clamp(x, kept.left, kept.right - 1);
            int32_t ky = std::clamp(y, kept.top, kept.bottom - 1);
            cut = lost >> 24 >= kShowingAlpha && lost != colour(kx, ky);
        }
    if (!cut)
        return;
    LayoutPicture picture{};
    picture.widget = widget;
    picture.serial = picture.widget ? picture.widget->serial : 0;
    picture.widget_name = widget_name(picture.widget);
    picture.picture = at;
    picture.clip = clip;
    (void)rect_offset(&picture.picture, dx, dy);
    (void)rect_offset(&picture.clip, dx, dy);
    pictures_.push_back(std::move(picture));
}

bool LayoutRecorder::covered(const LayoutText& t, const std::vector<bool>& kept,
                             const std::vector<const Window*>& painted) const
{
    if (!t.widget)
        return false;
    const Window* own = ui_window_of(ui_widget_top_window(t.widget));
    auto at = std::find(painted.begin(), painted.end(), own);
    // The windows painted after the text's own, whose place may hide it: not another popup over
    // a popup's label.
    std::vector<Rect> above;
    if (at != painted.end())
        for (auto w = at + 1; w != painted.end(); ++w)
            if (!(is_popup(own) && is_popup(*w)))
                above.push_back(screen_rect_of(*w));
    std::vector<int32_t> total(t.lines.size(), 0);
    std::vector<int32_t> showing(t.lines.size(), 0);
    for (size_t k = 0; k < t.ink.size(); ++k) {
        size_t line = size_t(t.ink[k].line);
        if (line >= total.size())
            continue;
        ++total[line];
        showing[line] += kept[k] ? 1 : 0;
    }
    for (size_t k = 0; k < t.ink.size(); ++k) {
        const LayoutText::Ink& ink = t.ink[k];
        size_t line = size_t(ink.line);
        if (line >= total.size() || showing[line] * 2 < total[line] || kept[k])
            continue;
        bool hidden_by_window = std::any_of(above.begin(), above.end(), [&](const Rect& r) {
            return ink.x >= r.left && ink.x < r.right && ink.y >= r.top && ink.y < r.bottom;
        });
        if (!hidden_by_window)
            return true;
    }
    return false;
}

bool LayoutRecorder::elided(const LayoutText& t) const
{
    if (fixed_.empty())
        return false;
    std::vector<std::string> shown = characters(t.text);
    for (size_t e = 0; e < shown.size(); ++e) {
        bool mark = shown[e] == "\u2026" ||
                    (e + 2 < shown.size() && shown[e] == "." && shown[e + 1] == "." && shown[e + 2] == ".");
        if (!mark)
            continue;
        // A fixed text cut there: its first k characters (at least two, one of them outside
        // ASCII) end the text before the mark, and it goes on with something else than an
        // ellipsis of its own.
        for (const std::string& fixed : fixed_) {
            std::vector<std::string> f = characters(fixed);
            for (size_t k = 2; k < f.size() && k <= e; ++k) {
                if (f[k] == "\u2026" || f[k] == ".")
                    continue;
                if (!std::equal(f.begin(), f.begin() + ptrdiff_t(k), shown.begin() + ptrdiff_t(e - k)))
                    continue;
                if (!std::all_of(f.begin(), f.begin() + ptrdiff_t(k), ascii))
                    return true;
            }
        }
    }
    return false;
}

std::vector<LayoutFinding> LayoutRecorder::check() const
{
    std::vector<const Window*> painted = painted_windows();
    std::vector<LayoutFinding> out;
    std::set<std::tuple<int, std::string, uint32_t>> seen;
    auto add = [&](LayoutFinding f, uint32_t serial) {
        if (seen.insert({int(f.kind), f.text, serial}).second)
            out.push_back(std::move(f));
    };
    // Which ink pixels of each text show: those that keep what the text left, and those a later
    // text of the same window drew over (an overlap, reported as one, not a text painted out).
    std::vector<const Window*> window_of(texts_.size(), nullptr);
    std::unordered_map<uint64_t, std::vector<size_t>> touched_by;
    for (size_t i = 0; i < texts_.size(); ++i) {
        if (texts_[i].widget)
            window_of[i] = ui_window_of(ui_widget_top_window(texts_[i].widget));
        for (uint64_t p : texts_[i].touched)
            touched_by[p].push_back(i);
    }
    std::vector<std::vector<bool>> kept(texts_.size());
    for (size_t i = 0; i < texts_.size(); ++i) {
        const LayoutText& t = texts_[i];
        kept[i].resize(t.ink.size());
        for (size_t k = 0; k < t.ink.size(); ++k) {
            const LayoutText::Ink& ink = t.ink[k];
            bool same = read_value(screen_, ink.x, ink.y) == ink.value;
            if (!same && window_of[i]) {
                auto found = touched_by.find(pixel_key(ink.x, ink.y));
                if (found != touched_by.end())
                    for (size_t j : found->second)
                        same = same || (j > i && window_of[j] == window_of[i]);
            }
            kept[i][k] = same;
        }
    }
    std::vector<std::vector<Rect>> parts(texts_.size());
    // The texts partly painted over; those that overlap another text are reported as overlaps.
    std::vector<size_t> covered_texts;
    std::set<size_t> overlapping;
    std::vector<Rect> cells_of(texts_.size(), Rect{0, 0, 0, 0});
    for (size_t i = 0; i < texts_.size(); ++i) {
        const LayoutText& t = texts_[i];
        parts[i] = visible_parts(t, kept[i]);
        if (parts[i].empty())
            continue;
        Rect cells{0, 0, 0, 0};
        for (const Rect& line : t.lines)
            cells = join(cells, line);
        cells_of[i] = cells;
        bool out_of_widget = !t.widget;
        for (const Rect& line : t.lines)
            out_of_widget = out_of_widget || !inside(line, t.widget_rect);
        if (out_of_widget)
            add(LayoutFinding{LayoutKind::outside, t.text, t.widget_name, cells, 0}, t.serial);
        if ((t.cut && !t.ellipsis_shown) || t.cut_start)
            add(LayoutFinding{LayoutKind::cut, t.text, t.widget_name, cells, 0}, t.serial);
        if (t.missing)
            add(LayoutFinding{LayoutKind::missing, t.text, t.widget_name, cells, 0}, t.serial);
        if (covered(t, kept[i], painted))
            covered_texts.push_back(i);
        if (elided(t))
            add(LayoutFinding{LayoutKind::elided, t.text, t.widget_name, cells, 0}, t.serial);
        if (!t.contrasts.empty()) {
            std::vector<double> c = t.contrasts;
            std::nth_element(c.begin(), c.begin() + ptrdiff_t(c.size() / 2), c.end());
            double median = c[c.size() / 2];
            if (median < LAYOUT_MIN_CONTRAST)
                add(LayoutFinding{LayoutKind::contrast, t.text, t.widget_name, cells, median},
                    t.serial);
        }
    }
    for (const LayoutPicture& p : pictures_) {
        std::string size = "picture " + std::to_string(p.picture.right - p.picture.left) + "x" +
                           std::to_string(p.picture.bottom - p.picture.top);
        add(LayoutFinding{LayoutKind::clipped, size, p.widget_name, p.picture, 0}, p.serial);
    }
    // Where two texts' visible parts first meet (an empty rect when they do not).
    auto first_meeting = [](const std::vector<Rect>& a, const std::vector<Rect>& b) {
        for (const Rect& pa : a)
            for (const Rect& pb : b)
                if (Rect both = meet(pa, pb); !empty(both))
                    return both;
        return Rect{0, 0, 0, 0};
    };
    for (size_t i = 0; i < texts_.size(); ++i)
        for (size_t j = i + 1; j < texts_.size(); ++j) {
            const LayoutText& a = texts_[i];
            const LayoutText& b = texts_[j];
            if (a.widget == b.widget && a.serial == b.serial)
                continue;
            Rect both = first_meeting(parts[i], parts[j]);
            if (empty(both))
                continue;
            // Texts of two windows meet where the window painted later lies: it hides what is
            // under it there (the floating window over the status line).
            if (window_of[i] != window_of[j]) {
                auto at_i = std::find(painted.begin(), painted.end(), window_of[i]);
                auto at_j = std::find(painted.begin(), painted.end(), window_of[j]);
                const Window* later = at_i > at_j ? window_of[i] : window_of[j];
                if (later && inside(both, screen_rect_of(later)))
                    continue;
            }
            add(LayoutFinding{LayoutKind::overlap, a.text + " / " + b.text,
                              a.widget_name + " / " + b.widget_name, both, 0},
                a.serial ^ (b.serial << 16));
            overlapping.insert(i);
            overlapping.insert(j);
        }
    for (size_t i : covered_texts)
        if (!overlapping.count(i))
            add(LayoutFinding{LayoutKind::covered, texts_[i].text, texts_[i].widget_name, cells_of[i], 0},
                texts_[i].serial);
    return out;
}

const char* layout_kind_name(LayoutKind kind)
{
    switch (kind) {
    case LayoutKind::outside:
        return "outside";
    case LayoutKind::overlap:
        return "overlap";
    case LayoutKind::cut:
        return "cut";
    case LayoutKind::missing:
        return "missing";
    case LayoutKind::contrast:
        return "contrast";
    case LayoutKind::clipped:
        return "clipped";
    case LayoutKind::covered:
        return "covered";
    case LayoutKind::elided:
        return "elided";
    }
    return "?";
}

double layout_contrast(uint32_t a, uint32_t b)
{
    double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

std::string layout_finding_key(const LayoutFinding& finding)
{
    return std::string(layout_kind_name(finding.kind)) + "\t" + finding.text;
}

std::string layout_finding_text(const LayoutFinding& finding)
{
    char where[96];
    std::snprintf(where, sizeof where, "(%d,%d)-(%d,%d)", finding.box.left, finding.box.top,
                  finding.box.right, finding.box.bottom);
    std::string line = std::string(layout_kind_name(finding.kind)) + " " + finding.widget + " " +
                       where + " \"" + finding.text + "\"";
    if (finding.kind == LayoutKind::contrast) {
        char ratio[32];
        std::snprintf(ratio, sizeof ratio, " %.2f:1", finding.contrast);
        line += ratio;
    }
    return line;
}
