// The benchmark's use of the wire format: its two message types, the body
// pattern both sides check, and the header as the raw baseline writes it.
#pragma once

#include "IPC/IPC_ILTransmission.h"

#include <cstdint>

namespace bench {

constexpr int kTypeData = 1;
constexpr int kTypeAck = 2;
constexpr std::uint32_t kHeaderLength = IPC_ILTransmission::kHeaderLength;
constexpr std::uint32_t kMagic = IPC_ILTransmission::kMagic;

// Byte i of every body the client sends.
inline char patternByte(unsigned long i) { return static_cast<char>((i * 131u + 7u) & 0xff); }

// Whether a received body of `length` bytes has the pattern's first and last
// byte.
inline bool patternEnds(const char* data, unsigned long length)
{
    return length == 0 || (data[0] == patternByte(0) && data[length - 1] == patternByte(length - 1));
}

inline void putBigEndian(unsigned char* p, std::uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

inline std::uint32_t getBigEndian(const unsigned char* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// The header in big-endian order: magic, type, body length.
inline void putHeader(unsigned char* block, int type, std::uint32_t length)
{
    putBigEndian(block, kMagic);
    putBigEndian(block + 4, static_cast<std::uint32_t>(type));
    putBigEndian(block + 8, length);
}

// False when the magic is not the big-endian one (the baseline's peer is
// itself, so it never sees the other order).
inline bool getHeader(const unsigned char* block, int& type, std::uint32_t& length)
{
    if (getBigEndian(block) != kMagic)
        return false;
    type = static_cast<int>(getBigEndian(block + 4));
    length = getBigEndian(block + 8);
    return true;
}

}  // namespace bench
