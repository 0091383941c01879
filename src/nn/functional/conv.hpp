// nn.functional.conv2d and conv1d: the recorded convolution and its bindings, and the
// argument helpers the pooling functions share.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "binding/python.hpp"
#include "engine/cpu/storage/cpu_storage.hpp"
#include "support/result.hpp"
#include "tensor/core/tensor.hpp"

namespace zavra::nn::functional {

struct ConvOptions {
    std::size_t spatial = 2;  // 1: conv1d (height 1 internally)
    std::array<std::size_t, 2> stride{1, 1}, dilation{1, 1}, pad_before{0, 0}, pad_after{0, 0};
    std::size_t groups = 1;
};

// The convolution of `input` ([N, C, *spatial] or unbatched [C, *spatial]) by `weight`
// ([C_out, C / groups, *kernel]) plus `bias` ([C_out], may be null), as PyTorch defines it.
Result<Tensor> convolution(const Tensor& input, const Tensor& weight, const Tensor* bias, const ConvOptions& options,
                           const char* display);

// A float32 result of a float type: written in place for float32, rounded once per
// element into the 16-bit type at the end otherwise.
class Float32Result {
public:
    Float32Result(DType dtype, const Shape& shape);
    float* data() noexcept { return data_; }
    cpu::CpuStorage take();

private:
    DType dtype_;
    Shape shape_;
    std::optional<cpu::CpuStorage> storage_;
    std::vector<float> scratch_;
    float* data_ = nullptr;
};

// The elements of a float storage as dense row-major float32: in place when they
// already are, else widened into `scratch`.
const float* dense_f32(const cpu::CpuStorage& storage, std::vector<float>& scratch);

// An int, or a sequence of `count` ints (each at least `least`), as PyTorch's
// stride/padding/kernel_size arguments: ValueError naming `param` otherwise.
Result<std::array<std::size_t, 2>> spatial_ints(PyObject* value, std::size_t count, const char* display,
                                                const char* param, long long least);

extern PyMethodDef conv2d_def;
extern PyMethodDef conv1d_def;

}  // namespace zavra::nn::functional
