// The configuration file reader and the UTF-8 conversion.
#include "framework/Conf_Params.h"
#include "framework/ToUTF8.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Checks the configuration reader against small files in a temporary directory, and the conversion
// of wide text to UTF-8 against expected bytes. The reader takes the name of an environment
// variable and a path below the directory that variable holds, so a ConfRoot must be alive while a
// case reads. ReadFile answers with an entry count or -1, and Get then looks up single names as
// ints. The numbers of malformed lines are seen through the log, so a capture has to stand around
// the read.
constexpr const char* kRootVariable = "FW_TEST_CONF_ROOT";
// Start value for the variable handed to Get. No table entry uses it, so a write by a failed
// lookup would show.
constexpr int kUntouched = -12345;

// A root directory named by kRootVariable, with one file "/etc/test.conf".
class ConfRoot {
public:
    ConfRoot()
    {
        char name[] = "/tmp/fw_conf_XXXXXX";
        // mkdtemp replaces the X's in place, so the name must be a writable array, not a string
        // literal.
        root_ = ::mkdtemp(name);
        ::mkdir((root_ + "/etc").c_str(), 0700);
        ::setenv(kRootVariable, root_.c_str(), 1);
    }
    // rmdir removes only empty directories, so the order is file, etc, root. If no file was
    // written, unlink just fails and is ignored.
    ~ConfRoot()
    {
        ::unlink(file().c_str());
        ::rmdir((root_ + "/etc").c_str());
        ::rmdir(root_.c_str());
        ::unsetenv(kRootVariable);
    }
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a reader opens it. Another call replaces the content.
    void write(const std::string& content) { std::ofstream(file(), std::ios::binary) << content; }
    std::string file() const { return root_ + kPath; }
    static constexpr const char* kPath = "/etc/test.conf";

private:
    std::string root_;
};

struct Lookup {
    const char* name;
    bool found;
    // Ignored when found is false; the test then expects kUntouched.
    int value;
};

struct ConfCase {
    const char* scenario;
    const char* content;
    // Includes entries whose value is no int: NotIntegers expects 7 although none of its lookups
    // succeeds.
    int entries;                   // ReadFile's answer
    std::vector<Lookup> lookups;
    std::vector<int> badLines;     // lines reported as malformed
};

class ConfFile : public ::testing::TestWithParam<ConfCase> {};

TEST_P(ConfFile, ReadsEntriesAndReportsBadLines)
{
    const ConfCase& c = GetParam();
    ConfRoot root;
    root.write(c.content);
    ipctest::LogCapture capture;
    Conf_Params params;
    EXPECT_EQ(params.ReadFile(kRootVariable, ConfRoot::kPath), c.entries);
    for (const Lookup& l : c.lookups) {
        SCOPED_TRACE(l.name);
        int value = kUntouched;
        EXPECT_EQ(params.Get(l.name, &value), l.found ? 0 : -1);
        EXPECT_EQ(value, l.found ? l.value : kUntouched);
    }
    // Equal sizes keep the indexing below in range. The lookups ran under the same capture, so a
    // failed Get must add no record either.
    ASSERT_EQ(capture.records().size(), c.badLines.size());
    for (std::size_t i = 0; i < c.badLines.size(); ++i) {
        const Vsk_LogRecord& r = capture.records()[i];
        EXPECT_EQ(r.function, "Conf_Params::ReadFile");
        EXPECT_EQ(r.severity, 3);
        EXPECT_NE(r.text.find(root.file()), std::string::npos) << r.text;
        EXPECT_NE(r.text.find("line " + std::to_string(c.badLines[i])), std::string::npos) << r.text;
    }
}

// An empty value and an empty name differ: "q =" counts as an entry that Get refuses, while " = 7"
// is malformed. The values of r and s lie one step outside the int range on either side. The last
// line of GoodLines has no newline and must still be read.
INSTANTIATE_TEST_SUITE_P(
    Conf, ConfFile,
    ::testing::Values(
        // blanks around '=' optional, values at the ends of the int range
        ConfCase{"GoodLines",
                 "alpha = 1\nbeta=2\n  gamma\t=\t-3  \nmax = 2147483647\nmin = -2147483648\nlast = 9",
                 6,
                 {{"alpha", true, 1}, {"beta", true, 2}, {"gamma", true, -3},
                  {"max", true, INT_MAX}, {"min", true, INT_MIN}, {"last", true, 9}},
                 {}},
        // blank lines and comments, also indented and holding '='
        ConfCase{"BlanksAndComments",
                 "\n   \n# hidden = 9\n\t  # also = 1\nport = 5\n\n",
                 1,
                 {{"hidden", false, 0}, {"also", false, 0}, {"# hidden", false, 0}, {"port", true, 5}},
                 {}},
        // malformed lines are skipped, the rest is read
        ConfCase{"MalformedLines",
                 "a = 1\nno equals sign\n = 7\nb = 2\n   =\n",
                 2,
                 {{"a", true, 1}, {"b", true, 2}, {"no equals sign", false, 0}, {"", false, 0}},
                 {2, 3, 5}},
        // entries whose values are not ints: Get leaves the value alone
        ConfCase{"NotIntegers",
                 "p = 80x\nq =\nr = 2147483648\ns = -2147483649\nt = 12 34\nu = 0x10\nv = 99999999999999999999\n",
                 7,
                 {{"p", false, 0}, {"q", false, 0}, {"r", false, 0}, {"s", false, 0},
                  {"t", false, 0}, {"u", false, 0}, {"v", false, 0}},
                 {}},
        // names are taken exactly; a value may contain '='
        ConfCase{"ExactNames",
                 "Service = 4000\nservice = 4001\nkey = a=b\n",
                 3,
                 {{"Service", true, 4000}, {"service", true, 4001}, {"SERVICE", false, 0},
                  {"Servic", false, 0}, {"key", false, 0}},
                 {}},
        ConfCase{"CrLfLines", "a = 10\r\nb = 20\r\n", 2, {{"a", true, 10}, {"b", true, 20}}, {}}),
    [](const ::testing::TestParamInfo<ConfCase>& i) { return std::string(i.param.scenario); });

TEST(Conf, UnreadableFileOrUnsetVariableIsMinusOne)
{
    // The file and the variable are in order here, so each -1 below comes from the one thing its
    // case changes.
    ConfRoot root;
    root.write("a = 1\n");
    const struct {
        const char* scenario;
        const char* variable;
        const char* path;
    } cases[] = {
        {"variable unset", "FW_TEST_CONF_ROOT_UNSET", ConfRoot::kPath},
        {"file missing", kRootVariable, "/etc/missing.conf"},
        {"path is a directory", kRootVariable, "/etc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        ::unsetenv("FW_TEST_CONF_ROOT_UNSET");
        // A fresh object for each case, so that no entry can be left from an earlier one.
        Conf_Params params;
        EXPECT_EQ(params.ReadFile(c.variable, c.path), -1);
        int value = kUntouched;
        EXPECT_EQ(params.Get("a", &value), -1);
        EXPECT_EQ(value, kUntouched);
    }
}

struct Utf8Case {
    const char* scenario;
    std::vector<std::uint32_t> units;
    std::string expected;
};

class Utf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8, Encodes)
{
    const Utf8Case& c = GetParam();
    // The units are numbers because surrogates and values beyond 0x10FFFF cannot be written as
    // characters. None may be 0, which would end the text early at c_str().
    std::wstring text;
    for (std::uint32_t u : c.units)
        text += static_cast<wchar_t>(u);
    ToUTF8 converted(text.c_str());
    EXPECT_EQ(std::string(converted.c_str()), c.expected);
}

// The cases sit on both sides of each change in length: 0x7F and 0x80, 0x7FF and 0x800, 0xFFFF and
// 0x10000. For example, 0x20AC splits into the bits 0010, 000010 and 101100, giving E2 82 AC. EF
// BF BD is U+FFFD, expected once per invalid unit, so a surrogate pair gives two and is not
// joined. The literal in LoneSurrogates is split because the b would otherwise be read as part of
// the hex escape.
INSTANTIATE_TEST_SUITE_P(
    Text, Utf8,
    ::testing::Values(
        Utf8Case{"Empty", {}, ""},
        Utf8Case{"Ascii", {'a', 'B', '7', 0x7F}, "aB7\x7F"},
        Utf8Case{"TwoBytes", {0x80, 0xE9, 0x7FF}, "\xC2\x80\xC3\xA9\xDF\xBF"},
        Utf8Case{"ThreeBytes", {0x800, 0x20AC, 0xFFFF}, "\xE0\xA0\x80\xE2\x82\xAC\xEF\xBF\xBF"},
        Utf8Case{"FourBytes", {0x10000, 0x1F600, 0x10FFFF},
                 "\xF0\x90\x80\x80\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
        Utf8Case{"LoneSurrogates", {'a', 0xD800, 'b', 0xDFFF}, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
        Utf8Case{"PairedSurrogatesAreNotUtf32", {0xD83D, 0xDE00}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        Utf8Case{"BeyondRange", {0x110000, 0x7FFFFFFF, 0xFFFFFFFF},
                 "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}),
    [](const ::testing::TestParamInfo<Utf8Case>& i) { return std::string(i.param.scenario); });

TEST(Text, NullGivesEmptyText)
{
    ToUTF8 converted(nullptr);
    ASSERT_NE(converted.c_str(), nullptr);
    EXPECT_STREQ(converted.c_str(), "");
}

}  // namespace
