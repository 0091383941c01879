// Argument conversions shared by the view, join, conversion and reduction families:
// axes (with `dim=` as PyTorch's alias of `axis=` and `keepdim=` of `keepdims=`,
// negative ones counted from the end) and lists of integers given either as separate
// arguments or as one sequence.
#pragma once

#include <climits>
#include <optional>
#include <string>

#include "binding/arg_binder.hpp"
#include "binding/py_ref.hpp"
#include "support/result.hpp"
#include "support/small_vector.hpp"

namespace zavra::api::args {

using Ints = SmallVector<long long, 8>;

// An integer (anything with __index__, bool included); clamped far out of range when huge.
inline Result<long long> integer(PyObject* value, const char* param) {
    py::PyRef index = py::PyRef::steal(PyNumber_Index(value));
    if (!index) return py::with_note(Error::python_set(), param);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) return py::with_note(Error::python_set(), param);
    if (overflow) v = overflow > 0 ? LLONG_MAX : LLONG_MIN;
    return v;
}

// An argument or its alias (null when neither was given); TypeError naming both when
// both were.
inline Result<PyObject*> either(PyObject* value, PyObject* alias, const char* display, const char* name,
                                const char* alias_name) {
    if (value && alias) {
        return Error::type(std::string(display) + ": " + name + " and " + alias_name +
                           " name the same argument; give one");
    }
    return value ? value : alias;
}

// `axis` or its alias `dim`.
inline Result<PyObject*> axis_or_dim(PyObject* axis, PyObject* dim, const char* display) {
    return either(axis, dim, display, "axis", "dim");
}

// The reduction axes: None (null or None: every axis), one integer, or a tuple or list
// of integers. Range and repetition are checked against the tensor later.
inline Result<std::optional<Ints>> axes(PyObject* value, const char* param) {
    if (!value || value == Py_None) return std::optional<Ints>{};
    Ints out;
    if (PyTuple_Check(value) || PyList_Check(value)) {
        py::PyRef items = py::PyRef::steal(PySequence_Tuple(value));
        if (!items) return py::with_note(Error::python_set(), param);
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
            ZAVRA_TRY(v, integer(PyTuple_GET_ITEM(items.get(), i), param));
            out.push_back(v);
        }
        return std::optional<Ints>(std::move(out));
    }
    ZAVRA_TRY(v, integer(value, param));
    out.push_back(v);
    return std::optional<Ints>(std::move(out));
}

// `keepdims` or its alias `keepdim`: a bool (NumPy's included), false when absent.
inline Result<bool> keepdims(PyObject* keepdims, PyObject* keepdim, const char* display) {
    ZAVRA_TRY(given, either(keepdims, keepdim, display, "keepdims", "keepdim"));
    if (!given) return false;
    auto flag = py::to_bool(given);
    if (!flag) return py::with_note(std::move(flag).error(), keepdims ? "keepdims" : "keepdim");
    return *flag;
}

// An axis of a tensor of `rank` axes, in [-rank, rank); ValueError naming the range.
inline Result<std::size_t> axis(PyObject* value, std::size_t rank, const char* display, const char* param = "axis") {
    ZAVRA_TRY(v, integer(value, param));
    const auto r = static_cast<long long>(rank);
    if (v < -r || v >= r) {
        if (rank == 0) {
            return Error::value(std::string(display) + ": " + param + " " + std::to_string(v) +
                                " is out of range for a 0-d tensor (it has no axes)");
        }
        return Error::value(std::string(display) + ": " + param + " " + std::to_string(v) +
                            " is out of range for a tensor of " + std::to_string(rank) + " axes (expected " +
                            std::to_string(-r) + " to " + std::to_string(r - 1) + ")");
    }
    return static_cast<std::size_t>(v < 0 ? v + r : v);
}

// Integers given as separate positional arguments (`t.permute(1, 0)`) or as one tuple or
// list (`t.permute((1, 0))`), or, with no positional argument, as the keyword `keyword`.
inline Result<Ints> int_list(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* display,
                             const char* keyword) {
    PyObject* single = nullptr;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, k);
        if (PyUnicode_CompareWithASCIIString(name, keyword) != 0 || nargs > 0 || nkw > 1) {
            PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", display, name);
            return Error::python_set();
        }
        single = args[nargs + k];
    }
    if (!single && nargs == 1 && (PyTuple_Check(args[0]) || PyList_Check(args[0]))) single = args[0];
    Ints out;
    if (single) {
        py::PyRef items = py::PyRef::steal(PySequence_Tuple(single));
        if (!items) return py::with_note(Error::python_set(), keyword);
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
            ZAVRA_TRY(v, integer(PyTuple_GET_ITEM(items.get(), i), keyword));
            out.push_back(v);
        }
        return out;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        ZAVRA_TRY(v, integer(args[i], keyword));
        out.push_back(v);
    }
    return out;
}

}  // namespace zavra::api::args
