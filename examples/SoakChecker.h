// SoakChecker.h: numbered, checksummed messages and the bookkeeping that
// tells, from their echoes, which were lost, duplicated, reordered or
// corrupted. Shared by service_echo_client --soak and the fault tests.
//
// Message n has type n (mod 2^31) and a body whose size and bytes follow
// from the seed and n alone, so that an echo is checked without keeping what
// was sent: bytes 0-7 hold n (least significant first), bytes 8-11 the CRC-32
// of the bytes from 12 on, the rest a pattern. Shorter bodies carry what
// fits; an empty body is known by its type alone.
//
// Counting. An echo of a number already echoed is a duplicate. An echo of a
// number below the highest echoed so far is a reordering. An echo whose size
// or bytes are not those of its number (or whose number was never sent) is a
// corruption. When an echo skips numbers, the skipped ones are lost (and
// stop being lost if they come after all, as reorderings). Finish() counts
// what is still awaited as lost. Broken() notes a connection ending: the
// messages then awaited are the most that this break may lose (the at-most-
// once promise of IPC_Client: the one in flight and what the socket had
// accepted): Allowance() adds them up, and BeyondPromise() counts the lost
// ones that were not among them.
//
// Not thread-safe: use from the loop's thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class SoakChecker {
public:
    struct Counts {
        std::uint64_t sent = 0, echoed = 0, lost = 0, duplicated = 0, reordered = 0, corrupted = 0,
                      reconnects = 0;
    };

    // `window`: messages awaiting their echo at most.
    SoakChecker(std::uint32_t seed, std::size_t maxSize, std::size_t window = 8)
        : seed_(seed), maxSize_(maxSize), window_(window)
    {
    }
    SoakChecker(const SoakChecker&) = delete;
    SoakChecker& operator=(const SoakChecker&) = delete;

    // Mixed sizes: about 40% up to 64 bytes (empty included), 40% up to
    // 4 KiB, 15% up to 64 KiB, 5% up to maxSize (which comes exactly now and
    // then).
    std::size_t SizeOf(std::uint64_t n) const
    {
        std::uint64_t h = mix(n ^ (std::uint64_t(seed_) << 32));
        const unsigned bucket = static_cast<unsigned>(h % 100);
        h >>= 8;
        std::size_t most = bucket < 40 ? 64 : bucket < 80 ? 4096 : bucket < 95 ? 65536 : maxSize_;
        if (most > maxSize_)
            most = maxSize_;
        if (bucket == 99 && (h & 7) == 0)
            return maxSize_;
        return static_cast<std::size_t>(h % (most + 1));
    }

    // The body of message n.
    void Body(std::uint64_t n, std::string& out) const
    {
        out.resize(SizeOf(n));
        std::uint64_t x = mix(n * 0x9e3779b97f4a7c15ull + seed_) | 1;
        for (std::size_t i = 12; i < out.size(); ++i) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            out[i] = static_cast<char>(x);
        }
        unsigned char head[12];
        for (int i = 0; i < 8; ++i)
            head[i] = static_cast<unsigned char>(n >> (8 * i));
        const std::uint32_t crc = out.size() > 12 ? crc32(out.data() + 12, out.size() - 12) : 0;
        for (int i = 0; i < 4; ++i)
            head[8 + i] = static_cast<unsigned char>(crc >> (8 * i));
        for (std::size_t i = 0; i < 12 && i < out.size(); ++i)
            out[i] = static_cast<char>(head[i]);
    }

    static int TypeOf(std::uint64_t n) { return static_cast<int>(n & 0x7fffffff); }

    // The next number to send, and whether the window has room for it.
    std::uint64_t Next() const { return counts_.sent; }
    // After a break, those then awaited may never come: the window counts
    // from the break on, so that lost ones do not hold it shut.
    bool Room() const
    {
        const std::uint64_t from = std::max<std::uint64_t>(static_cast<std::uint64_t>(highest_ + 1), windowFrom_);
        return counts_.sent - from < window_;
    }
    // Message Next() was accepted by Send().
    void Sent() { ++counts_.sent, seen_.push_back(false), mayLose_.push_back(false); }
    // Sent, not echoed, not yet given up.
    std::uint64_t Awaited() const { return counts_.sent - (highest_ + 1); }

    void Echo(int type, const char* data, std::size_t length)
    {
        // The number from the type: the sent one nearest above the highest
        // echoed with these low 31 bits.
        const std::uint64_t low = static_cast<std::uint32_t>(type) & 0x7fffffffu;
        std::uint64_t n = (static_cast<std::uint64_t>(highest_ + 1) & ~std::uint64_t(0x7fffffff)) | low;
        if (n >= counts_.sent && n >= 0x80000000ull)
            n -= 0x80000000ull;
        if (type < 0 || n >= counts_.sent || !intact(n, data, length)) {
            ++counts_.corrupted;
            return;
        }
        if (seen_[n]) {
            ++counts_.duplicated;
            return;
        }
        seen_[n] = true;
        ++counts_.echoed;
        const auto s = static_cast<std::int64_t>(n);
        if (s < highest_) {
            ++counts_.reordered;
            --counts_.lost;  // it was counted lost when a later one came
            beyond_ -= mayLose_[n] ? 0 : 1;
            return;
        }
        give_up(static_cast<std::uint64_t>(highest_ + 1), n);
        highest_ = s;
    }

    // A connection ended; `reconnecting`: another follows.
    void Broken(bool reconnecting)
    {
        allowance_ += Awaited();
        for (std::uint64_t i = static_cast<std::uint64_t>(highest_ + 1); i < counts_.sent; ++i)
            mayLose_[i] = true;
        windowFrom_ = counts_.sent;
        if (reconnecting)
            ++counts_.reconnects;
    }

    // No more echoes are awaited: what is still awaited is lost.
    void Finish()
    {
        give_up(static_cast<std::uint64_t>(highest_ + 1), counts_.sent);
        highest_ = static_cast<std::int64_t>(counts_.sent) - 1;
    }

    const Counts& Get() const { return counts_; }
    // The most that the breaks so far may have lost.
    std::uint64_t Allowance() const { return allowance_; }
    // Lost messages that no break may have lost: they were not awaited when
    // a connection ended.
    std::uint64_t BeyondPromise() const { return beyond_; }
    bool Faulty() const { return counts_.duplicated + counts_.reordered + counts_.corrupted != 0; }

    std::string Summary() const
    {
        char line[256];
        std::snprintf(line, sizeof line,
                      "sent=%llu echoed=%llu lost=%llu duplicated=%llu reordered=%llu corrupted=%llu reconnects=%llu",
                      ull(counts_.sent), ull(counts_.echoed), ull(counts_.lost), ull(counts_.duplicated),
                      ull(counts_.reordered), ull(counts_.corrupted), ull(counts_.reconnects));
        return line;
    }

    static std::uint32_t crc32(const char* p, std::size_t n)
    {
        static const std::array<std::uint32_t, 256> table = [] {
            std::array<std::uint32_t, 256> t{};
            for (std::uint32_t i = 0; i < 256; ++i) {
                std::uint32_t c = i;
                for (int k = 0; k < 8; ++k)
                    c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
                t[i] = c;
            }
            return t;
        }();
        std::uint32_t c = 0xffffffffu;
        for (std::size_t i = 0; i < n; ++i)
            c = table[(c ^ static_cast<unsigned char>(p[i])) & 0xff] ^ (c >> 8);
        return c ^ 0xffffffffu;
    }

private:
    static unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

    static std::uint64_t mix(std::uint64_t z)
    {
        z += 0x9e3779b97f4a7c15ull;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }

    // Messages [from, to) will not come.
    void give_up(std::uint64_t from, std::uint64_t to)
    {
        for (std::uint64_t i = from; i < to; ++i) {
            ++counts_.lost;
            beyond_ += mayLose_[i] ? 0 : 1;
        }
    }

    bool intact(std::uint64_t n, const char* data, std::size_t length)
    {
        if (length != SizeOf(n))
            return false;
        Body(n, scratch_);
        return scratch_.compare(0, std::string::npos, data, length) == 0;
    }

    const std::uint32_t seed_;
    const std::size_t maxSize_;
    const std::size_t window_;
    Counts counts_;
    std::vector<bool> seen_;     // by number: echoed
    std::vector<bool> mayLose_;  // by number: awaited when a connection ended
    std::int64_t highest_ = -1;  // highest number echoed
    std::uint64_t allowance_ = 0;
    std::uint64_t windowFrom_ = 0;  // sent at the last break
    std::uint64_t beyond_ = 0;
    std::string scratch_;
};
