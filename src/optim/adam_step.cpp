// zavra_core._adam_step(param, grad, exp_avg, exp_avg_sq, lr, beta1, beta2, eps,
// weight_decay, step, decoupled): the fused Adam/AdamW update used by zavra.optim,
// in place on contiguous float32 buffers (NumPy arrays).
#include "optim/adam_step.hpp"

#include <cmath>
#include <cstring>
#include <string>

#include "binding/arg_binder.hpp"
#include "binding/py_ref.hpp"
#include "binding/raise.hpp"
#include "binding/threads.hpp"
#include "optim/adam.hpp"

namespace zavra::optim {

namespace {

constexpr const char* kAdamNames[] = {"param", "grad", "exp_avg", "exp_avg_sq", "lr",       "beta1",
                                  "beta2", "eps",  "weight_decay", "step",   "decoupled"};
constexpr py::Signature kAdamSignature{"_adam_step()", kAdamNames, 11, 11};

// One Adam update reads and writes four floats and takes a square root: about two
// element-wise operations' work per element, in the detach threshold's units.
constexpr std::size_t kAdamWorkPerElement = 2;

// One held buffer view, released with the object.
class BufferView {
public:
    BufferView() = default;
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() {
        if (held_) PyBuffer_Release(&view_);
    }

    // A C-contiguous float32 view of `object`, writable when asked.
    Result<void> acquire(PyObject* object, bool writable, const char* parameter) {
        int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
        if (PyObject_GetBuffer(object, &view_, flags) < 0) return py::with_note(Error::python_set(), parameter);
        held_ = true;
        const char* format = view_.format ? view_.format : "B";
        if (*format == '<' || *format == '=' || *format == '@') ++format;
        if (view_.itemsize != 4 || std::strcmp(format, "f") != 0)
            return py::with_note(Error::type(std::string("_adam_step(): expected a float32 array, got format '") +
                                             (view_.format ? view_.format : "B") + "'"),
                                 parameter);
        return {};
    }

    char* begin() const { return static_cast<char*>(view_.buf); }
    char* end() const { return begin() + view_.len; }
    std::size_t count() const { return static_cast<std::size_t>(view_.len) / 4; }
    float* floats() const { return reinterpret_cast<float*>(view_.buf); }

private:
    Py_buffer view_{};
    bool held_ = false;
};

bool overlap(const BufferView& a, const BufferView& b) {
    return a.count() && b.count() && a.begin() < b.end() && b.begin() < a.end();
}

PyObject* adam_step(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&]() -> Result<py::PyRef> {
        PyObject* arg[11];
        if (!py::bind(kAdamSignature, args, PyVectorcall_NARGS(nargs), kwnames, arg)) return Error::python_set();
        BufferView p, g, m, v;
        if (auto r = p.acquire(arg[0], true, "param"); !r) return std::move(r).error();
        if (auto r = g.acquire(arg[1], false, "grad"); !r) return std::move(r).error();
        if (auto r = m.acquire(arg[2], true, "exp_avg"); !r) return std::move(r).error();
        if (auto r = v.acquire(arg[3], true, "exp_avg_sq"); !r) return std::move(r).error();
        const std::size_t n = p.count();
        if (g.count() != n || m.count() != n || v.count() != n)
            return Error::value("_adam_step(): param, grad, exp_avg and exp_avg_sq must have the same size");
        if (overlap(p, g) || overlap(p, m) || overlap(p, v) || overlap(g, m) || overlap(g, v) || overlap(m, v))
            return Error::value("_adam_step(): param, grad, exp_avg and exp_avg_sq must not share memory");

        double h[5];  // lr, beta1, beta2, eps, weight_decay
        for (int i = 0; i < 5; ++i) {
            Result<double> number = py::to_double(arg[4 + i]);
            if (!number) return py::with_note(std::move(number).error(), kAdamNames[4 + i]);
            h[i] = *number;
        }
        Result<std::size_t> step = py::to_size(arg[9]);
        if (!step) return py::with_note(std::move(step).error(), "step");
        if (*step == 0) return py::with_note(Error::value("_adam_step(): step counts from 1"), "step");
        Result<bool> decoupled = py::to_bool(arg[10]);
        if (!decoupled) return py::with_note(std::move(decoupled).error(), "decoupled");

        const double lr = h[0], beta1 = h[1], beta2 = h[2], eps = h[3], decay = h[4];
        const double t = static_cast<double>(*step);
        AdamScalars s{};
        s.decay_factor = *decoupled ? static_cast<float>(1.0 - lr * decay) : 1.0f;
        s.l2 = *decoupled ? 0.0f : static_cast<float>(decay);
        s.one_minus_beta1 = static_cast<float>(1.0 - beta1);
        s.beta2 = static_cast<float>(beta2);
        s.one_minus_beta2 = static_cast<float>(1.0 - beta2);
        s.bias_correction2_sqrt = static_cast<float>(std::sqrt(1.0 - std::pow(beta2, t)));
        s.eps = static_cast<float>(eps);
        s.neg_step_size = static_cast<float>(-(lr / (1.0 - std::pow(beta1, t))));

        const AdamKernel kernel = adam_f32_kernel();
        // Only the four buffers are touched; their exports keep the arrays alive and unresized.
        py::detached(n * kAdamWorkPerElement, [&] { kernel(p.floats(), g.floats(), m.floats(), v.floats(), n, s); });
        return py::PyRef::borrow(Py_None);
    });
}

}  // namespace

PyMethodDef adam_step_def = {
    "_adam_step", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(adam_step)),
    METH_FASTCALL | METH_KEYWORDS,
    "_adam_step(param, grad, exp_avg, exp_avg_sq, lr, beta1, beta2, eps, weight_decay, step, decoupled)\n--\n\n"
    "One Adam (decoupled=False) or AdamW (decoupled=True) update, in place on C-contiguous float32\n"
    "buffers of one size; step counts from 1. Used by zavra.optim."};

}  // namespace zavra::optim
