# What an offloaded call carries, judged as the call pickles it. Compiled
# here only (monitor/carry.cpp); it never travels.
#
# cloudpickle sends the main script's classes and functions by value, so
# they load where the call runs although that process has another
# `__main__`. What an object's own __getstate__ or __reduce__ returns may
# hold more than objects: bytes it pickled itself with the standard pickler
# (a member kept as `pickle.dumps(self.member)`, a model saved into a
# buffer), which name the script's classes by reference. Loading those
# bytes where the call runs fails ("Can't get attribute ... on <module
# '__main__'>"), after the call went out. The pickled form is read for such
# references before the call goes, opcode by opcode, in every pickle it
# holds as bytes; nothing of it is loaded here (loading runs the objects'
# own code, which may act on this process).

import re as _re

# A reference by name to the script, as the pickle protocols write one:
# GLOBAL and INST (protocols 0 to 3), and the module's name pushed for
# STACK_GLOBAL (protocols 4 and 5, short or long text). Used only on bytes
# that hold a pickle somewhere inside rather than at their start (an
# uncompressed archive member, say), which cannot be read opcode by opcode.
_MAIN_BY_NAME = _re.compile(rb"c__main__\n|i__main__\n|\x8c\x08__main__|X\x08\x00\x00\x00__main__")

_TEXT = frozenset(("STRING", "BINSTRING", "SHORT_BINSTRING", "UNICODE", "SHORT_BINUNICODE", "BINUNICODE",
                   "BINUNICODE8"))
_BYTES = frozenset(("BINBYTES", "SHORT_BINBYTES", "BINBYTES8", "BYTEARRAY8"))
_SILENT = frozenset(("PROTO", "FRAME", "STOP", "MEMOIZE", "PUT", "BINPUT", "LONG_BINPUT"))

# How deep pickles inside pickles are read.
_NESTED = 8


class _Form:
    # The pickled form as it is written, kept only when it names the
    # script at all (in a by-value class, or in a reference).
    __slots__ = ("parts", "named")

    def __init__(self):
        self.parts = []
        self.named = False

    def write(self, data):
        self.parts.append(data)
        if not self.named and b"__main__" in data:
            self.named = True
        return len(data)


def _out_of_band(buffer):
    # Array and tensor data is not part of what names anything: it is not
    # written (nor copied) at all.
    return False


def _carry_loads_there(obj):
    # Whether `obj`, pickled as the call pickles it, loads where the call
    # runs as far as what it names goes: False when it names the main
    # script's classes or functions by reference. Pickling errors propagate.
    import cloudpickle
    form = _Form()
    cloudpickle.Pickler(form, protocol=5, buffer_callback=_out_of_band).dump(obj)
    if not form.named:
        return True
    return not _names_main(b"".join(form.parts), 0)


def _names_main(data, depth):
    # Whether the pickles in `data` (one after another, as a file may hold
    # them) load a class or function of `__main__` by name, here or in the
    # bytes they hold.
    import io
    f = io.BytesIO(data)
    size = len(data)
    while f.tell() < size:
        start = f.tell()
        try:
            if _names_main_one(f, depth):
                return True
        except Exception:
            # Not a pickle from here on: what it holds is seen by its bytes.
            return _MAIN_BY_NAME.search(data, start) is not None
    return False


def _names_main_one(f, depth):
    import pickletools
    memo = {}
    # The values pushed last (None: not a text). STACK_GLOBAL takes the
    # module and the name pushed just before it; only memo writes, which
    # push nothing, come between.
    last = [None, None]
    for op, arg, _ in pickletools.genops(f):
        name = op.name
        if name in _TEXT:
            last.append(arg)
        elif name in ("GET", "BINGET", "LONG_BINGET"):
            last.append(memo.get(arg))
        elif name == "MEMOIZE":
            memo[len(memo)] = last[-1]
        elif name in ("PUT", "BINPUT", "LONG_BINPUT"):
            memo[arg] = last[-1]
        elif name in ("GLOBAL", "INST"):
            if str(arg).split(" ", 1)[0] == "__main__":
                return True
            last.append(None)
        elif name == "STACK_GLOBAL":
            if last[-2] == "__main__":
                return True
            last.append(None)
        elif name in _BYTES:
            if depth < _NESTED and b"__main__" in arg and _names_main(bytes(arg), depth + 1):
                return True
            last.append(None)
        elif name not in _SILENT:
            last.append(None)
        if len(last) > 8:
            del last[:-2]
    return False
