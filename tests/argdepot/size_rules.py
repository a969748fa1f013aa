"""The size rules of estimate_arg_size written as plain Python: the reference
the tests compare with and the baseline the bench times."""

import sys


def py_shallow(obj):
    if hasattr(obj, "nbytes"):
        return int(obj.nbytes)
    if isinstance(obj, (bytes, bytearray, str)):
        return len(obj)
    return sys.getsizeof(obj)


def py_estimate(obj):
    try:
        if hasattr(obj, "_data") and hasattr(obj, "_filename"):
            return len(obj._data)
        if hasattr(obj, "nbytes"):
            return int(obj.nbytes)
        if hasattr(obj, "memory_usage"):
            usage = obj.memory_usage(deep=True)
            return int(usage.sum()) if hasattr(usage, "sum") else int(usage)
        if isinstance(obj, (bytes, bytearray)):
            return len(obj)
        if isinstance(obj, str):
            return len(obj)
        if isinstance(obj, (list, tuple)):
            return sys.getsizeof(obj) + sum(py_shallow(x) for x in obj)
        if isinstance(obj, dict):
            return sys.getsizeof(obj) + sum(py_shallow(k) + py_shallow(v) for k, v in obj.items())
        return sys.getsizeof(obj)
    except Exception:
        return 0
