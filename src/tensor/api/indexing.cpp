// The indexing family: t[key] (integers, slices, None, Ellipsis: one strided view;
// integer arrays and boolean masks: a gather, placed by NumPy's rules), index_select,
// gather, take_along_axis and nn.functional.embedding. Every gather reads blocks at
// offsets (storage/gather); its gradient adds each block's gradient back where the
// block was read, so repeated indices add up.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "autograd/context.hpp"
#include "binding/arg_binder.hpp"
#include "binding/numpy_api.hpp"
#include "binding/threads.hpp"
#include "tensor/api/axis_args.hpp"
#include "tensor/api/families.hpp"
#include "tensor/api/py_tensor.hpp"

namespace zavra::api {

using py::PyRef;

namespace {

using Node = std::unique_ptr<autograd::BackwardOp>;
using Offsets = std::vector<std::ptrdiff_t>;

// ---- nodes ---------------------------------------------------------------------------

// A strided window of the input (integers, slices, None): `offset` and `strides` place
// it in the row-major layout of the input's shape.
struct StridedViewNode final : autograd::BackwardOp {
    Shape input_shape;
    Strides strides;
    std::ptrdiff_t offset;
    std::size_t input_id;
    StridedViewNode(Shape s, Strides st, std::ptrdiff_t o, std::size_t id)
        : input_shape(std::move(s)), strides(std::move(st)), offset(o), input_id(id) {}

    // d(x[window]) = g in the window, 0 elsewhere
    Result<void> backward(autograd::AutogradContext& ctx, const StoragePtr& grad) const override {
        if (!ctx.wants(input_id)) return {};
        return ctx.accumulate(input_id, make_storage(cpu::embed_window(grad->cpu, input_shape, offset, strides)));
    }
};

// Blocks read at offsets (row-major layout of the input's shape); blocks at `skip`
// (embedding's padding row) get no gradient.
struct GatherNode final : autograd::BackwardOp {
    Shape input_shape, block_shape;
    Strides block_strides;
    Offsets offsets;
    std::ptrdiff_t skip;
    std::size_t input_id;
    GatherNode(Shape s, Shape bs, Strides bst, Offsets o, std::ptrdiff_t k, std::size_t id)
        : input_shape(std::move(s)), block_shape(std::move(bs)), block_strides(std::move(bst)), offsets(std::move(o)),
          skip(k), input_id(id) {}

    // d(x[blocks]) = sum over the blocks read: g of each block added where it was read
    Result<void> backward(autograd::AutogradContext& ctx, const StoragePtr& grad) const override {
        if (!ctx.wants(input_id)) return {};
        ZAVRA_TRY(out, cpu::scatter_add_blocks(grad->cpu, input_shape, offsets, block_shape, block_strides, skip));
        return ctx.accumulate(input_id, make_storage(std::move(out)));
    }
};

// ---- recorded operations ------------------------------------------------------------

Result<Tensor> take_window(const Tensor& t, std::ptrdiff_t shift, const Shape& shape, const Strides& strides,
                           std::ptrdiff_t rm_offset, const Strides& rm_strides) {
    return record({&t}, [&]() -> Result<cpu::CpuStorage> { return t.data().window(shift, shape, strides); },
                  [&](const StoragePtr&, const std::size_t* id) -> Node {
                      return std::make_unique<StridedViewNode>(t.data().shape(), rm_strides, rm_offset, id[0]);
                  });
}

// A gather described in the input's own layout: `offsets` and `block_strides` use its
// strides, `rm_offsets` and `rm_block_strides` the row-major strides of its shape.
struct Gather {
    Offsets offsets, rm_offsets;
    Shape block_shape;
    Strides block_strides, rm_block_strides;
    std::ptrdiff_t skip = -1;
};

Result<Tensor> take_blocks(const Tensor& t, Gather& g) {
    const std::size_t work = g.offsets.size() * std::max<std::size_t>(element_count(g.block_shape), 1);
    return py::detached(work, [&] {
        return record({&t}, [&]() -> Result<cpu::CpuStorage> {
            return cpu::gather_blocks(t.data(), g.offsets, g.block_shape, g.block_strides);
        }, [&](const StoragePtr&, const std::size_t* id) -> Node {
            return std::make_unique<GatherNode>(t.data().shape(), g.block_shape, g.rm_block_strides,
                                                std::move(g.rm_offsets), g.skip, id[0]);
        });
    });
}

// ---- index arrays ---------------------------------------------------------------------

Error index_error(const std::string& message) {
    PyErr_SetString(PyExc_IndexError, message.c_str());
    return Error::python_set();
}

// Integer indices (or a boolean mask) of some shape, row-major.
struct IndexArray {
    Shape shape;
    std::vector<std::int64_t> values;
    std::vector<unsigned char> mask;
    bool is_mask = false;
};

// Whether `o` can be an index array: a tensor, a NumPy array, or a list or tuple.
bool array_like(PyObject* o) {
    return is_tensor(o) || PyList_Check(o) || PyTuple_Check(o) || (py::ensure_numpy() && PyArray_Check(o));
}

Result<IndexArray> tensor_indices(const Tensor& t, const char* what) {
    IndexArray out;
    const cpu::CpuStorage& data = t.data();
    out.shape = data.array_shape();
    const std::size_t n = element_count(out.shape);
    if (data.dtype() == DType::Bool) {
        ZAVRA_TRY(rows, data.contiguous());
        const auto* p = reinterpret_cast<const unsigned char*>(rows.origin_bytes());
        out.mask.assign(p, p + n);
        out.is_mask = true;
        return out;
    }
    // Integers come as float tensors of whole numbers (zavra has no integer type).
    ZAVRA_TRY(wide, data.cast(DType::F32));
    ZAVRA_TRY(rows, wide.contiguous());
    const auto* p = reinterpret_cast<const float*>(rows.origin_bytes());
    out.values.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float v = p[i];
        if (!(std::floor(v) == v) || std::fabs(v) > 9.0e15f) {
            return Error::value(std::string(what) + ": index tensors must hold whole numbers, found " +
                                std::to_string(v));
        }
        out.values[i] = static_cast<std::int64_t>(v);
    }
    return out;
}

// The indices `o` holds (a zavra tensor, a NumPy array, a list or tuple of integers or
// of bools); TypeError naming `what` and the type otherwise.
Result<IndexArray> indices_of(PyObject* o, const char* what) {
    if (is_tensor(o)) {
        ZAVRA_TRY(t, SharedBorrow::take(o));
        return tensor_indices(*t, what);
    }
    if (!py::ensure_numpy()) return Error::python_set();
    PyRef array = PyRef::steal(PyArray_FROM_O(o));
    if (!array) {
        PyErr_Clear();
        return Error::type(std::string(what) + ": an index of type '" + Py_TYPE(o)->tp_name +
                           "' is not an integer or boolean array");
    }
    auto* a = reinterpret_cast<PyArrayObject*>(array.get());
    IndexArray out;
    for (int d = 0; d < PyArray_NDIM(a); ++d) out.shape.push_back(static_cast<std::size_t>(PyArray_DIMS(a)[d]));
    const int type = PyArray_TYPE(a);
    const std::size_t n = element_count(out.shape);
    if (type == NPY_BOOL) {
        PyRef dense = PyRef::steal(PyArray_FROM_OTF(array.get(), NPY_BOOL, NPY_ARRAY_IN_ARRAY));
        if (!dense) return Error::python_set();
        const auto* p = static_cast<const unsigned char*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(dense.get())));
        out.mask.assign(p, p + n);
        out.is_mask = true;
        return out;
    }
    // An empty list has no element type to go by (NumPy makes it float): no indices.
    if (!PyTypeNum_ISINTEGER(type) && n != 0) {
        return Error::type(std::string(what) + ": index arrays must hold integers or bools, got an array of " +
                           PyArray_DESCR(a)->typeobj->tp_name + " from '" + Py_TYPE(o)->tp_name + "'");
    }
    if (PyTypeNum_ISUNSIGNED(type) && PyArray_ITEMSIZE(a) >= 8) {
        // The cast to int64 would wrap the largest values round to negative indices.
        PyRef wide = PyRef::steal(PyArray_FROM_OTF(array.get(), NPY_UINT64, NPY_ARRAY_IN_ARRAY));
        if (!wide) return Error::python_set();
        const auto* u = static_cast<const std::uint64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(wide.get())));
        for (std::size_t i = 0; i < n; ++i) {
            if (u[i] > static_cast<std::uint64_t>(INT64_MAX)) {
                return index_error(std::string(what) + ": index " + std::to_string(u[i]) + " is out of bounds");
            }
        }
    }
    PyRef dense = PyRef::steal(PyArray_FROM_OTF(array.get(), NPY_INT64, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST));
    if (!dense) return Error::python_set();
    const auto* p = static_cast<const std::int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(dense.get())));
    out.values.assign(p, p + n);
    return out;
}

// Index values made non-negative against `extent`; IndexError naming the axis otherwise.
Result<void> resolve(std::vector<std::int64_t>& values, std::size_t extent, std::size_t axis, const char* what) {
    const auto e = static_cast<std::int64_t>(extent);
    for (std::int64_t& v : values) {
        if (v < -e || v >= e) {
            return index_error(std::string(what) + ": index " + std::to_string(v) + " is out of bounds for axis " +
                               std::to_string(axis) + " with size " + std::to_string(extent));
        }
        if (v < 0) v += e;
    }
    return {};
}

// ---- t[key] -------------------------------------------------------------------------

struct KeyItem {
    enum Kind { Int, Slice, NewAxis, Ellipsis, Array } kind;
    explicit KeyItem(Kind k) : kind(k) {}
    long long integer = 0;
    PyObject* slice = nullptr;
    std::size_t new_extent = 1;  // a new axis: 1, or 0 for the mask False
    IndexArray array;
};

std::string type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

Result<KeyItem> key_item(PyObject* o) {
    KeyItem item{KeyItem::Int};
    if (o == Py_None) {
        item.kind = KeyItem::NewAxis;
    } else if (o == Py_Ellipsis) {
        item.kind = KeyItem::Ellipsis;
    } else if (PySlice_Check(o)) {
        item.kind = KeyItem::Slice;
        item.slice = o;
    } else if (PyBool_Check(o)) {
        // A scalar mask, as in NumPy: a new axis holding the element, or nothing.
        item.kind = KeyItem::NewAxis;
        item.new_extent = o == Py_True ? 1 : 0;
    } else if (array_like(o)) {
        ZAVRA_TRY(a, indices_of(o, "Tensor.__getitem__()"));
        if (a.shape.empty() && !a.is_mask) {  // a 0-d integer array is an integer, as in NumPy
            item.integer = a.values[0];
        } else {
            item.kind = KeyItem::Array;
            item.array = std::move(a);
        }
    } else if (PyIndex_Check(o)) {
        ZAVRA_TRY(v, args::integer(o, "index"));
        item.integer = v;
    } else {
        if (PyErr_Occurred()) return Error::python_set();
        return Error::type("Tensor.__getitem__(): '" + type_name(o) +
                           "' is not a valid index: use integers, slices (:), None, Ellipsis (...), integer "
                           "arrays or tensors, or boolean masks");
    }
    return item;
}

// The shape integer arrays broadcast to; IndexError naming their shapes otherwise.
Result<Shape> broadcast_indices(const std::vector<const IndexArray*>& arrays) {
    std::size_t rank = 0;
    for (const IndexArray* a : arrays) rank = std::max(rank, a->shape.size());
    Shape out(rank, 1);
    for (const IndexArray* a : arrays) {
        const std::size_t lead = rank - a->shape.size();
        for (std::size_t d = 0; d < a->shape.size(); ++d) {
            std::size_t& e = out[lead + d];
            const std::size_t x = a->shape[d];
            if (x == e || x == 1) continue;
            if (e != 1) {
                std::string shapes;
                for (const IndexArray* b : arrays) shapes += " " + shape_text(b->shape);
                return index_error("shape mismatch: indexing arrays could not be broadcast together with shapes" +
                                   shapes);
            }
            e = x;
        }
    }
    return out;
}

// Row-major strides of `a` read as `shape` (which it broadcasts to): zero along broadcast axes.
Strides index_strides(const Shape& from, const Shape& shape) {
    const Strides own = row_major_strides(from);
    Strides out(shape.size(), 0);
    const std::size_t lead = shape.size() - from.size();
    for (std::size_t d = 0; d < from.size(); ++d) out[lead + d] = from[d] == 1 ? 0 : own[d];
    return out;
}

// For every position of `shape` (row-major), sum_j values_j[position] * scale_j, where
// array j is read with `strides[j]`: the offsets of gathered blocks.
void combine_offsets(const Shape& shape, const std::vector<const std::int64_t*>& values,
                     const std::vector<Strides>& strides, const std::vector<std::ptrdiff_t>& scale,
                     const std::vector<std::ptrdiff_t>& rm_scale, Offsets& out, Offsets& rm_out) {
    const std::size_t n = element_count(shape), k = values.size();
    out.assign(n, 0);
    rm_out.assign(n, 0);
    SmallVector<std::size_t, 6> at(shape.size(), 0);
    std::vector<std::ptrdiff_t> pos(k, 0);
    for (std::size_t i = 0; i < n; ++i) {
        std::ptrdiff_t o = 0, r = 0;
        for (std::size_t j = 0; j < k; ++j) {
            const auto v = static_cast<std::ptrdiff_t>(values[j][pos[j]]);
            o += v * scale[j];
            r += v * rm_scale[j];
        }
        out[i] = o;
        rm_out[i] = r;
        for (std::size_t d = shape.size(); d-- > 0;) {
            for (std::size_t j = 0; j < k; ++j) pos[j] += strides[j][d];
            if (++at[d] < shape[d]) break;
            for (std::size_t j = 0; j < k; ++j) pos[j] -= strides[j][d] * static_cast<std::ptrdiff_t>(shape[d]);
            at[d] = 0;
        }
    }
}

Result<PyRef> subscript(const Tensor& t, PyObject* key) {
    const Shape& in_shape = t.data().array_shape();
    const Strides& in_strides = t.data().array_strides();
    const Strides rm_in = row_major_strides(in_shape);
    const std::size_t rank = in_shape.size();

    std::vector<KeyItem> items;
    {
        PyRef tuple = PyRef::steal(PyTuple_Check(key) ? PyRef::borrow(key).release() : PyTuple_Pack(1, key));
        if (!tuple) return Error::python_set();
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple.get()); ++i) {
            ZAVRA_TRY(item, key_item(PyTuple_GET_ITEM(tuple.get(), i)));
            items.push_back(std::move(item));
        }
    }
    // Axes consumed; one Ellipsis stands for the rest (also implied at the end).
    std::size_t consumed = 0, ellipses = 0;
    for (const KeyItem& it : items) {
        if (it.kind == KeyItem::Ellipsis) ++ellipses;
        else if (it.kind == KeyItem::Array && it.array.is_mask) consumed += it.array.shape.size();
        else if (it.kind != KeyItem::NewAxis) ++consumed;
    }
    if (ellipses > 1) return index_error("an index can only have a single ellipsis ('...')");
    if (consumed > rank) {
        return index_error("too many indices for tensor: tensor is " + std::to_string(rank) + "-dimensional, but " +
                           std::to_string(consumed) + " were indexed");
    }
    // Masks become one integer array per axis they cover (their nonzero positions).
    std::vector<KeyItem> expanded;
    std::size_t axis = 0;
    auto full_slices = [&](std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            KeyItem s{KeyItem::Slice};
            expanded.push_back(std::move(s));
            ++axis;
        }
    };
    for (KeyItem& it : items) {
        if (it.kind == KeyItem::Ellipsis) {
            full_slices(rank - consumed);
            continue;
        }
        if (it.kind == KeyItem::Array && it.array.is_mask) {
            const IndexArray& m = it.array;
            if (m.shape.empty()) {  // a 0-d mask: a new axis holding the element, or nothing
                KeyItem n{KeyItem::NewAxis};
                n.new_extent = m.mask[0] ? 1 : 0;
                expanded.push_back(std::move(n));
                continue;
            }
            for (std::size_t d = 0; d < m.shape.size(); ++d) {
                if (m.shape[d] != in_shape[axis + d]) {
                    return index_error("boolean index did not match indexed tensor along axis " +
                                       std::to_string(axis + d) + "; size of axis is " +
                                       std::to_string(in_shape[axis + d]) + " but size of corresponding boolean axis is " +
                                       std::to_string(m.shape[d]));
                }
            }
            std::size_t count = 0;
            for (unsigned char b : m.mask) count += b != 0;
            std::vector<KeyItem> parts(m.shape.size(), KeyItem{KeyItem::Array});
            for (KeyItem& p : parts) {
                p.array.shape = Shape{count};
                p.array.values.reserve(count);
            }
            const Strides ms = row_major_strides(m.shape);
            for (std::size_t i = 0; i < m.mask.size(); ++i) {
                if (!m.mask[i]) continue;
                std::size_t rest = i;
                for (std::size_t d = 0; d < m.shape.size(); ++d) {
                    parts[d].array.values.push_back(static_cast<std::int64_t>(rest / static_cast<std::size_t>(ms[d])));
                    rest %= static_cast<std::size_t>(ms[d]);
                }
            }
            for (KeyItem& p : parts) expanded.push_back(std::move(p));
            axis += m.shape.size();
            continue;
        }
        if (it.kind != KeyItem::NewAxis) ++axis;
        expanded.push_back(std::move(it));
    }
    if (ellipses == 0) full_slices(rank - consumed);

    bool advanced = false;
    for (const KeyItem& it : expanded) advanced = advanced || it.kind == KeyItem::Array;

    // The basic part: one strided window; array-indexed axes stay whole for now.
    Shape shape;
    Strides strides, rm_strides;
    std::ptrdiff_t shift = 0, rm_offset = 0;
    std::vector<std::size_t> array_axes, array_inputs;  // view axis and input axis of each array
    std::vector<IndexArray*> arrays;
    axis = 0;
    for (KeyItem& it : expanded) {
        switch (it.kind) {
            case KeyItem::NewAxis:
                shape.push_back(it.new_extent);
                strides.push_back(0);
                rm_strides.push_back(0);
                break;
            case KeyItem::Int: {
                const auto e = static_cast<long long>(in_shape[axis]);
                long long i = it.integer;
                if (i < -e || i >= e) {
                    return index_error("index " + std::to_string(i) + " is out of bounds for axis " +
                                       std::to_string(axis) + " with size " + std::to_string(e));
                }
                if (i < 0) i += e;
                if (advanced) {  // with arrays present, NumPy treats an integer as a 0-d array
                    it.kind = KeyItem::Array;
                    it.array.values = {i};
                    array_axes.push_back(shape.size());
                    array_inputs.push_back(axis);
                    arrays.push_back(&it.array);
                    shape.push_back(in_shape[axis]);
                    strides.push_back(in_strides[axis]);
                    rm_strides.push_back(rm_in[axis]);
                } else {
                    shift += static_cast<std::ptrdiff_t>(i) * in_strides[axis];
                    rm_offset += static_cast<std::ptrdiff_t>(i) * rm_in[axis];
                }
                ++axis;
                break;
            }
            case KeyItem::Slice: {
                Py_ssize_t start = 0, stop = static_cast<Py_ssize_t>(in_shape[axis]), step = 1;
                if (it.slice) {
                    if (PySlice_Unpack(it.slice, &start, &stop, &step) < 0) return Error::python_set();
                }
                const Py_ssize_t length = PySlice_AdjustIndices(static_cast<Py_ssize_t>(in_shape[axis]), &start, &stop, step);
                shape.push_back(static_cast<std::size_t>(length));
                strides.push_back(in_strides[axis] * step);
                rm_strides.push_back(rm_in[axis] * step);
                if (length > 0) {
                    shift += static_cast<std::ptrdiff_t>(start) * in_strides[axis];
                    rm_offset += static_cast<std::ptrdiff_t>(start) * rm_in[axis];
                }
                ++axis;
                break;
            }
            case KeyItem::Array:
                array_axes.push_back(shape.size());
                array_inputs.push_back(axis);
                arrays.push_back(&it.array);
                shape.push_back(in_shape[axis]);
                strides.push_back(in_strides[axis]);
                rm_strides.push_back(rm_in[axis]);
                ++axis;
                break;
            case KeyItem::Ellipsis: break;
        }
    }
    if (element_count(shape) == 0) shift = rm_offset = 0;  // no element is read
    // A key that keeps every axis whole (t[idx], t[:, mask]) gathers from t itself: a
    // window node would only copy the whole gradient once more.
    const bool whole = shift == 0 && shape == in_shape && strides == in_strides;
    Tensor view = t;
    if (!whole) {
        ZAVRA_TRY(w, take_window(t, shift, shape, strides, rm_offset, rm_strides));
        view = std::move(w);
    }
    if (!advanced) return wrap(std::move(view));

    // The advanced part: the arrays broadcast together and select blocks of the other axes.
    std::vector<const IndexArray*> all(arrays.begin(), arrays.end());
    ZAVRA_TRY(index_shape, broadcast_indices(all));
    for (std::size_t j = 0; j < arrays.size(); ++j) {
        ZAVRA_CHECK(resolve(arrays[j]->values, shape[array_axes[j]], array_inputs[j], "Tensor.__getitem__()"));
    }
    const Strides& view_strides = view.data().array_strides();
    const Strides rm_view = row_major_strides(shape);
    std::vector<const std::int64_t*> values;
    std::vector<Strides> value_strides;
    std::vector<std::ptrdiff_t> scale, rm_scale;
    for (std::size_t j = 0; j < arrays.size(); ++j) {
        values.push_back(arrays[j]->values.data());
        value_strides.push_back(index_strides(arrays[j]->shape, index_shape));
        scale.push_back(view_strides[array_axes[j]]);
        rm_scale.push_back(rm_view[array_axes[j]]);
    }
    Gather g;
    combine_offsets(index_shape, values, value_strides, scale, rm_scale, g.offsets, g.rm_offsets);
    std::vector<bool> is_array(shape.size(), false);
    for (std::size_t a : array_axes) is_array[a] = true;
    for (std::size_t d = 0; d < shape.size(); ++d) {
        if (is_array[d]) continue;
        g.block_shape.push_back(shape[d]);
        g.block_strides.push_back(view_strides[d]);
        g.rm_block_strides.push_back(rm_view[d]);
    }
    ZAVRA_TRY(flat, take_blocks(view, g));
    Shape out_shape = index_shape;
    for (std::size_t e : g.block_shape) out_shape.push_back(e);
    ZAVRA_TRY(gathered, flat.view_shape(out_shape));
    // Arrays next to each other keep their place; separated ones put their axes first.
    bool adjacent = true;
    for (std::size_t j = 1; j < array_axes.size(); ++j) adjacent = adjacent && array_axes[j] == array_axes[j - 1] + 1;
    const std::size_t place = adjacent ? array_axes[0] : 0;
    if (place == 0) return wrap(std::move(gathered));
    const std::size_t nb = index_shape.size();
    Shape order;
    for (std::size_t d = 0; d < place; ++d) order.push_back(nb + d);
    for (std::size_t d = 0; d < nb; ++d) order.push_back(d);
    for (std::size_t d = nb + place; d < out_shape.size(); ++d) order.push_back(d);
    return wrap_result(gathered.permute(order));
}

PyObject* slot_subscript(PyObject* self, PyObject* key) {
    return py::guard([&]() -> Result<PyRef> {
        ZAVRA_TRY(t, SharedBorrow::take(self));
        return subscript(*t, key);
    });
}

int slot_assign(PyObject*, PyObject*, PyObject* value) {
    PyErr_SetString(PyExc_TypeError,
                    value ? "Tensor does not support item assignment: tensors are immutable; make a new tensor "
                            "with the changes instead (where(mask, values, t) or t.masked_fill(mask, value))"
                          : "Tensor does not support item deletion: tensors are immutable");
    return -1;
}

// ---- index_select, gather, take_along_axis ------------------------------------------

Result<IndexArray> index_argument(PyObject* o, const char* display) {
    if (!array_like(o) && !PyIndex_Check(o)) {
        return py::with_note(Error::type(std::string(display) + ": index must be an integer tensor, array or list, got '" +
                                         type_name(o) + "'"),
                             "index");
    }
    if (!array_like(o)) {  // a single integer: a 0-d index
        ZAVRA_TRY(v, args::integer(o, "index"));
        IndexArray a;
        a.values = {static_cast<std::int64_t>(v)};
        return a;
    }
    ZAVRA_TRY(a, indices_of(o, display));
    if (a.is_mask) return Error::type(std::string(display) + ": index must hold integers, not bools");
    return a;
}

Result<PyRef> index_select(const Tensor& t, std::size_t axis, IndexArray index, const char* display) {
    if (index.shape.size() > 1) {
        return Error::value(std::string(display) + ": index must be 0-d or 1-d, got shape " + shape_text(index.shape));
    }
    const Shape& shape = t.data().array_shape();
    const Strides& strides = t.data().array_strides();
    const Strides rm = row_major_strides(shape);
    ZAVRA_CHECK(resolve(index.values, shape[axis], axis, display));
    Gather g;
    g.offsets.reserve(index.values.size());
    g.rm_offsets.reserve(index.values.size());
    for (std::int64_t v : index.values) {
        g.offsets.push_back(static_cast<std::ptrdiff_t>(v) * strides[axis]);
        g.rm_offsets.push_back(static_cast<std::ptrdiff_t>(v) * rm[axis]);
    }
    for (std::size_t d = 0; d < shape.size(); ++d) {
        if (d == axis) continue;
        g.block_shape.push_back(shape[d]);
        g.block_strides.push_back(strides[d]);
        g.rm_block_strides.push_back(rm[d]);
    }
    ZAVRA_TRY(flat, take_blocks(t, g));
    if (axis == 0) return wrap(std::move(flat));
    Shape order;  // the index axis back at `axis`
    for (std::size_t d = 1; d <= axis; ++d) order.push_back(d);
    order.push_back(0);
    for (std::size_t d = axis + 1; d < shape.size(); ++d) order.push_back(d);
    return wrap_result(flat.permute(order));
}

constexpr const char* kSelectNames[] = {"axis", "index", "dim"};
constexpr py::Signature kSelectSignature{"Tensor.index_select()", kSelectNames, 3, 0};
constexpr py::Signature kGatherSignature{"Tensor.gather()", kSelectNames, 3, 0};

// (axis or dim, index) of index_select and gather, PyTorch's order.
Result<std::pair<std::size_t, IndexArray>> axis_and_index(const Tensor& t, const py::Signature& sig, PyObject* const* args,
                                                          Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* arg[3];
    if (!py::bind(sig, args, PyVectorcall_NARGS(nargs), kwnames, arg)) return Error::python_set();
    ZAVRA_TRY(given, args::axis_or_dim(arg[0], arg[2], sig.display));
    if (!given) return Error::type(std::string(sig.display) + " missing required argument 'axis' (pos 1)");
    if (!arg[1]) return Error::type(std::string(sig.display) + " missing required argument 'index' (pos 2)");
    const std::size_t rank = std::max<std::size_t>(t.data().ndim(), 1);
    if (t.data().ndim() == 0) return Error::value(std::string(sig.display) + ": a 0-d tensor has no axis to index");
    ZAVRA_TRY(axis, args::axis(given, rank, sig.display));
    ZAVRA_TRY(index, index_argument(arg[1], sig.display));
    return std::pair<std::size_t, IndexArray>(axis, std::move(index));
}

PyObject* method_index_select(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&]() -> Result<PyRef> {
        ZAVRA_TRY(t, SharedBorrow::take(self));
        ZAVRA_TRY(ai, axis_and_index(*t, kSelectSignature, args, nargs, kwnames));
        return index_select(*t, ai.first, std::move(ai.second), "Tensor.index_select()");
    });
}

// out[p] = t[p with p[axis] = index[p]], for p over the index's shape; axes where the
// index has extent 1 and t more are read as if the index were broadcast.
Result<PyRef> gather_along(const Tensor& t, std::size_t axis, IndexArray index, const Shape& out_shape,
                           const char* display) {
    const Shape& shape = t.data().array_shape();
    const Strides& strides = t.data().array_strides();
    const Strides rm = row_major_strides(shape);
    ZAVRA_CHECK(resolve(index.values, shape[axis], axis, display));
    const Strides is = index_strides(index.shape, out_shape);
    std::vector<const std::int64_t*> values{index.values.data()};
    std::vector<Strides> value_strides{is};
    Gather g;
    combine_offsets(out_shape, values, value_strides, {strides[axis]}, {rm[axis]}, g.offsets, g.rm_offsets);
    // Plus the position along every other axis.
    SmallVector<std::size_t, 6> at(out_shape.size(), 0);
    std::ptrdiff_t o = 0, r = 0;
    for (std::size_t i = 0; i < g.offsets.size(); ++i) {
        g.offsets[i] += o;
        g.rm_offsets[i] += r;
        for (std::size_t d = out_shape.size(); d-- > 0;) {
            const std::ptrdiff_t s = d == axis ? 0 : strides[d], q = d == axis ? 0 : rm[d];
            o += s;
            r += q;
            if (++at[d] < out_shape[d]) break;
            o -= s * static_cast<std::ptrdiff_t>(out_shape[d]);
            r -= q * static_cast<std::ptrdiff_t>(out_shape[d]);
            at[d] = 0;
        }
    }
    ZAVRA_TRY(flat, take_blocks(t, g));
    return wrap_result(flat.view_shape(out_shape));
}

PyObject* method_gather(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&]() -> Result<PyRef> {
        ZAVRA_TRY(t, SharedBorrow::take(self));
        ZAVRA_TRY(ai, axis_and_index(*t, kGatherSignature, args, nargs, kwnames));
        const Shape& shape = t->data().array_shape();
        IndexArray& index = ai.second;
        if (index.shape.size() != shape.size()) {
            return Error::value("Tensor.gather(): index has " + std::to_string(index.shape.size()) +
                                " axes, the tensor " + std::to_string(shape.size()) + "; they must be equal");
        }
        for (std::size_t d = 0; d < shape.size(); ++d) {
            if (d != ai.first && index.shape[d] > shape[d]) {
                return Error::value("Tensor.gather(): index of shape " + shape_text(index.shape) +
                                    " is larger than the tensor's " + shape_text(shape) + " along axis " +
                                    std::to_string(d));
            }
        }
        const Shape out_shape = index.shape;
        return gather_along(*t, ai.first, std::move(index), out_shape, "Tensor.gather()");
    });
}

constexpr const char* kTakeNames[] = {"input", "indices", "axis", "dim"};
constexpr py::Signature kTakeSignature{"take_along_axis()", kTakeNames, 4, 2};

// NumPy's take_along_axis: the index and the tensor broadcast against each other off the axis.
Result<PyRef> take_along(PyObject* input, PyObject* indices, PyObject* axis_obj, const char* display) {
    if (!is_tensor(input)) return py::with_note(py::cast_error(input, "Tensor"), "input");
    ZAVRA_TRY(t, SharedBorrow::take(input));
    const Shape& shape = t->data().array_shape();
    if (shape.empty()) return Error::value(std::string(display) + ": a 0-d tensor has no axis to index");
    if (!axis_obj) return Error::type(std::string(display) + " missing required argument 'axis' (pos 3)");
    ZAVRA_TRY(axis, args::axis(axis_obj, shape.size(), display));
    ZAVRA_TRY(index, index_argument(indices, display));
    if (index.shape.size() != shape.size()) {
        return Error::value(std::string(display) + ": indices have " + std::to_string(index.shape.size()) +
                            " axes, the tensor " + std::to_string(shape.size()) + "; they must be equal");
    }
    Shape target = shape, out_shape = index.shape;
    for (std::size_t d = 0; d < shape.size(); ++d) {
        if (d == axis || shape[d] == index.shape[d]) continue;
        if (shape[d] != 1 && index.shape[d] != 1) {
            return Error::value(std::string(display) + ": indices of shape " + shape_text(index.shape) +
                                " do not broadcast against the tensor's " + shape_text(shape) + " along axis " +
                                std::to_string(d));
        }
        target[d] = out_shape[d] = std::max(shape[d], index.shape[d]);
    }
    if (target == shape) return gather_along(*t, axis, std::move(index), out_shape, display);
    ZAVRA_TRY(wide, t->expand(target));
    return gather_along(wide, axis, std::move(index), out_shape, display);
}

PyObject* function_take_along_axis(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&]() -> Result<PyRef> {
        PyObject* arg[4];
        if (!py::bind(kTakeSignature, args, PyVectorcall_NARGS(nargs), kwnames, arg)) return Error::python_set();
        ZAVRA_TRY(given, args::axis_or_dim(arg[2], arg[3], kTakeSignature.display));
        PyRef keep = PyRef::borrow(arg[0]);
        return take_along(arg[0], arg[1], given, kTakeSignature.display);
    });
}

constexpr const char* kTakeMethodNames[] = {"indices", "axis", "dim"};
constexpr py::Signature kTakeMethodSignature{"Tensor.take_along_axis()", kTakeMethodNames, 3, 1};

PyObject* method_take_along_axis(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&]() -> Result<PyRef> {
        PyObject* arg[3];
        if (!py::bind(kTakeMethodSignature, args, PyVectorcall_NARGS(nargs), kwnames, arg)) return Error::python_set();
        ZAVRA_TRY(given, args::axis_or_dim(arg[1], arg[2], kTakeMethodSignature.display));
        return take_along(self, arg[0], given, kTakeMethodSignature.display);
    });
}

// ---- embedding ------------------------------------------------------------------------

constexpr const char* kEmbeddingNames[] = {"input", "weight", "padding_idx"};
constexpr py::Signature kEmbeddingSignature{"embedding()", kEmbeddingNames, 3, 2};

PyObject* function_embedding(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&]() -> Result<PyRef> {
        PyObject* arg[3];
        if (!py::bind(kEmbeddingSignature, args, PyVectorcall_NARGS(nargs), kwnames, arg)) return Error::python_set();
        if (!is_tensor(arg[1])) return py::with_note(py::cast_error(arg[1], "Tensor"), "weight");
        PyRef keep = PyRef::borrow(arg[1]);
        ZAVRA_TRY(w, SharedBorrow::take(keep.get()));
        const Shape& shape = w->data().array_shape();
        if (shape.size() != 2) {
            return Error::value("embedding(): weight must be a 2-d table [rows, features], got shape " + shape_text(shape));
        }
        if (w->data().dtype() == DType::Bool) return Error::type("embedding(): weight must be a float tensor, not bool");
        ZAVRA_TRY(ids, index_argument(arg[0], "embedding()"));
        const auto rows = static_cast<std::int64_t>(shape[0]);
        std::ptrdiff_t skip = -1;
        if (arg[2] && arg[2] != Py_None) {
            ZAVRA_TRY(p, args::integer(arg[2], "padding_idx"));
            if (p < -rows || p >= rows) {
                return Error::value("embedding(): padding_idx " + std::to_string(p) +
                                    " is out of range for a table of " + std::to_string(rows) + " rows");
            }
            skip = static_cast<std::ptrdiff_t>(p < 0 ? p + rows : p) * static_cast<std::ptrdiff_t>(shape[1]);
        }
        const Strides& strides = w->data().array_strides();
        Gather g;
        g.offsets.reserve(ids.values.size());
        g.rm_offsets.reserve(ids.values.size());
        for (std::int64_t id : ids.values) {
            if (id < 0 || id >= rows) {
                return index_error("embedding(): id " + std::to_string(id) + " is out of range for a table of " +
                                   std::to_string(rows) + " rows");
            }
            g.offsets.push_back(static_cast<std::ptrdiff_t>(id) * strides[0]);
            g.rm_offsets.push_back(static_cast<std::ptrdiff_t>(id) * static_cast<std::ptrdiff_t>(shape[1]));
        }
        g.block_shape = Shape{shape[1]};
        g.block_strides = Strides{strides[1]};
        g.rm_block_strides = Strides{1};
        g.skip = skip;
        ZAVRA_TRY(flat, take_blocks(*w, g));
        Shape out_shape = ids.shape;
        out_shape.push_back(shape[1]);
        if (ids.shape.size() == 1) return wrap(std::move(flat));
        return wrap_result(flat.view_shape(out_shape));
    });
}

}  // namespace

PyType_Slot indexing_slots[] = {
    {Py_mp_subscript, reinterpret_cast<void*>(slot_subscript)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(slot_assign)},
    {0, nullptr},
};

PyMethodDef indexing_methods[] = {
    {"index_select", as_cfunction(method_index_select), METH_FASTCALL | METH_KEYWORDS,
     "index_select($self, axis, index, dim=None)\n--\n\n"
     "The entries at `index` (a 0-d or 1-d integer tensor, array or list; negative indices\n"
     "count from the end) along `axis` (dim= is an alias), as a new tensor in which that\n"
     "axis has len(index) entries. Recorded: the gradient adds each entry's gradient back\n"
     "where it was read, so repeated indices add up.\n\n"
     "Raises IndexError for an index out of range, ValueError for an index of more than\n"
     "one axis or an axis out of range, TypeError for an index that holds no integers.\n\n"
     ">>> Tensor([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]).index_select(0, [2, 0, 2]).to_numpy()\n"
     "array([[5., 6.],\n       [1., 2.],\n       [5., 6.]], dtype=float32)"},
    {"gather", as_cfunction(method_gather), METH_FASTCALL | METH_KEYWORDS,
     "gather($self, axis, index, dim=None)\n--\n\n"
     "PyTorch's gather: out[i][j] = t[index[i][j]][j] along axis 0, t[i][index[i][j]] along\n"
     "axis 1, and so on. The index has as many axes as the tensor, and no larger extents\n"
     "off the axis; the result has the index's shape. Recorded: the gradient adds each\n"
     "element's gradient back where it was read.\n\n"
     "Raises IndexError for an index out of range, ValueError for an index of another rank\n"
     "or larger off the axis.\n\n"
     ">>> Tensor([[1.0, 2.0], [3.0, 4.0]]).gather(1, [[1, 1], [0, 1]]).to_numpy()\n"
     "array([[2., 2.],\n       [3., 4.]], dtype=float32)"},
    {"take_along_axis", as_cfunction(method_take_along_axis), METH_FASTCALL | METH_KEYWORDS,
     "take_along_axis($self, indices, axis=None, dim=None)\n--\n\n"
     "The same as zavra.take_along_axis(self, indices, axis).\n\n"
     ">>> Tensor([[3.0, 1.0, 2.0]]).take_along_axis([[1, 2, 0]], axis=1).to_numpy()\n"
     "array([[1., 2., 3.]], dtype=float32)"},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef indexing_functions[] = {
    {"take_along_axis", as_cfunction(function_take_along_axis), METH_FASTCALL | METH_KEYWORDS,
     "take_along_axis(input, indices, axis=None, dim=None)\n--\n\n"
     "NumPy's take_along_axis: out[..., j, ...] = input[..., indices[..., j, ...], ...] along\n"
     "`axis` (required; dim= is an alias). `indices` has as many axes as the tensor and broadcasts\n"
     "against it off the axis (argsort's or argmax(keepdims=True)'s result fits). Recorded:\n"
     "the gradient adds each element's gradient back where it was read.\n\n"
     "Raises IndexError for an index out of range, ValueError for indices of another rank\n"
     "or that do not broadcast.\n\n"
     ">>> x = Tensor([[10.0, 30.0, 20.0], [60.0, 40.0, 50.0]])\n"
     ">>> zavra.take_along_axis(x, [[1], [0]], axis=1).to_numpy()\n"
     "array([[30.],\n       [60.]], dtype=float32)"},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef indexing_functional[] = {
    {"embedding", as_cfunction(function_embedding), METH_FASTCALL | METH_KEYWORDS,
     "embedding(input, weight, padding_idx=None)\n--\n\n"
     "The rows of the table `weight` ([rows, features]) named by the ids in `input` (an\n"
     "integer tensor, array or list of any shape), as a tensor of shape input.shape +\n"
     "[features]. Recorded: the table's gradient adds each used row's gradient into that row\n"
     "(repeated ids add up; 16-bit tables sum in float32 and round once); the row\n"
     "`padding_idx` (negative counts from the end) gets none, as in PyTorch.\n\n"
     "Raises IndexError naming an id out of range and the table's size, ValueError for a\n"
     "table that is not 2-d or a padding_idx out of range.\n\n"
     ">>> table = Tensor([[0.0, 0.5], [1.0, 1.5], [2.0, 2.5]])\n"
     ">>> nn.functional.embedding([2, 0, 2], table).to_numpy()\n"
     "array([[2. , 2.5],\n       [0. , 0.5],\n       [2. , 2.5]], dtype=float32)"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace zavra::api
