/*
 * Loads a text of settings whole into memory under a size limit, splits it into lines and keeps
 * one value per key in a map, from which the lookups convert to int on demand. ReadFile judges the
 * open descriptor, collects the bytes and hands them to parse only when the read is complete, so a
 * refused or failed read leaves the entries as they were. Entries of successive reads gather in
 * the same map, a later value replacing an earlier one. Values stay text until asked for, so one
 * that is not a number is noticed by Get or GetPort, not while reading.
 */
#include "framework/Conf_Params.h"

#include "framework/Vsk_LogFile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The range is half open; one of nothing but blanks gives an empty string.
std::string trimmed(const char* begin, const char* end)
{
    while (begin < end && isBlank(*begin))
        ++begin;
    while (end > begin && isBlank(end[-1]))
        --end;
    return std::string(begin, end);
}

// Closes the descriptor on every way out of ReadFile.
struct Descriptor {
    int fd;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

const char* const kReadFile = "Conf_Params::ReadFile";

const char* kind_of(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "of another kind";
}

void refuse_size(const std::string& name, long long size)
{
    VSK_LOG(3, kReadFile, "%s: %lld bytes, more than the %lld a configuration file may have; not read",
            name.c_str(), size, Conf_Params::kMaxFileSize);
}

}  // namespace

int Conf_Params::ReadFile(const char* rootVariable, const char* path)
{
    const char* root = rootVariable ? std::getenv(rootVariable) : nullptr;
    if (root == nullptr)
        return -1;
    // The two parts are joined without a separator, so path brings its own slash: "/srv" and
    // "/cfg/Vsk/ports" give "/srv/cfg/Vsk/ports".
    const std::string name = std::string(root) + (path ? path : "");
    // Without O_NONBLOCK a FIFO would hold the caller until a writer came;
    // what is not a regular file is refused before a byte is read from it.
    const Descriptor file{::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (file.fd < 0)
        return -1;
    struct stat status {};
    // Asked of the descriptor, not the name, so the kind and size are those of the very file read
    // below, even if the name is pointed elsewhere meanwhile.
    if (::fstat(file.fd, &status) != 0)
        return -1;
    if (!S_ISREG(status.st_mode)) {
        VSK_LOG(3, kReadFile, "%s: %s, not a regular file; not read", name.c_str(), kind_of(status.st_mode));
        return -1;
    }
    if (status.st_size > kMaxFileSize) {
        refuse_size(name, static_cast<long long>(status.st_size));
        return -1;
    }

    // One byte more than fstat gave, so that a file still growing is seen
    // to grow; never more than one byte beyond the limit.
    std::string text(static_cast<std::size_t>(status.st_size) + 1, '\0');
    std::size_t got = 0;
    // For a file of 100 bytes the buffer has 101: one read brings 100, the next finds the end and
    // answers 0. If the file grew, the 101st byte fills the buffer and it doubles to 202, up to
    // one byte beyond the limit.
    for (;;) {
        if (got == text.size()) {
            // A buffer filled beyond the limit proves the file too large; nothing more needs
            // reading.
            if (got > static_cast<std::size_t>(kMaxFileSize))
                break;
            text.resize(std::min(2 * got, static_cast<std::size_t>(kMaxFileSize) + 1));
        }
        const ssize_t n = ::read(file.fd, &text[got], text.size() - got);
        if (n < 0) {
            // Saved before the log call, which may change errno.
            const int error = errno;
            if (error == EINTR)
                continue;
            VSK_LOG(3, kReadFile, "%s: read failed, errno %d; not read", name.c_str(), error);
            return -1;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (got > static_cast<std::size_t>(kMaxFileSize)) {
        // The size is asked again for the log record only; when that fails or answers less than
        // was read, the count of bytes read stands in.
        if (::fstat(file.fd, &status) != 0 || status.st_size < static_cast<off_t>(got))
            status.st_size = static_cast<off_t>(got);
        refuse_size(name, static_cast<long long>(status.st_size));
        return -1;
    }
    // Cuts the unused zero bytes at the end, which parse would otherwise take for text.
    text.resize(got);
    fileName_ = name;
    return parse(text);
}

int Conf_Params::parse(const std::string& text)
{
    const std::string& name = fileName_;
    int entries = 0;
    int lineNo = 0;
    std::size_t next = 0;
    while (next < text.size()) {
        const char* begin = text.data() + next;
        const std::size_t newline = text.find('\n', next);
        // The line keeps its newline, which trimming removes as a blank, together with the '\r' of
        // a CRLF ending. A last line without a newline ends with the text.
        const char* end = text.data() + (newline == std::string::npos ? text.size() : newline + 1);
        next = static_cast<std::size_t>(end - text.data());
        ++lineNo;
        while (begin < end && isBlank(*begin))
            ++begin;
        if (begin == end || *begin == '#')
            continue;
        // The first '=' divides the line, so a value may contain more of them: "a = b=c # x" gives
        // the key "a" and the value "b=c".
        const char* eq = static_cast<const char*>(std::memchr(begin, '=', static_cast<std::size_t>(end - begin)));
        std::string key = eq ? trimmed(begin, eq) : std::string();
        if (key.empty()) {
            VSK_LOG(3, kReadFile, "%s: line %d: malformed entry skipped", name.c_str(), lineNo);
            continue;
        }
        const char* valueEnd = static_cast<const char*>(
            std::memchr(eq + 1, '#', static_cast<std::size_t>(end - (eq + 1))));
        // An empty value is a valid entry here; the integer lookups refuse it later.
        Entry entry{trimmed(eq + 1, valueEnd ? valueEnd : end), lineNo};
        auto seen = entries_.find(key);
        if (seen != entries_.end()) {
            VSK_LOG(3, kReadFile, "%s: line %d: %s was already given at line %d; the later entry counts",
                    name.c_str(), lineNo, key.c_str(), seen->second.line);
            seen->second = std::move(entry);
        } else {
            entries_.emplace(std::move(key), std::move(entry));
        }
        // Repeated names count too: three lines of which two share a name answer 3, while the map
        // gains at most two.
        ++entries;
    }
    return entries;
}

namespace {

// The whole text as an int, or false.
bool asInt(const std::string& text, int& result)
{
    // strtol would turn an empty text into 0 without complaint.
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    // Refuses trailing characters, as in "80x", and numbers too large for long. The comparison
    // with the int limits matters where long is wider than int, since the cast below would change
    // the value.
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
    // Copied as bytes, so value needs no particular type or alignment, just room for an int.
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
