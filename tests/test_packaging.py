"""The repaired wheel works where the system BLIS is out of reach.

Builds the wheel as `make wheel` does, installs it into a fresh virtual environment and
runs a matrix product there with a decoy libblis first on the loader's path: the
extension must load the copy of BLIS inside the wheel, never a system one.
"""

import os
import shutil
import subprocess
import sys
import textwrap
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
BIN = Path(sys.executable).parent

pytestmark = [pytest.mark.slow, pytest.mark.timeout(3600)]


def run(*args, **kwargs):
    return subprocess.run([str(a) for a in args], check=True, text=True, capture_output=True, **kwargs)


@pytest.fixture(scope="module")
def repaired_wheel(tmp_path_factory):
    if os.environ.get("ZAVRA_UNDER_SANITIZER"):
        pytest.skip("the sanitizer runtimes would be preloaded into the compilers and pip")
    auditwheel = shutil.which("auditwheel", path=f"{BIN}{os.pathsep}{os.environ.get('PATH', '')}")
    patchelf = shutil.which("patchelf", path=f"{BIN}{os.pathsep}{os.environ.get('PATH', '')}")
    if not auditwheel or not patchelf:
        pytest.skip("auditwheel and patchelf are not installed (the test extra has them)")
    out = tmp_path_factory.mktemp("wheel")
    run(sys.executable, "-m", "pip", "wheel", "-q", "--no-deps", "-w", out / "raw", ROOT)
    (raw,) = (out / "raw").glob("zavra-*.whl")
    env = dict(os.environ, PATH=f"{Path(patchelf).parent}{os.pathsep}{os.environ.get('PATH', '')}")
    run(auditwheel, "repair", "-w", out / "repaired", raw, env=env)
    (repaired,) = (out / "repaired").glob("zavra-*.whl")
    shown = run(auditwheel, "show", repaired).stdout
    return repaired, " ".join(shown.split())


@pytest.fixture(scope="module")
def venv(repaired_wheel, tmp_path_factory):
    wheel, _ = repaired_wheel
    root = tmp_path_factory.mktemp("venv")
    run(sys.executable, "-m", "venv", root / "env")
    python = root / "env" / "bin" / "python"
    run(python, "-m", "pip", "install", "-q", wheel)
    # A library of BLIS's name that cannot be loaded, first on the loader's path.
    decoy = root / "decoy"
    decoy.mkdir()
    for name in ("libblis.so", "libblis.so.4"):
        (decoy / name).write_bytes(b"not a library")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "LD_"))}
    env["LD_LIBRARY_PATH"] = str(decoy)
    return python, env, root


def test_wheel_bundles_blis_and_names_its_policy(repaired_wheel):
    wheel, shown = repaired_wheel
    names = zipfile.ZipFile(wheel).namelist()
    assert any(n.startswith("zavra.libs/libblis") for n in names), names
    for expected in ("zavra/py.typed", "zavra_core-stubs/__init__.pyi"):
        assert expected in names
    platform = wheel.name.rsplit("-", 1)[-1].removesuffix(".whl")
    assert platform.startswith(("manylinux", "linux")), wheel.name
    assert f'platform tag: "{platform}"' in shown


def test_extension_resolves_blis_inside_the_wheel(venv):
    python, env, root = venv
    site = run(python, "-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])").stdout.strip()
    (extension,) = Path(site).glob("zavra_core*.so")
    dynamic = run("readelf", "-d", extension).stdout
    search = [line.split("[", 1)[1].rstrip("]") for line in dynamic.splitlines() if "RPATH" in line or "RUNPATH" in line]
    assert search and all(p.startswith("$ORIGIN") for entry in search for p in entry.split(":")), search
    linked = run("ldd", extension, env=env).stdout
    blis = [line for line in linked.splitlines() if "libblis" in line]
    assert blis and all(f"{site}/zavra.libs/" in line for line in blis), linked


def test_matrix_product_in_fresh_venv(venv, repaired_wheel):
    python, env, root = venv
    wheel, _ = repaired_wheel
    script = textwrap.dedent(
        """
        import numpy as np
        import zavra
        from zavra import Tensor

        rng = np.random.default_rng(0)
        a = rng.standard_normal((512, 512), dtype=np.float32)
        b = rng.standard_normal((512, 512), dtype=np.float32)
        product = (Tensor(a) @ Tensor(b)).to_numpy()  # large enough to go through BLIS
        np.testing.assert_allclose(product, a.astype(np.float64) @ b, rtol=1e-4, atol=1e-3)
        with open("/proc/self/maps") as maps:
            loaded = {line.split()[-1] for line in maps if "libblis" in line}
        print(zavra.__version__)
        print(*sorted(loaded), sep="\\n")
        """
    )
    lines = run(python, "-c", script, env=env, cwd=root).stdout.split()
    version, loaded = lines[0], lines[1:]
    assert version == wheel.name.split("-")[1]
    assert loaded and all("/zavra.libs/" in path and path.startswith(str(root)) for path in loaded), loaded
