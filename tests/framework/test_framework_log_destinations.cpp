// The log's destinations never hold the caller: a FIFO nobody reads, a full
// pipe on standard error, records dropped and counted, refused levels.
#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_Listener.h"
#include "framework/Vsk_LogFile.h"
#include "support/LogSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using ipctest::ScopedEnv;
using ipctest::StderrCapture;
using ipctest::WaitChild;

// A FIFO in a fresh directory, removed with it.
class Fifo {
public:
    Fifo()
    {
        char dir[] = "/tmp/fw_fifo_XXXXXX";
        EXPECT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/log";
        EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    }
    ~Fifo()
    {
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    Fifo(const Fifo&) = delete;
    Fifo& operator=(const Fifo&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string dir_, path_;
};

// Everything a non-blocking descriptor holds now.
std::string DrainNow(int fd)
{
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

// Waits up to `seconds` for one byte on fd; '\0' when none came.
char AwaitByte(int fd, int seconds)
{
    pollfd p{fd, POLLIN, 0};
    char c = '\0';
    if (::poll(&p, 1, seconds * 1000) == 1 && ::read(fd, &c, 1) == 1)
        return c;
    return '\0';
}

// The count a line reports as "(N earlier records dropped)", 0 when none.
unsigned long DroppedIn(const std::string& line)
{
    const std::string tail = " earlier records dropped)";
    size_t end = line.find(tail);
    if (end == std::string::npos)
        return 0;
    size_t begin = line.rfind('(', end);
    return std::strtoul(line.c_str() + begin + 1, nullptr, 10);
}

// Neither the start-up of a program whose log names a FIFO without a reader
// nor its records wait for one.
TEST(LogFifo, NeitherStartUpNorRecordsWaitForAReader)
{
    if (ipctest::UnderMemoryChecker())
        GTEST_SKIP() << "under the memory checker /proc/self/exe is the checker, not this program";
    Fifo fifo;
    // The start-up of a whole program: the global log is built before main.
    pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        ::setenv("VSK_LOG_FILE", fifo.path().c_str(), 1);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execl("/proc/self/exe", "child", "--gtest_list_tests", static_cast<char*>(nullptr));
        ::_exit(126);
    }
    int status = WaitChild(program, 60);
    ASSERT_NE(status, -1) << "start-up waited for a reader of the FIFO";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // Records, in a child so that a blocked write cannot hang the test.
    pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        ::setenv("VSK_LOG_FILE", fifo.path().c_str(), 1);
        Vsk_LogFile log;
        for (int i = 0; i < 200; ++i)
            if (log.StoreParams("f.cpp", "Probe::Fifo", i, 3, 12, 1) != 0)
                log.Log("record %d with nobody reading", i);
        ::_exit(0);
    }
    status = WaitChild(writer, 60);
    ASSERT_NE(status, -1) << "a record waited for a reader of the FIFO";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A reader that comes later gets the records written from then on, the first
// of them with the count of those dropped before; a reader that leaves
// again costs records, not the process.
TEST(LogFifo, ReaderComingLaterGetsRecordsAndTheDroppedCount)
{
    Fifo fifo;
    ScopedEnv env("VSK_LOG_FILE", fifo.path().c_str());
    Vsk_LogFile log;
    for (int i = 0; i < 5; ++i) {
        ASSERT_NE(log.StoreParams("f.cpp", "Probe::Early", i, 3, 12, 1), 0);
        log.Log("before any reader %d", i);
    }
    int reader = ::open(fifo.path().c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // The FIFO is tried again at most once a second: go on writing until a
    // record gets through (hang guard: 10 s).
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int i = 0; got.empty() && std::chrono::steady_clock::now() < deadline; ++i) {
        ASSERT_NE(log.StoreParams("f.cpp", "Probe::Late", i, 3, 12, 1), 0);
        log.Log("with a reader %d", i);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        got = DrainNow(reader);
    }
    ASSERT_NE(got, "");
    EXPECT_NE(got.find("Probe::Late: with a reader "), std::string::npos) << got;
    EXPECT_EQ(got.find("before any reader"), std::string::npos) << got;
    EXPECT_GE(DroppedIn(got), 5u) << got;

    // Further records arrive as they are written, without a count.
    ASSERT_NE(log.StoreParams("f.cpp", "Probe::Next", 1, 3, 12, 1), 0);
    log.Log("next");
    std::string next = DrainNow(reader);
    EXPECT_NE(next.find("Probe::Next: next\n"), std::string::npos) << next;
    EXPECT_EQ(DroppedIn(next), 0u) << next;

    // The reader leaves: the record is dropped (no SIGPIPE ends the test).
    ::close(reader);
    ASSERT_NE(log.StoreParams("f.cpp", "Probe::Gone", 1, 3, 12, 1), 0);
    log.Log("nobody reads this");
}

// A listener on a loop that logs a record for every byte it reads, as a
// server logs every bad header: with standard error a full pipe, the loop
// keeps serving.
class LoggingReader : public Vsk_Listener {
public:
    LoggingReader(Vsk_EventLoop& loop, int fd) : loop_(loop), fd_(fd)
    {
        loop_.Select(this, static_cast<SOCKET>(fd_), IN);
    }
    ~LoggingReader() override { loop_.Select(this, static_cast<SOCKET>(fd_), 0); }
    int NetEvent(SOCKET, unsigned short) override
    {
        char c;
        if (::read(fd_, &c, 1) != 1)
            return -1;
        ++served;
        VSK_LOG(3, "LoggingReader::NetEvent", "byte %d served; padding the record to fill the pipe sooner: "
                "%0100d", served, 0);
        return 0;
    }
    int served = 0;

private:
    Vsk_EventLoop& loop_;
    int fd_;
};

TEST(LogStandardError, FullPipeNeverStopsTheLoop)
{
    int err[2], done[2], go[2];
    ASSERT_EQ(::pipe(err), 0);
    ASSERT_EQ(::pipe(done), 0);
    ASSERT_EQ(::pipe(go), 0);
    const int kBytes = 3000;  // far more records than a 64 KiB pipe holds
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(60);
        ::dup2(err[1], 2);
        const int flags = ::fcntl(2, F_GETFL);
        VskGLog.SetSink({});
        VskGLog.SetThreshold(4);
        ipctest::UnixPair pair;
        Vsk_EventLoop loop;
        LoggingReader reader(loop, pair.a());
        for (int i = 0; i < kBytes; ++i) {
            char c = 'x';
            if (::write(pair.b(), &c, 1) != 1 || loop.RunOnce(10000) != 1)
                ::_exit(2);
        }
        if (reader.served != kBytes || ::fcntl(2, F_GETFL) != flags)
            ::_exit(3);
        char c = 'F';
        if (::write(done[1], &c, 1) != 1 || AwaitByte(go[0], 30) != 'G')
            ::_exit(4);
        VSK_LOG(3, "Probe::AfterDrain", "after the drain");
        c = 'D';
        ::_exit(::write(done[1], &c, 1) == 1 ? 0 : 5);
    }
    ::close(err[1]);
    ipctest::SetNonBlocking(err[0], true);
    // The child filled the pipe and went on serving.
    EXPECT_EQ(AwaitByte(done[0], 60), 'F');
    std::string flood = DrainNow(err[0]);
    EXPECT_NE(flood.find("LoggingReader::NetEvent: byte 1 served"), std::string::npos);
    EXPECT_EQ(flood.find("LoggingReader::NetEvent: byte 3000 served"), std::string::npos);
    char c = 'G';
    ASSERT_EQ(::write(go[1], &c, 1), 1);
    EXPECT_EQ(AwaitByte(done[0], 60), 'D');
    std::string after = DrainNow(err[0]);
    EXPECT_NE(after.find("Probe::AfterDrain: after the drain"), std::string::npos) << after;
    EXPECT_GT(DroppedIn(after), 0u) << after;
    int status = WaitChild(child, 60);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (int fd : {err[0], done[0], done[1], go[0], go[1]})
        ::close(fd);
}

// A record written from inside the sink is dropped (the sink must not log)
// and counted in the next record the sink gets.
TEST(LogSink, RecordFromInsideTheSinkIsDroppedAndCounted)
{
    Vsk_LogFile log;
    std::vector<Vsk_LogRecord> seen;
    log.SetSink([&](const Vsk_LogRecord& r) {
        seen.push_back(r);
        if (seen.size() == 1 && log.StoreParams("f.cpp", "Probe::Inner", 2, 3, 12, 1) != 0)
            log.Log("from the sink");
    });
    ASSERT_NE(log.StoreParams("f.cpp", "Probe::Outer", 1, 3, 12, 1), 0);
    log.Log("first");
    ASSERT_NE(log.StoreParams("f.cpp", "Probe::Outer", 3, 3, 12, 1), 0);
    log.Log("second");
    ASSERT_NE(log.StoreParams("f.cpp", "Probe::Outer", 4, 3, 12, 1), 0);
    log.Log("third");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].text, "first");
    EXPECT_EQ(seen[0].dropped, 0u);
    EXPECT_EQ(seen[1].text, "second");
    EXPECT_EQ(seen[1].line, 3);
    EXPECT_EQ(seen[1].dropped, 1u);
    EXPECT_EQ(seen[2].dropped, 0u);
}

struct LevelCase {
    const char* name;
    const char* value;
    int threshold;  // what the log keeps
    bool refused;   // one record on standard error
};

void PrintTo(const LevelCase& c, std::ostream* os)
{
    *os << c.name;
}

class LogLevelValue : public ::testing::TestWithParam<LevelCase> {};

TEST_P(LogLevelValue, OnlyZeroToNineIsTakenAndARefusalIsSaidOnce)
{
    const LevelCase& c = GetParam();
    ScopedEnv file("VSK_LOG_FILE", nullptr);
    ScopedEnv level("VSK_LOG_LEVEL", c.value);
    StderrCapture err;
    Vsk_LogFile log;
    const std::string text = err.text();
    EXPECT_EQ(log.GetThreshold(), c.threshold);
    if (c.refused) {
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        EXPECT_NE(text.find(std::string("VSK_LOG_LEVEL \"") + c.value + "\" refused"), std::string::npos)
            << text;
    } else {
        EXPECT_EQ(text, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Log, LogLevelValue,
    ::testing::Values(LevelCase{"Zero", "0", 0, false}, LevelCase{"Nine", "9", 9, false},
                      LevelCase{"Six", "6", 6, false},
                      LevelCase{"Negative", "-5", Vsk_LogFile::kDefaultThreshold, true},
                      LevelCase{"Ten", "10", Vsk_LogFile::kDefaultThreshold, true},
                      LevelCase{"BeyondLong", "99999999999999999999", Vsk_LogFile::kDefaultThreshold, true},
                      LevelCase{"WrapsTo3", "4294967299", Vsk_LogFile::kDefaultThreshold, true},
                      LevelCase{"Word", "abc", Vsk_LogFile::kDefaultThreshold, true},
                      LevelCase{"Empty", "", Vsk_LogFile::kDefaultThreshold, true},
                      LevelCase{"TrailingJunk", "5x", Vsk_LogFile::kDefaultThreshold, true},
                      LevelCase{"LeadingSpace", " 5", Vsk_LogFile::kDefaultThreshold, true}),
    [](const ::testing::TestParamInfo<LevelCase>& p) { return std::string(p.param.name); });

}  // namespace
