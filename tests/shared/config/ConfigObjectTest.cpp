/*
 * Tests the sectioned key/value text model: how text is parsed into sections and pairs, typed
 * reads with defaults, the written text format, file round trips and file errors, and the line
 * split and join helpers. Each test fills a model by writes or loads and then checks it through
 * Dump or AsText. The reading rules form one table that is checked twice, once through a memory
 * stream and once through a file, so both load paths must give the same model.
 */
#include "platform/core/Exception.hpp"
#include "platform/core/Stream.hpp"
#include "shared/config/ConfigObject.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <random>
#include <set>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using testsupport::TempDir;

// "Name:{key|value}{key|value}..." for every section in order.
std::string Dump(const TKvKeyValueSections& model)
{
    // Flattens the whole model into one string so a single EXPECT_EQ can compare it; for example,
    // section Player holding a=4 and c=3 gives "Player:{a|4}{c|3}".
    std::string out;
    for (int s = 0; s < model.Count(); ++s) {
        const TKvKeyValueList* section = model.SectionAt(s);
        out += section->Name() + ":";
        for (int i = 0; i < section->Count(); ++i)
            out += "{" + section->KeyAt(i) + "|" + section->ValueAt(i) + "}";
    }
    return out;
}

// One reading rule: what labels a failure, text is the raw input and expected is the Dump form of
// the model it must produce.
struct ReadCase {
    const char* what;
    std::string text;
    std::string expected;
};

TEST(KvSectionsReading, TextRules)
{
    using namespace std::string_literals;
    // In the section merge case, [PLAYER] reopens Player in its first place and spelling, A=4
    // overwrites a in place and c is added after it. The NUL case uses the s literal so the string
    // keeps its embedded NUL, which the const char* constructor would cut off. In the last case
    // only ASCII letters are case-folded, so \xe4x and \xe4X merge but \xc4x stays a separate key.
    const ReadCase cases[] = {
        {"keys merge without case, first form kept",
         "[Player]\nserveraddress = 10.0.0.2\nSERVERADDRESS=10.0.0.3\n", "Player:{serveraddress|10.0.0.3}"},
        {"sections merge without case, first form kept", "[Player]\na=1\n[other]\nb=2\n[PLAYER]\nc=3\nA=4",
         "Player:{a|4}{c|3}other:{b|2}"},
        {"pairs before the first header are dropped", "x=1\n[S]\ny=2", "S:{y|2}"},
        {"an empty header neither opens nor closes", "[]\nx=1\n[S]\na=1\n[ \t ]\nb=2", "S:{a|1}{b|2}"},
        {"header name trimmed", "  [  S x ]  \na=1", "S x:{a|1}"},
        {"a header alone makes no section", "[Empty]\n[S]\na=1\n[Empty2]\n", "S:{a|1}"},
        {"key and = gives an empty value", "[S]\nkey=\n", "S:{key|}"},
        {"leading = makes the whole line the key", "[S]\n=abc", "S:{=abc|}"},
        {"split at the first =", "[S]\na==b", "S:{a|=b}"},
        {"no = at all", "[S]\njust a key", "S:{just a key|}"},
        {"no comment syntax", "[S]\n; note = x", "S:{; note|x}"},
        {"bytes up to 32 trimmed around key and value", "[S]\n\t a \x01=\x1f b c \t\n", "S:{a|b c}"},
        {"brackets that are no header", "[S]\n[\n]\n[x]=5", "S:{[|}{]|}{[x]|5}"},
        {"LF, CR and CRLF line ends, no final end", "[S]\ra=1\r\nb=2\nc=3\r\r\n\nd=4", "S:{a|1}{b|2}{c|3}{d|4}"},
        {"NUL ends the text", "[S]\na=1\nb=2\0\nc=3"s, "S:{a|1}{b|2}"},
        {"bytes above 127 kept and not case-mapped", "[S]\n\xe4x=\x80\xff\n\xe4X=1\n\xc4x=2",
         "S:{\xe4x|1}{\xc4x|2}"},
    };
    // One directory serves every case; each case overwrites the same f.ini.
    TempDir dir;
    for (const auto& c : cases) {
        // The stream is built from the std::string bytes, so an embedded NUL reaches the parser.
        TMemoryStream stream(std::vector<uint8_t>(c.text.begin(), c.text.end()));
        TKvKeyValueSections fromStream;
        ASSERT_TRUE(fromStream.LoadFromStream(&stream));
        EXPECT_EQ(c.expected, Dump(fromStream)) << c.what;

        // The same text goes through a real file, so LoadFromFile must apply exactly the stream
        // rules.
        testsupport::WriteFile(dir.File("f.ini"), c.text);
        TKvKeyValueSections fromFile;
        ASSERT_TRUE(fromFile.LoadFromFile(dir.File("f.ini")));
        EXPECT_EQ(c.expected, Dump(fromFile)) << c.what << " (file)";
    }
}

// Random bytes and very long lines: the model keeps its invariants.
TEST(KvSectionsReading, ForeignContentKeepsTheInvariants)
{
    // A fixed seed makes any failure reproducible.
    std::mt19937 rng(12345);
    // A 3 MiB value (3 << 20 bytes) checks that a very long line is read whole.
    std::string text = "[Big]\nLongValueKey=" + std::string(3 << 20, 'v') + "\n";
    // 4 << 20 random bytes follow the long line.
    for (int i = 0; i < (4 << 20); ++i) {
        // Mostly printable with line ends and brackets, no NUL so that all of it is read.
        const unsigned r = rng() % 300;
        // r lies in 0..299: 8 in 300 give LF, 2 give CR, 2 '[', 2 ']', 6 '=', and the rest a byte
        // in 1..255, so no NUL ever stops the read early.
        text += r < 8 ? '\n' : r < 10 ? '\r' : r < 12 ? '[' : r < 14 ? ']' : r < 20 ? '=' : static_cast<char>(1 + rng() % 255);
    }
    TMemoryStream stream(std::vector<uint8_t>(text.begin(), text.end()));
    TKvKeyValueSections model;
    ASSERT_TRUE(model.LoadFromStream(&stream));

    // Section and key are looked up in a different case from how they were written.
    EXPECT_EQ(std::string(3 << 20, 'v'), model.GetValue("big", "LONGVALUEKEY"));
    std::set<std::string> sectionNames;
    for (int s = 0; s < model.Count(); ++s) {
        const auto* section = model.SectionAt(s);
        EXPECT_FALSE(section->Name().empty());
        // Section names must be unique by their upper-case form, which is the merge rule.
        EXPECT_TRUE(sectionNames.insert(section->NameUpper()).second);
        // A header with no pairs must never leave an empty section.
        EXPECT_GT(section->Count(), 0);
        std::set<std::string> keys;
        for (int i = 0; i < section->Count(); ++i) {
            const auto* pair = section->PairAt(i);
            ASSERT_FALSE(pair->Key().empty());
            // Every stored key must already be trimmed.
            EXPECT_EQ(pair->Key(), kvtext::Trim(pair->Key()));
            EXPECT_TRUE(keys.insert(pair->KeyUpper()).second);
        }
    }
}

TEST(KvSections, ReadIntegerAndReadBool)
{
    // One stored text and what it must read back as.
    struct Case {
        const char* value;
        int32_t integer;  // ReadInteger with default 77
        bool flag;        // ReadBool with default true
    };
    // The flag is true exactly in the rows where the integer is 1 or the default is used. "$"
    // marks hex: "$FFFFFFFF" wraps to -1, while nine hex digits or a decimal outside the int32
    // range fall back to the default.
    const Case cases[] = {
        {"1", 1, true},
        {"0", 0, false},
        {"2", 2, false},
        {"-1", -1, false},
        {"+5", 5, false},
        {"abc", 77, true},
        {"", 77, true},
        {"1.5", 77, true},
        {"12abc", 77, true},
        {"$10", 16, false},
        {"$1", 1, true},
        {"$ff", 255, false},
        {"-$10", -16, false},
        {"$FFFFFFFF", -1, false},
        {"$", 77, true},
        {"$123456789", 77, true},
        {"$1G", 77, true},
        {"2147483647", 2147483647, false},
        {"-2147483648", INT32_MIN, false},
        {"2147483648", 77, true},
        {"-2147483649", 77, true},
        {"99999999999999999999", 77, true},
        {"-", 77, true},
    };
    for (const auto& c : cases) {
        TKvKeyValueSections model;
        // Written as "S"/"k" and read as "s"/"K", so lookups ignore case.
        model.WriteString("S", "k", c.value);
        EXPECT_EQ(c.integer, model.ReadInteger("s", "K", 77)) << '"' << c.value << '"';
        EXPECT_EQ(c.flag, model.ReadBool("s", "K", true)) << '"' << c.value << '"';
    }

    TKvKeyValueSections model;
    model.WriteString("S", "empty", "");
    // A stored empty value is returned as it is; only a missing section or key gives the default.
    EXPECT_EQ("", model.ReadString("S", "empty", "def"));
    EXPECT_EQ("def", model.ReadString("S", "missing", "def"));
    EXPECT_EQ("def", model.ReadString("Other", "empty", "def"));
    EXPECT_EQ(-5, model.ReadInteger("S", "missing", -5));
    EXPECT_FALSE(model.ReadBool("S", "missing", false));
}

TEST(KvSections, WritingFormat)
{
    TKvKeyValueSections model;
    model.WriteString("Player", "ServerAddress", "127.0.0.1");
    model.WriteInteger("Player", "ServerPort", 3483);
    model.WriteBool("Other", "Flag", true);
    model.WriteBool("Other", "Off", false);
    model.WriteInteger("Other", "Negative", -24);
    // A later write keeps the key's first form and place.
    model.WriteString("PLAYER", "serveraddress", "10.0.0.1");
    // Empty names are ignored.
    model.WriteString("", "k", "v");
    model.WriteString("Player", "", "v");

    // Sections come in first-write order, each line ends in CRLF and each section is followed by a
    // blank line; bools are written as 1 and 0.
    EXPECT_EQ("[Player]\r\nServerAddress=10.0.0.1\r\nServerPort=3483\r\n\r\n"
              "[Other]\r\nFlag=1\r\nOff=0\r\nNegative=-24\r\n\r\n",
              model.AsText());
    // Empty names and out-of-range indexes give "", -1 or nullptr and never fail.
    EXPECT_EQ("", model.GetValue("", "ServerPort"));
    EXPECT_EQ("", model.GetValue("Player", ""));
    EXPECT_EQ(-1, model.IndexOfSection(""));
    EXPECT_EQ(nullptr, model.SectionAt(2));
    EXPECT_EQ(nullptr, model.SectionAt(-1));
    EXPECT_EQ(-1, model.FindSection("player")->IndexOfKey(""));
    EXPECT_EQ("", model.FindSection("player")->KeyAt(5));
    EXPECT_EQ(nullptr, model.FindSection("player")->PairAt(-1));

    // The stream form writes at the position and reads from the position.
    TMemoryStream stream;
    stream.Write("xyz", 3);
    // SaveToStream writes from position 3, after "xyz", and leaves that prefix in place.
    ASSERT_TRUE(model.SaveToStream(&stream));
    EXPECT_EQ("xyz" + model.AsText(), std::string(stream.Data().begin(), stream.Data().end()));
    // Rewinding to 3 makes the load start right after the prefix.
    stream.SetPosition(3);
    TKvKeyValueSections copy;
    ASSERT_TRUE(copy.LoadFromStream(&stream));
    EXPECT_EQ(model.AsText(), copy.AsText());

    // No list or stream: nothing happens.
    copy.LoadFromStrings(nullptr);
    // The null list leaves the model's two sections untouched.
    EXPECT_EQ(2, copy.Count());
    EXPECT_FALSE(copy.LoadFromStream(nullptr));
    EXPECT_FALSE(copy.SaveToStream(nullptr));
}

TEST(KvSectionsFile, RoundTripAndReplace)
{
    TempDir dir;
    const std::string path = dir.File("settings.config");
    // The old file is longer than the new text, so the exact-content check shows that the save
    // replaces the whole file and leaves no old bytes behind.
    testsupport::WriteFile(path, "[Old]\nstale=1\nlonger content than the new file has\n");
    TKvKeyValueSections model;
    model.WriteString("Player", "ServerPort", "3483");
    ASSERT_TRUE(model.SaveToFile(path));
    EXPECT_EQ("[Player]\r\nServerPort=3483\r\n\r\n", testsupport::ReadFile(path));

    TKvKeyValueSections loaded;
    // The Before section must disappear, which shows that LoadFromFile replaces the model's
    // contents and does not merge into them.
    loaded.WriteString("Before", "x", "1");
    ASSERT_TRUE(loaded.LoadFromFile(path));
    EXPECT_EQ(model.AsText(), loaded.AsText());
}

TEST(KvSectionsFile, MissingFileLeavesTheModel)
{
    TempDir dir;
    TKvKeyValueSections model;
    model.WriteString("S", "k", "v");
    EXPECT_FALSE(model.LoadFromFile(dir.File("missing.config")));
    // A directory and the empty path also return false rather than raising.
    EXPECT_FALSE(model.LoadFromFile(dir.Path()));  // a directory is no file
    EXPECT_FALSE(model.LoadFromFile(""));
    // A failed load leaves the earlier contents untouched.
    EXPECT_EQ("S:{k|v}", Dump(model));
}

TEST(KvSectionsFile, UnopenableFileRaisesTheFileError)
{
    // A socket node exists but cannot be opened, whatever the permissions.
    TempDir dir;
    const std::string path = dir.File("sock");
    // Binding a Unix socket makes a file-system node that open cannot read.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The size must be strictly less than sun_path so that the NUL from the zero-initialized addr
    // still ends the path.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    path.copy(addr.sun_path, path.size());
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));

    TKvKeyValueSections model;
    model.WriteString("S", "k", "v");
    // Unlike a missing file, an existing node that cannot be opened raises EFileError, and the
    // error message must name the path.
    try {
        model.LoadFromFile(path);
        ADD_FAILURE() << "no error raised";
    } catch (const EFileError& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find(path)) << e.what();
    }
    // The model keeps its contents even after the throw.
    EXPECT_EQ("S:{k|v}", Dump(model));
    ::close(fd);
}

TEST(KvText, SplitLines)
{
    using Lines = std::vector<std::string>;
    using namespace std::string_literals;
    EXPECT_EQ(Lines{}, kvtext::SplitLines(""));
    // A single CRLF makes one empty line; a final line end adds no extra empty line.
    EXPECT_EQ(Lines{""}, kvtext::SplitLines("\r\n"));
    // "\n\r" at the end counts as two line ends, LF then CR, because only CR followed by LF is one
    // end.
    EXPECT_EQ((Lines{"a", "", "b", "c", ""}), kvtext::SplitLines("a\r\n\nb\rc\n\r"));
    // The NUL ends the text, so "c" is never read.
    EXPECT_EQ((Lines{"a", "b"}), kvtext::SplitLines("a\nb\0c\n"s));
    // JoinLines puts CRLF after every line, the last one included.
    EXPECT_EQ("a\r\n\r\nb\r\n", kvtext::JoinLines({"a", "", "b"}));
}

}  // namespace
