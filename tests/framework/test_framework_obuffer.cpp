// The output buffer: what was written, freezing, and who releases the array.
#include "framework/Vsk_oBuffer.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <string>

using ipctest::arrayAllocations;

namespace {

// Takes the array over and releases it with the matching delete[].
std::string take(Vsk_oBuffer& b)
{
    const std::streamsize n = b.pcount();
    std::unique_ptr<char[]> array(b.str());
    return array ? std::string(array.get(), static_cast<std::size_t>(n)) : std::string();
}

TEST(oBuffer, FormattedAndRawWritesAreCounted)
{
    Vsk_oBuffer b;
    EXPECT_EQ(b.pcount(), 0);
    b << "ab" << 42 << 'c';
    b.write("\0z", 2);
    EXPECT_TRUE(b.good());
    EXPECT_EQ(b.pcount(), 7);
    EXPECT_FALSE(b.frozen());
    EXPECT_EQ(take(b), std::string("ab42c\0z", 7));
    EXPECT_TRUE(b.frozen());
    EXPECT_EQ(b.pcount(), 7);
}

// Growth keeps every byte, from any starting capacity and in pieces of any size.
TEST(oBuffer, GrowthKeepsContent)
{
    for (std::size_t capacity : {std::size_t(0), std::size_t(1), std::size_t(100), std::size_t(70000)}) {
        SCOPED_TRACE(capacity);
        std::unique_ptr<Vsk_oBuffer> b(capacity ? new Vsk_oBuffer(capacity) : new Vsk_oBuffer());
        std::string expected;
        std::size_t piece = 1;
        for (int i = 0; expected.size() < 65536; ++i) {
            const std::string s(piece, static_cast<char>('a' + i % 26));
            if (i % 3 == 0)
                for (char c : s)
                    b->put(c);
            else
                b->write(s.data(), static_cast<std::streamsize>(s.size()));
            expected += s;
            piece = piece * 3 % 1000 + 1;
        }
        EXPECT_TRUE(b->good());
        EXPECT_EQ(b->pcount(), static_cast<std::streamsize>(expected.size()));
        EXPECT_EQ(take(*b), expected);
    }
}

TEST(oBuffer, GrowthIsGeometricAndCapacityAvoidsIt)
{
    constexpr std::size_t kSize = 1 << 20;
    const std::string chunk(1000, 'q');
    {
        Vsk_oBuffer b;
        const long before = arrayAllocations.load();
        for (std::size_t n = 0; n < kSize; n += chunk.size())
            b.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        EXPECT_LE(arrayAllocations.load() - before, 20);
    }
    {
        Vsk_oBuffer b(kSize);
        const long before = arrayAllocations.load();
        for (std::size_t n = 0; n + chunk.size() <= kSize; n += chunk.size())
            b.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        for (std::size_t n = kSize / chunk.size() * chunk.size(); n < kSize; ++n)
            b.put('r');
        EXPECT_EQ(b.pcount(), static_cast<std::streamsize>(kSize));
        EXPECT_EQ(arrayAllocations.load(), before);
    }
}

TEST(oBuffer, NothingWrittenGivesNull)
{
    Vsk_oBuffer plain;
    EXPECT_EQ(plain.str(), nullptr);
    EXPECT_EQ(plain.pcount(), 0);
    EXPECT_TRUE(plain.frozen());
    // A reserved array is not handed over empty, and not leaked either.
    Vsk_oBuffer reserved(256);
    EXPECT_EQ(reserved.str(), nullptr);
    EXPECT_EQ(reserved.pcount(), 0);
}

// After str() every kind of write fails and leaves the array as it was.
TEST(oBuffer, WriteAfterFreezeFails)
{
    const struct {
        const char* kind;
        void (*write)(Vsk_oBuffer&);
    } writes[] = {
        {"put", [](Vsk_oBuffer& b) { b.put('X'); }},
        {"write", [](Vsk_oBuffer& b) { b.write("XYZ", 3); }},
        {"insert", [](Vsk_oBuffer& b) { b << "XYZ" << 123; }},
    };
    for (std::size_t capacity : {std::size_t(0), std::size_t(5), std::size_t(100)}) {
        for (const auto& w : writes) {
            SCOPED_TRACE(std::string(w.kind) + " after capacity " + std::to_string(capacity));
            std::unique_ptr<Vsk_oBuffer> b(capacity ? new Vsk_oBuffer(capacity) : new Vsk_oBuffer());
            *b << "hello";
            std::unique_ptr<char[]> array(b->str());
            ASSERT_NE(array, nullptr);
            w.write(*b);
            EXPECT_TRUE(b->bad());
            EXPECT_EQ(b->pcount(), 5);
            EXPECT_EQ(std::string(array.get(), 5), "hello");
            // Asking again hands out the same array.
            EXPECT_EQ(b->str(), array.get());
        }
    }
}

// Destroyed unfrozen, the buffer releases its array; frozen, it leaves it
// to the caller (the sanitizer build reports a leak or a double release).
TEST(oBuffer, DestructorReleasesUnlessFrozen)
{
    std::unique_ptr<std::ostream> unfrozen(new Vsk_oBuffer());
    *unfrozen << std::string(5000, 'u');
    unfrozen.reset();

    char* array = nullptr;
    {
        Vsk_oBuffer frozen;
        frozen << std::string(5000, 'f');
        array = frozen.str();
    }
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(std::string(array, 5000), std::string(5000, 'f'));
    delete[] array;
}

}  // namespace
