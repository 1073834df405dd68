// The wire format as a raw peer in a test writes and reads it: 32-bit fields
// in either byte order, whole messages with 12-byte blocks, and a splitter
// for a received stream. The one place the tests encode or decode a frame.
#pragma once

#include "IPC/IPC_ILTransmission.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ipctest {

constexpr std::size_t kHeaderLength = IPC_ILTransmission::kHeaderLength;

// `v` at `p`, most significant byte first unless `msbFirst` is false.
inline void Store32(void* p, std::uint32_t v, bool msbFirst = true)
{
    auto* u = static_cast<unsigned char*>(p);
    for (int i = 0; i < 4; ++i)
        u[msbFirst ? i : 3 - i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

inline void Put32(std::string& out, std::uint32_t v, bool msbFirst = true)
{
    char b[4];
    Store32(b, v, msbFirst);
    out.append(b, 4);
}

inline std::uint32_t Get32(const void* p, bool msbFirst = true)
{
    const auto* u = static_cast<const unsigned char*>(p);
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v = v << 8 | u[msbFirst ? i : 3 - i];
    return v;
}

// A header as a 12-byte-block sender writes it, most significant first,
// announcing `length` body bytes (which need not follow).
inline std::string Header(int type, std::uint32_t length)
{
    std::string out;
    Put32(out, IPC_ILTransmission::kMagic);
    Put32(out, static_cast<std::uint32_t>(type));
    Put32(out, length);
    return out;
}

// One message as a 12-byte-block sender writes it, most significant first.
inline std::string Frame(int type, const std::string& body)
{
    return Header(type, static_cast<std::uint32_t>(body.size())) + body;
}

// Splits a most-significant-first 12-byte-block stream into messages; the
// unfinished tail stays in `pending`. False on a header without the magic.
struct Deframer {
    std::string pending;
    std::vector<std::pair<int, std::string>> messages;

    bool Feed(const char* data, std::size_t n)
    {
        pending.append(data, n);
        std::size_t o = 0;
        while (pending.size() - o >= kHeaderLength) {
            if (Get32(pending.data() + o) != IPC_ILTransmission::kMagic)
                return false;
            const std::uint32_t length = Get32(pending.data() + o + 8);
            if (pending.size() - o - kHeaderLength < length)
                break;
            messages.emplace_back(static_cast<int>(Get32(pending.data() + o + 4)),
                                  pending.substr(o + kHeaderLength, length));
            o += kHeaderLength + length;
        }
        pending.erase(0, o);
        return true;
    }
};

}  // namespace ipctest
