"""Every public name documents itself, the examples in the docstrings run, and the user's
documents stay what they are meant to be: a README that is a user's guide, and a performance
page made from the benchmark result files alone."""

import copy
import doctest
import importlib.metadata
import inspect
import json
import pathlib
import re
import sys

import numpy as np
import pytest

import zavra
import zavra_core
from zavra import Tensor, nn

ROOT = pathlib.Path(__file__).resolve().parent.parent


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
    # The package's tensor constructors (Python functions).
    for name in ("zeros", "ones", "full", "arange", "rand", "randn", "zeros_like", "ones_like", "full_like",
                 "rand_like", "randn_like"):
        yield f"zavra.{name}", getattr(zavra, name)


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


# ---- what the docstrings must not hold -------------------------------------------------------

# Benchmark figures belong in bench/results, not in text that outlives the run that measured them.
FIGURE = re.compile(r"\d(\.\d+)? ?(ms|us|µs|ns|GFLOPS|GB/s)\b|\d(\.\d+)?x (faster|slower)|\bmeasured\b", re.I)


def python_docstrings():
    """(name, docstring) of the package's modules and everything public they define."""
    import zavra.checkpoint
    import zavra.distributed
    import zavra.optim

    for module in (zavra, zavra.checkpoint, zavra.distributed, nn, zavra.optim):
        yield module.__name__, module.__doc__
        for name in getattr(module, "__all__", []):
            obj = getattr(module, name)
            yield f"{module.__name__}.{name}", obj.__doc__
            for attr, member in vars(obj).items() if inspect.isclass(obj) else ():
                if not attr.startswith("_") or attr == "__init__":
                    yield f"{module.__name__}.{name}.{attr}", getattr(member, "__doc__", None)


def test_docstrings_hold_no_benchmark_figures():
    docstrings = dict(python_docstrings()) | {name: obj.__doc__ for name, obj in OBJECTS.items()}
    quoted = {name: found.group(0) for name, doc in docstrings.items() if (found := FIGURE.search(doc or ""))}
    assert not quoted, f"docstrings quoting measurements: {quoted}"


# ---- the README ----------------------------------------------------------------------------

def test_readme_is_a_short_guide_that_opens_with_the_two_commands():
    lines = (ROOT / "README.md").read_text().splitlines()
    assert len(lines) < 250, f"README.md has {len(lines)} lines; details belong in docs/"
    assert lines[:6] == [
        "# zavra",
        "",
        "```sh",
        "make demo   # trains a neural network on scikit-learn's handwritten digits (sets up .venv and everything it needs)",
        "make test   # runs the test suite (sets up .venv, builds the package, installs the test tools)",
        "```",
    ]


def test_readme_links_resolve():
    text = (ROOT / "README.md").read_text()
    for target in re.findall(r"\]\(([^)#]+)\)", text):
        if "://" not in target:
            assert (ROOT / target).exists(), f"README.md links to {target}, which does not exist"


# ---- bench/results and docs/performance.md -------------------------------------------------

@pytest.fixture(scope="module")
def bench():
    """bench/run.py and the page generator, imported from the source tree."""
    sys.path.insert(0, str(ROOT / "bench"))
    try:
        import make_performance_page
        import run
    finally:
        sys.path.remove(str(ROOT / "bench"))
    return run, make_performance_page


def test_performance_page_is_made_from_the_result_files(bench):
    _, page = bench
    made = page.render(page.load_results(str(ROOT / "bench" / "results")))
    assert (ROOT / "docs" / "performance.md").read_text() == made, \
        "docs/performance.md is out of date: python bench/make_performance_page.py"


RESULT_FILES = sorted((ROOT / "bench" / "results").glob("*.json"))


@pytest.mark.parametrize("path", RESULT_FILES, ids=[p.name for p in RESULT_FILES])
def test_result_file_names_its_machine_commit_and_date(path):
    result = json.loads(path.read_text())
    machine = result["machine"]
    assert machine["processor"] and machine["isa"] and isinstance(machine["units"], list)
    assert re.fullmatch(r"[0-9a-f]{40}(-dirty)?", result["commit"]), result["commit"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00", result["date"]), result["date"]
    assert result["cases"]
    for case in result["cases"]:
        assert case["suite"] and case["name"]
        assert {"seconds", "ratios", "metrics"} & case.keys(), f"{case['name']} holds no figure"
        if "rounds" in case:
            assert case["seconds"] == min(case["rounds"])


def timed(name, *rounds, suite="bench_ops"):
    return {"suite": suite, "name": name, "seconds": min(rounds), "rounds": list(rounds)}


@pytest.mark.parametrize("before, after, slower", [
    # 20 % slower, both runs steady: reported.
    ([1.0, 1.0, 1.0], [1.2, 1.2, 1.2], True),
    # 20 % slower, but the rounds of the runs spread by 10 % and 15 %: within the noise.
    ([1.0, 1.1, 1.1], [1.2, 1.38, 1.4], False),
    # Faster: never reported.
    ([1.0, 1.0, 1.0], [0.5, 0.5, 0.5], False),
    # 5 % slower with a 1 % spread in each run: reported.
    ([1.0, 1.01, 1.01], [1.05, 1.06, 1.06], True),
])
def test_compare_reports_cases_slower_beyond_the_spread_of_both_runs(bench, before, after, slower):
    run, _ = bench
    old = {"cases": [timed("f32 sum, 2^24", *before)]}
    new = {"cases": [timed("f32 sum, 2^24", *after)]}
    assert bool(run.slower_cases(old, new)) == slower


def test_compare_matches_cases_by_suite_and_name_and_skips_untimed_ones(bench):
    run, _ = bench
    old = {"cases": [timed("a", 1.0, 1.0), timed("b", 1.0, 1.0),
                     {"suite": "bench_ops", "name": "c", "ratios": {"NumPy": 0.5}}]}
    new = {"cases": [timed("a", 2.0, 2.0, suite="bench_elementwise"), timed("b", 1.0, 1.0),
                     timed("c", 9.0, 9.0), timed("new case", 9.0, 9.0)]}
    assert run.slower_cases(old, new) == []


def test_run_writes_a_result_that_compare_reads_back(bench, tmp_path, capsys):
    run, _ = bench
    cases = [timed("f32 sum, 2^24", 1.0e-3, 1.1e-3)]
    path = run.write_result(str(tmp_path), cases, [0.5, 0.7])
    result = run.load_result(path)
    assert result["cases"] == cases and result["machine"]["processor"]
    slower = copy.deepcopy(result)
    slower["cases"][0].update(seconds=2.0e-3, rounds=[2.0e-3, 2.0e-3])
    later = tmp_path / "later.json"
    later.write_text(run.dumps(slower))
    assert run.main(["--compare", path, "--current", str(later)]) == 1
    assert "f32 sum, 2^24" in capsys.readouterr().out
    assert run.main(["--compare", path, "--current", path]) == 0


PYTHON_MODULES = ["zavra.nn.module", "zavra.nn.layers", "zavra.nn.init", "zavra.nn.utils", "zavra.optim.lr_scheduler",
                  "zavra.nn.conv", "zavra.nn.attention", "zavra.nn.transformer",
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
