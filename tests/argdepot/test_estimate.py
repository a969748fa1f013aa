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


# ---------------------------------------------------------------------------
# The interpreter size of an object, against sys.getsizeof itself: the
# __sizeof__ looked up on the type, the collector's header, the words kept
# before an object for its dict and weak references, and none of that for a
# built-in class.
# ---------------------------------------------------------------------------


class Plain:
    pass


class WithAttrs:
    def __init__(self):
        for i in range(40):
            setattr(self, f"a{i}", i)


def with_dict():
    p = Plain()
    p.__dict__["x"] = 1
    return p


class Slotted:
    __slots__ = ("a", "b")


class SlottedWeak:
    __slots__ = ("a", "__weakref__")


class IntSub(int):
    pass


class ListSub(list):
    pass


class TupleSub(tuple):
    pass


class Meta(type):
    pass


class WithMeta(metaclass=Meta):
    pass


def sized(value, kind=lambda f: f):
    """An instance of a fresh class whose __sizeof__ is `kind` of a function
    giving `value` (or raising it when it is an exception)."""

    def __sizeof__(*_):
        if isinstance(value, BaseException):
            raise value
        return value

    return type("Sized", (), {"__sizeof__": kind(__sizeof__)})()


def shadowed():
    p = Plain()
    p.__sizeof__ = lambda: 10**6
    return p


def generator():
    yield 1


SIZE_CASES = {
    "int": 7, "bigint": 10**40, "bool": True, "none": None, "complex": 2j, "empty_list": [], "list": [1, 2, 3],
    "tuple": (1, 2), "dict": {"a": 1}, "set": {1, 2}, "frozenset": frozenset({1}), "object": object(),
    "plain": Plain(), "plain_dict_taken": with_dict(), "many_attrs": WithAttrs(), "slotted": Slotted(),
    "slotted_weakref": SlottedWeak(), "int_subclass": IntSub(5), "list_subclass": ListSub([1, 2]),
    "tuple_subclass": TupleSub((1,)), "builtin_class": int, "type": type, "object_class": object,
    "user_class": Plain, "metaclass_instance": WithMeta, "function": sized, "lambda": lambda: 0, "builtin": len,
    "module": sys, "range": range(10), "slice": slice(1, 2), "exception": ValueError("x"), "iterator": iter([]),
    "generator": generator(), "bound_method": Plain().__init__, "own_size": sized(100), "bool_size": sized(True),
    "huge_size": sized(sys.maxsize), "staticmethod_size": sized(5, staticmethod),
    "classmethod_size": sized(6, classmethod), "instance_attr_ignored": shadowed(),
    "negative_size": sized(-1), "text_size": sized("x"), "float_size": sized(3.5), "overflow_size": sized(2**64),
    "raising_size": sized(RuntimeError("no size")), "none_size": sized(None, lambda f: None),
}


@pytest.mark.parametrize("obj", SIZE_CASES.values(), ids=SIZE_CASES.keys())
def test_interpreter_size_is_sys_getsizeof(obj):
    try:
        expected = sys.getsizeof(obj)
    except Exception as e:
        with pytest.raises(type(e)) as raised:
            ad._shallow_size(obj)
        assert str(raised.value) == str(e)
        assert ad.estimate_arg_size(obj) == 0
    else:
        assert ad._shallow_size(obj) == expected
        assert ad.estimate_arg_size(obj) == py_estimate(obj)
        assert ad.estimate_arg_size([obj]) == sys.getsizeof([obj]) + expected
