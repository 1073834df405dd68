// The command-line parser of the examples and the benchmark: values land in
// their variables, and every kind of mistake ends the program with status 2
// and a reason on standard error; --help ends it with status 0.
#include "examples/ProgramOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The defaults differ from the values the tests pass, so an option left alone can be told from one
// that was written.
struct Values {
    int port = 7;
    unsigned long count = 40;
    std::string host = "127.0.0.1";
    std::string mode = "stream";
    bool pin = false;
    bool portGiven = false;
};

// Returns only for a command line the parser accepts, since a mistake or --help ends the process
// inside p.Parse.
Values Parse(std::vector<std::string> args)
{
    Values v;
    ProgramOptions::Parser p("prog", "[options]");
    p.Number("port", v.port, 0, 65535, "the port")
        .Number("count", v.count, 1, 1000, "how many")
        .Text("host", v.host, "A", "the address")
        .Choice("mode", v.mode, {"stream", "pingpong"}, "the mode")
        .Flag("pin", v.pin, "pin");
    // The program name takes slot 0. It goes in before any pointer is taken, because the insertion
    // can move the strings and leave earlier pointers dangling.
    args.insert(args.begin(), "prog");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    // The closing null mirrors main's argv and is not counted: {"--pin"} gives a count of 2 and
    // three pointers.
    argv.push_back(nullptr);
    p.Parse(static_cast<int>(args.size()), argv.data());
    v.portGiven = p.Given("port");
    return v;
}

TEST(ProgramOptions, ValuesLandInTheirVariablesAndTheRestKeepDefaults)
{
    const Values none = Parse({});
    EXPECT_EQ(7, none.port);
    EXPECT_FALSE(none.portGiven);
    EXPECT_EQ("stream", none.mode);

    // Covers both spellings, "--name value" and "--name=value"; 65535 and 1 also show that the
    // range ends are accepted.
    const Values all = Parse({"--port", "65535", "--count=1", "--host", "10.1.2.3", "--mode", "pingpong", "--pin"});
    EXPECT_EQ(65535, all.port);
    EXPECT_TRUE(all.portGiven);
    EXPECT_EQ(1u, all.count);
    EXPECT_EQ("10.1.2.3", all.host);
    EXPECT_EQ("pingpong", all.mode);
    EXPECT_TRUE(all.pin);
}

struct Mistake {
    // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
    // or underscores.
    const char* name;
    std::vector<std::string> args;
    const char* reason;  // a regular expression for standard error
};

class ProgramOptionsMistake : public ::testing::TestWithParam<Mistake> {};

TEST_P(ProgramOptionsMistake, EndsWithStatusTwoAndAReason)
{
    const Mistake& m = GetParam();
    // The statement runs in a child process, so its exit leaves the test program running.
    EXPECT_EXIT(Parse(m.args), ::testing::ExitedWithCode(2), m.reason);
}

// "--port=" supplies an empty value, while a final "--host" supplies none, hence the different
// reasons. The bar in "stream\\|pingpong" is escaped to match literally.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramOptionsMistake,
    ::testing::Values(
        // not a number, a trailing character, a sign, nothing at all
        Mistake{"Letters", {"--port", "abc"}, "bad value for --port: \"abc\""},
        Mistake{"Trailing", {"--port", "80x"}, "bad value for --port"},
        Mistake{"Negative", {"--count", "-1"}, "bad value for --count"},
        Mistake{"Empty", {"--port="}, "bad value for --port"},
        // the ends of the range
        Mistake{"AboveRange", {"--port", "65536"}, "from 0 to 65535"},
        Mistake{"BelowRange", {"--count", "0"}, "from 1 to 1000"},
        Mistake{"BeyondLong", {"--count", "99999999999999999999999"}, "bad value for --count"},
        Mistake{"NotAChoice", {"--mode", "burst"}, "--mode must be stream\\|pingpong"},
        Mistake{"MissingValue", {"--host"}, "missing value for --host"},
        Mistake{"Unknown", {"--colour", "red"}, "unknown option --colour"},
        Mistake{"StrayArgument", {"--pin", "extra"}, "unexpected argument extra"}),
    [](const ::testing::TestParamInfo<Mistake>& i) { return std::string(i.param.name); });

TEST(ProgramOptions, HelpEndsWithStatusZero)
{
    // Help still takes effect after another valid option.
    EXPECT_EXIT(Parse({"--port", "1", "--help"}), ::testing::ExitedWithCode(0), "");
}

}  // namespace
