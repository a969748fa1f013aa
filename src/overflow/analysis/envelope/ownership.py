# A result that holds objects the call received holds the caller's own
# objects: where the call ran, each such object is found among the
# arguments as the run left them, and named by its place in both; the
# caller puts its own object (after the write-back) in that place.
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


def _own_paths(result, args, kwargs):
    inside = {}

    def scan(o, path, depth):
        if _is_plain_atom(o):
            return
        inside.setdefault(id(o), path)
        if depth >= _OWN_DEPTH:
            return
        if type(o) in (tuple, list):
            for i, v in enumerate(o):
                scan(v, path + (i,), depth + 1)
        elif type(o) is dict:
            for k, v in o.items():
                if _is_plain_atom(k):
                    scan(v, path + (k,), depth + 1)

    scan(result, (), 0)
    if not inside:
        return []
    return [(inside[key], path) for key, path in _argument_paths(args, kwargs).items() if key in inside]


def _own_place(result, pairs, args, kwargs):
    def find(path):
        o = (args, kwargs)
        for kind, key in path:
            o = o[key] if kind == "i" else object.__getattribute__(o, "__dict__")[key]
        return o

    def put(container, path, obj):
        if not path:
            return obj
        child = put(container[path[0]], path[1:], obj)
        if type(container) is tuple:
            return container[:path[0]] + (child,) + container[path[0] + 1:]
        container[path[0]] = child
        return container

    def held(container, path):
        for k in path:
            container = container[k]
        return container

    for at, path in pairs:
        try:
            obj = find(path)
            if type(obj) is not type(held(result, at)):
                # The caller's object was not made what the run left (the
                # call rebound it there, and nothing brought that back):
                # the run's value stands.
                continue
            result = put(result, at, obj)
        except Exception:
            pass  # no longer there after the write-back: the copy stays
    return result
