#include "framework/Conf_Params.h"

#include "framework/Vsk_LogFile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string trimmed(const char* begin, const char* end)
{
    while (begin < end && isBlank(*begin))
        ++begin;
    while (end > begin && isBlank(end[-1]))
        --end;
    return std::string(begin, end);
}

// Closes the file on every way out of ReadFile.
struct File {
    std::FILE* f;
    char* line = nullptr;
    ~File()
    {
        std::free(line);
        if (f)
            std::fclose(f);
    }
};

}  // namespace

int Conf_Params::ReadFile(const char* rootVariable, const char* path)
{
    const char* root = rootVariable ? std::getenv(rootVariable) : nullptr;
    if (root == nullptr)
        return -1;
    const std::string name = std::string(root) + (path ? path : "");
    File file{std::fopen(name.c_str(), "r")};
    if (file.f == nullptr)
        return -1;

    int entries = 0;
    int lineNo = 0;
    std::size_t capacity = 0;
    ssize_t n;
    while ((n = ::getline(&file.line, &capacity, file.f)) >= 0) {
        ++lineNo;
        const char* begin = file.line;
        const char* end = file.line + n;
        while (begin < end && isBlank(*begin))
            ++begin;
        if (begin == end || *begin == '#')
            continue;
        const char* eq = static_cast<const char*>(std::memchr(begin, '=', static_cast<std::size_t>(end - begin)));
        std::string key = eq ? trimmed(begin, eq) : std::string();
        if (key.empty()) {
            VSK_LOG(3, "Conf_Params::ReadFile", "%s: line %d: malformed entry skipped", name.c_str(),
                    lineNo);
            continue;
        }
        entries_[key] = trimmed(eq + 1, end);
        ++entries;
    }
    // A file that opens but cannot be read (a directory, an I/O error).
    if (std::ferror(file.f))
        return -1;
    return entries;
}

int Conf_Params::Get(const char* name, void* value)
{
    if (name == nullptr || value == nullptr)
        return -1;
    auto it = entries_.find(name);
    if (it == entries_.end() || it->second.empty())
        return -1;
    const char* text = it->second.c_str();
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (*end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return -1;
    const int result = static_cast<int>(v);
    std::memcpy(value, &result, sizeof result);
    return 0;
}
