// nn.functional.relu(py_tensor): binds its argument and runs the recorded relu.
#include "nn/functional/relu.hpp"

#include "binding/arg_binder.hpp"
#include "binding/raise.hpp"
#include "binding/threads.hpp"
#include "tensor/api/docs.hpp"
#include "tensor/api/py_tensor.hpp"

namespace zavra::nn::functional {

namespace {

// Exposes relu as a fast-call Python function. The single argument is bound by position or keyword
// and checked to be a tensor. It is then borrowed for shared reading, and relu runs inside
// py::detached with a work estimate taken from the input's shape. The result is wrapped back into
// a Python tensor.
constexpr const char* kReluNames[] = {"py_tensor"};
constexpr py::Signature kReluSignature{"relu()", kReluNames, 1, 1};

PyObject* relu(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&]() -> Result<py::PyRef> {
        PyObject* arg[1];
        if (!py::bind(kReluSignature, args, PyVectorcall_NARGS(nargs), kwnames, arg)) return Error::python_set();
        if (!api::is_tensor(arg[0])) return py::with_note(py::cast_error(arg[0], "Tensor"), "py_tensor");
        py::PyRef keep = py::PyRef::borrow(arg[0]);
        ZAVRA_TRY(input, api::SharedBorrow::take(keep.get()));
        ZAVRA_TRY(result, py::detached(py::elementwise_work(input->data().shape()), [&] { return input->relu(); }));
        return api::wrap(std::move(result));
    });
}

}  // namespace

// The double cast passes the fast-call function as a PyCFunction, and METH_FASTCALL |
// METH_KEYWORDS tells Python to call it with that argument layout.
PyMethodDef relu_def = {"relu", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(relu)),
                        METH_FASTCALL | METH_KEYWORDS, docs::kRelu};

}  // namespace zavra::nn::functional
