"""Formulas at the nesting limit on a thread with a 128 KiB stack: every
operation works or raises ValueError, and nothing crashes. Each case runs in
a subprocess, so that a crash fails the test instead of killing pytest."""

import subprocess
import sys
import textwrap

import pytest

LIMIT = 1000  # the deepest formula the parser and the builders accept

BODY = textwrap.dedent(
    """
    import gc, threading
    import pelko_python as pk

    LIMIT = {limit}
    SHAPE = {shape!r}
    F = pk.Formula

    def built():
        f = F.gt("x", 0)
        for level in range(2, LIMIT + 1):
            leaf = F.lt("y", 1) if level % 2 == 0 else F.gt("x", 0.5)
            if SHAPE == "always":
                f = F.always(0, 1, f)
            elif SHAPE == "not":
                f = F.not_(f)
            elif SHAPE == "until":
                f = F.until(0, 1, f, leaf)
            elif SHAPE == "implies":
                f = F.implies(f, leaf)
            else:
                f = F.and_(leaf, f)
        return f

    def text():
        if SHAPE == "always":
            return "G[0, 1](" * (LIMIT - 1) + "x > 0" + ")" * (LIMIT - 1)
        if SHAPE == "not":
            return "!" * (LIMIT - 1) + "x > 0"
        if SHAPE == "until":
            return "(" * (LIMIT - 1) + "x > 0" + ") U[0, 1] (y < 1)" * (LIMIT - 1)
        if SHAPE == "implies":
            return "(" * (LIMIT - 1) + "x > 0" + ") -> y < 1" * (LIMIT - 1)
        return "x > 0" + " && y < 1" * (LIMIT - 1)

    def allowed(call):
        # Works, or refuses with a message.
        try:
            return call()
        except ValueError as error:
            assert str(error), "an empty message"
            return None

    def run():
        allowed(lambda: pk.parse_formula(text()))
        f = built()
        assert str(f) == repr(f) or str(f)
        for semantics, algorithm in [("DelayedQuantitative", "Incremental"),
                                     ("EagerQualitative", "Incremental"),
                                     ("Rosi", "Incremental"),
                                     ("DelayedQualitative", "Naive")]:
            m = allowed(lambda: pk.Monitor(f, semantics=semantics, algorithm=algorithm))
            if m is None:
                continue
            for i in range(4):
                allowed(lambda: m.update("x", 0.25 * i, float(i)))
                allowed(lambda: m.update("y", 0.5 * i, float(i)))
            allowed(lambda: m.update_batch({{"x": [(1.0, 10.0)], "y": [(1.0, 10.0)]}}))
            m.get_specification()
            m.get_signal_identifiers()
            str(m)
            del m
            gc.collect()
        del f
        gc.collect()

    threading.stack_size(128 * 1024)
    errors = []
    def guarded():
        try:
            run()
        except BaseException as error:
            errors.append(repr(error))
    worker = threading.Thread(target=guarded)
    worker.start()
    worker.join()
    assert not errors, errors
    print("done")
    """
)


@pytest.mark.parametrize("shape", ["always", "not", "until", "implies", "and"])
def test_every_operation_works_or_raises_on_a_small_stack(shape):
    result = subprocess.run(
        [sys.executable, "-c", BODY.format(limit=LIMIT, shape=shape)],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.strip() == "done"
