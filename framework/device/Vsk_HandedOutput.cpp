/*
 * Queues pool blocks in the order added and sends them from the front. A block goes back to the
 * pool once its last byte is taken; the rest need Release, as the destructor has no pool to give
 * them to.
 */
#include "framework/device/Vsk_HandedOutput.h"

#include "framework/device/Vsk_BufferPool.h"
#include "framework/Vsk_SocketPlatform.h"

#include <cerrno>
#include <cstddef>

Vsk_HandedOutput::Vsk_HandedOutput() = default;

Vsk_HandedOutput::~Vsk_HandedOutput() = default;

void Vsk_HandedOutput::Add(char* block, int begin, int end)
{
    pieces_.push_back(Piece{block, begin, end});
}

int Vsk_HandedOutput::Send(int fd, Vsk_BufferPool& pool)
{
    std::size_t done = 0;
    while (done < pieces_.size()) {
        Piece& p = pieces_[done];
        const ssize_t n = ::send(fd, p.block + p.begin, static_cast<std::size_t>(p.end - p.begin),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (Vsk_IsWouldBlock(errno))
                break;
            // The peer is gone: nothing more can reach it.
            return -1;
        }
        p.begin += static_cast<int>(n);
        // A short send keeps the piece: of bytes 0 to 100 with 60 taken, 60 to 100 stay for the
        // next call.
        if (p.begin < p.end)
            break;
        pool.Give(p.block);
        p.block = nullptr;
        ++done;
    }
    pieces_.erase(pieces_.begin(), pieces_.begin() + static_cast<std::ptrdiff_t>(done));
    return pieces_.empty() ? 1 : 0;
}

void Vsk_HandedOutput::Release(Vsk_BufferPool& pool)
{
    // After a Send that returned -1, pieces already sent are still listed, their block null.
    for (Piece& p : pieces_)
        if (p.block != nullptr)
            pool.Give(p.block);
    pieces_.clear();
}
