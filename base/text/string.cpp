/*
 * Searches, compares, edits and splits NUL-terminated byte strings, and wraps the C memory calls.
 * The searches that take an offset first pass through search_start, which bounds it; the
 * case-insensitive ones then compare bytes through string_fold_table. string_split hands each
 * piece to split_append, which makes a pool copy and gives it to the list. Null handling differs
 * between functions: several, such as string_cmp and the trimming calls, need valid pointers.
 */
#include "base/text/string.h"

#include <cstring>

#include "base/containers/list.h"
#include "base/memory/pool.h"
#include "base/status.h"

static inline uint8_t fold(char c)
{
    return string_fold_table[static_cast<uint8_t>(c)];
}

static inline bool is_blank(char c)
{
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

// The start of a search at text + offset, or null when the offset lies past the terminator.
static const char* search_start(const char* text, size_t offset)
{
    // strnlen stops at the terminator, so a large offset never reads past the text. An offset
    // equal to the length is accepted and leaves an empty rest to search.
    if (text == nullptr || strnlen(text, offset) < offset) {
        return nullptr;
    }
    return text + offset;
}

size_t string_len(const char* text)
{
    return text == nullptr ? 0 : strlen(text);
}

void string_ncpy(char* dst, const char* src, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        dst[i] = src[i];
        if (src[i] == '\0') {
            break;
        }
    }
}

void string_ncat(char* dst, const char* src, size_t n)
{
    char* end = dst + strlen(dst);
    size_t i = 0;
    for (; i < n && src[i] != '\0'; ++i) {
        end[i] = src[i];
    }
    end[i] = '\0';
}

int32_t string_cmp(const char* a, const char* b)
{
    return strcmp(a, b);
}

int32_t string_ncmp(const char* a, const char* b, size_t n)
{
    return strncmp(a, b, n);
}

int32_t string_icmp(const char* a, const char* b)
{
    // Folds A-Z only, unlike string_fold_table: 0xC1 and 0xE1 differ here yet match in
    // string_ichr. The results are ints, so the difference below can be negative.
    auto lower = [](char c) {
        uint8_t u = static_cast<uint8_t>(c);
        return (u >= 'A' && u <= 'Z') ? u + 0x20 : u;
    };
    for (;; ++a, ++b) {
        int d = lower(*a) - lower(*b);
        // Equal bytes with *a at its terminator mean both strings ended together; if b is shorter,
        // d is already non-zero.
        if (d != 0 || *a == '\0') {
            return d;
        }
    }
}

char* string_chr(const char* text, int ch, size_t offset)
{
    const char* start = search_start(text, offset);
    return start == nullptr ? nullptr : const_cast<char*>(strchr(start, ch));
}

char* string_str(const char* text, const char* pattern, size_t offset)
{
    const char* start = search_start(text, offset);
    if (start == nullptr || pattern == nullptr) {
        return nullptr;
    }
    return const_cast<char*>(strstr(start, pattern));
}

char* string_rchr(const char* text, int ch)
{
    return text == nullptr ? nullptr : const_cast<char*>(strrchr(text, ch));
}

char* string_ichr(const char* text, int ch, size_t offset)
{
    const char* p = search_start(text, offset);
    if (p == nullptr) {
        return nullptr;
    }
    uint8_t want = string_fold_table[static_cast<uint8_t>(ch)];
    // The loop ends before the terminator is compared, so a ch of 0 finds nothing here, while
    // string_chr returns the terminator's position.
    for (; *p != '\0'; ++p) {
        if (fold(*p) == want) {
            return const_cast<char*>(p);
        }
    }
    return nullptr;
}

char* string_istr(const char* text, const char* pattern, size_t offset)
{
    const char* start = search_start(text, offset);
    if (start == nullptr || pattern == nullptr) {
        return nullptr;
    }
    for (; *start != '\0'; ++start) {
        const char* t = start;
        const char* p = pattern;
        while (*p != '\0' && *t != '\0' && fold(*t) == fold(*p)) {
            ++t;
            ++p;
        }
        // Tested before the end of the text, because a match at the very end leaves both pointers
        // on their terminators.
        if (*p == '\0') {
            return const_cast<char*>(start);
        }
        if (*t == '\0') {
            return nullptr; // the rest of the text is shorter than the pattern
        }
    }
    return nullptr;
}

void mem_set(void* area, int value, size_t n)
{
    // Lets a null area pass when n is 0, without relying on memset to accept it.
    if (n != 0) {
        memset(area, value, n);
    }
}

void mem_copy(void* dst, const void* src, size_t n)
{
    if (n != 0) {
        memcpy(dst, src, n);
    }
}

void mem_move(void* dst, const void* src, size_t n)
{
    if (n != 0) {
        memmove(dst, src, n);
    }
}

int32_t mem_compare(const void* a, const void* b, size_t n)
{
    const int8_t* x = static_cast<const int8_t*>(a);
    const int8_t* y = static_cast<const int8_t*>(b);
    for (size_t i = 0; i < n; ++i) {
        if (x[i] != y[i]) {
            // Signed order differs from memcmp: 0x80 against 0x01 gives -128 - 1 = -129, so 0x80
            // sorts first.
            return x[i] - y[i];
        }
    }
    return 0;
}

bool mem_equal(const void* a, const void* b, size_t n)
{
    return (n == 0 || memcmp(a, b, n) == 0) ? 1 : 0;
}

bool mem_equal_sized(const void* a, size_t a_len, const void* b, size_t b_len)
{
    if (a == nullptr || b == nullptr || a_len != b_len) {
        return false;
    }
    return mem_equal(a, b, a_len);
}

void string_trim_left(char* text)
{
    size_t skip = 0;
    while (is_blank(text[skip])) {
        ++skip;
    }
    if (skip != 0) {
        // The ranges can overlap, hence memmove; the extra byte carries the terminator along.
        memmove(text, text + skip, strlen(text + skip) + 1);
    }
}

void string_trim_right(char* text)
{
    size_t len = strlen(text);
    while (len > 0 && is_blank(text[len - 1])) {
        --len;
    }
    text[len] = '\0';
}

size_t string_to_lower(char* text)
{
    size_t i = 0;
    for (; text[i] != '\0'; ++i) {
        if (text[i] >= 'A' && text[i] <= 'Z') {
            text[i] = static_cast<char>(text[i] + 0x20);
        }
    }
    return i;
}

void ui_string_to_lower(char* text)
{
    string_to_lower(text);
}

int char_to_upper(int ch)
{
    return (ch >= 'a' && ch <= 'z') ? ch - 0x20 : ch;
}

// Appends a pool copy of the len bytes at piece to list.
static int32_t split_append(List* list, const char* piece, size_t len)
{
    void* block = nullptr;
    int32_t rc = pool_alloc(len + 1, &block);
    if (rc != 0) {
        return rc;
    }
    char* copy = static_cast<char*>(block);
    mem_copy(copy, piece, len);
    copy[len] = '\0';
    rc = list_push_back(list, copy);
    if (rc != 0) {
        pool_free(copy); // not in the list: nobody else would free it
    }
    return rc;
}

int32_t string_split(const char* text, char separator, List* list)
{
    if (text == nullptr || list == nullptr) {
        return INVALID_ARGUMENT;
    }
    // strchr treats 0 as a search for the terminator, and p would then step past the end of the
    // text.
    if (separator == '\0') {
        return 0;
    }
    const char* p = text;
    const char* sep = nullptr;
    int32_t rc = 0;
    while (rc == 0 && (sep = strchr(p, separator)) != nullptr) {
        rc = split_append(list, p, static_cast<size_t>(sep - p));
        p = sep + 1;
    }
    // p differs from text only after a separator was found. "a,,b" gives "a" and "" in the loop
    // and "b" here; "a," gives just "a", and "abc" nothing.
    if (rc == 0 && p != text && *p != '\0') {
        rc = split_append(list, p, strlen(p));
    }
    if (rc != 0) {
        void* piece = nullptr;
        // Earlier entries go through pool_free as well, so a list passed in must hold only pool
        // blocks.
        while (list_size(list) > 0) {
            list_pop_front(list, &piece);
            pool_free(piece);
        }
    }
    return rc;
}

int32_t string_replace(char* text, const char* pattern, const char* replacement)
{
    if (text == nullptr || pattern == nullptr || replacement == nullptr) {
        return -1;
    }
    size_t plen = strlen(pattern);
    size_t rlen = strlen(replacement);
    if (rlen > plen) {
        return -1;
    }
    if (plen == 0) {
        return 0; // nothing to find; searching for it would never advance
    }
    char* p = text;
    while ((p = strstr(p, pattern)) != nullptr) {
        memcpy(p, replacement, rlen);
        if (rlen < plen) {
            memmove(p + rlen, p + plen, strlen(p + plen) + 1);
        }
        // Skipping the inserted bytes keeps them from being matched again: "aaa" with "aa"
        // replaced by "a" becomes "aa" and stops there.
        p += rlen;
    }
    return 0;
}
