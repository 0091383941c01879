"""The CNN and GPT examples: their training steps match the same models in PyTorch (same
initial weights, batches, optimizer and schedule), they train, sample and resume."""

import importlib
import pathlib
import sys

import numpy as np
import pytest

import zavra
from zavra import nn

ROOT = pathlib.Path(__file__).resolve().parent.parent


def example(name):
    # Imported from its folder, which is not a package, as a user runs it.
    folder = str(ROOT / "examples")
    sys.path.insert(0, folder)
    try:
        return importlib.import_module(name)
    finally:
        sys.path.remove(folder)


@pytest.fixture(scope="module")
def gpt():
    pytest.importorskip("tqdm")
    return example("train_gpt")


@pytest.fixture(scope="module")
def cnn():
    pytest.importorskip("sklearn")
    pytest.importorskip("tqdm")
    return example("train_cnn")


@pytest.fixture(scope="module")
def corpus(gpt):
    return gpt.Corpus(gpt.load_corpus(100_000))


SMALL_GPT = dict(context=16, width=32, layers=2, heads=4)


def steps_against_pytorch(module, model, batches, loss_of, torch_loss_of, clip):
    """The example's step (example_utils.Trainer) on `model` and PyTorch's loop on its twin, batch
    by batch; both losses of every step."""
    torch = pytest.importorskip("torch")
    torch.set_num_threads(1)
    twins = example("pytorch_twins")
    utils = example("example_utils")
    theirs = twins.twin(model, dropout=0.0)
    opt, sched = module.optimizer_for(model, 3e-3, len(batches))
    t_opt, t_sched = module.optimizer_for(theirs, 3e-3, len(batches), optim=torch.optim)
    trainer = utils.Trainer(model, opt)
    ours, reference = [], []
    for x, y in batches:
        ours.append(trainer.step(loss_of, x, y, clip=(lambda p: nn.utils.clip_grad_norm_(p, 1.0)) if clip else None))
        sched.step()
        loss = torch_loss_of(theirs, x, y)
        t_opt.zero_grad()
        loss.backward()
        if clip:
            torch.nn.utils.clip_grad_norm_(theirs.parameters(), 1.0)
        t_opt.step()
        t_sched.step()
        reference.append(loss.item())
    return ours, reference


def test_gpt_steps_match_pytorch(gpt, corpus):
    twins = pytest.importorskip("torch") and example("pytorch_twins")
    zavra.manual_seed(0)
    model = gpt.GPT(corpus.vocab, dropout=0.0, **SMALL_GPT)
    batches = [corpus.batch(np.random.default_rng(step), 4, SMALL_GPT["context"]) for step in range(5)]
    ours, reference = steps_against_pytorch(gpt, model, batches, lambda x, y: gpt.loss_of(model, x, y),
                                            twins.gpt_loss, clip=True)
    # Float32 in both; five updates of Adam let the roundings grow a little.
    np.testing.assert_allclose(ours, reference, rtol=2e-4)
    assert ours[-1] < ours[0]


def test_cnn_steps_match_pytorch(cnn):
    twins = pytest.importorskip("torch") and example("pytorch_twins")
    zavra.manual_seed(0)
    model = cnn.DigitNet(dropout=0.0)
    x_train, _, y_train, _ = cnn.load_data(0, subset=256)
    batches = [(x_train[i:i + 32], y_train[i:i + 32]) for i in range(0, 160, 32)]
    ours, reference = steps_against_pytorch(cnn, model, batches, lambda x, y: nn.functional.cross_entropy(model(x), y),
                                            twins.cnn_loss, clip=False)
    np.testing.assert_allclose(ours, reference, rtol=2e-4)


@pytest.mark.parametrize("dtype", ["f32", "bf16"])
def test_gpt_trains_and_samples(gpt, corpus, dtype):
    model, _, record = gpt.train(dtype, steps=30, batch_size=8, eval_every=10, corpus=corpus, progress=False,
                                 lr=3e-3, **SMALL_GPT)
    assert record["step"] == [10, 20, 30]
    assert record["train"][-1] < record["train"][0]
    text = gpt.sample(model, corpus, prompt="def ", length=20)
    assert text.startswith("def ") and len(text) == 24


def test_gpt_resumes_where_it_stopped(gpt, corpus, tmp_path):
    straight = []
    gpt.train(steps=6, batch_size=4, eval_every=3, corpus=corpus, progress=False, log=straight, **SMALL_GPT)
    first, second = [], []
    path = tmp_path / "gpt.npz"
    gpt.train(steps=6, batch_size=4, eval_every=3, corpus=corpus, progress=False, log=first, save=path,
              max_steps=3, **SMALL_GPT)
    gpt.train(steps=6, batch_size=4, eval_every=3, corpus=corpus, progress=False, log=second, resume=path,
              **SMALL_GPT)
    np.testing.assert_allclose(first + second, straight, rtol=1e-5)


@pytest.mark.parametrize("dtype", ["f32", "bf16"])
def test_cnn_trains_and_resumes(cnn, dtype, tmp_path):
    # 1347 training images in batches of 64: 22 steps an epoch; stopped after the fourth.
    losses, accuracies, _ = cnn.train(dtype, epochs=6, progress=False, save=tmp_path / "cnn.npz", max_steps=4 * 22)
    assert len(losses) == 4 and losses[-1] < 0.6 * losses[0]
    assert accuracies[-1] > 0.7
    resumed, _, _ = cnn.train(dtype, epochs=6, progress=False, resume=tmp_path / "cnn.npz")
    straight, _, _ = cnn.train(dtype, epochs=6, progress=False)
    np.testing.assert_allclose(resumed, straight, rtol=1e-5)


def test_cnn_reaches_its_accuracy(cnn):
    _, accuracies, _ = cnn.train("f32", progress=False)
    assert accuracies[-1] >= 0.985
