/*
 * Asks fontconfig, once per process, which installed font file should draw the interface's text.
 * The first font_face_probe call fills a static record: the installed faces are listed and their
 * family names scored against a small ranked table, and only when that yields no face is
 * fontconfig asked for its nearest match. The scoring keeps its state in a FontFaceChoice that
 * must be started before names are offered; the probe and font_face_choose both go through it, so
 * they pick by the same rule.
 */
#include "toolkit/text/font_face.h"

#include "base/trace/trace.h"

#include <fontconfig/fontconfig.h>

#include <cstring>
#include <mutex>

namespace {

struct NamedFace {
    const char* family;
    FontFaceRank rank;
};

// Chinese and English names of a face are separate entries because names are compared byte for
// byte and a face may be offered under either.
const NamedFace kNamedFaces[] = {
    {"微软雅黑", FONT_FACE_YAHEI},
    {"Microsoft YaHei", FONT_FACE_YAHEI},
    {"WenQuanYi Micro Hei", FONT_FACE_HEI},
    {"宋体", FONT_FACE_SONG},
    {"SimSun", FONT_FACE_SONG},
    {"AR PL UMing CN", FONT_FACE_SONG_STAND},
};

FontFace g_face;

void copy_text(char* out, size_t capacity, const FcChar8* text)
{
    const char* s = reinterpret_cast<const char*>(text);
    size_t n = std::strlen(s);
    if (n >= capacity)
        n = capacity - 1;
    std::memcpy(out, s, n);
    out[n] = '\0';
}

// Takes file, index and (when given) family from a fontconfig pattern; false without a file.
bool take_pattern(FontFace* face, FcPattern* pattern, const FcChar8* family)
{
    FcChar8* file = nullptr;
    int index = 0;
    if (FcPatternGetString(pattern, FC_FILE, 0, &file) != FcResultMatch || !file)
        return false;
    if (FcPatternGetInteger(pattern, FC_INDEX, 0, &index) != FcResultMatch)
        index = 0;
    FcChar8* own = nullptr;
    if (!family && FcPatternGetString(pattern, FC_FAMILY, 0, &own) == FcResultMatch)
        family = own;
    // Nothing is written until a file is known, so a failed attempt leaves the record as it was.
    copy_text(face->file, sizeof face->file, file);
    copy_text(face->family, sizeof face->family, family ? family : (const FcChar8*)"");
    face->index = index;
    return true;
}

// The installed outline faces for simplified Chinese; the best-ranked name is taken.
bool probe_listed(FontFace* face)
{
    FcPattern* wanted = FcNameParse(reinterpret_cast<const FcChar8*>(":lang=zh-cn:outline=true"));
    FcObjectSet* fields = FcObjectSetBuild(FC_FAMILY, FC_FILE, FC_INDEX, nullptr);
    FcFontSet* fonts = wanted && fields ? FcFontList(nullptr, wanted, fields) : nullptr;
    FontFaceChoice choice = font_face_choice_start();
    FcChar8* best_family = nullptr;
    for (int i = 0; fonts && i < fonts->nfont; ++i) {
        FcChar8* family = nullptr;
        // A face can carry several family names, for instance one per language; each is offered
        // under the same number i.
        for (int n = 0; FcPatternGetString(fonts->fonts[i], FC_FAMILY, n, &family) == FcResultMatch;
             ++n) {
            int32_t before = choice.best;
            font_face_consider(&choice, reinterpret_cast<const char*>(family), i);
            if (choice.best != before)
                best_family = family;
        }
    }
    face->hei_found = choice.hei_found;
    face->song_found = choice.song_found;
    // best_family and the file string belong to the patterns in fonts, so they must be copied into
    // face before the set is destroyed below.
    bool taken = choice.best >= 0 && take_pattern(face, fonts->fonts[choice.best], best_family);
    if (taken)
        face->rank = choice.best_rank;
    if (fonts)
        FcFontSetDestroy(fonts);
    if (fields)
        FcObjectSetDestroy(fields);
    if (wanted)
        FcPatternDestroy(wanted);
    return taken;
}

// fontconfig's own choice of a sans-serif face for simplified Chinese.
bool probe_matched(FontFace* face)
{
    FcPattern* wanted =
        FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif:lang=zh-cn:outline=true"));
    if (!wanted)
        return false;
    // FcFontMatch expects a pattern that has been through both substitutions: the configuration's
    // rules first, then the defaults for whatever is still unset.
    FcConfigSubstitute(nullptr, wanted, FcMatchPattern);
    FcDefaultSubstitute(wanted);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, wanted, &result);
    bool taken = match && take_pattern(face, match, nullptr);
    if (taken)
        face->rank = FONT_FACE_OTHER;
    if (match)
        FcPatternDestroy(match);
    FcPatternDestroy(wanted);
    return taken;
}

void run_probe()
{
    g_face = FontFace{};
    // A zeroed rank would read as FONT_FACE_YAHEI, so the "nothing known" rank has to be set
    // explicitly.
    g_face.rank = FONT_FACE_OTHER;
    if (!FcInit()) {
        KV_TRACE(TRACE_FONT, "face probe: fontconfig cannot start");
        return;
    }
    g_face.found = probe_listed(&g_face) || probe_matched(&g_face);
    // The face is a file and an index from here on; fontconfig's configuration is not needed.
    FcFini();
    if (g_face.found)
        KV_TRACE(TRACE_FONT, "face probe: %s (%s, face %d)", g_face.family, g_face.file,
                 g_face.index);
    else
        KV_TRACE(TRACE_FONT, "face probe: no outline face for Chinese text is installed");
}

}  // namespace

int32_t font_face_rank(const char* family)
{
    if (!family)
        return FONT_FACE_OTHER;
    for (const NamedFace& named : kNamedFaces)
        if (std::strcmp(named.family, family) == 0)
            return named.rank;
    return FONT_FACE_OTHER;
}

FontFaceChoice font_face_choice_start()
{
    // With best_rank starting at FONT_FACE_OTHER, an unknown name can't rank better, so best stays
    // -1 until a listed name is offered.
    return FontFaceChoice{-1, FONT_FACE_OTHER, false, false};
}

void font_face_consider(FontFaceChoice* choice, const char* family, int32_t number)
{
    int32_t rank = font_face_rank(family);
    if (rank <= FONT_FACE_HEI)
        choice->hei_found = true;
    else if (rank <= FONT_FACE_SONG_STAND)
        choice->song_found = true;
    // The strict comparison keeps the earliest of equals: names ranked 4, 2, 3, 0, 0 and offered
    // as numbers 0 to 4 move best through -1, 1, 1, 3, 3.
    if (rank < choice->best_rank) {
        choice->best_rank = rank;
        choice->best = number;
    }
}

int32_t font_face_choose(const char* const* families, size_t count)
{
    FontFaceChoice choice = font_face_choice_start();
    for (size_t i = 0; families && i < count; ++i)
        font_face_consider(&choice, families[i], int32_t(i));
    return choice.best;
}

const FontFace* font_face_probe()
{
    static std::once_flag once;
    // Threads that arrive during the first call wait here until run_probe has returned; g_face is
    // not written after that, so it can be read without a lock.
    std::call_once(once, run_probe);
    return &g_face;
}
