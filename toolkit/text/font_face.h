// The face every font of the system is drawn in, chosen once per process by the face probe.
//
// The interface was drawn for a YaHei face, else a Song face (宋体), else whatever the system
// offers. The probe asks fontconfig for the installed faces that cover simplified Chinese and
// takes the best of the names below by rank; Debian's stand-ins sit behind the faces they stand
// in for (WenQuanYi Micro Hei, from fonts-wqy-microhei, for the Hei face; AR PL UMing for the
// Song face). With none of them it takes fontconfig's own choice of a sans-serif face for
// simplified Chinese. Only outline faces count.
#pragma once

#include <cstddef>
#include <cstdint>

// Ranks of the names font_face_choose knows; lower is better.
enum FontFaceRank : int32_t {
    FONT_FACE_YAHEI = 0,       // "微软雅黑", "Microsoft YaHei"
    FONT_FACE_HEI = 1,         // "WenQuanYi Micro Hei"
    FONT_FACE_SONG = 2,        // "宋体", "SimSun"
    FONT_FACE_SONG_STAND = 3,  // "AR PL UMing CN"
    FONT_FACE_OTHER = 4,       // anything else (fontconfig's choice)
};

struct FontFace {
    bool found;           // false: no usable face; text calls then fail
    int32_t rank;         // FontFaceRank of the family taken
    bool hei_found;       // a YaHei face or its stand-in was among the faces
    bool song_found;      // a Song face or its stand-in was among the faces
    char family[64];      // the family name taken (UTF-8)
    char file[512];       // the font file (Linux path)
    int32_t index;        // the face's index within the file (collections)
};

// The choice being made while the faces are walked in the order the system lists them.
struct FontFaceChoice {
    int32_t best;       // the caller's number of the best-ranked name so far; -1 none
    int32_t best_rank;  // its FontFaceRank
    bool hei_found;     // a YaHei face or its stand-in went past
    bool song_found;    // a Song face or its stand-in went past
};

// Rank of one family name (FONT_FACE_OTHER when unknown). Names are compared exactly.
[[nodiscard]] int32_t font_face_rank(const char* family);
// Starts a choice.
FontFaceChoice font_face_choice_start();
// Offers one family name under the caller's number; it is taken when it ranks better than every
// name before it (so the first of the best rank wins).
void font_face_consider(FontFaceChoice* choice, const char* family, int32_t number);
// The choice over a list of names: the index of the best-ranked one, -1 when none is known.
[[nodiscard]] int32_t font_face_choose(const char* const* families, size_t count);
// Runs the probe on the first call and returns its result ever after (never null).
const FontFace* font_face_probe();
