// End to end: two queued transmissions over loopback TCP under the event
// loop exchange many messages of random sizes in both directions, every byte
// checked, while the callbacks re-enter the objects.
#include "IPC/IPC_QTransmission.h"
#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_GError.h"
#include "support/TestSupport.h"

#include "examples/BodyPattern.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace ipctest;

namespace {

constexpr std::uint32_t kMaxBody = 1u << 20;

// The messages one side sends, reproducible by the other side from the seed.
class Script {
public:
    Script(std::uint64_t seed, std::uint32_t blockSize) : seed_(seed), rng_(seed), blockSize_(blockSize) {}

    // Sizes of message k, in order: the boundaries first, then mostly small
    // bodies with a tail reaching 1 MiB.
    std::uint32_t NextSize(std::uint32_t k)
    {
        // The block size must be at least 12, or this unsigned subtraction wraps. Blocks of 64
        // give room 52, so the boundary sizes are 0, 1, 52, 53 and 1048576; blocks of 12 give room
        // 0, and sizes 0 and 1 simply occur twice.
        const std::uint32_t room = blockSize_ - 12;
        const std::uint32_t boundaries[] = {0, 1, room, room + 1, kMaxBody};
        if (k < std::size(boundaries))
            return boundaries[k];
        // Messages past the boundaries take two draws each, so both sides must call this exactly
        // once per message, in index order; a skipped or repeated call shifts all later sizes. Of
        // 1000 values, 880 lead to at most 256 bytes, 113 to at most 65536 and 7 to at most 1 MiB.
        const std::uint64_t r = rng_() % 1000;
        if (r < 880)
            return static_cast<std::uint32_t>(rng_() % 257);
        if (r < 993)
            return static_cast<std::uint32_t>(rng_() % 65537);
        return static_cast<std::uint32_t>(rng_() % (kMaxBody + 1));
    }

    // Unsigned arithmetic wraps, and the odd multiplier keeps the types of different k distinct
    // under one seed. The result may be negative.
    int Type(std::uint32_t k) const { return static_cast<int>(k * 2654435761u ^ static_cast<std::uint32_t>(seed_)); }

    char Byte(std::uint32_t k, std::uint32_t j) const
    {
        // The low byte of j * 131 repeats every 256 positions, so j >> 9 is mixed in: bytes 0 and
        // 512 would otherwise be equal, but now differ in their lowest bit.
        return static_cast<char>((j * 131u + k * 7919u + static_cast<std::uint32_t>(seed_)) ^ (j >> 9));
    }

private:
    std::uint64_t seed_;
    std::mt19937_64 rng_;
    std::uint32_t blockSize_;
};

// One side of the exchange, driven by its own callbacks: a header provides the body's memory, and
// a complete body is checked, answered with one more Submit() and followed by a request for the
// next header or a close.
class Peer : public IPC_QTransmission {
public:
    Peer(Vsk_EventLoop& loop, unsigned long blockSize, bool msbFirst, std::uint64_t mySeed, std::uint64_t peerSeed,
         std::uint32_t count)
        : IPC_QTransmission(blockSize),
          loop_(loop),
          out_(mySeed, static_cast<std::uint32_t>(blockSize)),
          in_(peerSeed, static_cast<std::uint32_t>(blockSize)),
          count_(count)
    {
        SetPreferredCompatibleCommunicationFlag(msbFirst);
    }

    ~Peer() override
    {
        // The qualified call bypasses the queued close, which could wait behind messages that will
        // no longer go out. Peer's Select override is still in force here, so the loop must
        // outlive this object.
        if (!IsConnectionClosed())
            IPC_ILTransmission::CloseConnection();
    }

    void Start(int fd, std::uint32_t window)
    {
        if (SetSock(fd) != 0 || ReceiveHeader() != 0)
            Fail("start");
        // The window is how far sending runs ahead of receiving: with 16 and a count of 5000, the
        // last message is submitted after 4984 have arrived.
        for (std::uint32_t i = 0; i < window; ++i)
            Submit();
    }

    std::uint32_t received() const { return received_; }
    std::uint32_t sent() const { return sent_; }
    const std::string& failure() const { return failure_; }

protected:
    void Select(SOCKET fd, unsigned short conditions) override { loop_.Select(this, fd, conditions); }

    void Error() override { Fail("Error " + std::to_string(VskGError.Get())); }

    void HeaderReceived(int type, unsigned long length) override
    {
        // Kept for MessageReceived(), because asking the script again would draw new numbers.
        // received_ stays unchanged until the body is checked, so both callbacks use the same
        // index.
        expectedLength_ = in_.NextSize(received_);
        if (type != in_.Type(received_) || length != expectedLength_)
            Fail("header " + std::to_string(received_) + ": type " + std::to_string(type) + " length " +
                 std::to_string(length));
        body_.reset(new char[length]);  // exact size: an overrun shows in the sanitizer build
        ReceiveMessage(body_.get());
    }

    void MessageReceived(int type, char* data, unsigned long length) override
    {
        if (type != in_.Type(received_) || length != expectedLength_ || data != body_.get())
            Fail("message " + std::to_string(received_));
        for (std::uint32_t j = 0; j < length; ++j) {
            if (data[j] != in_.Byte(received_, j)) {
                Fail("byte " + std::to_string(j) + " of message " + std::to_string(received_));
                break;
            }
        }
        // Must come before ReceiveHeader(), so that the next header is compared with the next
        // index.
        ++received_;
        Submit();  // sent at once when idle, queued otherwise
        if (received_ < count_)
            ReceiveHeader();
        else
            CloseConnection();  // carried out once the own messages are out
    }

private:
    void Submit()
    {
        // Makes the extra calls near the end harmless, since MessageReceived() submits after every
        // arrival.
        if (sent_ == count_)
            return;
        const std::uint32_t length = out_.NextSize(sent_);
        scratch_.resize(length);
        for (std::uint32_t j = 0; j < length; ++j)
            scratch_[j] = out_.Byte(sent_, j);
        // TransmitMessage() takes over the buffer and disposes of it even when it refuses the
        // message, so nothing is deleted here.
        auto* buffer = new Vsk_oBuffer(length);
        buffer->write(scratch_.data(), length);
        const int type = out_.Type(sent_);
        // Advanced before transmitting, so that a Submit() re-entered from that call would take
        // the next index instead of repeating this one.
        ++sent_;
        if (TransmitMessage(type, buffer) != 0)
            Fail("transmit");
    }

    void Fail(const std::string& what)
    {
        // Keeps the first failure, since later ones are often only its consequences.
        if (failure_.empty())
            failure_ = what;
    }

    Vsk_EventLoop& loop_;
    Script out_;
    Script in_;
    std::uint32_t count_;
    std::uint32_t sent_ = 0;
    std::uint32_t received_ = 0;
    std::uint32_t expectedLength_ = 0;
    std::unique_ptr<char[]> body_;
    std::vector<char> scratch_;
    std::string failure_;
};

}  // namespace

TEST(MessageExchange, ManyMessagesBothWaysUnderTheEventLoop)
{
    constexpr std::uint32_t kPerSide = 5000;
    struct Config {
        const char* scenario;
        unsigned long blockSize;
        bool aMsbFirst;
        bool bMsbFirst;
    } configs[] = {
        {"block 12, most significant first", 12, true, true},
        {"block 12, least significant first", 12, false, false},
        {"block 64, least significant first", 64, false, false},
        {"block 64, mixed orders", 64, false, true},
    };
    std::uint64_t seed = 20261223;
    for (const bool gathering : {true, false})
    for (const Config& c : configs) {
        SCOPED_TRACE(c.scenario);
        SCOPED_TRACE(gathering ? "gathering devices" : "direct devices");
        Vsk_EventLoop loop;
        loop.SetGatheringDevices(gathering);
        TcpPair pair;
        SetNonBlocking(pair.a(), true);
        SetNonBlocking(pair.b(), true);
        // The seeds are crossed: what one peer uses to generate its messages, the other uses to
        // predict them.
        Peer a(loop, c.blockSize, c.aMsbFirst, seed, seed + 1, kPerSide);
        Peer b(loop, c.blockSize, c.bMsbFirst, seed + 1, seed, kPerSide);
        seed += 2;
        a.Start(pair.releaseA(), 16);
        b.Start(pair.releaseB(), 16);

        // A failure on either side also ends the loop, as the peers might then never close.
        auto done = [&] {
            return (a.IsConnectionClosed() && b.IsConnectionClosed()) || !a.failure().empty() ||
                   !b.failure().empty();
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // The deadline is checked only between RunOnce() calls; the iteration limit also stops a
        // loop that spins without progress.
        for (int i = 0; i < 5'000'000 && !done() && std::chrono::steady_clock::now() < deadline; ++i)
            loop.RunOnce(100);

        EXPECT_EQ(a.failure(), "");
        EXPECT_EQ(b.failure(), "");
        EXPECT_EQ(a.received(), kPerSide);
        EXPECT_EQ(b.received(), kPerSide);
        EXPECT_EQ(a.sent(), kPerSide);
        EXPECT_EQ(b.sent(), kPerSide);
        EXPECT_EQ(a.IsConnectionClosed(), 1);
        EXPECT_EQ(b.IsConnectionClosed(), 1);
        EXPECT_EQ(a.QueuedRequests(), 0u);
        EXPECT_EQ(b.QueuedRequests(), 0u);
        EXPECT_EQ(loop.WatchCount(), 0u);
        // With mixed preferences the resulting order is not asserted; only the intact exchange is.
        if (c.aMsbFirst == c.bMsbFirst) {
            EXPECT_EQ(a.GetCurrentCompatibleCommunicationFlag(), c.aMsbFirst);
            EXPECT_EQ(b.GetCurrentCompatibleCommunicationFlag(), c.bMsbFirst);
        }
    }
}

// The demo's bodies: a receiver regenerates the body of the same index and
// length, and a chunk of one message matches no other message and no other
// place in its own.
TEST(MessageExchange, DemoBodiesShowLostOrMisplacedChunks)
{
    std::vector<char> a, again, shorter, next;
    FillBody(a, 7, 4096);
    FillBody(again, 7, 4096);
    FillBody(shorter, 7, 100);
    FillBody(next, 8, 4096);
    EXPECT_EQ(a, again);
    // A shorter body must be a prefix of the longer one, so a byte may not depend on the body's
    // length.
    EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(), a.begin()));
    const std::vector<char> chunk(a.begin() + 1024, a.begin() + 1088);
    EXPECT_EQ(next.end(), std::search(next.begin(), next.end(), chunk.begin(), chunk.end()));
    // std::search returns the first match, so equality means no copy of the chunk starts before
    // offset 1024.
    EXPECT_EQ(a.begin() + 1024, std::search(a.begin(), a.end(), chunk.begin(), chunk.end()));
}
