# kestrin.overflow._pynvml, compiled with the module's globals (see
# thread_side.cpp for why the sampling thread's code is Python).

def _pynvml():
    # Once loaded, the binding comes straight from the module table: the
    # import would return the same object, and swapping the process-wide
    # warning filters at every sample could drop a filter that another
    # thread installs meanwhile.
    mod = sys.modules.get("pynvml")
    if isinstance(mod, types.ModuleType):
        return mod
    try:
        # A binding built for another driver may warn on import; that is no
        # business of the user's program.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            import pynvml
        return pynvml
    except Exception:
        return None
