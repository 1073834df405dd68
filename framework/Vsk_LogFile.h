// Vsk_LogFile: the process-wide log.
//
// Every record is written in two calls: StoreParams() keeps its location and
// severity and answers whether a record of that severity is wanted; only
// then does Log() or OSLog() format and write it. An unwanted record costs
// one comparison.
//
// Destination: standard error, one line per record; the environment variable
// "VSK_LOG_FILE" names a file to append to instead, and "VSK_LOG_LEVEL" sets
// the threshold (default 4: failures kept, traces dropped). SetSink()
// replaces the destination, for applications and tests.
//
// Call only from the event loop's thread.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

struct Vsk_LogRecord {
    std::string file, function;
    int line;
    int severity;
    std::string text;
};

class Vsk_LogFile {
public:
    static constexpr int kDefaultThreshold = 4;

    Vsk_LogFile();
    ~Vsk_LogFile();
    Vsk_LogFile(const Vsk_LogFile&) = delete;
    Vsk_LogFile& operator=(const Vsk_LogFile&) = delete;

    // Non-zero iff severity <= threshold. a and b are accepted and ignored.
    int StoreParams(const char* file, const char* function, int line, int severity, int a, int b)
    {
        if (severity > threshold_)
            return 0;
        file_ = file;
        function_ = function;
        line_ = line;
        severity_ = severity;
        (void)a;
        (void)b;
        return 1;
    }

    // Writes the record stored by the last StoreParams, printf-style.
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Writes "text: error (description)" for an operating-system error.
    void OSLog(const char* text, unsigned int error);

    void SetThreshold(int severity) { threshold_ = severity; }
    int GetThreshold() const { return threshold_; }

    // An empty function restores the default destination.
    void SetSink(std::function<void(const Vsk_LogRecord&)> sink);

private:
    void emit(std::string text);

    int threshold_;
    const char* file_ = "";
    const char* function_ = "";
    int line_ = 0;
    int severity_ = 0;
    std::function<void(const Vsk_LogRecord&)> sink_;
    std::FILE* out_;
    bool ownsOut_;
};

extern Vsk_LogFile VskGLog;
