// The message layer: wire format in both directions, byte-order adoption,
// refusals and their reports, the callbacks' freedom to close.
#include "IPC/IPC_Errors.h"
#include "support/MsgRecording.h"
#include "support/Records.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace ipctest;
using Strings = std::vector<std::string>;

namespace {

constexpr unsigned short IN = Vsk_Listener::IN;
constexpr unsigned short OUT = Vsk_Listener::OUT;

// Hex digits with optional spaces; "??" stands for a padding byte, which is
// compared as anything and sent by a raw peer as 0xEE.
struct Pattern {
    std::string bytes;
    std::vector<bool> wild;
};

Pattern ParseHex(const std::string& hex)
{
    Pattern p;
    std::string digits;
    for (char c : hex)
        if (c != ' ')
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        std::string pair = digits.substr(i, 2);
        bool wild = pair == "??";
        p.bytes += wild ? '\xEE' : static_cast<char>(std::stoi(pair, nullptr, 16));
        p.wild.push_back(wild);
    }
    return p;
}

bool Matches(const Pattern& p, const std::string& got)
{
    if (got.size() != p.bytes.size())
        return false;
    for (size_t i = 0; i < got.size(); ++i)
        if (!p.wild[i] && got[i] != p.bytes[i])
            return false;
    return true;
}

std::string Hex(const std::string& s)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Records only the message-layer tests expect; the shared ones are in
// support/Records.h.
const std::string kBodyRestFailedRecord =
    RecordEntry(3, "IPC_ILTransmission::DataTransmitted", "DataTransmitted: TransmitData() failed\n");
const std::string kNoMagicRecord = RecordEntry(3, "IPC_ILTransmission::DataReceived", "Did not found magic number \n");
const std::string kCompletionFailedRecord =
    RecordEntry(3, "IPC_LLTransmission::handle_out_event", "handle_out_event: DataTransmitted() failed\n");

struct WireCase {
    const char* scenario;
    unsigned long blockSize;
    bool msbFirst;
    int type;
    std::string body;
    std::string wire;
};

const WireCase kWireCases[] = {
    {"block 12, most significant first", 12, true, 7, "abc", "58355488 00000007 00000003 616263"},
    {"block 12, least significant first", 12, false, 7, "abc", "88543558 07000000 03000000 616263"},
    {"block 16, body inside the block, one padding byte", 16, true, 7, "abc",
     "58355488 00000007 00000003 616263 ??"},
    {"block 16, 10-byte body split 4 + 6", 16, true, 7, "0123456789",
     "58355488 00000007 0000000a 30313233 343536373839"},
    {"block 16, split, least significant first", 16, false, 7, "0123456789",
     "88543558 07000000 0a000000 30313233 343536373839"},
    {"block 16, body exactly fills the block", 16, true, 258, "wxyz", "58355488 00000102 00000004 7778797a"},
    {"type -1, empty body, most significant first", 12, true, -1, "", "58355488 ffffffff 00000000"},
    {"type -1, empty body, least significant first", 12, false, -1, "", "88543558 ffffffff 00000000"},
    {"block size below 12 frames as 12", 5, true, 7, "abc", "58355488 00000007 00000003 616263"},
    {"block size beyond 32 bits frames as 12", 0x100000005ul, true, 7, "abc", "58355488 00000007 00000003 616263"},
};

bool HasTail(const WireCase& c)
{
    unsigned long room = (c.blockSize < 12 || c.blockSize > 0xFFFFFFFFul ? 12 : c.blockSize) - 12;
    return c.body.size() > room;
}

}  // namespace

TEST(IlWireFormat, WritesTheExampleBytes)
{
    for (const WireCase& c : kWireCases) {
        SCOPED_TRACE(c.scenario);
        MsgTrace trace;
        UnixPair pair;
        RecordingIL t(pair.a(), c.blockSize);
        t.SetPreferredCompatibleCommunicationFlag(c.msbFirst);
        ASSERT_EQ(t.TransmitMessage(c.type, c.body.data(), c.body.size()), 0);
        Pump(t, pair.a(), OUT);

        // The block, then the rest as a second range straight from the body.
        const std::string out = SelectEntry(pair.a(), OUT);
        const std::string none = SelectEntry(pair.a(), 0);
        Strings expected =
            HasTail(c) ? Strings{out, none, out, none, "Transmitted"} : Strings{out, none, "Transmitted"};
        EXPECT_EQ(trace.events(), expected);
        Pattern want = ParseHex(c.wire);
        std::string got = ReadString(pair.b(), want.bytes.size());
        EXPECT_TRUE(Matches(want, got)) << Hex(got);
        EXPECT_TRUE(NothingWaiting(pair.b()));
        EXPECT_EQ(t.IsTransmittingMsg(), 0);
    }
}

TEST(IlWireFormat, DeliversTheExampleBytes)
{
    for (const WireCase& c : kWireCases) {
        SCOPED_TRACE(c.scenario);
        MsgTrace trace;
        UnixPair pair;
        RecordingIL r(pair.a(), c.blockSize);
        std::vector<char> buffer;
        r.onHeader = [&](int, unsigned long length) {
            buffer.assign(length, 0);
            r.ReceiveMessage(buffer.data());
        };
        ASSERT_TRUE(WriteAll(pair.b(), ParseHex(c.wire).bytes.data(), ParseHex(c.wire).bytes.size()));
        ASSERT_EQ(r.ReceiveHeader(), 0);
        Pump(r, pair.a(), IN);

        std::string header = "Header " + std::to_string(c.type) + " " + std::to_string(c.body.size());
        std::string message = "Message " + std::to_string(c.type) + " " + std::to_string(c.body.size());
        EXPECT_EQ(trace.calls(), (Strings{header, message}));
        EXPECT_EQ(r.lastBody, c.body);
        EXPECT_EQ(r.GetCurrentCompatibleCommunicationFlag(), c.msbFirst);
        EXPECT_EQ(r.messageState, 0u);
    }
}

// The rest of a long body leaves from the caller's memory at the moment it is
// sent; only the block's share was copied at the call.
TEST(IlWireFormat, BodyRestIsSentFromTheCallersMemory)
{
    UnixPair pair;
    RecordingIL t(pair.a(), 16);
    char body[] = "0123456789";
    ASSERT_EQ(t.TransmitMessage(7, body, 10), 0);
    body[0] = 'X';
    t.NetEvent(pair.a(), OUT);  // the block
    body[4] = 'Y';
    Pump(t, pair.a(), OUT);
    EXPECT_EQ(ReadString(pair.b(), 22).substr(12), "0123Y56789");
}

TEST(IlByteOrder, EachSideAnswersInTheOrderOfTheLastHeaderReceived)
{
    MsgTrace trace;
    UnixPair pair;
    RecordingIL t(pair.a(), 12);
    char none[1];
    struct Step {
        const char* incoming;
        bool flagAfter;
        const char* outgoing;
    } steps[] = {
        {"88543558 05000000 00000000", false, "88543558 09000000 00000000"},
        {"58355488 00000005 00000000", true, "58355488 00000009 00000000"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.incoming);
        trace.clear();
        Pattern in = ParseHex(s.incoming);
        ASSERT_TRUE(WriteAll(pair.b(), in.bytes.data(), in.bytes.size()));
        ASSERT_EQ(t.ReceiveHeader(), 0);
        Pump(t, pair.a(), IN);
        EXPECT_EQ(t.GetCurrentCompatibleCommunicationFlag(), s.flagAfter);
        ASSERT_EQ(t.ReceiveMessage(none), 0);
        ASSERT_EQ(t.TransmitMessage(9, nullptr, 0), 0);
        Pump(t, pair.a(), OUT);
        EXPECT_EQ(trace.calls(), (Strings{"Header 5 0", "Message 5 0", "Transmitted"}));
        EXPECT_EQ(Hex(ReadString(pair.b(), 12)), Hex(ParseHex(s.outgoing).bytes));
    }
}

TEST(IlByteOrder, BadMagicIsReportedAndTheNextHeaderAccepted)
{
    MsgTrace trace;
    UnixPair pair;
    RecordingIL t(pair.a(), 12);
    t.SetPreferredCompatibleCommunicationFlag(false);
    ASSERT_EQ(t.ReceiveHeader(), 0);  // nothing there yet: the block comes by event
    Pattern bad = ParseHex("58355489 00000007 00000000");
    ASSERT_TRUE(WriteAll(pair.b(), bad.bytes.data(), bad.bytes.size()));
    VskGError.Set(0);
    trace.clear();
    EXPECT_EQ(t.NetEvent(pair.a(), IN), -1);

    EXPECT_EQ(trace.calls(), (Strings{kNoMagicRecord, ErrorEntry(IPC_ERR_BAD_MAGIC)}));
    EXPECT_EQ(trace.logCodes(), (std::vector<unsigned long>{0}));  // the record precedes the code
    EXPECT_EQ(t.messageState, 0u);
    EXPECT_FALSE(t.GetCurrentCompatibleCommunicationFlag());

    trace.clear();
    Pattern good = ParseHex("58355488 00000008 00000000");
    ASSERT_TRUE(WriteAll(pair.b(), good.bytes.data(), good.bytes.size()));
    ASSERT_EQ(t.ReceiveHeader(), 0);
    Pump(t, pair.a(), IN);
    EXPECT_EQ(trace.calls(), (Strings{"Header 8 0"}));
    EXPECT_TRUE(t.GetCurrentCompatibleCommunicationFlag());
}

TEST(IlRefusals, SecondMessageWhileTransmittingIsRefusedAndTheFirstCompletes)
{
    MsgTrace trace;
    UnixPair pair;
    RecordingIL t(pair.a(), 12);
    int transmitted = 0;
    t.onTransmitted = [&] {
        if (++transmitted == 1) {
            EXPECT_EQ(t.IsTransmittingMsg(), 0);
            EXPECT_EQ(t.TransmitMessage(3, "third", 5), 0);
        }
    };
    ASSERT_EQ(t.TransmitMessage(1, "first", 5), 0);
    EXPECT_EQ(t.TransmitMessage(2, "second", 6), -1);
    EXPECT_EQ(t.IsTransmittingMsg(), 1);
    Pump(t, pair.a(), OUT);

    EXPECT_EQ(trace.calls(), (Strings{ErrorEntry(IPC_ERR_MESSAGE_BUSY), "Transmitted", "Transmitted"}));
    EXPECT_EQ(ReadString(pair.b(), 17).substr(12), "first");
    EXPECT_EQ(ReadString(pair.b(), 17).substr(12), "third");
    EXPECT_TRUE(NothingWaiting(pair.b()));
}

TEST(IlRefusals, SecondHeaderOrBodyWhilePendingIsRefused)
{
    MsgTrace trace;
    UnixPair pair;
    RecordingIL t(pair.a(), 12);
    ASSERT_EQ(t.ReceiveHeader(), 0);
    EXPECT_EQ(t.ReceiveHeader(), -1);
    EXPECT_EQ(t.messageState, 0x01u);
    Pattern header = ParseHex("58355488 00000007 0000000a");
    ASSERT_TRUE(WriteAll(pair.b(), header.bytes.data(), header.bytes.size()));
    Pump(t, pair.a(), IN);

    char first[10];
    char second[10];
    ASSERT_EQ(t.ReceiveMessage(first), 0);
    EXPECT_EQ(t.ReceiveMessage(second), -1);
    EXPECT_EQ(t.messageState, 0x08u);
    ASSERT_TRUE(WriteAll(pair.b(), "0123456789", 10));
    Pump(t, pair.a(), IN);

    EXPECT_EQ(trace.calls(), (Strings{ErrorEntry(IPC_ERR_HEADER_BUSY), "Header 7 10", ErrorEntry(IPC_ERR_BODY_BUSY),
                                      "Message 7 10"}));
    EXPECT_EQ(std::string(first, 10), "0123456789");
}

// Without a header since construction, since the last body or since the
// block was asked for again, there is nothing to deliver: refused, no record,
// state unchanged.
TEST(IlRefusals, BodyWithoutAFreshHeaderIsRefused)
{
    MsgTrace trace;
    UnixPair pair;
    RecordingIL t(pair.a(), 16);
    char buffer[16];
    auto refused = [&](const char* when, std::uint32_t state) {
        SCOPED_TRACE(when);
        trace.clear();
        VskGError.Set(0);
        EXPECT_EQ(t.ReceiveMessage(buffer), -1);
        EXPECT_EQ(trace.events(), (Strings{ErrorEntry(IPC_ERR_BODY_BUSY)}));
        EXPECT_EQ(t.messageState, state);
    };
    refused("after construction", 0);

    Pattern message = ParseHex("58355488 00000007 00000002 6869 ????");
    ASSERT_TRUE(WriteAll(pair.b(), message.bytes.data(), message.bytes.size()));
    ASSERT_EQ(t.ReceiveHeader(), 0);
    Pump(t, pair.a(), IN);
    ASSERT_EQ(t.ReceiveMessage(buffer), 0);
    EXPECT_EQ(t.lastBody, "hi");
    refused("after the body was delivered", 0);

    ASSERT_TRUE(WriteAll(pair.b(), message.bytes.data(), message.bytes.size()));
    ASSERT_EQ(t.ReceiveHeader(), 0);
    Pump(t, pair.a(), IN);
    ASSERT_EQ(t.ReceiveHeader(), 0);  // body skipped: it came with the block
    refused("while the next block is pending", 0x01);
}

TEST(IlRefusals, ClosedConnectionRefusesEveryMessageOperation)
{
    char buffer[4];
    const std::pair<const char*, std::function<int(RecordingIL&)>> ops[] = {
        {"TransmitMessage", [](RecordingIL& t) { return t.TransmitMessage(1, "abc", 3); }},
        {"ReceiveHeader", [](RecordingIL& t) { return t.ReceiveHeader(); }},
        {"ReceiveMessage", [&](RecordingIL& t) { return t.ReceiveMessage(buffer); }},
    };
    for (const auto& op : ops) {
        SCOPED_TRACE(op.first);
        MsgTrace trace;
        RecordingIL t(12);
        EXPECT_EQ(t.IsConnectionClosed(), 1);
        EXPECT_EQ(op.second(t), -1);
        EXPECT_EQ(trace.events(), (Strings{ErrorEntry(IPC_ERR_CLOSED)}));
        EXPECT_EQ(t.messageState, 0x10u);
    }
}

// A body the header cannot carry is refused before anything is written, but
// only after the closed and busy checks.
TEST(IlRefusals, BodyThatCannotBeFramedIsRefusedBeforeAnythingIsWritten)
{
    static const char dummy[16] = {};  // only the block's share is ever read
    struct Case {
        const char* scenario;
        unsigned long blockSize;
        bool closed;
        bool busy;
        unsigned long length;
        unsigned long code;  // 0: accepted
    } cases[] = {
        {"length beyond 32 bits", 12, false, false, 0x100000000ul, IPC_ERR_BAD_COUNT},
        {"rest of 2^31 bytes", 16, false, false, 4 + 0x80000000ul, IPC_ERR_BAD_COUNT},
        {"rest of 2^31 - 1 bytes is framed", 16, false, false, 4 + 0x7FFFFFFFul, 0},
        {"closed is checked first", 12, true, false, 0x100000000ul, IPC_ERR_CLOSED},
        {"busy is checked first", 12, false, true, 0x100000000ul, IPC_ERR_MESSAGE_BUSY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        UnixPair pair;
        RecordingIL open(pair.a(), c.blockSize);
        RecordingIL closed(c.blockSize);
        RecordingIL& t = c.closed ? closed : open;
        if (c.busy) {
            ASSERT_EQ(t.TransmitMessage(1, nullptr, 0), 0);
        }
        const std::uint32_t before = t.messageState;
        MsgTrace trace;
        int rc = t.TransmitMessage(1, dummy, c.length);
        if (c.code == 0) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(trace.events(), (Strings{SelectEntry(pair.a(), OUT)}));
            continue;  // never pumped: nothing is read beyond the dummy
        }
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(trace.events(), (Strings{ErrorEntry(c.code)}));
        EXPECT_EQ(t.messageState, before);
        if (!c.busy && !c.closed) {
            EXPECT_TRUE(NothingWaiting(pair.b()));
        }
    }
}

// The byte layer refuses a range (it is made busy directly): each message
// operation adds its own record after the byte layer's report.
TEST(IlRefusals, ByteLayerRefusalsAddTheirRecords)
{
    struct Case {
        const char* scenario;
        std::function<void(RecordingIL&, UnixPair&)> act;
        Strings calls;
        std::uint32_t state;
    };
    static char scratch[64];
    const Case cases[] = {
        {"block refused in TransmitMessage",
         [](RecordingIL& t, UnixPair&) {
             t.TransmitData(scratch, 1);
             EXPECT_EQ(t.TransmitMessage(1, "0123456789", 10), -1);
         },
         {ErrorEntry(IPC_ERR_SEND_BUSY), kMessageStartFailedRecord}, 0x06},
        {"body rest refused in DataTransmitted",
         [](RecordingIL& t, UnixPair& p) {
             bool armed = true;
             t.onSelect = [&](unsigned short c) {
                 if (c == 0 && armed) {
                     armed = false;
                     t.TransmitData(scratch, 1);
                 }
             };
             ASSERT_EQ(t.TransmitMessage(1, "0123456789", 10), 0);
             EXPECT_EQ(t.NetEvent(p.a(), OUT), -1);
             t.onSelect = nullptr;
         },
         {ErrorEntry(IPC_ERR_SEND_BUSY), kBodyRestFailedRecord, kCompletionFailedRecord}, 0x06},
        {"block refused in ReceiveHeader",
         [](RecordingIL& t, UnixPair&) {
             t.ReceiveData(scratch, 4);
             EXPECT_EQ(t.ReceiveHeader(), -1);
         },
         {ErrorEntry(IPC_ERR_RECV_BUSY), kHeaderReadFailedRecord}, 0x01},
        {"body rest refused in ReceiveMessage",
         [](RecordingIL& t, UnixPair& p) {
             Pattern h = ParseHex("58355488 00000007 0000000a");
             ASSERT_TRUE(WriteAll(p.b(), h.bytes.data(), h.bytes.size()));
             ASSERT_EQ(t.ReceiveHeader(), 0);
             Pump(t, p.a(), IN);
             t.ReceiveData(scratch, 4);
             EXPECT_EQ(t.ReceiveMessage(scratch + 8), -1);
         },
         {"Header 7 10", ErrorEntry(IPC_ERR_RECV_BUSY), kBodyReadFailedRecord}, 0x08},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        MsgTrace trace;
        UnixPair pair;
        RecordingIL t(pair.a(), 12);
        c.act(t, pair);
        EXPECT_EQ(trace.calls(), c.calls);
        EXPECT_EQ(t.messageState, c.state);
    }
}

TEST(IlConnection, SetSockOnAnOpenObjectIsRefused)
{
    UnixPair pair;
    UnixPair other;
    RecordingIL t(pair.a(), 12);
    MsgTrace trace;
    EXPECT_EQ(t.SetSock(static_cast<SOCKET>(other.a())), -1);
    EXPECT_EQ(trace.events(),
              (Strings{AlreadyAttachedRecord(pair.a()), ErrorEntry(IPC_ERR_HAS_SOCKET), kAttachFailedRecord}));
    EXPECT_EQ(t.IsConnectionClosed(), 0);
}

TEST(IlConnection, CloseConnectionReturnsToTwelveByteBlocks)
{
    MsgTrace trace;
    UnixPair first;
    UnixPair second;
    RecordingIL t(64);
    EXPECT_EQ(t.IsConnectionClosed(), 1);
    const int fa = first.releaseA();  // closed by CloseConnection
    ASSERT_EQ(t.SetSock(static_cast<SOCKET>(fa)), 0);
    EXPECT_EQ(t.IsConnectionClosed(), 0);
    EXPECT_EQ(trace.events(), Strings{});  // SetSock selects nothing
    ASSERT_EQ(t.TransmitMessage(7, "abc", 3), 0);
    Pump(t, fa, OUT);
    EXPECT_EQ(ReadString(first.b(), 64).substr(8, 7), std::string("\0\0\0\3abc", 7));

    trace.clear();
    t.CloseConnection();
    EXPECT_EQ(trace.events(), (Strings{SelectEntry(fa, 0)}));
    EXPECT_EQ(t.IsConnectionClosed(), 1);
    EXPECT_EQ(t.messageState, 0x10u);
    EXPECT_TRUE(AtEof(first.b()));

    const int fb = second.releaseA();
    ASSERT_EQ(t.SetSock(static_cast<SOCKET>(fb)), 0);
    trace.clear();
    ASSERT_EQ(t.TransmitMessage(7, "0123456789", 10), 0);
    Pump(t, fb, OUT);
    EXPECT_EQ(trace.events(), (Strings{SelectEntry(fb, OUT), SelectEntry(fb, 0), SelectEntry(fb, OUT),
                                       SelectEntry(fb, 0), "Transmitted"}));
    EXPECT_EQ(Hex(ReadString(second.b(), 22)), "58355488000000070000000a30313233343536373839");
    EXPECT_TRUE(NothingWaiting(second.b()));
    t.CloseConnection();
}

// Every callback may close the connection: the blocks are replaced under the
// caller, which must touch nothing afterwards (the sanitizer build checks).
TEST(IlConnection, CallbacksMayCloseTheConnection)
{
    enum Where { kHeader, kShortBody, kLongBody, kTransmitted };
    const std::pair<const char*, Where> cases[] = {
        {"from HeaderReceived", kHeader},
        {"from MessageReceived within ReceiveMessage", kShortBody},
        {"from MessageReceived after the rest", kLongBody},
        {"from MessageTransmitted", kTransmitted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        MsgTrace trace;
        UnixPair pair;
        const int fd = pair.releaseA();
        RecordingIL t(fd, 64);
        std::vector<char> buffer(200);
        t.onHeader = [&](int, unsigned long) {
            if (c.second == kHeader)
                t.CloseConnection();
            else
                t.ReceiveMessage(buffer.data());
        };
        t.onMessage = [&](int, char*, unsigned long) { t.CloseConnection(); };
        t.onTransmitted = [&] { t.CloseConnection(); };
        if (c.second == kTransmitted) {
            ASSERT_EQ(t.TransmitMessage(3, buffer.data(), buffer.size()), 0);
            Pump(t, fd, OUT);
        } else {
            std::string message = ParseHex("58355488 00000003").bytes;
            const std::uint32_t length = c.second == kLongBody ? 200 : 20;
            message += ParseHex(c.second == kLongBody ? "000000c8" : "00000014").bytes;
            message += std::string(length, 'q');
            if (message.size() < 64)
                message.resize(64, 'p');
            ASSERT_TRUE(WriteAll(pair.b(), message.data(), message.size()));
            t.ReceiveHeader();
            Pump(t, fd, IN);
        }
        EXPECT_EQ(t.IsConnectionClosed(), 1);
        EXPECT_EQ(trace.events().back(), SelectEntry(fd, 0));
        EXPECT_EQ(trace.calls().back(), c.second == kTransmitted ? "Transmitted"
                                        : c.second == kHeader    ? "Header 3 20"
                                        : c.second == kLongBody  ? "Message 3 200"
                                                                 : "Message 3 20");
    }
}

// Messages back to back: the receiver asks for each body from HeaderReceived
// and for the next header from MessageReceived, nesting inside one event.
TEST(IlConnection, CallbacksChainReceptionOfMessagesBackToBack)
{
    MsgTrace trace;
    UnixPair pair;
    RecordingIL t(pair.a(), 16);
    std::vector<std::string> bodies;
    std::vector<char> buffer;
    t.onHeader = [&](int, unsigned long length) {
        buffer.assign(length, 0);
        t.ReceiveMessage(buffer.data());
    };
    t.onMessage = [&](int, char* data, unsigned long length) {
        bodies.emplace_back(data, length);
        if (bodies.size() < 3)
            t.ReceiveHeader();
    };
    Pattern wire = ParseHex("58355488 00000001 0000000a 30313233 343536373839"
                            "88543558 02000000 00000000 ????????"
                            "58355488 00000003 00000002 6869 ????");
    ASSERT_TRUE(WriteAll(pair.b(), wire.bytes.data(), wire.bytes.size()));
    ASSERT_EQ(t.ReceiveHeader(), 0);
    Pump(t, pair.a(), IN);
    EXPECT_EQ(trace.calls(), (Strings{"Header 1 10", "Message 1 10", "Header 2 0", "Message 2 0", "Header 3 2",
                                      "Message 3 2"}));
    EXPECT_EQ(bodies, (Strings{"0123456789", "", "hi"}));
}
