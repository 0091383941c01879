"""zavra.save / zavra.load / zavra.load_into: .npz checkpoints, arrays only."""

import doctest
import os
import stat
import zipfile

import numpy as np
import pytest

import zavra
from zavra import Tensor
from zavra.nn import Parameter


def test_parameters_round_trip(tmp_path):
    params = [Parameter(np.arange(6.0).reshape(2, 3), name="w"), Parameter([0.5, -1.0], name="b"),
              Parameter(3.0)]
    path = tmp_path / "model.npz"
    zavra.save(path, params)
    loaded = zavra.load(path)
    assert sorted(loaded) == ["2", "b", "w"]  # unnamed parameters are keyed by position
    for key, p in zip(["w", "b", "2"], params):
        assert loaded[key].dtype == np.float32
        np.testing.assert_array_equal(loaded[key], p.data)
    assert list(tmp_path.iterdir()) == [path]  # no temporary file left behind


def test_nested_dicts_tensors_and_awkward_keys(tmp_path):
    bf16 = Tensor([1.5, -2.0], dtype="bf16")
    state = {"file": np.ones(2), "allow_pickle": 1, "step": 7, "inner": {"t": bf16, 0: [1, 2]},
             "groups": [{"lr": 0.1}]}
    zavra.save(tmp_path / "x", state)  # the name is used as given
    loaded = zavra.load(tmp_path / "x")
    assert int(loaded["step"]) == 7 and int(loaded["allow_pickle"]) == 1
    np.testing.assert_array_equal(loaded["file"], [1.0, 1.0])
    assert loaded["inner"]["t"].dtype == np.float32  # bfloat16 widened exactly
    np.testing.assert_array_equal(loaded["inner"]["t"], [1.5, -2.0])
    np.testing.assert_array_equal(loaded["inner"]["0"], [1, 2])
    assert float(loaded["groups"]["0"]["lr"]) == 0.1


@pytest.mark.parametrize(
    "obj, error, match",
    [
        ({"a": np.array([object()])}, TypeError, "only numbers and numeric arrays"),
        ({"a/b": 1.0}, ValueError, "must not contain '/'"),
        ([Parameter(1.0, name="w"), Parameter(2.0, name="w")], ValueError, "two parameters are named 'w'"),
        ([np.zeros(2)], TypeError, "expected Parameters"),
        ("weights", TypeError, "expected a list of Parameters or a dict"),
    ],
)
def test_save_refuses_and_keeps_the_previous_file(tmp_path, obj, error, match):
    path = tmp_path / "ckpt.npz"
    zavra.save(path, {"old": 1.0})
    with pytest.raises(error, match=match):
        zavra.save(path, obj)
    assert float(zavra.load(path)["old"]) == 1.0
    assert list(tmp_path.iterdir()) == [path]


def npy_bytes(array):
    import io

    buffer = io.BytesIO()
    np.save(buffer, array)
    return buffer.getvalue()


def write_pickled(path):
    np.savez(path, a=np.array([{"x": 1}], dtype=object))


def write_truncated(path):
    np.savez(path, a=np.arange(1000.0))
    path.write_bytes(path.read_bytes()[:300])


def write_zip_of_text(path):
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("a.npy", b"not an array")


@pytest.mark.parametrize(
    "write",
    [
        lambda p: p.write_bytes(b"garbage" * 10),
        lambda p: p.write_bytes(b""),
        lambda p: p.write_bytes(npy_bytes(np.zeros(3))),  # a single array, not an archive
        write_pickled,
        write_truncated,
        write_zip_of_text,
    ],
    ids=["garbage", "empty", "npy", "pickled", "truncated", "bad-member"],
)
def test_load_refuses_bad_files(tmp_path, write):
    path = tmp_path / "bad.npz"
    write(path)
    with pytest.raises(ValueError, match="not a readable .npz checkpoint"):
        zavra.load(path)


def test_load_of_a_missing_file():
    with pytest.raises(FileNotFoundError):
        zavra.load("/nonexistent/ckpt.npz")


def npz_of_members(path, members, compression=zipfile.ZIP_STORED):
    """An archive of raw .npy members, to forge what ``save`` never writes."""
    with zipfile.ZipFile(path, "w", compression) as z:
        for name, data in members.items():
            z.writestr(name, data)


def forged_header(shape, data=b"\0" * 16):
    """An .npy member whose header declares a float32 array of `shape` over the bytes `data`."""
    text = f"{{'descr': '<f4', 'fortran_order': False, 'shape': {shape!r}, }}".encode("latin1")
    text += b" " * (-(10 + len(text) + 1) % 64) + b"\n"
    return b"\x93NUMPY\x01\x00" + len(text).to_bytes(2, "little") + text + data


@pytest.mark.parametrize(
    "members, match",
    [
        # Allocating what the header declares would ask for 4 TiB.
        ({"w.npy": forged_header((1 << 20, 1 << 20))}, r"shape \[1048576, 1048576\] \(4398046511104 bytes\) "
                                                        r"but stores 16 bytes"),
        ({"w.npy": forged_header((3,))}, r"shape \[3\] \(12 bytes\) but stores 16 bytes"),
        ({"w.npy": npy_bytes(np.zeros(2)), "w": b"x"}, "'w' is not an .npy array"),
        ({"w.npy": npy_bytes(np.array(["a"]))}, "holds <U1 values, not numbers"),
    ],
    ids=["4TiB-shape", "short-shape", "not-npy", "strings"],
)
def test_load_checks_each_member_before_allocating(tmp_path, members, match):
    path = tmp_path / "forged.npz"
    npz_of_members(path, members)
    with pytest.raises(ValueError, match=match) as caught:
        zavra.load(path)
    assert caught.value.__cause__ is not None


def test_load_reads_no_more_than_max_bytes(tmp_path):
    big = np.zeros((1024, 1024), np.float64)  # 8 MiB of zeros compress to a few KiB
    path = tmp_path / "bomb.npz"
    np.savez_compressed(path, w=big)
    assert path.stat().st_size < 64 << 10
    with pytest.raises(ValueError, match=r"declares 8388736 bytes of arrays, more than the file's own \d+ bytes.*"
                                         r"a compressed archive needs an explicit larger max_bytes"):
        zavra.load(path)
    np.testing.assert_array_equal(zavra.load(path, max_bytes=9 << 20)["w"], big)
    with pytest.raises(ValueError, match=r"more than max_bytes=8388735$"):
        zavra.load(path, max_bytes=8388735)
    plain = tmp_path / "plain.npz"
    zavra.save(plain, {"w": big})
    assert zavra.load(plain)["w"].shape == (1024, 1024)  # stored uncompressed: the default reads it
    with pytest.raises(ValueError, match="more than max_bytes=1000"):
        zavra.load(plain, max_bytes=1000)


@pytest.mark.parametrize("max_bytes, error, match", [
    (-1, ValueError, "max_bytes must not be negative"),
    (1.5, TypeError, "max_bytes must be an integer or None, got float"),
    (True, TypeError, "got bool"),
])
def test_load_refuses_a_bad_max_bytes(tmp_path, max_bytes, error, match):
    zavra.save(tmp_path / "a.npz", {"a": 1.0})
    with pytest.raises(error, match=match):
        zavra.load(tmp_path / "a.npz", max_bytes=max_bytes)


def test_damaged_files_raise_only_value_error(tmp_path):
    # Single bit flips anywhere (zip headers, .npy headers, data, directory) and
    # truncations: each either loads what was saved or raises ValueError, nothing else
    # (no TokenError, NotImplementedError, RuntimeError, MemoryError ...).
    saved = {"w": np.arange(6, dtype=np.float32).reshape(2, 3), "n": {"step": 7}}
    source = tmp_path / "source.npz"
    zavra.save(source, saved)
    original = source.read_bytes()
    rng = np.random.default_rng(0)
    path = tmp_path / "damaged.npz"
    outcomes = []
    for case in range(400):
        data = bytearray(original)
        if case % 5 == 4:
            del data[rng.integers(0, len(data)):]
        else:
            bit = int(rng.integers(0, 8 * len(data)))
            data[bit // 8] ^= 1 << (bit % 8)
        path.write_bytes(bytes(data))
        try:
            loaded = zavra.load(path)
        except ValueError as error:
            assert error.__cause__ is not None or "bytes of arrays" in str(error)
            outcomes.append("ValueError")
            continue
        # The CRC covers headers and data: whatever loads is what was saved.
        np.testing.assert_array_equal(loaded["w"], saved["w"])
        assert loaded["w"].dtype == np.float32 and int(loaded["n"]["step"]) == 7
        outcomes.append("ok")
    assert 0 < outcomes.count("ok") < outcomes.count("ValueError")


@pytest.fixture
def umask_027():
    """A umask that differs from the usual 022, so that a kept default shows."""
    before = os.umask(0o027)
    yield
    os.umask(before)


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


@pytest.mark.parametrize("existing", [None, 0o644, 0o600, 0o444], ids=["new", "0644", "0600", "read-only"])
def test_save_keeps_the_mode_of_the_file_it_replaces(tmp_path, umask_027, existing):
    path = tmp_path / "ckpt.npz"
    if existing is not None:
        path.write_bytes(b"old")
        os.chmod(path, existing)
    zavra.save(path, {"a": 1.0})
    assert mode(path) == (0o640 if existing is None else existing)  # new: 0666 less the umask
    assert float(zavra.load(path)["a"]) == 1.0


def test_save_through_a_symlink_replaces_its_target(tmp_path):
    (tmp_path / "store").mkdir()
    (tmp_path / "links").mkdir()
    target = tmp_path / "store" / "real.npz"
    zavra.save(target, {"a": 1.0})
    os.chmod(target, 0o640)
    link = tmp_path / "links" / "latest.npz"
    link.symlink_to(os.path.join("..", "store", "real.npz"))
    zavra.save(link, {"a": 2.0})
    assert link.is_symlink() and float(zavra.load(target)["a"]) == 2.0
    assert mode(target) == 0o640
    assert sorted(os.listdir(tmp_path / "store")) == ["real.npz"]  # the temporary file went beside the target
    assert sorted(os.listdir(tmp_path / "links")) == ["latest.npz"]


@pytest.mark.parametrize("failure", [KeyboardInterrupt, OSError])
def test_an_interrupted_save_leaves_the_old_file_and_no_temporary(tmp_path, monkeypatch, failure):
    path = tmp_path / "ckpt.npz"
    zavra.save(path, {"old": 1.0})
    written = []

    def failing_write(member, array, **kwargs):
        if written:
            raise failure("interrupted")
        written.append(array)
        real_write(member, array, **kwargs)

    real_write = np.lib.format.write_array
    monkeypatch.setattr(np.lib.format, "write_array", failing_write)
    with pytest.raises(failure):
        zavra.save(path, {"a": np.ones(1000), "b": 2.0})
    assert list(tmp_path.iterdir()) == [path]
    assert float(zavra.load(path)["old"]) == 1.0


SAVED = {"w": np.arange(6.0).reshape(2, 3), "b": np.array([0.5, -1.0]), "opt/step": np.array(3)}


def saved_model(path):
    zavra.save(path, {"w": SAVED["w"], "b": SAVED["b"], "opt": {"step": SAVED["opt/step"]}})
    return path


def fresh(name, shape):
    return Parameter(np.full(shape, 9.0), name=name)


@pytest.mark.parametrize(
    "params, strict, want",
    [
        (lambda: {"w": fresh(None, (2, 3)), "b": fresh(None, (2,)), "opt/step": fresh(None, ())}, True,
         ["w", "b", "opt/step"]),
        (lambda: [fresh("w", (2, 3)), fresh("b", (2,))], False, ["w", "b"]),
        (lambda: [fresh("b", (2,)), fresh("extra", (4,))], False, ["b"]),
    ],
    ids=["dict-with-nested-key", "list-by-name", "partial"],
)
def test_load_into_restores_parameters_in_place(tmp_path, params, strict, want):
    params = params()
    targets = params if isinstance(params, dict) else {p.name: p for p in params}
    before = {key: p.data for key, p in targets.items()}
    assert zavra.load_into(params, saved_model(tmp_path / "m.npz"), strict=strict) == want
    for key, p in targets.items():
        assert p.data is before[key] and p.data.dtype == np.float32  # written into, not replaced
        np.testing.assert_array_equal(p.data, SAVED[key] if key in want else 9.0)


@pytest.mark.parametrize(
    "params, strict, error, match",
    [
        # The README's old recipe broadcast a [2] array into a [3, 2] parameter.
        (lambda: [fresh("w", (2, 3)), fresh("b", (3, 2))], False, ValueError,
         r"'b' has shape \[2\] in the checkpoint, but its Parameter has shape \[3, 2\]"),
        (lambda: [fresh("w", (2, 3)), fresh("b", (1, 2))], False, ValueError, r"'b' has shape \[2\].*shape \[1, 2\]"),
        (lambda: [fresh("w", (2, 3)), fresh("b", (2,))], True, ValueError, r"no Parameter for \['opt/step'\]"),
        (lambda: {"w": fresh(None, (2, 3)), "gone": fresh(None, (1,))}, True, ValueError,
         r"no array for \['gone'\]; no Parameter for \['b', 'opt/step'\]"),
        (lambda: {"w": np.zeros((2, 3))}, True, TypeError, r"params\['w'\] is a ndarray, not a Parameter"),
        (lambda: [fresh("w", (2, 3)), fresh("w", (2, 3))], False, ValueError, "two parameters are named 'w'"),
        (lambda: "w", True, TypeError, "expected Parameters or a dict of them, got str"),
    ],
    ids=["broadcastable", "unit-axis", "unexpected", "missing", "not-a-parameter", "same-name", "string"],
)
def test_load_into_refuses_and_writes_nothing(tmp_path, params, strict, error, match):
    params = params()
    path = saved_model(tmp_path / "m.npz")
    with pytest.raises(error, match=match):
        zavra.load_into(params, path, strict=strict)
    for p in params.values() if isinstance(params, dict) else params if isinstance(params, list) else []:
        if isinstance(p, Parameter):
            np.testing.assert_array_equal(p.data, 9.0)  # 'w' matched, but was not written either


def test_load_into_refuses_complex_weights(tmp_path):
    zavra.save(tmp_path / "c.npz", {"w": np.array([1 + 2j, 3.0])})
    p = fresh("w", (2,))
    with pytest.raises(ValueError, match="'w' holds complex128 values"):
        zavra.load_into([p], tmp_path / "c.npz")
    np.testing.assert_array_equal(p.data, 9.0)


@pytest.mark.parametrize("name", ["save", "load", "load_into"])
def test_docstring_examples_run(name):
    function = getattr(zavra, name)
    assert ">>> " in function.__doc__
    test = doctest.DocTestParser().get_doctest(function.__doc__, {"np": np, "zavra": zavra}, name, None, 0)
    runner = doctest.DocTestRunner()
    lines = []
    runner.run(test, out=lines.append)
    assert runner.failures == 0, "".join(lines)
