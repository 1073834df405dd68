/*
 * Gives the tests their log capture, owned sockets and bounded reads. The socket owners bind to
 * port 0 so the kernel picks a free port, then read the number back through LocalPort(); a failed
 * set-up call throws through check(), so no test runs on a half-built socket. An end that a test
 * releases is replaced by -1, which the destructors skip, so each descriptor has one owner at a
 * time. The read and write helpers report by return value instead of throwing.
 */
#include "support/TestSupport.h"

#include "framework/Vsk_GError.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ipctest {

LogCapture::LogCapture(int threshold, Hook onRecord)
    : onRecord_(std::move(onRecord)), savedThreshold_(VskGLog.GetThreshold())
{
    VskGLog.SetThreshold(threshold);
    // The lambda holds `this`, so the capture must stay alive while the sink is installed. The
    // register is read before anything else runs, so neither the bookkeeping nor the hook can
    // change the code that is kept. Both vectors grow together: codes_[i] belongs to records_[i].
    VskGLog.SetSink([this](const Vsk_LogRecord& r) {
        const unsigned long code = VskGError.Get();
        records_.push_back(r);
        codes_.push_back(code);
        if (onRecord_)
            onRecord_(r, code);
    });
}

LogCapture::~LogCapture()
{
    // The sink goes first because it writes into records_ and codes_, which are destroyed right
    // after this body.
    VskGLog.SetSink({});
    VskGLog.SetThreshold(savedThreshold_);
}

int LogCapture::count(const std::string& text) const
{
    int n = 0;
    for (const auto& r : records_)
        if (r.text == text)
            ++n;
    return n;
}

int LogCapture::find(const std::string& text) const
{
    for (size_t i = 0; i < records_.size(); ++i)
        if (records_[i].text == text)
            return static_cast<int>(i);
    return -1;
}

std::vector<std::string> LogCapture::texts() const
{
    std::vector<std::string> out;
    for (const auto& r : records_)
        out.push_back(r.text);
    return out;
}

namespace {

sockaddr_in loopback(int port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // Port 0 leaves the choice to bind(); a connecting caller passes the real number.
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

// Throws because constructors have no return value to carry a failure. The text names the failed
// call only, without its errno.
void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(what);
}

}  // namespace

TcpPair::TcpPair()
{
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    check(l >= 0, "socket");
    sockaddr_in sa = loopback(0);
    check(::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0, "bind");
    // The kernel completes the handshake for a queued connection, so connect() below returns
    // before accept() is called and one thread can do both.
    check(::listen(l, 1) == 0, "listen");
    // The address still holds port 0 here, so it is rebuilt with the port the kernel chose.
    sa = loopback(LocalPort(l));
    a_ = ::socket(AF_INET, SOCK_STREAM, 0);
    check(::connect(a_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0, "connect");
    b_ = ::accept(l, nullptr, nullptr);
    check(b_ >= 0, "accept");
    ::close(l);
    // With TCP_NODELAY small writes go out at once instead of being held until earlier data is
    // acknowledged.
    int one = 1;
    ::setsockopt(a_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(b_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

TcpPair::~TcpPair()
{
    if (a_ >= 0)
        ::close(a_);
    if (b_ >= 0)
        ::close(b_);
}

int TcpPair::releaseA()
{
    // The caller now has to close the descriptor; a second call answers -1.
    int fd = a_;
    a_ = -1;
    return fd;
}

int TcpPair::releaseB()
{
    int fd = b_;
    b_ = -1;
    return fd;
}

UnixPair::UnixPair()
{
    check(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) == 0, "socketpair");
}

UnixPair::~UnixPair()
{
    for (int fd : fds_)
        if (fd >= 0)
            ::close(fd);
}

int UnixPair::releaseA()
{
    int fd = fds_[0];
    fds_[0] = -1;
    return fd;
}

int UnixPair::releaseB()
{
    int fd = fds_[1];
    fds_[1] = -1;
    return fd;
}

BoundPort::BoundPort()
{
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    check(fd_ >= 0, "socket");
    sockaddr_in sa = loopback(0);
    check(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0, "bind");
    port_ = LocalPort(fd_);
}

BoundPort::~BoundPort()
{
    if (fd_ >= 0)
        ::close(fd_);
}

ListeningPort::ListeningPort(int backlog)
{
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    check(fd_ >= 0, "socket");
    sockaddr_in sa = loopback(0);
    check(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0, "bind");
    check(::listen(fd_, backlog) == 0, "listen");
    port_ = LocalPort(fd_);
}

ListeningPort::~ListeningPort()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool IsOpen(int fd)
{
    // F_GETFD changes nothing and fails on a closed descriptor. A number that has been reused
    // since counts as open.
    return ::fcntl(fd, F_GETFD) != -1;
}

int LocalPort(int fd)
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    check(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0, "getsockname");
    return ntohs(sa.sin_port);
}

// Counts the entries of /proc/self/fd without "." and "..". With 0, 1 and 2 open the listing has
// four entries, the fourth being the listing's own descriptor, and the answer is 3. Answers -1
// when the directory cannot be opened.
int OpenDescriptorCount()
{
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    ::closedir(d);
    return n - 1;  // the directory's own descriptor
}

bool RaiseDescriptorLimit(unsigned long wanted)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < wanted)
        return false;
    // A soft limit that is already high enough is left alone, so the call never lowers it.
    if (limit.rlim_cur >= wanted)
        return true;
    limit.rlim_cur = static_cast<rlim_t>(wanted);
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

void SetNonBlocking(int fd, bool on)
{
    // The present flags are read first so that the change touches O_NONBLOCK alone.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

bool WriteAll(int fd, const void* data, size_t length)
{
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into a failed call instead of a SIGPIPE that
        // would end the test program. send() may take only part, hence the loop.
        ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool ReadExact(int fd, void* data, size_t length, int timeoutMs)
{
    char* p = static_cast<char*>(data);
    while (length > 0) {
        pollfd pfd{fd, POLLIN, 0};
        // The wait starts anew for each piece. poll() also answers 1 on a hang-up, and recv() then
        // yields 0 or -1, which ends in false.
        if (::poll(&pfd, 1, timeoutMs) != 1)
            return false;
        ssize_t n = ::recv(fd, p, length, MSG_DONTWAIT);
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

std::string ReadString(int fd, size_t length)
{
    std::string s(length, '\0');
    // A partial read is replaced as a whole, so a comparison fails with a readable text; the bytes
    // that did arrive are consumed.
    if (!ReadExact(fd, s.data(), length))
        s = "<missing bytes>";
    return s;
}

bool NothingWaiting(int fd)
{
    pollfd pfd{fd, POLLIN, 0};
    // An end of stream also makes the descriptor readable, so a closed peer gives false here.
    return ::poll(&pfd, 1, 0) == 0;
}

bool WaitReadable(int fd, int timeoutMs)
{
    pollfd pfd{fd, POLLIN, 0};
    return ::poll(&pfd, 1, timeoutMs) == 1;
}

int EndOfStream(int fd, int timeoutMs)
{
    pollfd pfd{fd, POLLIN, 0};
    ::poll(&pfd, 1, timeoutMs);
    char c;
    // Nothing waits at this point: if poll() timed out, recv() fails with EAGAIN and that errno is
    // the answer. A byte that did come is consumed.
    const ssize_t r = ::recv(fd, &c, 1, MSG_DONTWAIT);
    return r == 0 ? 0 : r < 0 ? errno : -1;
}

int ConnectLoopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool UnderMemoryChecker()
{
    const char* v = std::getenv("IPC_UNDER_VALGRIND");
    // Unset, empty and values starting with '0' all mean no.
    return v != nullptr && *v != '\0' && *v != '0';
}

}  // namespace ipctest
