// ProgramOptions.h: the command line of the example programs and the
// benchmark, parsed with getopt_long.
//
// Long options only: "--name value", "--name=value" and "--flag". --help
// (and -h) prints the usage to standard output and exits 0. An unknown
// option, a missing value, a malformed or out-of-range number, a value that
// is not one of its choices, or a stray argument prints a one-line reason
// and the usage to standard error and exits 2.
//
// The parser keeps pointers to the caller's variables: each stays unchanged
// unless its option is given. Parse may be called once per parser. It uses
// getopt's global state, so call it only from one thread at a time.
#pragma once

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace ProgramOptions {

class Parser {
public:
    // `synopsis` follows "usage: <program> " on the first line of the usage.
    Parser(std::string program, std::string synopsis) : program_(std::move(program)), synopsis_(std::move(synopsis))
    {
    }

    // An option without a value: sets `target` to true.
    Parser& Flag(const char* name, bool& target, const char* help)
    {
        return add(name, false, "", help, [&target](const char*) { target = true; });
    }

    // An unsigned decimal number in [low, high]; a sign, a trailing
    // character or a value beyond `high` is refused.
    template <class Int>
    Parser& Number(const char* name, Int& target, unsigned long long low, unsigned long long high, const char* help)
    {
        static_assert(std::is_integral<Int>::value, "Number needs an integer target");
        const unsigned long long most = static_cast<unsigned long long>(std::numeric_limits<Int>::max());
        if (high > most)
            high = most;
        const std::string opt = name;
        return add(name, true, "N", help, [this, opt, &target, low, high](const char* text) {
            target = static_cast<Int>(parseNumber(opt, text, low, high));
        });
    }

    // Any text.
    Parser& Text(const char* name, std::string& target, const char* metavar, const char* help)
    {
        return add(name, true, metavar, help, [&target](const char* text) { target = text; });
    }

    // Any text, as often as given: each one is appended to `target`.
    Parser& Texts(const char* name, std::vector<std::string>& target, const char* metavar, const char* help)
    {
        return add(name, true, metavar, help, [&target](const char* text) { target.push_back(text); });
    }

    // One of `choices`; the usage lists them as "a|b|c".
    Parser& Choice(const char* name, std::string& target, std::vector<std::string> choices, const char* help)
    {
        std::string metavar;
        for (const std::string& c : choices)
            metavar += (metavar.empty() ? "" : "|") + c;
        const std::string opt = name;
        return add(name, true, metavar, help, [this, opt, &target, choices, metavar](const char* text) {
            for (const std::string& c : choices) {
                if (c == text) {
                    target = c;
                    return;
                }
            }
            Fail("--" + opt + " must be " + metavar + ", not \"" + text + "\"");
        });
    }

    // Parses the whole command line; exits as the header says on a mistake.
    void Parse(int argc, char** argv)
    {
        std::vector<option> table;
        for (std::size_t i = 0; i < options_.size(); ++i)
            table.push_back({options_[i].name.c_str(), options_[i].hasValue ? required_argument : no_argument,
                             nullptr, static_cast<int>(kFirstIndex + i)});
        table.push_back({"help", no_argument, nullptr, 'h'});
        table.push_back({nullptr, 0, nullptr, 0});
        opterr = 0;
        optind = 0;  // glibc: start afresh
        for (;;) {
            const int previous = optind == 0 ? 1 : optind;
            const int c = getopt_long(argc, argv, "+:h", table.data(), nullptr);
            if (c == -1)
                break;
            const std::string word = previous < argc ? argv[previous] : "";
            if (c == 'h') {
                PrintUsage(stdout);
                std::exit(0);
            }
            if (c == ':')
                Fail("missing value for " + word);
            if (c == '?')
                Fail("unknown option " + word);
            Entry& e = options_[static_cast<std::size_t>(c - kFirstIndex)];
            e.given = true;
            e.apply(optarg);
        }
        if (optind < argc)
            Fail(std::string("unexpected argument ") + argv[optind]);
    }

    // Whether `name` was on the command line.
    bool Given(const char* name) const
    {
        for (const Entry& e : options_)
            if (e.name == name)
                return e.given;
        return false;
    }

    [[noreturn]] void Fail(const std::string& why) const
    {
        std::fprintf(stderr, "%s: %s\n", program_.c_str(), why.c_str());
        PrintUsage(stderr);
        std::exit(2);
    }

    void PrintUsage(std::FILE* to) const
    {
        std::fprintf(to, "usage: %s %s\n", program_.c_str(), synopsis_.c_str());
        for (const Entry& e : options_) {
            const std::string left = "--" + e.name + (e.hasValue ? " " + e.metavar : "");
            if (left.size() > 28)
                std::fprintf(to, "  %s\n  %-28s %s\n", left.c_str(), "", e.help.c_str());
            else
                std::fprintf(to, "  %-28s %s\n", left.c_str(), e.help.c_str());
        }
        std::fprintf(to, "  %-28s %s\n", "--help", "print this text and exit");
    }

private:
    static constexpr int kFirstIndex = 256;  // beyond every short option

    struct Entry {
        std::string name;
        bool hasValue;
        std::string metavar;
        std::string help;
        std::function<void(const char*)> apply;
        bool given = false;
    };

    Parser& add(const char* name, bool hasValue, std::string metavar, const char* help,
                std::function<void(const char*)> apply)
    {
        options_.push_back({name, hasValue, std::move(metavar), help, std::move(apply)});
        return *this;
    }

    unsigned long long parseNumber(const std::string& name, const char* text, unsigned long long low,
                                   unsigned long long high) const
    {
        char* end = nullptr;
        errno = 0;
        const unsigned long long v = std::strtoull(text, &end, 10);
        if (errno != 0 || end == text || *end != '\0' || text[0] < '0' || text[0] > '9' || v < low || v > high)
            Fail("bad value for --" + name + ": \"" + text + "\" (a number from " + std::to_string(low) + " to " +
                 std::to_string(high) + ")");
        return v;
    }

    std::string program_;
    std::string synopsis_;
    std::vector<Entry> options_;
};

}  // namespace ProgramOptions
