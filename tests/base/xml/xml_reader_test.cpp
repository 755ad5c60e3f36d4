// XML reader: element words and depths, attributes in order, the text rules (trimming, joining,
// dropped text around children, CDATA kept verbatim), inline and heap text, the file's chunks,
// malformed and too deep documents; and agreement with expat's own xmlwf on fixtures.
#include "base/xml/xml_reader.h"

#include "base/file/file.h"
#include "base/file/platform_hooks.h"
#include "tests/base/file/support/device_tree.h"
#include "tests/base/support/child_process.h"
#include "tests/base/support/pools.h"
#include "tests/base/support/trace_capture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

// Records every call as one compact trace:
//   <name#id d<depth> p<parent id>>   element start (the ids are 1, 2, ... in document order)
//   [name=value]                      attribute
//   "text"#id                         text
//   </name#id>                        element end
// Each element's extra word is ten times its id; a call that names the wrong words or depth is
// recorded as an error.
struct Recorder {
    std::string trace;
    std::vector<std::string> errors;
    uintptr_t next_id = 1;
    std::vector<uintptr_t> open;  // ids of the open elements, by depth

    void check(uintptr_t id, uintptr_t extra, int32_t depth, const char* call)
    {
        if (open.empty() || open.back() != id || extra != id * 10 ||
            depth != int32_t(open.size()) - 1)
            errors.push_back(std::string(call) + " names the wrong element: " + trace);
    }
};

void on_start(void* user, uintptr_t parent_id, uintptr_t parent_extra, int32_t depth,
              const char* name, uintptr_t* id, uintptr_t* extra)
{
    auto* r = static_cast<Recorder*>(user);
    uintptr_t expected_parent = r->open.empty() ? 0 : r->open.back();
    if (parent_id != expected_parent || parent_extra != expected_parent * 10 ||
        depth != int32_t(r->open.size()) || *id != 0 || *extra != 0)
        r->errors.push_back("start of " + std::string(name) + " has wrong parent words");
    *id = r->next_id++;
    *extra = *id * 10;
    r->open.push_back(*id);
    r->trace += "<" + std::string(name) + "#" + std::to_string(*id) + " d" + std::to_string(depth) +
                " p" + std::to_string(parent_id) + ">";
}

void on_attribute(void* user, uintptr_t id, uintptr_t extra, int32_t depth, const char* name,
                  const char* value)
{
    auto* r = static_cast<Recorder*>(user);
    r->check(id, extra, depth, "attribute");
    r->trace += "[" + std::string(name) + "=" + value + "]";
}

void on_text(void* user, uintptr_t id, uintptr_t extra, int32_t depth, const char* text)
{
    auto* r = static_cast<Recorder*>(user);
    r->check(id, extra, depth, "text");
    r->trace += "\"" + std::string(text) + "\"#" + std::to_string(id);
}

void on_end(void* user, uintptr_t id, uintptr_t extra, int32_t depth, const char* name)
{
    auto* r = static_cast<Recorder*>(user);
    r->check(id, extra, depth, "end");
    if (!r->open.empty())
        r->open.pop_back();
    r->trace += "</" + std::string(name) + "#" + std::to_string(id) + ">";
}

const XmlHandlers kRecorder = {
    on_start,      // element_start
    on_end,        // element_end
    on_attribute,  // attribute
    on_text,       // text
};

struct ReaderFree {
    void operator()(XmlReader* reader) const { (void)xml_reader_free(reader); }
};
using ReaderPtr = std::unique_ptr<XmlReader, ReaderFree>;

std::string parse(const std::string& doc, XmlReader* reader = nullptr)
{
    ReaderPtr own;
    if (!reader) {
        own.reset(xml_reader_create());
        reader = own.get();
    }
    Recorder r;
    EXPECT_EQ(xml_parse_buffer(reader, doc.data(), doc.size(), &r, &kRecorder), 0);
    for (const std::string& e : r.errors)
        ADD_FAILURE() << e;
    return r.trace;
}

// ---- Words, depths, attributes ------------------------------------------------------------------

TEST(XmlReader, ElementsCarryTheirWordsAndTheirParents)
{
    EXPECT_EQ(parse("<root a='1' b=\"2\" c='3'><child x='y'><leaf/></child><next/></root>"),
              "<root#1 d0 p0>[a=1][b=2][c=3]<child#2 d1 p1>[x=y]<leaf#3 d2 p2></leaf#3>"
              "</child#2><next#4 d1 p1></next#4></root#1>");
}

TEST(XmlReader, NullHandlersAreSkipped)
{
    // Without an element-start handler every element's words are 0, 0.
    struct Texts {
        std::string seen;
    } texts;
    const XmlHandlers only_text = {
        nullptr,  // element_start
        nullptr,  // element_end
        nullptr,  // attribute
        [](void* user, uintptr_t id, uintptr_t extra, int32_t depth, const char* text) {
            static_cast<Texts*>(user)->seen += std::to_string(id) + "/" + std::to_string(extra) +
                                               " d" + std::to_string(depth) + " " + text + ";";
        },
    };
    ReaderPtr reader(xml_reader_create());
    std::string doc = "<a x='1'><b>t</b><c>u</c></a>";
    EXPECT_EQ(xml_parse_buffer(reader.get(), doc.data(), doc.size(), &texts, &only_text), 0);
    EXPECT_EQ(texts.seen, "0/0 d1 t;0/0 d1 u;");
}

// ---- Text rules ---------------------------------------------------------------------------------

TEST(XmlReader, TextRules)
{
    struct Case {
        const char* doc;
        const char* trace;
    } cases[] = {
        // trimmed at both ends; inner runs kept
        {"<a>  x  y\t</a>", "<a#1 d0 p0>\"x  y\"#1</a#1>"},
        // whitespace only: no text call
        {"<a> \r\n\t </a>", "<a#1 d0 p0></a#1>"},
        // pieces split by entities are joined by one space where whitespace was cut
        {"<a>AT&amp;T and  &lt;b&gt;</a>", "<a#1 d0 p0>\"AT&T and <b>\"#1</a#1>"},
        {"<a>x &lt;&gt;</a>", "<a#1 d0 p0>\"x <>\"#1</a#1>"},
        // a line end arrives as a piece of its own, and a piece that trims to nothing has no
        // other effect: the lines are glued, but leading whitespace of the next one asks for
        // a space
        {"<a>one\ntwo\n  three</a>", "<a#1 d0 p0>\"onetwo three\"#1</a#1>"},
        // a comment splits the text without a space
        {"<a>ab<!-- c -->cd</a>", "<a#1 d0 p0>\"abcd\"#1</a#1>"},
        // text before a child is dropped when it starts, text after it is never reported
        {"<a>x<b> y  z </b>w</a>", "<a#1 d0 p0><b#2 d1 p1>\"y  z\"#2</b#2></a#1>"},
        // CDATA verbatim
        {"<a><![CDATA[  a  ]]></a>", "<a#1 d0 p0>\"  a  \"#1</a#1>"},
        // text before a CDATA section is replaced by it, text after it dropped
        {"<a>b<![CDATA[c]]>d</a>", "<a#1 d0 p0>\"c\"#1</a#1>"},
        // CDATA keeps markup characters and line ends
        {"<a><![CDATA[<x> & \n]]></a>", "<a#1 d0 p0>\"<x> & \n\"#1</a#1>"},
        // an empty CDATA section empties the text
        {"<a>text<![CDATA[]]></a>", "<a#1 d0 p0></a#1>"},
        // a child's text is its own, even after a CDATA section in its parent
        {"<a><![CDATA[x]]><b> t </b></a>", "<a#1 d0 p0><b#2 d1 p1>\"t\"#2</b#2></a#1>"},
        // text of the root's siblings (outside any element) is never seen
        {"<a/>", "<a#1 d0 p0></a#1>"},
        // UTF-8 passes unchanged; numeric references arrive as UTF-8
        {"<a> 中文&#x6587;&#23383; </a>", "<a#1 d0 p0>\"中文文字\"#1</a#1>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse(c.doc), c.trace) << c.doc;
}

TEST(XmlReader, TextMovesToTheHeapPastTheInlineArea)
{
    ReaderPtr reader(xml_reader_create());
    std::string t255(255, 'i');
    EXPECT_EQ(parse("<a>" + t255 + "</a>", reader.get()), "<a#1 d0 p0>\"" + t255 + "\"#1</a#1>");
    EXPECT_EQ(reader->heap_text, nullptr);

    std::string t256(256, 'h');
    EXPECT_EQ(parse("<a>" + t256 + "</a>", reader.get()), "<a#1 d0 p0>\"" + t256 + "\"#1</a#1>");
    ASSERT_NE(reader->heap_text, nullptr);

    // A 300-byte text in pieces (joined with spaces), then short texts from the same buffer,
    // in the same parse and in the next one.
    std::string t300;
    std::string doc = "<r><long>";
    for (int i = 0; i < 30; ++i) {
        std::string word = std::string(9, char('a' + i % 26));
        doc += word + "&amp;";
        t300 += word + "&";
    }
    doc += "</long><short> s </short></r>";
    ASSERT_EQ(t300.size(), 300u);
    EXPECT_EQ(parse(doc, reader.get()),
              "<r#1 d0 p0><long#2 d1 p1>\"" + t300 + "\"#2</long#2><short#3 d1 p1>\"s\"#3</short#3>"
              "</r#1>");
    EXPECT_EQ(parse("<a>again</a>", reader.get()), "<a#1 d0 p0>\"again\"#1</a#1>");
    EXPECT_NE(reader->heap_text, nullptr);
}

// A long text in many small pieces: the heap buffer grows many times and keeps every byte.
TEST(XmlReader, LongTextInManyPieces)
{
    std::string doc = "<a>";
    std::string expected;
    for (int i = 0; i < 50000; ++i) {
        doc += "x&amp;";
        expected += "x&";
    }
    doc += "</a>";
    EXPECT_EQ(parse(doc), "<a#1 d0 p0>\"" + expected + "\"#1</a#1>");
}

// ---- Failures -----------------------------------------------------------------------------------

TEST(XmlReader, MalformedDocumentsStopWhereExpatStops)
{
    // The calls made stay made; the open elements get no end call. The reason is traced.
    TraceCapture trace("xml");
    EXPECT_EQ(parse("<a x='1'><b>t</b><c>u</a><d/>"),
              "<a#1 d0 p0>[x=1]<b#2 d1 p1>\"t\"#2</b#2><c#3 d1 p1>");
    EXPECT_NE(trace.text().find("(memory): line 1 column 23: mismatched tag"), std::string::npos)
        << trace.text();
    EXPECT_EQ(parse("<a>\xff</a>"), "<a#1 d0 p0>");
    EXPECT_EQ(parse(""), "");
    // A document in an encoding expat does not know is not read at all.
    EXPECT_EQ(parse("<?xml version='1.0' encoding='GBK'?><a>x</a>"), "");

    ReaderPtr reader(xml_reader_create());
    Recorder r;
    EXPECT_EQ(xml_parse_buffer(nullptr, "<a/>", 4, &r, &kRecorder), 1);
    EXPECT_EQ(xml_parse_buffer(reader.get(), nullptr, 4, &r, &kRecorder), 1);
    EXPECT_EQ(xml_parse_buffer(reader.get(), "<a/>", 4, &r, nullptr), 1);
    EXPECT_EQ(xml_parse_file(reader.get(), nullptr, &r, &kRecorder), 1);
    EXPECT_EQ(r.trace, "");
    EXPECT_EQ(xml_reader_free(nullptr), 0);
}

TEST(XmlReader, TooDeepNestingStopsTheParse)
{
    std::string doc;
    for (int i = 0; i < 300; ++i)
        doc += "<e>";
    doc += "deep";
    for (int i = 0; i < 300; ++i)
        doc += "</e>";
    ReaderPtr reader(xml_reader_create());
    Recorder r;
    TraceCapture trace("xml");
    EXPECT_EQ(xml_parse_buffer(reader.get(), doc.data(), doc.size(), &r, &kRecorder), 0);
    EXPECT_TRUE(r.errors.empty());
    EXPECT_NE(trace.text().find("(memory): elements nested too deeply at depth 255"),
              std::string::npos)
        << trace.text();
    // Elements at depths 0 to XML_MAX_DEPTH - 1 start; nothing after that, no end call.
    EXPECT_EQ(r.open.size(), size_t(XML_MAX_DEPTH));
    EXPECT_EQ(r.trace.find("</"), std::string::npos);
    EXPECT_EQ(r.trace.find("deep"), std::string::npos);

    // The same reader reads the next document normally.
    EXPECT_EQ(parse("<a>ok</a>", reader.get()), "<a#1 d0 p0>\"ok\"#1</a#1>");
}

// ---- Files --------------------------------------------------------------------------------------

// Reads through the file layer's hook and records each read's size and result.
std::vector<std::pair<size_t, size_t>> g_reads;
int32_t recording_read(VzFile file, void* buffer, size_t n, size_t* count)
{
    ssize_t got = ::read(file, buffer, n);
    *count = got > 0 ? size_t(got) : 0;
    g_reads.emplace_back(n, *count);
    return got < 0 ? 5 : 0;
}

TEST(XmlReader, FilesAreFedInChunksEndingWithAShortFinalOne)
{
    DeviceTree tree;
    // Exactly 2048 bytes: two full chunks, then an empty final one.
    std::string doc = "<doc>";
    std::string body(2048 - 11, 'z');
    doc += body + "</doc>";
    ASSERT_EQ(doc.size(), 2048u);
    ASSERT_TRUE(write_linux_file(tree.program + "/page.xml", doc));
    // 2049 bytes: the second read is full, the third carries one byte and is final.
    ASSERT_TRUE(write_linux_file(tree.program + "/page2.xml", doc + "\n"));

    PlatformHooks hooks{};
    hooks.read = recording_read;
    platform_hooks_set(&hooks);
    ReaderPtr reader(xml_reader_create());
    Recorder r;
    g_reads.clear();
    EXPECT_EQ(xml_parse_file(reader.get(), "page.xml", &r, &kRecorder), 0);
    std::vector<std::pair<size_t, size_t>> reads = g_reads;
    Recorder r2;
    g_reads.clear();
    EXPECT_EQ(xml_parse_file(reader.get(), "page2.xml", &r2, &kRecorder), 0);
    std::vector<std::pair<size_t, size_t>> reads2 = g_reads;
    platform_hooks_set(nullptr);

    using Reads = std::vector<std::pair<size_t, size_t>>;
    EXPECT_EQ(reads, (Reads{{1024, 1024}, {1024, 1024}, {1024, 0}}));
    EXPECT_EQ(reads2, (Reads{{1024, 1024}, {1024, 1024}, {1024, 1}}));
    EXPECT_EQ(r.trace, "<doc#1 d0 p0>\"" + body + "\"#1</doc#1>");
    EXPECT_EQ(r2.trace, r.trace);
}

TEST(XmlReader, AMissingFileRunsNoHandlerAndIsNotCreated)
{
    DeviceTree tree;
    ReaderPtr reader(xml_reader_create());
    Recorder r;
    EXPECT_EQ(xml_parse_file(reader.get(), "missing.xml", &r, &kRecorder), 0);
    EXPECT_EQ(r.trace, "");
    EXPECT_FALSE(linux_exists(tree.program + "/missing.xml"));
}

// ---- Agreement with xmlwf -----------------------------------------------------------------------

// Turns xmlwf's meta output (one line per expat event) into the trace the reader must give:
// the names, attributes and character data are expat's own; the text rules are applied to
// the pieces as xmlwf saw them.
std::string unescape(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '&') {
            out += s[i];
            continue;
        }
        size_t semi = s.find(';', i);
        std::string entity = s.substr(i + 1, semi - i - 1);
        i = semi;
        if (entity == "amp") out += '&';
        else if (entity == "lt") out += '<';
        else if (entity == "gt") out += '>';
        else if (entity == "quot") out += '"';
        else if (entity[0] == '#') out += char(std::strtol(entity.c_str() + 1, nullptr, 10));
        else ADD_FAILURE() << "unknown entity " << entity;
    }
    return out;
}

std::string field(const std::string& line, const char* name)
{
    std::string key = std::string(" ") + name + "=\"";
    size_t at = line.find(key);
    if (at == std::string::npos)
        return "";
    at += key.size();
    return unescape(line.substr(at, line.find('"', at) - at));
}

std::string expected_from_meta(const std::string& meta)
{
    std::string trace;
    std::vector<int> open;
    int next_id = 1;
    std::string text;
    bool in_element = false, in_cdata_section = false, cdata_seen = false, pending = false;
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    size_t start = 0;
    while (start < meta.size()) {
        size_t end = meta.find('\n', start);
        std::string line = meta.substr(start, end - start);
        start = end + 1;
        if (line.rfind("<starttag ", 0) == 0) {
            int parent = open.empty() ? 0 : open.back();
            trace += "<" + field(line, "name") + "#" + std::to_string(next_id) + " d" +
                     std::to_string(open.size()) + " p" + std::to_string(parent) + ">";
            open.push_back(next_id++);
            text.clear();
            in_element = true;
            cdata_seen = in_cdata_section = pending = false;
        } else if (line.rfind("<attribute ", 0) == 0) {
            trace += "[" + field(line, "name") + "=" + field(line, "value") + "]";
        } else if (line.rfind("<startcdata", 0) == 0) {
            in_cdata_section = cdata_seen = true;
            text.clear();
        } else if (line.rfind("<endcdata", 0) == 0) {
            in_cdata_section = false;
        } else if (line.rfind("<chars ", 0) == 0) {
            std::string piece = field(line, "str");
            if (in_cdata_section) {
                text += piece;
            } else if (in_element && !cdata_seen) {
                size_t b = 0, e = piece.size();
                while (b < e && ws(piece[b])) ++b;
                while (e > b && ws(piece[e - 1])) --e;
                if (b == e)
                    continue;
                if ((b > 0 || pending) && !text.empty())
                    text += ' ';
                pending = e < piece.size();
                text += piece.substr(b, e - b);
            }
        } else if (line.rfind("<endtag ", 0) == 0) {
            if (!cdata_seen)
                while (!text.empty() && ws(text.back()))
                    text.pop_back();
            if (!text.empty())
                trace += "\"" + text + "\"#" + std::to_string(open.back());
            trace += "</" + field(line, "name") + "#" + std::to_string(open.back()) + ">";
            open.pop_back();
            text.clear();
            in_element = cdata_seen = pending = false;
        }
    }
    return trace;
}

TEST(XmlReader, AgreesWithXmlwf)
{
    std::string fixtures = std::string(getenv("KV_SOURCE_DIR")) + "/tests/base/xml/fixtures/";
    DeviceTree tree;
    std::string out = tree.top + "/xmlwf";
    std::filesystem::create_directories(out);
    for (const char* name : {"page.xml", "latin1.xml", "utf16.xml", "doctype.xml", "reply.xml"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(run_to_file({"xmlwf", "-m", "-d", out, fixtures + name}, "/dev/null"));
        std::string expected = expected_from_meta(read_linux_file(out + "/" + name));
        ASSERT_NE(expected, "");

        std::string doc = read_linux_file(fixtures + name);
        EXPECT_EQ(parse(doc), expected);
        ASSERT_LT(doc.size(), XML_FILE_CHUNK);  // one chunk: the same pieces as xmlwf saw
        ASSERT_TRUE(write_linux_file(tree.program + "/" + name, doc));
        ReaderPtr reader(xml_reader_create());
        Recorder r;
        EXPECT_EQ(xml_parse_file(reader.get(), name, &r, &kRecorder), 0);
        EXPECT_EQ(r.trace, expected);
    }
    // What xmlwf refuses the reader stops on: the open elements get no end.
    EXPECT_FALSE(run_to_file({"xmlwf", fixtures + "mismatched.xml"}, "/dev/null"));
    std::string bad = parse(read_linux_file(fixtures + "mismatched.xml"));
    EXPECT_EQ(bad, "<root#1 d0 p0>[a=1]<ok#2 d1 p1>\"fine\"#2</ok#2><bad#3 d1 p1>");
}

}  // namespace
