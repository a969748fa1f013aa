"""The Python that the modules carry as source lives in real files, installed
inside the package: what a module compiled names the installed file (a
library's, wherever the package lies), so its tracebacks and `inspect` show
it and a coverage report of the program leaves it out."""

import inspect
import os

import pytest

import kestrin.argdepot as ad
import kestrin.overflow as ov

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.mark.parametrize("get, path", [
    (lambda: ov._capture_shim(), "src/overflow/analysis/shims.py"),
    (lambda: ov._sanitize_call_shim(), "src/overflow/analysis/shims.py"),
    (lambda: ov._identity, "src/overflow/analysis/shims.py"),
    (lambda: ov._pynvml, "src/overflow/loadgate/pynvml_loader.py"),
    (lambda: ov._reduce_gpu_pressure, "src/overflow/loadgate/gpu_reduce.py"),
    (lambda: ov._LoadGate._refresh_children, "src/overflow/loadgate/sampling.py"),
    (lambda: ad._stream_bytes, "src/argdepot/stream.py"),
    (lambda: ov._context_in, "src/overflow/analysis/envelope/core.py"),
    (lambda: ov._context_in.__globals__["_ambient_read"], "src/overflow/analysis/envelope/ambient.py"),
    (lambda: ov._context_open, "src/overflow/analysis/envelope/events.py"),
    (lambda: ov._outer_in, "src/overflow/analysis/envelope/reach.py"),
    (lambda: ov._context_in.__globals__["_observe_begin"], "src/overflow/analysis/envelope/observe.py"),
    (lambda: ov._travelled.map, "src/overflow/analysis/shims.py"),
    (lambda: ov._context_in.__globals__["_lasting_hook"], "src/overflow/analysis/envelope/lasting.py"),
    (lambda: ov._program_acts, "src/overflow/analysis/envelope/actors.py"),
])
def test_carried_python_names_its_file(get, path):
    fn = get()
    filename = fn.__code__.co_filename
    installed = os.path.join(os.path.dirname(os.path.abspath(ad.__file__)), "_embedded", path[len("src/"):])
    assert filename == installed
    assert open(filename).read() == open(os.path.join(HERE, path)).read()
    assert inspect.getsource(fn) in open(filename).read()
