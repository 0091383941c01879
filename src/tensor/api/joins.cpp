// The joins family: zavra.cat and zavra.stack (one copy into a new row-major tensor,
// each input's gradient its slice of the result's), and Tensor.split and Tensor.chunk
// (views, each piece's gradient going back into its region of the input).
#include <string>
#include <vector>

#include "binding/arg_binder.hpp"
#include "binding/threads.hpp"
#include "support/messages.hpp"
#include "tensor/api/axis_args.hpp"
#include "tensor/api/families.hpp"
#include "tensor/api/py_tensor.hpp"

namespace zavra::api {

using py::PyRef;

namespace {

constexpr const char* kJoinNames[] = {"tensors", "axis", "dim"};

template <bool Stack>
PyObject* function_join(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    constexpr const char* display = Stack ? "stack()" : "cat()";
    return py::guard([&]() -> Result<PyRef> {
        static constexpr py::Signature sig{display, kJoinNames, 3, 1};
        PyObject* arg[3];
        if (!py::bind(sig, args, PyVectorcall_NARGS(nargs), kwnames, arg)) return Error::python_set();
        if (PyUnicode_Check(arg[0]) || !PySequence_Check(arg[0])) {
            return py::with_note(py::cast_error(arg[0], "sequence of Tensors"), "tensors");
        }
        // The list holds every tensor for the call, so the borrows stay valid.
        PyRef items = PyRef::steal(PySequence_Fast(arg[0], "tensors must be a sequence of Tensors"));
        if (!items) return Error::python_set();
        const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
        if (count == 0) return Error::value(std::string(display) + ": expects a non-empty sequence of tensors");
        std::vector<SharedBorrow> borrows;
        std::vector<const Tensor*> parts;
        borrows.reserve(static_cast<std::size_t>(count));
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
            if (!is_tensor(item)) {
                return Error::type(std::string(display) + ": tensors[" + std::to_string(i) + "] is a '" +
                                   Py_TYPE(item)->tp_name + "', not a Tensor");
            }
            ZAVRA_TRY(b, SharedBorrow::take(item));
            borrows.push_back(std::move(b));
            parts.push_back(&*borrows.back());
        }
        const cpu::CpuStorage& first = parts[0]->data();
        const Shape& shape0 = first.array_shape();
        if (!Stack && shape0.empty()) return Error::value("cat(): tensors[0] is 0-d, and 0-d tensors cannot be joined");
        ZAVRA_TRY(given, args::axis_or_dim(arg[1], arg[2], display));
        std::size_t axis = 0;
        if (given) {
            ZAVRA_TRY(a, args::axis(given, shape0.size() + (Stack ? 1 : 0), display));
            axis = a;
        }
        std::size_t work = 0;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const cpu::CpuStorage& d = parts[i]->data();
            if (d.dtype() != first.dtype()) {
                return Error::value(messages::dtype_mismatch(debug_name(first.dtype()), debug_name(d.dtype())));
            }
            const Shape& s = d.array_shape();
            bool agree = s.size() == shape0.size();
            for (std::size_t k = 0; agree && k < s.size(); ++k) agree = s[k] == shape0[k] || (!Stack && k == axis);
            if (!agree) {
                return Error::value(std::string(display) + ": tensors[" + std::to_string(i) + "] has shape " +
                                    shape_text(s) + " where tensors[0] has " + shape_text(shape0) +
                                    (Stack ? "; stacked shapes must be equal"
                                           : "; shapes must agree except along axis " + std::to_string(axis)));
            }
            work += element_count(s);
        }
        if (!Stack && !checked_element_count([&] {
                Shape total = shape0;
                total[axis] = 0;
                for (const Tensor* p : parts) total[axis] += p->data().array_shape()[axis];
                return total;
            }())) {
            return Error::value("cat(): the joined tensor would be too large to address");
        }
        return wrap_result(py::detached(work, [&] { return Tensor::cat(parts, axis, Stack); }));
    });
}

// Pieces of `extents` along `axis`, as a tuple of views.
Result<PyRef> pieces(const Tensor& t, std::size_t axis, const std::vector<std::size_t>& extents) {
    PyRef out = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(extents.size())));
    if (!out) return Error::python_set();
    std::size_t at = 0;
    for (std::size_t i = 0; i < extents.size(); ++i) {
        ZAVRA_TRY(piece, wrap_result(t.narrow(axis, at, extents[i], true)));
        PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), piece.release());
        at += extents[i];
    }
    return out;
}

// Pieces of `size` (the last one shorter when size does not divide the extent).
std::vector<std::size_t> even_pieces(std::size_t extent, std::size_t size) {
    std::vector<std::size_t> out;
    if (extent == 0) return {0};
    for (std::size_t at = 0; at < extent; at += size) out.push_back(std::min(size, extent - at));
    return out;
}

constexpr const char* kSplitNames[] = {"split_size_or_sections", "axis", "dim"};
constexpr py::Signature kSplitSignature{"Tensor.split()", kSplitNames, 3, 1};

PyObject* method_split(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&]() -> Result<PyRef> {
        ZAVRA_TRY(t, SharedBorrow::take(self));
        PyObject* arg[3];
        if (!py::bind(kSplitSignature, args, PyVectorcall_NARGS(nargs), kwnames, arg)) return Error::python_set();
        ZAVRA_TRY(given, args::axis_or_dim(arg[1], arg[2], "Tensor.split()"));
        const Shape& shape = t->data().array_shape();
        if (shape.empty()) return Error::value("Tensor.split(): a 0-d tensor has no axis to divide");
        std::size_t axis = 0;
        if (given) {
            ZAVRA_TRY(a, args::axis(given, shape.size(), "Tensor.split()"));
            axis = a;
        }
        const std::size_t extent = shape[axis];
        if (PyTuple_Check(arg[0]) || PyList_Check(arg[0])) {
            ZAVRA_TRY(sizes, args::int_list(arg, 1, nullptr, "Tensor.split()", "split_size_or_sections"));
            std::vector<std::size_t> extents;
            long long total = 0;
            for (long long s : sizes) {
                if (s < 0) return Error::value("Tensor.split(): section sizes must be 0 or more, got " + std::to_string(s));
                total += s;
                if (total > static_cast<long long>(extent)) break;
                extents.push_back(static_cast<std::size_t>(s));
            }
            if (total != static_cast<long long>(extent) || extents.size() != sizes.size()) {
                return Error::value("Tensor.split(): the section sizes must add up to the extent " +
                                    std::to_string(extent) + " of axis " + std::to_string(axis));
            }
            return pieces(*t, axis, extents);
        }
        ZAVRA_TRY(size, args::integer(arg[0], "split_size_or_sections"));
        if (size <= 0) return Error::value("Tensor.split(): split_size must be positive, got " + std::to_string(size));
        return pieces(*t, axis, even_pieces(extent, static_cast<std::size_t>(size)));
    });
}

constexpr const char* kChunkNames[] = {"chunks", "axis", "dim"};
constexpr py::Signature kChunkSignature{"Tensor.chunk()", kChunkNames, 3, 1};

PyObject* method_chunk(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&]() -> Result<PyRef> {
        ZAVRA_TRY(t, SharedBorrow::take(self));
        PyObject* arg[3];
        if (!py::bind(kChunkSignature, args, PyVectorcall_NARGS(nargs), kwnames, arg)) return Error::python_set();
        ZAVRA_TRY(given, args::axis_or_dim(arg[1], arg[2], "Tensor.chunk()"));
        const Shape& shape = t->data().array_shape();
        if (shape.empty()) return Error::value("Tensor.chunk(): a 0-d tensor has no axis to divide");
        std::size_t axis = 0;
        if (given) {
            ZAVRA_TRY(a, args::axis(given, shape.size(), "Tensor.chunk()"));
            axis = a;
        }
        ZAVRA_TRY(chunks, args::integer(arg[0], "chunks"));
        if (chunks <= 0) return Error::value("Tensor.chunk(): chunks must be positive, got " + std::to_string(chunks));
        // PyTorch's rule: pieces of ceil(extent / chunks), so there may be fewer pieces.
        const std::size_t extent = shape[axis], n = static_cast<std::size_t>(chunks);
        const std::size_t size = extent / n + (extent % n != 0);
        return pieces(*t, axis, even_pieces(extent, std::max<std::size_t>(size, 1)));
    });
}

}  // namespace

PyMethodDef join_functions[] = {
    {"cat", as_cfunction(function_join<false>), METH_FASTCALL | METH_KEYWORDS,
     "cat(tensors, axis=0, dim=None)\n--\n\n"
     "The tensors joined along an existing axis (dim= is an alias; negative axes count from\n"
     "the end), as a new row-major tensor. Recorded: each input's gradient is its slice of\n"
     "the result's gradient.\n\n"
     "Raises ValueError for an empty sequence, 0-d tensors, element types that differ, and\n"
     "shapes that differ other than along the axis (naming the first such tensor).\n\n"
     ">>> zavra.cat([Tensor([[1.0, 2.0]]), Tensor([[3.0, 4.0]])]).to_numpy()\n"
     "array([[1., 2.],\n       [3., 4.]], dtype=float32)"},
    {"stack", as_cfunction(function_join<true>), METH_FASTCALL | METH_KEYWORDS,
     "stack(tensors, axis=0, dim=None)\n--\n\n"
     "The tensors (of one shape) joined along a new axis at `axis`, in [-ndim-1, ndim]\n"
     "(dim= is an alias). Recorded: each input's gradient is its index along the new axis.\n\n"
     "Raises ValueError for an empty sequence, element types that differ, and shapes that\n"
     "differ (naming the first such tensor).\n\n"
     ">>> zavra.stack([Tensor([1.0, 2.0]), Tensor([3.0, 4.0])], axis=1).to_numpy()\n"
     "array([[1., 3.],\n       [2., 4.]], dtype=float32)"},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef join_methods[] = {
    {"split", as_cfunction(method_split), METH_FASTCALL | METH_KEYWORDS,
     "split($self, split_size_or_sections, axis=0, dim=None)\n--\n\n"
     "Views of consecutive pieces along `axis` (dim= is an alias), as a tuple: pieces of\n"
     "split_size elements (the last one shorter when it does not divide the extent), or of\n"
     "the listed sizes, which must add up to the extent. Recorded: a piece's gradient goes\n"
     "into its region of the input.\n\n"
     "Raises ValueError for a size that is not positive, sizes that do not add up, and an\n"
     "axis out of range.\n\n"
     ">>> [p.shape for p in Tensor([1.0, 2.0, 3.0, 4.0, 5.0]).split(2)]\n"
     "[[2], [2], [1]]"},
    {"chunk", as_cfunction(method_chunk), METH_FASTCALL | METH_KEYWORDS,
     "chunk($self, chunks, axis=0, dim=None)\n--\n\n"
     "split(ceil(extent / chunks), axis): at most `chunks` views along the axis, as a tuple\n"
     "(fewer when the extent does not allow that many non-empty pieces, as in PyTorch).\n\n"
     "Raises ValueError when chunks is not positive or the axis is out of range.\n\n"
     ">>> [p.shape for p in Tensor([[1.0, 2.0, 3.0, 4.0]]).chunk(2, axis=1)]\n"
     "[[1, 2], [1, 2]]"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace zavra::api
