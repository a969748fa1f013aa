"""kestrin overflow demo.

One call of ``overflow(policy="always")`` at the top of a script, and the
script's heavy functions and methods run on the service from then on; here
the service is the local stand-in client (``kestrin.client``), which runs
each offloaded call in a separate worker process. The script shows:

1. a heavy function that appends to a list and changes a numpy array in
   place: it runs in the worker, and the caller's own list and array (the
   same objects, same ids) hold the remote changes afterwards;
2. a user class whose heavy method changes ``self``, called twice: each
   call runs in the worker, and the caller's instance holds the changes;
3. a function that fails where it is offloaded: the failure is logged and
   the function runs locally, returning the local result;
4. a heavy function whose argument is a large numpy array (64 MB): the array
   travels through the service's data store with a progress bar, and the
   worker restores it and returns what the local call returns.

Then the other halves of the runtime against the same local stand-ins (an
S3-compatible object store, our fault proxy in front of it, and the
stand-in HTTP service, all started here and stopped at exit):

5. the team data pool: an environment saved, listed and fetched, a dataset
   shared and resolved into manifest entries;
6. a workspace upload: a generated project's manifest, its upload with a
   progress bar (one file by resumable multipart), and a second upload that
   sends nothing;
7. a job's outputs: a file and a zipped directory downloaded, verified and
   unpacked with a progress bar.

Run it with ``scripts/demo.sh`` (or ``python examples/demo.py`` once kestrin
is installed).
"""

import hashlib
import logging
import os
import sys

import numpy as np

from kestrin.client import Orrisk
from kestrin.overflow import overflow

# The local stand-ins live at the top of the repository, not in kestrin.
sys.path.insert(1, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from standin import TestBed  # noqa: E402

import demo_argdepot  # noqa: E402
import demo_download  # noqa: E402
import demo_pool  # noqa: E402
import demo_upload  # noqa: E402

logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s: %(message)s", stream=sys.stdout)
# httpx logs every request URL whole at INFO, presigned signatures included.
logging.getLogger("httpx").setLevel(logging.WARNING)

# Store, proxy and service; stopped by the bed's own exit handler, which runs
# after the monitor's (exit handlers run last registered first).
BED = TestBed().start()
os.environ.update(BED.env())
Orrisk.data_progress_factory = demo_argdepot._Bar

MAIN_PID = os.getpid()
TRACE_BEFORE = sys.gettrace()

overflow(policy="always")


def train_epoch(history, weights, epoch):
    """One epoch of a toy training loop: updates the weights in place and
    appends the epoch's score to the history."""
    grads = np.ones_like(weights) * (epoch + 1)
    weights += grads @ np.eye(weights.size)
    history.append(float(weights.sum()))
    return os.getpid()


class Model:
    def __init__(self, size):
        self.weights = np.zeros(size)
        self.losses = []

    def fit(self, steps):
        """Changes the model's own state through in-place updates."""
        for _ in range(steps):
            np.add(self.weights, np.full(self.weights.shape, 0.5) @ np.eye(self.weights.size), out=self.weights)
            self.losses.append(float(self.weights.sum()))
        return os.getpid()


def simulate_market(prices):
    """Needs the market feed of the main process, so it cannot run elsewhere."""
    if os.getpid() != MAIN_PID:
        raise RuntimeError("market feed unavailable in worker %d" % os.getpid())
    return float((prices @ np.ones(prices.shape[1])).mean())


def column_energy(samples):
    """The Gram matrix of the columns and a digest of the data it saw."""
    gram = samples.T @ samples
    return os.getpid(), np.round(np.diag(gram), 6).tolist(), hashlib.sha256(samples.tobytes()).hexdigest()[:16]


def same(label, obj, before_id):
    return "%s is the caller's own object (id %s, same: %s): %s" % (label, id(obj), id(obj) == before_id, obj)


print("kestrin overflow demo, this process has pid %d" % MAIN_PID)

print("\n1) a heavy function that appends to a list and changes an array in place")
history, weights = [], np.zeros(4)
history_id, weights_id = id(history), id(weights)
pid = train_epoch(history, weights, 0)
print("   ran in pid %d (this process: %d, different: %s)" % (pid, MAIN_PID, pid != MAIN_PID))
print("   " + same("history", history, history_id))
print("   " + same("weights", weights, weights_id))

print("\n2) a user class with a heavy method that changes self")
model = Model(3)
state_ids = (id(model), id(model.weights), id(model.losses))
for steps in (2, 1):
    pid = model.fit(steps)
    print("   fit(%d) ran in pid %d (this process: %d, different: %s)" % (steps, pid, MAIN_PID, pid != MAIN_PID))
    print("   model, model.weights, model.losses keep their ids: %s"
          % (state_ids == (id(model), id(model.weights), id(model.losses))))
    print("   model.weights = %s, model.losses = %s" % (model.weights, model.losses))

print("\n3) a function that fails where it is offloaded")
result = simulate_market(np.arange(6.0).reshape(2, 3))
print("   local result: %s" % result)

print("\n4) a large argument travels through the data store")
samples = np.random.default_rng(7).standard_normal((1_000_000, 8))
gram = samples.T @ samples  # what the call computes, here
local = [np.round(np.diag(gram), 6).tolist(), hashlib.sha256(samples.tobytes()).hexdigest()[:16]]
pid, *remote = column_energy(samples)
print("   ran in pid %d (this process: %d, different: %s)" % (pid, MAIN_PID, pid != MAIN_PID))
print("   same result as computed here: %s" % (remote == local))

print("\n5) the team data pool")
demo_pool.main(BED.api_url, BED.api_key)

print("\n6) a workspace upload")
demo_upload.main(BED.api_url, BED.api_key, service=BED.service)

print("\n7) a job's outputs")
demo_download.main(BED.api_url, BED.api_key, service=BED.service)

print("\ntrace function once the script's top level is done: %r" % (sys.gettrace(),))
print("same trace function as before overflow(): %s" % (sys.gettrace() is TRACE_BEFORE))
