"""kestrin large-argument demo.

An offloaded call whose argument is a large numpy array (64 MB, above the
50 MiB threshold): instead of travelling inside the pickled call, the array
is stored in the service's data store (with a progress bar while it
uploads), the call goes out with an empty placeholder and a small wrapper,
and the stand-in client's worker process fetches the array back, checks it
against its SHA-256 and runs the function, which returns what the local call
returns.

Needs the service's API (for example the local test bed: ``python -m
standin`` prints the URL and key); ``examples/demo.py`` runs it as part of the
whole demo, or call ``main(api_url, api_key)`` directly.
"""

import hashlib
import logging
import os
import sys

import numpy as np


def column_energy(samples):
    """The Gram matrix of the columns and a digest of the data it saw."""
    gram = samples.T @ samples
    return os.getpid(), np.round(np.diag(gram), 6).tolist(), hashlib.sha256(samples.tobytes()).hexdigest()[:16]


class _Bar:
    """Progress object of the data offloader over a tqdm bar (the offloader
    reports the bytes sent so far, tqdm counts increments)."""

    def __init__(self, label, total):
        from tqdm import tqdm

        self.bar = tqdm(total=total, desc="   " + label, unit="B", unit_scale=True, unit_divisor=1024,
                        file=sys.stdout)

    def update(self, sent):
        self.bar.update(max(0, sent - self.bar.n))

    def close(self):
        self.bar.close()


def main(api_url: str, api_key: str) -> None:
    from kestrin.client import Orrisk
    from kestrin.overflow import overflow

    if not logging.getLogger().handlers:
        logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s: %(message)s", stream=sys.stdout)
    logging.getLogger("kestrin.argdepot").setLevel(logging.INFO)
    # httpx logs every request URL whole, presigned signatures included.
    logging.getLogger("httpx").setLevel(logging.WARNING)

    print("\nlarge arguments: a 64 MB array travels through the data store")
    samples = np.random.default_rng(7).standard_normal((1_000_000, 8))
    pid, local_diag, local_digest = column_energy(samples)
    print("   local call in pid %d: diag %s, data %s" % (pid, local_diag[:3], local_digest))

    previous = Orrisk.data_progress_factory
    Orrisk.data_progress_factory = _Bar
    monitor = overflow(policy="always", api_key=api_key, api_url=api_url, verbose=True)
    try:
        rpid, remote_diag, remote_digest = column_energy(samples)
    finally:
        monitor.stop()
        Orrisk.data_progress_factory = previous
    print("   offloaded call ran in pid %d (this process: %d, different: %s)" % (rpid, os.getpid(), rpid != os.getpid()))
    print("   same result as the local call: %s" % ((remote_diag, remote_digest) == (local_diag, local_digest)))


if __name__ == "__main__":
    main(os.environ["KESTRIN_API_URL"], os.environ["KESTRIN_API_KEY"])
