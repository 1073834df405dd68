// The process-wide log and error register.
#include "framework/Vsk_GError.h"
#include "framework/Vsk_LogFile.h"
#include "support/LogSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

using ipctest::ScopedEnv;
using ipctest::Slurp;
using ipctest::StderrCapture;
using ipctest::TempFile;

::testing::AssertionResult Contains(const std::string& text, const std::string& part)
{
    if (text.find(part) != std::string::npos)
        return ::testing::AssertionSuccess();
    // Carries both strings, so that a failed EXPECT_TRUE shows the text searched and not just
    // "false".
    return ::testing::AssertionFailure() << "\"" << text << "\" does not contain \"" << part << "\"";
}

struct GuardCase {
    int threshold;
    int severity;
    bool wanted;
};

// Short and equal in every build (the default prints the padding bytes).
void PrintTo(const GuardCase& c, std::ostream* os)
{
    *os << "threshold " << c.threshold << ", severity " << c.severity;
}

class LogGuard : public ::testing::TestWithParam<GuardCase> {};

// The limit is inclusive: with threshold 4, severity 4 is wanted and 5 is not, and with -1 even
// severity 0 is refused. Each case has its own Vsk_LogFile, which leaves the threshold of the
// process-wide log alone.
TEST_P(LogGuard, WantedIffSeverityWithinThreshold)
{
    const GuardCase& c = GetParam();
    Vsk_LogFile log;
    log.SetThreshold(c.threshold);
    EXPECT_EQ(log.StoreParams("f", "F::g", 1, c.severity, 12, 1) != 0, c.wanted);
}

std::string GuardCaseName(const ::testing::TestParamInfo<GuardCase>& info)
{
    const int t = info.param.threshold;
    // A minus sign is not allowed in a test name, so it is spelled out: threshold -1 with severity
    // 0 becomes "ThresholdMinus1Severity0".
    return "Threshold" + (t < 0 ? "Minus" + std::to_string(-t) : std::to_string(t)) + "Severity" +
           std::to_string(info.param.severity);
}

INSTANTIATE_TEST_SUITE_P(Log, LogGuard,
                         ::testing::Values(GuardCase{4, 3, true}, GuardCase{4, 4, true},
                                           GuardCase{4, 5, false}, GuardCase{4, 7, false},
                                           GuardCase{7, 7, true}, GuardCase{0, 0, true},
                                           GuardCase{0, 3, false}, GuardCase{-1, 0, false}),
                         GuardCaseName);

struct LevelCase {
    const char* value;  // VSK_LOG_LEVEL, null for unset
    int threshold;
};

void PrintTo(const LevelCase& c, std::ostream* os)
{
    *os << "VSK_LOG_LEVEL " << (c.value == nullptr ? "unset" : "\"" + std::string(c.value) + "\"");
}

class LogLevelVariable : public ::testing::TestWithParam<LevelCase> {};

TEST_P(LogLevelVariable, SetsDefaultThreshold)
{
    const LevelCase& c = GetParam();
    // Set before the log is constructed, so that the variable is already in place when the log
    // takes its threshold.
    ScopedEnv env("VSK_LOG_LEVEL", c.value);
    Vsk_LogFile log;
    EXPECT_EQ(log.GetThreshold(), c.threshold);
}

// Named by the variable's value; the test values are alphanumeric.
std::string LevelCaseName(const ::testing::TestParamInfo<LevelCase>& info)
{
    const char* v = info.param.value;
    // The null test must come first, as the next one dereferences the pointer. The value goes into
    // the test name unchanged, so "5x" gives "Value5x"; a new value with punctuation would need a
    // mapping here.
    return v == nullptr ? "Unset" : *v == '\0' ? "Empty" : std::string("Value") + v;
}

// The whole value must be a number: "5x" gives the default, not 5. An empty value counts as unset,
// while "0" is a real level.
INSTANTIATE_TEST_SUITE_P(Log, LogLevelVariable,
                         ::testing::Values(LevelCase{nullptr, Vsk_LogFile::kDefaultThreshold},
                                           LevelCase{"6", 6}, LevelCase{"0", 0},
                                           LevelCase{"", Vsk_LogFile::kDefaultThreshold},
                                           LevelCase{"junk", Vsk_LogFile::kDefaultThreshold},
                                           LevelCase{"5x", Vsk_LogFile::kDefaultThreshold}),
                         LevelCaseName);

TEST(Log, RecordReachesSinkWithItsParameters)
{
    ipctest::LogCapture capture;
    // A record is made in two steps: StoreParams keeps the location and severity, and Log adds the
    // text. A result of 0 would mean that the record is not wanted, so the test stops there.
    ASSERT_NE(VskGLog.StoreParams("IPC/Some.cpp", "Some::Thing", 42, 3, 12, 1), 0);
    VskGLog.Log("value [%d] name [%s]", 7, "x");
    // Longer than any fixed formatting buffer.
    const std::string longText(2000, 'y');
    ASSERT_NE(VskGLog.StoreParams("IPC/Other.cpp", "Other::Op", 9, 7, 12, 1), 0);
    VskGLog.Log("%s|", longText.c_str());

    // Stops the test if a record is missing, because both are taken by index below.
    ASSERT_EQ(capture.records().size(), 2u);
    const Vsk_LogRecord& r = capture.records()[0];
    EXPECT_EQ(r.file, "IPC/Some.cpp");
    EXPECT_EQ(r.function, "Some::Thing");
    EXPECT_EQ(r.line, 42);
    EXPECT_EQ(r.severity, 3);
    EXPECT_EQ(r.text, "value [7] name [x]");
    const Vsk_LogRecord& l = capture.records()[1];
    EXPECT_EQ(l.function, "Other::Op");
    EXPECT_EQ(l.severity, 7);
    // The bar is the last character written, after 2000 others, so a text cut short anywhere would
    // fail.
    EXPECT_EQ(l.text, longText + "|");
}

TEST(Log, OSLogHoldsTextNumberAndDescription)
{
    ipctest::LogCapture capture;
    ASSERT_NE(VskGLog.StoreParams("IPC/Some.cpp", "Some::Connect", 5, 3, 12, 1), 0);
    // The error number is passed in, so the test does not depend on the current errno.
    VskGLog.OSLog("connect", ECONNREFUSED);
    ASSERT_EQ(capture.records().size(), 1u);
    const std::string& text = capture.records()[0].text;
    EXPECT_TRUE(Contains(text, "connect"));
    EXPECT_TRUE(Contains(text, std::to_string(ECONNREFUSED)));
    EXPECT_TRUE(Contains(text, std::strerror(ECONNREFUSED)));
    EXPECT_EQ(capture.records()[0].function, "Some::Connect");
}

TEST(Log, EmptySinkRestoresStandardError)
{
    // Null unsets the variable. A log file named in the environment would otherwise take the
    // record that standard error should get.
    ScopedEnv env("VSK_LOG_FILE", nullptr);
    Vsk_LogFile log;
    std::vector<std::string> seen;
    log.SetSink([&](const Vsk_LogRecord& r) { seen.push_back(r.text); });
    // From here on nothing may reach the lambda, which the empty vector confirms below.
    log.SetSink({});
    StderrCapture err;
    ASSERT_NE(log.StoreParams("f.cpp", "Probe::Restore", 1, 3, 12, 1), 0);
    log.Log("to standard error %d", 99);
    const std::string out = err.text();
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(Contains(out, "Probe::Restore"));
    EXPECT_TRUE(Contains(out, "to standard error 99"));
}

TEST(Log, LogFileVariableWritesToThatFile)
{
    // Declared outside the block so that the file outlives the log. The log is destroyed at the
    // block's end, before Slurp reads, so the check does not depend on when output is flushed.
    TempFile file;
    {
        ScopedEnv env("VSK_LOG_FILE", file.path().c_str());
        Vsk_LogFile log;
        StderrCapture err;
        ASSERT_NE(log.StoreParams("f.cpp", "Probe::File", 3, 3, 12, 1), 0);
        log.Log("into the file\n");
        // No threshold is set in this test, so the one the log starts with must admit severity 4.
        ASSERT_NE(log.StoreParams("f.cpp", "Probe::File", 4, 4, 12, 1), 0);
        log.OSLog("second", EPIPE);
        EXPECT_EQ(err.text(), "");
    }
    const std::string text = Slurp(file.path());
    EXPECT_TRUE(Contains(text, "Probe::File: into the file\n"));
    EXPECT_TRUE(Contains(text, std::strerror(EPIPE)));
    // One line per record.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST(Log, UnopenableLogFileFallsBackToStandardError)
{
    // The directory is missing too, so creating the file fails as well as opening it.
    ScopedEnv env("VSK_LOG_FILE", "/nonexistent-dir/for/sure/log.txt");
    Vsk_LogFile log;
    StderrCapture err;
    ASSERT_NE(log.StoreParams("f.cpp", "Probe::Fallback", 3, 3, 12, 1), 0);
    log.Log("still written");
    EXPECT_TRUE(Contains(err.text(), "still written"));
}

TEST(GError, LaterFailureReplacesEarlier)
{
    VskGError.Set(130054);
    EXPECT_EQ(VskGError.Get(), 130054u);
    // Smaller than the first code, so the register must keep the latest value and not the highest.
    VskGError.Set(120009);
    EXPECT_EQ(VskGError.Get(), 120009u);
}

}  // namespace
