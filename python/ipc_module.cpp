// The Python module ipc: the front door (IPC/IPC_Service.h) on the plain
// event loop. Names follow Python's conventions; durations are seconds.
#include "IPC_PyClient.h"
#include "IPC_PyConnection.h"
#include "IPC_PyError.h"
#include "IPC_PyLoop.h"
#include "IPC_PyServer.h"

#include "IPC/IPC_Errors.h"
#include "IPC/IPC_ErrorText.h"
#include "IPC/IPC_Service.h"
#include "IPC/IPC_Version.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cmath>

namespace py = pybind11;
using namespace py::literals;

namespace {
// Seconds (int, float or datetime.timedelta) to the options' milliseconds.
std::chrono::milliseconds to_duration(const py::handle& value)
{
    // Anything with total_seconds() counts as a timedelta: timedelta(milliseconds=1500) gives 1.5
    // and then 1500 ms. Other values go straight to the float cast, which throws if they are not
    // numbers.
    py::object seconds = py::reinterpret_borrow<py::object>(value);
    if (py::hasattr(seconds, "total_seconds"))
        seconds = seconds.attr("total_seconds")();
    const double s = seconds.cast<double>();
    // isfinite is needed because NaN would pass both range tests. The upper limit comes to 1e12
    // ms, which fits long long.
    if (!std::isfinite(s) || s < 0 || s > 1e9)
        throw py::value_error("a duration is a number of seconds from 0 to 1e9");
    // Rounded to the nearest millisecond, where the loop's timers round up: 0.0016 s becomes 2 ms
    // and 0.0004 s becomes 0, which for idle_timeout means none.
    return std::chrono::milliseconds(static_cast<long long>(std::llround(s * 1000)));
}

double to_seconds(std::chrono::milliseconds d)
{
    // The cast comes before the division, so 1500 ms reads back as 1.5 and not as 1.
    return static_cast<double>(d.count()) / 1000;
}

// Binds one milliseconds field as a Python property in seconds. The member is a template argument,
// so the two lambdas capture nothing. The setter converts before it assigns: a refused value
// throws and leaves the field as it was.
template <class C, std::chrono::milliseconds C::*member>
void duration_field(py::class_<C>& cls, const char* name, const char* doc)
{
    cls.def_property(
        name, [](const C& c) { return to_seconds(c.*member); },
        [](C& c, const py::handle& v) { c.*member = to_duration(v); }, doc);
}

// Options(field=value, ...): each keyword set as the attribute it names.
template <class C>
C from_keywords(const py::kwargs& fields)
{
    C value;
    // Python gets a view that does not own value, which lives on this stack frame. Setting
    // attributes through it runs the same setters as a later assignment, so
    // Options(header_deadline=2.5) reaches to_duration and stores 2500 ms. An unknown name or a
    // bad value raises out of the loop, and no object is made; fields not named keep their C++
    // defaults.
    py::object view = py::cast(&value, py::return_value_policy::reference);
    for (const auto& item : fields)
        py::setattr(view, item.first, item.second);
    return value;
}

// Adds one callback property to a server or client class, which must offer Endpoint(). The pointer
// to member picks the callback, so the same code serves on_open, on_message and on_close.
template <class C>
void endpoint_property(py::class_<C>& cls, const char* name, py::object IPC_PyEndpoint::*member, const char* doc)
{
    cls.def_property(
        name, [member](C& c) { return c.Endpoint().*member; },
        [member](C& c, py::object fn) {
            // Checked on assignment, so a wrong value fails there and the old callback stays; None
            // switches the callback off.
            if (!fn.is_none() && !PyCallable_Check(fn.ptr()))
                throw py::type_error("a callback is callable or None");
            c.Endpoint().*member = std::move(fn);
        },
        doc);
}

// A server or client as a container the cycle collector sees into: a
// callback that refers back to its own server is a cycle it can break.
// Its loop is visited, never cleared: the server or client needs it to the
// end.
template <class C>
py::custom_type_setup collected()
{
    // pybind11 runs this while it builds the type, before the type is ready, when flags and slots
    // can still be set.
    return py::custom_type_setup([](PyHeapTypeObject* heapType) {
        PyTypeObject* type = &heapType->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) {
            // An instance of a heap type owns a reference to its type, so that is reported too.
            Py_VISIT(Py_TYPE(self));
            try {
                // The cast throws while the Python object has no C++ one yet. The exception must
                // stop inside this function, since the collector calls it from C.
                C& owner = py::cast<C&>(py::handle(self));
                Py_VISIT(owner.Loop().ptr());
                return owner.Endpoint().Traverse(visit, arg);
            } catch (const std::exception&) {
                return 0;  // not constructed yet
            }
        };
        // Setting the callbacks to None cuts a cycle such as server, on_message, closure, server;
        // reference counting then destroys the object in the usual way. The endpoint still works
        // until then, because its events skip a callback that is None.
        type->tp_clear = [](PyObject* self) {
            try {
                py::cast<C&>(py::handle(self)).Endpoint().Clear();
            } catch (const std::exception&) {
            }
            return 0;
        };
    });
}

template <class C>
void endpoint_callbacks(py::class_<C>& cls)
{
    endpoint_property(cls, "on_open", &IPC_PyEndpoint::onOpen, "on_open(conn): a connection is open");
    endpoint_property(cls, "on_message", &IPC_PyEndpoint::onMessage,
                      "on_message(conn, type, data): a whole message; data is bytes, or with zero_copy a "
                      "memoryview valid until the callback returns");
    endpoint_property(cls, "on_close", &IPC_PyEndpoint::onClose,
                      "on_close(conn, clean): the connection has ended; conn.error tells why when not clean");
    // zeroCopy is read before the callback is called, so a change made inside on_message counts
    // from the next message.
    cls.def_property(
        "zero_copy", [](C& c) { return c.Endpoint().zeroCopy; }, [](C& c, bool on) { c.Endpoint().zeroCopy = on; },
        "on_message gets a read-only memoryview of the body in place instead of bytes (default False)");
}
}  // namespace

// Runs at import, and the order matters: pybind11 converts default arguments when a function is
// defined, so Options has to be registered before Server and Client use IPC_Options() as a
// default.
PYBIND11_MODULE(ipc, m)
{
    m.doc() = "Framed TCP messages: a server, a client and their event loop.";
    m.attr("__version__") = IPC_Version();
    // Comes before anything that can raise ipc.Error: IPC_PyRaise and IPC_PyErrorObject need the
    // type it stores.
    IPC_PyDefineError(m);
    m.def("error_text", &IPC_ErrorText, "code"_a, "The name and meaning of an error-register code.");

    // The codes applications compare with.
    const std::pair<const char*, unsigned long> codes[] = {
        {"ERR_OS_BASE", IPC_ERR_OS_BASE},
        {"ERR_BAD_COUNT", IPC_ERR_BAD_COUNT},
        {"ERR_BROKEN_SOCKET", IPC_ERR_BROKEN_SOCKET},
        {"ERR_CLOSED", IPC_ERR_CLOSED},
        {"ERR_HAS_SOCKET", IPC_ERR_HAS_SOCKET},
        {"ERR_QUEUE_FULL", IPC_ERR_QUEUE_FULL},
        {"ERR_NAME_NOT_FOUND", IPC_ERR_NAME_NOT_FOUND},
        {"ERR_RESOLVER", IPC_ERR_RESOLVER},
        {"ERR_TLS_HANDSHAKE", IPC_ERR_TLS_HANDSHAKE},
        {"ERR_TLS_VERIFY", IPC_ERR_TLS_VERIFY},
        {"ERR_TLS_TIMEOUT", IPC_ERR_TLS_TIMEOUT},
        {"ERR_TLS_TRUNCATED", IPC_ERR_TLS_TRUNCATED},
        {"ERR_TLS_CONFIG", IPC_ERR_TLS_CONFIG},
        {"ERR_SERVICE_NOT_FOUND", IPC_ERR_SERVICE_NOT_FOUND},
        {"ERR_SERVICE_UNREACHABLE", IPC_ERR_SERVICE_UNREACHABLE},
        {"ERR_BAD_ADDRESS", IPC_ERR_BAD_ADDRESS},
        {"ERR_PATH_TOO_LONG", IPC_ERR_PATH_TOO_LONG},
        {"ERR_PEER_NOT_ALLOWED", IPC_ERR_PEER_NOT_ALLOWED},
    };
    // Plain integers in the module, to be compared with an error's code, as in e.code ==
    // ipc.ERR_CLOSED.
    for (const auto& code : codes)
        m.attr(code.first) = code.second;

    // Without export_values() the names stay inside their type: ipc.PeerAccess.USER exists,
    // ipc.USER does not.
    py::enum_<IPC_PeerAccess>(m, "PeerAccess", "Who may connect to a server's Unix socket.")
        .value("USER", IPC_PeerAccess::User)
        .value("GROUP", IPC_PeerAccess::Group)
        .value("ANYONE", IPC_PeerAccess::Anyone);
    py::enum_<IPC_TlsConfig::ClientCerts>(m, "ClientCerts", "Whether a TLS server asks clients for certificates.")
        .value("NONE", IPC_TlsConfig::ClientCerts::None)
        .value("OPTIONAL", IPC_TlsConfig::ClientCerts::Optional)
        .value("REQUIRED", IPC_TlsConfig::ClientCerts::Required);

    py::class_<IPC_TlsConfig> tls(m, "TlsConfig", "IPC_TlsConfig: TLS of a server or client (off by default).");
    // The factory takes keywords only, so a positional argument raises TypeError.
    tls.def(py::init(&from_keywords<IPC_TlsConfig>))
        .def_readwrite("enabled", &IPC_TlsConfig::enabled)
        .def_readwrite("cert_file", &IPC_TlsConfig::certFile)
        .def_readwrite("key_file", &IPC_TlsConfig::keyFile)
        .def_readwrite("ca_file", &IPC_TlsConfig::caFile)
        .def_readwrite("ca_dir", &IPC_TlsConfig::caDir)
        .def_readwrite("verify_peer", &IPC_TlsConfig::verifyPeer)
        .def_readwrite("client_certs", &IPC_TlsConfig::clientCerts)
        .def_readwrite("server_name", &IPC_TlsConfig::serverName)
        .def_readwrite("allow_tls12", &IPC_TlsConfig::allowTls12)
        .def_readwrite("groups", &IPC_TlsConfig::groups);
    duration_field<IPC_TlsConfig, &IPC_TlsConfig::handshakeDeadline>(tls, "handshake_deadline", "seconds (10)");

    py::class_<IPC_Options> options(m, "Options",
                                    "IPC_Options: the limits of every connection of a server or client; the same "
                                    "fields and defaults, durations in seconds.");
    // Reading tls gives a reference into the options, so options.tls.enabled = True takes effect
    // in place. Assigning it copies the TlsConfig, and later changes to that object do not reach
    // these options.
    options.def(py::init(&from_keywords<IPC_Options>))
        .def_readwrite("block_size", &IPC_Options::blockSize)
        .def_readwrite("max_message", &IPC_Options::maxMessage)
        .def_readwrite("body_budget", &IPC_Options::bodyBudget)
        .def_readwrite("body_reserve", &IPC_Options::bodyReserve)
        .def_readwrite("queue_limit", &IPC_Options::queueLimit)
        .def_readwrite("keep_alive", &IPC_Options::keepAlive)
        .def_readwrite("keep_alive_idle_seconds", &IPC_Options::keepAliveIdleSeconds)
        .def_readwrite("keep_alive_interval_seconds", &IPC_Options::keepAliveIntervalSeconds)
        .def_readwrite("keep_alive_probes", &IPC_Options::keepAliveProbes)
        .def_readwrite("allow_peers", &IPC_Options::allowPeers)
        .def_readwrite("service_domain", &IPC_Options::serviceDomain)
        .def_readwrite("name_servers", &IPC_Options::nameServers, "a list of \"a.b.c.d:port\" or \"[v6]:port\"; "
                       "assign a whole list (reading gives a copy)")
        .def_readwrite("tls", &IPC_Options::tls);
    duration_field<IPC_Options, &IPC_Options::headerDeadline>(options, "header_deadline", "seconds (10)");
    duration_field<IPC_Options, &IPC_Options::bodyDeadline>(options, "body_deadline", "seconds (30)");
    duration_field<IPC_Options, &IPC_Options::closeDeadline>(options, "close_deadline", "seconds (10)");
    duration_field<IPC_Options, &IPC_Options::idleTimeout>(options, "idle_timeout", "seconds; 0: none (0)");
    duration_field<IPC_Options, &IPC_Options::userTimeout>(options, "user_timeout", "seconds; 0: the system's (0)");
    duration_field<IPC_Options, &IPC_Options::connectTimeout>(options, "connect_timeout", "seconds (10)");

    // run() is bound without a call guard that releases the interpreter lock: Run() must be
    // entered with the lock held, because it saves and restores the thread state itself, round by
    // round.
    py::class_<IPC_PyLoop>(m, "EventLoop", "The event loop; every object on it belongs to the thread that runs it.")
        .def(py::init<>())
        .def("run", &IPC_PyLoop::Run, "timeout"_a = py::none(),
             "Runs until stop() (True), or until timeout seconds have passed (False). An exception raised by a "
             "callback stops the loop and is raised from here.")
        .def("stop", &IPC_PyLoop::Stop, "Any thread: run() returns after the current round.")
        .def("run_after", &IPC_PyLoop::RunAfter, "seconds"_a, "fn"_a,
             "Calls fn() once, seconds from now (never early); answers an id for cancel().")
        .def("cancel", &IPC_PyLoop::Cancel, "timer"_a, "True when the timer was still pending.")
        .def("post", &IPC_PyLoop::Post, "fn"_a, "Any thread: calls fn() on the loop's thread in the next round.")
        .def_property_readonly("running", &IPC_PyLoop::Running);

    // No constructor is bound, so Python code cannot make a Connection. The endpoint makes the
    // handle when a connection opens and passes the same one to each callback of that connection.
    py::class_<IPC_PyConnection>(m, "Connection", "One accepted or connected peer, made by its server or client.")
        .def("send", &IPC_PyConnection::Send, "type"_a, "data"_a,
             "Queues a message; data is any contiguous buffer, copied once into the queue. Raises ipc.Error "
             "(ERR_QUEUE_FULL, ERR_CLOSED, ERR_BAD_COUNT).")
        .def("close", &IPC_PyConnection::Close, "Closes after what is queued has been sent.")
        .def("abort", &IPC_PyConnection::Abort, "Closes now, dropping what is queued.")
        .def_property_readonly("open", &IPC_PyConnection::Open)
        .def_property_readonly("queued_bytes", &IPC_PyConnection::QueuedBytes)
        .def_property_readonly("held_bytes", &IPC_PyConnection::HeldBytes)
        .def_property_readonly("id", &IPC_PyConnection::Id)
        .def_property_readonly("peer", &IPC_PyConnection::Peer)
        .def_property_readonly("error", &IPC_PyConnection::Error,
                               "The ipc.Error that ended the connection; None while open and after a clean end.")
        .def_property_readonly("tls_error", &IPC_PyConnection::TlsError)
        .def_property_readonly(
            "traffic",
            [](const IPC_PyConnection& c) {
                // One snapshot supplies all four figures.
                const IPC_Traffic t = c.Traffic();
                return py::dict("messages_received"_a = t.messagesReceived, "bytes_received"_a = t.bytesReceived,
                                "messages_sent"_a = t.messagesSent, "bytes_sent"_a = t.bytesSent);
            },
            "Whole messages and body bytes received and sent so far (after the end, as they were then).")
        .def("__repr__", [](const IPC_PyConnection& c) {
            // Uses the id and peer copied when the handle was made, so it also works on an ended
            // connection; id 7 with peer P prints as ipc.Connection 7 P in angle brackets.
            return "<ipc.Connection " + std::to_string(c.Id()) + " " + c.Peer() + ">";
        });

    py::class_<IPC_PyServer> server(m, "Server", "Listens and serves every connection it accepts, on its loop.",
                                    collected<IPC_PyServer>());
    // A loop argument that is not an EventLoop fails in the constructor's cast. The listen
    // overloads are tried in order: listen(8080) matches the int, while a string, even "8080",
    // does not convert to int and goes to the address form.
    server.def(py::init<py::object, const IPC_Options&>(), "loop"_a, "options"_a = IPC_Options())
        .def("listen", py::overload_cast<int>(&IPC_PyServer::Listen), "port"_a,
             "Listens on port of every local IPv4 address (0 picks one).")
        .def("listen", py::overload_cast<const std::string&>(&IPC_PyServer::Listen), "address"_a,
             "Listens on an address: a.b.c.d:P, [v6]:P, name:P or unix:/path.")
        .def_property_readonly("port", &IPC_PyServer::Port, "The port listened on; -1 before listen().")
        .def_property_readonly("connections", &IPC_PyServer::Connections)
        .def("stop", &IPC_PyServer::Stop, "Stops accepting and closes every connection after its queue.");
    endpoint_callbacks(server);

    py::class_<IPC_PyClient> client(m, "Client", "Connects to one server without blocking.", collected<IPC_PyClient>());
    // The argument count picks the connect overload: two for host and port, one for an address.
    client.def(py::init<py::object, const IPC_Options&>(), "loop"_a, "options"_a = IPC_Options())
        .def("connect", py::overload_cast<const std::string&, int>(&IPC_PyClient::Connect), "host"_a, "port"_a,
             "Starts an attempt; on_open or on_connect_failed follows.")
        .def("connect", py::overload_cast<const std::string&>(&IPC_PyClient::Connect), "address"_a,
             "Starts an attempt to a.b.c.d:P, [v6]:P, name:P or unix:/path.")
        .def_property_readonly("connection", &IPC_PyClient::Connection, "The open connection, or None.")
        .def("stop", &IPC_PyClient::Stop, "Gives up an attempt and closes the connection after its queue.")
        .def_property(
            "on_connect_failed", [](IPC_PyClient& c) { return c.OnConnectFailed(); },
            [](IPC_PyClient& c, py::object fn) {
                // The same rule as in endpoint_property, which cannot serve here because this
                // callback is not a member of IPC_PyEndpoint.
                if (!fn.is_none() && !PyCallable_Check(fn.ptr()))
                    throw py::type_error("a callback is callable or None");
                c.OnConnectFailed() = std::move(fn);
            },
            "on_connect_failed(error): an attempt failed or was given up; error is an ipc.Error");
    endpoint_callbacks(client);
}
