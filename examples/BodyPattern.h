// BodyPattern.h: the bodies the demo's client sends and checks, shared with
// the tests that exchange the same messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The body of message `index`, `size` bytes: every byte depends on the index
// and the position, so that a lost, repeated or misplaced chunk shows. A
// shorter body is the start of a longer one of the same index.
inline void FillBody(std::vector<char>& out, std::uint32_t index, std::size_t size)
{
    out.resize(size);
    std::uint32_t x = index * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x);
    }
}
