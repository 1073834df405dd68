// The example programs' command line: the input, split at NUL bytes, is the
// argument vector of a parser with options of every kind. A refusal ends in
// exit(2), which this target turns into a jump back (the link wraps exit),
// so the parser's state after a refusal is not checked (run it with
// -close_fd_mask=3 to keep the usage texts out of the log); after a successful
// parse every number is within its bounds and every choice one of its words.
#include "ProgramOptions.h"

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {
std::jmp_buf back;
bool parsing = false;  // exit() is the parser's only while it parses
}  // namespace

extern "C" [[noreturn]] void __real_exit(int);

// The jump skips the destructors of the parser's temporaries on its way out.
extern "C" int __lsan_is_turned_off() { return 1; }

extern "C" [[noreturn]] void __wrap_exit(int status)
{
    if (!parsing)
        __real_exit(status);
    parsing = false;
    std::longjmp(back, 1);
}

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
    if (setjmp(back) == 0) {
        parsing = true;
        parser.Parse(static_cast<int>(argv.size() - 1), argv.data());
        parsing = false;
        if (small < 1 || (port != 0 && port < 1) || port > 65535 || size1 < 5 || size1 > (1u << 20) ||
            (size1 != 5 && size1 < 12) || (choice != "a" && choice != "bb" && choice != "ccc"))
            std::abort();
        if (parser.Given("port") && port == 0)
            std::abort();
    }
    return 0;
}
