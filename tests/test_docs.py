"""Every public name documents itself, and the examples in the docstrings run."""

import doctest
import importlib.metadata
import inspect

import numpy as np
import pytest

import zavra
import zavra_core
from zavra import Tensor, nn


def public_objects():
    """(name, object) for the module, its submodules, Tensor and all their public members."""
    yield "zavra_core", zavra_core
    yield "Tensor", Tensor
    for name in vars(Tensor):
        # Reflected comparisons are explicit methods; the other dunders are CPython's slots.
        if not name.startswith("_") or name in ("__req__", "__rlt__", "__rgt__"):
            yield f"Tensor.{name}", getattr(Tensor, name)
    yield "nn", nn
    yield "nn.functional", nn.functional
    for name in nn.functional.__all__:
        yield f"nn.functional.{name}", getattr(nn.functional, name)


OBJECTS = dict(public_objects())


def description(obj):
    """The docstring without the text signature CPython strips for help()."""
    doc = obj.__doc__ or ""
    if getattr(obj, "__text_signature__", None) is not None:
        doc = doc.split("\n--\n\n", 1)[-1]
    return doc.strip()


@pytest.mark.parametrize("name", sorted(OBJECTS))
def test_public_name_has_docstring(name):
    obj = OBJECTS[name]
    text = description(obj)
    assert len(text) > 20, f"{name} has no docstring beyond its signature"
    if callable(obj) and not inspect.isclass(obj):
        assert ">>> " in text, f"{name} has no example"
    if getattr(obj, "__text_signature__", None) is not None:
        inspect.signature(obj)  # the signature line still parses


@pytest.mark.parametrize("name", sorted(OBJECTS))
def test_docstring_examples_run(name):
    globs = {"np": np, "Tensor": Tensor, "nn": nn, "zavra": zavra}
    test = doctest.DocTestParser().get_doctest(OBJECTS[name].__doc__ or "", globs, name, None, 0)
    runner = doctest.DocTestRunner()
    lines = []
    runner.run(test, out=lines.append)
    assert runner.failures == 0, "".join(lines)


def test_help_shows_arguments_errors_and_example():
    text = inspect.getdoc(Tensor.reshape)
    for part in ("shape", "Errors", "ValueError", ">>> "):
        assert part in text


def test_version_from_metadata():
    try:
        installed = importlib.metadata.version("zavra")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("zavra is imported from the source tree, not installed")
    assert zavra.__version__ == installed


PYTHON_MODULES = ["zavra.nn.module", "zavra.nn.layers", "zavra.nn.init", "zavra.nn.utils", "zavra.optim.lr_scheduler",
                  "zavra.data", "zavra.random"]


@pytest.mark.parametrize("module", PYTHON_MODULES)
def test_python_module_examples_run(module):
    import importlib

    globs = {"np": np, "Tensor": Tensor, "nn": nn, "zavra": zavra}
    finder, runner = doctest.DocTestFinder(), doctest.DocTestRunner()
    tests = finder.find(importlib.import_module(module), module, globs=globs)
    assert any(t.examples for t in tests), f"{module} has no examples"
    lines = []
    for test in tests:
        runner.run(test, out=lines.append)
    assert runner.failures == 0, "".join(lines)
