"""Timestamps and interval bounds come back as the floats given."""
import random
from decimal import Decimal
from fractions import Fraction

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import pelko_python as pk

F = pk.Formula

# Whole seconds up to 2^64 - 1 and up to nine decimals.
decimals = st.builds(
    lambda whole, nanos, places: float(Decimal(whole) + Decimal(nanos - nanos % 10**(9 - places))
                                       / Decimal(10**9)),
    st.one_of(st.integers(0, 100), st.integers(0, 10**7), st.integers(0, 2**64 - 1)),
    st.integers(0, 10**9 - 1),
    st.integers(0, 9),
)


def nearest_ns(x):
    """The duration the library makes of x: its exact value to the nearest ns."""
    return round(Fraction(x) * 10**9)


def as_given(x):
    """What a timestamp x must come back as: x itself whenever x is the
    nearest float to a whole number of nanoseconds (every decimal with at
    most nine places), else the nearest float to the duration x became."""
    return float(Fraction(nearest_ns(x), 10**9))


class TestTimestamps:
    @settings(max_examples=300, deadline=None)
    @given(decimals)
    def test_decimal_timestamps_come_back_unchanged(self, x):
        if x >= 2.0**64:
            return  # beyond the range; refused, tested below
        m = pk.Monitor(F.gt("x", 0), semantics="DelayedQuantitative")
        out = m.update("x", 1.0, x)
        assert out.input_timestamp == x
        assert out.verdicts() == [(x, 1.0)]
        d = out.to_dict()
        assert d["input_timestamp"] == x
        assert d["evaluations"][0]["sync_step_timestamp"] == x
        assert d["evaluations"][0]["outputs"][0]["timestamp"] == x

    @pytest.mark.parametrize("places", [2, 3, 6, 9])
    def test_many_decimals_in_one_batch(self, places):
        # A sum of whole seconds and a fraction in double arithmetic misses
        # the given float for about one in twenty of these below 10 s.
        rng = random.Random(places)
        scale = 10**places
        ticks = sorted({rng.randrange(0, top * scale)
                        for top in (10, 1000, 10**6) for _ in range(10_000)})
        times = [float(Decimal(t) / Decimal(scale)) for t in ticks]
        m = pk.Monitor(F.gt("x", 0), semantics="DelayedQualitative", synchronization="None")
        out = m.update_batch({"x": [(1.0, t) for t in times]})
        assert [t for t, _ in out.verdicts()] == times

    @pytest.mark.parametrize("x", [
        1.14, 0.1, 0.3, 3.3, 1.000000001, 123456.789012345,
        9007199.254740991, 9007199.254740992, 9007199.254740993,  # around 2^53 ns
        18014398.509481983,
        2.0**53, 2.0**53 + 2, 1e19, 2.0**64 - 2048,  # the largest float below 2^64 s
    ])
    def test_fixed_values(self, x):
        m = pk.Monitor(F.gt("x", 0), semantics="DelayedQualitative")
        assert m.update("x", 1.0, x).input_timestamp == x == as_given(x)

    @settings(max_examples=300, deadline=None)
    @given(st.floats(min_value=0.0, max_value=2.0**64, exclude_max=True))
    def test_any_float_comes_back_as_its_nearest_nanosecond(self, x):
        m = pk.Monitor(F.gt("x", 0), semantics="DelayedQualitative")
        assert m.update("x", 1.0, x).input_timestamp == as_given(x)

    def test_beyond_the_range_is_refused(self):
        m = pk.Monitor(F.gt("x", 0))
        with pytest.raises(ValueError, match="too big or NaN"):
            m.update("x", 1.0, 2.0**64)


class TestBounds:
    @pytest.mark.parametrize("text,printed,depth", [
        ("G[0,1.14](x>0)", "G[0, 1.14](x > 0)", 1.14),
        ("F[0.1,0.3](x>0)", "F[0.1, 0.3](x > 0)", 0.3),
        ("(x>0) U[1.1,3.3] (y<1)", "(x > 0) U[1.1, 3.3] (y < 1)", 3.3),
        ("G[0,9007199.254740993](x>0)", "G[0, 9007199.254740993](x > 0)", 9007199.254740993),
    ])
    def test_bounds_print_and_measure_as_written(self, text, printed, depth):
        f = pk.parse_formula(text)
        assert str(f) == printed
        for algorithm in ["Incremental", "Naive"]:
            m = pk.Monitor(f, algorithm=algorithm)
            assert m.get_temporal_depth() == depth
            assert printed.replace(" ", "") in m.get_specification().replace(" ", "")

    @settings(max_examples=200, deadline=None)
    @given(decimals.filter(lambda b: b < 1e15))
    def test_builder_bounds_print_as_given(self, b):
        f = F.eventually(0, b, F.gt("x", 0))
        printed = str(f)
        assert printed.startswith("F[0, ") and printed.endswith("](x > 0)")
        bound = printed[len("F[0, "):-len("](x > 0)")]
        assert "e" not in bound and float(bound) == b
        assert str(pk.parse_formula(printed)) == printed
        assert pk.Monitor(f).get_temporal_depth() == b
