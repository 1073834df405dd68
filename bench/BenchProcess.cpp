/*
 * Measures one benchmark run with two processes: the parent forks a server child, reads its port
 * from a pipe, drives the client in its own process, then reads the child's report line and
 * compares it with the counts the options call for. Rates and percentiles are worked out only
 * after that check has passed. SetUpProcess has to come before the first run, because each forked
 * child inherits its descriptor limit, log sink and CPU set. The file-scope globals hold what the
 * SIGALRM handler needs to kill the child and remove the temporary ports file.
 */
#include "BenchProcess.h"

#include "BenchKinds.h"
#include "BenchWire.h"
#include "framework/Vsk_GError.h"
#include "framework/Vsk_LogFile.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {

namespace {

// A write may take only part of the text or be interrupted by a signal, so each pass resumes at
// `done`. With SIGPIPE ignored, a reader that has gone shows up here as a plain false.
bool writeAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// One line from a pipe, without the line break; false on end of file.
bool readLine(int fd, std::string& line)
{
    line.clear();
    char c;
    for (;;) {
        // One byte per read, so that nothing after the line break is taken from the pipe: the port
        // line and the report are fetched by separate calls.
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        if (c == '\n')
            return true;
        line.push_back(c);
    }
}

// The number after " name=" in a report line, -1 when absent.
long field(const std::string& line, const char* name)
{
    const std::string key = std::string(" ") + name + "=";
    // The space in front of both the line and the key ties the match to the start of a word, so a
    // name cannot match the tail of a longer one, and the first word of the line can be found too.
    const std::size_t at = (" " + line).find(key);
    if (at == std::string::npos)
        return -1;
    // `at` counts from the added space, so the value sits one character earlier in `line` itself.
    // For "done bad=7" the key " bad=" is found at 5 and has 5 characters: 5 + 5 - 1 = 9, the
    // index of the 7.
    return std::strtol(line.c_str() + at + key.size() - 1, nullptr, 10);
}

void raiseDescriptorLimit(int connections)
{
    // The 64 on top leaves room for descriptors other than the connections, such as the standard
    // streams, the pipes and the listener: 1000 connections ask for 1064.
    const rlim_t need = static_cast<rlim_t>(connections) + 64;
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= need)
        return;
    if (r.rlim_max < need)
        r.rlim_max = need;  // only a privileged process gets this
    r.rlim_cur = need;
    if (setrlimit(RLIMIT_NOFILE, &r) != 0) {
        // r holds the values just refused, so the limits in force are read again for the message.
        // The run goes on all the same.
        getrlimit(RLIMIT_NOFILE, &r);
        std::fprintf(stderr, "ipc_bench: cannot raise the descriptor limit to %lu (hard limit %lu)\n",
                     static_cast<unsigned long>(need), static_cast<unsigned long>(r.rlim_max));
    }
}

// The CPUs the program was started with, read once before any pinning.
cpu_set_t gAllowed;
bool gAllowedKnown = false;

bool knowAllowed()
{
    // Kept after the first success, because PinThread later narrows the mask to one CPU and a
    // fresh read would return only that one. A failed read is not remembered, so the next call
    // tries again.
    if (!gAllowedKnown && sched_getaffinity(0, sizeof gAllowed, &gAllowed) == 0)
        gAllowedKnown = true;
    return gAllowedKnown;
}

// With --threads or --workers N the loop threads take CPUs 0 .. 2N-1 and the
// main threads of both processes the next one; else the client takes the
// first and the server the second.
int mainCpu(const Options& o, bool server)
{
    // With 2 loops a side the loop threads take CPUs 0 to 3 and both main threads CPU 4.
    if (o.loops() > 0)
        return 2 * o.loops();
    return server ? 1 : 0;
}

// The watchdog: the parent kills and reaps the child, removes its temporary
// files and leaves; only async-signal-safe calls here.
volatile pid_t gChild = -1;
// Plain arrays, since the signal handler reads them; an empty name means there is nothing to
// remove.
char gPortsFile[256];
char gPortsDirs[3][256];

void removeTemporaries()
{
    if (gPortsFile[0] != '\0')
        ::unlink(gPortsFile);
    // Innermost directory first, after the file in it is gone: rmdir removes only empty
    // directories.
    for (int i = 2; i >= 0; --i)
        if (gPortsDirs[i][0] != '\0')
            ::rmdir(gPortsDirs[i]);
}

void onAlarm(int)
{
    static const char text[] = "ipc_bench: watchdog: run took longer than --timeout\n";
    ssize_t ignored = ::write(2, text, sizeof text - 1);
    (void)ignored;
    // The test matters: gChild is -1 while no child runs, and kill with -1 would signal every
    // process this one is permitted to signal.
    if (gChild > 0) {
        ::kill(gChild, SIGKILL);
        ::waitpid(gChild, nullptr, 0);
    }
    removeTemporaries();
    ::_exit(3);
}

// Log records go to standard error, the first few of them; the rest are only
// counted, so that a failing run cannot flood it.
long gLogRecords = 0;

void installLogSink()
{
    VskGLog.SetSink([](const Vsk_LogRecord& r) {
        // The count is not reset between runs, so the five records are for the life of the
        // process; a forked child carries on from the parent's count.
        if (++gLogRecords <= 5)
            std::fprintf(stderr, "ipc_bench[%d]: log %s %s:%d sev %d: %s", static_cast<int>(::getpid()),
                         r.function.c_str(), r.file.c_str(), r.line, r.severity, r.text.c_str());
    });
}

// Nearest rank, without interpolation; v is left sorted. With 101 samples and q = 0.99 the index
// is 0.99 * 100 + 0.5 = 99.5, cut to 99. With 2 samples the median is the larger one, index 1. No
// samples give 0.
double percentile(std::vector<double>& v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    std::size_t i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// The server's side of the fork. The kernel kills it when the parent dies, and SIGALRM goes back
// to its default action because the inherited onAlarm would remove the parent's temporary files.
// Its own alarm comes 5 seconds after the timeout, leaving the parent's watchdog to act first. It
// ends with _exit, so that exit handlers and stdio buffers copied from the parent do not run or
// flush a second time.
[[noreturn]] void runChild(const Options& o, int up[2], int down[2])
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (o.pin)
        PinThread(mainCpu(o, true));
    ::signal(SIGALRM, SIG_DFL);
    ::alarm(static_cast<unsigned>(o.timeout) + 5);
    ::close(up[0]);
    ::close(down[1]);
    // The child's own copy of down[1] has to be closed by now: while it is open, the read in
    // AwaitParent cannot see the end of file.
    ServerLink link(up[1], down[0]);
    const int rc = o.kind->serve(o, link);
    std::fflush(stderr);
    ::_exit(rc);
}

}  // namespace

void ServerLink::ReportPort(int port) { writeAll(up_, "port " + std::to_string(port) + "\n"); }

// RunOnce picks this line apart with field(), so a name changed here must change there too.
// Outside accept mode neither accept stamp is set and accept_ns comes out as 0.
void ServerLink::ReportDone(const RunState& s, long rssBefore)
{
    char line[256];
    std::snprintf(line, sizeof line,
                  "done received=%llu bytes=%llu bad=%llu failures=%d error=%lu rss_before=%ld rss_after=%ld "
                  "accepted=%d accept_ns=%lld\n",
                  static_cast<unsigned long long>(s.received), static_cast<unsigned long long>(s.bytes),
                  static_cast<unsigned long long>(s.bad), s.failures, s.lastError, rssBefore, ResidentKiB(),
                  s.accepted,
                  static_cast<long long>(
                      std::chrono::duration_cast<std::chrono::nanoseconds>(s.lastTimedAccept - s.firstTimedAccept)
                          .count()));
    writeAll(up_, line);
}

void ServerLink::AwaitParent()
{
    // RunOnce sends no byte down this pipe. Its closing of down[1], or its death, makes read
    // return 0, and that is the signal; an interrupted read is tried again.
    char c;
    while (::read(down_, &c, 1) != 0 && errno == EINTR) {
    }
}

namespace {

// User plus system time. RUSAGE_CHILDREN covers only children already waited for, so RunOnce takes
// its second reading after waitpid.
double cpuSeconds(int who)
{
    rusage u{};
    ::getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

bool RunOnce(const Options& o, Result& r)
{
    const double cpuBefore = cpuSeconds(RUSAGE_SELF) + cpuSeconds(RUSAGE_CHILDREN);
    int up[2];
    int down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) {
        std::perror("ipc_bench: pipe");
        return false;
    }
    // Output still buffered would be copied into the child by the fork, and the child's own flush
    // of stderr could then print it twice.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("ipc_bench: fork");
        return false;
    }
    if (child == 0)
        runChild(o, up, down);
    // From here on the watchdog can find the child. The parent then closes its copies of the
    // child's pipe ends: with up[1] open here, readLine would not see the end of file if the child
    // died before reporting.
    gChild = child;
    ::close(up[1]);
    ::close(down[0]);

    bool ok = false;
    std::string line;
    RunState s;
    s.o = &o;
    // One byte more than needed, so that the body is not an empty vector for size 0.
    s.body.resize(o.size + 1);
    for (unsigned long i = 0; i < o.size; ++i)
        s.body[i] = patternByte(i);
    Timing t;
    if (readLine(up[0], line) && line.rfind("port ", 0) == 0) {
        const int port = std::atoi(line.c_str() + 5);
        ok = o.kind->client(o, port, s, t);
        if (!ok)
            std::fprintf(stderr,
                         "ipc_bench: client failed: connected %d warmed %d done %d of %d; failures %d, last code "
                         "%lu, bad %llu\n",
                         s.connected, s.warmed, s.done, o.connections, s.failures, s.lastError,
                         static_cast<unsigned long long>(s.bad));
    } else {
        std::fprintf(stderr, "ipc_bench: the server did not start\n");
    }

    std::string done;
    // The report is read before down[1] is closed, since that close is what lets the server leave
    // AwaitParent. After a client failure no report is awaited and the child is killed, as it may
    // still be waiting for messages that will not come.
    const bool reported = ok && readLine(up[0], done) && done.rfind("done ", 0) == 0;
    ::close(down[1]);
    ::close(up[0]);
    if (!ok)
        ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Once reaped, the pid may be given to another process, so the watchdog must no longer use it.
    gChild = -1;
    if (!ok)
        return false;
    if (!reported) {
        std::fprintf(stderr, "ipc_bench: no report from the server\n");
        return false;
    }
    // Accept mode moves no message; it checks that every connection arrived.
    const unsigned long long expected =
        o.accept() ? 0 : static_cast<unsigned long long>(o.streams()) * (o.warm() + o.count);
    const long accepted = o.accept() ? o.idle + static_cast<long>(o.count) : o.idle + o.streams();
    // With 4 streams, 100 warm-up and 1000 timed messages, 4400 must have arrived. A name absent
    // from the report reads as -1 and fails its comparison, and a child ended by a signal fails
    // WIFEXITED.
    if (field(done, "received") != static_cast<long>(expected) || field(done, "bad") != 0 ||
        field(done, "accepted") != accepted ||
        field(done, "failures") != 0 || s.bad != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "ipc_bench: delivery check failed: expected %llu, server reported: %s\n", expected,
                     done.c_str());
        return false;
    }

    double seconds = std::chrono::duration<double>(t.t1 - t.t0).count();
    double msgs = static_cast<double>(o.streams()) * static_cast<double>(o.count);
    if (o.accept()) {
        // The server's clock: from the first timed accept to the last.
        seconds = static_cast<double>(field(done, "accept_ns")) / 1e9;
        // From the first accept to the last there is one interval fewer than accepts: 5 accepts
        // span 4.
        msgs = static_cast<double>(o.count - 1);
    }
    const double cpu = cpuSeconds(RUSAGE_SELF) + cpuSeconds(RUSAGE_CHILDREN) - cpuBefore;
    r.cpuUs = o.accept() ? 0 : cpu * 1e6 / msgs;
    r.seconds = seconds;
    r.msgsPerS = msgs / seconds;
    // In units of 10^6 bytes: 1000 messages of 500 bytes in 0.5 s are 2000 messages and 1 MB per
    // second.
    r.mbPerS = o.accept() ? 0 : msgs * static_cast<double>(o.size) / seconds / 1e6;
    if (o.pingpong()) {
        r.p50 = percentile(s.rtts, 0.50);
        r.p99 = percentile(s.rtts, 0.99);
    }
    if (o.connectionsGiven) {
        const long before = field(done, "rss_before");
        const long after = field(done, "rss_after");
        std::printf("connections impl=%s n=%d delivered=%llu server_rss_kib_before=%ld server_rss_kib_after=%ld "
                    "rss_kib_per_conn=%.2f\n",
                    o.label().c_str(), o.connections, expected, before, after,
                    static_cast<double>(after - before) / o.connections);
    }
    return true;
}

void SetUpProcess(const Options& o)
{
    raiseDescriptorLimit(o.streams() + o.idle + (o.accept() ? static_cast<int>(o.count) : 0));
    installLogSink();
    // Read while the process is still unpinned. The child starts with the parent's pinned mask and
    // could not learn the full set for itself; it uses this copy.
    knowAllowed();
    if (o.pin)
        PinThread(mainCpu(o, false));
    std::signal(SIGALRM, onAlarm);
    // A write to a closed pipe or socket now fails with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
}

void ArmWatchdog(unsigned seconds) { ::alarm(seconds); }

int AllowedCpus()
{
    return knowAllowed() ? CPU_COUNT(&gAllowed) : 1;
}

int AllowedCpu(int which)
{
    if (!knowAllowed())
        return -1;
    int seen = 0;
    int chosen = -1;
    // Walks the set upwards. With CPUs 2, 3 and 6 allowed, `which` 0 gives 2 and 2 gives 6; 9 also
    // gives 6, because `chosen` keeps the last CPU seen.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &gAllowed))
            continue;
        chosen = cpu;
        if (seen++ == which)
            break;
    }
    return chosen;
}

void PinThread(int which)
{
    const int chosen = AllowedCpu(which);
    if (chosen < 0)
        return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(chosen, &one);
    // Pid 0 means the calling thread; threads it creates later inherit the mask. If the call is
    // refused, the thread stays where it was.
    sched_setaffinity(0, sizeof one, &one);
}

long ResidentKiB()
{
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, "VmRSS:", 6) == 0) {
            kib = std::strtol(line + 6, nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    return kib;
}

bool WritePortsFile(int port)
{
    // An array and not a pointer to the literal, because mkdtemp writes the chosen name over the
    // X's. The names go into the globals as the tree is built, so that the watchdog can remove a
    // half-built one.
    char root[] = "/tmp/ipc_bench.XXXXXX";
    if (::mkdtemp(root) == nullptr)
        return false;
    std::snprintf(gPortsDirs[0], sizeof gPortsDirs[0], "%s", root);
    std::snprintf(gPortsDirs[1], sizeof gPortsDirs[1], "%s/cfg", root);
    std::snprintf(gPortsDirs[2], sizeof gPortsDirs[2], "%s/cfg/Vsk", root);
    ::mkdir(gPortsDirs[1], 0700);
    ::mkdir(gPortsDirs[2], 0700);
    std::snprintf(gPortsFile, sizeof gPortsFile, "%s/cfg/Vsk/ports", root);
    std::FILE* f = std::fopen(gPortsFile, "w");
    if (f == nullptr)
        return false;
    std::fprintf(f, "bench = %d\n", port);
    std::fclose(f);
    ::setenv("VOSKE_ROOT", root, 1);
    return true;
}

void RemovePortsFile()
{
    removeTemporaries();
    // With the names cleared, a second call or a later watchdog removes nothing.
    gPortsFile[0] = '\0';
    for (auto& dir : gPortsDirs)
        dir[0] = '\0';
}

void SetNoDelay(int fd)
{
    // Without this, Nagle's algorithm could hold back a small message until earlier data is
    // acknowledged, and round trips would measure that delay.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void SetNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int BoundPort(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    return ntohs(a.sin_port);
}

}  // namespace bench
