// The ports file reader on any file content: the input is written to a file
// under a private root and read as the ports file, then every name the input
// gives is asked for. Each answer is checked against a plain reading of the
// format (the later entry of a name counts; a '#' in a value ends it).
#include "framework/Conf_Params.h"
#include "framework/Vsk_LogFile.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A fixed set that does not depend on the locale. A NUL is not in it, so it stays part of a name
// or value.
bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Text that is all blanks ends with b == e and gives an empty string.
std::string trim(const std::string& s)
{
    std::size_t b = 0, e = s.size();
    while (b < e && blank(s[b]))
        ++b;
    while (e > b && blank(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

// name -> value, as the header describes the format.
std::map<std::string, std::string> model(const std::string& text)
{
    std::map<std::string, std::string> entries;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t nl = text.find('\n', at);
        const std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        const std::string t = trim(line);
        if (t.empty() || t[0] == '#')
            continue;
        // The first '=' splits the line, so "a=b=c" gives the name a the value "b=c".
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = trim(line.substr(0, eq));
        if (key.empty())
            continue;
        std::string value = line.substr(eq + 1);
        // Only the value is cut, and before it is trimmed: " 5 # x" becomes "5", while "a#b=1"
        // keeps the name "a#b".
        const std::size_t hash = value.find('#');
        if (hash != std::string::npos)
            value.resize(hash);
        entries[key] = trim(value);
    }
    return entries;
}

bool asInt(const std::string& v, int& out)
{
    // strtol() stops at a NUL, so without this test the bytes 12, NUL, x would pass as 12.
    if (v.empty() || v.find('\0') != std::string::npos)
        return false;
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(v.c_str(), &end, 10);
    // Trailing text as in "12x" leaves end on the x, and a lone "-" leaves it at the start. The
    // int bounds matter where long is wider: 2147483648 fits such a long but is refused.
    if (*end != '\0' || errno == ERANGE || n < INT_MIN || n > INT_MAX)
        return false;
    out = static_cast<int>(n);
    return true;
}

const std::string& root()
{
    static const std::string dir = [] {
        char tmpl[] = "/tmp/fuzz_ports.XXXXXX";
        const char* made = ::mkdtemp(tmpl);
        if (made == nullptr)
            std::abort();
        const std::string d = made;
        if (::mkdir((d + "/cfg").c_str(), 0700) != 0 || ::mkdir((d + "/cfg/Vsk").c_str(), 0700) != 0)
            std::abort();
        ::setenv("FUZZ_PORTS_ROOT", d.c_str(), 1);
        // Registered before dir is fully constructed, so at exit dir is destroyed first; the
        // handler therefore takes the path from the environment. It removes from the inside out,
        // as rmdir() needs an empty directory.
        std::atexit([] {
            const char* r = std::getenv("FUZZ_PORTS_ROOT");
            if (r != nullptr) {
                ::unlink((std::string(r) + Conf_Params::kPortsFile).c_str());
                ::rmdir((std::string(r) + "/cfg/Vsk").c_str());
                ::rmdir((std::string(r) + "/cfg").c_str());
                ::rmdir(r);
            }
        });
        VskGLog.SetThreshold(0);
        return d;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string file = root() + Conf_Params::kPortsFile;
    // Opening with "wb" empties the file, so nothing of the previous input remains.
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0)
        std::abort();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::map<std::string, std::string> expected = model(text);

    Conf_Params params;
    const int read = params.ReadFile("FUZZ_PORTS_ROOT", Conf_Params::kPortsFile);
    // Only a lower bound: the map holds one entry per name, and a count that includes repeated
    // names is accepted.
    if (read < static_cast<int>(expected.size()))
        std::abort();
    for (const auto& [name, value] : expected) {
        if (name.find('\0') != std::string::npos)
            continue;  // a C string cannot name it
        int want = 0;
        const bool number = asInt(value, want);
        int got = -7, port = -7;
        // The lookup must succeed exactly when the model's value is a number, and then give that
        // number.
        if ((params.Get(name.c_str(), &got) == 0) != number || (number && got != want))
            std::abort();
        if ((params.GetPort(name.c_str(), &port) == 0) != number || (number && port != want))
            std::abort();
    }
    int untouched = -7;
    // A failed lookup must answer -1 and leave the caller's variable alone. The check is skipped
    // when the input itself defines this name.
    if (expected.count("\001absent") == 0 && (params.GetPort("\001absent", &untouched) != -1 || untouched != -7))
        std::abort();
    return 0;
}
