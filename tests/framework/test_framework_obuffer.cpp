// The output buffer: what was written, freezing, and who releases the array.
#include "framework/Vsk_oBuffer.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <iomanip>

#include <cstdlib>
#include <locale>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <thread>

using ipctest::allocations;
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

// A buffer given back to Release() comes out of the next Take() as a new
// buffer: whatever its last user left in it (content, frozen array, state,
// format, tie, exceptions, another stream buffer) is gone, and it takes the
// capacity asked for without a second stream being made.
TEST(oBuffer, ReleasedSpareComesBackAsNew)
{
    std::ostringstream other;
    Vsk_oBuffer* b = Vsk_oBuffer::Take(16);
    *b << std::hex << std::showbase << std::setw(9) << std::setfill('*') << std::setprecision(2) << 255;
    b->tie(&other);
    b->setstate(std::ios_base::failbit);
    b->exceptions(std::ios_base::badbit);
    b->rdbuf(other.rdbuf());
    Vsk_oBuffer::Release(b);

    allocations = 0;
    Vsk_oBuffer* again = Vsk_oBuffer::Take(100);
    const long made = allocations.load();
    ASSERT_EQ(again, b);
    EXPECT_EQ(made, 1) << "the array, not a stream";
    EXPECT_EQ(again->pcount(), 0);
    EXPECT_FALSE(again->frozen());
    EXPECT_TRUE(again->good());
    EXPECT_EQ(again->exceptions(), std::ios_base::goodbit);
    EXPECT_EQ(again->flags(), std::ios_base::skipws | std::ios_base::dec);
    EXPECT_EQ(again->width(), 0);
    EXPECT_EQ(again->precision(), 6);
    EXPECT_EQ(again->fill(), ' ');
    EXPECT_EQ(again->tie(), nullptr);
    EXPECT_EQ(again->getloc(), std::locale());
    Vsk_oBuffer fresh;
    fresh << 255 << ' ' << 1.5;
    *again << 255 << ' ' << 1.5;
    EXPECT_EQ(take(*again), take(fresh));
    Vsk_oBuffer::Release(again);

    // Frozen, its array was handed over: the spare does not release it.
    Vsk_oBuffer* handed = Vsk_oBuffer::Take(8);
    *handed << "kept";
    char* array = handed->str();
    Vsk_oBuffer::Release(handed);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(std::string(array, 4), "kept");
    delete[] array;
    // Not frozen, its array goes with the release.
    Vsk_oBuffer* unfrozen = Vsk_oBuffer::Take(8);
    *unfrozen << std::string(5000, 'u');
    Vsk_oBuffer::Release(unfrozen);
}

// A spare keeps the array it still owns when that is small enough, so that
// the next Take() of a capacity it holds makes nothing; an array handed over
// by str(), or one beyond the limit, is not kept.
TEST(oBuffer, SpareKeepsASmallArray)
{
    struct Case {
        const char* name;
        std::size_t written;  // bytes written before the release
        bool frozen;          // str() took the array over
        std::size_t asked;    // the capacity the next Take() asks for
        long allocations;     // made by that Take()
    };
    const Case cases[] = {
        {"small array, same capacity", 40, false, 40, 0},
        {"small array, less capacity", 40, false, 8, 0},
        {"small array, more capacity", 40, false, Vsk_oBuffer::kKeptCapacity, 1},
        {"the array at the limit", Vsk_oBuffer::kKeptCapacity, false, 8, 0},
        {"an array beyond the limit", Vsk_oBuffer::kKeptCapacity + 1, false, 8, 1},
        {"the array handed over", 40, true, 8, 1},
        {"nothing written", 0, false, 8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Vsk_oBuffer* b = Vsk_oBuffer::Take(8);
        *b << std::string(c.written, 'k');
        char* handed = c.frozen ? b->str() : nullptr;
        Vsk_oBuffer::Release(b);
        allocations = 0;
        Vsk_oBuffer* again = Vsk_oBuffer::Take(c.asked);
        EXPECT_EQ(allocations.load(), c.allocations);
        ASSERT_EQ(again, b);
        EXPECT_EQ(again->pcount(), 0);
        EXPECT_EQ(again->data(), nullptr);
        *again << "fresh";
        EXPECT_EQ(std::string(again->data(), 5), "fresh");
        EXPECT_EQ(take(*again), "fresh");
        if (handed != nullptr) {
            EXPECT_EQ(std::string(handed, 40), std::string(40, 'k'));
        }
        delete[] handed;
        Vsk_oBuffer::Release(again);
    }
}

// A holder's own spares: Recycle() keeps only a buffer from Take() (the rest
// are left to the caller), and Reuse() gives it back as new, or a fresh
// buffer in place of one whose locale is not the global one.
TEST(oBuffer, HolderSparesAreKeptAndReusedAsTheThreads)
{
    Vsk_oBuffer made(8);
    EXPECT_FALSE(Vsk_oBuffer::Recycle(&made));
    EXPECT_FALSE(Vsk_oBuffer::Recycle(nullptr));

    Vsk_oBuffer* b = Vsk_oBuffer::Take(8);
    *b << std::hex << std::setw(6) << 255;
    ASSERT_TRUE(Vsk_oBuffer::Recycle(b));
    allocations = 0;
    Vsk_oBuffer* again = Vsk_oBuffer::Reuse(b, 8);
    EXPECT_EQ(allocations.load(), 0);
    ASSERT_EQ(again, b);
    *again << 255;
    EXPECT_EQ(take(*again), "255");

    again->imbue(std::locale(std::locale::classic(), new std::numpunct<char>));
    ASSERT_TRUE(Vsk_oBuffer::Recycle(again));
    Vsk_oBuffer* fresh = Vsk_oBuffer::Reuse(again, 8);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->getloc(), std::locale());
    EXPECT_TRUE(fresh->Reusable());
    Vsk_oBuffer::Release(fresh);
}

// What Release() deletes instead of keeping: a buffer made with new, one of
// a deriving class, one with another locale than the global one (Take()
// makes a new one then), and spares beyond the limit.
TEST(oBuffer, ReleaseKeepsOnlyTakesOwnBuffers)
{
    struct Derived : Vsk_oBuffer {
        explicit Derived(bool& gone) : gone_(gone) {}
        ~Derived() override { gone_ = true; }
        bool& gone_;
    };
    bool gone = false;
    Vsk_oBuffer::Release(new Derived(gone));
    EXPECT_TRUE(gone);
    Vsk_oBuffer::Release(nullptr);

    // With every spare of this thread taken, a buffer made with new and
    // released leaves Take() to make a stream again.
    std::vector<Vsk_oBuffer*> held;
    for (std::size_t i = 0; i <= Vsk_oBuffer::kSpares; ++i)
        held.push_back(Vsk_oBuffer::Take(8));
    Vsk_oBuffer::Release(new Vsk_oBuffer(8));
    allocations = 0;
    Vsk_oBuffer* taken = Vsk_oBuffer::Take(8);
    EXPECT_EQ(allocations.load(), 2) << "a buffer made with new was kept";
    for (Vsk_oBuffer* b : held)
        Vsk_oBuffer::Release(b);

    taken->imbue(std::locale(std::locale::classic(), new std::numpunct<char>));
    ASSERT_NE(taken->getloc(), std::locale());
    Vsk_oBuffer::Release(taken);
    Vsk_oBuffer* renewed = Vsk_oBuffer::Take(8);
    EXPECT_EQ(renewed->getloc(), std::locale());
    Vsk_oBuffer::Release(renewed);

    // More than the spares kept: every one released, the extra ones deleted
    // (the sanitizer build reports a leak otherwise), each spare taken again.
    std::vector<Vsk_oBuffer*> many;
    for (std::size_t i = 0; i < Vsk_oBuffer::kSpares + 10; ++i)
        many.push_back(Vsk_oBuffer::Take(8));
    for (Vsk_oBuffer* b : many)
        Vsk_oBuffer::Release(b);
    allocations = 0;
    for (std::size_t i = 0; i < Vsk_oBuffer::kSpares; ++i)
        many[i] = Vsk_oBuffer::Take(8);
    EXPECT_EQ(allocations.load(), 0) << "each with its array, no stream made";
    for (std::size_t i = 0; i < Vsk_oBuffer::kSpares; ++i)
        Vsk_oBuffer::Release(many[i]);

    // Spares are the releasing thread's: another thread makes its own.
    Vsk_oBuffer* mine = Vsk_oBuffer::Take(8);
    Vsk_oBuffer::Release(mine);
    Vsk_oBuffer* theirs = nullptr;
    std::thread([&] {
        theirs = Vsk_oBuffer::Take(8);
        Vsk_oBuffer::Release(theirs);
    }).join();
    EXPECT_NE(theirs, mine);
}

}  // namespace
