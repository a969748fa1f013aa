"""Wildcard matching must answer exactly as fnmatch.fnmatchcase does."""

import fnmatch
import random
import warnings

import pytest

# Characters that exercise the translation: wildcards, class syntax, set
# operators, escapes, separators, non-ASCII, astral and surrogate-escaped.
PATTERN_ALPHABET = list("*?[]!-^\\&~|ab z/.") + ["é", "€", "\U0001f600", "\udc80", "\n", "Z", "0"]
NAME_ALPHABET = list("ab z/.-!^]\\[&~|") + ["é", "€", "\U0001f600", "\udc80", "\udcff", "\n", "A", "0", "Z"]


def _plain_glob_case(pattern):
    # Patterns the ignore rules give extra meaning to are left to other tests.
    return pattern and not pattern.startswith("/") and not pattern.endswith("/**")


def _instantiate(pattern, rng):
    """A name likely to match the pattern (wildcards filled in at random)."""
    out = []
    i = 0
    while i < len(pattern):
        c = pattern[i]
        if c == "*":
            out.append("".join(rng.choice(NAME_ALPHABET) for _ in range(rng.randint(0, 3))))
        elif c == "?":
            out.append(rng.choice(NAME_ALPHABET))
        elif c == "[":
            j = pattern.find("]", i + 2)
            if j < 0:
                out.append("[")
            else:
                body = pattern[i + 1 : j].lstrip("!") or "a"
                out.append(rng.choice(body))
                i = j
        else:
            out.append(c)
        i += 1
    return "".join(out)


def _compare(ws, pattern, name):
    want = fnmatch.fnmatchcase(name, pattern)
    got = ws._pattern_matches(name, [], pattern)
    assert got == want, (pattern, name)


@pytest.mark.parametrize("seed", range(4))
def test_random_patterns_agree_with_fnmatchcase(ws, seed):
    rng = random.Random(seed)
    warnings.simplefilter("ignore", FutureWarning)  # re's "possible nested set" notes
    checked = 0
    while checked < 6000:
        pattern = "".join(rng.choice(PATTERN_ALPHABET) for _ in range(rng.randint(1, 9)))
        if not _plain_glob_case(pattern):
            continue
        names = [_instantiate(pattern, rng) for _ in range(3)]
        # near misses: one character of a matching name replaced
        for base in names[:2]:
            if base:
                k = rng.randrange(len(base))
                names.append(base[:k] + rng.choice(NAME_ALPHABET) + base[k + 1 :])
        names += ["".join(rng.choice(NAME_ALPHABET) for _ in range(rng.randint(0, 8))) for _ in range(3)]
        for name in names:
            _compare(ws, pattern, name)
            checked += 1


CLASS_CASES = [
    # ranges, complements, reversed ranges, hyphens at the edges
    ("[a-c]", "abcd-"),
    ("[!a-c]", "abcd-\n"),
    ("[z-a]", "az-m"),
    ("[!z-a]", "az-m\n/"),
    ("[a-]", "a-b"),
    ("[-a]", "a-b"),
    ("[a--c]", "a-bc"),
    ("[a-c-e]", "abcde-"),
    ("[]]", "]a"),
    ("[!]]", "]a"),
    ("[]-a]", "]^_`ab"),
    ("[^a]", "^ab"),
    ("[[]", "[a"),
    ("[!]", "!"),
    ("[!]a]", "!a]b"),
    ("[", "["),
    ("[a", "[a"),
    ("a[", "a["),
    ("[\\]", "\\a"),
    ("[\\-a]", "\\]^_`a-"),
    ("[&&]", "&a"),
    ("[~-|]", "~|}a"),
    ("[é-ë]", "éêëè"),
    ("[\udc80-\udcff]", "\udc80\udcc0\udcffa"),
    ("[!\U0001f600]", "\U0001f600a"),
    ("[a-a]", "ab"),
    ("[!a-a]", "ab"),
    ("[b-a-c]", "abc-"),
]


@pytest.mark.parametrize("pattern,chars", CLASS_CASES)
def test_character_classes_agree_with_fnmatchcase(ws, pattern, chars):
    warnings.simplefilter("ignore", FutureWarning)
    for c in chars:
        for name in (c, c + c, "x" + c):
            _compare(ws, pattern, name)
        _compare(ws, pattern + "*", c + "tail")
        _compare(ws, "*" + pattern, "head" + c)


@pytest.mark.parametrize(
    "pattern,name",
    [
        ("*", ""),
        ("*", "a/b\nc"),
        ("?", "\n"),
        ("a*b*c", "aXbYbZc"),
        ("a*b*c", "aXbYbZcd"),
        ("*a*a*a*a*b", "a" * 40),
        ("*.py", "x.py"),
        ("*.py", "x.pyc"),
        ("build*", "buildings"),
        ("*mid*", "a/mid/b"),
        ("*?*", ""),
        ("**", "x"),
    ],
)
def test_star_shapes_agree_with_fnmatchcase(ws, pattern, name):
    _compare(ws, pattern, name)
