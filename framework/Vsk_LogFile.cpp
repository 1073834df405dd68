#include "framework/Vsk_LogFile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

Vsk_LogFile VskGLog;

namespace {

// What StoreParams stored, per thread, so that one thread's record never
// carries another's location.
struct StoredParams {
    const char* file = "";
    const char* function = "";
    int line = 0;
    int severity = 0;
};

thread_local StoredParams tParams;
// The log whose lock this thread holds while it writes a record: a record
// written from inside its sink is dropped instead of deadlocking.
thread_local const Vsk_LogFile* tEmitting = nullptr;

class EmittingMark {
public:
    explicit EmittingMark(const Vsk_LogFile* log) : previous_(tEmitting) { tEmitting = log; }
    ~EmittingMark() { tEmitting = previous_; }
    EmittingMark(const EmittingMark&) = delete;
    EmittingMark& operator=(const EmittingMark&) = delete;

private:
    const Vsk_LogFile* previous_;
};

// "0" to "9", with nothing around it.
bool parse_level(const char* text, int* level)
{
    if (text[0] < '0' || text[0] > '9' || text[1] != '\0')
        return false;
    *level = text[0] - '0';
    return true;
}

// One line per record: time, severity, function, text, and the records
// dropped before it.
std::string format_line(int severity, const char* function, std::string text, unsigned long dropped)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tmv;
    localtime_r(&tv.tv_sec, &tmv);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tmv);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    char head[128];
    std::snprintf(head, sizeof head, "%s.%06ld [%d] ", stamp, static_cast<long>(tv.tv_usec), severity);
    std::string line = head;
    line += function;
    line += ": ";
    line += text;
    if (dropped != 0) {
        char tail[64];
        std::snprintf(tail, sizeof tail, " (%lu earlier records dropped)", dropped);
        line += tail;
    }
    line += '\n';
    return line;
}

// Writes line to a descriptor that may belong to a reader who does not read:
// only when poll() says it takes the line now, and never more than a pipe
// takes whole. Answers false when nothing was written; *gone tells that the
// reader has left.
bool write_if_ready(int fd, const std::string& line, bool* gone)
{
    *gone = false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) != 1)
        return false;
    if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        // Writing to a pipe without a reader would raise SIGPIPE.
        *gone = (p.revents & POLLNVAL) == 0;
        return false;
    }
    if ((p.revents & POLLOUT) == 0)
        return false;
    std::string cut;
    const std::string* out = &line;
    if (line.size() > PIPE_BUF) {
        cut.assign(line, 0, PIPE_BUF - 1);
        cut += '\n';
        out = &cut;
    }
    ssize_t n;
    do {
        n = ::write(fd, out->data(), out->size());
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EPIPE)
        *gone = true;
    return n > 0;
}

timespec now_monotonic()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

bool less_than_a_second(const timespec& from, const timespec& to)
{
    const long long ns = (static_cast<long long>(to.tv_sec) - from.tv_sec) * 1000000000LL +
                         (to.tv_nsec - from.tv_nsec);
    return ns < 1000000000LL;
}

}  // namespace

Vsk_LogFile::Vsk_LogFile() : threshold_(kDefaultThreshold)
{
    if (const char* level = std::getenv("VSK_LOG_LEVEL")) {
        int v = 0;
        if (parse_level(level, &v)) {
            threshold_.store(v, std::memory_order_relaxed);
        } else {
            // Standard error even when a file is named: the file is opened
            // only by a record, and this must not wait for one.
            std::string text = "VSK_LOG_LEVEL \"";
            text += level;
            text += "\" refused: not a number from 0 to 9; the threshold stays ";
            text += std::to_string(kDefaultThreshold);
            bool gone;
            if (!write_if_ready(2, format_line(3, "Vsk_LogFile::Vsk_LogFile", std::move(text), 0), &gone))
                ++dropped_;
        }
    }
    if (const char* path = std::getenv("VSK_LOG_FILE")) {
        if (*path != '\0') {
            path_ = path;
            fd_ = -1;
        }
    }
}

Vsk_LogFile::~Vsk_LogFile()
{
    close_file();
}

void Vsk_LogFile::store_params(const char* file, const char* function, int line, int severity)
{
    tParams.file = file;
    tParams.function = function;
    tParams.line = line;
    tParams.severity = severity;
}

void Vsk_LogFile::SetSink(std::function<void(const Vsk_LogRecord&)> sink)
{
    std::lock_guard<std::mutex> lock(mutex_);
    sink_ = std::move(sink);
}

void Vsk_LogFile::Log(const char* format, ...)
{
    char small[512];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) < sizeof small) {
        emit(std::string(small, static_cast<size_t>(n)));
        return;
    }
    std::string text(static_cast<size_t>(n), '\0');
    va_start(args, format);
    std::vsnprintf(&text[0], text.size() + 1, format, args);
    va_end(args);
    emit(std::move(text));
}

void Vsk_LogFile::OSLog(const char* text, unsigned int error)
{
    char description[256];
    // The GNU strerror_r: answers a pointer, not always into the buffer.
    const char* d = strerror_r(static_cast<int>(error), description, sizeof description);
    char buf[512];
    std::snprintf(buf, sizeof buf, "%s: error %u (%s)\n", text ? text : "", error, d);
    emit(buf);
}

void Vsk_LogFile::emit(std::string text)
{
    const StoredParams p = tParams;
    if (tEmitting == this) {
        // From inside the sink, with the lock already held by this thread.
        ++dropped_;
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    EmittingMark mark(this);
    if (sink_) {
        const unsigned long dropped = dropped_;
        dropped_ = 0;
        sink_(Vsk_LogRecord{p.file, p.function, p.line, p.severity, std::move(text), dropped});
        return;
    }
    if (fd_ < 0)
        open_file();
    if (fd_ >= 0 && write_line(format_line(p.severity, p.function, std::move(text), dropped_)))
        dropped_ = 0;
    else
        ++dropped_;
}

void Vsk_LogFile::open_file()
{
    const timespec now = now_monotonic();
    if (triedOpen_ && less_than_a_second(lastOpen_, now))
        return;
    // O_NONBLOCK: opening a FIFO for writing would wait for a reader.
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == ENXIO) {
            // A FIFO that nobody reads yet.
            triedOpen_ = true;
            lastOpen_ = now;
            return;
        }
        // As before: a file that cannot be opened leaves standard error.
        path_.clear();
        fd_ = 2;
        return;
    }
    struct stat st;
    regular_ = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    fd_ = fd;
}

void Vsk_LogFile::close_file()
{
    if (!path_.empty() && fd_ >= 0)
        ::close(fd_);
    if (!path_.empty())
        fd_ = -1;
}

bool Vsk_LogFile::write_line(const std::string& line)
{
    if (fd_ == 2 || !regular_) {
        bool gone = false;
        const bool written = write_if_ready(fd_, line, &gone);
        if (gone && fd_ != 2) {
            // The FIFO's reader left: wait for the next one.
            close_file();
            triedOpen_ = true;
            lastOpen_ = now_monotonic();
        }
        return written;
    }
    const char* data = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(fd_, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}
