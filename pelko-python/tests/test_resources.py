"""Memory held for names and for monitors dropped on other threads."""
import gc
import os
import threading

import pytest

import pelko_python as pk

F = pk.Formula
MIB = 1 << 20


def rss():
    """Resident memory of this process in bytes."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def sanitized():
    if not os.path.exists("/proc/self/maps"):
        return False
    with open("/proc/self/maps") as f:
        return "libasan" in f.read()


# Resident memory says little under AddressSanitizer, which holds freed
# memory back in quarantine; there LeakSanitizer checks the same releases.
measures_memory = pytest.mark.skipif(
    not os.path.exists("/proc/self/statm") or sanitized(),
    reason="needs /proc and an unsanitized build to read resident memory")


class TestNames:
    @measures_memory
    def test_lookups_of_unknown_names_hold_nothing(self):
        v = pk.Variables()
        v.set("th", 1.0)
        for i in range(1000):  # warm up allocator caches
            v.get(f"warm-{i}")
        before = rss()
        for i in range(300_000):
            assert v.get(f"lookup-{i}") is None
            assert not v.contains(f"contains-{i}")
            assert v.remove(f"remove-{i}") is None
        # Three lookups of 300,000 new names each used to keep ~120 MiB.
        assert rss() - before < 8 * MIB
        assert v.get("th") == 1.0 and v.names() == ["th"]

    @measures_memory
    def test_unknown_signal_names_go_with_their_monitor(self):
        formula = F.always(0, 1, F.gt("x", 0))

        def round_of_unknown_signals(tag):
            m = pk.Monitor(formula, semantics="DelayedQualitative")
            for i in range(100_000):
                m.update(f"{tag}-{i}", 1.0, float(i))
            # The monitor keeps each signal's last sample for its ordering
            # check while it lives: a repeated old time is still refused.
            assert m.update(f"{tag}-5", 1.0, 5.0).to_dict()["evaluations"] == []

        round_of_unknown_signals("warm")
        gc.collect()
        after_first = rss()
        for r in range(3):
            round_of_unknown_signals(f"round{r}")
        gc.collect()
        # Each round's names are released with its monitor, so later rounds
        # reuse the memory (they used to add ~20 MiB each).
        assert rss() - after_first < 8 * MIB

    def test_names_outlive_the_objects_that_made_them(self):
        v = pk.Variables()
        m = pk.Monitor(F.gt_var("only_here", "only_th"), semantics="DelayedQuantitative",
                       variables=v)
        v.set("only_th", 0.5)
        out = m.update("only_here", 2.0, 0.0)
        batch = m.update_batch({"other_signal": [(1.0, 1.0)], "only_here": [(1.0, 2.0)]})
        spec = m.get_specification()
        del m
        gc.collect()
        assert out.input_signal == "only_here"
        assert out.to_dict()["input_signal"] == "only_here"
        assert {e["sync_step_signal"] for e in batch.to_dict()["evaluations"]} >= {"only_here"}
        assert spec == "only_here > $only_th"
        assert v.names() == ["only_th"] and v.get("only_th") == 0.5
        del v
        assert out.input_signal == "only_here" and "only_here" in repr(out)


class TestForeignThreadRelease:
    @measures_memory
    def test_monitors_dropped_on_another_thread_are_freed(self):
        formula = F.always(0, 1000, F.and_(F.gt("x", 0), F.lt("y", 1)))

        def build_many():
            monitors = []
            for _ in range(100):
                m = pk.Monitor(formula, semantics="Rosi")
                m.update_batch({"x": [(0.5, float(t)) for t in range(300)],
                                "y": [(0.5, float(t)) for t in range(300)]})
                monitors.append(m)
            return monitors

        def round_on_a_worker():
            box = []
            worker = threading.Thread(target=lambda: box.append(build_many()))
            worker.start()
            worker.join()
            box.clear()  # the last references go here, on the main thread
            gc.collect()

        round_on_a_worker()
        start = rss()
        for _ in range(4):
            round_on_a_worker()
        # Leaked monitors grew this by several MiB per round.
        assert rss() - start < 4 * MIB

    def test_variables_dropped_on_another_thread_keep_the_shared_store(self):
        v = pk.Variables()
        v.set("th", 1.0)
        m = pk.Monitor(F.gt_var("x", "th"), semantics="DelayedQuantitative", variables=v)
        box = []
        worker = threading.Thread(target=lambda: box.append(pk.Variables()))
        worker.start()
        worker.join()
        box.clear()
        handles = [m.get_variables() for _ in range(10)]
        threading.Thread(target=handles.clear).start()  # dropped on a worker
        gc.collect()
        assert m.update("x", 3.0, 0.0).verdicts() == [(0.0, 2.0)]
        assert v.get("th") == 1.0
