// The views family: view, permute, T, mT, swapaxes, unsqueeze, squeeze, flatten, expand and
// broadcast_to. Each result shares its input's buffer (flatten copies only when the
// layout has no view of the merged axes) and records its node.
#include <string>

#include "binding/arg_binder.hpp"
#include "tensor/api/axis_args.hpp"
#include "tensor/api/families.hpp"
#include "tensor/api/py_tensor.hpp"

namespace zavra::api {

using py::PyRef;

namespace {

template <class F>
PyObject* viewing(PyObject* self, F&& body) {
    return py::guard([&]() -> Result<PyRef> {
        ZAVRA_TRY(t, SharedBorrow::take(self));
        return body(*t);
    });
}

Result<PyRef> permuted(const Tensor& t, const args::Ints& given, const char* display) {
    const std::size_t rank = t.data().ndim();
    if (given.size() != rank) {
        return Error::value(std::string(display) + ": the order names " + std::to_string(given.size()) +
                            " axes, the tensor has " + std::to_string(rank));
    }
    Shape order;
    SmallVector<unsigned char, 8> seen(rank, 0);
    for (long long a : given) {
        PyRef number = PyRef::steal(PyLong_FromLongLong(a));
        if (!number) return Error::python_set();
        ZAVRA_TRY(axis, args::axis(number.get(), rank, display));
        if (seen[axis]) return Error::value(std::string(display) + ": axis " + std::to_string(axis) + " is named twice");
        seen[axis] = 1;
        order.push_back(axis);
    }
    return wrap_result(t.permute(order));
}

PyObject* method_permute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return viewing(self, [&](const Tensor& t) -> Result<PyRef> {
        ZAVRA_TRY(given, args::int_list(args, PyVectorcall_NARGS(nargs), kwnames, "Tensor.permute()", "axes"));
        return permuted(t, given, "Tensor.permute()");
    });
}

PyObject* get_T(PyObject* self, void*) {
    return viewing(self, [](const Tensor& t) {
        Shape order;
        for (std::size_t i = t.data().ndim(); i-- > 0;) order.push_back(i);
        return wrap_result(t.permute(order));
    });
}

PyObject* get_mT(PyObject* self, void*) {
    return viewing(self, [](const Tensor& t) -> Result<PyRef> {
        const std::size_t rank = t.data().ndim();
        if (rank < 2) {
            return Error::value("Tensor.mT: needs a matrix or a batch of matrices (at least 2 axes), got a tensor of shape " +
                                shape_text(t.data().array_shape()));
        }
        Shape order;
        for (std::size_t i = 0; i < rank; ++i) order.push_back(i);
        std::swap(order[rank - 2], order[rank - 1]);
        return wrap_result(t.permute(order));
    });
}

constexpr const char* kSwapNames[] = {"axis0", "axis1"};
constexpr py::Signature kSwapSignature{"Tensor.swapaxes()", kSwapNames, 2, 2};

PyObject* method_swapaxes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return viewing(self, [&](const Tensor& t) -> Result<PyRef> {
        PyObject* arg[2];
        if (!py::bind(kSwapSignature, args, PyVectorcall_NARGS(nargs), kwnames, arg)) return Error::python_set();
        const std::size_t rank = t.data().ndim();
        ZAVRA_TRY(a, args::axis(arg[0], rank, "Tensor.swapaxes()", "axis0"));
        ZAVRA_TRY(b, args::axis(arg[1], rank, "Tensor.swapaxes()", "axis1"));
        Shape order;
        for (std::size_t i = 0; i < rank; ++i) order.push_back(i);
        std::swap(order[a], order[b]);
        return wrap_result(t.permute(order));
    });
}

constexpr const char* kAxisNames[] = {"axis", "dim"};
constexpr py::Signature kUnsqueezeSignature{"Tensor.unsqueeze()", kAxisNames, 2, 0};
constexpr py::Signature kSqueezeSignature{"Tensor.squeeze()", kAxisNames, 2, 0};

PyObject* method_unsqueeze(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return viewing(self, [&](const Tensor& t) -> Result<PyRef> {
        PyObject* arg[2];
        if (!py::bind(kUnsqueezeSignature, args, PyVectorcall_NARGS(nargs), kwnames, arg)) return Error::python_set();
        ZAVRA_TRY(given, args::axis_or_dim(arg[0], arg[1], "Tensor.unsqueeze()"));
        if (!given) return Error::type("Tensor.unsqueeze() missing required argument 'axis' (pos 1)");
        const Shape& shape = t.data().array_shape();
        // The new axis may go anywhere from before the first to after the last.
        ZAVRA_TRY(axis, args::axis(given, shape.size() + 1, "Tensor.unsqueeze()"));
        Shape out;
        for (std::size_t i = 0; i <= shape.size(); ++i) {
            if (i == axis) out.push_back(1);
            if (i < shape.size()) out.push_back(shape[i]);
        }
        return wrap_result(t.view_shape(out));
    });
}

PyObject* method_squeeze(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return viewing(self, [&](const Tensor& t) -> Result<PyRef> {
        PyObject* arg[2];
        if (!py::bind(kSqueezeSignature, args, PyVectorcall_NARGS(nargs), kwnames, arg)) return Error::python_set();
        ZAVRA_TRY(given, args::axis_or_dim(arg[0], arg[1], "Tensor.squeeze()"));
        const Shape& shape = t.data().array_shape();
        // Named axes of extent other than 1 stay, as in PyTorch.
        SmallVector<unsigned char, 8> drop(shape.size(), 0);
        if (!given || given == Py_None) {
            for (std::size_t i = 0; i < shape.size(); ++i) drop[i] = shape[i] == 1;
        } else {
            PyRef items = PyRef::steal(PyTuple_Check(given) || PyList_Check(given) ? PySequence_Tuple(given)
                                                                                    : PyTuple_Pack(1, given));
            if (!items) return Error::python_set();
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
                ZAVRA_TRY(axis, args::axis(PyTuple_GET_ITEM(items.get(), i), shape.size(), "Tensor.squeeze()"));
                drop[axis] = shape[axis] == 1;
            }
        }
        Shape out;
        for (std::size_t i = 0; i < shape.size(); ++i) {
            if (!drop[i]) out.push_back(shape[i]);
        }
        return wrap_result(t.view_shape(out));
    });
}

constexpr const char* kFlattenNames[] = {"start", "end", "start_dim", "end_dim"};
constexpr py::Signature kFlattenSignature{"Tensor.flatten()", kFlattenNames, 4, 0};

PyObject* method_flatten(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return viewing(self, [&](const Tensor& t) -> Result<PyRef> {
        PyObject* arg[4];
        if (!py::bind(kFlattenSignature, args, PyVectorcall_NARGS(nargs), kwnames, arg)) return Error::python_set();
        if ((arg[0] && arg[2]) || (arg[1] && arg[3])) {
            return Error::type("Tensor.flatten(): start_dim and end_dim are aliases of start and end; give one of each");
        }
        const Shape& shape = t.data().array_shape();
        if (shape.empty()) return wrap_result(t.view_shape(Shape{1}));  // a 0-d tensor becomes one element
        std::size_t start = 0, end = shape.size() - 1;
        if (PyObject* s = arg[0] ? arg[0] : arg[2]) {
            ZAVRA_TRY(a, args::axis(s, shape.size(), "Tensor.flatten()", "start"));
            start = a;
        }
        if (PyObject* e = arg[1] ? arg[1] : arg[3]) {
            ZAVRA_TRY(a, args::axis(e, shape.size(), "Tensor.flatten()", "end"));
            end = a;
        }
        if (start > end) {
            return Error::value("Tensor.flatten(): start (axis " + std::to_string(start) + ") comes after end (axis " +
                                std::to_string(end) + ")");
        }
        Shape out(shape.begin(), shape.begin() + static_cast<std::ptrdiff_t>(start));
        std::size_t merged = 1;
        for (std::size_t i = start; i <= end; ++i) merged *= shape[i];
        out.push_back(merged);
        for (std::size_t i = end + 1; i < shape.size(); ++i) out.push_back(shape[i]);
        return wrap_result(t.view_shape(out));
    });
}

// The shape `from` broadcasts to: `target` (as long or longer), -1 keeping an extent of
// an existing axis; ValueError naming both shapes otherwise.
Result<Shape> expanded_shape(const Shape& from, const args::Ints& target, const char* display) {
    auto refuse = [&](const std::string& why) {
        std::string wanted = "[";
        for (std::size_t i = 0; i < target.size(); ++i) wanted += (i ? ", " : "") + std::to_string(target[i]);
        return Error::value(std::string(display) + ": a tensor of shape " + shape_text(from) +
                            " cannot be expanded to " + wanted + "]: " + why);
    };
    if (target.size() < from.size()) return refuse("the new shape has fewer axes");
    const std::size_t lead = target.size() - from.size();
    Shape out;
    for (std::size_t i = 0; i < target.size(); ++i) {
        const long long want = target[i];
        if (i < lead) {
            if (want < 0) return refuse("a new leading axis needs an extent of 0 or more, got " + std::to_string(want));
            out.push_back(static_cast<std::size_t>(want));
            continue;
        }
        const std::size_t have = from[i - lead];
        if (want == -1 || (want >= 0 && static_cast<std::size_t>(want) == have)) {
            out.push_back(have);
        } else if (have == 1 && want >= 0) {
            out.push_back(static_cast<std::size_t>(want));
        } else {
            return refuse("axis " + std::to_string(i) + " has extent " + std::to_string(have) + ", not 1 or " +
                          std::to_string(want));
        }
    }
    if (!checked_element_count(out)) return refuse("the result would be too large to address");
    return out;
}

PyObject* method_expand(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return viewing(self, [&](const Tensor& t) -> Result<PyRef> {
        ZAVRA_TRY(given, args::int_list(args, PyVectorcall_NARGS(nargs), kwnames, "Tensor.expand()", "size"));
        ZAVRA_TRY(shape, expanded_shape(t.data().array_shape(), given, "Tensor.expand()"));
        return wrap_result(t.expand(shape));
    });
}

// PyTorch's view: the same elements under `size` (one extent may be -1, inferred), sharing
// the buffer; never a copy, so a layout with no such view is refused (reshape of a
// contiguous() copy, or flatten, serves there). The gradient is reshaped back.
PyObject* method_view(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return viewing(self, [&](const Tensor& t) -> Result<PyRef> {
        constexpr const char* display = "Tensor.view()";
        ZAVRA_TRY(given, args::int_list(args, PyVectorcall_NARGS(nargs), kwnames, display, "size"));
        const Shape& from = t.data().array_shape();
        const std::size_t count = element_count(from);
        Shape shape;
        std::size_t known = 1, inferred = given.size();
        for (std::size_t i = 0; i < given.size(); ++i) {
            if (given[i] == -1 && inferred == given.size()) {
                inferred = i;
                shape.push_back(0);
                continue;
            }
            if (given[i] < 0) {
                return Error::value(std::string(display) + ": extent " + std::to_string(given[i]) + " at position " +
                                    std::to_string(i) + " is invalid (only one -1 may be inferred)");
            }
            shape.push_back(static_cast<std::size_t>(given[i]));
            if (!checked_element_count(shape)) return Error::value(std::string(display) + ": the shape is too large");
            known *= shape.back();
        }
        if (inferred != given.size()) {
            if (known == 0 || count % known != 0) {
                return Error::value(std::string(display) + ": shape " + shape_text(shape) + " with -1 cannot hold the " +
                                    std::to_string(count) + " elements of a tensor of shape " + shape_text(from));
            }
            shape[inferred] = count / known;
        } else if (known != count) {
            return Error::value(std::string(display) + ": shape " + shape_text(shape) + " does not hold the " +
                                std::to_string(count) + " elements of a tensor of shape " + shape_text(from));
        }
        return wrap_result(record({&t}, [&]() -> Result<cpu::CpuStorage> {
            if (std::optional<cpu::CpuStorage> view = t.data().view_as(shape)) return std::move(*view);
            return Error::value(std::string(display) + ": a tensor of shape " + shape_text(from) +
                                " has no view of shape " + shape_text(shape) +
                                " in its memory layout; use .contiguous().view(...) or .reshape() of a contiguous tensor");
        }, [&](const StoragePtr&, const std::size_t* id) -> std::unique_ptr<autograd::BackwardOp> {
            return std::make_unique<autograd::ReshapeNode>(t.data().shape(), id[0]);
        }));
    });
}

constexpr const char* kBroadcastNames[] = {"shape"};
constexpr py::Signature kBroadcastSignature{"Tensor.broadcast_to()", kBroadcastNames, 1, 1};

PyObject* method_broadcast_to(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return viewing(self, [&](const Tensor& t) -> Result<PyRef> {
        PyObject* arg[1];
        if (!py::bind(kBroadcastSignature, args, PyVectorcall_NARGS(nargs), kwnames, arg)) return Error::python_set();
        if (!PyTuple_Check(arg[0]) && !PyList_Check(arg[0])) {
            return py::with_note(py::cast_error(arg[0], "tuple"), "shape");
        }
        ZAVRA_TRY(given, args::int_list(arg, 1, nullptr, "Tensor.broadcast_to()", "shape"));
        ZAVRA_TRY(shape, expanded_shape(t.data().array_shape(), given, "Tensor.broadcast_to()"));
        return wrap_result(t.expand(shape));
    });
}

}  // namespace

PyGetSetDef view_properties[] = {
    {"T", get_T, nullptr,
     "The tensor with all its axes in reverse order: a view (the transpose of a matrix).\n\n"
     ">>> Tensor([[1.0, 2.0, 3.0]]).T.shape\n"
     "[3, 1]",
     nullptr},
    {"mT", get_mT, nullptr,
     "The tensor with its last two axes exchanged: a view (a batch of matrices, each\n"
     "transposed). Raises ValueError for a tensor of fewer than 2 axes.\n\n"
     ">>> Tensor([[[1.0, 2.0]]]).mT.shape\n"
     "[1, 2, 1]",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef view_methods[] = {
    {"view", as_cfunction(method_view), METH_FASTCALL | METH_KEYWORDS,
     "view($self, *size)\n--\n\n"
     "The same elements under a new shape (separate integers or one tuple; one extent may be\n"
     "-1, inferred), as a view that shares the buffer: PyTorch's view. Splitting or merging\n"
     "axes works on any layout that keeps them evenly strided (heads split off a chunk of a\n"
     "fused projection, say); a layout that would need a copy is refused, where\n"
     "``.contiguous().view(...)`` serves. Recorded: the gradient is reshaped back.\n\n"
     "Raises ValueError when the shape does not hold the elements or the layout has no view.\n\n"
     ">>> Tensor([[1.0, 2.0, 3.0, 4.0]]).view(2, -1).shape\n"
     "[2, 2]"},
    {"permute", as_cfunction(method_permute), METH_FASTCALL | METH_KEYWORDS,
     "permute($self, *axes)\n--\n\n"
     "A view with the axes in the given order: axis i of the result is input axis axes[i].\n"
     "The axes come as separate integers or one tuple (or as axes=); negative ones count from\n"
     "the end. Recorded: the gradient is permuted back by the inverse order.\n\n"
     "Raises ValueError when the axes are not each axis once.\n\n"
     ">>> Tensor([[[1.0, 2.0, 3.0]]]).permute(2, 0, 1).shape\n"
     "[3, 1, 1]"},
    {"swapaxes", as_cfunction(method_swapaxes), METH_FASTCALL | METH_KEYWORDS,
     "swapaxes($self, axis0, axis1)\n--\n\n"
     "A view with two axes exchanged; negative axes count from the end (transpose() is the\n"
     "same for non-negative axes). Raises ValueError for an axis out of range.\n\n"
     ">>> Tensor([[1.0, 2.0, 3.0]]).swapaxes(0, -1).to_numpy()\n"
     "array([[1.],\n       [2.],\n       [3.]], dtype=float32)"},
    {"unsqueeze", as_cfunction(method_unsqueeze), METH_FASTCALL | METH_KEYWORDS,
     "unsqueeze($self, axis=None, dim=None)\n--\n\n"
     "A view with a new axis of extent 1 at `axis` (dim= is an alias), in [-ndim-1, ndim];\n"
     "negative axes count from the end of the result. Raises ValueError out of that range.\n\n"
     ">>> Tensor([1.0, 2.0]).unsqueeze(-1).shape\n"
     "[2, 1]"},
    {"squeeze", as_cfunction(method_squeeze), METH_FASTCALL | METH_KEYWORDS,
     "squeeze($self, axis=None, dim=None)\n--\n\n"
     "A view without axes of extent 1: all of them, or those among `axis` (an int or a\n"
     "tuple; dim= is an alias); a named axis of another extent stays, as in PyTorch.\n"
     "Raises ValueError for an axis out of range.\n\n"
     ">>> Tensor([[[1.0], [2.0]]]).squeeze().shape\n"
     "[2]"},
    {"flatten", as_cfunction(method_flatten), METH_FASTCALL | METH_KEYWORDS,
     "flatten($self, start=0, end=-1, start_dim=None, end_dim=None)\n--\n\n"
     "The axes from start to end (both included; start_dim/end_dim are aliases) merged into\n"
     "one: a view where the layout allows, else a row-major copy. A 0-d tensor gives one\n"
     "element. Raises ValueError for an axis out of range or start after end.\n\n"
     ">>> Tensor([[[1.0, 2.0], [3.0, 4.0]]]).flatten(1).shape\n"
     "[1, 4]"},
    {"expand", as_cfunction(method_expand), METH_FASTCALL | METH_KEYWORDS,
     "expand($self, *size)\n--\n\n"
     "A view broadcast to `size` (separate integers or one tuple): axes of extent 1 stretch\n"
     "and new leading axes appear, with zero strides, nothing copied; -1 keeps an extent.\n"
     "Recorded: the gradient is summed over the stretched and new axes.\n\n"
     "Raises ValueError, naming both shapes, when the shape does not broadcast to size.\n\n"
     ">>> Tensor([[1.0], [2.0]]).expand(2, 3).to_numpy()\n"
     "array([[1., 1., 1.],\n       [2., 2., 2.]], dtype=float32)"},
    {"broadcast_to", as_cfunction(method_broadcast_to), METH_FASTCALL | METH_KEYWORDS,
     "broadcast_to($self, shape)\n--\n\n"
     "The same as expand(shape): a zero-stride view of the tensor broadcast to shape.\n\n"
     ">>> Tensor([1.0, 2.0]).broadcast_to((3, 2)).shape\n"
     "[3, 2]"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace zavra::api
