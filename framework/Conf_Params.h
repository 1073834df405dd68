// Conf_Params: a configuration file of "name = value" entries.
//
// Format: one entry per line, `name = value` (blanks around '=' optional);
// a '#' in a value starts a comment that runs to the end of the line; blank
// lines and lines starting with '#' are ignored. A malformed line is
// reported in the log with the file's name and line number and skipped; a
// second entry for a name is reported with both line numbers, and the later
// one counts.
//
// Only a regular file of at most kMaxFileSize bytes is read, whole, and it
// is opened without blocking: a FIFO, a directory or a device (also behind a
// link) and a larger file are refused with one record saying why, and read
// as an unreadable file. So a file can neither hold the caller nor take more
// than kMaxFileSize bytes of memory for its text while it is read.
//
// Owns the entries it read; keeps nothing of the file open. No state is
// shared between objects: use each object from one thread at a time.
#pragma once

#include "framework/Vsk_Export.h"

#include <map>
#include <string>

class VSK_EXPORT Conf_Params {
public:
    // The ports file: names of services on the local host, each mapped to
    // the TCP port it listens on. Below the directory named by the variable.
    static constexpr const char* kPortsRootVariable = "VOSKE_ROOT";
    static constexpr const char* kPortsFile = "/cfg/Vsk/ports";

    // The largest file read; a larger one is refused whole, never cut.
    static constexpr long long kMaxFileSize = 1024 * 1024;

    Conf_Params() = default;
    ~Conf_Params() = default;
    Conf_Params(const Conf_Params&) = delete;
    Conf_Params& operator=(const Conf_Params&) = delete;

    // Reads the file at the value of the environment variable `rootVariable`
    // followed by `path`. Answers -1 when the variable is unset or the file
    // cannot be read or is refused (see above), else the number of entries
    // read.
    int ReadFile(const char* rootVariable, const char* path);

    // Stores the entry's value as an int at `value`; leaves it untouched when
    // there is no entry or the value is not an integer. Answers 0 when stored,
    // -1 otherwise.
    int Get(const char* name, void* value);

    // Get() for a port, which also reports a bad entry in the log with its
    // line number: a value that is not an integer (left untouched, -1), and
    // one outside 0 to 65535 (stored all the same, 0: the caller decides).
    int GetPort(const char* name, int* port);

private:
    // The entries of `text`, the whole file; answers how many.
    int parse(const std::string& text);

    struct Entry {
        std::string value;
        int line;
    };

    std::map<std::string, Entry> entries_;
    std::string fileName_;
};
