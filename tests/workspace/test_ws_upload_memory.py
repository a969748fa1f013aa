"""The memory budget bounds what an uploading process really holds, with and without part checksums.

The budget is measured from outside: the resident memory of a child process that
uploads one large file, polled every 20 ms, against its own resident memory just
before the upload starts (the module's own tally of the bytes it holds is not
what is checked).
"""

import os
import subprocess
import sys
import textwrap
import time

import pytest

from tests.workspace.test_ws_transfer_bed import MiB, project, store_is_consistent

BUDGET = 32 * MiB
PART_SIZE = 16 * MiB
# Beyond the budget: what the upload's threads, connections and the HTTP stack
# take on first use (stacks, TLS-free sockets, buffers of one or two slices per
# request, which the part threads' malloc arenas may keep). Measured at 6 to
# 14 MiB, the most with checksums on a loaded machine.
ALLOWANCE = 16 * MiB

SCRIPT = textwrap.dedent("""
    import sys
    import kestrin.workspace as ws
    root, api_url, api_key = sys.argv[1:4]
    built = ws.build_manifest(ws.Workspace(root=root))
    client = ws.WorkspaceClient(api_url, api_key)
    print("ready", flush=True)
    sys.stdin.readline()
    ws.upload_workspace("job-1", built, client)
    print(ws._upload_memory_stats()["peak"], flush=True)
""")


def rss(pid):
    with open(f"/proc/{pid}/status") as fh:
        for line in fh:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


@pytest.mark.parametrize("checksum", [False, True])
def test_resident_memory_of_an_upload_stays_within_its_budget(ws, bed, tmp_path, checksum):
    root, built = project(ws, tmp_path, [256 * MiB])
    bed.service.set_policy(True, threshold=8 * MiB, part_size=PART_SIZE, checksum_parts=checksum)
    bed.service.set_upload_check(False)
    env = dict(os.environ, ORRISK_UPLOAD_MEMORY_BUDGET_BYTES=str(BUDGET))
    proc = subprocess.Popen([sys.executable, "-c", SCRIPT, str(root), bed.api_url, bed.api_key], env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "ready"
        baseline = rss(proc.pid)
        proc.stdin.write("\n")
        proc.stdin.flush()
        peak = baseline
        while proc.poll() is None:
            try:
                peak = max(peak, rss(proc.pid))
            except (OSError, AssertionError):  # the process has just ended
                break
            time.sleep(0.02)
        out = proc.stdout.read()
        assert proc.wait(timeout=120) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert int(out.split()[-1]) <= BUDGET
    assert store_is_consistent(bed) == 2
    above = peak - baseline
    assert above <= BUDGET + ALLOWANCE, f"{above / MiB:.1f} MiB above the baseline"
