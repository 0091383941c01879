// The one untyped element-wise entry: every element-wise operation and gradient
// kernel is (result element type, operands, inner loop) run through it.
#pragma once

#include <cstddef>

#include "engine/cpu/storage/cpu_storage.hpp"
#include "engine/cpu/simd/kernel_table.hpp"

namespace zavra::cpu {

// One input as bytes: a storage, or a single value read with zero strides.
struct Operand {
    const char* origin;
    const Shape* shape;      // null for a single value
    const Strides* strides;  // in elements
    std::size_t width;
};

inline Operand operand_of(const CpuStorage& s) {
    return Operand{s.origin_bytes(), &s.array_shape(), &s.array_strides(), element_width(s.dtype())};
}

// A float32 number held in an element type's bytes: rounded once, before any element.
struct ScalarBox {
    alignas(4) unsigned char bytes[4];
    std::size_t width;
    ScalarBox(DType type, float value);
    Operand operand() const { return Operand{reinterpret_cast<const char*>(bytes), nullptr, nullptr, width}; }
};

// Memory order of new results.
enum class ResultLayout {
    Preferred,  // the two-operand preference rule (row-major unless both prefer column-major)
    LikeFirst,  // the first input's own strides when they are dense (one-operand maps)
    RowMajor,
};

// Broadcasts `inputs` to one shape, makes `outputs` new arrays of element type
// `result` over it and runs `loop` over (outputs..., inputs...). A broadcast that
// cannot be addressed fails, naming the first input ("A") or a later one ("RHS").
Result<void> run_elementwise(DType result, CpuStorage* outputs, int output_count, const Operand* inputs,
                             int input_count, simd::Loop loop, ResultLayout layout);

// One output, the common case: operands already laid out as one run (row-major over
// one shape, or single values) make their result with one move and one loop call.
Result<CpuStorage> elementwise(DType result, std::initializer_list<Operand> inputs, simd::Loop loop,
                               ResultLayout layout = ResultLayout::Preferred);

inline Result<StoragePair> elementwise2(DType result, std::initializer_list<Operand> inputs, simd::Loop loop,
                                        ResultLayout layout = ResultLayout::RowMajor) {
    CpuStorage out[2] = {CpuStorage::empty(result), CpuStorage::empty(result)};
    ZAVRA_CHECK(run_elementwise(result, out, 2, inputs.begin(), static_cast<int>(inputs.size()), loop, layout));
    return StoragePair{std::move(out[0]), std::move(out[1])};
}

}  // namespace zavra::cpu
