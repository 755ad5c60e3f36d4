// One owner per file name. A download owns the name of its file in its folder, NAME, with its
// data file NAME.kx and its state file NAME.kx.cfg, from the moment it is named until its data
// manager is released: another download that would take one of those three files gets the next
// free name (NAME_1, NAME_2, ... before the extension) and never opens, truncates or deletes the
// holder's files. The disk alone cannot tell: the data file is made later, on a file thread, so
// two downloads named in one loop pass both found the name free and shared one data file.
//
// When a name is taken is the table kNameRules (name_claim.cpp):
//   - a live download's claim: one of NAME, NAME.kx, NAME.kx.cfg of the one is one of the
//     other's, ASCII letters compared without regard to case outside double-byte GBK characters
//     (the phone's file system does), folders compared as the disk folders they map to;
//   - a file of that name in the folder (a finished download, or anybody's file);
//   - a state file of that name in the folder (a download that is not running).
// A data file NAME.kx without its state file is what a download left when its state file was
// lost: it does not take the name, and the download that takes the name deletes it rather than
// leaving it beside NAME_1 (never while a live download holds it: the first rule comes first).
// The claims know live downloads only; a paused task whose file is not on the disk yet can have
// its name taken, and its next run gets a numbered name.
//
// A name must also fit: folder + NAME + ".kx.cfg" a phone path of at most 255 bytes whose every
// name fits the disk. The chooser shortens a name that does not, keeping its extension and
// cutting on a whole character, or answers DATA_MANAGER_NAME_TOO_LONG when nothing fits.
//
// Engine thread only.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t NAME_CLAIM_FOLDER_SIZE = 1024;  // a disk folder's path with its terminator
constexpr size_t NAME_CLAIM_NAME_SIZE = 256;     // a name (GBK) with its terminator

struct NameClaim {
    NameClaim* prev;                      // the live claims, newest first
    NameClaim* next;
    uint32_t held;                        // 1 while the claim is in the list
    char folder[NAME_CLAIM_FOLDER_SIZE];  // the disk folder, without a trailing slash
    char name[NAME_CLAIM_NAME_SIZE];      // NAME, as the file layer normalises it (GBK)
};

// What name_claim_choose may do besides numbering past live claims.
enum : uint32_t {
    NAME_CHOOSE_DISK = 0x1,     // the disk's rules too, and a lone leftover data file deleted
    NAME_CHOOSE_SHORTEN = 0x2,  // a name that does not fit the folder is shortened
};

// Forgets every claim (the engine's start and stop: no download is live then).
void name_claim_reset();
// A claim that holds nothing.
void name_claim_init(NameClaim* claim);
// The claim holds name in folder (a phone path) from now on, in place of what it held.
// DATA_MANAGER_NAME_TOO_LONG when name or folder do not fit the claim (nothing held then).
[[nodiscard]] int32_t name_claim_take(NameClaim* claim, const char* folder, const char* name);
// Gives the name up (nothing when none is held).
void name_claim_release(NameClaim* claim);

// Whether one of the three files of name is one of the other's: a == b, a == b + ".kx",
// a == b + ".kx.cfg" or the other way round, ASCII letters without regard to case outside
// double-byte GBK characters. Names as given (UTF-8 or Big5 names are compared in GBK).
bool name_claim_names_clash(const char* a, const char* b);
// Whether a live claim other than self (null: any) holds name in folder or one of its companions.
bool name_claim_held(const NameClaim* self, const char* folder, const char* name);
// Whether a rule of kNameRules takes name in folder for self; *why (when given) names the rule.
bool name_claim_taken(const NameClaim* self, const char* folder, const char* name, const char** why);
// Whether folder + name + ".kx.cfg" is a phone path the file layer takes and maps to the disk.
bool name_claim_fits(const char* folder, const char* name);

// The name a download of `name` in folder takes (into out, at most max_length bytes and its
// terminator): the name itself when no rule takes it, else stem_1.ext, stem_2.ext, ... With
// NAME_CHOOSE_SHORTEN a name too long for the folder or for max_length is shortened (its
// extension kept, cut on a whole character) first; with NAME_CHOOSE_DISK the disk's rules apply
// and a lone data file of the chosen name is deleted (traced). Only live claims are asked
// without it. DATA_MANAGER_NAME_TOO_LONG when no name fits, DATA_MANAGER_NO_FILE_NAME when the
// numbers run out or the name is empty; traced with the folder.
[[nodiscard]] int32_t name_claim_choose(const NameClaim* self, const char* folder, const char* name,
                                        uint32_t flags, char* out, size_t max_length);
