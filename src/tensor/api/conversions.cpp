// The conversions family: a tensor as Python numbers, lists and NumPy arrays (item,
// float(), int(), bool(), tolist, __array__), its size (len, numel, size), iteration
// over its first axis and detach. The number, length and iteration slots go into the
// type beside the operators' (conversion_slots).
#include <cmath>
#include <vector>

#include "binding/arg_binder.hpp"
#include "binding/numpy_api.hpp"
#include "engine/cpu/numeric/half.hpp"
#include "tensor/api/axis_args.hpp"
#include "tensor/api/families.hpp"
#include "tensor/api/numpy_exchange.hpp"
#include "tensor/api/py_tensor.hpp"

namespace zavra::api {

using py::PyRef;

namespace {

template <class F>
PyObject* borrowing(PyObject* self, F&& body) {
    return py::guard([&]() -> Result<PyRef> {
        ZAVRA_TRY(t, SharedBorrow::take(self));
        return body(*t);
    });
}

// The one element of a one-element tensor, as a double (bool: 0 or 1); ValueError
// naming the shape otherwise. `what` begins the message.
Result<double> single_value(const Tensor& t, const char* what) {
    const cpu::CpuStorage& data = t.data();
    if (element_count(data.array_shape()) != 1) {
        return Error::value(std::string(what) + ": only one element tensors can be converted to Python scalars, "
                            "got a tensor of shape " + shape_text(data.array_shape()));
    }
    return std::visit([](const auto& a) -> double {
        using T = typename std::decay_t<decltype(a)>::value_type;
        if constexpr (std::is_same_v<T, bool>) return *a.origin() ? 1.0 : 0.0;
        else return static_cast<double>(widen(*a.origin()));
    }, data.variant());
}

PyObject* method_item(PyObject* self, PyObject*) {
    return borrowing(self, [](const Tensor& t) -> Result<PyRef> {
        ZAVRA_TRY(v, single_value(t, "Tensor.item()"));
        PyObject* out = t.data().dtype() == DType::Bool ? PyBool_FromLong(v != 0.0) : PyFloat_FromDouble(v);
        if (!out) return Error::python_set();
        return PyRef::steal(out);
    });
}

PyObject* slot_float(PyObject* self) {
    return borrowing(self, [](const Tensor& t) -> Result<PyRef> {
        ZAVRA_TRY(v, single_value(t, "float()"));
        PyObject* out = PyFloat_FromDouble(v);
        if (!out) return Error::python_set();
        return PyRef::steal(out);
    });
}

PyObject* slot_int(PyObject* self) {
    return borrowing(self, [](const Tensor& t) -> Result<PyRef> {
        ZAVRA_TRY(v, single_value(t, "int()"));
        PyObject* out = PyLong_FromDouble(v);  // toward zero; ValueError for nan, OverflowError for inf
        if (!out) return Error::python_set();
        return PyRef::steal(out);
    });
}

int slot_bool(PyObject* self) {
    int truth = -1;
    PyObject* done = borrowing(self, [&](const Tensor& t) -> Result<PyRef> {
        if (element_count(t.data().array_shape()) != 1) {
            return Error::value("bool(): the truth value of a tensor of shape " + shape_text(t.data().array_shape()) +
                                " is ambiguous: only one element tensors have one");
        }
        ZAVRA_TRY(v, single_value(t, "bool()"));
        truth = v != 0.0;  // nan is true, as for a Python float
        return PyRef::borrow(Py_None);
    });
    if (!done) return -1;
    Py_DECREF(done);
    return truth;
}

Py_ssize_t slot_length(PyObject* self) {
    Py_ssize_t length = -1;
    PyObject* done = borrowing(self, [&](const Tensor& t) -> Result<PyRef> {
        if (t.data().ndim() == 0) return Error::type("len() of a 0-d tensor");
        length = static_cast<Py_ssize_t>(t.data().array_shape()[0]);
        return PyRef::borrow(Py_None);
    });
    if (!done) return -1;
    Py_DECREF(done);
    return length;
}

// Iteration yields the rows along the first axis, each a recorded view, all made up
// front as PyTorch does (unbind), so the rows stay valid whatever happens to the tape.
PyObject* slot_iter(PyObject* self) {
    return borrowing(self, [](const Tensor& t) -> Result<PyRef> {
        if (t.data().ndim() == 0) return Error::type("iteration over a 0-d tensor");
        const std::size_t rows = t.data().array_shape()[0];
        PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(rows)));
        if (!list) return Error::python_set();
        for (std::size_t i = 0; i < rows; ++i) {
            ZAVRA_TRY(row, wrap_result(t.narrow(0, i, 1, false)));
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), row.release());
        }
        PyObject* it = PyObject_GetIter(list.get());
        if (!it) return Error::python_set();
        return PyRef::steal(it);
    });
}

// The data as a NumPy array in a type whose .item() and .tolist() give Python numbers.
Result<PyRef> plain_array(const Tensor& t) {
    ZAVRA_TRY(array, storage_to_numpy(t.data()));
    const DType d = t.data().dtype();
    if (d != DType::F16 && d != DType::BF16) return array;
    PyObject* widened = PyObject_CallMethod(array.get(), "astype", "s", "float32");
    if (!widened) return Error::python_set();
    return PyRef::steal(widened);
}

PyObject* method_tolist(PyObject* self, PyObject*) {
    return borrowing(self, [](const Tensor& t) -> Result<PyRef> {
        ZAVRA_TRY(array, plain_array(t));
        PyObject* out = PyObject_CallMethod(array.get(), "tolist", nullptr);
        if (!out) return Error::python_set();
        return PyRef::steal(out);
    });
}

constexpr const char* kArrayNames[] = {"dtype", "copy"};
constexpr py::Signature kArraySignature{"Tensor.__array__()", kArrayNames, 2, 0};

PyObject* method_array(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return borrowing(self, [&](const Tensor& t) -> Result<PyRef> {
        PyObject* arg[2];
        if (!py::bind(kArraySignature, args, PyVectorcall_NARGS(nargs), kwnames, arg)) return Error::python_set();
        if (arg[1] && arg[1] != Py_None) {
            const int copy = PyObject_IsTrue(arg[1]);
            if (copy < 0) return Error::python_set();
            // The tensor's storage is immutable and NumPy's arrays are writable: every
            // array handed out is a copy, so "no copy" cannot be honoured.
            if (!copy) return Error::value("Tensor.__array__(): copy=False is impossible, the data are always copied");
        }
        ZAVRA_TRY(array, storage_to_numpy(t.data()));
        if (!arg[0] || arg[0] == Py_None) return array;
        PyObject* cast = PyObject_CallMethod(array.get(), "astype", "O", arg[0]);
        if (!cast) return Error::python_set();
        return PyRef::steal(cast);
    });
}

PyObject* method_detach(PyObject* self, PyObject*) {
    return borrowing(self, [](const Tensor& t) { return wrap(t.detach()); });
}

PyObject* method_numel(PyObject* self, PyObject*) {
    return borrowing(self, [](const Tensor& t) -> Result<PyRef> {
        PyObject* out = PyLong_FromSize_t(element_count(t.data().array_shape()));
        if (!out) return Error::python_set();
        return PyRef::steal(out);
    });
}

constexpr const char* kSizeNames[] = {"axis", "dim"};
constexpr py::Signature kSizeSignature{"Tensor.size()", kSizeNames, 2, 0};

PyObject* method_size(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return borrowing(self, [&](const Tensor& t) -> Result<PyRef> {
        PyObject* arg[2];
        if (!py::bind(kSizeSignature, args, PyVectorcall_NARGS(nargs), kwnames, arg)) return Error::python_set();
        ZAVRA_TRY(given, args::axis_or_dim(arg[0], arg[1], "Tensor.size()"));
        const Shape& shape = t.data().array_shape();
        if (given && given != Py_None) {
            ZAVRA_TRY(axis, args::axis(given, shape.size(), "Tensor.size()"));
            PyObject* out = PyLong_FromSize_t(shape[axis]);
            if (!out) return Error::python_set();
            return PyRef::steal(out);
        }
        PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
        if (!tuple) return Error::python_set();
        for (std::size_t i = 0; i < shape.size(); ++i) {
            PyObject* extent = PyLong_FromSize_t(shape[i]);
            if (!extent) return Error::python_set();
            PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), extent);
        }
        return tuple;
    });
}

}  // namespace

PyMethodDef conversion_methods[] = {
    {"item", method_item, METH_NOARGS,
     "item($self)\n--\n\n"
     "The one element of a one-element tensor (of any shape) as a Python number: a float,\n"
     "or a bool for bool data. float(t), int(t) and bool(t) convert the same element.\n\n"
     "Raises ValueError, naming the shape, for a tensor of any other number of elements.\n\n"
     ">>> Tensor([[2.5]]).item()\n"
     "2.5"},
    {"tolist", method_tolist, METH_NOARGS,
     "tolist($self)\n--\n\n"
     "The data as nested Python lists of floats (bools for bool data); a 0-d tensor gives\n"
     "its number.\n\n"
     ">>> Tensor([[1.0, 2.0], [3.0, 4.0]]).tolist()\n"
     "[[1.0, 2.0], [3.0, 4.0]]"},
    {"__array__", as_cfunction(method_array), METH_FASTCALL | METH_KEYWORDS,
     "__array__($self, dtype=None, copy=None)\n--\n\n"
     "The data as a new NumPy array (numpy.asarray(t), numpy.array(t)), converted to dtype\n"
     "when one is given. Raises ValueError for copy=False: the array is always a copy.\n\n"
     ">>> np.asarray(Tensor([1.0, 2.0]))\n"
     "array([1., 2.], dtype=float32)"},
    {"detach", method_detach, METH_NOARGS,
     "detach($self)\n--\n\n"
     "A tensor holding the same data (shared, not copied) that is part of no graph and does\n"
     "not require a gradient.\n\n"
     ">>> x = Tensor([1.0, 2.0], requires_grad=True)\n"
     ">>> (x * 2.0).detach().requires_grad\n"
     "False"},
    {"numel", method_numel, METH_NOARGS,
     "numel($self)\n--\n\n"
     "The number of elements: the product of the extents (1 for a 0-d tensor).\n\n"
     ">>> Tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]).numel()\n"
     "6"},
    {"size", as_cfunction(method_size), METH_FASTCALL | METH_KEYWORDS,
     "size($self, axis=None, dim=None)\n--\n\n"
     "The shape as a tuple, or the extent of one axis (dim= is an alias of axis=; negative\n"
     "axes count from the end). len(t) is the extent of the first axis.\n\n"
     "Raises ValueError for an axis out of range.\n\n"
     ">>> t = Tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])\n"
     ">>> t.size(), t.size(-1), len(t)\n"
     "((2, 3), 3, 2)"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot conversion_slots[] = {
    {Py_nb_float, reinterpret_cast<void*>(slot_float)},
    {Py_nb_int, reinterpret_cast<void*>(slot_int)},
    {Py_nb_bool, reinterpret_cast<void*>(slot_bool)},
    {Py_sq_length, reinterpret_cast<void*>(slot_length)},
    {Py_tp_iter, reinterpret_cast<void*>(slot_iter)},
    {0, nullptr},
};

}  // namespace zavra::api
