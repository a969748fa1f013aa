"""The user-code test and the excluded directory prefixes."""

import os
import site
import sysconfig

import numpy
import pytest

import kestrin.overflow as ko
from .wraphelpers import make_monitor


@pytest.fixture
def mon():
    return make_monitor(policy="off")


def test_exclude_prefixes_shape():
    prefixes = ko._compute_exclude_prefixes()
    assert len(set(prefixes)) == len(prefixes)
    assert all(os.path.isabs(p) and p == os.path.abspath(p) for p in prefixes)
    assert [len(p) for p in prefixes] == sorted((len(p) for p in prefixes), reverse=True)
    assert os.path.dirname(os.path.abspath(ko.__file__)) in prefixes
    assert os.path.abspath(sysconfig.get_paths()["stdlib"]) in prefixes
    assert os.path.abspath(sysconfig.get_paths()["purelib"]) in prefixes


def test_exclude_prefixes_survive_a_failing_site(monkeypatch):
    def broken():
        raise RuntimeError("no site packages here")

    monkeypatch.setattr(site, "getsitepackages", broken)
    monkeypatch.setattr(site, "getusersitepackages", lambda: "/definitely/user/site")
    prefixes = ko._compute_exclude_prefixes()
    assert "/definitely/user/site" not in prefixes
    assert os.path.dirname(os.path.abspath(ko.__file__)) in prefixes


@pytest.mark.parametrize(
    "filename, expected",
    [
        ("", False),
        ("<stdin>", False),
        ("<string>", False),
        (os.__file__, False),
        (numpy.__file__, False),
        (ko.__file__, False),
        (os.path.join(os.path.dirname(ko.__file__), "client.py"), False),
        (__file__, True),
    ],
)
def test_is_user_code(mon, filename, expected):
    assert mon._is_user_code(filename) is expected
    assert mon._filename_cache[filename] is expected


def test_prefix_test_has_no_component_boundary(mon, tmp_path):
    mon._exclude_prefixes = (str(tmp_path / "lib"),)
    assert mon._is_user_code(str(tmp_path / "library" / "m.py")) is False
    assert mon._is_user_code(str(tmp_path / "app" / "m.py")) is True


def test_relative_names_keep_their_first_verdict(mon, tmp_path, monkeypatch):
    inside = tmp_path / "excluded"
    inside.mkdir()
    mon._exclude_prefixes = (str(inside),)
    monkeypatch.chdir(inside)
    assert mon._is_user_code("mod.py") is False
    monkeypatch.chdir(tmp_path)
    assert mon._is_user_code("mod.py") is False
    assert mon._check_user_code("mod.py") is True


def test_non_text_names_are_refused(mon):
    for bad in (None, b"x.py"):
        with pytest.raises(TypeError):
            mon._is_user_code(bad)
    assert mon._filename_cache == {}
