// Vsk_LogFile: the process-wide log.
//
// Every record is written in two calls: StoreParams() keeps its location and
// severity and answers whether a record of that severity is wanted; only
// then does Log() or OSLog() format and write it. An unwanted record costs
// one comparison. VSK_LOG below makes both calls.
//
// Destination: standard error, one line per record; the environment variable
// "VSK_LOG_FILE" names a file to append to instead, and "VSK_LOG_LEVEL" sets
// the threshold (default 4: failures kept, traces dropped). A level that is
// not a number from 0 to 9 is refused with one record on standard error and
// the default kept. SetSink() replaces the destination, for applications and
// tests.
//
// Writing never blocks the caller on a reader. The file is opened when the
// first record is written, with O_NONBLOCK so that a FIFO cannot hold the
// caller (a FIFO without a reader is tried again at most once a second).
// Standard error and a file that is not a regular one (a FIFO, a device)
// are written only when poll() says they take the record at once, and the
// flags of standard error, shared with the parent, are never changed; there
// a record is cut to PIPE_BUF bytes, the most a pipe takes whole in one
// write. Regular files are written as they come. A record that cannot be
// written at once is dropped and counted; the next record that gets through
// carries the count.
//
// May be called from any thread: what StoreParams() stores is kept per
// thread, and records reach the destination whole, one at a time.
#pragma once

#include "framework/Vsk_Export.h"

#include <atomic>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>

struct Vsk_LogRecord {
    std::string file, function;
    int line;
    int severity;
    std::string text;
    // Records dropped since the last one that got through.
    unsigned long dropped = 0;
};

class VSK_EXPORT Vsk_LogFile {
public:
    static constexpr int kDefaultThreshold = 4;

    Vsk_LogFile();
    ~Vsk_LogFile();
    Vsk_LogFile(const Vsk_LogFile&) = delete;
    Vsk_LogFile& operator=(const Vsk_LogFile&) = delete;

    // Non-zero iff severity <= threshold. a and b are accepted and ignored.
    int StoreParams(const char* file, const char* function, int line, int severity, int a, int b)
    {
        if (severity > threshold_.load(std::memory_order_relaxed))
            return 0;
        store_params(file, function, line, severity);
        (void)a;
        (void)b;
        return 1;
    }

    // Writes the record stored by the calling thread's last StoreParams,
    // printf-style.
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Writes "text: error (description)" for an operating-system error.
    void OSLog(const char* text, unsigned int error);

    void SetThreshold(int severity) { threshold_.store(severity, std::memory_order_relaxed); }
    int GetThreshold() const { return threshold_.load(std::memory_order_relaxed); }

    // An empty function restores the default destination. The sink is never
    // called concurrently, and is called with the log's lock held: it must
    // not write a record, call SetSink() or call an operation of the
    // library's classes (a record it writes is dropped and counted). Reading
    // the error register is fine.
    void SetSink(std::function<void(const Vsk_LogRecord&)> sink);

private:
    void store_params(const char* file, const char* function, int line, int severity);
    void emit(std::string text);
    void open_file();
    void close_file();
    bool write_line(const std::string& line);

    std::atomic<int> threshold_;
    std::mutex mutex_;  // guards everything below
    std::function<void(const Vsk_LogRecord&)> sink_;
    std::string path_;       // VSK_LOG_FILE while it is wanted
    int fd_ = 2;             // -1 while the file is wanted but not open
    bool regular_ = false;   // fd_ is a regular file
    bool triedOpen_ = false;
    timespec lastOpen_{};    // last attempt at a FIFO without a reader
    unsigned long dropped_ = 0;
};

extern VSK_EXPORT Vsk_LogFile VskGLog;

// One guarded record: StoreParams, and Log only when the record is wanted,
// so an unwanted record formats nothing. The first of the variable arguments
// is the printf format, checked by the compiler. 12 and 1 are the constants
// every record carries.
#define VSK_LOG(severity, function, ...)                                              \
    do {                                                                              \
        if (VskGLog.StoreParams(__FILE__, function, __LINE__, severity, 12, 1) != 0) \
            VskGLog.Log(__VA_ARGS__);                                                 \
    } while (0)
