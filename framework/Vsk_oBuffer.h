// Vsk_oBuffer: an output stream over a character array that it allocates
// with new[] and grows itself.
//
// str() freezes the buffer and hands the array over: from then on the
// buffer neither extends nor releases it, and the caller releases it with
// delete[]. Until then the destructor releases it.
//
// No state is shared between objects: use each object from one thread at a
// time. Take() and Release() keep spare objects per thread.
#pragma once

#include "framework/Vsk_Export.h"

#include <cstddef>
#include <ostream>
#include <streambuf>

class VSK_EXPORT Vsk_oBuffer : public std::ostream {
public:
    Vsk_oBuffer();
    // Starts with room for `capacity` bytes, so that a body of known size is
    // written without regrowing.
    explicit Vsk_oBuffer(std::size_t capacity);
    virtual ~Vsk_oBuffer();
    Vsk_oBuffer(const Vsk_oBuffer&) = delete;
    Vsk_oBuffer& operator=(const Vsk_oBuffer&) = delete;

    // Freezes the buffer and answers the start of its array (null when
    // nothing was ever written); the array is then the caller's.
    char* str();

    // Bytes written so far.
    std::streamsize pcount() const;

    bool frozen() const;

    // The bytes written so far, without freezing (null when none): for a
    // sender that keeps the buffer until they are sent, and then releases it.
    // Valid until the next write, str() or Release().
    const char* data() const;

    // Whether Release() may keep the buffer for Take() (it came from Take()).
    bool Reusable() const { return spare_; }

    // A buffer as new Vsk_oBuffer(capacity) makes it, or one of the calling
    // thread's spares given back by Release() and set as a new one is (state,
    // format flags, width, precision, fill, tie, exceptions, its own stream
    // buffer; the global locale): making a stream costs more than the rest of
    // a small message. Such a buffer is for writing bytes: give it no
    // callbacks and no iword() or pword() storage, which it would keep.
    // Release it with Release() or delete.
    static Vsk_oBuffer* Take(std::size_t capacity);

    // Deletes `buffer` (null: nothing), except a buffer from Take(), which
    // becomes a spare of the calling thread while it has fewer than
    // kSpares. An array it still owns stays with it for the next Take() when
    // it holds at most kKeptCapacity bytes, and is released otherwise; one
    // handed over by str() stays the caller's.
    static void Release(Vsk_oBuffer* buffer);
    static constexpr std::size_t kSpares = 128;
    static constexpr std::size_t kKeptCapacity = 4096;

    // For a holder that keeps spares of its own (a transmission the buffers
    // come back to), so that neither reaches the thread's: Recycle() readies
    // a buffer from Take() to be kept, as Release() would keep it, and
    // answers false, doing nothing, for any other buffer; Reuse() sets such
    // a kept buffer as a new one, as Take() does, and answers it, or deletes
    // it and answers Take(capacity) when it cannot be.
    static bool Recycle(Vsk_oBuffer* buffer);
    static Vsk_oBuffer* Reuse(Vsk_oBuffer* spare, std::size_t capacity);

private:
    // Back to the state of a new buffer; false when that cannot be made
    // (a locale other than the global one).
    bool renew(std::size_t capacity);

    class Buf : public std::streambuf {
    public:
        Buf() = default;
        ~Buf() override;
        void reserve(std::size_t capacity);
        char* take();
        // Releases an array it still owns, or keeps one of at most `kept`
        // bytes; then as a new one, with that room.
        void clear(std::size_t kept = 0);
        std::streamsize count() const { return pptr() - pbase(); }
        const char* data() const { return count() != 0 ? pbase() : nullptr; }
        bool frozen() const { return frozen_; }

    protected:
        int_type overflow(int_type c) override;
        std::streamsize xsputn(const char* s, std::streamsize n) override;

    private:
        bool grow(std::size_t needed);
        void bump(std::size_t n);
        char* data_ = nullptr;
        bool frozen_ = false;
    };

    Buf buf_;
    bool spare_ = false;  // from Take(): Release() may keep it
};
