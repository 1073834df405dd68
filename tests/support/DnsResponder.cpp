#include "support/DnsResponder.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ipctest {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kUdpLimit = 512;  // without EDNS, which c-ares does not send by default

void put16(std::string& out, unsigned v)
{
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
}

unsigned get16(const std::string& in, std::size_t at)
{
    return (static_cast<unsigned char>(in[at]) << 8) | static_cast<unsigned char>(in[at + 1]);
}

void put_name(std::string& out, const std::string& name)
{
    std::size_t start = 0;
    while (start < name.size() && name != ".") {
        std::size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        out.push_back(static_cast<char>(dot - start));
        out.append(name, start, dot - start);
        start = dot + 1;
    }
    out.push_back('\0');
}

std::string lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// One resource record of the question's name (a pointer to it at offset 12).
void put_record(std::string& out, unsigned type, const std::string& data)
{
    put16(out, 0xC00C);
    put16(out, type);
    put16(out, 1);  // IN
    put16(out, 0);
    put16(out, 0);  // TTL 0: nothing to keep
    put16(out, static_cast<unsigned>(data.size()));
    out += data;
}

int nonblocking_socket(int type)
{
    return ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

}  // namespace

// An answer held back until `due`: to a UDP peer, or to a TCP stream.
struct DnsResponder::Pending {
    Clock::time_point due;
    std::string bytes;
    sockaddr_in peer{};
    int stream = -1;
};

struct DnsResponder::Stream {
    int fd = -1;
    std::string in;
};

DnsResponder::DnsResponder(const char* address) : address_(address)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address, &a.sin_addr) != 1 || ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    // One port for both transports: a free UDP one that TCP can have too.
    for (int tries = 0; tries < 20 && port_ == 0; ++tries) {
        udp_ = nonblocking_socket(SOCK_DGRAM);
        tcp_ = nonblocking_socket(SOCK_STREAM);
        a.sin_port = 0;
        socklen_t length = sizeof a;
        const int on = 1;
        ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(udp_, reinterpret_cast<sockaddr*>(&a), &length) == 0 &&
            ::bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(tcp_, 16) == 0) {
            port_ = ntohs(a.sin_port);
            break;
        }
        ::close(udp_);
        ::close(tcp_);
        udp_ = tcp_ = -1;
    }
    if (port_ != 0)
        thread_ = std::thread([this] { run(); });
}

DnsResponder::~DnsResponder()
{
    if (thread_.joinable()) {
        const char stop = 1;
        (void)!::write(wake_[1], &stop, 1);
        thread_.join();
    }
    for (int fd : {udp_, tcp_, wake_[0], wake_[1]})
        if (fd >= 0)
            ::close(fd);
}

std::string DnsResponder::Server() const
{
    return address_ + ":" + std::to_string(port_);
}

void DnsResponder::Set(const std::string& name, Entry entry)
{
    std::lock_guard<std::mutex> lock(mutex_);
    table_[lower(name)] = std::move(entry);
}

void DnsResponder::Remove(const std::string& name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    table_.erase(lower(name));
}

std::size_t DnsResponder::Asked(const std::string& name, Type type) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = asked_.find({lower(name), static_cast<int>(type)});
    return it == asked_.end() ? 0 : it->second;
}

std::size_t DnsResponder::AskedOverTcp() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return overTcp_;
}

std::string DnsResponder::answer(const std::string& query, std::chrono::milliseconds& delay)
{
    delay = std::chrono::milliseconds(0);
    if (query.size() < 12 || get16(query, 4) != 1)
        return std::string();
    std::string name;
    std::size_t at = 12;
    while (at < query.size() && query[at] != '\0') {
        const std::size_t length = static_cast<unsigned char>(query[at]);
        if (length > 63 || at + 1 + length >= query.size())
            return std::string();  // a pointer or a cut name: no question of c-ares
        name += (name.empty() ? "" : ".") + lower(query.substr(at + 1, length));
        at += 1 + length;
    }
    if (at + 5 > query.size())
        return std::string();
    const unsigned type = get16(query, at + 1);
    const std::size_t questionEnd = at + 5;

    std::lock_guard<std::mutex> lock(mutex_);
    ++asked_[{name, static_cast<int>(type)}];
    const auto it = table_.find(name);
    unsigned rcode = 0;
    std::vector<std::string> records;
    if (it == table_.end() || it->second.behaviour == Behaviour::NxDomain) {
        rcode = 3;
    } else {
        const Entry& e = it->second;
        if (e.behaviour == Behaviour::Drop)
            return std::string();
        if (e.behaviour == Behaviour::Delay)
            delay = e.delay;
        if (type == SRV) {
            for (const Srv& s : e.srv) {
                std::string data;
                put16(data, s.priority);
                put16(data, s.weight);
                put16(data, s.port);
                put_name(data, s.target);
                records.push_back(data);
            }
        } else if (type == A) {
            for (const std::string& text : e.a) {
                in_addr v4{};
                if (::inet_pton(AF_INET, text.c_str(), &v4) == 1)
                    records.emplace_back(reinterpret_cast<const char*>(&v4), sizeof v4);
            }
        } else if (type == AAAA) {
            for (const std::string& text : e.aaaa) {
                in6_addr v6{};
                if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1)
                    records.emplace_back(reinterpret_cast<const char*>(&v6), sizeof v6);
            }
        }
    }
    std::string out = query.substr(0, 2);
    // QR, the query's opcode and RD, AA, RA, the code.
    put16(out, 0x8000 | (get16(query, 2) & 0x7900) | 0x0400 | 0x0080 | rcode);
    put16(out, 1);
    put16(out, static_cast<unsigned>(records.size()));
    put16(out, 0);
    put16(out, 0);
    out.append(query, 12, questionEnd - 12);
    for (const std::string& data : records)
        put_record(out, type, data);
    return out;
}

void DnsResponder::run()
{
    std::vector<Stream> streams;
    std::vector<Pending> pending;
    char buffer[65536];
    auto send_udp = [&](const std::string& reply, const sockaddr_in& peer) {
        std::string bytes = reply;
        if (bytes.size() > kUdpLimit) {
            // Truncated: the header with TC and no record, and the question.
            std::size_t at = 12;
            while (at < bytes.size() && bytes[at] != '\0')
                at += 1 + static_cast<unsigned char>(bytes[at]);
            bytes.resize(at + 5);
            bytes[2] = static_cast<char>(bytes[2] | 0x02);
            bytes[6] = bytes[7] = 0;
        }
        ::sendto(udp_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    };
    auto send_tcp = [&](int fd, const std::string& reply) {
        std::string bytes;
        put16(bytes, static_cast<unsigned>(reply.size()));
        bytes += reply;
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);  // small: the socket's buffer takes it
    };
    auto respond = [&](const std::string& query, const sockaddr_in* peer, int stream) {
        std::chrono::milliseconds delay{0};
        const std::string reply = answer(query, delay);
        if (reply.empty())
            return;
        if (delay.count() > 0) {
            Pending p;
            p.due = Clock::now() + delay;
            p.bytes = reply;
            if (peer != nullptr)
                p.peer = *peer;
            p.stream = stream;
            pending.push_back(p);
        } else if (peer != nullptr) {
            send_udp(reply, *peer);
        } else {
            send_tcp(stream, reply);
        }
    };
    for (;;) {
        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
        for (const Stream& s : streams)
            fds.push_back({s.fd, POLLIN, 0});
        int wait = 50;
        const Clock::time_point now = Clock::now();
        for (const Pending& p : pending)
            wait = std::min<int>(wait, static_cast<int>(std::max<long long>(
                                           0, std::chrono::duration_cast<std::chrono::milliseconds>(p.due - now).count())));
        ::poll(fds.data(), fds.size(), wait);
        if ((fds[0].revents & POLLIN) != 0)
            break;
        const Clock::time_point after = Clock::now();
        for (auto p = pending.begin(); p != pending.end();) {
            if (p->due > after) {
                ++p;
                continue;
            }
            if (p->stream < 0)
                send_udp(p->bytes, p->peer);
            else if (std::any_of(streams.begin(), streams.end(), [&](const Stream& s) { return s.fd == p->stream; }))
                send_tcp(p->stream, p->bytes);
            p = pending.erase(p);
        }
        if ((fds[1].revents & POLLIN) != 0) {
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            const ssize_t n = ::recvfrom(udp_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &length);
            if (n > 0)
                respond(std::string(buffer, static_cast<std::size_t>(n)), &peer, -1);
        }
        if ((fds[2].revents & POLLIN) != 0) {
            const int fd = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                streams.push_back(Stream{fd, std::string()});
        }
        for (std::size_t i = 3; i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            Stream& s = streams[i - 3];
            const ssize_t n = ::recv(s.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) {
                ::close(s.fd);
                s.fd = -1;
                continue;
            }
            s.in.append(buffer, static_cast<std::size_t>(n));
            while (s.in.size() >= 2 && s.in.size() >= 2 + get16(s.in, 0)) {
                const std::string query = s.in.substr(2, get16(s.in, 0));
                s.in.erase(0, 2 + query.size());
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    ++overTcp_;
                }
                respond(query, nullptr, s.fd);
            }
        }
        streams.erase(std::remove_if(streams.begin(), streams.end(), [](const Stream& s) { return s.fd < 0; }),
                      streams.end());
    }
    for (const Stream& s : streams)
        ::close(s.fd);
}

}  // namespace ipctest
