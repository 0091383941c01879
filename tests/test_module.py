# The zavra_core module layout, the Tensor type object and the zavra package.
import inspect
import os
import subprocess
import sys
import sysconfig
import textwrap
import weakref

import pytest

import zavra
import zavra_core
from zavra_core import Tensor, nn


def run_python(code, *flags):
    """Runs `code` in a fresh interpreter with this test run's import path."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    env.pop("PYTHON_GIL", None)
    proc = subprocess.run(
        [sys.executable, *flags, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True, timeout=120
    )
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def test_import_does_not_load_numpy():
    out = run_python(
        """
        import sys
        import zavra_core
        print("numpy" in sys.modules, sorted(zavra_core.__all__))
        """
    )
    assert out.split(maxsplit=1) == ["False", "['Tensor', 'nn']\n"]


@pytest.mark.skipif(not sysconfig.get_config_var("Py_GIL_DISABLED"), reason="needs a free-threaded interpreter")
def test_import_keeps_the_gil_disabled():
    # Without -X gil=0 the interpreter re-enables the GIL (with a warning) for any
    # extension module that does not declare it unneeded.
    out = run_python(
        """
        import sys, warnings
        warnings.simplefilter("error")
        import zavra_core
        from zavra_core import nn
        nn.functional.relu(zavra_core.Tensor([-1.0, 2.0]))
        print(sys._is_gil_enabled())
        """
    )
    assert out.strip() == "False"


def test_module_layout():
    assert zavra_core.__all__ == ["Tensor", "nn"]
    assert nn.__all__ == ["functional"]
    assert nn.functional.__all__ == ["relu", "softmax", "log_softmax", "cross_entropy", "mse_loss", "nll_loss",
                                     "binary_cross_entropy_with_logits", "binary_cross_entropy", "l1_loss",
                                     "smooth_l1_loss", "huber_loss", "layer_norm", "rms_norm", "conv2d", "conv1d",
                                     "max_pool2d", "avg_pool2d", "adaptive_avg_pool2d", "pad",
                                     "scaled_dot_product_attention", "embedding", "gelu", "silu", "softplus",
                                     "leaky_relu", "elu", "tanh", "sigmoid"]
    assert (nn.__name__, nn.functional.__name__) == ("nn", "functional")
    assert zavra_core.Tensor is Tensor and nn.functional.relu.__name__ == "relu"
    assert zavra_core.__doc__.startswith("Tensors with reverse-mode automatic differentiation")
    # Plain attributes, not entries of sys.modules.
    assert not any(name.startswith("zavra_core.") for name in sys.modules)
    with pytest.raises(ModuleNotFoundError):
        __import__("zavra_core.nn")


def test_tensor_type_object():
    assert (Tensor.__name__, Tensor.__qualname__, Tensor.__module__) == ("Tensor", "Tensor", "zavra")
    assert repr(Tensor) == "<class 'zavra.Tensor'>"
    assert Tensor.__bases__ == (object,)
    with pytest.raises(TypeError):
        type("Sub", (Tensor,), {})
    t = Tensor([1.0])
    assert not hasattr(t, "__dict__")
    with pytest.raises(AttributeError):
        t.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(t)
    with pytest.raises(TypeError):
        Tensor.extra = 1  # immutable type


@pytest.mark.parametrize(
    "obj, text",
    [
        (Tensor, "(data, dtype=None, device='cpu', requires_grad=False)"),
        (Tensor.to_numpy, "(self, /)"),
        (Tensor.grad, "(self, /)"),
        (Tensor.backward, "(self, /)"),
        (Tensor.zeros_like, "(self, /)"),
        (Tensor.ones_like, "(self, /)"),
        (Tensor.reshape, "(self, /, shape)"),
        (Tensor.transpose, "(self, /, dim0, dim1)"),
        (Tensor.clear_graph, "()"),
        (nn.functional.relu, "(py_tensor)"),
    ],
)
def test_text_signatures(obj, text):
    assert str(inspect.signature(obj)) == text


def test_raw_text_signatures():
    assert Tensor.__text_signature__ == '(data, dtype=None, device="cpu", requires_grad=False)'
    assert Tensor.grad.__text_signature__ == "($self)"
    assert nn.functional.relu.__text_signature__ == "(py_tensor)"


def test_clear_graph_is_static():
    assert isinstance(inspect.getattr_static(Tensor, "clear_graph"), staticmethod)
    assert Tensor.clear_graph() is None
    assert Tensor([1.0]).clear_graph() is None


def test_internal_failure_class():
    # An axis beyond the rank is a violated precondition, not an error value.
    with pytest.raises(BaseException) as info:
        Tensor([[1.0, 2.0]]).transpose(0, 5)
    cls = info.type
    assert cls.__bases__ == (BaseException,)
    assert not issubclass(cls, Exception)
    assert str(info.value) == "index out of bounds: the len is 2 but the index is 5"
    assert all(getattr(zavra_core, name) is not cls for name in dir(zavra_core))
    # The interpreter goes on working and the same class is used each time.
    with pytest.raises(cls):
        Tensor([1.0]).transpose(3, 0)


def test_package_reexports():
    # zavra.nn is a package around the compiled namespace; its functions are the same objects.
    assert zavra.Tensor is Tensor and zavra.nn.functional.relu is nn.functional.relu
    assert zavra.__all__ == ["Tensor", "nn", "optim", "data", "parallel", "no_grad", "save", "load", "load_into",
                            "manual_seed", "cat", "stack", "zeros", "ones", "full", "arange", "rand", "randn",
                            "zeros_like", "ones_like", "full_like", "rand_like", "randn_like", "take_along_axis",
                            "where", "maximum", "minimum", "log1p", "expm1", "erf"]
    import zavra.nn.functional as F

    # dropout is written in Python (it draws its mask from the thread's generator).
    assert F.__all__ == nn.functional.__all__ + ["dropout"]
    assert all(getattr(F, name) is getattr(nn.functional, name) for name in nn.functional.__all__)


def test_bfloat16_training_through_parameters_leaves_ml_dtypes_unimported():
    # Importing ml_dtypes takes most of a second: zavra leaves it out until a bfloat16
    # array crosses to or from NumPy. Hand-outs, their products, gradients pulled into
    # float32 and the text of a bfloat16 tensor never cross.
    out = run_python(
        """
        import sys
        import numpy as np
        import zavra
        from zavra import nn
        before = "ml_dtypes" in sys.modules
        p = nn.Parameter(np.array([[1.0, -2.0], [0.5, 3.0]]))
        w = p.tensor("bfloat16")
        y = w @ w
        y.backward()
        p.pull_grad()
        text = repr(y)
        g = np.ones((2, 2))
        expected = g @ p.data.T + p.data.T @ g
        print(before, "ml_dtypes" in sys.modules, np.array_equal(p.grad, expected))
        """
    )
    assert out.split() == ["False", "False", "True"]


@pytest.mark.parametrize(
    "first_crossing",
    [
        "zavra.nn.Parameter(np.array([1.0, 2.5])).tensor('bfloat16').to_numpy()",
        "Tensor([1.0, 2.5], dtype='bfloat16').to_numpy()",
        "Tensor(np.array([1.0, 2.5], dtype=np.float32), dtype='bf16').to_numpy()",
    ],
    ids=["to_numpy", "from_a_list", "from_float32"],
)
def test_bfloat16_crossing_imports_ml_dtypes_on_first_use(first_crossing):
    out = run_python(
        f"""
        import sys
        import numpy as np
        import zavra
        from zavra import Tensor
        before = "ml_dtypes" in sys.modules
        a = {first_crossing}
        import ml_dtypes
        # And back: an array of ml_dtypes' type, kept as it is or named as the type.
        b = Tensor(a)
        c = Tensor(np.array([0.5, -3.0], dtype=ml_dtypes.bfloat16), dtype=ml_dtypes.bfloat16)
        print(before, a.dtype == ml_dtypes.bfloat16, a.tolist(), b.dtype, c.dtype, c.to_numpy().tolist())
        """
    )
    assert out.strip() == "False True [1.0, 2.5] f32 bf16 [0.5, -3.0]"


def test_bfloat16_without_ml_dtypes_is_an_import_error():
    # ml_dtypes is a dependency; when it cannot be imported, the crossing says so.
    out = run_python(
        """
        import sys
        sys.modules["ml_dtypes"] = None
        from zavra import Tensor
        t = Tensor([1.0, 2.5], dtype="float32")
        for make in (lambda: Tensor([1.0], dtype="bf16"), lambda: Tensor([1.0], dtype="float16")):
            try:
                print(make().dtype)
            except ImportError as e:
                print("ImportError", "ml_dtypes" in str(e))
        """
    )
    assert out.split() == ["ImportError", "True", "f16"]
