#include "framework/Vsk_oBuffer.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <ios>
#include <locale>
#include <vector>

namespace {

constexpr std::size_t kInitialCapacity = 64;

// Set once the thread's spares are gone: a buffer released after that (by
// an object destroyed later at exit) is deleted.
thread_local bool tSparesGone = false;

// The calling thread's spare buffers, deleted when the thread ends.
struct Spares {
    std::vector<Vsk_oBuffer*> kept;
    ~Spares()
    {
        tSparesGone = true;
        for (Vsk_oBuffer* b : kept)
            delete b;
    }
};
thread_local Spares tSpares;

}  // namespace

// The base is built before buf_, so it starts without a buffer, which sets badbit; rdbuf() then
// attaches buf_ and clears that state.
Vsk_oBuffer::Vsk_oBuffer() : std::ostream(nullptr)
{
    rdbuf(&buf_);
}

Vsk_oBuffer::Vsk_oBuffer(std::size_t capacity) : std::ostream(nullptr)
{
    buf_.reserve(capacity);
    rdbuf(&buf_);
}

Vsk_oBuffer::~Vsk_oBuffer() = default;

Vsk_oBuffer* Vsk_oBuffer::Take(std::size_t capacity)
{
    std::vector<Vsk_oBuffer*>* kept = tSparesGone ? nullptr : &tSpares.kept;
    while (kept != nullptr && !kept->empty()) {
        Vsk_oBuffer* b = kept->back();
        kept->pop_back();
        if (b->renew(capacity))
            return b;
        delete b;
    }
    auto* b = new Vsk_oBuffer(capacity);
    b->spare_ = true;
    return b;
}

void Vsk_oBuffer::Release(Vsk_oBuffer* buffer)
{
    // Only Take() sets spare_, and it makes no deriving class's object.
    if (buffer == nullptr || !buffer->spare_ || tSparesGone || tSpares.kept.size() >= kSpares) {
        delete buffer;
        return;
    }
    buffer->buf_.clear(kKeptCapacity);
    tSpares.kept.push_back(buffer);
}

bool Vsk_oBuffer::Recycle(Vsk_oBuffer* buffer)
{
    if (buffer == nullptr || !buffer->spare_)
        return false;
    buffer->buf_.clear(kKeptCapacity);
    return true;
}

Vsk_oBuffer* Vsk_oBuffer::Reuse(Vsk_oBuffer* spare, std::size_t capacity)
{
    if (spare->renew(capacity))
        return spare;
    delete spare;
    return Take(capacity);
}

bool Vsk_oBuffer::renew(std::size_t capacity)
{
    // A new stream takes the global locale of its time.
    if (getloc() != std::locale())
        return false;
    // Each of these clears the state too: only what differs is set.
    if (rdbuf() != &buf_)
        rdbuf(&buf_);
    if (exceptions() != std::ios_base::goodbit)
        exceptions(std::ios_base::goodbit);
    if (rdstate() != std::ios_base::goodbit)
        clear();
    flags(std::ios_base::skipws | std::ios_base::dec);
    width(0);
    precision(6);
    fill(widen(' '));
    tie(nullptr);
    buf_.reserve(capacity);
    return true;
}

char* Vsk_oBuffer::str()
{
    return buf_.take();
}

std::streamsize Vsk_oBuffer::pcount() const
{
    return buf_.count();
}

bool Vsk_oBuffer::frozen() const
{
    return buf_.frozen();
}

const char* Vsk_oBuffer::data() const
{
    return buf_.data();
}

Vsk_oBuffer::Buf::~Buf()
{
    if (!frozen_)
        delete[] data_;
}

void Vsk_oBuffer::Buf::clear(std::size_t kept)
{
    if (!frozen_ && data_ != nullptr && static_cast<std::size_t>(epptr() - pbase()) <= kept) {
        setp(data_, epptr());
        return;
    }
    if (!frozen_)
        delete[] data_;
    data_ = nullptr;
    frozen_ = false;
    setp(nullptr, nullptr);
}

void Vsk_oBuffer::Buf::reserve(std::size_t capacity)
{
    if (capacity > 0)
        grow(capacity);
}

char* Vsk_oBuffer::Buf::take()
{
    // A repeated call skips this block and returns the same pointer.
    if (!frozen_) {
        frozen_ = true;
        const std::size_t n = static_cast<std::size_t>(count());
        if (n == 0) {
            // Nothing written: no array to hand over, so none is kept either.
            delete[] data_;
            data_ = nullptr;
            setp(nullptr, nullptr);
        } else {
            // The put area ends at the last byte written, so that any further
            // write reaches overflow()/xsputn() and fails there; pcount() stays.
            setp(data_, data_ + n);
            bump(n);
        }
    }
    return data_;
}

// pbump takes an int; a put area may hold more than INT_MAX bytes.
void Vsk_oBuffer::Buf::bump(std::size_t n)
{
    while (n > static_cast<std::size_t>(INT_MAX)) {
        pbump(INT_MAX);
        n -= static_cast<std::size_t>(INT_MAX);
    }
    pbump(static_cast<int>(n));
}

bool Vsk_oBuffer::Buf::grow(std::size_t needed)
{
    if (frozen_)
        return false;
    const std::size_t used = static_cast<std::size_t>(count());
    const std::size_t capacity = static_cast<std::size_t>(epptr() - pbase());
    if (needed <= capacity)
        return true;
    // Doubles from at least 64: a capacity of 64 and a need of 200 give 128, then 256. Where
    // doubling would overflow, the exact need is taken.
    std::size_t next = capacity < kInitialCapacity ? kInitialCapacity : capacity;
    while (next < needed)
        next = next > SIZE_MAX / 2 ? needed : next * 2;
    // Allocated before the old array is released, so a throwing new leaves the contents and the
    // put area intact.
    char* bigger = new char[next];
    if (used > 0)
        std::memcpy(bigger, data_, used);
    delete[] data_;
    data_ = bigger;
    // setp() moves the write position back to the start, so bump() must restore the count read
    // above.
    setp(data_, data_ + next);
    bump(used);
    return true;
}

Vsk_oBuffer::Buf::int_type Vsk_oBuffer::Buf::overflow(int_type c)
{
    // An eof argument carries no character to store; it only asks whether writing is still
    // possible.
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return frozen_ ? traits_type::eof() : traits_type::not_eof(c);
    if (!grow(static_cast<std::size_t>(count()) + 1))
        return traits_type::eof();
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
}

std::streamsize Vsk_oBuffer::Buf::xsputn(const char* s, std::streamsize n)
{
    if (frozen_ || n <= 0)
        return 0;
    const std::size_t k = static_cast<std::size_t>(n);
    if (static_cast<std::size_t>(epptr() - pptr()) < k && !grow(static_cast<std::size_t>(count()) + k))
        return 0;
    std::memcpy(pptr(), s, k);
    bump(k);
    return n;
}
