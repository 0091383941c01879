// The zavra_core module definition, its exec step and its init entry points.
#include "binding/py_ref.hpp"
#include "binding/python.hpp"
#include "binding/raise.hpp"
#include "module/matmul_hooks.hpp"
#include "engine/cpu/simd/kernel_table.hpp"
#include "nn/nn.hpp"
#include "optim/adam_step.hpp"
#include "tensor/api/docs.hpp"
#include "tensor/api/families.hpp"
#include "tensor/api/py_tensor.hpp"

namespace zavra::module {

namespace {

constexpr const char* kModuleName = "zavra_core";
constexpr const char* kModuleDoc = docs::kModule;

int exec_module(PyObject* module) {
    // Any failure, C++ exception or not, becomes the import's exception.
    return py::guard_int([&]() -> Result<void> {
        PyTypeObject* type = api::tensor_type();
        if (!type) return Error::python_set();
        if (nn::add_to_module(module, "Tensor", reinterpret_cast<PyObject*>(type)) < 0) return Error::python_set();
        // Before nn: nn.functional shares tanh and sigmoid with the module.
        if (PyModule_AddFunctions(module, api::math_functions) < 0) return Error::python_set();
        for (const api::OpFamily* family = api::op_families; family->name; ++family) {
            if (family->module_functions && PyModule_AddFunctions(module, family->module_functions) < 0) {
                return Error::python_set();
            }
        }
        if (nn::add_nn_module(module) < 0) return Error::python_set();
        if (add_matmul_hooks(module) < 0) return Error::python_set();
        // Private helpers of zavra.optim and zavra.nn: attributes, but not listed in __all__.
        py::PyRef adam = py::PyRef::steal(PyCFunction_NewEx(&optim::adam_step_def, module, nullptr));
        if (!adam || PyObject_SetAttrString(module, "_adam_step", adam.get()) < 0) return Error::python_set();
        py::PyRef hand_out = py::PyRef::steal(PyCFunction_NewEx(&api::hand_out_def, module, nullptr));
        if (!hand_out || PyObject_SetAttrString(module, "_hand_out", hand_out.get()) < 0) return Error::python_set();
        py::PyRef collect = py::PyRef::steal(PyCFunction_NewEx(&api::collect_grad_def, module, nullptr));
        if (!collect || PyObject_SetAttrString(module, "_collect_grad", collect.get()) < 0) return Error::python_set();
        if (PyModule_AddFunctions(module, api::grad_mode_functions) < 0) return Error::python_set();
        // Which instruction set's kernels run (for tests and bug reports).
        if (PyModule_AddStringConstant(module, "_kernels", cpu::simd::kernels().name) < 0) return Error::python_set();
        return {};
    });
}

#if defined(Py_mod_abi)
PyABIInfo_VAR(abi_info);
#endif

PyModuleDef_Slot def_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#if defined(Py_mod_abi)
    {Py_mod_abi, &abi_info},
#endif
#if defined(Py_mod_gil)
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
#if defined(Py_mod_name)
    // Interpreters that know these slots check them against the definition's fields.
    {Py_mod_name, const_cast<char*>(kModuleName)},
    {Py_mod_doc, const_cast<char*>(kModuleDoc)},
#endif
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    kModuleName,
    kModuleDoc,
    0,
    nullptr,
    def_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

#if defined(PyMODEXPORT_FUNC) && defined(Py_mod_name)
// Interpreters with export hooks read the module from this slot array alone.
PyModuleDef_Slot export_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#if defined(Py_mod_abi)
    {Py_mod_abi, &abi_info},
#endif
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {Py_mod_name, const_cast<char*>(kModuleName)},
    {Py_mod_doc, const_cast<char*>(kModuleDoc)},
    {0, nullptr},
};
#endif

}  // namespace zavra::module

extern "C" {

PyMODINIT_FUNC PyInit_zavra_core(void) { return PyModuleDef_Init(&zavra::module::definition); }

#if defined(PyMODEXPORT_FUNC) && defined(Py_mod_name)
PyMODEXPORT_FUNC PyModExport_zavra_core(void) { return zavra::module::export_slots; }
#endif

}
