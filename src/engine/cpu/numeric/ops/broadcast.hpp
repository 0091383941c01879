// Broadcasting: the common shape of two shapes and the strides of a stretched view.
#pragma once

#include <string>
#include <utility>

#include "engine/cpu/array/nd_array.hpp"
#include "support/result.hpp"
#include "support/shape.hpp"

namespace zavra::cpu {

Result<Shape> broadcast_shapes(const Shape& a, const Shape& b);

// Strides of an array (shape, strides) stretched onto `target`: the source's own
// stride where the extents agree, 0 where an extent of 1 is stretched or an axis
// is missing. The caller guarantees that the shapes are compatible.
inline Strides broadcast_strides(const Shape& shape, const Strides& strides, const Shape& target) {
    Strides out(target.size(), 0);
    const std::size_t lead = target.size() - shape.size();
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == target[lead + i]) out[lead + i] = strides[i];
    }
    return out;
}

}  // namespace zavra::cpu
