"""The counting hook's body (see sitecustomize.py beside it).

Compiled under a file name in kestrin's own folder, so that the monitor
takes the wrappers' frames for its own, as it does the methods they wrap,
and never for the program's.
"""

import os
import sys


def _install():
    import importlib.machinery
    import json
    import logging
    import threading

    out_path = os.environ["KESTRIN_COUNT_CALLS_OUT"]
    verbose = bool(os.environ.get("KESTRIN_COUNT_CALLS_VERBOSE"))
    local = threading.local()

    def emit(**event):
        event["pid"] = os.getpid()
        line = (json.dumps(event, default=repr) + "\n").encode()
        fd = os.open(out_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        try:
            os.write(fd, line)
        finally:
            os.close(fd)

    def name_of(func):
        try:
            return getattr(func, "__qualname__", None) or getattr(func, "__name__", None) or repr(func)
        except Exception:
            return "?"

    def bound(original, self):
        get = getattr(original, "__get__", None)
        return get(self, type(self)) if get is not None else (lambda *a, **k: original(self, *a, **k))

    def patch(module):
        cls = getattr(module, "_OverflowMonitor", None)
        if cls is None:
            return
        ns = cls.__dict__
        should, execute, announce = ns.get("_should_offload"), ns.get("_cloud_execute"), ns.get("_announce_offload")

        def _should_offload(self, func, *args, **kwargs):
            decision = bound(should, self)(func, *args, **kwargs)
            try:
                action = getattr(getattr(decision, "action", None), "value", None)
                reason = getattr(getattr(decision, "reason", None), "value", None)
                emit(kind="decide", func=name_of(func), action=action, reason=reason)
            except Exception:
                pass
            return decision

        def _cloud_execute(self, func, *args, **kwargs):
            stack = local.__dict__.setdefault("stack", [])
            stack.append(False)
            try:
                result = bound(execute, self)(func, *args, **kwargs)
            except BaseException as exc:
                went = stack.pop()
                emit(kind="send", func=name_of(func), announced=went, outcome="raised",
                     error="%s: %s" % (type(exc).__name__, str(exc)[:300]))
                raise
            went = stack.pop()
            emit(kind="send", func=name_of(func), announced=went, outcome="back")
            return result

        def _announce_offload(self, func, *args, **kwargs):
            stack = local.__dict__.get("stack")
            if stack:
                stack[-1] = True
            if verbose:
                try:
                    self.verbose = True
                except Exception:
                    pass
            return bound(announce, self)(func, *args, **kwargs)

        for name, original, wrapper in (("_should_offload", should, _should_offload),
                                        ("_cloud_execute", execute, _cloud_execute),
                                        ("_announce_offload", announce, _announce_offload)):
            if original is not None:
                wrapper.__name__ = wrapper.__qualname__ = name
                setattr(cls, name, wrapper)

        class Counted(logging.Handler):
            def emit(self, record):
                try:
                    emit(kind="warning", message=record.getMessage()[:500])
                except Exception:
                    pass

        logger = logging.getLogger("kestrin.overflow")
        logger.addHandler(Counted(logging.WARNING))
        # A handler on the logger would stop the fallback that prints its
        # warnings to stderr: one that does the same keeps them shown.
        if not logging.getLogger().handlers:
            shown = logging.StreamHandler()
            shown.setLevel(logging.WARNING)
            shown.setFormatter(logging.Formatter("%(message)s"))
            shown.addFilter(lambda record: not logging.getLogger().handlers)
            logger.addHandler(shown)

    class Loader:
        def __init__(self, inner):
            self.inner = inner

        def create_module(self, spec):
            return self.inner.create_module(spec)

        def exec_module(self, module):
            self.inner.exec_module(module)
            module.__loader__ = self.inner
            if module.__spec__ is not None:
                module.__spec__.loader = self.inner
            try:
                patch(module)
            except Exception as exc:
                sys.stderr.write("count_calls hook: not installed: %r\n" % (exc,))

    class Finder:
        @staticmethod
        def find_spec(fullname, path=None, target=None):
            if fullname != "kestrin.overflow":
                return None
            spec = importlib.machinery.PathFinder.find_spec(fullname, path, target)
            if spec is not None and spec.loader is not None:
                spec.loader = Loader(spec.loader)
            return spec

    sys.meta_path.insert(0, Finder)
