"""kestrin: client-side runtime of a remote-execution service for Python programs.

The package's modules are C++ extension modules (``kestrin.overflow``,
``kestrin.workspace``, ``kestrin.serve`` and the rest). Importing this package
imports none of them and starts nothing.
"""

__version__ = "0.1.0"
