"""The socket files a store makes in /tmp, as the store itself names them."""

import glob

from standin.keeper import _served
from standin.store import _socket_patterns


def store_sockets(ports):
    return [path for pattern in _socket_patterns(ports) for path in glob.glob(pattern)]


def leftover_sockets(ports):
    # Only files nobody serves on: a live one is another store's (tests and
    # suites run side by side, and a port this store gave up or let go may be
    # another's by now), and the store removes nothing that is served either.
    return [path for path in store_sockets(ports) if not _served(path)]


def served_sockets(ports):
    # Those a store serves on now (a file of the same name that nobody
    # serves is what a store killed earlier left, removed by whoever finds it).
    return {path for path in store_sockets(ports) if _served(path)}
