"""The envelope's files are compiled into one namespace, where a name that
two files define is one name: the later file's value replaces the earlier
one's under code that still means its own (a table of one file became a
list of another's, and every offload failed)."""

import ast
import collections

import kestrin.overflow as ov


def test_no_two_envelope_files_define_one_name_differently():
    _, files = ov._context_shim.__globals__["_ENVELOPE_SOURCE"]
    defined = collections.defaultdict(set)
    for source, filename in files:
        for node in ast.parse(source).body:
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                defined[node.name].add((filename, ast.dump(node)))
            elif isinstance(node, (ast.Assign, ast.AnnAssign)):
                targets = node.targets if isinstance(node, ast.Assign) else [node.target]
                for t in targets:
                    for name in ast.walk(t):
                        if isinstance(name, ast.Name):
                            defined[name.id].add((filename, ast.dump(node.value)))
    clashes = {name: sorted(f for f, _ in places) for name, places in defined.items()
               if len({f for f, _ in places}) > 1 and len({v for _, v in places}) > 1}
    assert clashes == {}
