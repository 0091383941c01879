"""Running out of address space raises MemoryError and the process goes on, in every
kind of operation; the next operation, with memory back, works. Each case runs in its
own process under RLIMIT_AS, tried with growing headroom above what is mapped, so that
some attempt fails inside every allocation on the way (ours, BLIS's, NumPy's)."""

import os
import re
import subprocess
import sys
import textwrap

import pytest

pytestmark = [
    pytest.mark.skipif(bool(os.environ.get("ZAVRA_UNDER_SANITIZER")),
                       reason="the sanitizer reserves the address space it shadows"),
    pytest.mark.skipif(not sys.platform.startswith("linux"), reason="needs RLIMIT_AS and /proc"),
]

SCRIPT = textwrap.dedent(
    """
    import resource, sys
    import numpy as np
    from zavra import Tensor

    case = sys.argv[1]
    rng = np.random.default_rng(0)
    n = 1024  # large enough for BLIS, whose workspace does not shrink with n
    if case.startswith("matmul"):
        dtype = case.split("-")[1]
        a_np = rng.integers(-2, 3, (n, n)).astype(np.float32)
        b_np = rng.integers(-2, 3, (n, n)).astype(np.float32)
        a, b = Tensor(a_np, dtype=dtype), Tensor(b_np, dtype=dtype)
        # Integer sums are exact in float32; 16-bit results are that sum rounded once.
        exact = (a_np.astype(np.float64) @ b_np).astype(np.float32)
        want = exact.astype({"f32": np.float32, "f16": np.float16, "bf16": a.to_numpy().dtype}[dtype]).astype(np.float32)
        run = lambda: a @ b
        check = lambda r: np.array_equal(r.to_numpy().astype(np.float32), want)
    elif case == "elementwise":
        a_np = rng.standard_normal(1 << 20).astype(np.float32)
        a = Tensor(a_np)
        run = lambda: a * a + a
        check = lambda r: np.array_equal(r.to_numpy(), a_np * a_np + a_np)
    elif case == "backward":
        w_np = rng.standard_normal((1024, 1024)).astype(np.float32)
        x = Tensor(rng.standard_normal((1024, 1024)).astype(np.float32))

        def run():
            Tensor.clear_graph()
            w = Tensor(w_np, requires_grad=True)
            y = (x @ w) * 2.0 + 1.0
            y.backward()
            return w.grad()

        expected = run()
        check = lambda g: np.array_equal(g, expected)
    elif case == "to_numpy":
        a = Tensor(rng.standard_normal((2048, 2048)).astype(np.float32))
        run = lambda: a.to_numpy()
        check = lambda r: r.shape == (2048, 2048)

    def mapped():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    outcomes, messages = [], []
    # Every result is kept, so that no attempt can reuse memory an earlier one freed:
    # each must map its own, and the first attempt whose result fits meets whatever
    # the product's workspace needs with less than that to spare.
    kept = []
    for headroom_mib in list(range(0, 64, 2)) + [96, 160, 256]:
        limit = mapped() + (headroom_mib << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
        try:
            result = run()
            outcomes.append("ok")
        except MemoryError as error:
            result = None
            outcomes.append("MemoryError")
            messages.append(str(error))
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        if result is not None and not check(result):
            print("wrong result at", headroom_mib)
            sys.exit(3)
        again = run()
        if not check(again):
            print("wrong result after", headroom_mib)
            sys.exit(3)
        kept += [result, again]
    print(" ".join(outcomes))
    for message in messages:
        print(message)
    """
)


@pytest.mark.slow
@pytest.mark.parametrize("case", ["matmul-f32", "matmul-bf16", "elementwise", "backward", "to_numpy"])
def test_memory_exhaustion_raises_and_the_process_goes_on(case):
    done = subprocess.run([sys.executable, "-c", SCRIPT, case], capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stdout + done.stderr
    outcomes, *messages = done.stdout.splitlines()
    outcomes = outcomes.split()
    assert outcomes[0] == "MemoryError"  # nothing to spare: the result itself cannot be had
    assert outcomes[-1] == "ok"
    assert len(messages) == outcomes.count("MemoryError") and all(messages), messages
    # The result's own allocation names its bytes (NumPy's, for the array it allocates:
    # the backward case's result is the gradient as a NumPy array, and the recorded
    # operations before it may reuse buffers the previous run freed).
    numpy_array = r"Unable to allocate .* for an array with shape"
    named = {"to_numpy": numpy_array, "backward": numpy_array + r"|cannot allocate \d+ bytes"}.get(
        case, r"cannot allocate \d+ bytes")
    assert re.match(named, messages[0]), messages[0]


IMPOSSIBLE = textwrap.dedent(
    """
    import resource, sys
    import numpy as np
    from zavra import Tensor

    with open("/proc/self/status") as f:
        mapped = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
    # However the kernel overcommits, terabytes beyond this cannot be mapped.
    resource.setrlimit(resource.RLIMIT_AS, (mapped + (1 << 30), resource.getrlimit(resource.RLIMIT_AS)[1]))
    column = np.ones((1 << 20, 1), np.float32)
    empty = Tensor(np.empty((0,), np.float32))
    try:
        eval(sys.argv[1])
    except MemoryError as error:
        print(error)
    """
)


@pytest.mark.parametrize(
    "compute, message",
    [
        ("Tensor(column) @ Tensor(column.T)",
         "cannot allocate 4398046511104 bytes for a float32 array of shape [1048576, 1048576]"),
        ("Tensor(column, dtype='bf16') + Tensor(column.T, dtype='bf16')",
         "cannot allocate 2199023255552 bytes for a bfloat16 array of shape [1048576, 1048576]"),
        ("Tensor(column) < Tensor(column.T)",
         "cannot allocate 1099511627776 bytes for a bool array of shape [1048576, 1048576]"),
        # The element count does not even fit in a pointer.
        ("empty.reshape([2**62 + 1, 0]) @ empty.reshape([0, 4])",
         "cannot allocate more than 9223372036854775807 bytes for a float32 array of shape [4611686018427387905, 4]"),
    ],
    ids=["product", "bf16-broadcast", "comparison", "unaddressable"],
)
def test_memory_error_names_the_bytes_and_shape_it_could_not_have(compute, message):
    done = subprocess.run([sys.executable, "-c", IMPOSSIBLE, compute], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.strip() == message
