"""estimate_arg_size: the size rules, against the plain Python statement of them."""

import collections
import sys

import numpy as np
import pytest

import kestrin.argdepot as ad

from .size_rules import py_estimate


class Usage:
    def __init__(self, value):
        self.value = value

    def memory_usage(self, deep=False):
        assert deep is True
        return self.value


class Summed:
    def sum(self):
        return 41.9


class RaisingSize:
    def __sizeof__(self):
        raise RuntimeError("no size")


class NBytesMethod:
    def nbytes(self):
        return 3


class BadAttr:
    @property
    def nbytes(self):
        raise ValueError("boom")


class FileLike:
    _data = b"12345"
    _filename = "f"
    nbytes = 999


Point = collections.namedtuple("Point", "x y")
big = 2 ** 70


class Huge:
    nbytes = big


CASES = [
    b"x" * 100, bytearray(100), "é" * 10, 1.5, 7, 10 ** 40, True, None, [b"a" * 1000, b"b" * 1000],
    [[b"a" * 1000, b"b" * 1000]], {"a": b"abc"}, collections.OrderedDict(a=b"abc", b=[1]), Point(b"ab", "cd"),
    {1, 2, 3}, np.zeros(1000), [np.zeros(10), 2.0], Usage(12), Usage(Summed()), RaisingSize(), [RaisingSize()],
    NBytesMethod(), BadAttr(), FileLike(), ad._RemoteFile(b"hello", "h.txt"), ad._RemoteDir(b"z" * 5000, "d", 3),
    [ad._RemoteFile(b"hello" * 100, "h.txt")], (1.0,) * 50, {i: float(i) for i in range(50)}, Huge(), [Huge(), Huge()],
]


@pytest.mark.parametrize("obj", CASES, ids=lambda o: type(o).__name__)
def test_matches_the_rules(obj):
    got = ad.estimate_arg_size(obj)
    assert got == py_estimate(obj) and type(got) is int


def test_documented_values():
    assert ad.estimate_arg_size(obj=b"x" * 100) == 100
    assert ad.estimate_arg_size(ad._RemoteFile(b"12345", "f")) == 5
    rd = ad._RemoteDir(b"z" * 5000, "d", 3)
    assert ad.estimate_arg_size(rd) == sys.getsizeof(rd)
    assert ad.estimate_arg_size({"a": b"abc"}) == sys.getsizeof({"a": b"abc"}) + 4
    assert ad.estimate_arg_size(Usage(12.7)) == 12
    assert ad.estimate_arg_size(NBytesMethod()) == 0


def test_interrupts_propagate():
    class Stop:
        def __sizeof__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        ad.estimate_arg_size([Stop()])


def test_shallow_size_lets_errors_through():
    assert ad._shallow_size(b"abc") == 3 and ad._shallow_size(np.zeros(4)) == 32
    with pytest.raises(RuntimeError):
        ad._shallow_size(RaisingSize())


def test_call_errors():
    with pytest.raises(TypeError):
        ad.estimate_arg_size()
    with pytest.raises(TypeError):
        ad.estimate_arg_size(1, 2)
    with pytest.raises(TypeError):
        ad.estimate_arg_size(o=1)
