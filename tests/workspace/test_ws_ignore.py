"""Ignore rules, .gitignore loading and project-root detection."""

import fnmatch
import logging
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest
from hypothesis import given, settings, strategies as st

import kestrin.workspace as kws


@pytest.mark.parametrize(
    "patterns,path,ignored",
    [
        # a trailing "/" does not restrict to directories; components match at any depth
        (["build/"], "build", True),
        (["build/"], "build/out.o", True),
        (["build/"], "src/build/x.c", True),
        (["*.pyc"], "pkg/__pycache__/m.pyc", True),
        (["*.txt"], "dir/File.TXT", False),
        # an inner "/" matches only the whole relative path
        (["a/b"], "a/b", True),
        (["a/b"], "a/b/c.txt", False),
        (["a/b"], "x/a/b", False),
        (["a/*"], "a/b/c.txt", True),
        (["a/**/c"], "a/b/c", True),
        (["a/**/c"], "a/c", False),
        (["**/build"], "x/build", True),
        (["**/build"], "build", False),
        # last match wins
        (["*.log", "!keep.log"], "keep.log", False),
        (["*.log", "!keep.log"], "a.log", True),
        (["!keep.log", "*.log"], "keep.log", True),
        (["*.log", "!keep.log", "*.log"], "keep.log", True),
        (["b", "! b"], "b", False),
        # comments, blanks and lone markers never match
        (["!"], "x", False),
        (["#x"], "#x", False),
        (["!#x"], "#x", False),
        (["/"], "x", False),
        (["   "], "x", False),
        (["  b  "], "a/b", True),
        (["b//"], "a/b", False),
        # path normalisation
        (["y.txt"], "C:\\proj\\data\\y.txt", True),
        (["abs"], "/abs/file.py", True),
        ([], "anything", False),
        (["*"], "", True),
    ],
)
def test_matches_ignore_table(ws, patterns, path, ignored):
    assert ws.matches_ignore(path, patterns) is ignored
    assert ws.matches_ignore(path, tuple(patterns)) is ignored
    assert ws.matches_ignore(path, iter(patterns)) is ignored


@pytest.mark.parametrize(
    "patterns,path,ignored",
    [
        # anchored patterns match from the start of the relative path
        (["/.env"], ".env", True),
        (["/.env"], "sub/.env", False),
        # a trailing "/" matches directories only; the text names one when it ends with "/"
        (["/build/"], "build", False),
        (["/build/"], "build/", True),
        (["/build/"], "build/x/y.o", True),
        (["/build/"], "src/build/x.o", False),
        (["/build"], "build/x.o", True),
        (["/a/*.py"], "a/m.py", True),
        (["/a/*.py"], "b/a/m.py", False),
        (["//x"], "x", False),  # only one "/" anchors: the rest asks for an empty first component
        (["//x"], "a/x", False),
        (["*.env", "!/keep.env"], "keep.env", False),
        (["*.env", "!/keep.env"], "sub/keep.env", True),
        (["/build/**"], "build", False),  # everything inside, not the directory itself
        (["/build/**"], "build/x", True),
        (["/build/**"], "buildings/a", False),
        (["/*.py"], "setup.py", True),
        (["/*.py"], "pkg/core.py", False),  # "*" does not cross "/"
        (["/?/x"], "a/b/x", False),
        (["/a[/]b"], "a/b", False),
    ],
)
def test_patterns_anchored_at_the_root(ws, patterns, path, ignored):
    assert ws.matches_ignore(path, patterns) is ignored


GIT_TREE = ["setup.py", "a.py", "b.txt", "deep.py", "pkg/core.py", "pkg/deep.py", "pkg/sub/deep.py",
            "pkg/sub/core.py", "build/z.o", "build/x/y.o", "docs/a.py", "x.py/inner.txt", "ab/c.py",
            "a]b.py", "[ab].py"]


@pytest.fixture(scope="module")
def git_tree(tmp_path_factory):
    git = shutil.which("git")
    if not git:
        pytest.skip("git is not installed")
    root = tmp_path_factory.mktemp("gitcheck")
    for rel in GIT_TREE:
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(rel)
    env = dict(os.environ, HOME=str(root), GIT_CONFIG_GLOBAL=os.devnull, GIT_CONFIG_NOSYSTEM="1")
    subprocess.run([git, "init", "-q"], cwd=root, check=True, env=env)

    def ignored_by_git(patterns):
        (root / ".git" / "info" / "exclude").write_text("".join(p + "\n" for p in patterns))
        out = subprocess.run([git, "check-ignore", "--stdin", "--no-index"], cwd=root, env=env,
                             input="".join(p + "\n" for p in GIT_TREE), capture_output=True, text=True)
        assert out.returncode in (0, 1), out.stderr
        return set(out.stdout.splitlines())

    return root, ignored_by_git


@pytest.mark.parametrize(
    "patterns",
    [
        ["/*.py"],
        ["/pkg"],
        ["/pkg/"],
        ["/setup.py/"],  # a file is kept by a directory pattern
        ["/*.py/"],  # only the directory x.py
        ["//setup.py"],  # matches nothing
        ["//pkg/"],
        ["/pkg/*.py"],
        ["/*/core.py"],
        ["/build/**"],
        ["/**/deep.py"],
        ["/pkg/**/deep.py"],
        ["/pkg/**"],
        ["/**"],
        ["/*"],
        ["/?.py"],
        ["/[ab].py"],
        ["/[!a]*.py"],
        ["/[^a]*.py"],
        ["/p[a-k]g/c*"],
        ["/a**"],
        ["/pk*"],
        ["/\\[ab].py"],
        ["/a]b.py"],
        ["/*.py", "!/setup.py"],
        ["/pkg", "!/pkg/core.py"],
        ["*.py", "!/pkg/*.py"],
    ],
    ids=str,
)
def test_anchored_patterns_agree_with_git(ws, git_tree, patterns):
    root, ignored_by_git = git_tree
    expected = ignored_by_git(patterns)
    kept = {rel for _, rel in ws._walk_tree(root, base_rel="", ignore=[".git"] + patterns, follow_symlinks=False,
                                            cap_bytes=None, accumulated=[0])}
    assert set(GIT_TREE) - kept == expected
    if not any(p.startswith("!") for p in patterns):
        # Without negations a path's own answer agrees too (a directory
        # ignored above it counts).
        assert {p for p in GIT_TREE if ws.matches_ignore(p, patterns)} == expected


GIT_PIECES = ["pkg", "sub", "core", "deep", "build", ".py", "x", "a", "b", ".", "/", "*", "**", "?", "[ab]", "[!a]",
              "[a-p]"]


@settings(max_examples=150, deadline=None)
@given(pattern=st.lists(st.sampled_from(GIT_PIECES), min_size=1, max_size=6).map("".join))
def test_generated_anchored_patterns_agree_with_git(git_tree, pattern):
    pattern = "/" + pattern
    root, ignored_by_git = git_tree
    expected = ignored_by_git([pattern])
    kept = {rel for _, rel in kws._walk_tree(root, base_rel="", ignore=[".git", pattern], follow_symlinks=False,
                                             cap_bytes=None, accumulated=[0])}
    assert set(GIT_TREE) - kept == expected
    assert {p for p in GIT_TREE if kws.matches_ignore(p, [pattern])} == expected


@pytest.mark.parametrize(
    "path,ignored",
    [("build", True), ("build/x/y", True), ("build/", True), ("buildings/a.txt", False), ("buildx", False),
     ("x/build/y", False)],
)
def test_double_star_stem_is_the_directory_itself(ws, path, ignored):
    assert ws.matches_ignore(path, ["build/**"]) is ignored


def test_pattern_matches_forms(ws):
    assert ws._pattern_matches("web/node_modules/x/index.js", ["web", "node_modules", "x", "index.js"], "node_modules")
    assert not ws._pattern_matches("a/b/c", ["a", "b", "c"], "a/b")
    assert ws._pattern_matches("build", ["build"], "build/**")
    assert not ws._pattern_matches("buildings/a.txt", ["buildings", "a.txt"], "build/**")


@pytest.mark.parametrize(
    "pattern,expected",
    [
        ("  dist/  ", ("dist", True)),
        ("a//", ("a/", True)),
        ("/", ("", True)),
        ("# c", ("", False)),
        ("   ", ("", False)),
        ("*.py", ("*.py", False)),
    ],
)
def test_normalize_pattern(ws, pattern, expected):
    assert ws._normalize_pattern(pattern) == expected


def test_argument_types_are_exact(ws):
    class S(str):
        pass

    for bad in (None, b"x", S("x"), Path("x")):
        with pytest.raises(TypeError, match="Argument 'relpath' has incorrect type"):
            ws.matches_ignore(bad, [])
    with pytest.raises(TypeError, match="Argument 'pattern'"):
        ws._normalize_pattern(S("x"))
    with pytest.raises(TypeError, match="Argument 'parts'"):
        ws._pattern_matches("a", ("a",), "a")
    with pytest.raises(AttributeError):
        ws.matches_ignore("a", ["b", 3])
    with pytest.raises(TypeError):
        ws.matches_ignore("a", [b"x"])


def test_pattern_list_changes_are_seen(ws):
    patterns = ["*.a"]
    assert ws.matches_ignore("x.a", patterns)
    patterns.append("!x.a")
    assert not ws.matches_ignore("x.a", patterns)
    patterns[1] = "*.b"
    assert ws.matches_ignore("x.a", patterns)


def test_load_gitignore(ws, tmp_path):
    assert ws.load_gitignore(tmp_path) == []
    (tmp_path / ".gitignore").mkdir()
    assert ws.load_gitignore(tmp_path) == []
    other = tmp_path / "p"
    other.mkdir()
    (other / ".gitignore").write_bytes(b"\r\n   # comment\r\n  dist/  \r\n!keep\r\n*.log\r\n*.log\r\nbad\xff\r\n")
    assert ws.load_gitignore(other) == ["dist/", "!keep", "*.log", "*.log", "bad\ufffd"]


def test_load_gitignore_read_error_logs_debug(ws, tmp_path, caplog, monkeypatch):
    (tmp_path / ".gitignore").write_text("x\n")

    def boom(self, *a, **k):
        raise PermissionError(13, "Permission denied")

    monkeypatch.setattr(Path, "read_text", boom)
    with caplog.at_level(logging.DEBUG, logger="kestrin.workspace"):
        assert ws.load_gitignore(tmp_path) == []
    (record,) = [r for r in caplog.records if r.name == "kestrin.workspace"]
    assert record.levelno == logging.DEBUG
    assert record.msg == "Could not parse .gitignore at %s: %s"
    assert record.args[0] == tmp_path / ".gitignore"


def test_detect_project_root(ws, tmp_path, monkeypatch):
    top = tmp_path / "top"
    deep = top / "a" / "b"
    deep.mkdir(parents=True)
    (top / "pyproject.toml").write_text("")
    assert ws.detect_project_root(deep) == top.resolve()
    (deep / ".git").mkdir()
    assert ws.detect_project_root(deep) == deep.resolve()
    f = top / "a" / "f.py"
    f.write_text("")
    assert ws.detect_project_root(f) == top.resolve()
    monkeypatch.chdir(top / "a")
    assert ws.detect_project_root() == top.resolve()
    with pytest.raises(AttributeError):
        ws.detect_project_root(str(top))


def test_detect_project_root_without_marker_returns_start(ws, tmp_path, monkeypatch):
    # Markers above tmp_path (for example in /tmp) would win: probe them away.
    real_exists = Path.exists
    monkeypatch.setattr(Path, "exists", lambda self: str(self).startswith(str(tmp_path)) and real_exists(self))
    start = tmp_path / "x" / "missing"
    assert ws.detect_project_root(start) == start.resolve()


# An independent reference for the matcher: the same rules written as
# regular expressions. Anchored patterns follow git ("*", "?" and classes
# stay inside one component; "**" as a whole component spans any number of
# them); the others are shell wildcards (fnmatch) tried on the whole path,
# on each component, and as the "x/**" stem.

def _anchored_component_regex(comp):
    out, i = [], 0
    while i < len(comp):
        c = comp[i]
        if c == "\\" and i + 1 < len(comp):
            out.append(re.escape(comp[i + 1]))
            i += 2
        elif c == "*":
            while i < len(comp) and comp[i] == "*":
                i += 1
            out.append("[^/]*")
        elif c == "?":
            out.append("[^/]")
            i += 1
        elif c == "[":  # the generated classes are all closed, with no "]" inside
            j = i + 1
            negate = comp[j] in "!^"
            if negate:
                j += 1
            end = comp.index("]", j + 1)
            body = "".join("\\" + ch if ch in "\\^[]" else ch for ch in comp[j:end])
            out.append(("(?![/])[^" if negate else "(?![/])[") + body + "]")
            i = end + 1
        else:
            out.append(re.escape(c))
            i += 1
    return "".join(out)


def anchored_regex(text):
    """The expression for an anchored pattern, its leading "/" removed."""
    comps = text.split("/")
    out = []
    for k, comp in enumerate(comps):
        last = k == len(comps) - 1
        if len(comp) >= 2 and set(comp) == {"*"}:
            out.append(".*" if last else "(?:[^/]*/)*")
            continue
        out.append(_anchored_component_regex(comp) + ("" if last else "/"))
    return re.compile("".join(out), re.S)


def reference_ignored(path, pattern):
    """Whether the one pattern ignores the path (a file, or a directory when written with "/")."""
    dir_only = pattern.endswith("/")
    text = pattern[:-1] if dir_only else pattern
    if not text:
        return False
    if text.startswith("/"):
        rx = anchored_regex(text[1:])
        leading = [path[:k] for k, ch in enumerate(path) if ch == "/"]
        return any(rx.fullmatch(p) for p in leading) or (not dir_only and bool(rx.fullmatch(path)))
    parts = path.split("/")
    if fnmatch.fnmatchcase(path, text) or any(fnmatch.fnmatchcase(p, text) for p in parts):
        return True
    return text.endswith("/**") and (path == text[:-3] or path.startswith(text[:-3] + "/"))


PATTERN_PIECES = ["a", "b", "ab", ".", "/", "*", "**", "?", "[ab]", "[!a]", "[a-c]", "\\*", "x"]
PATH_PIECES = ["a", "b", "ab", "ba", "aab", ".", "x", "*", "/", "/", "a/b"]

patterns_st = st.lists(st.sampled_from(PATTERN_PIECES), min_size=1, max_size=8).map("".join)
paths_st = st.lists(st.sampled_from(PATH_PIECES), min_size=1, max_size=10).map("".join).map(lambda p: p.lstrip("/"))


@settings(max_examples=3000, deadline=None)
@given(pattern=patterns_st, path=paths_st, anchored=st.booleans())
def test_matcher_agrees_with_regular_expressions(pattern, path, anchored):
    if anchored:
        pattern = "/" + pattern
    assert kws.matches_ignore(path, [pattern]) is reference_ignored(path, pattern.strip())


@pytest.mark.parametrize(
    "pattern,path,ignored",
    [
        ("/" + "*a" * 10 + "*b", "a" * 40, False),
        ("/" + "*a" * 10 + "*b", "a" * 40 + "b", True),
        ("/" + "*a" * 30 + "*b", "a" * 4000, False),
        ("*a" * 30 + "*b", "a" * 4000, False),  # shell wildcards on the whole path
        ("*a" * 30 + "*b", "/".join(["a" * 30] * 100), False),
        ("/" + "**/a/" * 12 + "b", "a/" * 200 + "c", False),
        ("/" + "**/a/" * 12 + "b", "a/" * 200 + "b", True),
        ("/" + "**/*a*/" * 12 + "**/b", "aa/" * 200 + "c", False),
        ("/**/" + "*[ab]" * 20 + "c", "/".join(["ab" * 30] * 60), False),
        ("/" + "?*" * 40 + "x", "y" * 3000, False),
        ("/a/" + "**/" * 30 + "b", "a/" * 300 + "c", False),
        ("/a/" + "**/" * 30 + "b", "a/" * 300 + "b/c", True),
    ],
    ids=lambda v: str(v)[:24],
)
@pytest.mark.timeout(60)
def test_pathological_patterns_finish(pattern, path, ignored):
    # Each path is tried with every one of its leading directories too.
    assert kws.matches_ignore(path, [pattern]) is ignored


@pytest.mark.timeout(120)
def test_pathological_pattern_in_a_build(ws, tmp_path):
    name = "a" * 40
    for d in range(20):
        sub = tmp_path / "/".join([name] * 5) / f"d{d}"
        sub.mkdir(parents=True)
        for f in range(10):
            (sub / f"{name}{f}").write_text("x")
    built = ws.build_manifest(ws.Workspace(root=tmp_path, ignore=["/" + "*a" * 10 + "*b", "**/" + "*a" * 10 + "*b"]))
    assert len(built.files) == 200


WHITELIST_TREE = ["a.py", "a.txt", "Makefile", "pkg/core.py", "pkg/n.txt", "pkg/sub/d.py", "pkg/sub/e.txt",
                  "x.py/inner.txt", "v1.2/m.py"]


@pytest.mark.parametrize(
    "patterns,kept",
    [
        # git keeps only the *.py files; here the negation of "*/" re-includes everything
        (["*", "!*/", "!*.py"], WHITELIST_TREE),
        # what the README offers instead
        (["*.*", "!*.py"], ["a.py", "Makefile", "pkg/core.py", "pkg/sub/d.py", "x.py/inner.txt"]),
    ],
)
def test_whitelist_as_the_readme_describes(ws, tmp_path, patterns, kept):
    for rel in WHITELIST_TREE:
        (tmp_path / rel).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / rel).write_text("x")
    got = {rel for _, rel in ws._walk_tree(tmp_path, base_rel="", ignore=patterns, follow_symlinks=False,
                                           cap_bytes=None, accumulated=[0])}
    assert got == set(kept)
