# The objects among a call's arguments whose attributes the program's code
# may create, rebind or delete where the call runs, each named by its place
# among the arguments.
_OWN_DEPTH = 4
_OWN_BUDGET = 10000


def _is_plain_atom(v):
    return type(v) in (int, float, complex, bool, str, bytes, type(None))


def _argument_paths(args, kwargs):
    """id -> path of the objects among the arguments, a few levels into
    their containers and attributes, each by the first path that reaches it.
    An object's attributes are read from its own dictionary, so no class's
    __getattr__ or __getattribute__ runs."""
    found = {}
    budget = [_OWN_BUDGET]

    def walk(o, path, depth):
        if _is_plain_atom(o) or id(o) in found or budget[0] <= 0:
            return
        budget[0] -= 1
        found[id(o)] = path
        if depth >= _OWN_DEPTH:
            return
        if type(o) in (tuple, list):
            for i, v in enumerate(o):
                walk(v, path + (("i", i),), depth + 1)
        elif type(o) is dict:
            for k, v in o.items():
                if _is_plain_atom(k):
                    walk(v, path + (("i", k),), depth + 1)
        else:
            try:
                d = object.__getattribute__(o, "__dict__")
            except Exception:
                return
            if type(d) is dict:
                for k, v in list(d.items()):
                    if type(k) is str:
                        walk(v, path + (("a", k),), depth + 1)

    for i, a in enumerate(args):
        walk(a, (("i", 0), ("i", i)), 1)
    for k, v in kwargs.items():
        walk(v, (("i", 1), ("i", k)), 1)
    return found
