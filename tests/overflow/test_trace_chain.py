"""The first-sight hook hands every frame's events to the tracer that would
have had them without `overflow()`, and only those.

Each program runs twice in a fresh interpreter, without and with
`overflow()` (called on one line, so line numbers and line counts match),
and what the tracers saw is compared.
"""

import os
import re
import subprocess
import sys
import textwrap

import pytest

COUNTED = """
    import os
    if os.environ.get("USE"): from kestrin.overflow import overflow; overflow(policy="off", verbose=False)

    def compute_total(n):
        total = 0
        for i in range(n):
            total += i
        return total

    values = []
    for k in range(4):
        values.append(compute_total(k))
    if values:
        print(values)
    """


def run(args, tmp_path, use, cwd=None):
    env = dict(os.environ)
    env.pop("USE", None)
    if use:
        env["USE"] = "1"
    proc = subprocess.run([sys.executable, *args], capture_output=True, text=True, env=env,
                          cwd=str(cwd or tmp_path), timeout=120)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def line_counts(cover_file):
    counts = {}
    for number, line in enumerate(cover_file.read_text().splitlines(), 1):
        m = re.match(r"\s*(\d+):", line)
        counts[number] = int(m.group(1)) if m else (None if not line.startswith(">>>>>>") else 0)
    return counts


def test_trace_count_sees_every_line_of_the_caller(tmp_path):
    script = tmp_path / "counted.py"
    script.write_text(textwrap.dedent(COUNTED))
    seen = {}
    for use in (False, True):
        cover = tmp_path / ("cover-%d" % use)
        out = run(["-m", "trace", "--count", "--missing", "-C", str(cover), str(script)], tmp_path, use)
        assert "[0, 0, 1, 3]" in out
        seen[use] = line_counts(cover / "counted.cover")
    assert seen[True] == seen[False]
    assert seen[True][13] == 4  # the loop's call line, after overflow()


TRACED = """
    import os
    import sys

    events = []

    def tracer(frame, event, arg):
        if frame.f_code.co_filename == __file__:
            events.append((frame.f_code.co_name, event, frame.f_lineno))
        return tracer

    if os.environ.get("FRAME_TRACER"):
        sys._getframe().f_trace = tracer
    sys.settrace(tracer)
    if os.environ.get("USE"): from kestrin.overflow import overflow; overflow(policy="off", verbose=False)

    def compute_total(n):
        total = 0
        for i in range(n):
            total += i
        return total

    result = [compute_total(k) for k in range(3)]
    late = compute_total(2)
    sys.settrace(None)
    print(result, late)
    print(events)
    """


@pytest.mark.parametrize("frame_tracer", [False, True], ids=["thread-tracer", "thread-and-frame-tracer"])
def test_user_tracer_set_before_overflow_sees_what_it_asked_for(tmp_path, monkeypatch, frame_tracer):
    script = tmp_path / "traced.py"
    script.write_text(textwrap.dedent(TRACED))
    if frame_tracer:
        monkeypatch.setenv("FRAME_TRACER", "1")
    else:
        monkeypatch.delenv("FRAME_TRACER", raising=False)
    plain = run([str(script)], tmp_path, False)
    with_overflow = run([str(script)], tmp_path, True)
    assert with_overflow == plain
    assert ("<module>", "line", 24) in eval(plain.splitlines()[1]) or not frame_tracer
