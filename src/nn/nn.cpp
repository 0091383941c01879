// Building the nn and nn.functional module objects.
#include "nn/nn.hpp"

#include "binding/py_ref.hpp"
#include "binding/threads.hpp"
#include "nn/functional/attention.hpp"
#include "nn/functional/conv.hpp"
#include "nn/functional/loss.hpp"
#include "nn/functional/norms.hpp"
#include "nn/functional/pool.hpp"
#include "nn/functional/relu.hpp"
#include "nn/functional/softmax.hpp"
#include "tensor/api/docs.hpp"
#include "tensor/api/families.hpp"

namespace zavra::nn {

using py::PyRef;

int add_to_module(PyObject* module, const char* name, PyObject* value) {
    PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        all = PyRef::steal(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
    }
    PyRef text = PyRef::steal(PyUnicode_FromString(name));
    if (!text || PyList_Append(all.get(), text.get()) < 0) return -1;
    return PyObject_SetAttrString(module, name, value);
}

int mark_gil_not_used(PyObject* module) { return py::mark_gil_not_used(module); }

namespace {

// The last dotted component of a module's __name__.
PyRef short_name(PyObject* module) {
    PyRef name = PyRef::steal(PyObject_GetAttrString(module, "__name__"));
    if (!name) return name;
    PyRef parts = PyRef::steal(PyUnicode_RSplit(name.get(), PyRef::steal(PyUnicode_FromString(".")).get(), 1));
    if (!parts) return parts;
    return PyRef::borrow(PyList_GET_ITEM(parts.get(), PyList_GET_SIZE(parts.get()) - 1));
}

int add_submodule(PyObject* parent, PyObject* child) {
    PyRef name = short_name(child);
    if (!name) return -1;
    const char* text = PyUnicode_AsUTF8(name.get());
    return text ? add_to_module(parent, text, child) : -1;
}

}  // namespace

int add_nn_module(PyObject* parent) {
    PyRef nn = PyRef::steal(PyModule_New("nn"));
    if (!nn || mark_gil_not_used(nn.get()) < 0 || PyModule_SetDocString(nn.get(), docs::kNn) < 0) return -1;
    PyRef functional = PyRef::steal(PyModule_New("functional"));
    if (!functional || mark_gil_not_used(functional.get()) < 0 ||
        PyModule_SetDocString(functional.get(), docs::kFunctional) < 0) {
        return -1;
    }

    auto add_function = [&](PyMethodDef* def) {
        PyRef function = PyRef::steal(PyCFunction_NewEx(def, functional.get(), nullptr));
        if (!function) return -1;
        PyRef name = PyRef::steal(PyObject_GetAttrString(function.get(), "__name__"));
        const char* text = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
        return text ? add_to_module(functional.get(), text, function.get()) : -1;
    };
    for (PyMethodDef* def : {&functional::relu_def, &functional::softmax_def, &functional::log_softmax_def,
                             &functional::cross_entropy_def, &functional::mse_loss_def,
                             &functional::nll_loss_def, &functional::binary_cross_entropy_with_logits_def,
                             &functional::binary_cross_entropy_def, &functional::l1_loss_def,
                             &functional::smooth_l1_loss_def, &functional::huber_loss_def}) {
        if (add_function(def) < 0) return -1;
    }
    // Normalisation; dropout's masked scaling is private (zavra.nn.functional.dropout
    // draws the mask from the thread's generator and calls it).
    for (PyMethodDef* def : {&functional::layer_norm_def, &functional::rms_norm_def}) {
        if (add_function(def) < 0) return -1;
    }
    {
        PyRef helper = PyRef::steal(PyCFunction_NewEx(&functional::masked_scale_def, functional.get(), nullptr));
        if (!helper || PyObject_SetAttrString(functional.get(), "_masked_scale", helper.get()) < 0) return -1;
    }
    // Convolution, pooling and padding.
    for (PyMethodDef* def : {&functional::conv2d_def, &functional::conv1d_def, &functional::max_pool2d_def,
                             &functional::avg_pool2d_def, &functional::adaptive_avg_pool2d_def, &functional::pad_def}) {
        if (add_function(def) < 0) return -1;
    }
    if (add_function(&functional::scaled_dot_product_attention_def) < 0) return -1;
    for (const api::OpFamily* family = api::op_families; family->name; ++family) {
        for (PyMethodDef* def = family->functional; def && def->ml_name; ++def) {
            if (add_function(def) < 0) return -1;
        }
    }
    // The activations among the math functions, where PyTorch users look for them too.
    for (const char* name : {"tanh", "sigmoid"}) {
        PyRef function = PyRef::steal(PyObject_GetAttrString(parent, name));
        if (!function || add_to_module(functional.get(), name, function.get()) < 0) return -1;
    }

    if (add_submodule(nn.get(), functional.get()) < 0) return -1;
    return add_submodule(parent, nn.get());
}

}  // namespace zavra::nn
