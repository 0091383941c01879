"""The source folders include only the folders below them (scripts/check_layers.py)."""

import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
SCRIPT = ROOT / "scripts" / "check_layers.py"

pytestmark = pytest.mark.skipif(not (ROOT / "src").is_dir(), reason="needs the source tree")


def run(src):
    sys.path.insert(0, str(SCRIPT.parent))
    try:
        import check_layers
    finally:
        sys.path.pop(0)
    return check_layers.violations(src)


def test_the_tree_has_no_upward_include():
    result = subprocess.run([sys.executable, str(SCRIPT)], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout


@pytest.mark.parametrize(
    "path, include, allowed",
    [
        ("engine/cpu/x.cpp", "binding/numpy_api.hpp", False),
        ("engine/cpu/x.cpp", "support/result.hpp", True),
        ("tensor/core/x.cpp", "tensor/api/py_tensor.hpp", False),
        ("tensor/api/x.cpp", "tensor/core/tensor.hpp", True),
        ("autograd/x.hpp", "tensor/core/tensor.hpp", False),
        ("newfolder/x.cpp", "support/result.hpp", False),
    ],
)
def test_an_include_against_the_table(tmp_path, path, include, allowed):
    file = tmp_path / path
    file.parent.mkdir(parents=True)
    file.write_text(f'#include "{include}"\n')
    assert (run(tmp_path) == []) == allowed
