"""Interpreter exit while a daemon thread is inside any module's machinery.

Each shape runs a daemon thread that gets into a module's C++ code and from
there into user code that keeps the thread busy (a callback, a property, a
transport, a patched module helper, a dunder method). The main thread then
exits with its own code while the interpreter ends that thread. The exit
code must come through unchanged, with no signal.
"""

import os
import platform
import shutil
import struct
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]

PROGRAM = textwrap.dedent(
    """
    import hashlib, json, os, sys, threading, time
    import httpx

    SHAPE = sys.argv[1]
    WORK = sys.argv[2]
    entered = threading.Event()

    def stall(*_args, **_kwargs):
        # Only in this process: where an offloaded call runs, __main__ is another.
        main = sys.modules["__main__"]
        if not hasattr(main, "entered"):
            return None
        main.entered.set()
        # Long past the start of the interpreter's exit; where exit first joins
        # a pool's worker threads (as concurrent.futures does), it waits this out.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            time.sleep(0.005)

    class Stalling:
        # Stands in for `base`, and stalls on the attribute named `name`.
        def __init__(self, base, name):
            object.__setattr__(self, "_base", base)
            object.__setattr__(self, "_name", name)

        def __getattr__(self, key):
            if key == self._name:
                stall()
            return getattr(self._base, key)

    class StallIter(list):
        def __iter__(self):
            stall()
            return list.__iter__(self)

    class StallGet(dict):
        def get(self, key, default=None):
            stall()
            return dict.get(self, key, default)

    def workspace_shape(kind):
        import kestrin.workspace as ws
        from tests.workspace.transfer_fakes import FakeBed
        root = os.path.join(WORK, "project")
        os.makedirs(root, exist_ok=True)
        with open(os.path.join(root, "a.txt"), "wb") as fh:
            fh.write(b"a" * 3000)
        spec = ws.Workspace(root=root)
        if kind == "build_spec_attribute":
            return lambda: ws.build_manifest(Stalling(spec, "max_size_bytes"))
        if kind == "build_extra_ignore":
            return lambda: ws.build_manifest(spec, extra_ignore=StallIter(["*.tmp"]))
        if kind == "build_module_helper":
            ws.load_gitignore = stall
            return lambda: ws.build_manifest(spec)
        if kind == "build_pool_entries":
            built = ws.build_manifest(spec)
            return lambda: ws.merge_pool_entries(built, [StallGet(relpath="p", sha256="0" * 64, size=1)])
        built = ws.build_manifest(spec)
        fake = FakeBed()
        client = fake.attach(ws.WorkspaceClient("http://api.test", "k"))
        sha = built.files[0].sha256
        fake.manifest_reply = {"put_urls": {sha: "http://store.test/blob/" + sha}}
        if kind == "upload_on_plan":
            return lambda: ws.upload_workspace("j", built, client, on_plan=stall)
        if kind == "upload_on_file":
            return lambda: ws.upload_workspace("j", built, client, on_file=stall)
        if kind == "upload_transport":
            fake.fail = lambda r: stall() if r.url.host == "store.test" else None
            return lambda: ws.upload_workspace("j", built, client)
        from tests.workspace.test_ws_download import Service
        svc = Service()
        svc.offer("model.bin", b"m" * 3000)
        client._api_client = httpx.Client(transport=httpx.MockTransport(svc))
        client._transfer_client = httpx.Client(transport=httpx.MockTransport(svc))
        out = os.path.join(WORK, "out")
        if kind == "download_on_file":
            return lambda: ws.download_outputs("job", client, output_dir=out, on_file=stall)
        if kind == "download_transport":
            svc.store.fault = lambda r: stall()
            return lambda: ws.download_outputs("job", client, output_dir=out)
        raise AssertionError(kind)

    def argdepot_shape(kind):
        import kestrin.argdepot as ad
        off = ad.DataOffloader("http://svc.test", "k", progress_factory=stall if kind == "progress_factory" else None)
        off.UPLOAD_PROGRESS_THRESHOLD = 0
        if kind == "transport":
            for name in ("get", "post", "put"):
                setattr(httpx, name, stall)
        return lambda: off._upload(b"x" * 100000)

    def serve_shape(kind):
        from kestrin import serve
        path = os.path.join(WORK, "input.jsonl")
        open(path, "w").close()

        class Token(str):
            # Released by the loop once it is sent.
            def __del__(self):
                stall()

        def handler(prompt, history):
            if kind == "handler":
                stall()
            yield Token("a") if kind == "token_release" else "a"
            if kind == "handler_stream":
                stall()
            yield "b"

        if kind == "module_helper":
            class Clock:
                monotonic = staticmethod(time.monotonic)
                sleep = staticmethod(stall)
            serve.time = Clock
        else:
            # The loop reads only what is written after it starts.
            def write():
                time.sleep(0.3)
                with open(path, "a") as fh:
                    fh.write(json.dumps({"text": "hi"}) + "\\n")
            threading.Thread(target=write, daemon=True).start()
        return lambda: serve.serve_loop(handler, input_path=path, poll_interval=0.01, idle_timeout=60)

    if SHAPE.startswith("overflow."):
        # At module level: the monitor wraps the program's own functions.
        import numpy as np
        from kestrin.overflow import overflow
        overflow(policy="always", verbose=False)
        KIND = SHAPE.partition(".")[2]
        armed = []

        class Dying:
            def __del__(self):
                stall()

        class Snapshot(list):
            # The machinery's copy of the argument is dropped by the machinery.
            def __deepcopy__(self, memo):
                copy = Snapshot(self)
                if KIND == "release" and armed:
                    copy.tail = Dying()
                return copy

        class Key:
            # Only once the call is under way, not while the arguments are made.
            def __hash__(self):
                if KIND == "hash" and armed:
                    stall()
                return 1

            def __eq__(self, other):
                if KIND == "eq" and armed:
                    stall()
                return isinstance(other, Key)

        def train_model(count, items, table=None):
            items.append(float(np.sum(np.ones(3))) + count)
            if table is not None:
                table[Key()] = len(items)
            return len(items)

        # Names no class whose special methods stall: the call travels.
        def train_items(count, items):
            items.append(float(np.sum(np.ones(3))) + count)
            return len(items)

    def overflow_shape(kind):
        def run():
            # A dict keyed by objects keeps the call here: the lookups run
            # inside the wrapper. Without it the call travels, and the copy
            # taken for the write-back is dropped in the machinery.
            fn, args = (train_items, (2, Snapshot([1.0]))) if kind == "release" else \
                (train_model, (2, Snapshot([1.0]), {Key(): 1}))
            armed.append(True)
            return fn(*args)

        return run

    module, _, kind = SHAPE.partition(".")
    target = {"workspace": workspace_shape, "argdepot": argdepot_shape, "serve": serve_shape,
              "overflow": overflow_shape}[module](kind)
    threading.Thread(target=target, daemon=True).start()
    if not entered.wait(60):
        print("never entered")
        sys.exit(3)
    print("exiting")
    sys.exit(7)
    """
)

SHAPES = [
    "workspace.build_spec_attribute",  # a Workspace description whose attributes are user code
    "workspace.build_extra_ignore",  # iterating the caller's extra patterns
    "workspace.build_module_helper",  # a module helper the user patched
    "workspace.build_pool_entries",  # the pool entries' get()
    "workspace.upload_on_plan",
    "workspace.upload_on_file",
    "workspace.upload_transport",  # the HTTP transport answers slowly
    "workspace.download_on_file",
    "workspace.download_transport",
    "argdepot.progress_factory",
    "argdepot.transport",  # the HTTP functions are replaced by slow ones
    "serve.handler",
    "serve.handler_stream",  # the handler's generator between two tokens
    "serve.module_helper",  # the module's clock, replaced
    "serve.token_release",  # a token's __del__, run as the loop drops it
    "overflow.hash",  # user code run by the wrapped call itself
    "overflow.eq",
    "overflow.release",  # a copy the machinery made runs __del__ as it is dropped
]


@pytest.mark.parametrize("shape", SHAPES)
def test_exit_with_a_daemon_thread_inside_the_machinery(tmp_path, shape):
    script = tmp_path / "daemon_exit.py"
    script.write_text(PROGRAM)
    env = dict(os.environ, PYTHONPATH=str(ROOT), KESTRIN_API_KEY="test-key", KESTRIN_CACHE_DIR=str(tmp_path / "cache"))
    runs = []
    for i in range(5):
        work = tmp_path / f"run{i}"
        work.mkdir()
        runs.append(subprocess.Popen([sys.executable, str(script), shape, str(work)], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=env, cwd=work))
    for proc in runs:
        out, err = proc.communicate(timeout=120)
        # (The serve loop prints its own markers first.)
        assert (proc.returncode, out.split()[-1:]) == (7, ["exiting"]), err[-2000:]


def _personality_slots(path):
    """The relocation of each personality routine named by the library's unwind tables."""
    readelf = shutil.which("readelf")
    sections = subprocess.run([readelf, "-SW", path], capture_output=True, text=True, check=True).stdout
    fields = next(line for line in sections.splitlines() if " .eh_frame " in line).split()
    at = fields.index(".eh_frame")
    addr, offset, size = (int(fields[at + i], 16) for i in (2, 3, 4))
    data = Path(path).read_bytes()[offset:offset + size]
    relocs = {}
    for line in subprocess.run([readelf, "-rW", path], capture_output=True, text=True, check=True).stdout.splitlines():
        parts = line.split()
        if len(parts) >= 4 and len(parts[0]) == 16 and all(c in "0123456789abcdef" for c in parts[0]):
            relocs[int(parts[0], 16)] = " ".join(parts[2:])

    def uleb(p):
        value = shift = 0
        while True:
            byte = data[p]
            p += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                return value, p

    slots = []
    pos = 0
    while pos + 8 <= len(data):
        length, cie_id = struct.unpack_from("<II", data, pos)
        if length == 0:
            break
        if cie_id == 0:  # a CIE: version, augmentation, alignments, return column, augmentation data
            p = pos + 9
            aug = data[p:data.index(b"\0", p)].decode()
            p += len(aug) + 1
            _, p = uleb(p)
            _, p = uleb(p)  # the data alignment is signed, its length is what matters
            p += 1
            if aug.startswith("z"):
                _, p = uleb(p)
                for c in aug[1:]:
                    if c == "P":
                        encoding = data[p]
                        assert encoding == 0x9B, hex(encoding)  # indirect, pc-relative, 4 bytes
                        slot = addr + p + 1 + struct.unpack_from("<i", data, p + 1)[0]
                        slots.append(relocs.get(slot, "no relocation at %x" % slot))
                        p += 5
                    elif c in "LR":
                        p += 1
        pos += 4 + length
    return slots


@pytest.mark.skipif(sys.platform != "linux" or platform.machine() != "x86_64" or shutil.which("readelf") is None,
                    reason="reads x86-64 ELF unwind tables with binutils")
@pytest.mark.parametrize("module", ["overflow", "_proact", "workspace", "pool", "argdepot", "serve"])
def test_every_frame_of_ours_names_the_parking_personality(module):
    # The exit above only holds if the unwinder asks our routine about every
    # frame of ours: a frame whose personality is the runtime's own (a symbol
    # bound at load time) would have its cleanups run. Ours is local to the
    # library, so its slot is a relative relocation.
    import importlib

    path = importlib.import_module("kestrin." + module).__file__
    slots = _personality_slots(path)
    assert slots and all(s.startswith("R_X86_64_RELATIVE") for s in slots), slots
