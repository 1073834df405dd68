"""The loop from Python: exceptions of callbacks raised from run(), the
interpreter lock let go while it waits, timers, work posted from threads,
calls from the wrong thread, and the life of zero-copy data."""
import os
import signal
import sys
import threading

import pytest

import ipc
from conftest import LIMIT, run


class Boom(Exception):
    pass


def test_callback_exception_is_raised_from_run(loop, pair):
    """The loop stops at the round's end, run() raises the callback's own
    exception, and the next run() carries on with the same connection."""
    raised = Boom("from on_message")
    got = []

    def on_message(conn, kind, data):
        got.append(kind)
        if kind == 1:
            raise raised
        loop.stop()

    pair.server.on_message = on_message
    pair.client.on_open = lambda conn: conn.send(1, b"x")
    pair.connect()
    assert run(loop, expect=Boom) is raised
    assert not loop.running
    pair.client.connection.send(2, b"y")
    run(loop)
    assert got == [1, 2]


def test_later_exception_of_the_round_goes_to_unraisablehook(loop, monkeypatch):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: unraisable.append(u.exc_value))
    first, second = Boom("first"), Boom("second")

    def raise_(error):
        raise error

    loop.run_after(0, lambda: raise_(first))
    loop.run_after(0, lambda: raise_(second))
    assert run(loop, expect=Boom) is first
    assert unraisable == [second]


def test_nested_run_is_refused(loop):
    loop.run_after(0, lambda: loop.run())
    assert "while the loop runs" in str(run(loop, expect=RuntimeError))


def test_lock_is_released_while_waiting(loop):
    """A thread gets the interpreter lock while the loop waits with nothing
    to do, and stops the loop from there."""
    ran = []

    def other():
        while not loop.running:
            threading.Event().wait(0.001)
        ran.append(threading.get_ident())
        loop.stop()

    thread = threading.Thread(target=other)
    thread.start()
    try:
        # No timer of the loop's: the first wait lasts until the thread
        # stops it, or the whole time when the lock is held through it.
        assert loop.run(timeout=LIMIT)
    finally:
        loop.stop()
        thread.join(LIMIT)
    assert ran == [thread.ident]


def test_post_from_a_thread_runs_on_the_loop(loop):
    where = []

    def work():
        where.append(threading.get_ident())
        loop.stop()

    thread = threading.Thread(target=lambda: loop.post(work))
    thread.start()
    thread.join(LIMIT)
    run(loop)
    assert where == [threading.get_ident()]


def test_calls_from_another_thread_are_refused(loop, pair):
    errors = []

    def other():
        for call in (lambda: pair.server.listen(0), lambda: loop.run_after(0, print), pair.connect):
            try:
                call()
            except RuntimeError as e:
                errors.append(str(e))

    thread = threading.Thread(target=other)
    thread.start()
    thread.join(LIMIT)
    assert len(errors) == 3 and all("thread other than the loop's" in e for e in errors)


def test_timers_in_due_order_and_cancel(loop):
    fired = []
    loop.run_after(0.03, lambda: (fired.append("late"), loop.stop()))
    cancelled = loop.run_after(0.01, lambda: fired.append("cancelled"))
    loop.run_after(0.02, lambda: fired.append("early"))
    assert loop.cancel(cancelled)
    assert not loop.cancel(cancelled)
    run(loop)
    assert fired == ["early", "late"]


@pytest.mark.parametrize("seconds", [-1, float("inf"), float("nan")])
def test_bad_delay(loop, seconds):
    with pytest.raises(ValueError):
        loop.run_after(seconds, print)


def test_run_times_out(loop):
    assert loop.run(timeout=0.01) is False


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(), reason="signals reach the main thread")
def test_signal_handler_runs_inside_run(loop):
    """SIGINT while the loop waits: its Python handler runs while the loop
    runs (not once run() has returned), and what it raises (by default
    KeyboardInterrupt) comes out of run()."""
    seen = []

    def handler(signum, frame):
        seen.append(loop.running)
        raise Boom("interrupted")

    def interrupt():
        while not loop.running:
            threading.Event().wait(0.001)
        os.kill(os.getpid(), signal.SIGINT)

    previous = signal.signal(signal.SIGINT, handler)
    thread = threading.Thread(target=interrupt)
    thread.start()
    try:
        with pytest.raises(Boom):
            loop.run(timeout=LIMIT)  # no timer: the wait is all there is
    finally:
        thread.join(LIMIT)
        signal.signal(signal.SIGINT, previous)
    assert seen == [True]


def zero_copy_round(loop, pair, on_message):
    pair.server.zero_copy = True
    pair.server.on_message = on_message
    pair.client.on_open = lambda conn: conn.send(1, b"payload")
    pair.connect()


def test_view_kept_beyond_the_callback_is_released(loop, pair):
    kept = []

    def on_message(conn, kind, data):
        assert data == b"payload"
        kept.append(data)
        loop.stop()

    zero_copy_round(loop, pair, on_message)
    run(loop)
    with pytest.raises(ValueError, match="released"):
        bytes(kept[0])


def test_slice_kept_beyond_the_callback_is_an_error(loop, pair):
    kept = []

    def on_message(conn, kind, data):
        kept.append(data[1:4])

    zero_copy_round(loop, pair, on_message)
    assert "kept beyond the callback" in str(run(loop, expect=BufferError))


def test_bytes_are_the_applications(loop, pair):
    kept = []

    def on_message(conn, kind, data):
        kept.append(data)
        loop.stop()

    pair.server.on_message = on_message
    pair.client.on_open = lambda conn: conn.send(1, b"payload")
    pair.connect()
    run(loop)
    assert kept == [b"payload"]
