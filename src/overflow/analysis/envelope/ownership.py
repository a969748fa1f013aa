# A result that holds objects the call received holds the caller's own
# objects: where the call ran, each such object is found among the
# arguments as the run left them, and named by its place in both; the
# caller puts its own object (after the write-back) in that place.
_OWN_DEPTH = 4
_OWN_BUDGET = 10000


def _own_paths(result, args, kwargs):
    atoms = (str, bytes, int, float, complex, bool, type(None))
    inside = {}

    def scan(o, path, depth):
        if isinstance(o, atoms):
            return
        inside.setdefault(id(o), path)
        if depth >= _OWN_DEPTH:
            return
        if type(o) in (tuple, list):
            for i, v in enumerate(o):
                scan(v, path + (i,), depth + 1)
        elif type(o) is dict:
            for k, v in o.items():
                if isinstance(k, atoms):
                    scan(v, path + (k,), depth + 1)

    scan(result, (), 0)
    if not inside:
        return []
    pairs = []
    seen = set()
    budget = [_OWN_BUDGET]

    def walk(o, path, depth):
        if isinstance(o, atoms) or id(o) in seen or budget[0] <= 0 or not inside:
            return
        seen.add(id(o))
        budget[0] -= 1
        at = inside.pop(id(o), None)
        if at is not None:
            pairs.append((at, path))
        if depth >= _OWN_DEPTH:
            return
        if type(o) in (tuple, list):
            for i, v in enumerate(o):
                walk(v, path + (("i", i),), depth + 1)
        elif type(o) is dict:
            for k, v in o.items():
                if isinstance(k, atoms):
                    walk(v, path + (("i", k),), depth + 1)
        else:
            d = getattr(o, "__dict__", None)
            if type(d) is dict:
                for k, v in d.items():
                    if type(k) is str:
                        walk(v, path + (("a", k),), depth + 1)

    for i, a in enumerate(args):
        walk(a, (("i", 0), ("i", i)), 1)
    for k, v in kwargs.items():
        walk(v, (("i", 1), ("i", k)), 1)
    return pairs


def _own_place(result, pairs, args, kwargs):
    def find(path):
        o = (args, kwargs)
        for kind, key in path:
            o = o[key] if kind == "i" else o.__dict__[key]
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
