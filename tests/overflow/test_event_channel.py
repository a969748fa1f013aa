"""A call's events reach the caller on a channel of their own.

What an offloaded call prints, logs and warns is shown here as it happens,
without anything of the caller's process being swapped for it: a stream that
another thread redirects meanwhile gets the call's text as it would without
`overflow()`. Each program is run without `overflow()` and with it, outputs
compared (the helpers of test_offload_context: every call reports where it
ran). Also here: the stand-in client's event channel itself, and calls made
under torch.compile, which must meet the function and nothing of kestrin's.
"""

import os
import subprocess
import sys
import textwrap
import threading

import pytest

from tests.conftest import program_environ

from .test_offload_context import NOISE, _program

# Put in front of a program: under NO_CHANNEL, the monitor's client has the
# operations every client has and no event channel.
NO_CHANNEL = """\
import os as _nc_os
if _nc_os.environ.get("NO_CHANNEL") and _nc_os.environ.get("OVF"):
    import kestrin.client as _kc
    import kestrin.overflow as _ko

    class _Plain:
        def __init__(self):
            self._c = _kc.Orrisk(_internal=True, progress=False)

        def __enter__(self):
            self._c.__enter__()
            return self

        def __exit__(self, *exc):
            return self._c.__exit__(*exc)

        def run(self, *args, **kwargs):
            return self._c.run(*args, **kwargs)

        def _detect_local_packages(self, func, src):
            return self._c._detect_local_packages(func, src)

    _ko._active_monitor._orrisk_factory = _Plain
"""


def _run(tmp_path, source, policy, client="channel", raw=False):
    prog = tmp_path / "prog.py"
    prog.write_text(_program(NO_CHANNEL + textwrap.dedent(source)))
    env = program_environ("KESTRIN_", "OVF", "NO_CHANNEL")
    if policy:
        env["OVF"] = policy
    if client == "no channel":
        env["NO_CHANNEL"] = "1"
    p = subprocess.run([sys.executable, str(prog)], cwd=tmp_path, env=env, capture_output=True, timeout=240)
    # raw: lines as written, carriage returns kept (a progress bar's redraws).
    split = (lambda text: text.split("\n")) if raw else str.splitlines
    keep = lambda data: [line for line in split(data.decode("utf-8", "replace")) if not NOISE.search(line)]
    out = keep(p.stdout)
    places = [line for line in out if line.startswith("@ ")]
    return p.returncode, [line for line in out if not line.startswith("@ ")], keep(p.stderr), places


def check_same(tmp_path, source, policy, client="channel", raw=False):
    base = _run(tmp_path, source, "", raw=raw)
    assert base[0] == 0 and set(base[3]) == {"@ local"}, base
    got = _run(tmp_path, source, policy, client, raw)
    assert got[:3] == base[:3], (policy, client, got, base)
    assert set(got[3]) == {"@ remote"}, (policy, client, got)
    assert not any("kestrin-event" in line for line in got[1] + got[2]), got
    return base


# ---------------------------------------------------------------------------
# Another thread redirects sys.stderr while the call is out
# ---------------------------------------------------------------------------

# The side thread redirects sys.stderr once the call has begun (it sees the
# call's first line) and keeps the redirect until the call has returned: the
# call's text to stderr and its warning are made meanwhile, so the redirect
# gets both, as without overflow().
REDIRECTED = """
import contextlib, io, logging, os, sys, threading, time, warnings
import numpy as np

begun = threading.Event()
done = threading.Event()


class Watch:
    def __init__(self, out):
        self.out = out

    def write(self, s):
        if "begun" in s:
            begun.set()
        return self.out.write(s)

    def flush(self):
        self.out.flush()

    def __getattr__(self, name):
        return getattr(self.out, name)


def side():
    begun.wait()
    buf = io.StringIO()
    with contextlib.redirect_stderr(buf):
        done.wait()
    print("captured:", repr(buf.getvalue()))


def simulate(n):
    print("begun", flush=True)
    time.sleep(1.5)
    print("to stderr", int(np.int64(n)), file=sys.stderr, flush=True)
    warnings.warn("careful")
    logging.getLogger("sim").warning("record %d", n)
    print("to stdout", flush=True)
    return os.getpid()


sys.stdout = Watch(sys.stdout)
logging.basicConfig(format="%(name)s %(message)s")
t = threading.Thread(target=side)
t.start()
pid = simulate(3)
done.set()
t.join()
where(pid)
print("after", file=sys.stderr)
"""


@pytest.mark.parametrize("policy", ["always", "auto"])
def test_a_redirect_made_by_another_thread_gets_the_calls_text(tmp_path, policy):
    base = check_same(tmp_path, REDIRECTED, policy)
    captured = [line for line in base[1] if line.startswith("captured:")]
    # The redirect got the text, the warning and the handler's record (the
    # handler writes to the stream it was made with), as the program shows.
    assert len(captured) == 1 and "to stderr 3" in captured[0] and "careful" in captured[0], base
    assert "record 3" not in captured[0] and "sim record 3" in base[2], base


# ---------------------------------------------------------------------------
# With or without the client's event channel, nothing is swapped
# ---------------------------------------------------------------------------

# A side thread watches sys.stdout and sys.stderr for the whole call; the
# call's text, records and warnings are shown in order.
SHOWN = """
import logging, os, sys, threading, time, warnings
import numpy as np

log = logging.getLogger("train")
done = threading.Event()
streams = (sys.stdout, sys.stderr)
swapped = []


def watch():
    while not done.is_set():
        if (sys.stdout, sys.stderr) != streams:
            swapped.append(1)
        time.sleep(0.005)


def simulate(n):
    time.sleep(0.5)
    for i in range(int(np.int64(n))):
        print("step", i)
        print("err", i, file=sys.stderr)
        log.warning("record %d", i)
        warnings.warn("step %d" % i)
    return os.getpid()


handler = logging.StreamHandler(sys.stdout)
handler.setFormatter(logging.Formatter("[%(levelname)s] %(message)s"))
log.addHandler(handler)
t = threading.Thread(target=watch)
t.start()
where(simulate(3))
done.set()
t.join()
print("swapped", bool(swapped))
"""


@pytest.mark.parametrize("client", ["channel", "no channel"])
def test_no_stream_is_swapped_while_a_call_is_out(tmp_path, client):
    base = check_same(tmp_path, SHOWN, "always", client)
    assert base[1][-1] == "swapped False", base


# ---------------------------------------------------------------------------
# The stand-in client's event channel
# ---------------------------------------------------------------------------


def _sends(n):
    import sys as _sys

    send = _sys.modules["_orrisk_events"].send
    for i in range(n):
        print("text", i, file=_sys.stderr, flush=True)
        send(b"m%d" % i + b"x" * (i * 40000))
    return n


def test_the_stand_in_client_hands_each_message_to_the_runs_callback(capfd):
    from kestrin.client import Orrisk

    got, threads = [], set()

    def take(message):
        got.append(message)
        threads.add(threading.get_ident())

    with Orrisk(_internal=True, progress=False) as client:
        with client.events(take):
            assert client.run(_sends, 5) == 5
        # Messages larger than the pipe arrive whole and in order, on the
        # thread inside run, apart from the call's standard error.
        assert [m[:2] for m in got] == [b"m0", b"m1", b"m2", b"m3", b"m4"], [m[:4] for m in got]
        assert [len(m) for m in got] == [2 + i * 40000 for i in range(5)]
        assert threads == {threading.get_ident()}
        # A run made outside drops its call's messages.
        assert client.run(_sends, 2) == 2
        assert len(got) == 5
    err = capfd.readouterr().err
    assert err.splitlines() == ["text %d" % i for i in range(5)] + ["text 0", "text 1"], err


# ---------------------------------------------------------------------------
# torch.compile meets the function, not kestrin
# ---------------------------------------------------------------------------

COMPILED = """
import os
import torch
import torch._dynamo

def compute_loss(x, w):
    return torch.mean(torch.relu(x @ w) ** 2)

def compute_total(x, w):
    return float(torch.sum(x @ w)), os.getpid()

x = torch.ones(8, 4)
w = torch.full((4, 3), 0.5)
compiled = torch.compile(compute_loss, backend="eager")
for _ in range(3):
    print(float(compiled(x, w)))
print("graphs", torch._dynamo.utils.counters["stats"]["unique_graphs"])
total, pid = compute_total(x, w)
where(pid)
print(total)
"""


@pytest.mark.parametrize("policy", ["always", "auto"])
def test_torch_compile_of_a_wrapped_function_compiles_it(tmp_path, policy):
    pytest.importorskip("torch")
    base = check_same(tmp_path, COMPILED, policy)
    assert "graphs 1" in base[1] and base[2] == [], base


# ---------------------------------------------------------------------------
# The libraries' settings travel as what differs from a fresh process's
# ---------------------------------------------------------------------------

# The bytes of one offloaded call, before and after the program loads
# matplotlib, pandas and scikit-learn and changes a few of their settings;
# the generators those libraries load are loaded before the first.
PAYLOAD = """
import os, random
import numpy as np
import numpy.random
import kestrin.client as kc

sent = []
call = kc._Worker.call

def counting(self, payload, timeout):
    sent.append(len(payload))
    return call(self, payload, timeout)

kc._Worker.call = counting

def simulate(x):
    return os.getpid(), float(np.sum(x))

where(simulate(np.ones(3))[0])
where(simulate(np.ones(3))[0])
alone = sent[-1] if sent else 0
import matplotlib, pandas as pd, sklearn
matplotlib.rcParams["lines.linewidth"] = 2.5
pd.set_option("display.precision", 3)
sklearn.set_config(print_changed_only=False)
where(simulate(np.ones(3))[0])
with_libraries = sent[-1] if sent else 0

def simulate_seen(x):
    return os.getpid(), matplotlib.rcParams["lines.linewidth"], pd.get_option("display.precision"), \
        sklearn.get_config()["print_changed_only"], float(np.sum(x))

pid, *seen = simulate_seen(np.ones(3))
where(pid)
print(seen)
print("settings cost at most 1 KB:", with_libraries - alone <= 1024 or with_libraries - alone)
"""


def test_only_the_settings_that_differ_travel(tmp_path):
    for name in ("matplotlib", "pandas", "sklearn"):
        pytest.importorskip(name)
    base = check_same(tmp_path, PAYLOAD, "always")
    assert base[1] == ["[2.5, 3, False, 3.0]", "settings cost at most 1 KB: True"], base


# Where the call runs, the process is not in the state the caller takes for
# a fresh one's: its configuration file is another (the program points its
# later processes at one), or something other than a call left it changed.
# The call sees the caller's settings all the same.
ELSEWHERE = """
import os
import matplotlib
import numpy as np

os.makedirs("elsewhere", exist_ok=True)
with open("elsewhere/matplotlibrc", "w") as f:
    f.write("lines.linewidth: 7\\naxes.titlesize: 20\\n")
os.environ["MATPLOTLIBRC"] = os.path.abspath("elsewhere/matplotlibrc")
matplotlib.rcParams["lines.markersize"] = 9.0

def simulate(x):
    rc = matplotlib.rcParams
    return os.getpid(), rc["lines.linewidth"], rc["axes.titlesize"], rc["lines.markersize"], float(np.sum(x))

if os.environ.get("OVF") and os.environ.get("SPOIL"):
    def spoil():
        import matplotlib
        matplotlib.rcParams["axes.titlesize"] = 30.0
        matplotlib.rcParams["lines.markersize"] = 2.0

    del os.environ["MATPLOTLIBRC"]
    import kestrin.overflow as ko
    ko._active_monitor._get_orrisk().run(spoil)
for _ in range(2):
    pid, *seen = simulate(np.ones(2))
    where(pid)
    print(seen)
"""


@pytest.mark.parametrize("spoiled", [False, True], ids=["other configuration file", "changed by another run"])
def test_a_process_not_fresh_as_the_callers_still_gets_the_callers_settings(tmp_path, monkeypatch, spoiled):
    pytest.importorskip("matplotlib")
    monkeypatch.setenv("MPLBACKEND", "Agg")
    if spoiled:
        monkeypatch.setenv("SPOIL", "1")
    base = check_same(tmp_path, ELSEWHERE, "always")
    assert base[1] == ["[1.5, 'large', 9.0, 2.0]"] * 2, base


# ---------------------------------------------------------------------------
# The streams a call sees answer as the caller's do
# ---------------------------------------------------------------------------

# `BODY` runs inside the offloaded call; `AFTER` here once it returned.
STREAMS = """
import contextlib, faulthandler, io, os, sys
import numpy as np


def simulate(n):
    print("begun", int(np.int64(n)))
BODY
    print("ended", flush=True)
    return os.getpid()


SETUP
pid = simulate(3)
AFTER
where(pid)
"""

STREAM_CASES = {
    "bytes to stdout and stderr": (
        "", """
    sys.stdout.flush()
    sys.stdout.buffer.write(b"raw \\xc3\\xa9 bytes\\n")
    sys.stdout.buffer.flush()
    sys.stderr.buffer.write(b"raw err\\n")
    sys.stderr.flush()
    print("text after")""", ""),
    "what the streams say of themselves": (
        "", """
    for s in (sys.stdout, sys.stderr):
        print(s.encoding, s.errors, s.isatty(), s.line_buffering, s.write_through, hasattr(s, "buffer"))""", ""),
    "reconfigure reaches the caller's stream": (
        "", """
    sys.stdout.reconfigure(line_buffering=True)
    print("inside", sys.stdout.line_buffering)""",
        "print('after', sys.stdout.line_buffering)"),
    "faulthandler gets a descriptor": (
        "", """
    faulthandler.enable()
    print("enabled", faulthandler.is_enabled())
    faulthandler.disable()""", ""),
    "a caller's stream without bytes under it": (
        "buf = io.StringIO()\ncm = contextlib.redirect_stdout(buf)\ncm.__enter__()", """
    print("has buffer", hasattr(sys.stdout, "buffer"), hasattr(sys.stdout, "reconfigure"))
    try:
        sys.stdout.fileno()
    except io.UnsupportedOperation as exc:
        print("fileno", type(exc).__name__)""",
        "cm.__exit__(None, None, None)\nprint('captured', repr(buf.getvalue()))"),
}


@pytest.mark.parametrize("case", list(STREAM_CASES))
def test_the_calls_streams_answer_as_the_callers(tmp_path, case):
    setup, body, after = STREAM_CASES[case]
    source = STREAMS.replace("SETUP", setup).replace("BODY", body).replace("AFTER", after)
    check_same(tmp_path, source, "always")


# ---------------------------------------------------------------------------
# Log records of a call inside a progress bar
# ---------------------------------------------------------------------------

# tqdm's redirect puts its own handler in place of the console's: a record is
# written on a line of its own, the bar cleared before and drawn again after,
# as without overflow(), whether the call or its caller holds the bar and the
# redirect, or the caller the redirect and the call the bar (the caller's
# handler clears the bars of its process, and the call's are where it runs).
# A handler of the caller's that is no console (here one into a buffer) keeps
# getting the records.
TQDM_LOGGING = """
import contextlib, io, logging, os, sys
import numpy as np
from tqdm import tqdm
from tqdm.contrib.logging import logging_redirect_tqdm

logging.basicConfig(FORMAT)
kept = io.StringIO()
logging.getLogger("prog").addHandler(logging.StreamHandler(kept))
log = logging.getLogger("prog")


def bar(n):
    return tqdm(range(n), ascii=True, bar_format="{n_fmt}/{total_fmt}", mininterval=0, miniters=1)


def simulate(i):
    log.warning("LOG in bar %d", int(np.int64(i)))
    return os.getpid()


def simulate_steps(n, redirect):
    with logging_redirect_tqdm() if redirect else contextlib.nullcontext():
        for i in bar(n):
            log.warning("LOG in bar %d", int(np.int64(i)))
    return os.getpid()


if SHAPE == "bar in the caller":
    with logging_redirect_tqdm():
        for i in bar(3):
            pid = simulate(i)
elif SHAPE == "bar in the call":
    pid = simulate_steps(3, True)
else:
    with logging_redirect_tqdm():
        pid = simulate_steps(3, False)
where(pid)
print("kept", repr(kept.getvalue()))
"""


@pytest.mark.parametrize("shape", ["bar in the call", "bar in the caller", "redirect in the caller, bar in the call"])
@pytest.mark.parametrize("fmt", ["", 'format="%(levelname)s %(name)s: %(message)s"'])
def test_a_calls_records_inside_a_progress_bar_go_through_its_handler(tmp_path, shape, fmt):
    pytest.importorskip("tqdm")
    source = TQDM_LOGGING.replace("SHAPE", repr(shape)).replace("FORMAT", fmt)
    check_same(tmp_path, source, "always", raw=True)


# ---------------------------------------------------------------------------
# The caller's handlers stand in again, call after call
# ---------------------------------------------------------------------------

# Several loggers with handlers of their own (as torch gives dozens of its
# loggers), each call logging through each: the stand-ins one call used
# serve the next, and each record still goes where the caller's handler
# sends it, formatted as it formats, at its level.
MANY_HANDLERS = """
import logging, os, sys
import numpy as np

for i, (stream, level) in enumerate([(sys.stdout, logging.INFO), (sys.stderr, logging.WARNING),
                                     (sys.stdout, logging.DEBUG)]):
    h = logging.StreamHandler(stream)
    h.setLevel(level)
    h.setFormatter(logging.Formatter("%(name)s/%(levelname)s: %(message)s [" + str(i) + "]"))
    lg = logging.getLogger("lib.part%d" % i)
    lg.addHandler(h)
    lg.setLevel(logging.DEBUG)
    lg.propagate = False


def simulate(n):
    for i in range(3):
        lg = logging.getLogger("lib.part%d" % i)
        lg.debug("debug %d", n)
        lg.info("info %d", n)
        lg.warning("warning %d", n)
    print(float(np.ones(2).sum()) + n, flush=True)
    return os.getpid()


# Three calls: past that a loop's calls stay here.
for n in range(3):
    where(simulate(n))
"""


@pytest.mark.parametrize("policy", ["always", "auto"])
def test_the_callers_handlers_stand_in_again_at_every_call(tmp_path, policy):
    check_same(tmp_path, MANY_HANDLERS, policy)
