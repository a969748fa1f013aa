"""Local stand-in for the service client ``Orrisk``.

``kestrin.overflow`` offloads calls through ``Orrisk``: it builds one client
(``Orrisk(_internal=True, api_key=..., fast=..., api_url=..., progress=False)``),
enters it once as a context manager, calls ``run(fn, *args, **options)`` for
each offloaded call, asks ``_detect_local_packages(func, src)`` for package
requirements, may set ``_warm_session_id``, and at stop sets ``progress`` to
False and exits it.

This stand-in needs no service and no API key. ``run`` executes the call in a
separate worker process on this machine: the callable and its arguments are
serialised with cloudpickle, sent to the worker, called there, and the result
(or the exception) comes back the same way. While the call runs, what the
executing process writes to its standard output and error reaches this
process's current ``sys.stdout`` and ``sys.stderr`` as it is written, on the
thread inside ``run`` (as the service streams a remote run's output), and all
of it has been written there before ``run`` returns or raises.

Event channel. Apart from its output, a call can send messages to the
caller while it runs: where it runs, ``sys.modules["_orrisk_events"]`` is a
module whose ``send(data)`` sends bytes as one message, and a ``run`` made
inside ``with client.events(callback):`` on the same thread hands each
message to ``callback`` as it arrives (see ``Orrisk.events``). A client
without ``events`` has no such channel. An exception raised by the call
comes back as its own type when it can be pickled, else as ``RemoteError``.
A call that cannot be serialised raises ``SerializationError``.

Interrupts. ``deliver(exc, at)`` hands an exception that one of the
caller's signal handlers raised (a Ctrl-C, a time limit, an exit asked by
SIGTERM) to the call of this thread's ``run``: it is raised where the call
runs, in the thread running it, so that its cleanup code (``finally``,
context managers, ``except``) runs there; a call not sent yet gets it ``at``
seconds after it started there. A ``KeyboardInterrupt`` raised here while
``run`` waits is handed over the same way. The run then ends as it would
have here: a call that handles it returns as usual, and one that does not
raises it from ``run``. A second one while the same run is out stops the
run (``run`` raises ``RemoteError``). The worker runs in a session of its own, so the terminal's
Ctrl-C reaches it only this way, and it ends as soon as its caller is gone,
even in the middle of a call.

Run options. Keywords named like the service's run options (``gpu``,
``gpu_count``, ``cpu``, ``memory``, ``provider``, ``timeout``,
``python_version``, ``workspace``, ``spot``, ``pip_packages``) are taken out
of the call and recorded; they never reach the callable. ``timeout`` (seconds)
is honoured: a call still running then is killed and ``TimeoutError`` raised.
Every call is recorded in ``runs`` (see ``RunRecord``), and ``last_pid`` is
the pid of the worker that ran the latest call.

Large arguments. A client given an ``api_url`` keeps arguments whose
estimated size reaches the threshold out of the pickled call, as the service
client does: ``kestrin.argdepot.DataOffloader.offload_large_args`` stores
them in the service's data store and the call travels with a wrapper that
fetches and restores them in the worker. The data keys of a call are deleted
once it has returned (``RunRecord.data_keys`` lists them), any left over when
the client closes.

Test knobs (class attributes; set them on ``Orrisk`` or on one instance, for
example with ``monkeypatch.setattr(Orrisk, "fail_on", "run")``):

``KESTRIN_STANDIN_SCAN_DELAY``
    An environment variable: seconds the first package scan of a process
    waits before it scans, so that a test can act while a call waits for it.
``KESTRIN_STANDIN_EVENT_DELAY``
    An environment variable: seconds the thread running a call waits in
    the worker's own code after each message it sends on the event channel
    (its text, say), so that an interrupt forwarded then lands there.
``fail_on``
    ``None`` or a text naming stages, separated by commas: ``"init"`` (the
    constructor raises), ``"enter"`` (``__enter__`` raises) and ``"run"``
    (``run`` raises before anything is sent). The environment variable
    ``KESTRIN_STANDIN_FAIL`` adds stages the same way, so a program started
    in a subprocess can be made to fail too.
``fail_error``
    The exception raised at a failing stage: an exception class or instance,
    or ``None`` for ``RemoteError("stand-in failure at <stage>")``.
``tamper``
    ``None`` or a callable ``tamper(value) -> value`` applied to every value
    that comes back from the worker before ``run`` returns it (for a capture
    shim that is the triple of result, post-call arguments and keywords), so
    tests can hand back state that does not match the caller's objects.
``worker_sys_path``
    ``None`` (the worker gets this process's ``sys.path``) or a list of
    directories that becomes the worker's whole ``sys.path``; leaving a user
    directory out shows whether user functions travel by value.
``instances``
    A list to which every constructed client appends itself, or ``None``
    (the default) to keep no such record.
``data_threshold``
    The estimated size in bytes from which an argument goes through the data
    store, or ``None`` for the offloader's default (50 MiB).
``data_progress_factory``
    ``None`` or a callable ``(label, total_bytes) -> progress`` handed to the
    offloader, which shows the upload of each large argument; without it a
    client built with ``progress=True`` uses a tqdm bar when tqdm is installed.
"""

from __future__ import annotations

import codecs
import dataclasses
import fcntl
import functools
import json
import os
import pickle
import select
import struct
import subprocess
import sys
import threading
import time
from typing import Any, Callable, List, Optional

__all__ = ["Orrisk", "SerializationError", "RemoteError", "RunRecord", "RUN_OPTIONS"]

#: Keywords of ``run`` that are options of the service, never call arguments.
RUN_OPTIONS = frozenset(
    {"gpu", "gpu_count", "cpu", "memory", "provider", "timeout", "python_version", "workspace", "spot", "pip_packages"}
)

_HEADER = struct.Struct("<Q")


class SerializationError(Exception):
    """The call, or its result, cannot be serialised for the trip."""


class RemoteError(Exception):
    """A failure where the call ran that cannot travel back as itself."""


@dataclasses.dataclass
class RunRecord:
    """One call of ``Orrisk.run``."""

    name: str
    options: dict
    pid: Optional[int] = None
    ok: Optional[bool] = None
    #: Data keys under which large arguments of this call were stored.
    data_keys: List[str] = dataclasses.field(default_factory=list)


# The worker: reads length-prefixed cloudpickled (fn, args, kwargs) requests
# from one pipe and answers each with a cloudpickled ("ok", result) or
# ("error", exception, remote traceback text) on another: the pickle's
# length, the number of its out-of-band buffers (pickle protocol 5: an
# array's data) and each one's length and whether it is read-only, then the
# pickle and the buffers, so that the caller reads each buffer straight into
# the memory its object keeps instead of holding the whole reply and a copy
# of it.
# It ends when the request pipe closes, so it never outlives its client, or
# after answering a call that left it unfit for another (its reply is then
# marked "retired" and the client starts a new worker for the next call); a
# third pipe, which only its caller writes, carries interrupts for the call
# it runs, and its end (the caller gone, whatever way) ends a call still
# running.
_WORKER_SOURCE = r"""
import json, os, struct, sys, traceback
sys.path[:] = json.loads(sys.argv[1])
rfd, wfd, efd, cfd = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
import _thread, cloudpickle, pickle, signal, threading, types
HEADER = struct.Struct("<Q")
rf = os.fdopen(rfd, "rb")
wf = os.fdopen(wfd, "wb")

# The event channel: each message, length first, in one piece on its own
# pipe, whatever thread sends it.
events_lock = threading.Lock()

# A test knob: seconds the call's thread waits in this code after each
# message, so that an interrupt forwarded then lands here.
event_delay = float(os.environ.get("KESTRIN_STANDIN_EVENT_DELAY") or 0)

def send_event(data):
    data = HEADER.pack(len(data)) + bytes(data)
    with events_lock:
        view = memoryview(data)
        while view:
            view = view[os.write(efd, view):]
    if event_delay and threading.get_ident() == main_thread:
        time.sleep(event_delay)

def renew_events_lock():
    global events_lock
    events_lock = threading.Lock()

os.register_at_fork(after_in_child=renew_events_lock)
events = types.ModuleType("_orrisk_events")
events.send = send_event
sys.modules["_orrisk_events"] = events

# What the caller forwards (the exception one of its signal handlers raised
# while the call was out) is raised in the call only while one runs, `at`
# seconds after it started at the earliest; each comes numbered with the
# call it is for, so one that arrives as its call ends is dropped, not
# raised in this loop or in the next call.
running = False
running_lock = threading.Lock()
main_thread = threading.get_ident()
calls = 0            # the number of the call running or last run
started = 0.0        # when it started
queued = []          # (call number, exception, at) not raised yet
to_raise = []
import time


resending = False


def resend():
    # From a thread of its own, a moment later: sent from the handler, the
    # signal would run the handler again at once, inside itself (pthread_kill
    # runs the handlers due before it returns), in this same code again, and
    # so on without end; sent at once, it would come back as fast as it can
    # while this code waits in a write.
    global resending
    time.sleep(0.01)
    resending = False
    signal.pthread_kill(main_thread, signal.SIGINT)


def on_interrupt(signum, frame):
    global resending
    if frame is not None and frame.f_globals is globals():
        # In this process's own code (this loop as the call starts or ends,
        # a message of the call's being sent): it is raised once the call's
        # code runs, or dropped when the call is over.
        if running and to_raise and not resending:
            resending = True
            _thread.start_new_thread(resend, ())
        return
    if running and to_raise:
        exc = to_raise.pop(0)
        raise exc


signal.signal(signal.SIGINT, on_interrupt)


def due():
    # Raises what is due in the running call; the time of the next one
    # that is not, or None.
    now = time.monotonic()
    nxt = None
    with running_lock:
        if not running:
            return None
        for item in list(queued):
            number, exc, at = item
            if number < calls:
                queued.remove(item)
            elif number == calls:
                if started + at <= now:
                    queued.remove(item)
                    to_raise.append(exc)
                    signal.pthread_kill(main_thread, signal.SIGINT)
                else:
                    nxt = started + at if nxt is None else min(nxt, started + at)
    return nxt


wake = threading.Condition()


def deliverer():
    while True:
        with wake:
            nxt = due()
            wake.wait(None if nxt is None else max(0.0, nxt - time.monotonic()))


def control():
    cf = os.fdopen(cfd, "rb", buffering=0)
    while True:
        try:
            head = cf.read(HEADER.size)
            data = cf.read(HEADER.unpack(head)[0]) if len(head) == HEADER.size else b""
        except OSError:
            data = b""
        if not data:
            # The caller is gone: a call still running has nobody to answer.
            with running_lock:
                if running:
                    os._exit(1)
            return
        try:
            number, exc, at = pickle.loads(data)
        except BaseException:
            number, exc, at = calls, KeyboardInterrupt(), 0.0
        with running_lock:
            queued.append((number, exc, at))
        with wake:
            wake.notify()

threading.Thread(target=control, name="orrisk-control", daemon=True).start()
threading.Thread(target=deliverer, name="orrisk-deliver", daemon=True).start()

def read_frame():
    head = rf.read(HEADER.size)
    if len(head) < HEADER.size:
        return None
    (n,) = HEADER.unpack(head)
    data = rf.read(n)
    return data if len(data) == n else None

def dumps(reply):
    buffers = []
    data = cloudpickle.dumps(reply, protocol=5, buffer_callback=buffers.append)
    try:
        return data, [b.raw() for b in buffers]
    except BufferError:  # a buffer that is not contiguous goes in the pickle
        return cloudpickle.dumps(reply, protocol=5), []

def send(reply, retire=False):
    # A retiring worker's reply says so: its caller starts another.
    try:
        data, views = dumps(("retired", reply) if retire else reply)
    except BaseException as exc:
        if reply[0] == "ok":
            reply = ("unpicklable", "result of type %s cannot be serialised: %s" % (type(reply[1]).__name__, exc))
        else:
            reply = ("remote", "%s: %s" % (type(reply[1]).__name__, reply[1]), reply[2])
        data, views = dumps(("retired", reply) if retire else reply)
    # Each buffer's length, doubled, plus 1 when it is read-only.
    sizes = b"".join(HEADER.pack(v.nbytes * 2 + bool(v.readonly)) for v in views)
    wf.write(HEADER.pack(len(data)) + HEADER.pack(len(views)) + sizes)
    wf.write(data)
    for v in views:
        wf.write(v)
    wf.flush()

while True:
    frame = read_frame()
    if frame is None:
        break
    # Numbered as the caller numbers what it sends: a call refused as it is
    # read (one sent with a digest this process has not got, sent again at
    # once) counts too, or what is forwarded for the one sent next would
    # name a call this process never reaches.
    with running_lock:
        calls += 1
    try:
        fn, args, kwargs = pickle.loads(frame)
    except BaseException as exc:
        send(("error", exc, traceback.format_exc()))
        continue
    try:
        with running_lock:
            started = time.monotonic()
            running = True
            # The deliverer sleeps until something is queued (the control
            # thread wakes it then): woken at every call, it would take the
            # interpreter's lock from the call each time for nothing.
            waiting = bool(queued)
        if waiting:
            with wake:
                wake.notify()
        try:
            result = fn(*args, **kwargs)
        finally:
            with running_lock:
                running = False
                del to_raise[:]
    except BaseException as exc:
        running = False
        reply = ("error", exc, traceback.format_exc())
    else:
        reply = ("ok", result)
    # What the call wrote reaches the caller before its reply does.
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except Exception:
            pass
    # A call stopped where it stood (inside a library's work, say) may have
    # left this process half done: it answers, then ends.
    retire = bool(getattr(events, "retire", False))
    send(reply, retire)
    del reply
    if retire:
        break
# Closed here, not left to the interpreter's exit, where an unclosed file
# would be reported on the standard error the worker shares with its caller.
rf.close()
wf.close()
"""


# The longest a wait for the worker goes without running this process's
# signal handlers (seconds).
_SIGNAL_SLICE = 0.1


def _pipe():
    """os.pipe(), both ends above the standard descriptors: in a program
    started with its input or output closed the kernel hands out 0, 1 or
    2, which the worker's own standard streams would take over."""
    ends = []
    for fd in os.pipe():
        if fd <= 2:
            high = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 3)
            os.close(fd)
            fd = high
        ends.append(fd)
    return ends


class _Worker:
    """One worker process, its two pipes and its two output streams."""

    def __init__(self, sys_path: List[str]):
        req_r, req_w = _pipe()
        resp_r, resp_w = _pipe()
        ev_r, ev_w = _pipe()
        ctl_r, ctl_w = _pipe()
        try:
            self.proc = subprocess.Popen(
                [sys.executable, "-c", _WORKER_SOURCE, json.dumps(sys_path), str(req_r), str(resp_w), str(ev_w),
                 str(ctl_r)],
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                pass_fds=(req_r, resp_w, ev_w, ctl_r),
                close_fds=True,
                # The terminal's Ctrl-C is the caller's, which forwards it.
                start_new_session=True,
            )
        except BaseException:
            os.close(ctl_w)
            raise
        finally:
            os.close(req_r)
            os.close(resp_w)
            os.close(ev_w)
            os.close(ctl_r)
        # Written by this process only: a forked child of the caller has it
        # too, but closes it with the client it renews.
        self.control = os.fdopen(ctl_w, "wb", buffering=0)
        self.interrupted = False
        # The number of the call sent last, which what is forwarded names.
        self.calls = 0
        self.sent = False
        self.requests = os.fdopen(req_w, "wb")
        self.replies = os.fdopen(resp_r, "rb", buffering=0)
        self.events = os.fdopen(ev_r, "rb", buffering=0)
        os.set_blocking(ev_r, False)
        self._event_bytes = bytearray()
        self._unshown: List[bytes] = []
        self._on_event: Optional[Callable[[bytes], Any]] = None
        # fd -> (name of the sys stream it reaches, incremental decoder)
        self._outputs = {
            f.fileno(): (name, codecs.getincrementaldecoder("utf-8")("replace"))
            for name, f in (("stdout", self.proc.stdout), ("stderr", self.proc.stderr))
        }
        for fd in self._outputs:
            os.set_blocking(fd, False)
        self._timeout: Optional[float] = None

    @property
    def pid(self) -> int:
        return self.proc.pid

    def alive(self) -> bool:
        return self.proc.poll() is None

    def forward(self, exc: BaseException, at: float = 0.0) -> bool:
        """Has `exc` raised in the call sent last, `at` seconds after it
        started at the earliest; False when it cannot be sent."""
        try:
            import cloudpickle

            data = cloudpickle.dumps((self.calls, exc, float(at)))
        except Exception:
            return False
        try:
            self.control.write(_HEADER.pack(len(data)) + data)
        except OSError:
            return False
        return True

    def call(self, payload: bytes, timeout: Optional[float]) -> tuple:
        # What was handed to the run before it was sent (Orrisk.deliver):
        # the very list deliver() appends to until `sent` is set, so that
        # what a signal handler hands over meanwhile is forwarded too.
        held = getattr(self, "held", None)
        held = held if held is not None else []
        self.held = None
        self.interrupted = False
        self._unshown.clear()
        self.calls += 1
        self.requests.write(_HEADER.pack(len(payload)) + payload)
        self.requests.flush()
        self.sent = True
        while held:
            exc, at = held.pop(0)
            self.interrupted = True
            if not self.forward(exc, at):
                self.proc.kill()
        self._timeout = timeout
        deadline = None if timeout is None else time.monotonic() + timeout
        head = self._fill(bytearray(2 * _HEADER.size), deadline)
        (n,), (count,) = _HEADER.unpack_from(head), _HEADER.unpack_from(head, _HEADER.size)
        sizes = [_HEADER.unpack(self._fill(bytearray(_HEADER.size), None))[0] for _ in range(count)]
        data = self._fill(bytearray(n), None)
        # Each out-of-band buffer is read straight into the memory the result
        # will use; a read-only one arrives read-only, as an in-band one would.
        buffers = [self._fill(bytearray(size >> 1), None) for size in sizes]
        buffers = [memoryview(b).toreadonly() if size & 1 else b for b, size in zip(buffers, sizes)]
        self.sent = False
        # What the call wrote and sent before its reply is already in its
        # pipes.
        self._drain_events()
        self._relay(0.0)
        try:
            return pickle.loads(data, buffers=buffers)
        except Exception as exc:
            # The reply names something this process cannot load (a class
            # only the worker can import, a model whose loading needs what
            # only the worker set up): the result cannot make the trip back,
            # as one that cannot be pickled there.
            return ("unpicklable", "the result cannot be loaded here: %s: %s" % (type(exc).__name__, exc), "")

    def _fill(self, buf: bytearray, deadline: Optional[float]) -> bytearray:
        # `buf` filled from the reply pipe; meanwhile the worker's output goes
        # on to this process's streams as it comes. The time limit ends
        # waiting for the reply to begin; once it has, the rest is read
        # whatever it takes.
        reply_fd = self.replies.fileno()
        events_fd = self.events.fileno()
        view = memoryview(buf)
        got = 0
        while got < len(buf):
            # A signal that comes after the interpreter last looked for one
            # and before the wait begins (as the call's text just shown here
            # is read by whoever presses Ctrl-C), or that the system hands to
            # another thread of this process, does not end the wait: its
            # handler runs only once Python code runs again, and a call that
            # shows nothing more would wait for it to its end. So the wait
            # is cut into short slices.
            wait = _SIGNAL_SLICE
            if deadline is not None:
                wait = deadline - time.monotonic()
                if wait <= 0:
                    raise TimeoutError("stand-in call exceeded its timeout of %s s" % self._timeout)
                wait = min(wait, _SIGNAL_SLICE)
            # An interrupt raised here while waiting (the user's Ctrl-C, met
            # in the wait or while a message or text of the call is shown):
            # the first goes to the call, where its cleanup code runs; a
            # second stops the run.
            try:
                self._show_events()
                ready, _, _ = select.select([reply_fd, events_fd, *self._outputs], [], [], wait)
                for fd in ready:
                    if fd == events_fd:
                        self._take_events()
                        continue
                    if fd != reply_fd:
                        self._forward(fd)
                        continue
                    k = os.readv(fd, [view[got:got + (1 << 24)]])
                    if not k:
                        self._relay(0.0)
                        code = self.proc.wait()
                        raise RemoteError("worker process %d exited with code %s" % (self.proc.pid, code))
                    got += k
                    deadline = None
            except KeyboardInterrupt as exc:
                if self.interrupted:
                    raise
                self.interrupted = True
                if not self.forward(exc):
                    raise
        return buf

    def _take_events(self) -> bool:
        # What the event pipe holds now, each whole message handed to the
        # run's callback; False once the pipe is empty.
        try:
            chunk = os.read(self.events.fileno(), 1 << 16)
        except BlockingIOError:
            return False
        if not chunk:
            return False
        held = self._event_bytes
        held += chunk
        at = 0
        while len(held) - at >= _HEADER.size:
            (n,) = _HEADER.unpack_from(held, at)
            if len(held) - at - _HEADER.size < n:
                break
            self._unshown.append(bytes(held[at + _HEADER.size:at + _HEADER.size + n]))
            at += _HEADER.size + n
        del held[:at]
        self._show_events()
        return True

    def _show_events(self) -> None:
        # Each message taken off the list before its callback runs: one
        # that an interrupt cuts short is not shown twice, and the rest are
        # shown next.
        unshown = self._unshown
        while unshown:
            message = unshown.pop(0)
            # A run without a callback drops its messages.
            if self._on_event is not None:
                self._on_event(message)

    def _drain_events(self) -> None:
        # Every message was sent before the reply, so each is in the pipe,
        # which holds less than this.
        for _ in range(64):
            if not self._take_events():
                break
        self._show_events()

    def _relay(self, wait: float) -> None:
        # Whatever output is waiting in the pipes, passed on. What the call
        # wrote before its reply fits in them (a fuller pipe would have held
        # the reply back until read); a thread of the worker that keeps on
        # writing does not hold the caller here.
        for _ in range(16):
            if not self._outputs:
                return
            ready, _, _ = select.select(list(self._outputs), [], [], wait)
            if not ready:
                return
            for fd in ready:
                self._forward(fd)

    def _forward(self, fd: int) -> None:
        try:
            chunk = os.read(fd, 1 << 16)
        except BlockingIOError:
            return
        name, decoder = self._outputs[fd]
        if not chunk:
            del self._outputs[fd]
            return
        text = decoder.decode(chunk)
        if text:
            stream = getattr(sys, name)
            if stream is not None:
                try:
                    stream.write(text)
                    stream.flush()
                except Exception:
                    pass

    def close(self) -> None:
        for f in (self.requests, self.control, self.replies, self.events, self.proc.stdout, self.proc.stderr):
            try:
                f.close()
            except OSError:
                pass
        try:
            self.proc.wait(timeout=2.0)
        except subprocess.TimeoutExpired:
            self.kill()

    def kill(self) -> None:
        try:
            self.proc.kill()
            self.proc.wait(timeout=5.0)
        except (OSError, subprocess.TimeoutExpired):
            pass
        for f in (self.requests, self.control, self.replies, self.events, self.proc.stdout, self.proc.stderr):
            try:
                f.close()
            except OSError:
                pass


def _knob(obj, name: str):
    # Read without binding: a function stored as a class-level knob is a
    # plain callable, not a method of the client.
    own = getattr(obj, "__dict__", {})
    if name in own:
        return own[name]
    return getattr(type(obj), name)


def _fail_stages(obj) -> set:
    stages = set()
    for text in (_knob(obj, "fail_on"), os.environ.get("KESTRIN_STANDIN_FAIL")):
        if text:
            stages.update(s.strip() for s in str(text).split(",") if s.strip())
    return stages


_DISTRIBUTIONS = None
_DISTRIBUTIONS_LOCK = threading.Lock()


def _distributions() -> dict:
    global _DISTRIBUTIONS
    with _DISTRIBUTIONS_LOCK:
        if _DISTRIBUTIONS is None:
            import importlib.metadata as md

            # A test knob: the scan made as slow as a large environment's
            # on a loaded machine.
            delay = os.environ.get("KESTRIN_STANDIN_SCAN_DELAY")
            if delay:
                time.sleep(float(delay))
            _DISTRIBUTIONS = md.packages_distributions()
        return _DISTRIBUTIONS


_REQUIREMENTS: dict = {}


@functools.lru_cache(maxsize=256)
def _import_roots(src: str) -> frozenset:
    # The top-level packages a source imports; asked at every offloaded call
    # of a function, so a source is parsed once.
    import ast
    import textwrap

    roots = set()
    try:
        tree = ast.parse(textwrap.dedent(src))
    except SyntaxError:
        return frozenset()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            roots.update(a.name.split(".")[0] for a in node.names)
        elif isinstance(node, ast.ImportFrom) and node.module and not node.level:
            roots.add(node.module.split(".")[0])
    return frozenset(roots)


def _requirement(dist: str) -> str:
    # "name==version" of an installed distribution, read from its metadata
    # once per process (asked at every offloaded call, it would parse the
    # metadata file each time), like the table of distributions above.
    text = _REQUIREMENTS.get(dist)
    if text is None:
        try:
            import importlib.metadata as md

            text = "%s==%s" % (dist, md.version(dist))
        except Exception:
            text = dist
        _REQUIREMENTS[dist] = text
    return text


class _TqdmProgress:
    """Progress object over a tqdm bar: the offloader reports the bytes sent
    so far, tqdm wants the increment."""

    def __init__(self, label: str, total: int):
        from tqdm import tqdm

        self._bar = tqdm(total=total, desc=label, unit="B", unit_scale=True, unit_divisor=1024, file=sys.stderr)

    def update(self, sent: int) -> None:
        self._bar.update(max(0, sent - self._bar.n))

    def close(self) -> None:
        self._bar.close()


def _tqdm_progress_factory():
    try:
        import tqdm  # noqa: F401
    except ImportError:
        return None
    return _TqdmProgress


class _EventsTo:
    # The callback of the runs of one thread, put back as it was on leaving,
    # so that a run made from inside a callback has its own.
    __slots__ = ("_local", "_callback", "_before")

    def __init__(self, local, callback):
        self._local = local
        self._callback = callback

    def __enter__(self):
        self._before = getattr(self._local, "callback", None)
        self._local.callback = self._callback
        return self

    def __exit__(self, *exc):
        self._local.callback = self._before


class Orrisk:
    """Stand-in service client that runs each call in a local worker process.

    See the module documentation for the run options and the test knobs.
    """

    fail_on: Optional[str] = None
    fail_error: Any = None
    tamper: Optional[Callable[[Any], Any]] = None
    worker_sys_path: Optional[List[str]] = None
    instances: Optional[list] = None
    data_threshold: Optional[int] = None
    data_progress_factory: Optional[Callable[[str, int], Any]] = None

    def __init__(
        self,
        _internal: bool = False,
        api_key: Optional[str] = None,
        fast: bool = False,
        api_url: Optional[str] = None,
        progress: bool = True,
    ):
        self._raise_if("init")
        self._internal = bool(_internal)
        self.api_key = api_key
        self.fast = bool(fast)
        self.api_url = api_url
        self.progress = progress
        self._warm_session_id: Optional[str] = None
        self.entered = False
        self.closed = False
        self.runs: List[RunRecord] = []
        self.last_pid: Optional[int] = None
        self._lock = threading.Lock()
        self._idle: List[_Worker] = []
        self._busy: set = set()
        self._offloader = None
        # Data keys of calls in flight, by how many calls use each: identical
        # content is stored once and shared, so a key is deleted only when
        # the last call using it has returned.
        self._data_lock = threading.Lock()
        self._key_users: dict = {}
        self._event_callbacks = threading.local()
        # Per thread: where its run stands ("idle", "preparing", "sent",
        # "done"), its worker, and what was handed to it before it was sent.
        self._runs = threading.local()
        instances = _knob(self, "instances")
        if instances is not None:
            instances.append(self)

    # -- knobs -------------------------------------------------------------

    def _raise_if(self, stage: str) -> None:
        if stage not in _fail_stages(self):
            return
        err = _knob(self, "fail_error")
        if err is None:
            raise RemoteError("stand-in failure at %s" % stage)
        raise err

    # -- context manager ---------------------------------------------------

    def __enter__(self) -> "Orrisk":
        self._raise_if("enter")
        self.entered = True
        return self

    def __exit__(self, exc_type, exc, tb) -> None:
        self.close()

    def close(self) -> None:
        """Ends every worker; calls still running lose theirs. Deletes what
        is left in the data store."""
        with self._lock:
            self.closed = True
            idle, self._idle = self._idle, []
            busy = list(self._busy)
            offloader = self._offloader
        for w in idle:
            w.close()
        for w in busy:
            w.kill()
        if offloader is not None:
            try:
                offloader.flush_all()
            except Exception:
                pass

    # -- large arguments ---------------------------------------------------

    def _data_offloader(self):
        with self._lock:
            if self._offloader is None:
                from kestrin.argdepot import DataOffloader

                factory = _knob(self, "data_progress_factory")
                if factory is None and self.progress:
                    factory = _tqdm_progress_factory()
                self._offloader = DataOffloader(
                    str(self.api_url), self.api_key or "", _knob(self, "data_threshold"), factory
                )
            return self._offloader

    def _offload_large_args(self, fn, args, kwargs, record):
        if not self.api_url:
            return fn, args, kwargs
        with self._data_lock:
            try:
                offloaded = self._data_offloader().offload_large_args(fn, tuple(args), dict(kwargs))
            except Exception as exc:
                # The offload is an optimisation: the call goes out whole instead.
                if self.progress:
                    print("[orrisk] large arguments stay inline: %s" % exc, file=sys.stderr)
                return fn, args, kwargs
            record.data_keys = list(offloaded[3])
            for key in record.data_keys:
                self._key_users[key] = self._key_users.get(key, 0) + 1
        return offloaded[0], offloaded[1], offloaded[2]

    def _flush(self, keys) -> None:
        if not keys:
            return
        with self._data_lock:
            done = []
            for key in keys:
                left = self._key_users.get(key, 0) - 1
                if left > 0:
                    self._key_users[key] = left
                else:
                    self._key_users.pop(key, None)
                    if key not in done:
                        done.append(key)
            if done and self._offloader is not None:
                try:
                    self._offloader.flush_keys(done)
                except Exception:
                    pass

    # -- event channel -----------------------------------------------------

    def events(self, callback: Callable[[bytes], Any]) -> "_EventsTo":
        """Context manager: every ``run`` made on this thread inside it hands
        each message the call sends on the event channel to ``callback``.

        Where the call runs, ``sys.modules["_orrisk_events"].send(data)``
        sends ``data`` (bytes) as one message. ``callback(message)`` is
        called on the thread inside ``run``, in the order the messages were
        sent, as they arrive and all before ``run`` returns or raises; what
        it raises leaves ``run`` (the worker is then ended). Messages are
        apart from the call's standard output and error, which still reach
        this process's ``sys.stdout`` and ``sys.stderr``. A run made outside
        it drops the messages of its call.
        """
        return _EventsTo(self._event_callbacks, callback)

    def deliver(self, exc: BaseException, at: float = 0.0) -> bool:
        """Has ``exc`` raised where the call of this thread's ``run`` runs,
        in the thread running it, as one of the caller's signal handlers
        raised it here (its ``finally``, ``with`` and ``except`` then run
        there; see the module documentation, Interrupts).

        A call already sent gets it at once; one not sent yet (and, outside
        ``run``, the next one this thread makes) gets it ``at`` seconds
        after it started where it runs. A second one while the same run is
        out stops the run. Returns False when the run's reply is already
        back: nothing was handed over.
        """
        runs = self._runs
        stage = getattr(runs, "stage", "idle")
        if stage == "done":
            return False
        worker = getattr(runs, "worker", None)
        if stage == "sent" and worker is not None and worker.sent:
            if worker.interrupted or not worker.forward(exc):
                worker.proc.kill()
            worker.interrupted = True
            return True
        held = getattr(runs, "held", None)
        if held is None:
            held = runs.held = []
        held.append((exc, float(at)))
        return True

    def run(self, fn, /, *args, **kwargs):
        """Runs ``fn(*args, **kwargs)`` in a worker process and returns its result.

        Run options among ``kwargs`` are recorded and removed first.
        """
        runs = self._runs
        held = getattr(runs, "held", None) or []
        runs.held, runs.worker, runs.stage = held, None, "preparing"
        try:
            return self._run(runs, fn, args, kwargs)
        finally:
            runs.held, runs.worker, runs.stage = None, None, "idle"

    def _run(self, runs, fn, args, kwargs):
        options = {k: kwargs.pop(k) for k in list(kwargs) if k in RUN_OPTIONS}
        on_event = getattr(self._event_callbacks, "callback", None)
        record = RunRecord(getattr(fn, "__name__", type(fn).__name__), options)
        self.runs.append(record)
        if self.progress:
            print("[orrisk] running %s() options=%r" % (record.name, options), file=sys.stderr)
        self._raise_if("run")
        fn, args, kwargs = self._offload_large_args(fn, args, kwargs, record)
        try:
            try:
                import cloudpickle

                payload = cloudpickle.dumps((fn, args, kwargs))
            except Exception as exc:
                raise SerializationError("cannot serialise the call of %s(): %s" % (record.name, exc)) from exc

            timeout = options.get("timeout")
            worker = self._checkout()
            runs.worker = worker
            record.pid = self.last_pid = worker.pid
            reusable = False
            try:
                # The worker hands this run's event messages to its callback.
                worker._on_event = on_event
                try:
                    runs.stage = "sent"
                    worker.held = runs.held
                    reply = worker.call(payload, None if timeout is None else float(timeout))
                finally:
                    runs.stage = "done"
                    worker._on_event = None
                reusable = True
                if reply[0] == "retired":
                    reply, reusable = reply[1], False
            finally:
                self._checkin(worker, reusable)
        finally:
            self._flush(record.data_keys)

        if reply[0] == "ok":
            record.ok = True
            value = reply[1]
            tamper = _knob(self, "tamper")
            return tamper(value) if tamper is not None else value
        record.ok = False
        if reply[0] == "unpicklable":
            raise SerializationError(reply[1])
        if reply[0] == "remote":
            raise RemoteError(reply[1])
        exc, remote_tb = reply[1], reply[2]
        if worker.interrupted and not isinstance(exc, Exception):
            # A run that was handed what the caller's handler raised ends as
            # it ended there (the interrupt or exit it did not handle).
            raise exc
        if not isinstance(exc, Exception):
            # An exit or interrupt where the call ran must not end this
            # program; it is reported like any other remote failure.
            raise RemoteError("%s: %s" % (type(exc).__name__, exc))
        try:
            exc.add_note("remote traceback (worker pid %d):\n%s" % (worker.pid, remote_tb))
        except Exception:
            pass
        raise exc

    def _checkout(self) -> _Worker:
        with self._lock:
            if self.closed:
                raise RemoteError("client is closed")
            while self._idle:
                w = self._idle.pop()
                if w.alive():
                    self._busy.add(w)
                    return w
                w.kill()
            chosen = _knob(self, "worker_sys_path")
            path = list(chosen) if chosen is not None else list(sys.path)
            w = _Worker([p if p else os.getcwd() for p in path])
            self._busy.add(w)
            return w

    def _checkin(self, worker: _Worker, reusable: bool) -> None:
        with self._lock:
            self._busy.discard(worker)
            if reusable and not self.closed and worker.alive():
                self._idle.append(worker)
                return
        worker.kill()

    # -- package requirements ----------------------------------------------

    def _detect_local_packages(self, func, src: str) -> List[str]:
        """Requirement texts ("name==version") of the installed distributions
        that the function's source imports or its globals reach."""
        roots = set(_import_roots(src)) if src else set()
        code = getattr(func, "__code__", None)
        globs = getattr(func, "__globals__", None)
        if code is not None and isinstance(globs, dict):
            for name in code.co_names:
                value = globs.get(name)
                mod_name = getattr(value, "__name__", None) if type(value).__name__ == "module" else None
                if isinstance(mod_name, str):
                    roots.add(mod_name.split(".")[0])
        stdlib = getattr(sys, "stdlib_module_names", frozenset())
        dists = _distributions()
        found = set()
        for root in roots:
            if root in stdlib:
                continue
            for dist in dists.get(root, ()):
                found.add(_requirement(dist))
        return sorted(found)

    def __repr__(self) -> str:
        return "Orrisk(api_url=%r, fast=%r, entered=%r, closed=%r)" % (self.api_url, self.fast, self.entered, self.closed)
