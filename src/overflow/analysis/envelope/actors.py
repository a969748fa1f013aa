# What of the program acts on a call while it is out: its signal handlers
# and its threads. Asked here only, on the way out and on a failure.


def _code_of(handler):
    # The code a handler, a thread's target or a timer's function runs:
    # through partials and bound methods to the function, or a callable
    # object's __call__; None for what runs no Python code of its own (the
    # default and ignoring dispositions, the interpreter's own handler).
    import functools
    import types
    for _ in range(8):
        if isinstance(handler, types.FunctionType):
            return handler.__code__
        if isinstance(handler, types.MethodType):
            handler = handler.__func__
        elif isinstance(handler, functools.partial):
            handler = handler.func
        elif handler is None or isinstance(handler, (int, types.BuiltinFunctionType)):
            return None
        elif callable(handler):
            handler = getattr(type(handler), "__call__", None)
        else:
            return None
    return None


def _handler_codes():
    import signal
    codes = set()
    for signum in signal.valid_signals():
        try:
            code = _code_of(signal.getsignal(signum))
        except (ValueError, OSError):
            continue
        if code is not None:
            codes.add(code)
    return codes


def _raised_by_handler(exc):
    # Whether `exc` was raised here by one of the program's signal handlers
    # (a time limit's alarm, say) while the call was out or on its way: it
    # went through a frame of a handler that is installed. A remote run's
    # exception comes back without frames of this process below the
    # client's.
    codes = _handler_codes()
    if not codes:
        return False
    tb = getattr(exc, "__traceback__", None)
    while tb is not None:
        if tb.tb_frame.f_code in codes:
            return True
        tb = tb.tb_next
    return False


def _program_acts(is_user):
    # Whether code of the program can run here while the call is out and
    # change what it reads: a signal handler of the program's, or a live
    # thread other than the caller's (a timer among them) whose target is
    # the program's. What they change could not reach the run, so such a
    # call runs here.
    import functools
    import threading
    import types
    for code in _handler_codes():
        if is_user(code.co_filename):
            return True
    me = threading.current_thread()
    for t in threading.enumerate():
        if t is me:
            continue
        for f in (getattr(t, "_target", None), getattr(t, "function", None), getattr(type(t), "run", None)):
            # A built-in method of an object (a timer setting a dict's item)
            # acts on the program's data whoever wrote it.
            bound = f
            while isinstance(bound, functools.partial):
                bound = bound.func
            if isinstance(bound, (types.BuiltinMethodType, types.MethodWrapperType)) and \
                    not isinstance(getattr(bound, "__self__", None), (types.ModuleType, type(None))):
                return True
            try:
                code = _code_of(f)
            except Exception:
                continue
            if code is not None and is_user(code.co_filename):
                return True
    return False
