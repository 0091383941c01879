"""The README's usage example and the digits example run as written."""

import importlib
import pathlib
import re
import sys

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


README_BLOCKS = re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), flags=re.S)


def test_readme_usage_example_runs(capsys):
    assert README_BLOCKS, "README has no python example"
    exec(compile(README_BLOCKS[0], "README.md", "exec"), {})
    printed = capsys.readouterr().out
    assert "[" in printed  # the gradients were printed


@pytest.mark.parametrize("index", range(1, len(README_BLOCKS)))
def test_readme_examples_run(index, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # examples may write files (checkpoints)
    exec(compile(README_BLOCKS[index], f"README.md example {index + 1}", "exec"), {})


@pytest.fixture(scope="module")
def train_digits():
    pytest.importorskip("sklearn")
    pytest.importorskip("tqdm")
    # Imported from its folder, which is not a package, as a user runs it.
    examples = str(ROOT / "examples")
    sys.path.insert(0, examples)
    try:
        return importlib.import_module("train_digits")
    finally:
        sys.path.remove(examples)


@pytest.mark.parametrize("dtype", ["f32", "bf16"])
def test_training_on_a_subset_lowers_the_loss(train_digits, dtype):
    losses, accuracies = train_digits.train(dtype=dtype, epochs=4, subset=400, progress=False)
    assert len(losses) == 4
    assert losses[-1] < 0.7 * losses[0]
    assert accuracies[-1] > 0.5


@pytest.mark.parametrize("split_update", [False, True], ids=["update_on_main", "update_shared"])
def test_threads_share_each_batch_and_match_one_thread(train_digits, tmp_path, monkeypatch, split_update):
    # The batch gradient is the same sum, split differently: only rounding differs.
    import zavra.parallel

    monkeypatch.setattr(zavra.parallel.DataParallel, "SPLIT_UPDATE", 0 if split_update else 1 << 62)
    one, _ = train_digits.train(epochs=2, subset=300, progress=False)
    stats = {}
    three, accuracies = train_digits.train(epochs=2, subset=300, progress=False, threads=3, stats=stats,
                                           checkpoint=tmp_path / "digits.npz")
    np.testing.assert_allclose(three, one, rtol=1e-3)
    assert stats["samples_per_s"] > 0
    import zavra

    weights = zavra.load(tmp_path / "digits.npz")
    assert sorted(weights) == ["b0", "b1", "b2", "w0", "w1", "w2"] and weights["w0"].shape == (64, 128)


def test_plot_is_written(train_digits, tmp_path):
    pytest.importorskip("matplotlib")
    path = tmp_path / "curves.png"
    train_digits.save_plot(str(path), [1.0, 0.5], [0.5, 0.9], "f32")
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
