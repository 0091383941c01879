// The Tensor type: constructor, read-only attributes and methods.
#include "tensor/api/py_tensor.hpp"

#include <algorithm>
#include <climits>
#include <vector>

#include "binding/arg_binder.hpp"
#include "binding/numpy_api.hpp"
#include "binding/raise.hpp"
#include "binding/threads.hpp"
#include "tensor/api/docs.hpp"
#include "tensor/api/families.hpp"
#include "tensor/api/numpy_exchange.hpp"

namespace zavra::api {

using py::PyRef;

namespace {

PyTensor* as_tensor(PyObject* o) { return reinterpret_cast<PyTensor*>(o); }

// Allocates an instance of `type` and builds its C++ members in place. tp_alloc hands back raw
// object memory, so the Tensor and the borrow counter must be constructed with construct_at before
// anything reads them. The counter starts at zero. If allocation fails, the Python error set by
// tp_alloc is returned, and the moved-in tensor is destroyed with this frame.
Result<PyRef> wrap_as(PyTypeObject* type, Tensor tensor) {
    PyObject* object = type->tp_alloc(type, 0);
    if (!object) return Error::python_set();
    PyTensor* t = as_tensor(object);
    std::construct_at(&t->tensor, std::move(tensor));
    std::construct_at(&t->borrows, 0);
    // steal: the single new reference from tp_alloc passes to the returned PyRef. Nothing else
    // holds the object yet.
    return PyRef::steal(object);
}

// Undoes wrap_as in reverse: the C++ members are destroyed before the memory goes back through
// tp_free. The type pointer is read first, because it cannot be read from the object once tp_free
// has run.
void tensor_dealloc(PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    PyTensor* t = as_tensor(object);
    std::destroy_at(&t->tensor);
    std::destroy_at(&t->borrows);
    type->tp_free(object);
    Py_DECREF(type);  // instances of heap types own a reference to the type
}

// ---- construction ----------------------------------------------------------------

// The element-type name as the caller spelled it, as a str object.
Result<PyRef> dtype_name(PyObject* dtype) {
    // With no dtype given, the name defaults to "float32". A fresh str is made here, so every path
    // returns a reference the caller owns.
    if (!dtype) {
        PyRef fallback = PyRef::steal(PyUnicode_FromString("float32"));
        if (!fallback) return Error::python_set();
        return fallback;
    }
    // A str is passed through unchecked here; whether it names an accepted element type is decided
    // later by dtype_from_object.
    if (PyUnicode_Check(dtype)) return PyRef::borrow(dtype);
    // Objects such as type objects carry their name in __name__. A __name__ that exists but is not
    // a str is reported as a type error; such objects are not looked up further.
    PyRef name = PyRef::steal(PyObject_GetAttrString(dtype, "__name__"));
    if (name) {
        if (!PyUnicode_Check(name.get())) return py::cast_error(name.get(), "str");
        return name;
    }
    // Only a missing attribute falls through to NumPy; any other failure from the lookup is passed
    // on unchanged. The fallback hands the object to numpy.dtype() and uses the resolved dtype's
    // `.name`, so anything NumPy can turn into a dtype yields a name.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Error::python_set();
    PyErr_Clear();
    PyRef numpy = PyRef::steal(PyImport_ImportModule("numpy"));
    if (!numpy) return Error::python_set();
    PyRef resolved = PyRef::steal(PyObject_CallMethod(numpy.get(), "dtype", "O", dtype));
    if (!resolved) return Error::python_set();
    PyRef resolved_name = PyRef::steal(PyObject_GetAttrString(resolved.get(), "name"));
    if (!resolved_name) return Error::python_set();
    if (!PyUnicode_Check(resolved_name.get())) return py::cast_error(resolved_name.get(), "str");
    return resolved_name;
}

// The element type a name stands for. The message quotes the name as given, which
// may hold characters that have no UTF-8 form, so it is formatted by Python.
Result<DType> dtype_from_object(PyObject* name) {
    Py_ssize_t len = 0;
    // The explicit length is passed on, so a name with an embedded NUL is compared whole rather
    // than cut short at the NUL.
    const char* text = PyUnicode_AsUTF8AndSize(name, &len);
    if (!text) PyErr_Clear();  // not encodable, so certainly none of the accepted names
    std::optional<DType> element =
        text ? dtype_from_name(std::string_view(text, static_cast<std::size_t>(len))) : std::nullopt;
    if (element) return *element;
    // The Python error is set here and reported as Error::python_set, so the ValueError reaches
    // the caller with its message intact.
    PyErr_Format(PyExc_ValueError, "Unsupported or invalid data type: '%U'", name);
    return Error::python_set();
}

// Whether `device` names the CPU in any letter case. A string that cannot be
// encoded names no device.
bool is_cpu_device(PyObject* device) {
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(device, &len);
    if (!text) {
        PyErr_Clear();
        return false;
    }
    // Only exactly three bytes can match: "cpu:0" and " cpu" are rejected. Case folding covers
    // ASCII only. For example, "CpU" folds to 'c','p','u' and matches.
    if (len != 3) return false;
    for (int i = 0; i < 3; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != "cpu"[i]) return false;
    }
    return true;
}

// Whether an array's elements are stored as `element` in native byte order.
bool has_element_type(PyArrayObject* array, DType element) {
    // Byte-swapped arrays are rejected first, because the storage copy reads elements in native
    // order. For example, a big-endian float32 array on a little-endian machine reports NPY_FLOAT
    // but is not accepted.
    if (PyArray_ISBYTESWAPPED(array)) return false;
    switch (element) {
        case DType::F16: return PyArray_TYPE(array) == NPY_HALF;
        case DType::F32: return PyArray_TYPE(array) == NPY_FLOAT;
        case DType::Bool: return PyArray_TYPE(array) == NPY_BOOL;
        // bfloat16 has no NumPy type number here, so it is compared by descriptor equivalence. If
        // the descriptor cannot be obtained, the error is cleared and the answer is false.
        case DType::BF16: {
            PyArray_Descr* bf16 = py::bfloat16_descr();
            if (!bf16) PyErr_Clear();
            return bf16 && PyArray_EquivTypes(PyArray_DESCR(array), bf16);
        }
    }
    // Reached only for a DType value that none of the cases above names.
    return false;
}

constexpr const char* kNewNames[] = {"data", "dtype", "device", "requires_grad"};
// Binds the four parameters, in this order, into arg[]. An omitted optional argument leaves a null
// slot, which is what the checks on arg[1] to arg[3] test for.
constexpr py::Signature kNewSignature{"Tensor.__new__()", kNewNames, 4, 1};

// Checks run in this order: the device's type, the requires_grad conversion, the device's value,
// then the dtype. All of these happen before NumPy is imported, so a bad argument fails without
// converting `data`. The data then goes through numpy.asarray with the resolved dtype, is checked,
// is copied into CPU storage, and is wrapped as a leaf.
Result<PyRef> construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* arg[4];
    if (!py::bind(kNewSignature, args, kwargs, arg)) return Error::python_set();
    PyObject* data = arg[0];
    // An explicit None for dtype means the same as omitting it, so float32 is used.
    PyObject* dtype = arg[1] == Py_None ? nullptr : arg[1];

    // A non-str device is a type error noted as "device". Its value is checked only after
    // requires_grad has been converted.
    if (arg[2] && !PyUnicode_Check(arg[2])) return py::with_note(py::cast_error(arg[2], "str"), "device");
    bool requires_grad = false;
    if (arg[3]) {
        auto r = py::to_bool(arg[3]);
        if (!r) return py::with_note(std::move(r).error(), "requires_grad");
        requires_grad = *r;
    }
    // "cpu" in any letter case is the only device accepted.
    if (arg[2] && !is_cpu_device(arg[2])) return Error::value("The device string is invalid or not supported.");

    ZAVRA_TRY(name, dtype_name(dtype));
    ZAVRA_TRY(element, dtype_from_object(name.get()));

    PyRef numpy = PyRef::steal(PyImport_ImportModule("numpy"));
    if (!numpy) return Error::python_set();
    // asarray, not array: the elements are copied into the storage below anyway, so an
    // array already of the element type is read where it is, not copied twice.
    PyRef array_fn = PyRef::steal(PyObject_GetAttrString(numpy.get(), "asarray"));
    if (!array_fn) return Error::python_set();
    // A failed PyTuple_Pack is caught at the joint null check below, together with the keyword
    // dict.
    PyRef call_args = PyRef::steal(PyTuple_Pack(1, data));
    // NumPy knows bfloat16 only from ml_dtypes, imported with its dtype on first use.
    PyRef call_kwargs;
    // For bfloat16, the descriptor object itself is passed as dtype. For the other types, NumPy's
    // name string is passed; it is copied into a std::string so Py_BuildValue gets a
    // NUL-terminated buffer, which a string_view need not provide.
    if (element == DType::BF16) {
        PyArray_Descr* bf16 = py::bfloat16_descr();
        if (!bf16) return Error::python_set();
        call_kwargs = PyRef::steal(Py_BuildValue("{s:O}", "dtype", reinterpret_cast<PyObject*>(bf16)));
    } else {
        call_kwargs = PyRef::steal(Py_BuildValue("{s:s}", "dtype", std::string(numpy_name(element)).c_str()));
    }
    if (!call_args || !call_kwargs) return Error::python_set();
    PyRef array = PyRef::steal(PyObject_Call(array_fn.get(), call_args.get(), call_kwargs.get()));
    if (!array) return Error::python_set();
    // The NumPy C API must be ready before PyArray_Check and the array macros below are used.
    if (!py::ensure_numpy()) return Error::python_set();
    // numpy.asarray is looked up on every call and may have been replaced; the copy
    // below reads the buffer by the requested element type, so check it first.
    if (!PyArray_Check(array.get()) || !has_element_type(reinterpret_cast<PyArrayObject*>(array.get()), element)) {
        // This is thrown rather than returned as a Result, so storage_from_numpy is never reached
        // with a buffer of the wrong type.
        throw InternalFailure("numpy.asarray did not return an array of the requested element type");
    }

    // The buffer is copied with the thread attached, as NumPy's own copy would be.
    cpu::CpuStorage storage = storage_from_numpy(array.get(), element);
    // A tensor made by the constructor is always a leaf. Its requires_grad is as given, false by
    // default.
    return wrap_as(type, Tensor::leaf(std::move(storage), requires_grad));
}

}  // namespace

// Resolves a dtype argument for other callers in the same two steps the constructor uses. A null
// `dtype` yields float32.
Result<DType> dtype_argument(PyObject* dtype) {
    ZAVRA_TRY(name, dtype_name(dtype));
    return dtype_from_object(name.get());
}

namespace {

// The tp_new slot. py::guard turns construct's Result into the slot's PyObject* return.
PyObject* tensor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return py::guard([&] { return construct(type, args, kwargs); });
}

// An array whose elements are row-major float32 values, to read (or write) in place.
bool is_dense_float32(PyObject* o, bool writable) {
    // The cast only reinterprets the pointer. Its fields are read only after PyArray_Check
    // succeeds, because && stops at the first false. The writable flag is tested only when
    // `writable` is true.
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    return PyArray_Check(o) && has_element_type(a, DType::F32) && PyArray_IS_C_CONTIGUOUS(a) && PyArray_ISALIGNED(a) &&
           (!writable || PyArray_ISWRITEABLE(a));
}

// Parameter.tensor() hands out a tensor of the weights every step. The constructor would
// copy them twice (numpy.array, then into the storage) and round 16-bit types through
// NumPy one element at a time; here they are read once, rounded by the vector kernels.
constexpr const char* kHandOutNames[] = {"weights", "dtype"};
constexpr py::Signature kHandOutSignature{"Parameter.tensor()", kHandOutNames, 2, 2};

// Reads the weights in place, with no NumPy conversion, and rounds them to `dtype` in one pass
// through from_float32. The weights and the dtype are both required. Bool is refused because the
// result is a float tensor that requires gradients. The result is always of the base Tensor type,
// whatever subclass the caller uses.
PyObject* hand_out(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&]() -> Result<PyRef> {
        PyObject* arg[2];
        if (!py::bind(kHandOutSignature, args, PyVectorcall_NARGS(nargs), kwnames, arg)) return Error::python_set();
        if (!py::ensure_numpy()) return Error::python_set();
        auto* array = reinterpret_cast<PyArrayObject*>(arg[0]);
        if (!is_dense_float32(arg[0], false)) {
            return Error::type("Parameter.tensor(): the weights must be an aligned, C-contiguous float32 array");
        }
        ZAVRA_TRY(name, dtype_name(arg[1]));
        ZAVRA_TRY(element, dtype_from_object(name.get()));
        if (element == DType::Bool) return Error::type("Parameter.tensor(): dtype must be a float type, got bool");
        // The shape comes straight from the array's dimensions. A 0-d array gives an empty shape.
        const npy_intp* dims = PyArray_DIMS(array);
        Shape shape(dims, dims + PyArray_NDIM(array));
        auto storage =
            cpu::CpuStorage::from_float32(static_cast<const float*>(PyArray_DATA(array)), shape, element);
        return wrap_as(tensor_type(), Tensor::leaf(std::move(storage), true));
    });
}

// Parameter.pull_grad() and take_grad() collect the gradients of a thread's hand-outs.
// Through NumPy that was a copy of each gradient, a sum over its broadcast axes, a
// scaling pass and an addition pass; here each gradient is read once, into the
// parameter's own float32 array (or, written over, into zavra.distributed's buffer).
constexpr const char* kCollectNames[] = {"tensors", "shape", "scale", "into", "add"};
constexpr py::Signature kCollectSignature{"Parameter.pull_grad()", kCollectNames, 5, 4};

// Runs in this order: bind the arguments; convert shape, scale and add; check that `into` matches
// `shape`; borrow each tensor in turn to take its gradient; then run one detached summing pass
// over all gradients that were found. Errors in the arguments are therefore raised before any
// tensor is touched.
PyObject* collect_grad(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&]() -> Result<PyRef> {
        PyObject* arg[5];
        if (!py::bind(kCollectSignature, args, PyVectorcall_NARGS(nargs), kwnames, arg)) return Error::python_set();
        if (!py::ensure_numpy()) return Error::python_set();
        ZAVRA_TRY(shape, py::to_shape(arg[1]));
        ZAVRA_TRY(scale, py::to_double(arg[2]));
        // `add` defaults to true when omitted. It only takes effect together with `into` (into &&
        // add below), so a newly made array is always written over.
        ZAVRA_TRY(add, arg[4] ? py::to_bool(arg[4]) : Result<bool>(true));
        PyArrayObject* into = arg[3] == Py_None ? nullptr : reinterpret_cast<PyArrayObject*>(arg[3]);
        // std::equal over two ranges also compares their lengths. For example, shape (3,) against
        // an `into` of shape (3, 1) is rejected.
        if (into && (!is_dense_float32(arg[3], true) ||
                     !std::equal(shape.begin(), shape.end(), PyArray_DIMS(into), PyArray_DIMS(into) + PyArray_NDIM(into)))) {
            return Error::type("Parameter.pull_grad(): the gradient must be a writable, aligned, C-contiguous float32 "
                               "array of the parameter's shape");
        }
        // PySequence_Fast turns any iterable into a list or tuple, so the items can be read by
        // index. The message given here becomes the TypeError for a non-iterable argument.
        PyRef items = PyRef::steal(PySequence_Fast(arg[0], "Parameter.pull_grad(): tensors must be a sequence"));
        if (!items) return Error::python_set();
        const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
        std::vector<StoragePtr> held;  // keeps the gradients alive while detached
        std::vector<const cpu::CpuStorage*> grads;
        std::size_t work = 0;
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
            if (!PyObject_TypeCheck(item, tensor_type())) return py::cast_error(item, "Tensor");
            // The borrow lasts for this iteration only. The StoragePtr moved into `held` keeps the
            // gradient alive after the borrow ends.
            ZAVRA_TRY(t, SharedBorrow::take(item));
            StoragePtr grad = t->grad();
            if (!grad) continue;  // no part in the last backward pass, or its graph is gone
            // `work` is the total element count. For example, gradients of shapes (2, 3) and (3,)
            // give 6 + 3 = 9.
            work += element_count(grad->cpu.array_shape());
            grads.push_back(&grad->cpu);
            held.push_back(std::move(grad));
        }
        // When no tensor had a gradient, the result is None and `into` is left untouched.
        if (grads.empty()) return PyRef::borrow(Py_None);
        PyRef target;
        if (into) {
            target = PyRef::borrow(arg[3]);
        } else {
            ZAVRA_TRY(made, new_float32_array(shape));
            target = std::move(made);
        }
        // Detached, only the array's elements are written; the caller and `target` hold it.
        float* values = static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(target.get())));
        // The element total from the loop is passed as the work estimate for the detached pass.
        ZAVRA_CHECK(py::detached(work, [&] {
            return cpu::add_gradient_sum(grads, shape, static_cast<float>(scale), into && add, values);
        }));
        if (!into) py::handed_over(values);
        return target;
    });
}

// ---- attributes --------------------------------------------------------------------

template <class F>
PyObject* with_borrow(PyObject* self, F&& body) {
    // Every attribute and method body runs while a SharedBorrow of `self` is held. The result is
    // built entirely inside that borrow.
    return py::guard([&]() -> Result<PyRef> {
        ZAVRA_TRY(t, SharedBorrow::take(self));
        return body(*t);
    });
}

// The constant-expression if picks the signed or unsigned converter by the sequence's element
// type, so either kind converts without a cast. PyList_SET_ITEM takes ownership of each item. On a
// failure partway through, the items already placed are released along with `list`.
template <class Seq>
Result<PyRef> int_list(const Seq& values) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) return Error::python_set();
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject* item;
        if constexpr (std::is_signed_v<std::decay_t<decltype(values[i])>>) {
            item = PyLong_FromSsize_t(values[i]);
        } else {
            item = PyLong_FromSize_t(values[i]);
        }
        if (!item) return Error::python_set();
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

// Turns a C API call's new reference, or a null with the Python error set, into a Result.
Result<PyRef> new_ref(PyObject* o) {
    if (!o) return Error::python_set();
    return PyRef::steal(o);
}

PyObject* get_shape(PyObject* self, void*) {
    return with_borrow(self, [](const Tensor& t) { return int_list(t.data().shape()); });
}
PyObject* get_ndim(PyObject* self, void*) {
    return with_borrow(self, [](const Tensor& t) { return new_ref(PyLong_FromSize_t(t.data().ndim())); });
}
PyObject* get_strides(PyObject* self, void*) {
    return with_borrow(self, [](const Tensor& t) { return int_list(t.data().strides()); });
}
PyObject* get_dtype(PyObject* self, void*) {
    return with_borrow(self, [](const Tensor& t) {
        std::string_view name = python_name(t.data().dtype());
        return new_ref(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    });
}
PyObject* get_device(PyObject* self, void*) {
    // The device string comes from Storage, not from this tensor's data; the borrow is still taken
    // like every other getter.
    return with_borrow(self, [](const Tensor&) { return new_ref(PyUnicode_FromString(Storage::device())); });
}
PyObject* get_requires_grad(PyObject* self, void*) {
    return with_borrow(self, [](const Tensor& t) { return new_ref(PyBool_FromLong(t.requires_grad())); });
}

PyGetSetDef tensor_getset[] = {
    {"shape", get_shape, nullptr, docs::kTensorShape, nullptr},
    {"ndim", get_ndim, nullptr, docs::kTensorNdim, nullptr},
    {"strides", get_strides, nullptr, docs::kTensorStrides, nullptr},
    {"dtype", get_dtype, nullptr, docs::kTensorDtype, nullptr},
    {"device", get_device, nullptr, docs::kTensorDevice, nullptr},
    {"requires_grad", get_requires_grad, nullptr, docs::kTensorRequiresGrad, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- methods -------------------------------------------------------------------------

PyObject* method_to_numpy(PyObject* self, PyObject*) {
    return with_borrow(self, [](const Tensor& t) { return storage_to_numpy(t.data()); });
}

PyObject* method_grad(PyObject* self, PyObject*) {
    return with_borrow(self, [](const Tensor& t) -> Result<PyRef> {
        StoragePtr grad = t.grad();
        // None when the tensor has no gradient; otherwise the gradient storage converted to a
        // NumPy array.
        if (!grad) return PyRef::borrow(Py_None);
        return storage_to_numpy(grad->cpu);
    });
}

// Work of a backward pass from `t`: every node it reaches makes a gradient at least
// the size of the node's result. Counting stops once the pass is known to be long.
std::size_t backward_work(const Tensor& t) {
    // Returns 0 when `t` has no node, or when the current thread's tape did not issue it.
    // Otherwise it walks tape ids from t's id down to 0. The loop starts at id + 1, so `i-- > 0`
    // gives id first and 0 last. Each id adds kPerNode plus its element count, and the walk stops
    // once work reaches py::kDetachWork. For example, with id 1 and shapes (10,) at both ids, work
    // is 2 * (64 + 10) = 148.
    if (!t.node()) return 0;
    const autograd::Tape& tape = autograd::Tape::current();
    if (!tape.issued(*t.node())) return 0;
    constexpr std::size_t kPerNode = 64;  // a rule's fixed cost (allocation, dispatch)
    std::size_t work = 0;
    for (std::size_t i = t.node()->id + 1; i-- > 0 && work < py::kDetachWork;) {
        std::optional<Shape> shape = tape.shape_of(i);
        work += kPerNode + (shape ? element_count(*shape) : 0);
    }
    return work;
}

PyObject* method_backward(PyObject* self, PyObject*) {
    return with_borrow(self, [](const Tensor& t) -> Result<PyRef> {
        // The whole pass runs detached: rules, kernels and the thread's own tape only.
        ZAVRA_CHECK(py::detached(backward_work(t), [&] { return t.backward(); }));
        return PyRef::borrow(Py_None);
    });
}

// A static method: it clears the graph without reading `self`.
PyObject* method_clear_graph(PyObject*, PyObject*) {
    return py::guard([]() -> Result<PyRef> {
        Tensor::clear_graph();
        return PyRef::borrow(Py_None);
    });
}

PyObject* method_zeros_like(PyObject* self, PyObject*) {
    return with_borrow(self, [](const Tensor& t) { return wrap(t.zeros_like()); });
}

PyObject* method_ones_like(PyObject* self, PyObject*) {
    return with_borrow(self, [](const Tensor& t) { return wrap(t.ones_like()); });
}

constexpr const char* kReshapeNames[] = {"shape"};
constexpr py::Signature kReshapeSignature{"Tensor.reshape()", kReshapeNames, 1, 1};

// A failure to convert `shape` gets the note "shape". Failures of the reshape itself come back
// through wrap_result.
PyObject* method_reshape(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return with_borrow(self, [&](const Tensor& t) -> Result<PyRef> {
        PyObject* arg[1];
        if (!py::bind(kReshapeSignature, args, PyVectorcall_NARGS(nargs), kwnames, arg)) return Error::python_set();
        auto shape = py::to_shape(arg[0]);
        if (!shape) return py::with_note(std::move(shape).error(), "shape");
        return wrap_result(t.reshape(*shape));
    });
}

PyObject* method_contiguous(PyObject* self, PyObject*) {
    return with_borrow(self, [self](const Tensor& t) -> Result<PyRef> {
        // Otherwise a row-major copy is made, run detached with the element count as its work
        // estimate.
        if (t.data().is_row_major()) return PyRef::borrow(self);  // the tensor itself, as in PyTorch
        return wrap_result(py::detached(py::elementwise_work(t.data().shape()), [&] { return t.contiguous(); }));
    });
}

constexpr const char* kTransposeNames[] = {"dim0", "dim1"};
constexpr py::Signature kTransposeSignature{"Tensor.transpose()", kTransposeNames, 2, 2};

PyObject* method_transpose(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return with_borrow(self, [&](const Tensor& t) -> Result<PyRef> {
        PyObject* arg[2];
        if (!py::bind(kTransposeSignature, args, PyVectorcall_NARGS(nargs), kwnames, arg)) return Error::python_set();
        // Each conversion error is noted with the name of the parameter that failed, "dim0" or
        // "dim1".
        auto dim0 = py::to_size(arg[0]);
        if (!dim0) return py::with_note(std::move(dim0).error(), "dim0");
        auto dim1 = py::to_size(arg[1]);
        if (!dim1) return py::with_note(std::move(dim1).error(), "dim1");
        return wrap_result(t.transpose(*dim0, *dim1));
    });
}

// ---- math functions ---------------------------------------------------------------

using cpu::simd::UnaryOp;

// One instance is made per UnaryOp, and each is registered under its own name in all_methods. The
// result is computed detached, with the input's element count as the work estimate.
template <UnaryOp Op>
PyObject* method_math(PyObject* self, PyObject*) {
    return with_borrow(self, [](const Tensor& t) {
        return wrap_result(py::detached(py::elementwise_work(t.data().shape()), [&] { return t.math(Op); }));
    });
}

// Each docstring starts with "name($self)\n--\n\n", so CPython exposes the first line as the
// method's text signature and keeps only the rest as its documentation.
constexpr const char* kExpDoc =
    "exp($self)\n--\n\n"
    "e raised to each element, as a new tensor of the same element type.\n"
    "SLEEF's 1-ulp exp in float32 (16-bit data: computed in float32, rounded once).\n"
    "Recorded: d(exp x) = g * exp(x). Raises TypeError for bool data.\n\n"
    ">>> Tensor([0.0, 1.0]).exp().to_numpy()\n"
    "array([1.       , 2.7182817], dtype=float32)";
constexpr const char* kLogDoc =
    "log($self)\n--\n\n"
    "Natural logarithm of each element: -inf at 0, nan below 0 (no error).\n"
    "SLEEF's 1-ulp log in float32 (16-bit data: computed in float32, rounded once).\n"
    "Recorded: d(log x) = g / x. Raises TypeError for bool data.\n\n"
    ">>> Tensor([1.0, 4.0]).log().to_numpy()\n"
    "array([0.       , 1.3862944], dtype=float32)";
constexpr const char* kSqrtDoc =
    "sqrt($self)\n--\n\n"
    "Square root of each element, correctly rounded; nan below 0 (no error).\n"
    "Recorded: d(sqrt x) = g / (2 * sqrt(x)). Raises TypeError for bool data.\n\n"
    ">>> Tensor([4.0, 2.0]).sqrt().to_numpy()\n"
    "array([2.       , 1.4142135], dtype=float32)";
constexpr const char* kTanhDoc =
    "tanh($self)\n--\n\n"
    "Hyperbolic tangent of each element. SLEEF's 1-ulp tanh in float32 (16-bit data:\n"
    "computed in float32, rounded once). Recorded: d(tanh x) = g * (1 - tanh(x)^2).\n"
    "Raises TypeError for bool data.\n\n"
    ">>> Tensor([0.0, 1.0]).tanh().to_numpy()\n"
    "array([0.       , 0.7615942], dtype=float32)";
constexpr const char* kSigmoidDoc =
    "sigmoid($self)\n--\n\n"
    "Logistic function 1 / (1 + exp(-x)) of each element, from SLEEF's 1-ulp exp\n"
    "(within 3 ulp in float32); 0 and 1 at the far ends, no overflow.\n"
    "Recorded: d(sigmoid x) = g * s * (1 - s) with s = sigmoid(x). Raises TypeError for bool data.\n\n"
    ">>> Tensor([0.0]).sigmoid().to_numpy()\n"
    "array([0.5], dtype=float32)";

constexpr const char* kLog1pDoc =
    "log1p($self)\n--\n\n"
    "log(1 + x) of each element, accurate for x near 0 (where 1 + x would lose x's digits);\n"
    "-inf at -1, nan below. SLEEF's 1-ulp log1p in float32 (16-bit data: computed in\n"
    "float32, rounded once). Recorded: d(log1p x) = g / (1 + x). Raises TypeError for bool data.\n\n"
    ">>> Tensor([0.0, 1e-8]).log1p().to_numpy()\n"
    "array([0.e+00, 1.e-08], dtype=float32)";
constexpr const char* kExpm1Doc =
    "expm1($self)\n--\n\n"
    "exp(x) - 1 of each element, accurate for x near 0. SLEEF's 1-ulp expm1 in float32\n"
    "(16-bit data: computed in float32, rounded once). Recorded: d(expm1 x) = g * exp(x).\n"
    "Raises TypeError for bool data.\n\n"
    ">>> Tensor([0.0, 1e-8]).expm1().to_numpy()\n"
    "array([0.e+00, 1.e-08], dtype=float32)";
constexpr const char* kErfDoc =
    "erf($self)\n--\n\n"
    "The error function of each element. SLEEF's 1-ulp erf in float32 (16-bit data:\n"
    "computed in float32, rounded once). Recorded: d(erf x) = g * 2/sqrt(pi) * exp(-x^2).\n"
    "Raises TypeError for bool data.\n\n"
    ">>> Tensor([0.0, 1.0]).erf().to_numpy()\n"
    "array([0.       , 0.8427008], dtype=float32)";

std::vector<PyMethodDef> all_methods() {
    // The table is built from the fixed entries above, then reflected_methods, then each op
    // family's tensor_methods. A family may have no table, which is why `m &&` is tested. The
    // table ends with one null sentinel. Fastcall functions are cast through void(*)() to fit
    // PyCFunction; their METH_FASTCALL | METH_KEYWORDS flags tell CPython their real signature.
    std::vector<PyMethodDef> methods = {
        {"to_numpy", method_to_numpy, METH_NOARGS, docs::kTensorToNumpy},
        {"grad", method_grad, METH_NOARGS, docs::kTensorGrad},
        {"backward", method_backward, METH_NOARGS, docs::kTensorBackward},
        {"clear_graph", method_clear_graph, METH_NOARGS | METH_STATIC, docs::kTensorClearGraph},
        {"zeros_like", method_zeros_like, METH_NOARGS, docs::kTensorZerosLike},
        {"ones_like", method_ones_like, METH_NOARGS, docs::kTensorOnesLike},
        {"reshape", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method_reshape)),
         METH_FASTCALL | METH_KEYWORDS, docs::kTensorReshape},
        {"transpose", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method_transpose)),
         METH_FASTCALL | METH_KEYWORDS, docs::kTensorTranspose},
        {"contiguous", method_contiguous, METH_NOARGS, docs::kTensorContiguous},
        {"exp", method_math<UnaryOp::Exp>, METH_NOARGS, kExpDoc},
        {"log", method_math<UnaryOp::Log>, METH_NOARGS, kLogDoc},
        {"sqrt", method_math<UnaryOp::Sqrt>, METH_NOARGS, kSqrtDoc},
        {"tanh", method_math<UnaryOp::Tanh>, METH_NOARGS, kTanhDoc},
        {"sigmoid", method_math<UnaryOp::Sigmoid>, METH_NOARGS, kSigmoidDoc},
        {"log1p", method_math<UnaryOp::Log1p>, METH_NOARGS, kLog1pDoc},
        {"expm1", method_math<UnaryOp::Expm1>, METH_NOARGS, kExpm1Doc},
        {"erf", method_math<UnaryOp::Erf>, METH_NOARGS, kErfDoc},
    };
    // reflected_methods and each family table must end with an entry whose ml_name is null; the
    // copy stops there.
    for (PyMethodDef* m = reflected_methods; m->ml_name; ++m) methods.push_back(*m);
    for (const OpFamily* family = op_families; family->name; ++family) {
        for (PyMethodDef* m = family->tensor_methods; m && m->ml_name; ++m) methods.push_back(*m);
    }
    methods.push_back({nullptr, nullptr, 0, nullptr});
    return methods;
}

PyTypeObject* create_type() {
    // CPython keeps pointers into these tables for the life of the type.
    static std::vector<PyMethodDef> methods = all_methods();
    // The getters defined in this file come first, then view_properties, then a single null
    // sentinel.
    static std::vector<PyGetSetDef> getset = [] {
        std::vector<PyGetSetDef> g;
        for (PyGetSetDef* d = tensor_getset; d->name; ++d) g.push_back(*d);
        for (PyGetSetDef* d = view_properties; d->name; ++d) g.push_back(*d);
        g.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
        return g;
    }();
    // The type's own slots come first, followed by the operator, conversion and indexing slot
    // tables, each read up to its zero slot.
    static std::vector<PyType_Slot> slots = [] {
        std::vector<PyType_Slot> s = {
            {Py_tp_new, reinterpret_cast<void*>(tensor_new)},
            {Py_tp_dealloc, reinterpret_cast<void*>(tensor_dealloc)},
            {Py_tp_repr, reinterpret_cast<void*>(tensor_repr)},
            {Py_tp_getset, getset.data()},
            {Py_tp_methods, methods.data()},
            {Py_tp_doc, const_cast<char*>(docs::kTensor)},
        };
        for (PyType_Slot* slot = operator_slots; slot->slot; ++slot) s.push_back(*slot);
        for (PyType_Slot* slot = conversion_slots; slot->slot; ++slot) s.push_back(*slot);
        for (PyType_Slot* slot = indexing_slots; slot->slot; ++slot) s.push_back(*slot);
        s.push_back({0, nullptr});
        return s;
    }();
    // The basic size is that of PyTensor, with no per-item size. The type is marked immutable, so
    // its attributes cannot be set from Python code.
    static PyType_Spec type_spec = {
        "zavra.Tensor",
        static_cast<int>(sizeof(PyTensor)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
        slots.data(),
    };
    // With no base given in the spec, the type derives from object. On failure, the Python error
    // stays set and null is returned.
    PyRef type = PyRef::steal(PyType_FromSpec(&type_spec));
    if (!type) return nullptr;
    // Opting out of NumPy's operator handling: `array + t` then leaves the operation
    // to Tensor, which rejects arrays, instead of NumPy looping over the array and
    // making an object array of tensors. Set before the type is published.
    PyObject* dict = reinterpret_cast<PyTypeObject*>(type.get())->tp_dict;
    if (PyDict_SetItemString(dict, "__array_ufunc__", Py_None) < 0) return nullptr;
    // __array_ufunc__ was written into the dict directly, so PyType_Modified is called to drop any
    // cached attribute lookups for the type.
    PyType_Modified(reinterpret_cast<PyTypeObject*>(type.get()));
    // release hands the type's single reference to the caller.
    return reinterpret_cast<PyTypeObject*>(type.release());
}

// Module-level forms of the math functions: f(input), for users of torch.exp & co.
constexpr const char* kInputNames[] = {"input"};

// `Display` is the function name used in argument errors. Each instance has its own static
// Signature with one required parameter, `input`.
template <UnaryOp Op, const char* Display>
PyObject* function_math(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&]() -> Result<PyRef> {
        static constexpr py::Signature sig{Display, kInputNames, 1, 1};
        PyObject* arg[1];
        if (!py::bind(sig, args, PyVectorcall_NARGS(nargs), kwnames, arg)) return Error::python_set();
        if (!is_tensor(arg[0])) return py::with_note(py::cast_error(arg[0], "Tensor"), "input");
        // Holds its own reference to the argument for the whole call, including the detached
        // computation.
        PyRef keep = PyRef::borrow(arg[0]);
        ZAVRA_TRY(t, SharedBorrow::take(keep.get()));
        return wrap_result(py::detached(py::elementwise_work(t->data().shape()), [&] { return t->math(Op); }));
    });
}

// Function names are char arrays with linkage so they can serve as template arguments of
// function_math.
constexpr char kExpName[] = "exp()";
constexpr char kLogName[] = "log()";
constexpr char kSqrtName[] = "sqrt()";
constexpr char kTanhName[] = "tanh()";
constexpr char kSigmoidName[] = "sigmoid()";
constexpr char kLog1pName[] = "log1p()";
constexpr char kExpm1Name[] = "expm1()";
constexpr char kErfName[] = "erf()";

}  // namespace

// Exported as a module function, not a Tensor method, so zavra.nn.Parameter can call it.
PyMethodDef hand_out_def = {
    "_hand_out", as_cfunction(hand_out), METH_FASTCALL | METH_KEYWORDS,
    "_hand_out(weights, dtype)\n--\n\n"
    "A leaf tensor with requires_grad=True of a float dtype, rounded once from C-contiguous\n"
    "float32 weights in one pass. Used by zavra.nn.Parameter."};

PyMethodDef collect_grad_def = {
    "_collect_grad", as_cfunction(collect_grad), METH_FASTCALL | METH_KEYWORDS,
    "_collect_grad(tensors, shape, scale, into, add=True)\n--\n\n"
    "The gradients of `tensors`, summed down to `shape`, times `scale`: added into `into`\n"
    "(a float32 array of that shape; written over with add=False) and returned, or as a new\n"
    "float32 array when `into` is None; None, `into` untouched, when none of them has a\n"
    "gradient. Used by zavra.nn.Parameter."};

// The module-level math functions, ending with a null sentinel entry.
PyMethodDef math_functions[] = {
    {"exp", as_cfunction(function_math<UnaryOp::Exp, kExpName>), METH_FASTCALL | METH_KEYWORDS,
     "exp(input)\n--\n\nThe same as input.exp().\n\n"
     ">>> from zavra_core import exp\n"
     ">>> exp(Tensor([0.0])).to_numpy()\n"
     "array([1.], dtype=float32)"},
    {"log", as_cfunction(function_math<UnaryOp::Log, kLogName>), METH_FASTCALL | METH_KEYWORDS,
     "log(input)\n--\n\nThe same as input.log().\n\n"
     ">>> from zavra_core import log\n"
     ">>> log(Tensor([1.0])).to_numpy()\n"
     "array([0.], dtype=float32)"},
    {"sqrt", as_cfunction(function_math<UnaryOp::Sqrt, kSqrtName>), METH_FASTCALL | METH_KEYWORDS,
     "sqrt(input)\n--\n\nThe same as input.sqrt().\n\n"
     ">>> from zavra_core import sqrt\n"
     ">>> sqrt(Tensor([4.0])).to_numpy()\n"
     "array([2.], dtype=float32)"},
    {"tanh", as_cfunction(function_math<UnaryOp::Tanh, kTanhName>), METH_FASTCALL | METH_KEYWORDS,
     "tanh(input)\n--\n\nThe same as input.tanh().\n\n"
     ">>> from zavra_core import tanh\n"
     ">>> tanh(Tensor([0.0])).to_numpy()\n"
     "array([0.], dtype=float32)"},
    {"sigmoid", as_cfunction(function_math<UnaryOp::Sigmoid, kSigmoidName>), METH_FASTCALL | METH_KEYWORDS,
     "sigmoid(input)\n--\n\nThe same as input.sigmoid().\n\n"
     ">>> from zavra_core import sigmoid\n"
     ">>> sigmoid(Tensor([0.0])).to_numpy()\n"
     "array([0.5], dtype=float32)"},
    {"log1p", as_cfunction(function_math<UnaryOp::Log1p, kLog1pName>), METH_FASTCALL | METH_KEYWORDS,
     "log1p(input)\n--\n\nThe same as input.log1p().\n\n"
     ">>> from zavra_core import log1p\n"
     ">>> log1p(Tensor([0.0])).to_numpy()\n"
     "array([0.], dtype=float32)"},
    {"expm1", as_cfunction(function_math<UnaryOp::Expm1, kExpm1Name>), METH_FASTCALL | METH_KEYWORDS,
     "expm1(input)\n--\n\nThe same as input.expm1().\n\n"
     ">>> from zavra_core import expm1\n"
     ">>> expm1(Tensor([0.0])).to_numpy()\n"
     "array([0.], dtype=float32)"},
    {"erf", as_cfunction(function_math<UnaryOp::Erf, kErfName>), METH_FASTCALL | METH_KEYWORDS,
     "erf(input)\n--\n\nThe same as input.erf().\n\n"
     ">>> from zavra_core import erf\n"
     ">>> erf(Tensor([0.0])).to_numpy()\n"
     "array([0.], dtype=float32)"},
    {nullptr, nullptr, 0, nullptr},
};

// The type is created on first use. Two threads may both run create_type; publish_once keeps
// whichever was stored first, and the acquire load sees it fully built. If creation fails, null is
// returned with the error set and nothing is stored, so the next call tries again.
PyTypeObject* tensor_type() {
    static std::atomic<PyTypeObject*> type{nullptr};
    if (PyTypeObject* t = type.load(std::memory_order_acquire)) return t;
    PyTypeObject* made = create_type();
    if (!made) return nullptr;
    return py::publish_once(type, made);  // one type per process, whoever made it first
}

// A failure to create the type becomes a python_set error, and the tensor is destroyed without
// being wrapped.
Result<PyRef> wrap(Tensor tensor) {
    PyTypeObject* type = tensor_type();
    if (!type) return Error::python_set();
    return wrap_as(type, std::move(tensor));
}

}  // namespace zavra::api
