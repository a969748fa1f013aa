# The ambient state a call reads without naming it: the global random
# states it draws from and the library-wide settings it runs under (numpy's,
# torch's, decimal's, matplotlib's rcParams, pandas' options, scikit-learn's
# configuration). Read when the call goes out, set where it runs, read
# again there and set here for what the call changed. Only modules the
# caller had loaded are read; only the executing side imports them.


# Modules whose global state travels when the caller has loaded them.
_CARRIED_MODULES = ("random", "numpy", "numpy.random", "torch", "decimal", "matplotlib", "pandas", "sklearn")


_GENERATORS = ("random", "numpy.random", "torch.rng", "torch.cuda.rng")


def _ambient_read(names, generators=True):
    import sys
    m = sys.modules
    st = {}

    def take(key, read):
        if not generators and key in _GENERATORS:
            return
        try:
            st[key] = read()
        except Exception:
            pass

    take("sys.int_digits", lambda: sys.get_int_max_str_digits())
    r = m.get("random") if "random" in names else None
    if r is not None:
        take("random", lambda: _mt_pack(r.getstate()))
    np = m.get("numpy") if "numpy" in names else None
    if np is not None:
        take("numpy.err", lambda: np.geterr())
        take("numpy.print", lambda: np.get_printoptions())
        if "numpy.random" in names and "numpy.random" in m:
            take("numpy.random", lambda: m["numpy.random"].get_state())
    t = m.get("torch") if "torch" in names else None
    if t is not None:
        take("torch.rng", lambda: t.get_rng_state())
        take("torch.dtype", lambda: t.get_default_dtype())
        take("torch.threads", lambda: t.get_num_threads())
        take("torch.det", lambda: (bool(t.are_deterministic_algorithms_enabled()),
                                   bool(t.is_deterministic_algorithms_warn_only_enabled())))
        take("torch.matmul", lambda: t.get_float32_matmul_precision())
        take("torch.anomaly", lambda: (bool(t.is_anomaly_enabled()), bool(t.is_anomaly_check_nan_enabled())))
        take("torch.autocast", lambda: {d: (bool(t.is_autocast_enabled(d)), t.get_autocast_dtype(d))
                                        for d in ("cpu", "cuda")})
        take("torch.device", lambda: str(t.get_default_device()))
        take("torch.cudnn", lambda: (bool(t.backends.cudnn.deterministic), bool(t.backends.cudnn.benchmark),
                                     bool(t.backends.cudnn.allow_tf32)))
        take("torch.print", lambda: {k: getattr(t._tensor_str.PRINT_OPTS, k)
                                     for k in ("precision", "threshold", "edgeitems", "linewidth", "sci_mode")})

        def cuda_rng():
            if not t.cuda.is_initialized():
                raise LookupError
            return t.cuda.get_rng_state_all()

        take("torch.cuda.rng", lambda: cuda_rng())
    d = m.get("decimal") if "decimal" in names else None
    if d is not None:
        take("decimal", lambda: d.getcontext().copy())
    mpl = m.get("matplotlib") if "matplotlib" in names else None
    if mpl is not None:
        take("matplotlib.rc", lambda: _rc_read(mpl))
    pd = m.get("pandas") if "pandas" in names else None
    if pd is not None:
        take("pandas.options", lambda: _pandas_read(pd))
    sk = m.get("sklearn") if "sklearn" in names else None
    if sk is not None:
        take("sklearn.config", lambda: dict(sk.get_config()))
    return st


def _mt_pack(st):
    # random's state is 625 machine words: as bytes they travel in 2.5 KB
    # rather than as 625 pickled integers, and compare at C speed. A state
    # of another shape (a subclass's, a future version's) travels as it is.
    import struct
    try:
        version, words, gauss = st
        if type(words) is tuple:
            return (version, struct.pack("<%dI" % len(words), *words), gauss)
    except Exception:
        pass
    return st


def _mt_unpack(st):
    import struct
    if isinstance(st, tuple) and len(st) == 3 and type(st[1]) is bytes:
        return (st[0], struct.unpack("<%dI" % (len(st[1]) // 4), st[1]), st[2])
    return st


# The backend stays each process's own: where the call runs there is no
# screen, and choosing one is not a setting a call reads.
_RC_OWN = ("backend", "backend_fallback", "interactive")


def _rc_read(mpl):
    # The stored values, read without the lookup that resolves the backend.
    rc = mpl.rcParams
    return {k: v for k, v in dict.items(rc) if k not in _RC_OWN}


def _rc_set(mpl, v):
    rc = mpl.rcParams
    now = dict(dict.items(rc))
    for k, value in v.items():
        if k in _RC_OWN or (k in now and _ambient_same(now[k], value)):
            continue
        rc[k] = value


def _pandas_read(pd):
    # Every registered option but the deprecated ones, which warn when read,
    # from where get_option reads them (it matches each key against all).
    cfg = pd._config.config
    known = cfg._registered_options
    gone = getattr(cfg, "_deprecated_options", {})
    out = {}

    def walk(d, prefix):
        for k, v in d.items():
            key = prefix + k
            if isinstance(v, dict) and key not in known:
                walk(v, key + ".")
            elif key in known and key not in gone:
                out[key] = v

    walk(cfg._global_config, "")
    return out


def _pandas_set(pd, v):
    now = _pandas_read(pd)
    for k, value in v.items():
        if k in now and not _ambient_same(now[k], value):
            pd.set_option(k, value)


def _sklearn_set(sk, v):
    now = sk.get_config()
    changed = {k: value for k, value in v.items() if k in now and not _ambient_same(now[k], value)}
    if changed:
        sk.set_config(**changed)


def _ambient_same(a, b):
    if a is b:
        return True
    if type(a) is not type(b):
        return False
    if isinstance(a, (tuple, list)):
        try:
            # At C speed for plain items (random's state: 625 integers); an
            # array among them refuses a truth value and is compared below.
            return bool(a == b)
        except Exception:
            pass
        return len(a) == len(b) and all(_ambient_same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(_ambient_same(a[k], b[k]) for k in a)
    name = type(a).__name__
    try:
        if name == "Tensor":
            return a.shape == b.shape and bool(a.equal(b))
        if name == "ndarray":
            return a.shape == b.shape and a.dtype == b.dtype and a.tobytes() == b.tobytes()
        return (a == b) is True
    except Exception:
        return False


def _ambient_set(key, v):
    import sys
    m = sys.modules
    if key == "sys.int_digits":
        sys.set_int_max_str_digits(v)
    elif key == "random":
        m["random"].setstate(_mt_unpack(v))
    elif key == "numpy.err":
        m["numpy"].seterr(**v)
    elif key == "numpy.print":
        m["numpy"].set_printoptions(**v)
    elif key == "numpy.random":
        # numpy loads its random module on first use: the call used it.
        import importlib
        importlib.import_module("numpy.random").set_state(v)
    elif key == "matplotlib.rc":
        _rc_set(m["matplotlib"], v)
    elif key == "pandas.options":
        _pandas_set(m["pandas"], v)
    elif key == "sklearn.config":
        _sklearn_set(m["sklearn"], v)
    elif key == "decimal":
        c = m["decimal"].getcontext()
        for f in ("prec", "rounding", "Emin", "Emax", "capitals", "clamp"):
            setattr(c, f, getattr(v, f))
        for s, on in v.flags.items():
            c.flags[s] = on
        for s, on in v.traps.items():
            c.traps[s] = on
    else:
        t = m["torch"]
        if key == "torch.rng":
            t.set_rng_state(v)
        elif key == "torch.cuda.rng":
            t.cuda.set_rng_state_all(v)
        elif key == "torch.dtype":
            t.set_default_dtype(v)
        elif key == "torch.threads":
            t.set_num_threads(v)
        elif key == "torch.det":
            t.use_deterministic_algorithms(v[0], warn_only=v[1])
        elif key == "torch.matmul":
            t.set_float32_matmul_precision(v)
        elif key == "torch.anomaly":
            t.autograd.set_detect_anomaly(v[0], v[1])
        elif key == "torch.autocast":
            for dev, (on, dtype) in v.items():
                t.set_autocast_dtype(dev, dtype)
                t.set_autocast_enabled(dev, on)
        elif key == "torch.device":
            t.set_default_device(None if v == "cpu" else v)
        elif key == "torch.cudnn":
            t.backends.cudnn.deterministic, t.backends.cudnn.benchmark, t.backends.cudnn.allow_tf32 = v
        elif key == "torch.print":
            t.set_printoptions(**v)


def _ambient_apply(st, base, strict):
    # Sets every entry of `st` that differs from the same entry of `base`.
    # Where the call runs (strict), an entry that cannot be set fails the run:
    # the call would otherwise see another state than the caller's.
    for key, value in st.items():
        if key in base and _ambient_same(base[key], value):
            continue
        try:
            _ambient_set(key, value)
        except Exception:
            if strict:
                raise


def _pyplot_mark():
    # pyplot's figures as they are now: which exist, and whether anything was
    # drawn on them since they were last rendered. Nothing when pyplot is not
    # loaded.
    import sys
    if "matplotlib.pyplot" not in sys.modules:
        return ()
    try:
        from matplotlib._pylab_helpers import Gcf
        mark = []
        for manager in Gcf.get_all_fig_managers():
            fig = manager.canvas.figure
            mark.append((manager.num, id(fig), bool(fig.stale), len(fig.axes),
                         sum(len(ax.get_children()) for ax in fig.axes)))
        return tuple(sorted(mark))
    except Exception:
        return ("unknown",)
