"""zavra.no_grad(): nothing recorded inside, per thread, nestable, restored on exceptions."""

import threading

import numpy as np
import pytest

import zavra
import zavra_core
from conftest import run_in_thread
from zavra import Tensor

# That every differentiable operation records nothing inside a region is checked per
# operation by the gradient table (tests/test_gradients.py); here, the regions themselves.


def test_values_are_the_same_with_and_without_recording():
    x = Tensor(np.linspace(-2, 2, 7, dtype=np.float32), requires_grad=True)
    with zavra.no_grad():
        inside = (x.tanh() * x + 1.0).to_numpy()
    np.testing.assert_array_equal(inside, (x.tanh() * x + 1.0).to_numpy())


def test_regions_nest_and_exceptions_restore_recording():
    x = Tensor([1.0], requires_grad=True)
    with zavra.no_grad():
        with zavra.no_grad():
            assert not (x * 2.0).requires_grad
        assert not zavra_core.is_grad_enabled()
        assert not (x * 2.0).requires_grad
    assert zavra_core.is_grad_enabled()
    with pytest.raises(KeyError):
        with zavra.no_grad():
            with zavra.no_grad():
                raise KeyError("boom")
    assert zavra_core.is_grad_enabled()
    assert (x * 2.0).requires_grad


def test_a_region_belongs_to_its_thread():
    inside, release = threading.Event(), threading.Event()
    seen = {}

    def evaluate():
        with zavra.no_grad():
            inside.set()
            release.wait(10)
            seen["inside"] = Tensor([1.0], requires_grad=True).exp().requires_grad

    worker = threading.Thread(target=evaluate)
    worker.start()
    assert inside.wait(10)
    # The main thread keeps recording while the worker is in its region.
    assert zavra_core.is_grad_enabled()
    assert Tensor([1.0], requires_grad=True).exp().requires_grad
    release.set()
    worker.join()
    assert seen["inside"] is False
    assert run_in_thread(zavra_core.is_grad_enabled) is True


def test_leaves_made_inside_still_require_grad():
    with zavra.no_grad():
        w = Tensor([3.0], requires_grad=True)
    assert w.requires_grad
    (w * w).backward()
    np.testing.assert_array_equal(w.grad(), [6.0])


def test_decorator_form_and_unbalanced_exit():
    @zavra.no_grad()
    def evaluate(t):
        return t * 2.0

    x = Tensor([1.0], requires_grad=True)
    assert not evaluate(x).requires_grad
    assert evaluate.__name__ == "evaluate"
    # Leaving more regions than were entered changes nothing.
    zavra_core._exit_no_grad()
    assert zavra_core.is_grad_enabled() and (x * 2.0).requires_grad


def test_a_weight_update_inside_leaves_the_tape_alone():
    w = Tensor([1.0, 2.0], requires_grad=True)
    loss = (w * w).sum()
    loss.backward()
    with zavra.no_grad():
        updated = w - Tensor(w.grad()) * 0.1
    np.testing.assert_allclose(updated.to_numpy(), [0.8, 1.6])
    assert not updated.requires_grad
