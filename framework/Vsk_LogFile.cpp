#include "framework/Vsk_LogFile.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/time.h>

Vsk_LogFile VskGLog;

Vsk_LogFile::Vsk_LogFile() : threshold_(kDefaultThreshold), out_(stderr), ownsOut_(false)
{
    if (const char* level = std::getenv("VSK_LOG_LEVEL")) {
        char* end = nullptr;
        long v = std::strtol(level, &end, 10);
        if (end != level && *end == '\0')
            threshold_ = static_cast<int>(v);
    }
    if (const char* path = std::getenv("VSK_LOG_FILE")) {
        if (*path != '\0') {
            if (std::FILE* f = std::fopen(path, "a")) {
                out_ = f;
                ownsOut_ = true;
            }
        }
    }
}

Vsk_LogFile::~Vsk_LogFile()
{
    if (ownsOut_)
        std::fclose(out_);
}

void Vsk_LogFile::SetSink(std::function<void(const Vsk_LogRecord&)> sink)
{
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
    char buf[512];
    std::snprintf(buf, sizeof buf, "%s: error %u (%s)\n", text ? text : "", error,
                  std::strerror(static_cast<int>(error)));
    emit(buf);
}

void Vsk_LogFile::emit(std::string text)
{
    if (sink_) {
        sink_(Vsk_LogRecord{file_, function_, line_, severity_, std::move(text)});
        return;
    }
    // One line per record: time, severity, function, text.
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tmv;
    localtime_r(&tv.tv_sec, &tmv);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tmv);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    std::fprintf(out_, "%s.%06ld [%d] %s: %s\n", stamp, static_cast<long>(tv.tv_usec), severity_,
                 function_, text.c_str());
    std::fflush(out_);
}
