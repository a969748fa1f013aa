"""Exiting while daemon threads are inside wrapped calls."""

import os
import subprocess
import sys
import textwrap

import pytest

PROGRAM = textwrap.dedent(
    """
    import threading, time
    from kestrin.overflow import overflow
    overflow(policy="{policy}", verbose=False)

    def train_model(n):
        s = 0
        for i in range(n):
            s += i * i
        return s

    def worker():
        while True:
            train_model(20000)

    for _ in range(4):
        threading.Thread(target=worker, daemon=True).start()
    time.sleep(0.2)
    print("exiting")
    """
)


@pytest.mark.parametrize("policy,runs", [("off", 8), ("always", 4)])
def test_exit_with_daemon_threads_in_wrapped_calls(tmp_path, policy, runs):
    # The interpreter ends such threads by unwinding their stacks; that must
    # never crash the exiting process.
    script = tmp_path / "daemon_calls.py"
    script.write_text(PROGRAM.format(policy=policy))
    for _ in range(runs):
        proc = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=60)
        assert proc.returncode == 0, proc.stderr[-2000:]
        assert proc.stdout.strip() == "exiting"


MACHINERY_PROGRAM = textwrap.dedent(
    """
    import sys, threading, time
    import numpy as np
    from kestrin.overflow import overflow
    overflow(policy="always", verbose=False)

    SHAPE = "{shape}"
    entered = threading.Event()

    def stall():
        # Keeps asking for the interpreter lock, long past stop's wait. (The
        # event is reached through sys: the argument classes travel by value
        # and must not drag a lock along.)
        sys.modules["__main__"].entered.set()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            time.sleep(0.005)

    class Count(int):
        def __sizeof__(self):
            if SHAPE == "sizeof":
                stall()
            return 64

        def __reduce_ex__(self, protocol):
            if SHAPE == "reduce":
                stall()
            return (int, (int(self),))

    class Items(list):
        def __len__(self):
            if SHAPE == "len":
                stall()
            return list.__len__(self)

        def __iter__(self):
            if SHAPE == "iter":
                stall()
            return list.__iter__(self)

        def __deepcopy__(self, memo):
            if SHAPE == "deepcopy":
                stall()
            return Items(self)

    def train_model(count, items):
        items.append(float(np.sum(np.ones(3))) + count)
        return len(items)

    threading.Thread(target=train_model, args=(Count(2), Items([1.0])), daemon=True).start()
    entered.wait(60)
    print("exiting")
    sys.exit(7)
    """
)


@pytest.mark.parametrize(
    "shape",
    [
        "sizeof",  # the payload estimate of the safety checks
        "reduce",  # the trial serialisation of the safety checks
        "deepcopy",  # the snapshot before the write-back
        "len",  # the state classification of the arguments
        "iter",
    ],
)
def test_exit_while_a_daemon_thread_runs_user_code_for_the_machinery(tmp_path, shape):
    # The machinery itself calls the argument's code; a daemon thread still
    # inside it when the interpreter finalises must not crash the exit, and
    # the program's own exit code must come through.
    script = tmp_path / "machinery_calls.py"
    script.write_text(MACHINERY_PROGRAM.format(shape=shape))
    runs = [subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            for _ in range(10)]
    for proc in runs:
        out, err = proc.communicate(timeout=120)
        assert proc.returncode == 7, err[-2000:]
        assert out.strip() == "exiting"


RECEIVER_PROGRAM = textwrap.dedent(
    """
    import sys, threading, time
    import numpy as np
    from kestrin.overflow import overflow
    overflow(policy="always", verbose=False)

    SHAPE = "{shape}"
    entered = threading.Event()

    def stall():
        # Only in this process: where the call runs, __main__ is another.
        main = sys.modules["__main__"]
        if not hasattr(main, "entered"):
            return
        main.entered.set()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            time.sleep(0.005)

    class Items(dict):
        def items(self):
            stall()
            return dict.items(self)

    class Base:
        def __init__(self):
            self.w = np.zeros(2)

        def fit(self, data):
            total = 0.0
            for i in range(2):
                total += float(np.sum(np.ones(2))) + len(data)
            return total

    class Model(Base):
        if SHAPE == "dict_property":
            @property
            def __dict__(self):
                stall()
                return {{"w": np.zeros(2)}}
        elif SHAPE == "getattribute":
            def __getattribute__(self, name):
                if name != "fit":
                    stall()
                return object.__getattribute__(self, name)
        elif SHAPE == "class_property":
            @property
            def __class__(self):
                stall()
                return Base
        elif SHAPE == "data_property":
            # Shadows the instance dict entry of the same name.
            @property
            def w(self):
                stall()
                return self.__dict__["w"]

            @w.setter
            def w(self, value):
                self.__dict__["w"] = value
        elif SHAPE == "every_attribute_sleeps":
            def __getattribute__(self, name):
                sys.modules["__main__"].entered.set()
                time.sleep(0.01)
                return object.__getattribute__(self, name)

    def run():
        model = Model()
        if SHAPE == "items_argument":
            return model.fit(Items(a=1))
        if SHAPE == "items_attribute":
            object.__setattr__(model, "extra", Items(a=1))
        return model.fit([1])

    threading.Thread(target=run, daemon=True).start()
    entered.wait(60)
    print("exiting")
    sys.exit(7)
    """
)


@pytest.mark.parametrize(
    "shape",
    [
        "dict_property",  # the receiver's __dict__ is a property
        "getattribute",  # every attribute read of the receiver runs user code
        "class_property",  # the decision reads the receiver's __class__
        "data_property",  # read when the write-back is planned
        "items_argument",  # a dict subclass's items() as an argument
        "items_attribute",  # ... and as an attribute of the receiver
        "every_attribute_sleeps",
    ],
)
def test_exit_while_a_daemon_thread_runs_user_code_anywhere_in_the_machinery(tmp_path, shape):
    # Wherever the machinery happens to be in the user's code when the
    # interpreter finalises, the process ends with the program's own exit
    # code. The stand-in client makes the offload and the write-back real.
    script = tmp_path / "receiver_calls.py"
    script.write_text(RECEIVER_PROGRAM.format(shape=shape))
    env = dict(os.environ, KESTRIN_API_KEY="test-key")
    runs = [subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=env, cwd=tmp_path)
            for _ in range(8)]
    for proc in runs:
        out, err = proc.communicate(timeout=120)
        assert proc.returncode == 7, err[-2000:]
        assert out.strip() == "exiting"


CREATION_PROGRAM = textwrap.dedent(
    """
    import sys, threading, time
    import kestrin.client
    from kestrin.overflow import overflow

    STAGE, STALL = "{stage}", "{stall}"
    entered = threading.Event()

    def stall():
        entered.set()
        if STALL == "blocked":
            threading.Event().wait()  # never ends
        while True:  # keeps taking the interpreter lock back
            time.sleep(0.005)

    class StalledClient:
        progress = False

        def __init__(self, **kw):
            if STAGE == "init":
                stall()

        def __enter__(self):
            if STAGE == "enter":
                stall()
            return self

        def __exit__(self, *exc):
            pass

    kestrin.client.Orrisk = StalledClient
    overflow(policy="always", verbose=False)

    def train_model(n):
        s = 0
        for i in range(n):
            s += i * i
        return s

    threading.Thread(target=train_model, args=(10,), daemon=True).start()
    print("exiting" if entered.wait(60) else "creation never began")
    sys.exit(7)
    """
)


@pytest.mark.parametrize("prewarm", ["0", "1"])
@pytest.mark.parametrize("stall", ["blocked", "spinning"])
@pytest.mark.parametrize("stage", ["init", "enter"])
def test_exit_while_a_daemon_thread_creates_the_client(tmp_path, stage, stall, prewarm):
    # A service client whose constructor or __enter__ never returns, on a
    # daemon thread (the offloading call's own, or the prewarm thread with
    # the call waiting behind it): the exit neither waits for it nor crashes,
    # and the program's own exit code comes through.
    script = tmp_path / "stalled_client.py"
    script.write_text(CREATION_PROGRAM.format(stage=stage, stall=stall))
    env = dict(os.environ, KESTRIN_API_KEY="test-key", KESTRIN_OVERFLOW_PREWARM=prewarm)
    proc = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=env, cwd=tmp_path)
    try:
        out, err = proc.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        pytest.fail("the exit waited for the client's creation")
    assert proc.returncode == 7, err[-2000:]
    assert out.strip() == "exiting"
