import pickle
import time
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import kestrin._proact as proact
from kestrin._proact import DepthController

PART = 100


class FakeClock:
    """A clock the test moves by hand; counts how often it is read."""

    def __init__(self, now=0.0):
        self.now = now
        self.reads = 0

    def __call__(self):
        self.reads += 1
        return self.now


def wave(ctrl, clock, goodput, nbytes=PART):
    """Finishes one full wave at the current depth with the given goodput."""
    parts = max(proact._MIN_WAVE_PARTS, ctrl.target())
    for i in range(parts):
        if i == parts - 1:
            clock.now += parts * nbytes / goodput
        ctrl.record(nbytes)


def step(ctrl, clock, first, second):
    """Measures one depth: two counted waves (the smaller judges)."""
    wave(ctrl, clock, first)
    wave(ctrl, clock, second)


def grown(ctrl, clock, first, second):
    """Like step, after a growth: the first wave at a new depth is dropped."""
    wave(ctrl, clock, 1.0)  # any figure: it is discarded
    step(ctrl, clock, first, second)


@pytest.fixture
def clock():
    return FakeClock(100.0)


# --- construction ---------------------------------------------------------

@pytest.mark.parametrize(
    "floor, cap, want_floor, want_cap, frozen",
    [
        (0, 0, 1, 1, True),
        (-5, -1, 1, 1, True),
        (8, 4, 8, 8, True),
        (4, 4, 4, 4, True),
        (4, 16, 4, 16, False),
        (2.9, 5, 2, 5, False),
        (-2.9, 3.99, 1, 3, False),
        (True, 3, 1, 3, False),
        (Fraction(7, 2), Decimal("5.9"), 3, 5, False),
        (np.int64(2), np.float64(6.5), 2, 6, False),
        (10**30, 10**31, 10**30, 10**31, False),
    ],
)
def test_construction_converts_and_clamps(floor, cap, want_floor, want_cap, frozen):
    c = DepthController(floor, cap)
    assert (c.floor, c.cap) == (want_floor, want_cap)
    assert type(c.floor) is int and type(c.cap) is int
    assert c._frozen is frozen
    assert c.target() == want_floor and type(c.target()) is int
    assert c.trajectory == [want_floor]


@pytest.mark.parametrize(
    "kwargs, argname, got",
    [
        ({"floor": "4", "cap": 8}, "floor", "str"),
        ({"floor": 4, "cap": None}, "cap", "NoneType"),
        ({"floor": b"4", "cap": 8}, "floor", "bytes"),
        ({"floor": [4], "cap": "8"}, "floor", "list"),
    ],
)
def test_construction_refuses_non_numbers(kwargs, argname, got):
    with pytest.raises(TypeError) as exc:
        DepthController(**kwargs)
    assert str(exc.value) == f"Argument '{argname}' has incorrect type (expected int, got {got})"


def test_construction_numbers_that_int_refuses_raise_its_error():
    with pytest.raises(ValueError):
        DepthController(float("nan"), 4)
    with pytest.raises(TypeError):
        DepthController(4, 1j)


def test_clock_is_keyword_only_and_defaults_to_monotonic(clock):
    assert DepthController(1, 2)._clock is time.monotonic
    assert DepthController(1, 2, clock=0)._clock is time.monotonic  # false: default
    assert DepthController(floor=1, cap=2, clock=clock)._clock is clock
    with pytest.raises(TypeError):
        DepthController(1, 2, clock)


def test_is_a_plain_class_with_its_fields_in_the_instance_dict(clock):
    assert DepthController.__bases__ == (object,)
    assert DepthController.__module__ == "kestrin._proact"
    c = DepthController(4, 16, clock=clock)
    assert list(vars(c)) == [
        "floor", "cap", "_clock", "_target", "_frozen", "_ref_goodput", "_best_target",
        "_wave_t0", "_wave_bytes", "_wave_parts", "_discard_next", "_samples", "trajectory",
    ]
    assert (proact._MIN_WAVE_PARTS, proact._SAMPLES_PER_DEPTH, proact._EPS, proact._GROW) == (
        4, 2, 0.05, 1.5)


def test_pickles_through_its_dict_mid_measurement():
    c = DepthController(4, 16)
    for _ in range(3):
        c.record(PART)
    d = pickle.loads(pickle.dumps(c))
    assert type(d) is DepthController
    assert vars(d) == vars(c)


# --- waves -----------------------------------------------------------------

def test_wave_time_starts_at_its_first_finished_part(clock):
    c = DepthController(4, 16, clock=clock)
    for t in (10, 11, 12):
        clock.now = t
        c.record(PART)
        assert c._samples == []
    assert (c._wave_t0, c._wave_bytes, c._wave_parts) == (10, 300, 3)
    clock.now = 13
    c.record(PART)
    assert c._samples == [400 / 3]
    assert (c._wave_t0, c._wave_bytes, c._wave_parts) == (None, 0, 0)


def test_wave_finishing_at_one_instant_uses_a_microsecond(clock):
    c = DepthController(4, 16, clock=clock)
    for _ in range(4):
        c.record(PART)
    assert c._samples == [400 / 1e-6]


def test_negative_count_adds_no_bytes_but_counts_as_a_part(clock):
    c = DepthController(4, 16, clock=clock)
    for n in (PART, -50, PART):
        c.record(n)
    assert (c._wave_bytes, c._wave_parts) == (200, 3)
    clock.now += 1
    c.record(2.7)  # converted like floor
    assert c._samples == [202.0]


@pytest.mark.parametrize("floor, parts", [(1, 4), (3, 4), (4, 4), (6, 6), (9, 9)])
def test_wave_size_is_the_depth_but_at_least_four(clock, floor, parts):
    c = DepthController(floor, 100, clock=clock)
    for _ in range(parts - 1):
        c.record(PART)
    assert c._samples == []
    c.record(PART)
    assert len(c._samples) == 1


def test_record_refuses_non_numbers_without_changing_anything(clock):
    c = DepthController(4, 16, clock=clock)
    c.record(PART)
    before = dict(vars(c))
    with pytest.raises(TypeError, match=r"^Argument 'nbytes' has incorrect type \(expected int, got str\)$"):
        c.record("100")
    assert vars(c) == before


def test_failing_clock_propagates_before_any_field_changes():
    class Boom(Exception):
        pass

    ticks = iter([1.0])

    def clock():
        try:
            return next(ticks)
        except StopIteration:
            raise Boom from None

    c = DepthController(4, 16, clock=clock)
    c.record(PART)
    before = {k: (list(v) if isinstance(v, list) else v) for k, v in vars(c).items()}
    with pytest.raises(Boom):
        c.record(PART)
    assert vars(c) == before


# --- trajectories ----------------------------------------------------------

def test_growth_runs_through_the_steps_then_returns_to_the_best_depth(clock):
    c = DepthController(1, 1000, clock=clock)
    depths = [1, 2, 3, 4, 6, 9, 13, 19, 28]
    rate = 1000.0
    step(c, clock, rate, rate * 2)
    for depth in depths[1:-1]:
        assert c.target() == depth and not c._frozen
        rate *= 1.2
        grown(c, clock, rate * 3, rate)  # the smaller wave is the measurement
    assert c.trajectory == depths and c.target() == 28
    grown(c, clock, rate * 1.04, rate * 2)
    assert c.trajectory == depths + [19]
    assert c.target() == 19 and c._frozen


def test_depth_reverts_and_freezes_at_first_step_without_gain(clock):
    c = DepthController(4, 16, clock=clock)
    step(c, clock, 100, 150)
    assert c.trajectory == [4, 6] and c._ref_goodput == 100.0 and c._best_target == 4
    grown(c, clock, 120, 130)
    assert c.trajectory == [4, 6, 9] and c._ref_goodput == 120.0
    grown(c, clock, 124, 200)
    assert c.trajectory == [4, 6, 9, 6]
    assert c.target() == 6 and c._frozen

    reads = clock.reads
    for _ in range(50):
        c.record(PART)
    assert clock.reads == reads
    assert c.target() == 6 and c.trajectory == [4, 6, 9, 6] and c._wave_parts == 0


def test_wave_after_a_step_is_dropped_and_older_samples_do_not_carry_over(clock):
    c = DepthController(4, 16, clock=clock)
    step(c, clock, 100, 100)
    assert c._discard_next and c._samples == []
    wave(c, clock, 0.001)  # would freeze the depth if it counted
    assert not c._discard_next and c._samples == []
    step(c, clock, 110, 110)
    assert c.trajectory == [4, 6, 9] and not c._frozen


def test_gain_of_exactly_the_threshold_counts(clock):
    c = DepthController(4, 16, clock=clock)
    step(c, clock, 100, 100)
    c._observe(105)
    assert c.trajectory == [4, 6, 9] and c._ref_goodput == 105.0
    assert type(c._ref_goodput) is float


@pytest.mark.parametrize("second, trajectory, target", [(200, [4, 6, 6], 6), (104, [4, 6, 4], 4)])
def test_cap_reached_after_one_step(clock, second, trajectory, target):
    c = DepthController(4, 6, clock=clock)
    step(c, clock, 100, 100)
    assert c.target() == 6
    grown(c, clock, second, second)
    assert c.trajectory == trajectory and c.target() == target and c._frozen


def test_step_is_clamped_to_the_cap(clock):
    c = DepthController(9, 10, clock=clock)
    step(c, clock, 100, 100)
    assert c.target() == 10 and c.trajectory == [9, 10]


def test_frozen_from_construction_ignores_every_part(clock):
    c = DepthController(0, 0, clock=clock)
    before = dict(vars(c))
    for _ in range(20):
        c.record(PART)
    assert clock.reads == 0 and vars(c) == before and c.target() == 1


def test_observe_refuses_non_numbers(clock):
    c = DepthController(4, 16, clock=clock)
    with pytest.raises(TypeError):
        c._observe("105")
    assert c._ref_goodput is None and c.trajectory == [4]


# --- late binding -----------------------------------------------------------

def test_peer_methods_and_tuning_are_looked_up_at_each_use(clock, monkeypatch):
    c = DepthController(4, 16, clock=clock)
    seen = []
    c._observe = seen.append  # a patched method on the instance wins
    monkeypatch.setattr(proact, "_SAMPLES_PER_DEPTH", 1)
    wave(c, clock, 100)
    assert seen == [100.0]
