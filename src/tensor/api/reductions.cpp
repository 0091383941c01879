// The reductions family: Tensor.sum, mean, max, min, prod, var, std, logsumexp (over
// any axes), argmax and argmin (one axis or the flattened tensor, never recorded) and
// cumsum (running sums along one axis). Every one takes `axis=` or PyTorch's `dim=`
// and `keepdims=` or `keepdim=`; the kernels are in engine/cpu/storage/reduce.cpp.
#include <cmath>
#include <string>

#include "autograd/context.hpp"
#include "binding/arg_binder.hpp"
#include "binding/threads.hpp"
#include "support/messages.hpp"
#include "tensor/api/axis_args.hpp"
#include "tensor/api/families.hpp"
#include "tensor/api/py_tensor.hpp"
#include "tensor/core/tensor.hpp"

namespace zavra::api {

using py::PyRef;

namespace {

using cpu::AxisMask;
using cpu::CpuStorage;
using Node = std::unique_ptr<autograd::BackwardOp>;

// Shared tail of every backward in this file: a failed kernel's error is handed back to the
// autograd pass unchanged; otherwise the gradient storage is wrapped by make_storage and passed to
// ctx.accumulate under the input's id.
Result<void> deliver_reduction(autograd::AutogradContext& ctx, std::size_t id, Result<CpuStorage> grad) {
    if (!grad) return std::move(grad).error();
    return ctx.accumulate(id, make_storage(std::move(*grad)));
}

// The node of a reduction whose rule needs the input's values.
struct WindowNode : autograd::BackwardOp {
    // The input's storage, held so that backward can read x itself: the min, prod, logsumexp and
    // variance rules all depend on the input's values, not only on its shape.
    StoragePtr input;
    // The mask the forward pass reduced over, as built by axis_mask. The backward kernel needs it
    // to tell which input axes each element of g stands for.
    AxisMask axes;
    // The id the record step gave the input (id[0] in recorded); the gradient is delivered under
    // it.
    std::size_t input_id;
    // Needed because g's shape depends on it. A 2x3 input reduced over axis 1 gives g of shape
    // (2,) without keepdims and (2, 1) with it.
    bool keepdims;
    // The parameter order matches the make_unique call in recorded: storage, mask, id, keepdims,
    // then any extra values.
    WindowNode(StoragePtr in, AxisMask a, std::size_t id, bool keep)
        : input(std::move(in)), axes(std::move(a)), input_id(id), keepdims(keep) {}
};

// d(min x) = g at the first minimal element of each reduced slice (its first NaN if it
// holds one), 0 elsewhere
struct MinNode final : WindowNode {
    using WindowNode::WindowNode;
    // Max has no node here; Kind::Max goes to Tensor::max, while min builds its own node through
    // recorded.
    Result<void> backward(autograd::AutogradContext& ctx, const StoragePtr& grad) const override {
        return deliver_reduction(ctx, input_id, CpuStorage::backward_min(input->cpu, grad->cpu, axes, keepdims));
    }
};

// d(prod x)_j = g * (product of the other elements of x_j's slice)
struct ProdNode final : WindowNode {
    using WindowNode::WindowNode;
    // Passes the input, not the forward product, so each element's gradient comes from the other
    // elements of its slice.
    Result<void> backward(autograd::AutogradContext& ctx, const StoragePtr& grad) const override {
        return deliver_reduction(ctx, input_id, CpuStorage::backward_prod(input->cpu, grad->cpu, axes, keepdims));
    }
};

// d(logsumexp x) = g * exp(x - logsumexp(x)) = g * softmax(x)
struct LogSumExpNode final : WindowNode {
    using WindowNode::WindowNode;
    // The softmax is rebuilt from the stored input values on every backward; the forward result is
    // not kept.
    Result<void> backward(autograd::AutogradContext& ctx, const StoragePtr& grad) const override {
        return deliver_reduction(ctx, input_id, CpuStorage::backward_logsumexp(input->cpu, grad->cpu, axes, keepdims));
    }
};

// d(var x) = g * 2 * (x - mean) / (n - correction);
// d(std x) = g * (x - mean) / ((n - correction) * std), 0 where std is 0
struct VarianceNode final : WindowNode {
    // The same divisor adjustment the forward used: 1.0 by default, 0 or 1 from unbiased, or any
    // finite number given as correction.
    double correction;
    // True for std(): it selects the std rule, which also divides by the slice's standard
    // deviation.
    bool root;
    VarianceNode(StoragePtr in, AxisMask a, std::size_t id, bool keep, double c, bool r)
        : WindowNode(std::move(in), std::move(a), id, keep), correction(c), root(r) {}
    // backward_variance takes correction before keepdims, unlike this node's constructor; keep the
    // argument order in step when changing either.
    Result<void> backward(autograd::AutogradContext& ctx, const StoragePtr& grad) const override {
        return deliver_reduction(ctx, input_id,
                                 CpuStorage::backward_variance(input->cpu, grad->cpu, axes, correction, keepdims, root));
    }
};

// d(cumsum x) = the running sums of g taken from the end of the axis back
struct CumsumNode final : autograd::BackwardOp {
    // Only the shape is kept. The cumsum gradient depends on g alone, not on the input's values.
    Shape input_shape;
    // axis is already normalised by args::axis in method_cumsum to a non-negative index below the
    // rank.
    std::size_t input_id, axis;
    CumsumNode(Shape shape, std::size_t id, std::size_t a) : input_shape(std::move(shape)), input_id(id), axis(a) {}
    Result<void> backward(autograd::AutogradContext& ctx, const StoragePtr& grad) const override {
        // For one row of length 3, g = [1, 2, 3] gives [6, 5, 3]: each entry is the sum of g from
        // that position to the end.
        return deliver_reduction(ctx, input_id, CpuStorage::backward_cumsum(grad->cpu, input_shape, axis));
    }
};

// ---- the recorded operations -------------------------------------------------------

template <class N, class Compute, class... Extra>
Result<Tensor> recorded(const Tensor& t, const AxisMask& axes, bool keepdims, Compute&& compute, Extra... extra) {
    // t is the only input of the record step. compute yields the forward storage. The node lambda
    // ignores its first parameter and builds N from t.storage(), axes, the input's id and
    // keepdims.
    return record({&t}, std::forward<Compute>(compute), [&](const StoragePtr&, const std::size_t* id) -> Node {
        // extra... comes after keepdims. Only VarianceNode's constructor accepts extras
        // (correction, root); MinNode, ProdNode and LogSumExpNode are created with none.
        return std::make_unique<N>(t.storage(), axes, id[0], keepdims, extra...);
    });
}

// The reductions that share method_reduce's argument list. var, std, argmax, argmin and cumsum
// take other arguments and have their own bindings.
enum class Kind { Sum, Mean, Max, Min, Prod, LogSumExp };

// Sum, Mean and Max are delegated to Tensor's own methods. Min, Prod and LogSumExp compute on
// t.data() and attach their nodes here through recorded.
Result<Tensor> reduce(const Tensor& t, Kind kind, const AxisMask& axes, bool keepdims) {
    switch (kind) {
        case Kind::Sum: return t.sum(axes, keepdims);
        case Kind::Mean: return t.mean(axes, keepdims);
        case Kind::Max: return t.max(axes, keepdims);
        case Kind::Min: return recorded<MinNode>(t, axes, keepdims, [&] { return t.data().min(axes, keepdims); });
        case Kind::Prod: return recorded<ProdNode>(t, axes, keepdims, [&] { return t.data().prod(axes, keepdims); });
        case Kind::LogSumExp:
            return recorded<LogSumExpNode>(t, axes, keepdims, [&] { return t.data().logsumexp(axes, keepdims); });
    }
    // Reached only for a Kind value outside the enumerators, since every case above returns.
    throw InternalFailure("reduce: unknown kind");
}

// ---- bindings -------------------------------------------------------------------------

template <class F>
PyObject* reducing(PyObject* self, F&& body) {
    // The borrow is taken inside guard, so a refused borrow ('Already mutably borrowed') goes
    // through the same error path as a failure in body.
    return py::guard([&]() -> Result<PyRef> {
        // t is a SharedBorrow; *t is the const Tensor. The borrow is given back when this lambda
        // returns, after body, and with it any detached computation, has finished.
        ZAVRA_TRY(t, SharedBorrow::take(self));
        return body(*t);
    });
}

// The axes named by `axis` or `dim` as a mask over the tensor's axes.
Result<AxisMask> axis_mask(PyObject* axis, PyObject* dim, const Tensor& t, const char* display) {
    // given is whichever of axis and dim was passed. The docstrings say TypeError when both are
    // given.
    ZAVRA_TRY(given, args::axis_or_dim(axis, dim, display));
    // The parameter name shown in errors is "axis" unless only dim was passed.
    ZAVRA_TRY(axes, args::axes(given, axis ? "axis" : "dim"));
    // Turns the listed axes into a mask over the tensor's rank; per the docstrings, None means
    // every axis and an out-of-range or repeated axis is a ValueError.
    return cpu::reduction_axes(t.data().ndim(), axes);
}

// The positional order is axis, keepdims, dim, keepdim, so t.sum(0, True) binds axis and keepdims.
// The indices 0 to 3 used in arg[] follow this order.
constexpr const char* kReduceNames[] = {"axis", "keepdims", "dim", "keepdim"};

template <Kind K, const char* Display>
PyObject* method_reduce(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return reducing(self, [&](const Tensor& t) -> Result<PyRef> {
        // Static per template instantiation, so each method's Display name has its own signature.
        static constexpr py::Signature sig{Display, kReduceNames, 4, 0};
        // bind fills each slot, and an argument not given is left null; the null tests below
        // depend on this.
        PyObject* arg[4];
        // PyVectorcall_NARGS strips the offset flag from nargs. When bind returns false a Python
        // exception is already set, and Error::python_set carries it on.
        if (!py::bind(sig, args, PyVectorcall_NARGS(nargs), kwnames, arg)) return Error::python_set();
        // logsumexp requires an axis. An explicit axis=None is a non-null Py_None, so it passes
        // this test and reduces every axis, as the docstring says.
        if (K == Kind::LogSumExp && !arg[0] && !arg[2]) {
            return Error::type(std::string(Display) + " missing required argument 'axis' (pos 1)");
        }
        ZAVRA_TRY(mask, axis_mask(arg[0], arg[2], t, Display));
        ZAVRA_TRY(keep, args::keepdims(arg[1], arg[3], Display));
        // The work estimate passed to py::detached is taken from the input's shape, not from the
        // smaller result.
        return wrap_result(
            py::detached(py::elementwise_work(t.data().shape()), [&] { return reduce(t, K, mask, keep); }));
    });
}

// The positional order is axis, correction, keepdims, dim, keepdim, unbiased (indices 0 to 5). So
// var(0, 0) is the population variance over axis 0.
constexpr const char* kVarNames[] = {"axis", "correction", "keepdims", "dim", "keepdim", "unbiased"};

template <bool Root, const char* Display>
PyObject* method_variance(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return reducing(self, [&](const Tensor& t) -> Result<PyRef> {
        static constexpr py::Signature sig{Display, kVarNames, 6, 0};
        PyObject* arg[6];
        if (!py::bind(sig, args, PyVectorcall_NARGS(nargs), kwnames, arg)) return Error::python_set();
        ZAVRA_TRY(mask, axis_mask(arg[0], arg[3], t, Display));
        ZAVRA_TRY(keep, args::keepdims(arg[2], arg[4], Display));
        // either refuses correction and unbiased together. Otherwise given is whichever one was
        // passed, or null.
        ZAVRA_TRY(given, args::either(arg[1], arg[5], Display, "correction", "unbiased"));
        // The default of 1 (unbiased) stays when neither argument is given, and also for
        // correction=None.
        double correction = 1.0;
        // unbiased is tested first. Once either has passed, a non-null unbiased means correction
        // was absent, so e.g. unbiased=False gives correction 0.0.
        if (arg[5]) {
            auto unbiased = py::to_bool(arg[5]);
            if (!unbiased) return py::with_note(std::move(unbiased).error(), "unbiased");
            correction = *unbiased ? 1.0 : 0.0;
        } else if (given && given != Py_None) {
            auto c = py::to_double(given);
            if (!c) return py::with_note(std::move(c).error(), "correction");
            // NaN and infinities are refused, but fractions are accepted: correction=0.5 divides
            // by n - 0.5.
            if (!std::isfinite(*c)) return Error::value(std::string(Display) + ": correction must be finite");
            correction = *c;
        }
        // Bool data are refused only after every argument has been checked, so argument errors are
        // reported first, and before any work is detached.
        if (t.data().dtype() == DType::Bool) {
            return Error::type(messages::unsupported_dtype(Root ? "std" : "var"));
        }
        // correction and Root are forwarded as recorded's extra values and end up in VarianceNode.
        return wrap_result(py::detached(py::elementwise_work(t.data().shape()), [&] {
            return recorded<VarianceNode>(
                t, mask, keep, [&] { return t.data().variance(mask, correction, keep, Root); }, correction, Root);
        }));
    });
}

// Same names and order as kReduceNames, but with no tuple of axes: one axis or None.
constexpr const char* kArgNames[] = {"axis", "keepdims", "dim", "keepdim"};

template <bool Largest, const char* Display>
PyObject* method_arg_extreme(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return reducing(self, [&](const Tensor& t) -> Result<PyRef> {
        static constexpr py::Signature sig{Display, kArgNames, 4, 0};
        PyObject* arg[4];
        if (!py::bind(sig, args, PyVectorcall_NARGS(nargs), kwnames, arg)) return Error::python_set();
        ZAVRA_TRY(given, args::axis_or_dim(arg[0], arg[2], Display));
        ZAVRA_TRY(keep, args::keepdims(arg[1], arg[3], Display));
        // Left empty for an omitted or None axis and for a 0-d tensor; arg_extreme then indexes
        // the flattened tensor.
        std::optional<std::size_t> axis;
        const std::size_t rank = t.data().ndim();
        if (given && given != Py_None) {
            const char* param = arg[0] ? "axis" : "dim";
            // Tuples and lists are refused here with a message about one int. Other types are left
            // to args::axis to judge.
            if (PyTuple_Check(given) || PyList_Check(given)) {
                return Error::type(std::string(Display) + ": " + param + " must be one int or None, not " +
                                   Py_TYPE(given)->tp_name);
            }
            // A 0-d tensor has the one index 0 along axis 0 or -1, as in PyTorch.
            ZAVRA_TRY(a, args::axis(given, rank == 0 ? 1 : rank, Display, param));
            // For rank 0 the checked axis is dropped. A scalar's argmax(0) then equals
            // argmax(None) and yields index 0.
            if (rank > 0) axis = a;
        }
        return wrap_result(py::detached(py::elementwise_work(t.data().shape()), [&]() -> Result<Tensor> {
            // The index storage is wrapped in a Tensor built directly rather than through record,
            // so no backward node is attached.
            ZAVRA_TRY(index, t.data().arg_extreme(axis, keep, Largest));
            return Tensor(make_storage(std::move(index)), false, std::nullopt);
        }));
    });
}

// The positional order is axis, then dim.
constexpr const char* kCumsumNames[] = {"axis", "dim"};
constexpr char kCumsumName[] = "Tensor.cumsum()";

PyObject* method_cumsum(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return reducing(self, [&](const Tensor& t) -> Result<PyRef> {
        static constexpr py::Signature sig{kCumsumName, kCumsumNames, 2, 0};
        PyObject* arg[2];
        if (!py::bind(sig, args, PyVectorcall_NARGS(nargs), kwnames, arg)) return Error::python_set();
        ZAVRA_TRY(given, args::axis_or_dim(arg[0], arg[1], kCumsumName));
        // given is null only when neither axis nor dim was passed. The docstring treats axis as
        // required, unlike argmax's optional axis.
        if (!given) return Error::type(std::string(kCumsumName) + " missing required argument 'axis' (pos 1)");
        const std::size_t rank = t.data().ndim();
        // A 0-d tensor is its own running sum along axis 0 or -1, as in PyTorch.
        ZAVRA_TRY(a, args::axis(given, rank == 0 ? 1 : rank, kCumsumName, arg[0] ? "axis" : "dim"));
        // A 0-d tensor is reshaped to (1,) and back to (), so the result holds the same single
        // value without calling the cumsum kernel.
        if (rank == 0) {
            ZAVRA_TRY(one, t.view_shape(Shape{1}));
            ZAVRA_TRY(summed, one.view_shape(Shape{}));
            return wrap(std::move(summed));
        }
        // a has already passed args::axis against the tensor's rank, so it is in range.
        const std::size_t axis = a;
        return wrap_result(py::detached(py::elementwise_work(t.data().shape()), [&] {
            // The single input is t. The node keeps only t's shape, the input's id and the axis.
            return record({&t}, [&] { return t.data().cumsum(axis); },
                          [&](const StoragePtr&, const std::size_t* id) -> Node {
                              return std::make_unique<CumsumNode>(t.data().shape(), id[0], axis);
                          });
        }));
    });
}

// These are named arrays rather than literals because a string literal cannot be a template
// argument. Each serves both as the signature name for bind and as the prefix of error messages.
constexpr char kSumName[] = "Tensor.sum()";
constexpr char kMeanName[] = "Tensor.mean()";
constexpr char kMaxName[] = "Tensor.max()";
constexpr char kMinName[] = "Tensor.min()";
constexpr char kProdName[] = "Tensor.prod()";
constexpr char kLogSumExpName[] = "Tensor.logsumexp()";
constexpr char kVarName[] = "Tensor.var()";
constexpr char kStdName[] = "Tensor.std()";
constexpr char kArgmaxName[] = "Tensor.argmax()";
constexpr char kArgminName[] = "Tensor.argmin()";

// Spliced into each docstring below by adjacent-literal concatenation, then undefined after the
// last docstring.
#define ZAVRA_AXES_DOC                                                                          \
    "axis: None (all axes), an int or a tuple of ints; negative axes count from the end.\n"    \
    "keepdims: keep each reduced axis with extent 1.\n"                                        \
    "dim, keepdim: PyTorch's names for axis and keepdims (TypeError when both are given).\n\n"

// The first line, ending in "\n--\n\n", follows CPython's text-signature convention, which
// inspect.signature reads. The parameter list should match kReduceNames.
constexpr const char* kSumDoc =
    "sum($self, axis=None, keepdims=False, dim=None, keepdim=None)\n--\n\n"
    "Sum of the elements over the given axes.\n\n" ZAVRA_AXES_DOC
    "float32 data are summed in float64, 16-bit data likewise; each result is rounded once\n"
    "to the tensor's element type. The sum of no elements is 0. Recorded: the gradient\n"
    "of every summed element is the result's gradient.\n\n"
    "Raises ValueError for an axis out of range or named twice, TypeError for bool data.\n\n"
    ">>> Tensor([[1.0, 2.0], [3.0, 4.0]]).sum(axis=0).to_numpy()\n"
    "array([4., 6.], dtype=float32)";

constexpr const char* kMeanDoc =
    "mean($self, axis=None, keepdims=False, dim=None, keepdim=None)\n--\n\n"
    "Arithmetic mean over the given axes: the float64 sum divided by the element count,\n"
    "rounded once. The mean of no elements is nan, as in NumPy.\n\n" ZAVRA_AXES_DOC
    "Raises ValueError for an axis out of range or named twice, TypeError for bool data.\n\n"
    ">>> Tensor([1.0, 2.0, 4.0]).mean().to_numpy()\n"
    "array(2.3333333, dtype=float32)";

constexpr const char* kMaxDoc =
    "max($self, axis=None, keepdims=False, dim=None, keepdim=None)\n--\n\n"
    "Largest element over the given axes; a NaN in a slice makes its maximum NaN.\n"
    "Returns the values only (argmax gives the indices). The gradient goes to one\n"
    "element per reduced slice: the first maximal one in row-major order (the first NaN\n"
    "when the slice holds one); the others get 0.\n\n" ZAVRA_AXES_DOC
    "Raises ValueError for an axis out of range or named twice and for a reduction over\n"
    "an axis of extent 0 (there is no maximum of nothing); TypeError for bool data.\n\n"
    ">>> Tensor([[1.0, 5.0], [3.0, 2.0]]).max(axis=1).to_numpy()\n"
    "array([5., 3.], dtype=float32)";

constexpr const char* kMinDoc =
    "min($self, axis=None, keepdims=False, dim=None, keepdim=None)\n--\n\n"
    "Smallest element over the given axes; a NaN in a slice makes its minimum NaN.\n"
    "Returns the values only (argmin gives the indices). The gradient goes to one\n"
    "element per reduced slice: the first minimal one in row-major order (the first NaN\n"
    "when the slice holds one); the others get 0.\n\n" ZAVRA_AXES_DOC
    "Raises ValueError for an axis out of range or named twice and for a reduction over\n"
    "an axis of extent 0 (there is no minimum of nothing); TypeError for bool data.\n\n"
    ">>> Tensor([[1.0, 5.0], [3.0, 2.0]]).min(dim=1).to_numpy()\n"
    "array([1., 2.], dtype=float32)";

constexpr const char* kProdDoc =
    "prod($self, axis=None, keepdims=False, dim=None, keepdim=None)\n--\n\n"
    "Product of the elements over the given axes, in float64, rounded once to the\n"
    "tensor's element type; the product of no elements is 1. Recorded: each element's\n"
    "gradient is g times the product of the other elements of its slice (computed\n"
    "without division, so zeros in the input are exact).\n\n" ZAVRA_AXES_DOC
    "Raises ValueError for an axis out of range or named twice, TypeError for bool data.\n\n"
    ">>> Tensor([[1.0, 2.0], [3.0, 4.0]]).prod(axis=1).to_numpy()\n"
    "array([ 2., 12.], dtype=float32)";

// Unlike the other reductions, axis has no default here, matching the required-argument check in
// method_reduce.
constexpr const char* kLogSumExpDoc =
    "logsumexp($self, axis, keepdims=False, dim=None, keepdim=None)\n--\n\n"
    "log(sum(exp(x))) over the given axes (axis is required, as in PyTorch; None reduces\n"
    "every axis), computed stably as m + log(sum(exp(x - m))) with m the slice's maximum:\n"
    "large values do not overflow. The sum is taken in float64 and each result rounded once\n"
    "(16-bit data compute in float32). A slice of no elements gives -inf. Recorded: the\n"
    "gradient is g * softmax(x) over the slice.\n\n" ZAVRA_AXES_DOC
    "Raises TypeError without an axis and for bool data, ValueError for an axis out of\n"
    "range or named twice.\n\n"
    ">>> Tensor([[1000.0, 1000.0], [0.0, 0.0]]).logsumexp(axis=1).tolist()\n"
    "[1000.6931762695312, 0.6931471824645996]";

// The parameter list matches kVarNames' positional order, so help() shows the order bind accepts.
constexpr const char* kVarDoc =
    "var($self, axis=None, correction=1, keepdims=False, dim=None, keepdim=None, unbiased=None)\n--\n\n"
    "Variance over the given axes: the sum of squared deviations from the mean divided by\n"
    "max(0, n - correction), n the number of elements in the slice (PyTorch's correction:\n"
    "1, the default, is the unbiased estimate; 0 the population variance). Two passes in\n"
    "float64 (mean, then deviations), so a large mean does not cancel the spread; each\n"
    "result is rounded once. A slice with n <= correction gives nan or inf, as in PyTorch.\n"
    "Recorded: d(var x) = g * 2 * (x - mean) / (n - correction).\n\n" ZAVRA_AXES_DOC
    "correction: a number (int or float).\n"
    "unbiased: PyTorch's older bool form, correction=1 (True) or 0 (False); TypeError when\n"
    "given with correction.\n\n"
    "Raises ValueError for an axis out of range or named twice, TypeError for bool data.\n\n"
    ">>> Tensor([1.0, 2.0, 3.0, 4.0]).var().to_numpy()\n"
    "array(1.6666666, dtype=float32)\n"
    ">>> Tensor([1.0, 2.0, 3.0, 4.0]).var(correction=0).to_numpy()\n"
    "array(1.25, dtype=float32)";

constexpr const char* kStdDoc =
    "std($self, axis=None, correction=1, keepdims=False, dim=None, keepdim=None, unbiased=None)\n--\n\n"
    "Standard deviation over the given axes: the square root of var() with the same\n"
    "arguments, taken in float64 and rounded once. Recorded:\n"
    "d(std x) = g * (x - mean) / ((n - correction) * std), and 0 for a slice whose standard\n"
    "deviation is 0 (as in PyTorch).\n\n" ZAVRA_AXES_DOC
    "correction, unbiased: as for var().\n\n"
    "Raises ValueError for an axis out of range or named twice, TypeError for bool data.\n\n"
    ">>> Tensor([[1.0, 3.0], [2.0, 2.0]]).std(dim=1, correction=0).to_numpy()\n"
    "array([1., 0.], dtype=float32)";

// what and extreme must be string literals, since they are concatenated into the text at compile
// time.
#define ZAVRA_ARG_DOC(what, extreme)                                                                    \
    "The index of the " what " element along `axis` (dim= is an alias; negative axes count\n"           \
    "from the end), or, with axis=None, its index into the flattened tensor in row-major order.\n"      \
    "The first such index wins a tie; a NaN counts as " extreme ", so the first NaN of a slice\n"     \
    "wins it, as in PyTorch. zavra has no integer type: the indices come back as a float32\n"           \
    "tensor of whole numbers, exact because an extent beyond 2^24 is refused. keepdims (or\n"         \
    "keepdim) keeps the reduced axis with extent 1 (all axes with axis=None). Not recorded:\n"         \
    "the result does not require grad.\n\n"                                                           \
    "Raises ValueError for an axis out of range, a slice of no elements and a slice longer\n"         \
    "than 2^24; TypeError for a tuple of axes, both axis and dim, and bool data.\n\n"

// The second example shows the flattened row-major index: 7.0 sits at [1][0], which is 1 * 2 + 0 =
// 2.
constexpr const char* kArgmaxDoc =
    "argmax($self, axis=None, keepdims=False, dim=None, keepdim=None)\n--\n\n"
    ZAVRA_ARG_DOC("largest", "the largest")
    ">>> Tensor([[1.0, 5.0, 5.0], [3.0, 2.0, 0.0]]).argmax(axis=1).to_numpy()\n"
    "array([1., 0.], dtype=float32)\n"
    ">>> Tensor([[1.0, 5.0], [7.0, 2.0]]).argmax().to_numpy()\n"
    "array(2., dtype=float32)";

constexpr const char* kArgminDoc =
    "argmin($self, axis=None, keepdims=False, dim=None, keepdim=None)\n--\n\n"
    ZAVRA_ARG_DOC("smallest", "the smallest")
    ">>> Tensor([[1.0, 5.0, 0.0], [3.0, 2.0, 2.0]]).argmin(dim=-1).to_numpy()\n"
    "array([2., 1.], dtype=float32)";

// The signature lists axis first and dim second, matching kCumsumNames.
constexpr const char* kCumsumDoc =
    "cumsum($self, axis, dim=None)\n--\n\n"
    "Running sums along `axis` (required; dim= is PyTorch's name for it; negative axes count\n"
    "from the end): element i is the sum of elements 0..i. Accumulated in float64, each\n"
    "result rounded once to the tensor's element type. Recorded: the gradient is the\n"
    "running sums of g taken from the end of the axis back.\n\n"
    "Raises TypeError without an axis and for bool data, ValueError for an axis out of range.\n\n"
    ">>> Tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]).cumsum(1).to_numpy()\n"
    "array([[ 1.,  3.,  6.],\n       [ 4.,  9., 15.]], dtype=float32)";

#undef ZAVRA_AXES_DOC
#undef ZAVRA_ARG_DOC

}  // namespace

// Every entry uses METH_FASTCALL | METH_KEYWORDS, and as_cfunction casts the functions to the
// PyCFunction type the slot expects. The all-null entry ends the table, as CPython requires.
PyMethodDef reduction_methods[] = {
    {"sum", as_cfunction(method_reduce<Kind::Sum, kSumName>), METH_FASTCALL | METH_KEYWORDS, kSumDoc},
    {"mean", as_cfunction(method_reduce<Kind::Mean, kMeanName>), METH_FASTCALL | METH_KEYWORDS, kMeanDoc},
    {"max", as_cfunction(method_reduce<Kind::Max, kMaxName>), METH_FASTCALL | METH_KEYWORDS, kMaxDoc},
    {"min", as_cfunction(method_reduce<Kind::Min, kMinName>), METH_FASTCALL | METH_KEYWORDS, kMinDoc},
    {"prod", as_cfunction(method_reduce<Kind::Prod, kProdName>), METH_FASTCALL | METH_KEYWORDS, kProdDoc},
    {"logsumexp", as_cfunction(method_reduce<Kind::LogSumExp, kLogSumExpName>), METH_FASTCALL | METH_KEYWORDS,
     kLogSumExpDoc},
    {"var", as_cfunction(method_variance<false, kVarName>), METH_FASTCALL | METH_KEYWORDS, kVarDoc},
    {"std", as_cfunction(method_variance<true, kStdName>), METH_FASTCALL | METH_KEYWORDS, kStdDoc},
    {"argmax", as_cfunction(method_arg_extreme<true, kArgmaxName>), METH_FASTCALL | METH_KEYWORDS, kArgmaxDoc},
    {"argmin", as_cfunction(method_arg_extreme<false, kArgminName>), METH_FASTCALL | METH_KEYWORDS, kArgminDoc},
    {"cumsum", as_cfunction(method_cumsum), METH_FASTCALL | METH_KEYWORDS, kCumsumDoc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace zavra::api
