"""Counting hook that bench/count_calls.py puts on PYTHONPATH.

With KESTRIN_COUNT_CALLS_OUT set, it watches the offload monitor of every
process that imports kestrin.overflow (the program's, and any process a
call runs in) and appends one JSON line per event to that file:

    decide    every decision of a wrapped call: its action and reason
    send      one `_cloud_execute` (a call decided to go): whether it was
              announced as going out, and whether it came back or raised
    warning   a warning of the `kestrin.overflow` logger

The monitor's dispatcher calls these methods through the instance when
they are not its own, so wrapping them on the class sees every call; each
wrapper hands its arguments on unchanged. With KESTRIN_COUNT_CALLS_VERBOSE
set, the monitor also prints its departure line, as overflow(verbose=True).
"""

import os
import sys


def _load():
    import importlib.util

    here = os.path.dirname(os.path.abspath(__file__))
    source = os.path.join(here, "_hook.py")
    where = source
    found = importlib.util.find_spec("kestrin")
    if found is not None and found.origin:
        where = os.path.join(os.path.dirname(found.origin), "_count_calls_hook.py")
    with open(source) as fh:
        code = compile(fh.read(), where, "exec")
    ns = {"__name__": "kestrin._count_calls_hook", "__file__": where}
    exec(code, ns)
    ns["_install"]()


if os.environ.get("KESTRIN_COUNT_CALLS_OUT"):
    _load()


def _chain():
    # Another sitecustomize further along the path still runs.
    import importlib.util

    here = os.path.dirname(os.path.abspath(__file__))
    for entry in sys.path:
        if os.path.abspath(entry or ".") == here:
            continue
        candidate = os.path.join(entry or ".", "sitecustomize.py")
        if os.path.isfile(candidate):
            spec = importlib.util.spec_from_file_location("_next_sitecustomize", candidate)
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
            return


_chain()
