"""zavra.save / zavra.load: .npz checkpoints, arrays only."""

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
