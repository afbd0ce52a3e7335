"""The binding layer: thread binding, re-entrancy, reference counts, import."""
import gc
import importlib
import sys

import pytest

import pelko_python as pk
from conftest import error_in_thread, in_thread, raises_exactly

F = pk.Formula
SENT = "pelko_python::{} is unsendable, but sent to another thread"

MONITOR_CALLS = [
    lambda m: m.update("x", 1.0, 0.0),
    lambda m: m.update_batch({"x": [(1.0, 0.0)]}),
    lambda m: m.get_signal_identifiers(),
    lambda m: m.get_variables(),
    lambda m: m.get_specification(),
    lambda m: m.get_algorithm(),
    lambda m: m.get_semantics(),
    lambda m: m.get_synchronization_strategy(),
    lambda m: m.get_temporal_depth(),
    str,
    repr,
]

VARIABLES_CALLS = [
    lambda v: v.set("x", 1.0),
    lambda v: v.get("x"),
    lambda v: v.contains("x"),
    lambda v: v.names(),
    lambda v: v.remove("x"),
    lambda v: v.clear(),
    str,
    repr,
]


class TestThreadBinding:
    @pytest.mark.parametrize("call", MONITOR_CALLS)
    def test_monitor_refuses_other_threads(self, call):
        m = pk.Monitor(F.gt("x", 0), semantics="DelayedQualitative")
        assert error_in_thread(lambda: call(m)) == (RuntimeError, SENT.format("Monitor"))
        # untouched: the first sample is still the first
        assert m.update("x", 1.0, 0.0).verdicts() == [(0.0, True)]

    @pytest.mark.parametrize("call", VARIABLES_CALLS)
    def test_variables_refuse_other_threads(self, call):
        v = pk.Variables()
        v.set("x", 2.0)
        assert error_in_thread(lambda: call(v)) == (RuntimeError, SENT.format("PyVariables"))
        assert v.get("x") == 2.0

    def test_variables_from_another_thread_cannot_configure_a_monitor(self):
        v = pk.Variables()
        assert error_in_thread(lambda: pk.Monitor(F.gt_var("x", "th"), variables=v)) == (
            RuntimeError, SENT.format("PyVariables"))

    def test_objects_work_on_their_own_thread(self):
        def work():
            v = pk.Variables()
            v.set("th", 0.5)
            m = pk.Monitor(F.gt_var("x", "th"), semantics="DelayedQualitative", variables=v)
            return m.update("x", 1.0, 0.0).verdicts(), m.get_variables().get("th")

        assert in_thread(work) == ([(0.0, True)], 0.5)

    def test_formula_and_output_are_not_bound(self):
        f = in_thread(lambda: F.always(0, 1, F.gt("x", 0)))
        out = pk.Monitor(f).update("x", 1.0, 0.0)
        assert in_thread(lambda: (str(f), out.is_pending())) == ("G[0, 1](x > 0)", False)

    @pytest.mark.parametrize("make,name", [
        (lambda: pk.Monitor(F.gt("x", 0)), "Monitor"),
        (pk.Variables, "PyVariables"),
    ])
    def test_release_on_another_thread_frees_quietly(self, monkeypatch, make, name):
        # Once the last reference is gone no thread can use the object, so it
        # is freed wherever that happens, with nothing reported.
        reports = []
        monkeypatch.setattr(sys, "unraisablehook", reports.append)
        obj = in_thread(make)
        del obj
        gc.collect()
        assert reports == []

    def test_release_on_another_thread_keeps_shared_store_alive(self, monkeypatch):
        monkeypatch.setattr(sys, "unraisablehook", lambda report: None)
        v = pk.Variables()
        v.set("th", 1.0)
        m = pk.Monitor(F.gt_var("x", "th"), semantics="DelayedQuantitative", variables=v)
        handle = m.get_variables()
        holder = [handle]
        del handle

        def drop():
            holder.clear()  # the last reference goes on the worker thread

        in_thread(drop)
        assert m.update("x", 3.0, 0.0).verdicts() == [(0.0, 2.0)]
        assert v.get("th") == 1.0


class TestReentrancy:
    def test_monitor_call_from_a_float_conversion(self):
        m = pk.Monitor(F.gt("x", 0), semantics="DelayedQualitative")

        class Sneaky:
            def __float__(self):
                m.update("x", 5.0, 9.0)
                return 1.0

        with pytest.raises(RuntimeError, match="^pelko_python::Monitor is already in use"):
            m.update("x", Sneaky(), 0.0)
        with pytest.raises(RuntimeError, match="^pelko_python::Monitor is already in use"):
            m.update_batch({"x": [(Sneaky(), 0.0)]})
        # neither call left anything behind, and the flag is down again
        assert m.update("x", 1.0, 0.0).verdicts() == [(0.0, True)]

    def test_variables_call_from_a_float_conversion(self):
        v = pk.Variables()

        class Sneaky:
            def __float__(self):
                v.clear()
                return 1.0

        with pytest.raises(RuntimeError, match="^pelko_python::PyVariables is already in use"):
            v.set("x", Sneaky())
        assert v.names() == []
        v.set("x", 1.0)
        assert v.names() == ["x"]


class TestConversions:
    def test_float_type_error_names_argument_and_keeps_cause(self):
        with pytest.raises(TypeError) as info:
            F.gt("x", [])
        assert str(info.value) == "argument 'value': must be real number, not list"
        assert type(info.value.__cause__) is TypeError
        assert str(info.value.__cause__) == "must be real number, not list"

    @pytest.mark.parametrize("value", [True, 3, 2**53, 1.5, -0.0])
    def test_numbers_accepted(self, value):
        m = pk.Monitor(F.gt("x", 0), semantics="DelayedQuantitative")
        assert m.update("x", value, value if value >= 0 else 0).input_value == float(value)

    def test_str_subclass_signal(self):
        class Name(str):
            pass

        m = pk.Monitor(F.gt("x", 0), semantics="DelayedQualitative")
        out = m.update(Name("x"), 1.0, 0.0)
        assert out.verdicts() == [(0.0, True)] and type(out.input_signal) is str

    def test_unencodable_signal(self):
        m = pk.Monitor(F.gt("x", 0))
        with pytest.raises(UnicodeEncodeError):
            m.update("x\udc00", 1.0, 0.0)
        with pytest.raises(UnicodeEncodeError):
            m.update_batch({"\ud83d": [(1.0, 0.0)]})
        with pytest.raises(UnicodeEncodeError):
            pk.Monitor(F.true_(), semantics="Rosi\ud800")
        assert m.update("x", 1.0, 0.0).verdicts() == [(0.0, 1.0)]


class TestReferenceCounts:
    def test_update_keeps_argument_counts(self):
        m = pk.Monitor(F.always(0, 1, F.gt("x", 0)), semantics="DelayedQuantitative")
        signal, value = "".join(["x", "_sig"]), 1.25
        m2 = pk.Monitor(F.gt(signal, 0), semantics="DelayedQuantitative")
        m2.update(signal, value, 0.0)  # the monitor now holds the signal once
        before = sys.getrefcount(signal), sys.getrefcount(value)
        for i in range(1, 100_001):
            m2.update(signal, value, float(i))
            m.update("x", value, float(i))
        assert (sys.getrefcount(signal), sys.getrefcount(value)) == before

    def test_no_blocks_leak(self):
        m = pk.Monitor(F.always(0, 1, F.gt("x", 0)), semantics="Rosi")
        bad = pk.Monitor(F.gt_var("x", "missing"))

        def cycle(i):
            m.update("x", 1.0, float(i)).to_dict()
            m.update_batch({"x": [(1.0, i + 0.5)]}).verdicts()
            with pytest.raises(TypeError):
                m.update("x", "1", 0.0)
            with pytest.raises(ValueError):
                bad.update("x", 1.0, float(i))
            with pytest.raises(TypeError):
                m.update_batch({"x": [(1.0, None)]})

        for i in range(200):  # warm up caches, interned names, free lists
            cycle(i)
        gc.collect()
        before = sys.getallocatedblocks()
        for i in range(200, 20_200):
            cycle(i)
        gc.collect()
        assert sys.getallocatedblocks() - before < 200


def test_reimport_shares_the_classes():
    saved = {name: sys.modules.pop(name) for name in ["pelko_python", "pelko_python.pelko_python"]}
    try:
        fresh = importlib.import_module("pelko_python")
        assert fresh is not pk
        assert fresh.Formula is pk.Formula and fresh.Monitor is pk.Monitor
        out = fresh.Monitor(pk.Formula.gt("x", 0)).update("x", 1.0, 0.0)
        assert isinstance(out, pk.MonitorOutput)
    finally:
        sys.modules.update(saved)
