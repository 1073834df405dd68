/*
 * Runs a C++ event loop from Python, round by round, and moves the interpreter lock and callback
 * errors between the two. Run() gives the lock up before a round, Guarded() takes it back for a
 * callback, and the pre-wait hook gives it up again; saved_ is non-null while it is away. Failed()
 * stores an error and sets stop_, and Run() raises it after its last round. Objects that cannot be
 * destroyed at once wait in deferred_ for reap().
 */
#include "IPC_PyLoop.h"

#include "IPC_PyError.h"

#include "IPC/IPC_Errors.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>

namespace {
std::chrono::milliseconds delay_of(double seconds)
{
    // isfinite is needed because NaN fails neither range test. The limit of 1e9 s is 1e12 ms,
    // which fits long long; 0.0012 s gives 2 ms.
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 1e9)
        throw py::value_error("a delay is a number of seconds from 0 to 1e9");
    // Rounded up: a timer never runs early.
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000)));
}
}  // namespace

IPC_PyLoop::IPC_PyLoop()
{
    hook_ = loop_.AddPreWait([this] {
        // The round's callbacks are done: the lock goes for the wait, after
        // the signal handlers have had their turn.
        if (saved_ == nullptr && running_.load()) {
            if (PyErr_CheckSignals() != 0)
                Failed();
            saved_ = PyEval_SaveThread();
        }
        return false;
    });
}

IPC_PyLoop::~IPC_PyLoop()
{
    // Deferred endpoints still use loop_, so they go before it does.
    reap();
    loop_.RemovePreWait(hook_);
}

bool IPC_PyLoop::Run(const py::object& timeout)
{
    if (running_.load())
        throw std::runtime_error("run() called while the loop runs");
    using Clock = std::chrono::steady_clock;
    const bool limited = !timeout.is_none();
    // A bad timeout throws here, before running_ is set, so the loop can still be run afterwards.
    const Clock::time_point deadline = limited ? Clock::now() + delay_of(timeout.cast<double>()) : Clock::time_point();
    running_.store(true);
    bool stopped = true;
    int failure = 0;
    for (;;) {
        // The time first: a stop in the round that ran out of it is late.
        int wait = -1;
        if (limited) {
            // Rounded up, so 0.3 ms left waits 1 ms instead of ending the run early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                stopped = false;
                break;
            }
            wait = left > INT_MAX ? INT_MAX : static_cast<int>(left);
        }
        if (stop_.load())
            break;
        if (saved_ == nullptr)
            saved_ = PyEval_SaveThread();  // the wait comes first in a round
        const int calls = loop_.RunOnce(wait);
        if (calls < 0) {
            // Saved now, since taking the lock back may change errno.
            failure = errno;
            break;
        }
        // A round without events may have been a signal interrupting the wait.
        if (calls == 0 && !errorType_) {
            Hold();
            if (PyErr_CheckSignals() != 0)
                Failed();
        }
    }
    Hold();
    running_.store(false);
    // Cleared at the end, not the start: a Stop() made before Run() ends that run at once.
    stop_.store(false);
    if (errorType_) {
        // PyErr_Restore takes the three references over; release() also empties errorType_, so the
        // next run starts without an error.
        PyErr_Restore(errorType_.release().ptr(), errorValue_.release().ptr(), errorTrace_.release().ptr());
        throw py::error_already_set();
    }
    if (failure != 0)
        IPC_PyRaise(IPC_ERR_OS_BASE + static_cast<unsigned long>(failure));
    return stopped;
}

void IPC_PyLoop::Stop()
{
    stop_.store(true);
    if (!loop_.IsInLoopThread())
        loop_.Post([] {});  // wakes the wait
}

Vsk_EventLoop::TimerId IPC_PyLoop::RunAfter(double seconds, py::object fn)
{
    CheckThread();
    const std::chrono::milliseconds delay = delay_of(seconds);
    // Copies of the closure share this one holder, so the Python reference is dropped once, with
    // the last copy.
    auto ref = std::make_shared<IPC_PyRef>(std::move(fn));
    return loop_.RunAfter(delay, [this, ref] { Guarded([&] { ref->obj(); }); });
}

bool IPC_PyLoop::Cancel(Vsk_EventLoop::TimerId id)
{
    CheckThread();
    return loop_.CancelTimer(id);
}

void IPC_PyLoop::Post(py::object fn)
{
    auto ref = std::make_shared<IPC_PyRef>(std::move(fn));
    loop_.Post([this, ref] { Guarded([&] { ref->obj(); }); });
}

void IPC_PyLoop::Failed()
{
    if (errorType_) {
        PyErr_WriteUnraisable(nullptr);
        return;
    }
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    // Normalized so that value is an exception instance, which can carry the traceback.
    PyErr_NormalizeException(&type, &value, &trace);
    if (trace != nullptr && value != nullptr)
        PyException_SetTraceback(value, trace);
    errorType_ = py::reinterpret_steal<py::object>(type);
    errorValue_ = py::reinterpret_steal<py::object>(value);
    errorTrace_ = py::reinterpret_steal<py::object>(trace);
    stop_.store(true);
}

void IPC_PyLoop::CheckThread() const
{
    if (!loop_.IsInLoopThread())
        throw std::runtime_error("called from a thread other than the loop's (use EventLoop.post)");
}

bool IPC_PyLoop::MustDefer() const
{
    return depth_ > 0 || (running_.load() && !loop_.IsInLoopThread());
}

void IPC_PyLoop::Defer(std::unique_ptr<IPC_PyDeferred> owner)
{
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(deferredLock_);
        first = deferred_.empty();
        deferred_.push_back(std::move(owner));
    }
    // One post serves all that gather before reap(): three drops in a row post once. reap()
    // empties the list under the same lock, so the next drop posts again.
    if (first)
        loop_.Post([this] {
            Hold();
            reap();
        });
}

void IPC_PyLoop::reap()
{
    std::vector<std::unique_ptr<IPC_PyDeferred>> gone;
    {
        std::lock_guard<std::mutex> lock(deferredLock_);
        gone.swap(deferred_);
    }
    // Destroyed outside the lock, since a destructor may run Python code that leads to Defer()
    // again.
    gone.clear();
}
