// Conf_Params: a configuration file of "name = value" entries.
//
// Format: one entry per line, `name = value` (blanks around '=' optional);
// blank lines and lines starting with '#' are ignored; a malformed line is
// reported in the log with the file's name and line number and skipped.
#pragma once

#include <map>
#include <string>

class Conf_Params {
public:
    Conf_Params() = default;
    ~Conf_Params() = default;
    Conf_Params(const Conf_Params&) = delete;
    Conf_Params& operator=(const Conf_Params&) = delete;

    // Reads the file at the value of the environment variable `rootVariable`
    // followed by `path`. Answers -1 when the variable is unset or the file
    // cannot be read, else the number of entries read.
    int ReadFile(const char* rootVariable, const char* path);

    // Stores the entry's value as an int at `value`; leaves it untouched when
    // there is no entry or the value is not an integer. Answers 0 when stored,
    // -1 otherwise.
    int Get(const char* name, void* value);

private:
    std::map<std::string, std::string> entries_;
};
