"""The README's demo, run end to end: plainly and under coverage."""

import ast
import json
import os
import subprocess
import sys

DEMO = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "demo.py")
DEMO = os.path.abspath(DEMO)



def run_demo(tmp_path, *prefix):
    env = dict(os.environ)
    for var in list(env):
        if var.startswith("KESTRIN_"):
            del env[var]
    proc = subprocess.run([sys.executable, *prefix, DEMO], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=240)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


def check_offloads(out):
    assert "  ↑ Overflow → Cloud: train_epoch()" in out
    assert out.count("  ↑ Overflow → Cloud: fit()") == 2
    assert out.count("different: True") == 4 and "different: False" not in out
    assert "history is the caller's own object" in out and out.count("same: True") == 2
    assert "): [4.0]" in out and "[1. 1. 1. 1.]" in out
    assert out.count("keep their ids: True") == 2
    assert "model.losses = [1.5, 3.0]" in out and "model.losses = [1.5, 3.0, 4.5]" in out
    assert "cloud offload of simulate_market() failed (market feed unavailable in worker" in out
    assert "— running locally" in out and "local result: 7.5" in out
    # the large array went through the data store and came back whole
    assert "  ↑ Overflow → Cloud: column_energy()" in out
    assert "Offloaded 1 arg(s) to backend data store" in out and "same result as computed here: True" in out
    # the pool, the upload and the download against the local stand-ins
    assert "shared 3 file(s) into dataset 'demo-images'" in out
    assert "sent 0 blob(s), 0 bytes: the service already holds all 6" in out
    assert "verified and placed 2 output(s)" in out and "outputs acknowledged" in out
    assert out.count("Overflow monitor stopped.") == 1
    assert out.rstrip().endswith("Overflow monitor stopped.")


def test_demo(tmp_path):
    out = run_demo(tmp_path)
    check_offloads(out)
    assert "trace function once the script's top level is done: None" in out
    assert "same trace function as before overflow(): True" in out


def test_demo_under_coverage(tmp_path):
    # Coverage is a tracer of the user's: every call runs here, where it
    # measures them, and the demo still runs to its end.
    out = run_demo(tmp_path, "-m", "coverage", "run", "--data-file", str(tmp_path / ".cov"))
    assert "Overflow → Cloud" not in out
    assert "local result: 7.5" in out and "verified and placed 2 output(s)" in out
    assert out.rstrip().endswith("Overflow monitor stopped.")
    assert "same trace function as before overflow(): True" in out
    subprocess.run([sys.executable, "-m", "coverage", "json", "--data-file", str(tmp_path / ".cov"), "-o",
                    str(tmp_path / "cov.json")], cwd=tmp_path, check=True, capture_output=True, timeout=120)
    files = json.loads((tmp_path / "cov.json").read_text())["files"]
    [entry] = [v for k, v in files.items() if k.endswith("demo.py")]
    with open(DEMO, encoding="utf-8") as f:
        body = ast.parse(f.read()).body
    top_level = {node.lineno for node in body[1:]}  # every statement after the docstring
    assert top_level <= set(entry["executed_lines"])
    # The bodies of the functions that would have gone out ran here.
    functions = [node for node in body if isinstance(node, ast.FunctionDef) and node.name == "train_epoch"]
    statements = [n for n in functions[0].body if not (isinstance(n, ast.Expr) and isinstance(n.value, ast.Constant))]
    assert statements and {n.lineno for n in statements} <= set(entry["executed_lines"])
