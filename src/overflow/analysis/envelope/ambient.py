# The ambient state a call reads without naming it: the global random
# states it draws from and the library-wide settings it runs under (numpy's,
# torch's, decimal's, matplotlib's rcParams, pandas' options, scikit-learn's
# configuration). Read when the call goes out, set where it runs, read
# again there and set here for what the call changed. Only modules the
# caller had loaded are read; only the executing side imports them.


# Bound once: an import statement in a function runs the import machinery
# at every call.
_sys = __import__("sys")
_pack_double = __import__("struct").Struct("<d").pack


# Modules whose global state travels when the caller has loaded them.
_CARRIED_MODULES = ("random", "numpy", "numpy.random", "torch", "decimal", "matplotlib", "pandas", "sklearn")


_GENERATORS = ("random", "numpy.random", "torch.rng", "torch.cuda.rng")


def _ambient_read(names, generators=True):
    sys = _sys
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
        take("random", lambda: _mt_get(r))
    np = m.get("numpy") if "numpy" in names else None
    if np is not None:
        take("numpy.err", lambda: np.geterr())
        take("numpy.print", lambda: np.get_printoptions())
        if "numpy.random" in names and "numpy.random" in m:
            take("numpy.random", lambda: _np_rng_get(m["numpy.random"]))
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
        take("sklearn.config", lambda: _sklearn_read(sk))
    return st


# A library's settings travel as what differs from the library's own in a
# fresh process (its defaults, its configuration file), with a digest of
# those, which the process where the call runs compares with its own: the
# same, it sets the caller's whole state from its own and the difference;
# not the same, it runs nothing and asks for the whole state, which the
# caller's later calls through that client then send from the start.
_SETTINGS = ("matplotlib.rc", "pandas.options", "sklearn.config")
_DELTA = "kestrin-settings-delta"


def _settings_base(key):
    # (settings of a fresh process, digest), or None when they cannot be
    # told. Read again only when the library's own table changed.
    sys = _sys
    m = sys.modules
    # In the order of what is read, so that a process in its fresh state
    # compares with them entry by entry at C speed.
    if key == "matplotlib.rc":
        mpl = m["matplotlib"]
        live = mpl.rcParamsOrig

        def fresh():
            copy = dict(dict.items(live))
            return copy, {k: copy[k] for k in _rc_read(mpl) if k in copy}
    elif key == "pandas.options":
        pd = m["pandas"]
        cfg = pd._config.config
        live = cfg._registered_options

        def fresh():
            copy = dict(live)
            return copy, {k: copy[k].defval for k in _pandas_read(pd) if k in copy}
    else:
        live = m["sklearn"]._config._global_config

        def fresh():
            copy = dict(live)
            return copy, dict(copy)
    base = _remembered(key + ":base", live, fresh)
    known = _BASES.get(key)
    if known is None or known[0] is not base:
        import hashlib
        import pickle
        try:
            digest = hashlib.sha256(pickle.dumps(sorted(base.items()), protocol=4)).hexdigest()[:32]
        except Exception:
            digest = None
        known = _BASES[key] = (base, digest)
    return None if known[1] is None else known


_BASES = {}
# key -> (settings read, what went for them)
_SENT = {}


def _settings_delta(st):
    # `st` with each library's settings as what differs from its fresh
    # state; the whole settings, by key, for a process that asks for them.
    whole = {}
    for key in _SETTINGS:
        read = st.get(key)
        if read is None:
            continue
        last = _SENT.get(key)
        if last is not None and last[0] is read:
            delta = last[1]
        else:
            delta = None
            try:
                base = _settings_base(key)
            except Exception:
                base = None
            if base is not None:
                values, digest = base
                missing = _settings_base
                changes = {k: v for k, v in read.items()
                           if values.get(k, missing) is not v and not _ambient_same(values.get(k, missing), v)}
                delta = (_DELTA, digest, changes)
            _SENT[key] = (read, delta)
        if delta is not None:
            whole[key] = read
            st[key] = delta
    return whole


def _settings_whole(state, now, token):
    # Where the call runs: the caller's whole settings from this process's
    # fresh state and the difference, and what to set for them given the
    # state `now` (the difference alone when this process is in its fresh
    # state). Asks for the whole state when its fresh state is another.
    whole, to_set = dict(state), dict(state)
    for key, value in state.items():
        if type(value) is not tuple or len(value) != 3 or value[0] != _DELTA:
            continue
        base = _settings_base(key)
        if base is None or base[1] != value[1]:
            raise ImportError("this process's %s are not the caller's fresh ones" % key,
                              name="_kestrin_settings_" + token)
        values, changes = base[0], value[2]
        target = dict(values)
        target.update(changes)
        whole[key] = target
        had = now.get(key)
        to_set[key] = changes if had is values or (had is not None and _ambient_same(had, values)) else target
    return whole, to_set


# numpy's legacy global generator: its get_state() and set_state() copy its
# 624 words one at a time (about 25 and 36 us), and a call that goes out
# reads it here and sets and reads it where it runs. The generator's memory
# is read at once instead: its words and position, and the RandomState
# object's own fields (its kept gaussian among them). Where all of it is as
# it was when the state was last read or set in this process, the state is
# still that one, and it is neither read nor set again. Where the memory
# does not read as get_state() says, the generator is read as it always was.
_NP_RNG_WORDS = 624 * 4
_NP_RNG_KEPT = []  # [(RandomState, address), its memory, its state]
_NP_RNG_AT = {}  # id(bit generator) -> (bit generator, address or None, (RandomState, address))


def _np_rng_memory(npr):
    # (RandomState, address of its words and position) of numpy.random's
    # global functions, or None.
    gs = getattr(npr, "get_state", None)
    rs = getattr(gs, "__self__", None)
    if type(rs).__name__ != "RandomState" or getattr(gs, "__name__", None) != "get_state":
        return None
    try:
        bg = rs._bit_generator
    except Exception:
        return None
    if type(bg).__name__ != "MT19937" or not str(type(bg).__module__).startswith("numpy.random"):
        return None
    at = _NP_RNG_AT.get(id(bg))
    if at is not None and at[0] is bg and at[1] is not None and at[2][0] is not rs:
        at = _NP_RNG_AT[id(bg)] = (bg, at[1], (rs, at[1]))
    if at is None or at[0] is not bg:
        address = None
        try:
            import sysconfig
            if not sysconfig.get_config_var("Py_GIL_DISABLED"):
                address = bg.ctypes.state_address
                address = address if type(address) is int and address else None
        except Exception:
            pass
        if len(_NP_RNG_AT) > 64:
            _NP_RNG_AT.clear()
        at = _NP_RNG_AT[id(bg)] = (bg, address, (rs, address))
    # The same pair while these are the generator and its RandomState: it
    # is what the kept state is kept for.
    return at[2] if at[1] is not None else None


def _np_rng_raw(mem):
    # The generator's words and position, then its RandomState's fields
    # past the reference count.
    import ctypes
    rs, address = mem
    return ctypes.string_at(address, _NP_RNG_WORDS + 4) + ctypes.string_at(id(rs) + 8,
                                                                           type(rs).__basicsize__ - 8)


def _np_rng_words(st):
    # The words and position of a legacy state as the generator keeps them,
    # or None for a state of another form.
    try:
        name, key, pos = st[0], st[1], st[2]
        dt = key.dtype
        if name != "MT19937" or type(pos) is not int or dt.kind != "u" or dt.itemsize != 4 or not dt.isnative:
            return None
        words = key.tobytes()
        return words + pos.to_bytes(4, _sys.byteorder, signed=True) if len(words) == _NP_RNG_WORDS else None
    except Exception:
        return None


def _np_rng_agrees(mem, st, raw):
    # Whether `raw` is the memory of a generator in state `st`; a legacy
    # state it does not agree with turns the memory reads off for this
    # generator.
    words = _np_rng_words(st)
    if words is None:
        return False
    if raw[:len(words)] == words:
        return True
    bg = mem[0]._bit_generator
    _NP_RNG_AT[id(bg)] = (bg, None, None)
    return False


def _np_rng_same(st, was):
    return (type(st) is tuple and len(st) == 5 and _np_rng_words(st) is not None
            and _np_rng_words(st) == _np_rng_words(was) and type(st[3]) is int and type(st[4]) is float
            and st[3] == was[3] and st[4] == was[4])


def _np_rng_bits(npr):
    # The name of the bit generator behind numpy.random's functions, or None.
    try:
        return type(npr.get_bit_generator()).__name__
    except Exception:
        return None


def _np_rng_get(npr):
    mem = _np_rng_memory(npr)

    def read():
        # Another bit generator (np.random.set_bit_generator) has only the
        # dictionary form: asked for the legacy one, numpy warns in the
        # program's output and gives that.
        bits = _np_rng_bits(npr) if mem is None else "MT19937"
        return npr.get_state() if bits in ("MT19937", None) else npr.get_state(legacy=False)

    return _kept_get(_NP_RNG_KEPT, mem, _np_rng_raw, read, _np_rng_agrees)


def _np_rng_same_bits(npr, st):
    # Where the call runs, the global functions draw from a bit generator
    # of the class the caller's state is of (its state sets no other).
    want = st.get("bit_generator") if type(st) is dict else st[0] if type(st) is tuple and st else None
    if not isinstance(want, str) or want == _np_rng_bits(npr):
        return
    make = getattr(npr, want, None)
    if isinstance(make, type) and hasattr(npr, "set_bit_generator"):
        npr.set_bit_generator(make())


def _np_rng_set(npr, st):
    def write(st):
        _np_rng_same_bits(npr, st)
        npr.set_state(st)
        return _np_rng_memory(npr)

    _kept_set(_NP_RNG_KEPT, _np_rng_memory(npr), _np_rng_raw, st, _np_rng_same, write, _np_rng_agrees)


# A global generator's state as last read or set in this process, kept
# with the memory it was read from: [owner, memory, state]. While the
# owner's memory is as it was, the state is that one.
def _kept_keep(kept, owner, memory, st, agrees):
    kept.clear()
    if owner is not None:
        raw = memory(owner)
        if agrees(owner, st, raw):
            kept[:] = [owner, raw, st]


def _kept_get(kept, owner, memory, read, agrees):
    if owner is not None and kept and kept[0] is owner and memory(owner) == kept[1]:
        return kept[2]
    st = read()
    _kept_keep(kept, owner, memory, st, agrees)
    return st


def _kept_set(kept, owner, memory, st, same, write, agrees):
    # write(st) sets the state and gives the owner then.
    if (owner is not None and kept and kept[0] is owner and (st is kept[2] or same(st, kept[2]))
            and memory(owner) == kept[1]):
        return
    _kept_keep(kept, write(st), memory, st, agrees)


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


# random's module functions: their instance's getstate() and setstate()
# make and read 625 integers (about 13 us each), at every call on both
# sides. Read as for numpy's generator above: the instance's words and
# index at once from its memory, with its kept gaussian; while they are as
# when the state was last read or set in this process, that state is used.
_MT_KEPT = []


def _mt_instance(r):
    gs = getattr(r, "getstate", None)
    inst = getattr(gs, "__self__", None)
    if inst is None or type(inst) is not getattr(r, "Random", None) or _sys.byteorder != "little":
        return None
    return inst


def _mt_gauss_bytes(gauss):
    return _pack_double(gauss) if type(gauss) is float else b"-" if gauss is None else None


def _mt_raw(inst):
    # The words, then the index, as getstate() lists them (the instance
    # keeps the index first), then its kept gaussian.
    import ctypes
    raw = ctypes.string_at(id(inst) + object.__basicsize__, 2500)
    d = getattr(inst, "__dict__", None)
    gauss = _mt_gauss_bytes(d.get("gauss_next")) if type(d) is dict else None
    return raw[4:] + raw[:4] + (gauss if gauss is not None else b"?%d" % id(inst))


def _mt_agrees(inst, st, raw):
    try:
        version, words, gauss = st
        gauss = _mt_gauss_bytes(gauss)
        return type(words) is bytes and len(words) == 2500 and gauss is not None and raw == words + gauss
    except Exception:
        return False


def _mt_same(st, was):
    return (type(st) is tuple and len(st) == 3 and st[0] == was[0] and st[1] == was[1]
            and _mt_gauss_bytes(st[2]) is not None and _mt_gauss_bytes(st[2]) == _mt_gauss_bytes(was[2]))


def _mt_get(r):
    return _kept_get(_MT_KEPT, _mt_instance(r), _mt_raw, lambda: _mt_pack(r.getstate()), _mt_agrees)


def _mt_set(r, st):
    def write(st):
        r.setstate(_mt_unpack(st))
        return _mt_instance(r)

    _kept_set(_MT_KEPT, _mt_instance(r), _mt_raw, st, _mt_same, write, _mt_agrees)


# The backend stays each process's own: where the call runs there is no
# screen, and choosing one is not a setting a call reads.
_RC_OWN = ("backend", "backend_fallback", "interactive")


# The last states read of each library's settings: (a copy of the live
# storage, the settings as read from it), the latest first. Reading the same
# state again costs one comparison at C speed of the storage with the copy
# and gives the very object read before; a process goes back and forth
# between two states (the caller's and its own, where the call runs), so
# two are kept. What is read is shared: never changed in place.
_READ = {}


def _remembered(key, live, fresh):
    # fresh() -> (copy of `live`, settings); `live` a dict (or a subclass,
    # compared by its storage, not by its own lookups).
    entries = _READ.get(key, ())
    for copy, read in entries:
        try:
            # Equal is the same here: the libraries' validators keep each
            # setting's type.
            if dict.__eq__(copy, live) is True:
                return read
        except Exception:
            pass
    copy, read = fresh()
    _READ[key] = ((copy, read),) + tuple(entries[:1])
    return read


_IS = __import__("operator").is_


def _same_types(a, b):
    # Of two equal dicts, whether their values are also of the same types
    # (True is 1), those of dicts inside them too. At C speed where both
    # hold the very same keys and values in the same order.
    if all(map(_IS, dict.keys(a), dict.keys(b))) and all(map(_IS, dict.values(a), dict.values(b))):
        return True
    if list(dict.keys(a)) == list(dict.keys(b)):
        types = list(map(type, dict.values(a)))
        same = types == list(map(type, dict.values(b)))
    else:
        types = dict(zip(dict.keys(a), map(type, dict.values(a))))
        same = types == dict(zip(dict.keys(b), map(type, dict.values(b))))
        types = types.values()
    return same and (dict not in types or all(
        _same_types(x, dict.__getitem__(b, k)) for k, x in dict.items(a) if type(x) is dict))


def _rc_read(mpl):
    # The stored values, read without the lookup that resolves the backend.
    rc = mpl.rcParams

    def fresh():
        copy = dict(dict.items(rc))
        return copy, {k: v for k, v in copy.items() if k not in _RC_OWN}

    return _remembered("matplotlib.rc", rc, fresh)


def _differing(v, now):
    # The keys of `v` whose values are not the very ones of `now`: at C speed
    # where both hold the same keys in the same order.
    if len(v) == len(now) and all(map(_IS, v, now)):
        import itertools
        import operator
        return list(itertools.compress(v, map(operator.is_not, v.values(), now.values())))
    return [k for k, value in v.items() if now.get(k, _differing) is not value]


def _rc_set(mpl, v):
    rc = mpl.rcParams
    now = _rc_read(mpl)
    for k in _differing(v, now):
        if k in _RC_OWN or (k in now and _ambient_same(now[k], v[k])):
            continue
        rc[k] = v[k]


def _pandas_read(pd):
    # Every registered option but the deprecated ones, which warn when read,
    # from where get_option reads them (it matches each key against all).
    cfg = pd._config.config
    live = cfg._global_config

    def copied(d):
        return {k: copied(v) if type(v) is dict else v for k, v in d.items()}

    def fresh():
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

        copy = copied(live)
        walk(copy, "")
        return copy, out

    return _remembered("pandas.options", live, fresh)


def _pandas_set(pd, v):
    now = _pandas_read(pd)
    for k in _differing(v, now):
        if k in now and not _ambient_same(now[k], v[k]):
            pd.set_option(k, v[k])


def _sklearn_read(sk):
    # The calling thread's configuration.
    return dict(sk.get_config())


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
    if type(a) is dict:
        # At C speed for plain values (a library's settings), their types
        # too (True is 1); values that refuse a truth value or differ are
        # compared below.
        try:
            if (a == b) is True and _same_types(a, b):
                return True
        except Exception:
            pass
        return a.keys() == b.keys() and all(_ambient_same(a[k], b[k]) for k in a)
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
        if name == "Context" and type(a).__module__ == "decimal":
            # Compared by what _ambient_set sets of it (a context has no
            # equality of its own): its text names every field of it, the
            # flags and traps set included, and is made in C.
            return repr(a) == repr(b)
        return (a == b) is True
    except Exception:
        return False


def _ambient_set(key, v):
    sys = _sys
    m = sys.modules
    if key == "sys.int_digits":
        sys.set_int_max_str_digits(v)
    elif key == "random":
        _mt_set(m["random"], v)
    elif key == "numpy.err":
        m["numpy"].seterr(**v)
    elif key == "numpy.print":
        m["numpy"].set_printoptions(**v)
    elif key == "numpy.random":
        # numpy loads its random module on first use: the call used it.
        import importlib
        _np_rng_set(importlib.import_module("numpy.random"), v)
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


def _loaded_here(load, u):
    # load(): what came back, loaded here through the unpickler `u` by the
    # library code it names, which may draw from the global generators as it
    # builds its objects again (a model's layers initialised before their
    # saved weights replace them). The local call loads nothing: the
    # program's generators are left as they were before the load. They are
    # read once the load is about to run such code (u.drawing): a load of
    # plain values, arrays and tensors costs no reading. (A draw that
    # another thread of the program makes during the load, after that, is
    # undone with the load's.)
    before = []
    u.drawing = lambda: before.append(_generators_read())
    try:
        return load()
    finally:
        u.drawing = None
        if before:
            before = before[0]
            after = _generators_read()
            # A state read again only where its memory changed is the very
            # object read before.
            _ambient_apply({k: v for k, v in before.items() if after.get(k) is not v}, after, False)


def _generators_read():
    # The global generators' states, as _ambient_read reads them (each read
    # again only where its memory changed since).
    m = _sys.modules
    st = {}
    for key, name, read in _GENERATOR_READS:
        mod = m.get(name)
        if mod is not None:
            try:
                st[key] = read(mod)
            except Exception:
                pass
    return st


def _cuda_rng_get(t):
    if not t.cuda.is_initialized():
        raise LookupError
    return t.cuda.get_rng_state_all()


_GENERATOR_READS = (("random", "random", lambda r: _mt_get(r)),
                    ("numpy.random", "numpy.random", lambda npr: _np_rng_get(npr)),
                    ("torch.rng", "torch", lambda t: t.get_rng_state()),
                    ("torch.cuda.rng", "torch", _cuda_rng_get))


def _pyplot_mark():
    # pyplot's figures as they are now: which exist, and whether anything was
    # drawn on them since they were last rendered. Nothing when pyplot is not
    # loaded.
    sys = _sys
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
