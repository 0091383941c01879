// The module functions behind zavra.no_grad(): this thread's recording switch.
#include "autograd/graph.hpp"
#include "binding/python.hpp"
#include "tensor/api/py_tensor.hpp"

namespace zavra::api {

namespace {

PyObject* is_grad_enabled(PyObject*, PyObject*) { return PyBool_FromLong(autograd::grad_enabled()); }

PyObject* enter_no_grad(PyObject*, PyObject*) {
    autograd::enter_no_grad();
    Py_RETURN_NONE;
}

PyObject* exit_no_grad(PyObject*, PyObject*) {
    autograd::exit_no_grad();
    Py_RETURN_NONE;
}

}  // namespace

PyMethodDef grad_mode_functions[] = {
    {"is_grad_enabled", is_grad_enabled, METH_NOARGS,
     "is_grad_enabled()\n--\n\nWhether operations on this thread record on its tape (False inside no_grad())."},
    {"_enter_no_grad", enter_no_grad, METH_NOARGS,
     "_enter_no_grad()\n--\n\nEnters a no-recording region on this thread (used by zavra.no_grad)."},
    {"_exit_no_grad", exit_no_grad, METH_NOARGS,
     "_exit_no_grad()\n--\n\nLeaves the innermost no-recording region on this thread (used by zavra.no_grad)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace zavra::api
