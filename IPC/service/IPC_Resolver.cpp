/*
 * Turns host and service names into lists of addresses or targets through c-ares. Each request
 * first cancels the one before, which gives it a new generation; its Query carries that number
 * through c-ares to the static callbacks, which drop an answer whose number is no longer current.
 * Accepted answers and early failures alike go through deliver, which posts them to the loop and
 * checks the number again there. Sockets and time-outs reach the loop through watch and
 * update_timer. ResolveNow shares the helpers but polls a channel of its own. The seam, lookup
 * order and tuning are process-wide.
 */
#include "IPC/service/IPC_Resolver.h"

#include "IPC/IPC_Errors.h"
#include "IPC/IPC_Log.h"
#include "framework/Vsk_GError.h"
#include "framework/Vsk_Listener.h"
#include "framework/Vsk_SocketPlatform.h"

#include <algorithm>
#include <ares.h>
#include <arpa/nameser.h>
#include <chrono>
#include <mutex>
#include <poll.h>
#include <string>

namespace {

const char* const kResolve = "IPC_Resolver::Resolve";
const char* const kResolveService = "IPC_Resolver::ResolveService";

// A static inside a function is built at its first use, so a call from another file's static
// initialiser finds it ready.
IPC_Resolver::Seam& seam()
{
    static IPC_Resolver::Seam s;
    return s;
}

std::string& lookups()
{
    static std::string order;
    return order;
}

// Settings read when a channel is made: a change does not reach a channel already open. Zero or
// empty leaves c-ares's own value in place.
struct Tuning {
    std::string servers;
    int timeoutMs = 0;
    int tries = 0;
};

Tuning& tuning()
{
    static Tuning t;
    return t;
}

// With lookups "f" a refused status counts as a missing name; with "fb", or no order set, it stays
// IPC_ERR_RESOLVER, since a nameserver may really have been out of reach.
unsigned long code_of(int status)
{
    // Without DNS in the lookup order c-ares ends a miss with its initial
    // status, "could not contact DNS servers", though none was asked.
    if (status == ARES_ECONNREFUSED && !lookups().empty() && lookups().find('b') == std::string::npos)
        return IPC_ERR_NAME_NOT_FOUND;
    return status == ARES_ENOTFOUND || status == ARES_ENODATA || status == ARES_ENONAME
               ? IPC_ERR_NAME_NOT_FOUND
               : IPC_ERR_RESOLVER;
}

// Runs the library's set-up once for the process, whichever thread comes first. The status is
// kept, so a failure is given to later callers too and not tried again.
int init_library()
{
    static std::once_flag once;
    static int status = ARES_SUCCESS;
    std::call_once(once, [] { status = ares_library_init(ARES_LIB_INIT_ALL); });
    return status;
}

// A channel with the lookup order of SetLookups, the servers given (or
// SetServers') and, when given, the state callback through which a loop
// learns which sockets to watch.
int make_channel(ares_channel* channel, ares_sock_state_cb callback, void* data,
                 const std::string& servers = std::string())
{
    const int status = init_library();
    if (status != ARES_SUCCESS)
        return status;
    // c-ares reads just the fields whose bit is in the mask; a field set without its bit would be
    // ignored.
    ares_options options{};
    int mask = 0;
    if (callback != nullptr) {
        options.sock_state_cb = callback;
        options.sock_state_cb_data = data;
        mask |= ARES_OPT_SOCK_STATE_CB;
    }
    // A copy, because the option wants a writable char pointer. It has to live until
    // ares_init_options returns, which takes its own duplicate.
    std::string order = lookups();
    if (!order.empty()) {
        options.lookups = &order[0];
        mask |= ARES_OPT_LOOKUPS;
    }
    if (tuning().timeoutMs > 0) {
        options.timeout = tuning().timeoutMs;
        mask |= ARES_OPT_TIMEOUTMS;
    }
    if (tuning().tries > 0) {
        options.tries = tuning().tries;
        mask |= ARES_OPT_TRIES;
    }
    int made = ares_init_options(channel, &options, mask);
    // A resolver's own servers go before the process-wide ones; with both empty the system's
    // configuration stays.
    const std::string& chosen = servers.empty() ? tuning().servers : servers;
    if (made == ARES_SUCCESS && !chosen.empty()) {
        made = ares_set_servers_ports_csv(*channel, chosen.c_str());
        // A channel without the wanted servers would ask the wrong ones, so it is destroyed here:
        // on failure the caller has nothing to free.
        if (made != ARES_SUCCESS) {
            ares_destroy(*channel);
            *channel = nullptr;
        }
    }
    return made;
}

// Keeps the order of the nodes and skips those that give no usable address. The lookups pass no
// service name, so the port has to be filled in here. A null result gives an empty list.
std::vector<IPC_Address> addresses_of(const ares_addrinfo* result, int port)
{
    std::vector<IPC_Address> found;
    for (const ares_addrinfo_node* n = result != nullptr ? result->nodes : nullptr; n != nullptr;
         n = n->ai_next) {
        IPC_Address a = IPC_Address::FromSocketAddress(n->ai_addr, n->ai_addrlen);
        if (a.GetKind() == IPC_Address::Kind::None)
            continue;
        a.SetPort(port);
        found.push_back(a);
    }
    return found;
}

ares_addrinfo_hints stream_hints()
{
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    return hints;
}

// One record per failure, with c-ares's reason (or the seam's code).
unsigned long report(const IPC_Address& target, unsigned long code, const char* reason)
{
    // Sets the error before logging and hands the code back, so that a caller can report and pass
    // it on in one expression.
    VskGError.Set(code);
    IPC_LOG(3, kResolve, "Resolve: [%s] failed: %s, error = [%d].\n", target.Host(), reason,
            static_cast<int>(code));
    return code;
}

// A service's failure: one record naming the service and its domain.
unsigned long report_service(const std::string& service, const std::string& domain, unsigned long code,
                             const char* reason)
{
    VskGError.Set(code);
    IPC_LOG(3, kResolveService, "ResolveService: [%s] in [%s] failed: %s, error = [%d].\n", service.c_str(),
            domain.c_str(), reason, static_cast<int>(code));
    return code;
}

}  // namespace

// Watches the channel's sockets for it on the loop.
class IPC_Resolver::Watcher : public Vsk_Listener {
public:
    explicit Watcher(IPC_Resolver& owner) : owner_(owner) {}
    int NetEvent(SOCKET fd, unsigned short condition) override
    {
        const ares_socket_t s = static_cast<ares_socket_t>(Vsk_Fd(fd));
        // A direction that is not ready is passed as ARES_SOCKET_BAD, which c-ares skips. Answers
        // found here are posted, not run, so the owner still exists when its timer is updated
        // below.
        ares_process_fd(owner_.channel_, (condition & IN) != 0 ? s : ARES_SOCKET_BAD,
                        (condition & OUT) != 0 ? s : ARES_SOCKET_BAD);
        // Reading an answer or sending a retry changes which time-out comes next, so the timer is
        // set anew.
        owner_.update_timer();
        return 0;
    }

private:
    IPC_Resolver& owner_;
};

// The c-ares call's argument: which Resolve (or ResolveService) it answers.
struct IPC_Resolver::Query {
    // Allocated for each c-ares call and deleted by its callback, which c-ares runs once, also on
    // cancel or destruction. The target and names are copies, as the caller's may be gone by the
    // time the answer needs them for the port and the record.
    IPC_Resolver* resolver;
    std::uint64_t generation;
    IPC_Address target;
    std::string service;
    std::string domain;
};

// No channel is opened yet: the first request does that, so UseServers can still take effect after
// construction.
IPC_Resolver::IPC_Resolver(Vsk_EventLoop& loop)
    : loop_(loop),
      watcher_(std::make_unique<Watcher>(*this)),
      random_(std::random_device{}()),
      alive_(std::make_shared<char>(0))
{
}

IPC_Resolver::~IPC_Resolver()
{
    // Dropped first, so that answers already posted to the loop find the resolver gone. The timer
    // and the channel must go in this body, while the members that their callbacks use still
    // exist: ares_destroy calls back into answered and watch.
    alive_.reset();
    done_ = nullptr;
    ++generation_;
    if (timer_ != 0)
        loop_.CancelTimer(timer_);
    if (channel_ != nullptr)
        ares_destroy(channel_);  // answers ARES_EDESTRUCTION; withdraws its sockets
}

void IPC_Resolver::SetSeam(Seam s)
{
    seam() = std::move(s);
}

void IPC_Resolver::SetLookups(const char* order)
{
    lookups() = order != nullptr ? order : "";
}

void IPC_Resolver::SetServers(const char* servers)
{
    tuning().servers = servers != nullptr ? servers : "";
}

void IPC_Resolver::SetTimeouts(int milliseconds, int tries)
{
    tuning().timeoutMs = milliseconds;
    tuning().tries = tries;
}

void IPC_Resolver::Resolve(const IPC_Address& target, Done done)
{
    // Must come before the generation is read: Cancel raises it, and a number taken earlier would
    // make this request's own answer look stale.
    Cancel();
    done_ = std::move(done);
    const std::uint64_t generation = generation_;
    if (seam()) {
        std::vector<IPC_Address> found;
        const unsigned long code = seam()(target.Host(), found);
        for (IPC_Address& a : found)
            a.SetPort(target.Port());
        if (code != 0)
            report(target, code, "answered by the resolver seam");
        // Posted like a real answer, so a caller sees the same order of events with the seam as
        // without it.
        finish(generation, code, code == 0 ? std::move(found) : std::vector<IPC_Address>());
        return;
    }
    // The channel is kept for later requests. After a failed opening it is still null, so the next
    // request tries again.
    if (channel_ == nullptr) {
        const int status = open_channel();
        if (status != ARES_SUCCESS) {
            finish(generation, report(target, IPC_ERR_RESOLVER, ares_strerror(status)), {});
            return;
        }
    }
    const ares_addrinfo_hints hints = stream_hints();
    // May answer before it returns (the hosts file, a malformed name):
    // finish() posts the answer, so `done` never runs inside Resolve.
    ares_getaddrinfo(channel_, target.Host(), nullptr, &hints, &IPC_Resolver::answered,
                     new Query{this, generation, target, std::string(), std::string()});
    // The query has its own time-out, and the state callback tells the loop about sockets only.
    update_timer();
}

void IPC_Resolver::ResolveService(const std::string& service, const std::string& domain, ServiceDone done)
{
    Cancel();
    serviceDone_ = std::move(done);
    const std::uint64_t generation = generation_;
    if (channel_ == nullptr) {
        const int status = open_channel();
        if (status != ARES_SUCCESS) {
            finish_service(generation, report_service(service, domain, IPC_ERR_RESOLVER, ares_strerror(status)),
                           {});
            return;
        }
    }
    // The name as it is: SRV names are whole, so no search domain is tried.
    const std::string name = "_" + service + "._tcp." + domain;
    // Service "ldap" in "example.com" asks for "_ldap._tcp.example.com". The Query has an empty
    // address, since ports come from the records.
    ares_query(channel_, name.c_str(), ns_c_in, ns_t_srv, &IPC_Resolver::answered_service,
               new Query{this, generation, IPC_Address(), service, domain});
    update_timer();
}

void IPC_Resolver::OrderTargets(std::vector<Target>& targets, std::mt19937& random)
{
    // Stable, so targets of equal priority stay together in the order received until the draws
    // below rearrange them.
    std::stable_sort(targets.begin(), targets.end(),
                     [](const Target& a, const Target& b) { return a.priority < b.priority; });
    for (auto group = targets.begin(); group != targets.end();) {
        const auto end = std::find_if(group, targets.end(),
                                      [&](const Target& t) { return t.priority != group->priority; });
        // Weight 0 targets must lead. Behind a positive weight one could not be drawn: the running
        // sum stops at the earlier target or passes on without growing.
        std::stable_partition(group, end, [](const Target& t) { return t.weight == 0; });
        // Fills one place at a time from the targets left. With weights 0, 1 and 3 the sum is 4: a
        // draw of 0 takes the first, 1 the second, and 2, 3 or 4 the third.
        for (auto place = group; place != end; ++place) {
            std::uint64_t sum = 0;
            for (auto t = place; t != end; ++t)
                sum += t->weight;
            const std::uint64_t draw = std::uniform_int_distribution<std::uint64_t>(0, sum)(random);
            auto chosen = place;
            // Ends inside the group without a bounds check, because at the last target the running
            // sum equals the full sum and the draw is never above that.
            for (std::uint64_t running = chosen->weight; running < draw; running += chosen->weight)
                ++chosen;
            // Choosing C from A, B, C gives C, A, B, so weight 0 targets still lead what is left
            // for the next draw.
            std::rotate(place, chosen, chosen + 1);  // the others keep their order
        }
        group = end;
    }
}

void IPC_Resolver::Cancel()
{
    // Raised first: ares_cancel calls the callbacks before it returns, and an answer already
    // posted to the loop can be stopped only by its outdated number.
    ++generation_;
    done_ = nullptr;
    serviceDone_ = nullptr;
    if (channel_ != nullptr) {
        ares_cancel(channel_);
        // With no query left c-ares has no time-out, so this just takes the timer away. It needs a
        // channel, hence its place inside the test.
        update_timer();
    }
}

int IPC_Resolver::open_channel()
{
    ares_channel channel = nullptr;
    // Passes this object as the callback's data, so the channel must not outlive the resolver. The
    // member is set on success only.
    const int status = make_channel(&channel, &IPC_Resolver::state_changed, this, servers_);
    if (status == ARES_SUCCESS)
        channel_ = channel;
    return status;
}

void IPC_Resolver::state_changed(void* data, int fd, int readable, int writable)
{
    static_cast<IPC_Resolver*>(data)->watch(fd, readable != 0, writable != 0);
}

void IPC_Resolver::watch(int fd, bool readable, bool writable)
{
    const SOCKET s = static_cast<SOCKET>(fd);
    if (!readable && !writable) {
        // c-ares closes the socket with close() right after: end the watch
        // and tell the loops, so that a new socket under the number is new.
        loop_.Select(nullptr, s, Vsk_Listener::NONE);
        Vsk_EventLoop::Closing(s);
        return;
    }
    // c-ares gives both directions on each call, so the mask is the whole set to watch and not an
    // addition to the last one.
    loop_.Select(watcher_.get(), s,
                 static_cast<unsigned short>((readable ? Vsk_Listener::IN : 0) |
                                             (writable ? Vsk_Listener::OUT : 0)));
}

// The loop's timer follows c-ares's next time-out.
void IPC_Resolver::update_timer()
{
    if (timer_ != 0)
        loop_.CancelTimer(timer_);
    timer_ = 0;
    timeval room{};
    // Null means that no query is waiting; the timer then stays off until the next request.
    const timeval* next = ares_timeout(channel_, nullptr, &room);
    if (next == nullptr)
        return;
    // Rounds up to whole milliseconds: 2 s and 300 us become 2001 ms. Rounded down, the timer
    // would fire before the time-out is due and be set again for nothing.
    const auto delay = std::chrono::milliseconds(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000);
    timer_ = loop_.RunAfter(delay, [this] {
        // This timer has fired, so its id is cleared before update_timer could try to cancel it.
        timer_ = 0;
        // With no socket given c-ares handles only its time-outs: it sends an expired query again
        // or ends it.
        ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        update_timer();
    });
}

void IPC_Resolver::answered(void* arg, int status, int, ares_addrinfo* result)
{
    Query* query = static_cast<Query*>(arg);
    // Given up (Cancel, destruction): nobody waits for it.
    if (status != ARES_ECANCELLED && status != ARES_EDESTRUCTION &&
        query->generation == query->resolver->generation_) {
        std::vector<IPC_Address> found = addresses_of(result, query->target.Port());
        unsigned long code = 0;
        if (status != ARES_SUCCESS)
            code = report(query->target, code_of(status), ares_strerror(status));
        else if (found.empty())
            code = report(query->target, IPC_ERR_NAME_NOT_FOUND, "no address of a stream family");
        query->resolver->finish(query->generation, code, std::move(found));
    }
    // The result and the query are freed for a dropped answer too, since nobody else holds them.
    if (result != nullptr)
        ares_freeaddrinfo(result);
    delete query;
}

void IPC_Resolver::answered_service(void* arg, int status, int, unsigned char* answer, int length)
{
    Query* query = static_cast<Query*>(arg);
    IPC_Resolver* resolver = query->resolver;
    if (status != ARES_ECANCELLED && status != ARES_EDESTRUCTION && query->generation == resolver->generation_) {
        std::vector<Target> targets;
        ares_srv_reply* records = nullptr;
        // Parsing overwrites the status, so a malformed answer takes the same path below as a
        // failed query. The records stay null then and the loop adds nothing.
        if (status == ARES_SUCCESS)
            status = ares_parse_srv_reply(answer, length, &records);
        for (const ares_srv_reply* r = records; r != nullptr; r = r->next) {
            // "." says the service is not offered at this name.
            if (r->host != nullptr && r->host[0] != '\0' && std::string(r->host) != ".")
                targets.push_back(Target{r->host, r->port, r->priority, r->weight});
        }
        if (records != nullptr)
            ares_free_data(records);
        unsigned long code = 0;
        // Unlike code_of, a missing name here means a missing service; a domain without SRV
        // records ends the same way.
        if (status == ARES_ENOTFOUND || status == ARES_ENODATA)
            code = report_service(query->service, query->domain, IPC_ERR_SERVICE_NOT_FOUND, ares_strerror(status));
        else if (status != ARES_SUCCESS)
            code = report_service(query->service, query->domain, IPC_ERR_RESOLVER, ares_strerror(status));
        else if (targets.empty())
            code = report_service(query->service, query->domain, IPC_ERR_SERVICE_NOT_FOUND,
                                  "no target but \".\" (not offered)");
        else
            OrderTargets(targets, resolver->random_);
        resolver->finish_service(query->generation, code, std::move(targets));
    }
    delete query;
}

// Two guards for what may happen before the loop gets to the call: destruction, seen by the weak
// pointer, and Cancel or a newer request, seen by the number. The weak pointer is tested first,
// because generation_ is itself part of the resolver.
void IPC_Resolver::deliver(std::uint64_t generation, std::function<void()> call)
{
    std::weak_ptr<char> alive = alive_;
    loop_.Post([this, alive, generation, call = std::move(call)] {
        if (!alive.expired() && generation == generation_)
            call();
    });
}

void IPC_Resolver::finish(std::uint64_t generation, unsigned long code, std::vector<IPC_Address> found)
{
    deliver(generation, [this, code, found = std::move(found)] {
        if (!done_)
            return;
        // Moved to a local first: the callee may start another request, which replaces done_, or
        // destroy the resolver, and the function must outlive both while it runs.
        Done done = std::move(done_);
        done_ = nullptr;
        done(code, found);  // last: the callee may destroy the resolver
    });
}

void IPC_Resolver::finish_service(std::uint64_t generation, unsigned long code, std::vector<Target> targets)
{
    deliver(generation, [this, code, targets = std::move(targets)] {
        if (!serviceDone_)
            return;
        ServiceDone done = std::move(serviceDone_);
        serviceDone_ = nullptr;
        done(code, targets);  // last: the callee may destroy the resolver
    });
}

// Blocks the calling thread and needs no loop. It uses the process-wide servers, as there is no
// resolver object whose own could apply.
int IPC_Resolver::ResolveNow(const IPC_Address& target, std::vector<IPC_Address>& found)
{
    found.clear();
    if (seam()) {
        const unsigned long code = seam()(target.Host(), found);
        for (IPC_Address& a : found)
            a.SetPort(target.Port());
        // Success promises at least one address, so an empty list from the seam is reported as a
        // missing name.
        if (code == 0 && !found.empty())
            return 0;
        report(target, code != 0 ? code : IPC_ERR_NAME_NOT_FOUND, "answered by the resolver seam");
        return -1;
    }
    ares_channel channel = nullptr;
    const int opened = make_channel(&channel, nullptr, nullptr);
    if (opened != ARES_SUCCESS) {
        report(target, IPC_ERR_RESOLVER, ares_strerror(opened));
        return -1;
    }
    // Lives on this stack frame and c-ares holds its address, so the function must not return
    // before the callback has run; the wait below sees to that.
    struct Answer {
        bool done = false;
        int status = ARES_SUCCESS;
        std::vector<IPC_Address> found;
        int port = 0;
    } answer;
    answer.port = target.Port();
    const ares_addrinfo_hints hints = stream_hints();
    ares_getaddrinfo(
        channel, target.Host(), nullptr, &hints,
        [](void* arg, int status, int, ares_addrinfo* result) {
            Answer* a = static_cast<Answer*>(arg);
            a->done = true;
            a->status = status;
            a->found = addresses_of(result, a->port);
            if (result != nullptr)
                ares_freeaddrinfo(result);
        },
        &answer);
    // c-ares's own time-outs and tries bound this wait.
    while (!answer.done) {
        ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
        const int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
        pollfd fds[ARES_GETSOCK_MAXNUM];
        nfds_t count = 0;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            const short events = static_cast<short>((ARES_GETSOCK_READABLE(bits, i) ? POLLIN : 0) |
                                                    (ARES_GETSOCK_WRITABLE(bits, i) ? POLLOUT : 0));
            // Packs the sockets in use to the front, so poll gets just those; count may be 0, and
            // poll is then a plain wait.
            if (events != 0)
                fds[count++] = pollfd{sockets[i], events, 0};
        }
        timeval room{};
        const timeval* next = ares_timeout(channel, nullptr, &room);
        const int wait = next == nullptr ? 1000 : static_cast<int>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000);
        const int ready = ::poll(fds, count, wait);
        // Nothing ready or an interrupted poll: c-ares gets the chance to act on its time-outs,
        // then the sockets are asked for again, as they may have changed.
        if (ready <= 0) {
            ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            continue;
        }
        for (nfds_t i = 0; i < count; ++i) {
            // An error or hang-up is passed as readable, so that c-ares reads the socket and
            // learns of the failure itself.
            ares_process_fd(channel, (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0 ? fds[i].fd : ARES_SOCKET_BAD,
                            (fds[i].revents & POLLOUT) != 0 ? fds[i].fd : ARES_SOCKET_BAD);
        }
    }
    // The addresses were copied out in the callback, so the channel can go before the outcome is
    // examined and each return below is free of it.
    ares_destroy(channel);
    if (answer.status != ARES_SUCCESS) {
        report(target, code_of(answer.status), ares_strerror(answer.status));
        return -1;
    }
    if (answer.found.empty()) {
        report(target, IPC_ERR_NAME_NOT_FOUND, "no address of a stream family");
        return -1;
    }
    found = std::move(answer.found);
    return 0;
}
