// Private module functions for tests and benchmarks: which path the 16-bit matrix
// products take. Not part of the public package.
#include "module/matmul_hooks.hpp"

#include <cstring>

#include "binding/raise.hpp"
#include "engine/cpu/gemm/gemm16.hpp"

namespace zavra::module {

namespace {

using cpu::gemm::UnitPreference;

// _last_matmul_path() -> the kernel name of the calling thread's last 16-bit product, or "f32".
PyObject* last_matmul_path(PyObject*, PyObject*) {
    return py::guard([&]() -> Result<py::PyRef> {
        PyObject* text = PyUnicode_FromString(cpu::gemm::last_matmul_path());
        if (!text) return Error::python_set();
        return py::PyRef::steal(text);
    });
}

// _matmul_unit() -> the name of this processor's best 16-bit unit kernel, or None.
PyObject* matmul_unit(PyObject*, PyObject*) {
    return py::guard([&]() -> Result<py::PyRef> {
        const cpu::gemm::MatrixUnits& all = cpu::gemm::matrix_units();
        if (all.count == 0) return py::PyRef::borrow(Py_None);
        PyObject* text = PyUnicode_FromString(all.units[0]->name);
        if (!text) return Error::python_set();
        return py::PyRef::steal(text);
    });
}

// _matmul_units() -> the names of every 16-bit unit kernel this processor has, best first.
PyObject* matmul_units(PyObject*, PyObject*) {
    return py::guard([&]() -> Result<py::PyRef> {
        const cpu::gemm::MatrixUnits& all = cpu::gemm::matrix_units();
        PyObject* names = PyTuple_New(all.count);
        if (!names) return Error::python_set();
        py::PyRef owned = py::PyRef::steal(names);
        for (int i = 0; i < all.count; ++i) {
            PyObject* text = PyUnicode_FromString(all.units[i]->name);
            if (!text) return Error::python_set();
            PyTuple_SET_ITEM(names, i, text);
        }
        return owned;
    });
}

// The unit kernel of this processor with the given name, or null.
const cpu::gemm::Gemm16Kernel* unit_named(const char* name) {
    const cpu::gemm::MatrixUnits& all = cpu::gemm::matrix_units();
    for (int i = 0; i < all.count; ++i) {
        if (std::strcmp(all.units[i]->name, name) == 0) return all.units[i];
    }
    return nullptr;
}

// _set_matmul_path("auto" | "f32" | "unit" | a unit kernel's name): process-wide.
PyObject* set_matmul_path(PyObject*, PyObject* arg) {
    return py::guard([&]() -> Result<py::PyRef> {
        const char* name = PyUnicode_Check(arg) ? PyUnicode_AsUTF8(arg) : nullptr;
        if (!name) {
            if (PyErr_Occurred()) return Error::python_set();
            return Error::type("_set_matmul_path() expects a str");
        }
        if (std::strcmp(name, "auto") == 0) cpu::gemm::set_unit_preference(UnitPreference::Auto);
        else if (std::strcmp(name, "f32") == 0) cpu::gemm::set_unit_preference(UnitPreference::Float32);
        else if (std::strcmp(name, "unit") == 0) cpu::gemm::set_unit_preference(UnitPreference::Unit);
        else if (const cpu::gemm::Gemm16Kernel* unit = unit_named(name))
            cpu::gemm::set_unit_preference(UnitPreference::Unit, unit);
        else return Error::value(std::string("unknown matmul path: '") + name + "'");
        return py::PyRef::borrow(Py_None);
    });
}

PyMethodDef hooks[] = {
    {"_last_matmul_path", last_matmul_path, METH_NOARGS, nullptr},
    {"_matmul_unit", matmul_unit, METH_NOARGS, nullptr},
    {"_matmul_units", matmul_units, METH_NOARGS, nullptr},
    {"_set_matmul_path", set_matmul_path, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_matmul_hooks(PyObject* module) { return PyModule_AddFunctions(module, hooks); }

}  // namespace zavra::module
