# The write-back of a pandas DataFrame or Series argument (any NDFrame):
# the caller's object takes the whole state the run left in its copy, as
# pandas' own in-place operations leave it (`_update_inplace`: the frame's
# block manager replaced by the result's), its attrs, flags and the
# metadata its class declares. Runs here only; pandas is never imported.
#
# Exact only under copy-on-write (always on from pandas 3, an option before):
# there a Series or frame taken from the caller's frame before the call
# never sees a later change of the frame, so a frame whose manager is
# replaced is indistinguishable from one changed in place. Without it a
# column taken earlier is a view that a local call would change too; such
# frames are not written back here (they are compared on return, as other
# objects without a copier).
#
# `_StateSyncError` and `_SubmitError` are put in this file's namespace by
# the module before it runs.

_types = __import__("types")
_sys = __import__("sys")


def _frame_class():
    # (pandas' NDFrame class, whether that answer holds for as long as this
    # pandas is loaded), or (None, ...) when frames are not written back.
    pd = _sys.modules.get("pandas")
    if pd is None:
        return None, False
    try:
        cls = pd.core.generic.NDFrame
        major = int(str(pd.__version__).split(".")[0])
    except Exception:
        return None, False  # still importing, or not the pandas we know
    if major >= 3:
        return cls, True
    try:
        # An option of pandas 2 ("warn" is not on): read at each call.
        cow = pd.options.mode.copy_on_write is True
    except Exception:
        cow = False
    return (cls if cow else None), False


class _FrameHeld:
    # What a frame is made of when the call goes out, without copying its
    # data: its manager and each block's values (a shallow copy of the
    # manager is kept beside it, so under copy-on-write any write to the
    # frame here copies a block first and shows as another values object),
    # its axes and their names, attrs, flags and metadata. Compared with the
    # frame when the result comes back (a change made here meanwhile), and
    # put back as it was to undo a write-back.
    __slots__ = ("mgr", "values", "axes", "names", "attrs", "attrs_items", "flags", "flag", "meta", "guard")

    def __init__(self, frame):
        d = object.__getattribute__(frame, "__dict__")
        self.mgr = mgr = d.get("_mgr")
        self.guard = mgr.copy(deep=False)
        self.values = tuple(b.values for b in mgr.blocks)
        self.axes = tuple(mgr.axes)
        self.names = tuple(tuple(ax.names) for ax in self.axes)
        self.attrs = d.get("_attrs")
        self.attrs_items = dict(self.attrs) if type(self.attrs) is dict else None
        self.flags = d.get("_flags")
        self.flag = frame.flags.allows_duplicate_labels
        self.meta = tuple(d.get(k, _MISSING) for k in type(frame)._metadata)

    def still(self, frame):
        d = object.__getattribute__(frame, "__dict__")
        mgr = d.get("_mgr")
        if mgr is not self.mgr or d.get("_attrs") is not self.attrs or d.get("_flags") is not self.flags:
            return False
        blocks = mgr.blocks
        if len(blocks) != len(self.values) or any(b.values is not v for b, v in zip(blocks, self.values)):
            return False
        axes = mgr.axes
        if len(axes) != len(self.axes) or any(a is not b for a, b in zip(axes, self.axes)):
            return False
        if tuple(tuple(ax.names) for ax in axes) != self.names:
            return False
        if self.attrs_items is not None and not _same_items(self.attrs, self.attrs_items):
            return False
        if frame.flags.allows_duplicate_labels != self.flag:
            return False
        return all(d.get(k, _MISSING) is v for k, v in zip(type(frame)._metadata, self.meta))

    def restore(self, frame):
        _frame_set(frame, self.mgr, self.attrs_items, self.flag,
                   dict(zip(type(frame)._metadata, self.meta)))


class _Missing:
    __slots__ = ()


_MISSING = _Missing()


def _same_items(d, items):
    if type(d) is not dict or len(d) != len(items):
        return False
    return all(k in d and d[k] is v for k, v in items.items())


def _frame_held(frame):
    return _FrameHeld(frame)


def _frame_set(frame, mgr, attrs, flag, meta):
    # The frame takes `mgr` as pandas' in-place operations give a frame its
    # result's manager (caches cleared, as they clear them), then the attrs'
    # items (its attrs dict stays the one the caller may hold), the flag and
    # the metadata.
    if object.__getattribute__(frame, "__dict__").get("_mgr") is not mgr:
        frame._update_inplace(_types.SimpleNamespace(_mgr=mgr))
    if attrs is not None:
        own = frame.attrs
        if not _same_items(own, attrs):
            own.clear()
            own.update(attrs)
    if frame.flags.allows_duplicate_labels != flag:
        frame.flags.allows_duplicate_labels = flag
    d = object.__getattribute__(frame, "__dict__")
    for k, v in meta.items():
        if v is _MISSING:
            d.pop(k, None)
        elif d.get(k, _MISSING) is not v:
            object.__setattr__(frame, k, v)


def _frame_same(a, b):
    # Whether two frames hold the same: axes (values, dtype, names), blocks
    # (values and dtypes), attrs, flags, metadata. Not sure means not.
    try:
        if type(a) is not type(b):
            return False
        ma, mb = a._mgr, b._mgr
        if len(ma.axes) != len(mb.axes):
            return False
        for x, y in zip(ma.axes, mb.axes):
            if type(x) is not type(y) or x.dtype != y.dtype or tuple(x.names) != tuple(y.names) \
                    or getattr(x, "freq", None) != getattr(y, "freq", None) or not x.equals(y):
                return False
        if not ma.equals(mb):
            return False
        if a.flags.allows_duplicate_labels != b.flags.allows_duplicate_labels:
            return False
        if not _equal(a.attrs, b.attrs):
            return False
        return all(_equal(getattr(a, k, None), getattr(b, k, None)) for k in type(a)._metadata)
    except Exception:
        return False


def _equal(x, y):
    r = x == y
    if type(r) is not bool:
        return False
    return r


def _sync_frame(local, remote, sent=None):
    # Called as (local, as left, as sent) to write back, and as (local, as
    # sent, as left) to undo that: `sent` is what the frame was made of when
    # the call went out (_FrameHeld), or a copy of it taken then.
    if type(remote) is _FrameHeld:
        remote.restore(local)
        return
    cls, _ = _frame_class()
    if cls is None or not isinstance(local, cls) or type(remote) is not type(local):
        raise _StateSyncError("frame write-back type mismatch")
    if object.__getattribute__(local, "__dict__").get("_mgr") is remote._mgr:
        return  # the same frame passed twice: written back already
    if type(sent) is _FrameHeld:
        if not sent.still(local):
            raise _SubmitError("frame write-back: changed here while the call was out")
    elif sent is not None and not _frame_same(local, sent):
        raise _SubmitError("frame write-back: changed here while the call was out")
    # Unchanged here since it went out: the run left it as sent when it is
    # the same as the caller's (whose views then stay views of it).
    if _frame_same(local, remote):
        return
    before = sent if type(sent) is _FrameHeld else _FrameHeld(local)
    try:
        attrs = dict(remote.attrs)
        meta = {k: object.__getattribute__(remote, "__dict__").get(k, _MISSING) for k in type(local)._metadata}
        _frame_set(local, remote._mgr, attrs, remote.flags.allows_duplicate_labels, meta)
    except Exception as e:
        # Left as it was: the write-back's undo does not undo a step that
        # failed.
        try:
            before.restore(local)
        except Exception:
            pass
        raise _StateSyncError("frame write-back failed: %s" % (e,)) from e


# The attribute names a function's code sets or deletes directly on its
# first parameter (`p.name = ...`, `p.name[...] = ...`, `del p.name`), per
# source text; None where it does not parse.
_SET_NAMES = {}


def _names_set_on_first(src):
    got = _SET_NAMES.get(src, _Missing)
    if got is not _Missing:
        return got
    names = None
    try:
        import ast
        import textwrap
        tree = ast.parse(textwrap.dedent(src))
        fn = next((s for s in tree.body if isinstance(s, (ast.FunctionDef, ast.AsyncFunctionDef))), None)
        if fn is not None:
            params = fn.args.posonlyargs + fn.args.args
            found = set()
            if params:
                recv = params[0].arg
                for node in ast.walk(fn):
                    if isinstance(node, (ast.Assign, ast.Delete)):
                        targets = node.targets
                    elif isinstance(node, (ast.AugAssign, ast.AnnAssign)):
                        targets = (node.target,)
                    else:
                        continue
                    for t in targets:
                        for sub in ast.walk(t):
                            if isinstance(sub, ast.Attribute) and isinstance(sub.value, ast.Name) \
                                    and sub.value.id == recv:
                                found.add(sub.attr)
            names = frozenset(found)
    except Exception:
        names = None
    _SET_NAMES[src] = names
    return names


def _frame_sets_kept(frame, src):
    # Whether what the function sets through its first parameter's
    # attributes, a frame, lands in the frame's state, which its write-back
    # carries: an attribute of the frame's class that stores (a property:
    # `columns`, `index`, `attrs`, and those read to write through:
    # `loc`, `iloc`, `at`), a name its class declares as metadata, or an
    # existing column, which pandas sets as the column. Any other name is
    # set as an instance attribute, which pickling drops: that change
    # could not come back.
    names = _names_set_on_first(src)
    if names is None:
        return False
    if not names:
        return True
    cls = type(frame)
    mro = cls.__mro__
    for name in names:
        held = _Missing
        for k in mro:
            if name in k.__dict__:
                held = k.__dict__[name]
                break
        if held is not _Missing and hasattr(type(held), "__set__"):
            continue
        if held is _Missing:
            try:
                if name in getattr(cls, "_metadata", ()):
                    continue
                if name in object.__getattribute__(frame, "_info_axis"):
                    continue
            except Exception:
                return False
        return False
    return True
