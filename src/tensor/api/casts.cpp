// The casts and masks family: Tensor.to and astype (with float, half and bfloat16),
// zavra.where and Tensor.masked_fill (selection, bits copied), zavra.maximum and
// zavra.minimum, and Tensor.clamp (clip). Each with its node and rule.
#include "tensor/api/casts.hpp"

#include <limits>
#include <string>

#include "autograd/context.hpp"
#include "binding/arg_binder.hpp"
#include "binding/numpy_api.hpp"
#include "binding/raise.hpp"
#include "binding/threads.hpp"
#include "engine/cpu/storage/elementwise.hpp"
#include "support/messages.hpp"
#include "tensor/api/families.hpp"
#include "tensor/api/numpy_exchange.hpp"
#include "tensor/api/py_tensor.hpp"

namespace zavra::api {

using py::PyRef;

namespace {

using cpu::CpuStorage;
using cpu::simd::BinaryMathOp;
using Node = std::unique_ptr<autograd::BackwardOp>;

// ---- data ------------------------------------------------------------------------------

// The select loop of an element width (bits copied, so any element type).
cpu::simd::Loop select_loop(DType dtype) {
    // Picks the kernel-table entry from the element width alone, since selection copies bits
    // without reading values: a width of 1 takes entry 0, a width of 2 entry 1, and any other
    // width entry 2.
    const std::size_t w = element_width(dtype);
    return cpu::simd::kernels().select[w == 1 ? 0 : (w == 2 ? 1 : 2)];
}

// a where cond, else b: the three broadcast to one shape.
Result<CpuStorage> select(const CpuStorage& cond, const cpu::Operand& a, const cpu::Operand& b, DType dtype) {
    // The condition is wrapped as the first operand, so the kernel sees cond, a and b in that
    // order; a and b may be full tensors or scalar boxes, which is how the backward pass puts a
    // zero on one side.
    return cpu::elementwise(dtype, {cpu::operand_of(cond), a, b}, select_loop(dtype));
}

// Passes on the error from a failed gradient computation unchanged; otherwise it wraps the storage
// and adds it to the gradient already gathered for `id`.
Result<void> deliver(autograd::AutogradContext& ctx, std::size_t id, Result<CpuStorage> grad) {
    if (!grad) return std::move(grad).error();
    return ctx.accumulate(id, make_storage(std::move(*grad)));
}

// A ValueError naming both types. `select_where`, `binary_math` and `clamp_bounds` raise it
// whenever two operands differ in type, because no operation here converts one operand to the
// other's type.
Error mismatch(DType a, DType b) { return Error::value(messages::dtype_mismatch(debug_name(a), debug_name(b))); }

// ---- nodes -------------------------------------------------------------------------------

struct CastNode final : autograd::BackwardOp {
    // The recorded input whose gradient this node produces.
    std::size_t input_id;
    // The source type: the incoming gradient has the cast's target type and must be cast back to
    // this one before it can be added to the input's gradient.
    DType input_dtype;
    CastNode(std::size_t id, DType d) : input_id(id), input_dtype(d) {}
    // d(x.to(t)) = g converted back to x's type
    Result<void> backward(autograd::AutogradContext& ctx, const StoragePtr& grad) const override {
        // An input that wants no gradient costs nothing here: the return comes before the
        // cast-back is done.
        if (!ctx.wants(input_id)) return {};
        return deliver(ctx, input_id, grad->cpu.cast(input_dtype));
    }
};

// The gradient of a selection. The condition is kept because backward must route each element of g
// to whichever side was taken there.
struct WhereNode final : autograd::BackwardOp {
    // Held by StoragePtr, so the condition's data stays alive until backward runs, even if the
    // caller has dropped the condition tensor.
    StoragePtr cond;
    std::size_t a_id, b_id;
    WhereNode(StoragePtr c, std::size_t a, std::size_t b) : cond(std::move(c)), a_id(a), b_id(b) {}
    // d where(c, a, b) = (g where c else 0, 0 where c else g)
    Result<void> backward(autograd::AutogradContext& ctx, const StoragePtr& grad) const override {
        const DType t = grad->cpu.dtype();
        // A scalar zero of g's type fills the side that was not taken. Example: cond [T, F] and g
        // [5, 7] give a the gradient [5, 0] and b the gradient [0, 7].
        const cpu::ScalarBox zero(t, 0.0f);
        if (ctx.wants(a_id)) {
            // ZAVRA_CHECK returns at once on an error, so b gets nothing when a's delivery fails.
            ZAVRA_CHECK(deliver(ctx, a_id, select(cond->cpu, cpu::operand_of(grad->cpu), zero.operand(), t)));
        }
        if (!ctx.wants(b_id)) return {};
        return deliver(ctx, b_id, select(cond->cpu, zero.operand(), cpu::operand_of(grad->cpu), t));
    }
};

// The gradient of maximum, minimum and pow. Both operand values are kept because every formula
// depends on them, for example to see which side was larger or to compute x^(u-1).
struct BinaryMathNode final : autograd::BackwardOp {
    StoragePtr lhs, rhs;
    std::size_t lhs_id, rhs_id;
    BinaryMathOp op;
    BinaryMathNode(StoragePtr a, StoragePtr b, std::size_t l, std::size_t r, BinaryMathOp o)
        : lhs(std::move(a)), rhs(std::move(b)), lhs_id(l), rhs_id(r), op(o) {}
    // Each function's formula is beside its functor (simd/loops/math.hpp):
    // d max(a, b) = (g where a > b, g where b > a), g/2 each at a tie (min likewise);
    // d(x^u) = (g * u * x^(u-1), g * x^u * log(x))
    Result<void> backward(autograd::AutogradContext& ctx, const StoragePtr& grad) const override {
        const DType t = grad->cpu.dtype();
        // The backward kernel is indexed by one type, so g and both operands must share it.
        if (t != lhs->cpu.dtype() || t != rhs->cpu.dtype()) return Error::type(messages::kGradOperandsDtype);
        // A single pass produces both gradients as a pair: `first` goes to lhs and `second` to
        // rhs.
        ZAVRA_TRY(pair, cpu::elementwise2(t, {cpu::operand_of(grad->cpu), cpu::operand_of(lhs->cpu), cpu::operand_of(rhs->cpu)},
                                          cpu::simd::kernels().binary_math_backward[static_cast<int>(op)][static_cast<int>(t)]));
        if (ctx.wants(lhs_id)) ZAVRA_CHECK(ctx.accumulate(lhs_id, make_storage(std::move(pair.first))));
        // Nothing is computed after this check, so skipping rhs only skips its accumulation; the
        // pair was already computed for both sides.
        if (!ctx.wants(rhs_id)) return {};
        return ctx.accumulate(rhs_id, make_storage(std::move(pair.second)));
    }
};

// ---- tensor operations ---------------------------------------------------------------------

// The tensor itself for its own type; a cast to bool records nothing (no gradient flows
// through a truth value), as in PyTorch.
Result<Tensor> cast_to(const Tensor& t, DType to) {
    // Returns the very same Tensor, so no copy is made and no node is recorded.
    if (t.data().dtype() == to) return t;
    if (to == DType::Bool) {
        ZAVRA_TRY(data, t.data().cast(to));
        // Built with the same arguments `constant_scalar` uses, and nothing is recorded, so no
        // gradient reaches `t` through this result.
        return Tensor(make_storage(std::move(data)), false, std::nullopt);
    }
    // Captured by value in the node factory, so the node remembers the source type to cast the
    // gradient back to.
    const DType from = t.data().dtype();
    return record({&t}, [&] { return t.data().cast(to); },
                  [from](const StoragePtr&, const std::size_t* id) -> Node { return std::make_unique<CastNode>(id[0], from); });
}

// cond a bool tensor; a and b of one type.
Result<Tensor> select_where(const Tensor& cond, const Tensor& a, const Tensor& b) {
    // The condition is checked here as well as in `condition()`, since `clamp_bounds` passes the
    // results of comparisons straight in.
    if (cond.data().dtype() != DType::Bool) {
        return Error::type(std::string("where(): condition must be a bool tensor, got ") +
                           std::string(python_name(cond.data().dtype())));
    }
    const DType t = a.data().dtype();
    // No promotion takes place: float16 beside float32 is refused with the mismatch error.
    if (t != b.data().dtype()) return mismatch(t, b.data().dtype());
    // A reference to the condition's storage; the node factory copies it into WhereNode, which
    // holds it until backward.
    const StoragePtr& c = cond.storage();
    // Only a and b are recorded, so no gradient is ever computed for the condition.
    return record({&a, &b}, [&] { return select(c->cpu, cpu::operand_of(a.data()), cpu::operand_of(b.data()), t); },
                  [&](const StoragePtr&, const std::size_t* id) -> Node { return std::make_unique<WhereNode>(c, id[0], id[1]); });
}

}  // namespace

// A 0-d tensor (empty Shape) holding one float rounded to `dtype`, recorded as nothing;
// broadcasting stretches it to the other operand's shape.
Tensor constant_scalar(float value, DType dtype) {
    return Tensor(make_storage(CpuStorage::from_float32(&value, Shape{}, dtype)), false, std::nullopt);
}

// Shared by maximum, minimum and pow: both operands must share one type and must not be bool, and
// the kernel is chosen by operation and type.
Result<Tensor> binary_math(BinaryMathOp op, const Tensor& a, const Tensor& b) {
    const DType t = a.data().dtype();
    if (t != b.data().dtype()) return mismatch(t, b.data().dtype());
    // The error names the operation; any op other than Maximum or Minimum is named "pow".
    if (t == DType::Bool) {
        return Error::type(messages::unsupported_dtype(op == BinaryMathOp::Maximum   ? "maximum"
                                                       : op == BinaryMathOp::Minimum ? "minimum"
                                                                                     : "pow"));
    }
    return record({&a, &b}, [&] {
        return cpu::elementwise(t, {cpu::operand_of(a.data()), cpu::operand_of(b.data())},
                                cpu::simd::kernels().binary_math[static_cast<int>(op)][static_cast<int>(t)]);
    }, [&](const StoragePtr&, const std::size_t* id) -> Node {
        // The node keeps both operands' storage, not their values at this point, for the backward
        // formulas.
        return std::make_unique<BinaryMathNode>(a.storage(), b.storage(), id[0], id[1], op);
    });
}

namespace {

// ---- arguments ------------------------------------------------------------------------------

// A tensor operand held for the call: a borrowed Tensor, or a constant made from a number.
struct Held {
    // `condition()` and `function_where` fill exactly one of these two members before calling
    // `get()`.
    std::optional<SharedBorrow> borrow;
    std::optional<Tensor> made;
    // A borrowed tensor when one was given, else the tensor made from a number or NumPy value.
    const Tensor& get() const { return borrow ? **borrow : *made; }
};

// A bool condition: a bool Tensor, or a NumPy bool array or scalar (copied).
Result<Held> condition(PyObject* value, const char* display, const char* param) {
    // Accepts three forms, tried in order: a Tensor (borrowed, bool only), a NumPy bool array, or
    // a NumPy bool scalar. Both NumPy forms are copied into a new bool tensor that records
    // nothing.
    Held held;
    if (is_tensor(value)) {
        ZAVRA_TRY(b, SharedBorrow::take(value));
        if (b->data().dtype() != DType::Bool) {
            return Error::type(std::string(display) + ": " + param + " must be a bool tensor, got " +
                               std::string(python_name(b->data().dtype())));
        }
        held.borrow.emplace(std::move(b));
        return held;
    }
    // NumPy's C API has to be loaded before PyArray_Check and PyArray_IsScalar can be called.
    if (!py::ensure_numpy()) return Error::python_set();
    // Only an array whose type is exactly NPY_BOOL is accepted; an integer or float mask array
    // falls through to the TypeError below.
    if (PyArray_Check(value) && PyArray_TYPE(reinterpret_cast<PyArrayObject*>(value)) == NPY_BOOL) {
        held.made.emplace(Tensor(make_storage(storage_from_numpy(value, DType::Bool)), false, std::nullopt));
        return held;
    }
    if (PyArray_IsScalar(value, Bool)) {  // a NumPy bool scalar (a 0-d comparison's result)
        // The scalar is turned into a 0-d array first, so the same conversion as for arrays can
        // copy it.
        PyRef array = PyRef::steal(PyArray_FromScalar(value, nullptr));
        if (!array) return Error::python_set();
        held.made.emplace(Tensor(make_storage(storage_from_numpy(array.get(), DType::Bool)), false, std::nullopt));
        return held;
    }
    // The message gives the Python type's name, for example 'list' for a plain list of booleans.
    return Error::type(std::string(display) + ": " + param + " must be a bool Tensor or a NumPy bool array, not '" +
                       Py_TYPE(value)->tp_name + "'");
}

// A Python number (bool included, as in PyTorch); a tensor is refused, naming the argument.
Result<float> number_arg(PyObject* value, const char* display, const char* param) {
    // Checked before `to_double`, so a tensor gets this message naming the argument instead of a
    // conversion error.
    if (is_tensor(value)) return Error::type(std::string(display) + ": " + param + " must be a number");
    auto v = py::to_double(value);
    if (!v) return py::with_note(std::move(v).error(), param);
    // Narrowed to float: the double 0.1 becomes the nearest float32, and values outside float32's
    // range become infinite.
    return static_cast<float>(*v);
}

// ---- to, astype and the shorthands -------------------------------------------------------

constexpr const char* kToNames[] = {"dtype", "device"};
constexpr py::Signature kToSignature{"Tensor.to()", kToNames, 2, 0};

// True for a str that is "cpu" in any letter case, such as "CPU" or "Cpu"; "cpu:0" and any non-str
// value give false.
bool names_cpu(PyObject* value) {
    if (!PyUnicode_Check(value)) return false;
    const char* text = PyUnicode_AsUTF8(value);
    if (!text) {
        // A str that cannot be encoded as UTF-8 counts as "not cpu", and its Python error is
        // cleared so it cannot leak into a later call.
        PyErr_Clear();
        return false;
    }
    std::string lower(text);
    // Only ASCII A to Z are lowered, by hand, so the result does not depend on the C locale as
    // std::tolower would.
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return lower == "cpu";
}

// Returns self when the type already matches, so a.to(a's type) is a; otherwise `cast_to` runs
// inside `py::detached`, with the tensor's element work as the estimate.
Result<PyRef> converted(PyObject* self, const Tensor& t, DType to) {
    if (t.data().dtype() == to) return PyRef::borrow(self);
    return wrap_result(py::detached(py::elementwise_work(t.data().array_shape()), [&] { return cast_to(t, to); }));
}

// Tensor.to: dtype and device, either of which may be None; the device must name the CPU, and a
// tensor given as dtype supplies its type.
PyObject* method_to(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&]() -> Result<PyRef> {
        ZAVRA_TRY(t, SharedBorrow::take(self));
        PyObject* arg[2];
        if (!py::bind(kToSignature, args, PyVectorcall_NARGS(nargs), kwnames, arg)) return Error::python_set();
        // None and absence count the same from here on.
        PyObject* dtype = arg[0] == Py_None ? nullptr : arg[0];
        PyObject* device = arg[1] == Py_None ? nullptr : arg[1];
        // t.to("cpu") and t.to(other) as in PyTorch: the first argument may name a device
        // or give a tensor whose type to take.
        if (dtype && !device && names_cpu(dtype)) std::swap(dtype, device);
        if (device && !names_cpu(device)) {
            // A device that is not a str fails with a type error noted with "device"; a str that
            // is not "cpu" fails with the ValueError below.
            if (!PyUnicode_Check(device)) return py::with_note(py::cast_error(device, "str"), "device");
            return Error::value("Tensor.to(): the device string is invalid or not supported; only 'cpu' is");
        }
        if (!dtype) return PyRef::borrow(self);
        // A tensor in the dtype position gives its element type: t.to(other) converts t to other's
        // type.
        if (is_tensor(dtype)) {
            ZAVRA_TRY(other, SharedBorrow::take(dtype));
            return converted(self, *t, other->data().dtype());
        }
        auto to = dtype_argument(dtype);
        if (!to) return py::with_note(std::move(to).error(), "dtype");
        return converted(self, *t, *to);
    });
}

constexpr const char* kAstypeNames[] = {"dtype"};
constexpr py::Signature kAstypeSignature{"Tensor.astype()", kAstypeNames, 1, 1};

// Tensor.astype: the same conversion as `to`, except that dtype is required and no device is
// taken.
PyObject* method_astype(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&]() -> Result<PyRef> {
        ZAVRA_TRY(t, SharedBorrow::take(self));
        PyObject* arg[1];
        if (!py::bind(kAstypeSignature, args, PyVectorcall_NARGS(nargs), kwnames, arg)) return Error::python_set();
        auto to = dtype_argument(arg[0]);
        if (!to) return py::with_note(std::move(to).error(), "dtype");
        return converted(self, *t, *to);
    });
}

// One function per target type, produced by the template: float, half and bfloat16. METH_NOARGS
// supplies an unused second argument.
template <DType To>
PyObject* method_shorthand(PyObject* self, PyObject*) {
    return py::guard([&]() -> Result<PyRef> {
        ZAVRA_TRY(t, SharedBorrow::take(self));
        return converted(self, *t, To);
    });
}

// ---- where and masked_fill ---------------------------------------------------------------

constexpr const char* kWhereNames[] = {"condition", "input", "other"};
// where() takes condition, input and other, in that order.
constexpr py::Signature kWhereSignature{"where()", kWhereNames, 3, 3};

// zavra.where: input and other may each be a Tensor or a Python number, while the condition goes
// through `condition()`.
PyObject* function_where(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&]() -> Result<PyRef> {
        PyObject* arg[3];
        if (!py::bind(kWhereSignature, args, PyVectorcall_NARGS(nargs), kwnames, arg)) return Error::python_set();
        ZAVRA_TRY(cond, condition(arg[0], "where()", "condition"));
        // A number takes the type of the tensor beside it (float32 when both are numbers).
        Held sides[2];
        // float32 stays the type only when both sides are numbers. When both are tensors the later
        // one's type is kept, and `select_where` then rejects a pair that differs.
        DType type = DType::F32;
        for (int i = 0; i < 2; ++i) {
            if (!is_tensor(arg[1 + i])) continue;
            ZAVRA_TRY(b, SharedBorrow::take(arg[1 + i]));
            type = b->data().dtype();
            sides[i].borrow.emplace(std::move(b));
        }
        for (int i = 0; i < 2; ++i) {
            if (sides[i].borrow) continue;
            const char* param = kWhereNames[1 + i];
            // A number cannot become a bool constant, so a number beside a bool tensor is refused.
            if (type == DType::Bool) {
                return Error::type(std::string("where(): ") + param + " must be a bool tensor beside a bool tensor");
            }
            if (!py::ensure_numpy()) return Error::python_set();
            // A NumPy array for input or other is refused with a hint, not read as a number.
            if (PyArray_Check(arg[1 + i])) {
                return Error::type(std::string("where(): ") + param +
                                   " must be a Tensor or a Python number; make the array a Tensor first (Tensor(array))");
            }
            ZAVRA_TRY(v, number_arg(arg[1 + i], "where()", param));
            // Example: where(x > 0, x, 0.0) with x of float16 makes 0.0 a 0-d float16 constant, so
            // the two sides share a type.
            sides[i].made.emplace(constant_scalar(v, type));
        }
        const Tensor &c = cond.get(), &a = sides[0].get(), &b = sides[1].get();
        // Only a size estimate passed to `py::detached`: the broadcast work of c and a, plus b's
        // element count.
        const std::size_t work = py::elementwise_work(c.data().array_shape(), a.data().array_shape()) +
                                 element_count(b.data().array_shape());
        return wrap_result(py::detached(work, [&] { return select_where(c, a, b); }));
    });
}

constexpr const char* kMaskedFillNames[] = {"mask", "value"};
constexpr py::Signature kMaskedFillSignature{"Tensor.masked_fill()", kMaskedFillNames, 2, 2};

// Tensor.masked_fill: `value` where the mask is True and the tensor's elements elsewhere, computed
// as where(mask, value, t).
PyObject* method_masked_fill(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&]() -> Result<PyRef> {
        ZAVRA_TRY(t, SharedBorrow::take(self));
        PyObject* arg[2];
        if (!py::bind(kMaskedFillSignature, args, PyVectorcall_NARGS(nargs), kwnames, arg)) return Error::python_set();
        ZAVRA_TRY(mask, condition(arg[0], "Tensor.masked_fill()", "mask"));
        const Shape& shape = t->data().array_shape();
        const Shape& mask_shape = mask.get().data().array_shape();
        // The result keeps the tensor's shape: the mask broadcasts to it, never beyond.
        bool fits = mask_shape.size() <= shape.size();
        for (std::size_t i = 0; fits && i < mask_shape.size(); ++i) {
            const std::size_t m = mask_shape[mask_shape.size() - 1 - i];
            fits = m == 1 || m == shape[shape.size() - 1 - i];
        }
        if (!fits) {
            return Error::value("Tensor.masked_fill(): mask of shape " + shape_text(mask_shape) +
                                " does not broadcast to the tensor's shape " + shape_text(shape));
        }
        // A 0-d tensor value is its number, as in PyTorch.
        PyObject* value = arg[1];
        double v = 0.0;
        if (is_tensor(value)) {
            ZAVRA_TRY(vt, SharedBorrow::take(value));
            // Only a 0-d tensor stands for a number; shape (1,) is refused as well.
            if (vt->data().ndim() != 0) {
                return Error::value("Tensor.masked_fill(): value must be a number or a 0-d tensor, got a tensor of shape " +
                                    shape_text(vt->data().array_shape()));
            }
            // The value is cast to float32 and its one element read from the raw bytes. That works
            // for any source type but passes the value through float32.
            ZAVRA_TRY(as_float, vt->data().cast(DType::F32));
            v = *reinterpret_cast<const float*>(as_float.origin_bytes());
        } else {
            auto n = py::to_double(value);
            if (!n) return py::with_note(std::move(n).error(), "value");
            v = *n;
        }
        // Checked only after the mask and value have parsed, so a bad mask or value is reported
        // before a bool tensor is.
        if (t->data().dtype() == DType::Bool) return Error::type(messages::unsupported_dtype("masked_fill"));
        // Built with the tensor's own type, so `select_where` never sees a type mismatch; the fill
        // is rounded once, to float and then to that type.
        const Tensor filled = constant_scalar(static_cast<float>(v), t->data().dtype());
        const Tensor& m = mask.get();
        // The filled constant records nothing, so the gradient reaches t only where the mask is
        // False. The shape check above keeps the result at t's shape.
        return wrap_result(py::detached(py::elementwise_work(shape), [&] { return select_where(m, filled, *t); }));
    });
}

// ---- maximum and minimum -------------------------------------------------------------------

constexpr const char* kPairNames[] = {"input", "other"};

// One function per operation, produced by the template for Maximum and Minimum; the display name
// is fixed when it is compiled.
template <BinaryMathOp Op>
PyObject* function_pair(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* display = Op == BinaryMathOp::Maximum ? "maximum()" : "minimum()";
    return py::guard([&]() -> Result<PyRef> {
        static constexpr py::Signature sig{display, kPairNames, 2, 2};
        PyObject* arg[2];
        if (!py::bind(sig, args, PyVectorcall_NARGS(nargs), kwnames, arg)) return Error::python_set();
        for (int i = 0; i < 2; ++i) {
            // Both operands must be tensors. Unlike where, a number is refused, and the error is
            // noted with the argument's name.
            if (!is_tensor(arg[i])) return py::with_note(py::cast_error(arg[i], "Tensor"), kPairNames[i]);
        }
        ZAVRA_TRY(a, SharedBorrow::take(arg[0]));
        ZAVRA_TRY(b, SharedBorrow::take(arg[1]));
        const Tensor &x = *a, &y = *b;
        return wrap_result(py::detached(py::elementwise_work(x.data().array_shape(), y.data().array_shape()),
                                        [&] { return binary_math(Op, x, y); }));
    });
}

// ---- clamp -------------------------------------------------------------------------------------

constexpr const char* kClampNames[] = {"min", "max"};

// min(max(t, lo), hi). Number bounds are one pass (the kernel table's clamp); a tensor
// bound is a selection, where(t < lo, lo, t) and where(r > hi, hi, r), which gives the
// same values and gradients (t's where lo <= t <= hi, each bound's where it is taken).
Result<Tensor> clamp_bounds(const Tensor& t, PyObject* lo, PyObject* hi, const char* display) {
    // A missing bound becomes plus or minus infinity in the one-pass clamp, which leaves that side
    // unlimited.
    constexpr float inf = std::numeric_limits<float>::infinity();
    auto bound = [&](PyObject* value, const char* param) -> Result<std::optional<float>> {
        // Gives no number for an absent bound, a None one or a tensor one; tensor bounds are
        // applied below by selection.
        if (!value || value == Py_None || is_tensor(value)) return std::optional<float>{};
        ZAVRA_TRY(v, number_arg(value, display, param));
        return std::optional<float>(v);
    };
    ZAVRA_TRY(lo_number, bound(lo, "min"));
    ZAVRA_TRY(hi_number, bound(hi, "max"));
    const bool lo_tensor = lo && is_tensor(lo), hi_tensor = hi && is_tensor(hi);
    // The bounds are parsed first, so a bad number bound is reported before a bool tensor is.
    if (t.data().dtype() == DType::Bool) return Error::type(messages::unsupported_dtype("clamp"));
    Tensor r = t;
    // The lower tensor bound goes first: where(r < lo, lo, r). The number bounds follow and the
    // upper tensor bound comes last, which keeps min(max(t, lo), hi) for any mix of the two kinds.
    if (lo_tensor) {
        ZAVRA_TRY(b, SharedBorrow::take(lo));
        if (b->data().dtype() != t.data().dtype()) return mismatch(t.data().dtype(), b->data().dtype());
        ZAVRA_TRY(below, r.lt(*b));
        ZAVRA_TRY(next, select_where(below, *b, r));
        r = std::move(next);
    }
    // Number bounds take one pass. Example: [-2, 0.5, 3] with min=0 and max=1 gives [0, 0.5, 1];
    // with only max=1 the lower side is -inf, giving [-2, 0.5, 1].
    if (lo_number || hi_number) {
        ZAVRA_TRY(next, r.math(cpu::simd::UnaryOp::Clamp, lo_number.value_or(-inf), hi_number.value_or(inf)));
        r = std::move(next);
    }
    // Applied to the result after the lower bounds, so where min > max every element ends up equal
    // to max.
    if (hi_tensor) {
        ZAVRA_TRY(b, SharedBorrow::take(hi));
        if (b->data().dtype() != t.data().dtype()) return mismatch(t.data().dtype(), b->data().dtype());
        ZAVRA_TRY(above, r.gt(*b));
        ZAVRA_TRY(next, select_where(above, *b, r));
        r = std::move(next);
    }
    return r;
}

// The display name is a template argument, which lets clamp and clip share one body while their
// errors name the method that was called.
template <const char* Display>
PyObject* method_clamp(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&]() -> Result<PyRef> {
        ZAVRA_TRY(t, SharedBorrow::take(self));
        static constexpr py::Signature sig{Display, kClampNames, 2, 0};
        PyObject* arg[2];
        if (!py::bind(sig, args, PyVectorcall_NARGS(nargs), kwnames, arg)) return Error::python_set();
        const bool no_min = !arg[0] || arg[0] == Py_None, no_max = !arg[1] || arg[1] == Py_None;
        // The check runs before any work, so clamp() with no bounds and clamp(None, None) both
        // raise ValueError here.
        if (no_min && no_max) return Error::value(std::string(Display) + ": at least one of min and max must not be None");
        const Tensor& x = *t;
        return wrap_result(py::detached(py::elementwise_work(x.data().array_shape()),
                                        [&] { return clamp_bounds(x, arg[0], arg[1], Display); }));
    });
}

// Arrays with linkage, so they can serve as the template arguments of `method_clamp`.
constexpr char kClampName[] = "Tensor.clamp()";
constexpr char kClipName[] = "Tensor.clip()";

}  // namespace

// Tensor methods for this family, ending with the all-null entry that Python's method tables
// require as their terminator.
PyMethodDef cast_methods[] = {
    {"to", as_cfunction(method_to), METH_FASTCALL | METH_KEYWORDS,
     "to($self, dtype=None, device=None)\n--\n\n"
     "The tensor converted to another element type: a dtype name ('float32' or 'f32',\n"
     "'float16', 'bfloat16', 'bool'), a NumPy or ml_dtypes type, or a tensor whose type to\n"
     "take. Each element is rounded once; to bool, any nonzero value is True. The same\n"
     "type returns the tensor itself, as does t.to('cpu') (the only device).\n"
     "Recorded: d(x.to(t)) = g converted back to x's type; a cast to bool records nothing.\n"
     "Mixed-type arithmetic is an error: convert one operand with .to first.\n\n"
     "Raises ValueError for an unknown dtype or device.\n\n"
     ">>> t = Tensor([1.0, 2.5], dtype='float16')\n"
     ">>> (t.to('float32') + Tensor([0.5, 0.5])).to_numpy()\n"
     "array([1.5, 3. ], dtype=float32)"},
    {"astype", as_cfunction(method_astype), METH_FASTCALL | METH_KEYWORDS,
     "astype($self, dtype)\n--\n\n"
     "The same as t.to(dtype), in NumPy's words.\n\n"
     ">>> Tensor([0.0, 2.0]).astype('bool').to_numpy()\n"
     "array([False,  True])"},
    {"float", method_shorthand<DType::F32>, METH_NOARGS,
     "float($self)\n--\n\n"
     "The same as t.to('float32').\n\n"
     ">>> Tensor([1.5], dtype='bfloat16').float().dtype\n"
     "'f32'"},
    {"half", method_shorthand<DType::F16>, METH_NOARGS,
     "half($self)\n--\n\n"
     "The same as t.to('float16').\n\n"
     ">>> Tensor([1.5]).half().dtype\n"
     "'f16'"},
    {"bfloat16", method_shorthand<DType::BF16>, METH_NOARGS,
     "bfloat16($self)\n--\n\n"
     "The same as t.to('bfloat16').\n\n"
     ">>> Tensor([1.5]).bfloat16().dtype\n"
     "'bf16'"},
    {"masked_fill", as_cfunction(method_masked_fill), METH_FASTCALL | METH_KEYWORDS,
     "masked_fill($self, mask, value)\n--\n\n"
     "A copy with value where mask is True. mask: a bool Tensor or NumPy bool array that\n"
     "broadcasts to the tensor's shape; value: a number (or 0-d tensor), rounded once to\n"
     "the tensor's type. Recorded: the gradient is g where mask is False, 0 where filled.\n\n"
     "Raises TypeError for a mask that is not bool, ValueError for one that does not\n"
     "broadcast to the tensor's shape.\n\n"
     ">>> t = Tensor([1.0, 2.0, 3.0])\n"
     ">>> t.masked_fill(t > 1.5, -1.0).to_numpy()\n"
     "array([ 1., -1., -1.], dtype=float32)"},
    {"clamp", as_cfunction(method_clamp<kClampName>), METH_FASTCALL | METH_KEYWORDS,
     "clamp($self, min=None, max=None)\n--\n\n"
     "Each element limited to [min, max]: min(max(x, min), max), so every element is max\n"
     "when min > max; NaN stays NaN. A bound is a number (rounded to the tensor's type), a\n"
     "tensor of the same type (broadcast) or None for none; at least one must be given.\n"
     "Recorded: d(clamp x) = g where min <= x <= max (the bounds included), else 0; a tensor\n"
     "bound gets g where it is taken.\n\n"
     "Raises ValueError when both bounds are None.\n\n"
     ">>> Tensor([-2.0, 0.5, 3.0]).clamp(min=0.0, max=1.0).to_numpy()\n"
     "array([0. , 0.5, 1. ], dtype=float32)"},
    {"clip", as_cfunction(method_clamp<kClipName>), METH_FASTCALL | METH_KEYWORDS,
     "clip($self, min=None, max=None)\n--\n\n"
     "The same as t.clamp(min, max).\n\n"
     ">>> Tensor([-2.0, 3.0]).clip(max=1.0).to_numpy()\n"
     "array([-2.,  1.], dtype=float32)"},
    {nullptr, nullptr, 0, nullptr},
};

// Module-level functions for this family, ending with the same null terminator.
PyMethodDef cast_functions[] = {
    {"where", as_cfunction(function_where), METH_FASTCALL | METH_KEYWORDS,
     "where(condition, input, other)\n--\n\n"
     "Elements of input where condition is True, of other elsewhere, the three broadcast\n"
     "together as in NumPy. condition: a bool Tensor or NumPy bool array; input, other:\n"
     "tensors of one type, or Python numbers (which take the type of the tensor beside\n"
     "them; float32 when both are numbers). Elements are copied, not rounded.\n"
     "Recorded: the gradient goes to input where condition is True and to other elsewhere\n"
     "(0 to the other side), each of the broadcast shape.\n\n"
     "Raises TypeError for a condition that is not bool, ValueError for operands of two\n"
     "types (convert one with .to first).\n\n"
     ">>> x = Tensor([-1.0, 2.0, -3.0])\n"
     ">>> zavra.where(x > 0, x, 0.0).to_numpy()\n"
     "array([0., 2., 0.], dtype=float32)"},
    {"maximum", as_cfunction(function_pair<BinaryMathOp::Maximum>), METH_FASTCALL | METH_KEYWORDS,
     "maximum(input, other)\n--\n\n"
     "The larger of each pair of elements, the two tensors (one float type) broadcast; NaN\n"
     "where either is NaN. Recorded: g goes to the larger operand, half to each at a tie.\n\n"
     "Raises ValueError for tensors of two types, TypeError for bool data.\n\n"
     ">>> zavra.maximum(Tensor([1.0, 5.0]), Tensor([3.0, 2.0])).to_numpy()\n"
     "array([3., 5.], dtype=float32)"},
    {"minimum", as_cfunction(function_pair<BinaryMathOp::Minimum>), METH_FASTCALL | METH_KEYWORDS,
     "minimum(input, other)\n--\n\n"
     "The smaller of each pair of elements, the two tensors (one float type) broadcast; NaN\n"
     "where either is NaN. Recorded: g goes to the smaller operand, half to each at a tie.\n\n"
     "Raises ValueError for tensors of two types, TypeError for bool data.\n\n"
     ">>> zavra.minimum(Tensor([1.0, 5.0]), Tensor([3.0, 2.0])).to_numpy()\n"
     "array([1., 2.], dtype=float32)"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace zavra::api
