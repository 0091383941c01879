// Broadcasting, result layout and the walk for the untyped element-wise entry.
#include "engine/cpu/storage/elementwise.hpp"

#include <cstring>

#include "engine/cpu/iter/elementwise.hpp"
#include "engine/cpu/iter/layout.hpp"
#include "engine/cpu/numeric/half.hpp"
#include "engine/cpu/numeric/ops/broadcast.hpp"

namespace zavra::cpu {

ScalarBox::ScalarBox(DType type, float value) : bytes{}, width(element_width(type)) {
    switch (type) {
        case DType::F16: {
            std::uint16_t h = narrow<f16>(value).bits;
            std::memcpy(bytes, &h, 2);
            break;
        }
        case DType::BF16: {
            std::uint16_t h = narrow<bf16>(value).bits;
            std::memcpy(bytes, &h, 2);
            break;
        }
        case DType::F32: std::memcpy(bytes, &value, 4); break;
        case DType::Bool: bytes[0] = value != 0.0f; break;
    }
}

namespace {

const Shape kScalarShape{};

const Shape& shape_of(const Operand& o) { return o.shape ? *o.shape : kScalarShape; }

}  // namespace

Result<void> run_elementwise(DType result, CpuStorage* outputs, int output_count, const Operand* inputs,
                             int input_count, simd::Loop loop, ResultLayout layout) {
    if (output_count + input_count > iter::kMaxOperands) throw InternalFailure("too many element-wise operands");
    // Operands of one shape need no stretched view: their own strides serve, and the
    // common shape is that of an existing array, so its size is addressable.
    bool same = true;
    for (int k = 1; k < input_count && same; ++k) same = inputs[k].shape && *inputs[k].shape == shape_of(inputs[0]);
    same = same && inputs[0].shape;
    Shape common = shape_of(inputs[0]);
    if (!same) {
        // The size test depends only on the common shape, so a failure is reported
        // for the first operand that makes it unaddressable.
        for (int k = 1; k < input_count; ++k) {
            ZAVRA_TRY(next, broadcast_shapes(common, shape_of(inputs[k])));
            common = std::move(next);
            if (!checked_element_count(common)) {
                const bool first = k == 1;
                return Error::runtime(std::string("Broadcast failed for ") + (first ? "A: " : "RHS: ") +
                                      shape_text(shape_of(inputs[first ? 0 : k])) + " -> " + shape_text(common));
            }
        }
    }
    Strides strides[iter::kMaxOperands];
    for (int k = 0; k < input_count; ++k) {
        const Operand& in = inputs[k];
        if (same) strides[k] = *in.strides;
        else if (!in.shape) strides[k] = Strides(common.size(), 0);
        else strides[k] = broadcast_strides(*in.shape, *in.strides, common);
    }

    Strides out_strides;
    switch (layout) {
        case ResultLayout::Preferred:
            out_strides = iter::strides_for(
                common, iter::preferred_order(common, strides[0], input_count > 1 ? strides[1] : strides[0]));
            break;
        case ResultLayout::LikeFirst: out_strides = iter::unary_result_strides(common, strides[0]); break;
        case ResultLayout::RowMajor: out_strides = row_major_strides(common); break;
    }
    const std::size_t out_width = element_width(result);
    iter::Operand ops[iter::kMaxOperands];
    for (int k = 0; k < output_count; ++k) {
        outputs[k] = CpuStorage::uninitialized(result, common, out_strides);
        ops[k] = {outputs[k].mutable_bytes(), outputs[k].array_strides().data(), out_width};
    }
    for (int k = 0; k < input_count; ++k) {
        ops[output_count + k] = {const_cast<char*>(inputs[k].origin), strides[k].data(), inputs[k].width};
    }
    iter::for_each(common, ops, output_count + input_count, loop);
    return {};
}

}  // namespace zavra::cpu
