#include "framework/Conf_Params.h"

#include "framework/Vsk_LogFile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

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
    fileName_ = name;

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
        const char* valueEnd = static_cast<const char*>(
            std::memchr(eq + 1, '#', static_cast<std::size_t>(end - (eq + 1))));
        Entry entry{trimmed(eq + 1, valueEnd ? valueEnd : end), lineNo};
        auto seen = entries_.find(key);
        if (seen != entries_.end()) {
            VSK_LOG(3, "Conf_Params::ReadFile",
                    "%s: line %d: %s was already given at line %d; the later entry counts",
                    name.c_str(), lineNo, key.c_str(), seen->second.line);
            seen->second = std::move(entry);
        } else {
            entries_.emplace(std::move(key), std::move(entry));
        }
        ++entries;
    }
    // A file that opens but cannot be read (a directory, an I/O error).
    if (std::ferror(file.f))
        return -1;
    return entries;
}

namespace {

// The whole text as an int, or false.
bool asInt(const std::string& text, int& result)
{
    // A NUL byte in the file would end the number early.
    if (text.empty() || text.find('\0') != std::string::npos)
        return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (*end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    result = static_cast<int>(v);
    return true;
}

}  // namespace

int Conf_Params::Get(const char* name, void* value)
{
    if (name == nullptr || value == nullptr)
        return -1;
    auto it = entries_.find(name);
    int result = 0;
    if (it == entries_.end() || !asInt(it->second.value, result))
        return -1;
    std::memcpy(value, &result, sizeof result);
    return 0;
}

int Conf_Params::GetPort(const char* name, int* port)
{
    if (name == nullptr || port == nullptr)
        return -1;
    auto it = entries_.find(name);
    if (it == entries_.end())
        return -1;
    const Entry& entry = it->second;
    int result = 0;
    if (!asInt(entry.value, result)) {
        VSK_LOG(3, "Conf_Params::GetPort", "%s: line %d: port of %s is not a number: \"%s\"",
                fileName_.c_str(), entry.line, name, entry.value.c_str());
        return -1;
    }
    if (result < 0 || result > 65535)
        VSK_LOG(3, "Conf_Params::GetPort", "%s: line %d: port %d of %s is outside 0 to 65535",
                fileName_.c_str(), entry.line, result, name);
    *port = result;
    return 0;
}
