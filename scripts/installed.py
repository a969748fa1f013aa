"""What setup.sh installs into a venv, and whether it is still there.

    python installed.py PYPROJECT STEP=REQUIREMENT...

Run by the venv's python.  Prints one line per dependency that pyproject.toml
lists ("deps<TAB>requirement": kestrin's own and the test extras), which
count as requirements of the step "deps", then one line per requirement of
a step that is no longer installed completely, dependencies of dependencies
included:

    missing<TAB>STEP<TAB>name            no distribution of that name
    broken<TAB>STEP<TAB>name==version    its metadata is there, its files not
    unmet<TAB>STEP<TAB>name version<TAB>requirement<TAB>whose
                                         installed, but in a version the
                                         requirement (pyproject.toml's or an
                                         installed distribution's) excludes

A distribution counts as installed when its metadata and its RECORD exist
and every file the RECORD names is there with the size it records (a file
lost or cut short inside a package breaks its imports as surely as the
package's folder gone); kestrin's own files, which are few and what a
rebuild replaces, are also hashed.  Looking at the files costs a fraction of
a second, unlike importing the packages (or hashing all of them).  Exits 2
when the venv's pip cannot be used: the venv was not made completely.
"""

import base64
import csv
import hashlib
import importlib.metadata
import os
import sys
import tomllib

try:
    from pip._vendor.packaging.requirements import InvalidRequirement, Requirement
    from pip._vendor.packaging.utils import canonicalize_name
except Exception as exc:  # an interrupted venv creation leaves no usable pip
    print(f"no usable pip ({type(exc).__name__}: {exc})", file=sys.stderr)
    sys.exit(2)

# Hashed too.
_WHOLE = {"kestrin"}


def _dists():
    found = {}
    for dist in importlib.metadata.distributions():
        try:
            name = canonicalize_name(dist.metadata["Name"] or "")
        except Exception:
            continue
        found.setdefault(name, dist)  # the first on sys.path is the one imported
    return found


def _digest_of(path, algorithm):
    with open(path, "rb") as f:
        digest = hashlib.file_digest(f, algorithm).digest()
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode()


def _complete(name, dist):
    try:
        record = dist.read_text("RECORD")
    except Exception:
        record = None
    if not record:
        return False
    hashed = name in _WHOLE
    base = os.fspath(dist.locate_file(""))
    for row in csv.reader(record.splitlines()):
        if not row or not row[0]:
            continue
        path = row[0]
        parts = path.split("/")
        if parts[0] == ".." or "__pycache__" in parts:
            continue  # scripts in bin/, and caches the interpreter remakes
        where = os.path.join(base, path)
        try:
            st = os.stat(where)
        except OSError:
            return False
        size = row[2] if len(row) > 2 else ""
        if size.isdigit() and st.st_size != int(size):
            return False
        recorded = row[1] if len(row) > 1 else ""
        if hashed and "=" in recorded:
            algorithm, value = recorded.split("=", 1)
            try:
                if _digest_of(where, algorithm) != value:
                    return False
            except (OSError, ValueError):
                return False
    return True


def main(argv):
    with open(argv[1], "rb") as f:
        project = tomllib.load(f)["project"]
    deps = project.get("dependencies", []) + project.get("optional-dependencies", {}).get("test", [])
    for req in deps:
        print(f"deps\t{req}")

    dists = _dists()
    seen = set()
    wanted = [[*arg.split("=", 1), "setup.sh"] for arg in argv[2:]] + [["deps", req, "pyproject.toml"] for req in deps]
    while wanted:
        step, text, whose = wanted.pop()
        try:
            req = Requirement(text)
        except InvalidRequirement:
            continue
        extras = sorted(req.extras) or [""]
        if req.marker is not None and not any(req.marker.evaluate({"extra": e}) for e in extras):
            continue
        name = canonicalize_name(req.name)
        dist = dists.get(name)
        # Every requirement that reaches a distribution holds it to its
        # versions, as pip's resolver would (a numpy too old for the pandas
        # installed breaks `import pandas`).
        if dist is not None and not req.specifier.contains(dist.version, prereleases=True):
            req.marker = None
            print(f"unmet\t{step}\t{req.name} {dist.version}\t{req}\t{whose}")
        if (name, tuple(extras)) in seen:
            continue
        seen.add((name, tuple(extras)))
        if dist is None:
            print(f"missing\t{step}\t{req.name}")
            continue
        if not _complete(name, dist):
            print(f"broken\t{step}\t{req.name}=={dist.version}")
            continue
        for sub in dist.requires or ():
            try:
                subreq = Requirement(sub)
            except InvalidRequirement:
                continue
            if subreq.marker is None or any(subreq.marker.evaluate({"extra": e}) for e in extras):
                subreq.marker = None
                wanted.append((step, str(subreq), f"{dist.metadata['Name']} {dist.version}"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
