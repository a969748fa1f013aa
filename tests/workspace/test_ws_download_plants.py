"""Whatever is put at a download's own names while it runs (its ".part" file between two attempts, a member's
temporary name while the member is written, a directory swapped away where the kernel cannot name it):
nothing outside the output directory is written or linked to, and what is placed is the artifact's bytes.
The stand-in service and the real store, through the fault proxy."""

import os
import stat
import subprocess
import sys
import textwrap

import pytest

from tests.workspace.transfer_fakes import acks, listing, swap_when_read, zip_of

MiB = 1 << 20
PLANTS = ["hard link to a larger file", "hard link to a smaller file", "symbolic link", "fifo"]


@pytest.fixture
def client(ws, bed):
    with ws.WorkspaceClient(bed.api_url, bed.api_key, timeout=30) as c:
        yield c


def plant(kind, at, outside):
    """Puts `kind` at `at` (whatever stood there is removed first)."""
    if os.path.lexists(at):
        os.unlink(at)
    if kind.startswith("hard link"):
        os.link(outside, at)
    elif kind == "symbolic link":
        os.symlink(outside, at)
    else:
        os.mkfifo(at)


def outside_file(tmp_path, kind):
    outside = tmp_path / "outside.bin"
    outside.write_bytes(os.urandom(5 * MiB) if kind == "hard link to a larger file" else b"small outside file")
    return outside, outside.read_bytes()


@pytest.mark.parametrize("kind", PLANTS)
@pytest.mark.parametrize("artifact", ["file", "directory"])
def test_plant_at_the_part_file_between_attempts(ws, bed, client, tmp_path, monkeypatch, kind, artifact):
    # The body is reset after 1 MiB once; during the back-off the ".part" file (1 MiB of ours) is replaced
    # by a plant. The next attempt goes on in the file the download made, never in what took its name.
    out = tmp_path / "out"
    outside, outside_bytes = outside_file(tmp_path, kind)
    if artifact == "file":
        data = os.urandom(3 * MiB)
        art = bed.service.add_artifact("job", "m.bin", data)
        part = out / "m.bin.part"
    else:
        members = {"d/a.bin": os.urandom(2 * MiB), "d/sub/b.bin": os.urandom(MiB)}
        art = bed.service.add_artifact("job", "d", zip_of(members), extra={"is_directory": True})
        part = out / "d.part"
    bed.proxy.add_rule(method="GET", path=art.key, reset="download", reset_after=MiB, times=1)
    planted = []

    def backoff(attempt):
        assert part.stat().st_size == MiB
        plant(kind, part, outside)
        planted.append(attempt)

    monkeypatch.setattr(ws, "_sleep_backoff", backoff)
    if artifact == "file":
        # The name no longer holds the file written: it is not renamed onto the output.
        with pytest.raises(OSError):
            ws.download_outputs("job", client, output_dir=out)
        assert not os.path.lexists(out / "m.bin") and acks(bed, "job") == 0
    else:
        # The archive is unpacked from the file written, whatever took its name.
        assert ws.download_outputs("job", client, output_dir=out) == [out / "d"]
        assert {m: (out / m).read_bytes() for m in members} == members
        assert all((out / m).stat().st_nlink == 1 for m in members)
        assert acks(bed, "job") == 1
    assert planted == [0]
    assert outside.read_bytes() == outside_bytes
    assert outside.stat().st_nlink == (2 if kind.startswith("hard link") else 1)  # the plant's link, no other
    assert kind != "fifo" or stat.S_ISFIFO(part.lstat().st_mode)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out", "outside.bin"]

    if artifact == "file":
        # The next call clears the plant (never what it leads to) and fetches the artifact again.
        monkeypatch.setattr(ws, "_sleep_backoff", lambda attempt: None)
        assert ws.download_outputs("job", client, output_dir=out) == [out / "m.bin"]
        assert (out / "m.bin").read_bytes() == data and (out / "m.bin").stat().st_nlink == 1
        assert outside.read_bytes() == outside_bytes and outside.stat().st_nlink == 1
        assert listing(out) == ["m.bin"] and acks(bed, "job") == 1


@pytest.mark.parametrize("kind", ["symbolic link", "hard link to a smaller file"])
def test_plant_at_a_members_temporary_name(ws, bed, client, tmp_path, monkeypatch, kind):
    # While a member is written, its temporary file is replaced by a plant: the plant is never renamed onto
    # the member's name.
    out = tmp_path / "out"
    outside, outside_bytes = outside_file(tmp_path, kind)
    bed.service.add_artifact("job", "d", zip_of({"d/a.bin": os.urandom(MiB)}), extra={"is_directory": True})

    def swap():
        temps = [p for p in (out / "d").iterdir() if p.name.startswith(".kestrin-")]
        assert len(temps) == 1
        plant(kind, temps[0], outside)

    swap_when_read(monkeypatch, "d/a.bin", swap)
    with pytest.raises(OSError):
        ws.download_outputs("job", client, output_dir=out)
    assert not os.path.lexists(out / "d/a.bin")
    assert outside.read_bytes() == outside_bytes
    assert acks(bed, "job") == 0
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out", "outside.bin"]


def deep_directory(base, depth=20, width=240):
    """A directory whose real path is longer than PATH_MAX, made one component at a time, and a short
    link to it (through a second link half-way, as a link's text is itself bounded)."""
    names = ["x" * (width - 3) + "%03d" % i for i in range(depth)]
    fd = os.open(base, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for n in names:
            os.mkdir(n, dir_fd=fd)
            nfd = os.open(n, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = nfd
    finally:
        os.close(fd)
    half = depth // 2
    os.symlink("/".join(names[:half]), base / "h")
    os.symlink("h/" + "/".join(names[half:]), base / "s")
    return base / "s"


@pytest.mark.parametrize("naming", ["descriptor names hidden", "path longer than PATH_MAX"])
@pytest.mark.parametrize("artifact", ["file", "directory"])
def test_directory_moved_out_where_the_kernel_cannot_name_it(ws, bed, client, tmp_path, monkeypatch, naming,
                                                            artifact):
    # While the artifact is fetched (a file: during the back-off after a reset) or unpacked (a directory:
    # while its large member is written), d/sub is moved outside the output directory and a link to it
    # takes its place. Nothing is placed there; the directory's place is proven without the kernel
    # naming it.
    if naming == "descriptor names hidden":
        monkeypatch.setattr(ws, "_FD_NAMES", str(tmp_path / "no-such-dir"))
        (tmp_path / "out").mkdir()
        out, moved = tmp_path / "out", tmp_path / "moved"
    else:
        # Both the output directory and the place the directory is moved to lie deeper than PATH_MAX.
        (tmp_path / "o").mkdir()
        (tmp_path / "e").mkdir()
        out, moved = deep_directory(tmp_path / "o"), deep_directory(tmp_path / "e") / "moved"

    def swap(*_):
        os.rename(out / "d/sub", moved)
        os.symlink(moved, out / "d/sub")

    if artifact == "file":
        art = bed.service.add_artifact("job", "d/sub/m.bin", os.urandom(3 * MiB))
        bed.proxy.add_rule(method="GET", path=art.key, reset="download", reset_after=MiB, times=1)
        monkeypatch.setattr(ws, "_sleep_backoff", swap)
        unsafe = "Unsafe output path: d/sub/m.bin"
    else:
        offer = [("d/sub/big.bin", os.urandom(2 * MiB)), ("d/sub/x", b"late")]
        bed.service.add_artifact("job", "d", zip_of(offer), extra={"is_directory": True})
        swap_when_read(monkeypatch, "d/sub/big.bin", swap)
        unsafe = "Unsafe output zip entry: d/sub/(big.bin|x)"
    with pytest.raises(RuntimeError, match=unsafe):
        ws.download_outputs("job", client, output_dir=out)
    assert [n for n in os.listdir(moved) if not n.endswith(".part")] == []
    assert acks(bed, "job") == 0


EXIT_SCRIPT = textwrap.dedent("""
    import os, sys, threading, time
    from pathlib import Path
    import kestrin.workspace as ws

    entry, api_url, api_key, where, marker = sys.argv[1:6]
    client = ws.WorkspaceClient(api_url, api_key)
    if entry == "download":
        run = lambda: ws.download_outputs("job", client, output_dir=Path(where))
    else:
        built = ws.build_manifest(ws.Workspace(root=where))
        run = lambda: ws.upload_workspace("job-1", built, client)
    threading.Thread(target=run, daemon=True).start()
    deadline = time.monotonic() + 60
    while not os.path.exists(marker) and time.monotonic() < deadline:
        time.sleep(0.02)
    time.sleep(0.5)  # the transfer is stalled in the proxy; the program now ends with its own code
    sys.exit(3)
""")


@pytest.mark.parametrize("entry", ["download", "upload"])
def test_exit_during_a_transfer_on_a_daemon_thread_is_silent(ws, bed, tmp_path, entry):
    from tests.workspace.test_ws_transfer_bed import PART, project

    if entry == "download":
        bed.service.add_artifact("job", "m.bin", os.urandom(4 * MiB))
        bed.proxy.add_rule(method="GET", stall=60.0, stall_at="download", stall_after=MiB)
        where, marker = tmp_path / "out", tmp_path / "out" / "m.bin.part"
        where.mkdir()
    else:
        root, _ = project(ws, tmp_path, [3 * PART + 77])
        bed.service.set_policy(True, threshold=PART, part_size=PART)
        bed.proxy.add_rule(method="PUT", stall=60.0, stall_at="upload", stall_after=MiB)
        where, marker = root, tmp_path / "kcache" / "uploads"
    env = dict(os.environ, KESTRIN_CACHE_DIR=str(tmp_path / "kcache"))
    r = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, entry, bed.api_url, bed.api_key, str(where),
                        str(marker)], env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode == 3, r.stderr
    assert r.stderr == ""
