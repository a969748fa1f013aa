# The restoring wrapper: made here, pickled by value with the call, run
# where the call runs. Compiled in a private namespace of kestrin.argdepot.

def _make_resolving_wrapper(func, arg_refs, kwarg_refs, api_url, digests):
    import functools

    def _resolving_wrapper(*call_args, **call_kwargs):
        import cloudpickle
        import httpx
        from kestrin.argdepot import _fetch_payload

        resolved_args = list(call_args)
        resolved_kwargs = dict(call_kwargs)
        for position, key in arg_refs.items():
            resolved_args[position] = cloudpickle.loads(_fetch_payload(api_url, key, digests.get(key)))
        for keyword, key in kwarg_refs.items():
            resolved_kwargs[keyword] = cloudpickle.loads(_fetch_payload(api_url, key, digests.get(key)))
        return func(*resolved_args, **resolved_kwargs)

    return functools.wraps(func)(_resolving_wrapper)
