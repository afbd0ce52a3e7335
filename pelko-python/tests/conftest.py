import threading

import pytest

import pelko_python as pk


def in_thread(fn):
    """Runs fn() on a new thread; returns its result or re-raises its exception."""
    box = {}

    def run():
        try:
            box["result"] = fn()
        except BaseException as exc:  # handed back to the calling thread
            box["error"] = exc

    worker = threading.Thread(target=run)
    worker.start()
    worker.join()
    if "error" in box:
        # popped, so that the traceback's frames do not keep the error (and
        # the objects it refers to) alive in a cycle
        raise box.pop("error")
    return box["result"]


def error_in_thread(fn):
    """Runs fn() on a new thread, expecting it to raise; returns the type and
    message only, so no traceback ties the test's objects into a cycle that
    the garbage collector might then release on some other thread."""
    box = {}

    def run():
        try:
            fn()
        except Exception as exc:
            box["error"] = (type(exc), str(exc))

    worker = threading.Thread(target=run)
    worker.start()
    worker.join()
    assert "error" in box, "no exception was raised"
    return box["error"]


@pytest.fixture
def x_gt_half():
    return pk.Formula.gt("x", 0.5)


def raises_exactly(exc_type, message, fn, *args, **kwargs):
    """Calls fn and checks both the exception type and its full message."""
    with pytest.raises(exc_type) as info:
        fn(*args, **kwargs)
    assert str(info.value) == message
    return info.value
