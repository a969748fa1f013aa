"""The large-argument demo runs against the test bed and shows the array
travelling through the data store."""

import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_demo_shows_a_large_argument_travelling(bed):
    code = "import sys; sys.path.insert(0, 'examples'); import demo_argdepot; demo_argdepot.main(sys.argv[1], sys.argv[2])"
    proc = subprocess.run([sys.executable, "-c", code, bed.api_url, bed.api_key], cwd=ROOT, capture_output=True,
                          text=True, timeout=240)
    out = proc.stdout
    assert proc.returncode == 0, proc.stderr
    assert "Offloaded 1 arg(s) to backend data store" in out
    assert "same result as the local call: True" in out and "different: True" in out
    # The label counts the run's own arguments, which the call's envelope
    # and shim come before.
    assert re.search(r"Uploading arg #\d+", out) and "X-Amz-Signature" not in out + proc.stderr
    endpoints = [c.endpoint for c in bed.service.log]
    assert "data_get" in endpoints and bed.service.data_keys() == {}
