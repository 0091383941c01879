// Broadcasting, result layout and the walk for the untyped element-wise entry.
#include "engine/cpu/storage/elementwise.hpp"

#include <algorithm>
#include <cstring>

#include "engine/cpu/iter/elementwise.hpp"
#include "engine/cpu/iter/layout.hpp"
#include "engine/cpu/numeric/half.hpp"
#include "engine/cpu/numeric/ops/broadcast.hpp"
#include "support/interrupt.hpp"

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

// Whether every input is row-major over the first input's shape (axes of extent 1
// aside, as in is_standard_layout) or a single value. Then the walk would drop the
// axes of extent 1 and merge the others into one run for every operand: the loop runs
// once, over all elements, with no broadcast to work out. One pass over the axes for
// all inputs together.
bool one_run(const Operand* inputs, int count) {
    const Shape* shape = inputs[0].shape;
    if (!shape) return false;
    const std::size_t rank = shape->size();
    const std::size_t* extent = shape->data();
    const std::ptrdiff_t* strides[iter::kMaxOperands];
    int arrays = 0;
    for (int k = 0; k < count; ++k) {
        const Shape* own = inputs[k].shape;
        if (!own) continue;
        if (own != shape) {  // a few extents: compared in place, not through memcmp
            if (own->size() != rank) return false;
            const std::size_t* other = own->data();
            for (std::size_t i = 0; i < rank; ++i) {
                if (other[i] != extent[i]) return false;
            }
        }
        strides[arrays++] = inputs[k].strides->data();
    }
    std::ptrdiff_t expected = 1;
    for (std::size_t i = rank; i-- > 0;) {
        if (extent[i] == 0) return true;  // no element: any strides will do
        if (extent[i] == 1) continue;
        for (int k = 0; k < arrays; ++k) {
            if (strides[k][i] != expected) return std::find(extent, extent + i, 0) != extent + i;
        }
        expected *= static_cast<std::ptrdiff_t>(extent[i]);
    }
    return true;
}

// The strides the general path gives the result of one_run() inputs: the first input's
// own for LikeFirst (row-major up to axes of extent 1, so dense), row-major otherwise
// (the preference rule picks row-major for row-major operands and single values).
Strides one_run_strides(const Operand* inputs, ResultLayout layout) {
    return layout == ResultLayout::LikeFirst ? *inputs[0].strides : row_major_strides(*inputs[0].shape);
}

// The loop call of one_run() inputs over new row-major outputs: the same call the walk
// makes (one element has no axis left, so it steps by 0).
void run_one(CpuStorage* outputs, int output_count, const Operand* inputs, int input_count, simd::Loop loop) {
    const std::size_t n = element_count(*inputs[0].shape);
    if (n == 0) return;
    char* ptrs[iter::kMaxOperands];
    std::ptrdiff_t steps[iter::kMaxOperands];
    for (int k = 0; k < output_count; ++k) {
        ptrs[k] = outputs[k].mutable_bytes();
        steps[k] = n == 1 ? 0 : static_cast<std::ptrdiff_t>(element_width(outputs[k].dtype()));
    }
    for (int k = 0; k < input_count; ++k) {
        ptrs[output_count + k] = const_cast<char*>(inputs[k].origin);
        steps[output_count + k] = n == 1 || !inputs[k].shape ? 0 : static_cast<std::ptrdiff_t>(inputs[k].width);
    }
    // In pieces with a poll for an interrupt between them, as the general walk goes; the
    // output of a stopped run is discarded by the caller's binding.
    const int count = output_count + input_count;
    for (std::size_t done = 0; done < n; done += iter::kPiece) {
        const std::size_t m = n - done < iter::kPiece ? n - done : iter::kPiece;
        loop(ptrs, steps, m);
        if (interrupt::stop_requested(m)) return;
        for (int k = 0; k < count; ++k) ptrs[k] += steps[k] * static_cast<std::ptrdiff_t>(m);
    }
}

}  // namespace

Result<CpuStorage> elementwise(DType result, std::initializer_list<Operand> inputs, simd::Loop loop,
                               ResultLayout layout) {
    const Operand* in = inputs.begin();
    const int count = static_cast<int>(inputs.size());
    if (count < iter::kMaxOperands && one_run(in, count)) {
        Result<CpuStorage> out = CpuStorage::uninitialized_result(result, *in[0].shape, one_run_strides(in, layout));
        run_one(&*out, 1, in, count, loop);
        return out;
    }
    CpuStorage out = CpuStorage::empty(result);
    ZAVRA_CHECK(run_elementwise(result, &out, 1, in, count, loop, layout));
    return out;
}

Result<void> run_elementwise(DType result, CpuStorage* outputs, int output_count, const Operand* inputs,
                             int input_count, simd::Loop loop, ResultLayout layout) {
    if (output_count + input_count > iter::kMaxOperands) throw InternalFailure("too many element-wise operands");
    if (one_run(inputs, input_count)) {
        const Strides out_strides = one_run_strides(inputs, layout);
        for (int k = 0; k < output_count; ++k) {
            outputs[k] = CpuStorage::uninitialized(result, *inputs[0].shape, out_strides);
        }
        run_one(outputs, output_count, inputs, input_count, loop);
        return {};
    }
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
