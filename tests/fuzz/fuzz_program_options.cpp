// The example programs' command line: the input, split at NUL bytes, is the
// argument vector of a parser with options of every kind. A refusal ends in
// exit(2) (or exit(0) for --help), which this target turns into an
// exception; the parser's state after a refusal is not checked (run it with
// -close_fd_mask=3 to keep the usage texts out of the log); after a successful
// parse every number is within its bounds and every choice one of its words.
#include <getopt.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

// The parser's exit() becomes an exception, so that a refusal unwinds the
// parser like any return and leaks nothing.
namespace std {
[[noreturn]] void fuzz_exit(int status);
}
#define exit fuzz_exit
#include "ProgramOptions.h"
#undef exit

namespace {
struct Exited {
    int status;
};
}  // namespace

[[noreturn]] void std::fuzz_exit(int status) { throw Exited{status}; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> words{"prog"};
    std::string word;
    for (std::size_t i = 0; i < size && words.size() < 64; ++i) {
        if (data[i] == 0)
            words.push_back(word), word.clear();
        else
            word += static_cast<char>(data[i]);
    }
    words.push_back(word);
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    bool flag = false;
    unsigned char small = 3;
    int port = 0;
    unsigned long long big = 0;
    std::size_t size1 = 5;
    std::string text = "t", choice = "a";
    ProgramOptions::Parser parser("prog", "[options]");
    parser.Flag("flag", flag, "a flag")
        .Number("small", small, 1, 1000, "clamped to the type")
        .Number("port", port, 1, 65535, "a port")
        .Number("big", big, 0, ~0ull, "any")
        .Number("size", size1, 12, 1u << 20, "a size")
        .Text("text", text, "T", "text")
        .Choice("choice", choice, {"a", "bb", "ccc"}, "a choice");
    try {
        parser.Parse(static_cast<int>(argv.size() - 1), argv.data());
        if (small < 1 || (port != 0 && port < 1) || port > 65535 || size1 < 5 || size1 > (1u << 20) ||
            (size1 != 5 && size1 < 12) || (choice != "a" && choice != "bb" && choice != "ccc"))
            std::abort();
        if (parser.Given("port") && port == 0)
            std::abort();
    } catch (const Exited& e) {
        if (e.status != 0 && e.status != 2)
            std::abort();
    }
    return 0;
}
