// Font records (identity of a description, handles, styles) and the face probe: the choice
// among face names, and the probe's pick against what fontconfig's own fc-list reports.
#include "toolkit/text/font.h"
#include "toolkit/text/font_face.h"

#include "tests/toolkit/support/programs.h"

#include "base/memory/pool.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// One size argument sets both size and height, and the fields not given to the create call start
// at 0, as underline shows.
TEST(FontDesc, CreateCopyAndGetters)
{
    FontDesc* d = font_desc_create(14, 1, "song");
    ASSERT_TRUE(d);
    EXPECT_EQ(font_desc_size(d), 14);
    EXPECT_EQ(font_desc_height(d), 14);
    EXPECT_EQ(font_desc_bold(d), 1);
    EXPECT_EQ(font_desc_underline(d), 0);
    EXPECT_STREQ(font_desc_key(d), "song");
    font_desc_set_underline(d, 1);
    EXPECT_EQ(font_desc_underline(d), 1);
    FontDesc* c = font_desc_copy(d);
    EXPECT_FALSE(font_desc_differs(d, c));
    // This compares pointers, not texts: the copy shares the key of its source, so the key's text
    // has to outlive both.
    EXPECT_EQ(font_desc_key(c), font_desc_key(d));
    // -1 tells a missing description from a real 0, such as "not bold". The list needs getters of
    // one type, so the key getter, which returns a pointer, is checked separately.
    for (auto getter : {font_desc_bold, font_desc_size, font_desc_height, font_desc_italic,
                        font_desc_quality, font_desc_strike_out, font_desc_underline,
                        font_desc_escapement, font_desc_orientation, font_desc_clip_precision,
                        font_desc_output_precision})
        EXPECT_EQ(getter(nullptr), -1);
    EXPECT_EQ(font_desc_key(nullptr), nullptr);
    EXPECT_EQ(font_desc_copy(nullptr), nullptr);
    font_desc_free(c);
    font_desc_free(d);
}

// Any field makes another font; keys are compared as texts, so "song" and "xfont" are two fonts
// of one face and size.
TEST(FontDesc, Identity)
{
    // An array of its own has another address than the literal "song", so the row using it passes
    // only if the keys are compared as texts.
    static const char kSongAgain[] = "song";
    // Every field starts at zero, so a row that sets a field to a nonzero value really changes it.
    FontDesc base{};
    base.size = base.height = 12;
    base.key = "song";
    struct Change {
        const char* what;
        void (*apply)(FontDesc*);
        bool differs;
    };
    const Change changes[] = {
        {"nothing", [](FontDesc*) {}, false},
        {"the same key text elsewhere", [](FontDesc* d) { d->key = kSongAgain; }, false},
        {"another key", [](FontDesc* d) { d->key = "xfont"; }, true},
        {"no key", [](FontDesc* d) { d->key = nullptr; }, true},
        {"bold", [](FontDesc* d) { d->bold = 1; }, true},
        {"size", [](FontDesc* d) { d->size = 13; }, true},
        {"height", [](FontDesc* d) { d->height = 13; }, true},
        {"reserved 1", [](FontDesc* d) { d->reserved1 = 1; }, true},
        {"reserved 2", [](FontDesc* d) { d->reserved2 = 1; }, true},
        {"italic", [](FontDesc* d) { d->italic = 1; }, true},
        {"quality", [](FontDesc* d) { d->quality = 3; }, true},
        {"strike-out", [](FontDesc* d) { d->strike_out = 1; }, true},
        {"underline", [](FontDesc* d) { d->underline = 1; }, true},
        {"escapement", [](FontDesc* d) { d->escapement = 900; }, true},
        {"orientation", [](FontDesc* d) { d->orientation = 900; }, true},
        {"clip precision", [](FontDesc* d) { d->clip_precision = 2; }, true},
        {"output precision", [](FontDesc* d) { d->output_precision = 3; }, true},
    };
    for (const Change& c : changes) {
        // Each row starts from a fresh copy of base, so a difference comes from that row's change
        // alone.
        FontDesc other = base;
        c.apply(&other);
        EXPECT_EQ(font_desc_differs(&base, &other), c.differs) << c.what;
    }
    EXPECT_TRUE(font_desc_differs(&base, nullptr));
    // Two missing descriptions still count as different: null never matches anything, itself
    // included.
    EXPECT_TRUE(font_desc_differs(nullptr, nullptr));
}

TEST(FontHandleAndStyle, OwnershipAndDefaults)
{
    FontDesc* d = font_desc_create(16, 0, "xfont");
    FontHandle* h = font_handle_create(d);
    ASSERT_TRUE(h);
    EXPECT_NE(font_handle_desc(h), d);  // a copy of its own
    // Changing d after the handle was made shows that the handle's copy does not follow its
    // source.
    font_desc_set_underline(d, 1);
    EXPECT_EQ(font_desc_underline(font_handle_desc(h)), 0);
    EXPECT_EQ(font_handle_create(nullptr), nullptr);
    EXPECT_EQ(font_handle_desc(nullptr), nullptr);

    TextStyle* s = font_style_create(h, 0xFF102030, 0xFFFFFFFF, 0, TEXT_ALIGN_RIGHT, 7);
    ASSERT_TRUE(s);
    // The create call is given no spacing, so 3 is the default; its last argument, 7, ends up in
    // extra.
    EXPECT_EQ(s->spacing, 3);
    EXPECT_EQ(s->extra, 7);
    EXPECT_EQ(font_style_color(s), 0xFF102030u);
    EXPECT_EQ(font_style_flags(s), TEXT_ALIGN_RIGHT);
    // A null font is ignored and the style keeps the handle it had.
    font_style_set_font(s, nullptr);
    EXPECT_EQ(s->font, h);
    font_style_set_flags(s, TEXT_ALIGN_CENTER);
    font_style_set_spacing(s, 10);
    EXPECT_EQ(font_style_flags(s), TEXT_ALIGN_CENTER);
    EXPECT_EQ(s->spacing, 10);
    // A missing style gives colour 0, unlike the -1 of the description getters.
    EXPECT_EQ(font_style_color(nullptr), 0u);
    (void)ui_pool_free(s);
    // The style only points at the handle: giving its block back to the pool leaves h to be freed
    // here, and d, which the handle copied, after it.
    font_handle_free(h);
    font_desc_free(d);
}

// The probe walks the faces in the order the system lists them.
TEST(FontFace, Choice)
{
    // chosen is a position in families, or -1 for no known face. hei and song tell whether a face
    // of that kind was seen at all, whichever one was chosen: 宋体, SimSun, 微软雅黑 chooses 2 and still
    // sets both.
    struct Case {
        const char* what;
        std::vector<const char*> families;
        int32_t chosen;
        bool hei;
        bool song;
    };
    const Case cases[] = {
        {"宋体 further down the list", {"DejaVu Sans", "Noto Serif", "宋体"}, 2, false, true},
        {"a YaHei face beats 宋体 listed first", {"宋体", "SimSun", "微软雅黑"}, 2, true, true},
        {"both YaHei names: the first listed", {"Microsoft YaHei", "微软雅黑"}, 0, true, false},
        {"the Hei stand-in beats 宋体", {"宋体", "WenQuanYi Micro Hei"}, 1, true, true},
        {"a real YaHei beats the stand-in", {"WenQuanYi Micro Hei", "Microsoft YaHei"}, 1, true,
         false},
        {"the Song stand-in", {"Droid Sans", "AR PL UMing CN"}, 1, false, true},
        {"names match exactly", {"WenQuanYi Micro Hei Mono", "微软雅黑 ", "simsun"}, -1, false,
         false},
        {"none known", {}, -1, false, false},
    };
    for (const Case& c : cases) {
        // The same list goes in two ways: whole for the chosen position, then one name at a time
        // for the two found flags, as a caller walking the system's fonts would feed it.
        EXPECT_EQ(font_face_choose(c.families.data(), c.families.size()), c.chosen) << c.what;
        FontFaceChoice choice = font_face_choice_start();
        for (size_t i = 0; i < c.families.size(); ++i)
            font_face_consider(&choice, c.families[i], int32_t(i));
        EXPECT_EQ(choice.hei_found, c.hei) << c.what;
        EXPECT_EQ(choice.song_found, c.song) << c.what;
    }
}

// One face as fc-list prints it. A collection file holds several faces, told apart by index, and
// one face may carry several family names.
struct Listed {
    std::string file;
    int32_t index;
    std::vector<std::string> families;
};

std::vector<Listed> fc_list()
{
    std::string out;
    // No shell is involved, so the braces and percent signs reach fc-list as they are. If it
    // fails, the test is marked failed and the empty output yields an empty list.
    EXPECT_TRUE(run_program(
        {"fc-list", "-f", "%{file}\t%{index}\t%{family}\n", ":lang=zh-cn:outline=true"}, &out));
    std::vector<Listed> fonts;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        Listed l;
        std::string index;
        std::string families;
        std::getline(fields, l.file, '\t');
        std::getline(fields, index, '\t');
        // The first two fields end at a tab and the last takes the rest of the line, commas
        // included. A line with index 0 and families "A,B" gives one Listed with two names.
        std::getline(fields, families);
        l.index = std::stoi(index);
        std::istringstream names(families);
        for (std::string name; std::getline(names, name, ',');)
            l.families.push_back(name);
        fonts.push_back(l);
    }
    return fonts;
}

// The probe's face is one fc-list reports under the family the probe names, and no face fc-list
// reports has a better-ranked name. With Debian's fonts-wqy-microhei (installed by the setup) it
// is WenQuanYi Micro Hei, the first face of its collection.
TEST(FontFace, ProbeAgreesWithFcList)
{
    const FontFace* face = font_face_probe();
    // Nothing below makes sense without a face, so the test stops here when none was found.
    ASSERT_TRUE(face->found);
    EXPECT_EQ(font_face_probe(), face);  // once per process
    std::vector<Listed> fonts = fc_list();
    bool listed = false;
    bool wqy = false;
    for (const Listed& l : fonts)
        for (const std::string& name : l.families) {
            // A lower rank is better, so the probe's face must rank no higher than any name in the
            // list.
            EXPECT_LE(face->rank, font_face_rank(name.c_str())) << name;
            // Name, file and index must agree within one entry: the same family in another file,
            // or another face of the same collection, is not a match.
            if (name == face->family && l.file == face->file && l.index == face->index)
                listed = true;
            wqy = wqy || name == "WenQuanYi Micro Hei";
        }
    EXPECT_TRUE(listed) << face->family << " in " << face->file << " face " << face->index;
    // On a machine with a better-ranked face the probe rightly picks that one, so the exact name
    // is required only when the rank is FONT_FACE_HEI or worse.
    if (wqy && face->rank >= FONT_FACE_HEI) {
        EXPECT_STREQ(face->family, "WenQuanYi Micro Hei");
        EXPECT_EQ(face->index, 0);
        EXPECT_TRUE(face->hei_found);
    }
}

}  // namespace
