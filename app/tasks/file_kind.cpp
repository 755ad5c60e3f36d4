// The kinds of file (see file_kind.h).
#include "app/tasks/file_kind.h"

#include "manager/qvm_records.h"

#include <cstring>
#include <strings.h>

namespace {

// The extension lists of categories 1 to 4, each ended by a null.
constexpr const char* kVideo[] = {"3gp", "mp4", "rmvb", "rm",  "avi", "wmv", "mov",  "asf", "mpeg", "mpg",
                                  "kv",  "flv", "swf",  "3g2", "dat", "m4v", "asx", "dv",  "ram",  nullptr};
constexpr const char* kMusic[] = {"mp3", "wma", "mid", "mmf", "wav", "wmp", "aac", "ape", "aiff", nullptr};
constexpr const char* kBooks[] = {"txt", "umd", "chm", "pdf", "ppt", "excel", "doc", "html", nullptr};
constexpr const char* kSoftware[] = {"sis", "sisx", "jar", "cab", "exe", "rpm", "jad", "mrp", "zip", "rar", "nes",
                                     "mgz", nullptr};
// The order is part of the result: app_file_category returns the index plus one, so kMusic at
// index 1 gives APP_CATEGORY_MUSIC, 2. Moving a list changes the category of its files.
constexpr const char* const* kExtensionLists[] = {kVideo, kMusic, kBooks, kSoftware};


// The longest extension compared.
constexpr size_t kExtensionMax = 31;

// The extensions the completed page's categories do not know, by icon kind; its software splits
// into archives (kArchiveNames, whether the page knows them or not) and programs.
struct IconExtensions {
    uint32_t kind;
    const char* const* extensions;  // ended by a null
};
constexpr const char* kMoreMusic[] = {"flac", "ogg", "m4a", "opus", nullptr};
constexpr const char* kMoreVideo[] = {"mkv", "webm", "ts", nullptr};
constexpr const char* kPictureNames[] = {"jpg", "jpeg", "png", "gif", "bmp", "webp", "tif", "tiff", nullptr};
constexpr const char* kMoreDocuments[] = {"htm", "docx", "xls", "xlsx", "pptx", "rtf", "epub", nullptr};
constexpr const char* kArchiveNames[] = {"zip", "rar", "7z", "gz", "tgz", "bz2", "xz", "tar", "iso", nullptr};
constexpr const char* kMorePrograms[] = {"apk", "deb", "msi", nullptr};
constexpr const char* kTorrentNames[] = {"torrent", nullptr};
// Reached only for names that app_file_category puts in APP_CATEGORY_OTHER, so "a.xls" gets the
// document icon here while its category stays other. No extension stands in two of these lists, so
// their order does not matter.
const IconExtensions kMoreExtensions[] = {
    {APP_ICON_MUSIC, kMoreMusic},         {APP_ICON_VIDEO, kMoreVideo},       {APP_ICON_PICTURE, kPictureNames},
    {APP_ICON_DOCUMENT, kMoreDocuments},  {APP_ICON_ARCHIVE, kArchiveNames},  {APP_ICON_PROGRAM, kMorePrograms},
    {APP_ICON_TORRENT, kTorrentNames},
};

// Whether the extension after the name's last full stop is one of a list, ignoring case.
bool extension_in(const char* name, const char* const* extensions)
{
    // Only the last full stop counts: "a.tar.gz" is looked up as "gz".
    const char* dot = name ? std::strrchr(name, '.') : nullptr;
    if (!dot)
        return false;
    for (const char* const* e = extensions; *e; ++e)
        if (strcasecmp(*e, dot + 1) == 0)
            return true;
    return false;
}

}  // namespace

uint32_t app_file_category(const char* name)
{
    const char* dot = name ? std::strrchr(name, '.') : nullptr;
    if (!dot)
        return APP_CATEGORY_OTHER;
    // One byte more than is ever copied, and zeroed, so the text stays terminated even when 31
    // characters are taken.
    char ext[kExtensionMax + 1] = {};
    size_t n = strnlen(dot + 1, kExtensionMax);
    std::memcpy(ext, dot + 1, n);
    // Trimming leaves the buffer as it is: begin moves forward and length shrinks, so blanks at
    // the end still follow the text.
    const char* begin = ext;
    while (*begin == ' ' || *begin == '\t')
        ++begin;
    size_t length = std::strlen(begin);
    while (length > 0 && (begin[length - 1] == ' ' || begin[length - 1] == '\t'))
        --length;
    for (uint32_t c = 0; c < 4; ++c) {
        for (const char* const* e = kExtensionLists[c]; *e; ++e) {
            // The lengths must be equal because strncasecmp looks at length characters only: "mp"
            // would otherwise match "mp4", and an empty extension would match the first entry.
            if (std::strlen(*e) == length && strncasecmp(*e, begin, length) == 0)
                return c + 1;
        }
    }
    return APP_CATEGORY_OTHER;
}

uint32_t app_icon_kind(const char* name)
{
    switch (app_file_category(name)) {
    case APP_CATEGORY_VIDEO: return APP_ICON_VIDEO;
    case APP_CATEGORY_MUSIC: return APP_ICON_MUSIC;
    case APP_CATEGORY_BOOKS: return APP_ICON_DOCUMENT;
    // Archives and programs share one category, so the name is looked up again: "a.zip" becomes an
    // archive, "a.exe" and "a.jar" programs.
    case APP_CATEGORY_SOFTWARE: return extension_in(name, kArchiveNames) ? APP_ICON_ARCHIVE : APP_ICON_PROGRAM;
    default: break;
    }
    for (const IconExtensions& kind : kMoreExtensions)
        if (extension_in(name, kind.extensions))
            return kind.kind;
    return APP_ICON_OTHER;
}

uint32_t app_task_icon_kind(uint32_t task_kind, const char* name)
{
    // The task's kind goes before its name: a BT task called "film.mkv" keeps the torrent icon,
    // and its name is not read.
    if (task_kind == QVM_KIND_BT)
        return APP_ICON_TORRENT;
    if (task_kind == QVM_KIND_ED2K)
        return APP_ICON_ED2K;
    return app_icon_kind(name);
}
