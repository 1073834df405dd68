// IPC_PyLoop: ipc.EventLoop, a Vsk_EventLoop run from Python.
//
// The interpreter lock. run() holds it while callbacks run and lets it go
// for the wait and the loop's own work: before each round (whose wait comes
// first) and in the loop's pre-wait hook once the round's callbacks are
// done; the first callback of a round takes it back (Hold), so that a round
// of many messages takes it once. Other Python threads run while the loop
// waits.
//
// Exceptions. A callback that raises does not unwind through the loop: the
// first exception is kept, the loop stops after the round, and run() raises
// it; one raised later in the same round goes to sys.unraisablehook. A
// signal's Python handler (KeyboardInterrupt) runs when the wait is
// interrupted and ends run() the same way.
//
// Servers and clients dropped by Python inside a callback, or from another
// thread while the loop runs, are destroyed later by work posted to the
// loop (Defer), never inside their own callbacks.
#pragma once

#include "framework/Vsk_EventLoop.h"

#include <pybind11/pybind11.h>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

namespace py = pybind11;

// What a loop destroys later, on its thread with the interpreter lock.
class IPC_PyDeferred {
public:
    virtual ~IPC_PyDeferred() = default;
};

class IPC_PyLoop {
public:
    IPC_PyLoop();
    ~IPC_PyLoop();
    IPC_PyLoop(const IPC_PyLoop&) = delete;
    IPC_PyLoop& operator=(const IPC_PyLoop&) = delete;

    // Runs rounds until Stop(); with a timeout (seconds), at most that long.
    // True when stopped, false when the time ran out (also when a stop came
    // in the round that used it up).
    bool Run(const py::object& timeout);
    // Any thread: run() returns after the current round.
    void Stop();
    // fn() once, `seconds` from now; an id for Cancel.
    Vsk_EventLoop::TimerId RunAfter(double seconds, py::object fn);
    bool Cancel(Vsk_EventLoop::TimerId id);
    // Any thread: fn() on the loop's thread in the next round.
    void Post(py::object fn);
    bool Running() const { return running_.load(); }

    Vsk_EventLoop& Loop() { return loop_; }

    // Takes the interpreter lock back if the wait let it go.
    void Hold()
    {
        if (saved_ != nullptr) {
            PyEval_RestoreThread(saved_);
            saved_ = nullptr;
        }
    }
    // fn with the lock held; what it raises is kept for run() (Failed).
    template <class F>
    void Guarded(F&& fn)
    {
        Hold();
        ++depth_;
        try {
            fn();
        } catch (py::error_already_set& e) {
            e.restore();
            Failed();
        } catch (py::builtin_exception& e) {
            e.set_error();
            Failed();
        } catch (const std::exception& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
            Failed();
        }
        --depth_;
    }
    // The Python error set now came from a callback: the first is kept and
    // stops the loop, later ones go to sys.unraisablehook.
    void Failed();
    // Raises RuntimeError on a thread other than the loop's.
    void CheckThread() const;
    // Whether an object of this loop must not be destroyed now: inside a
    // callback, or from another thread while the loop runs.
    bool MustDefer() const;
    // Destroys `owner` in the next round (or with the loop).
    void Defer(std::unique_ptr<IPC_PyDeferred> owner);

private:
    void reap();

    Vsk_EventLoop loop_;
    Vsk_EventLoop::HookId hook_ = 0;
    PyThreadState* saved_ = nullptr;  // the lock, let go for the wait
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    int depth_ = 0;  // callbacks under way
    py::object errorType_, errorValue_, errorTrace_;
    std::mutex deferredLock_;
    std::vector<std::unique_ptr<IPC_PyDeferred>> deferred_;
};

// A Python object held by C++ (a timer's or a post's function): released
// with the lock, wherever its holder is destroyed.
struct IPC_PyRef {
    explicit IPC_PyRef(py::object o) : obj(std::move(o)) {}
    ~IPC_PyRef()
    {
        py::gil_scoped_acquire lock;
        obj = py::object();
    }
    IPC_PyRef(const IPC_PyRef&) = delete;
    IPC_PyRef& operator=(const IPC_PyRef&) = delete;
    py::object obj;
};
