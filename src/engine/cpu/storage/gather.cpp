// Gathers of blocks at given offsets (indexing, index_select, gather, embedding) and
// their gradients, which add every block's gradient back where it was read.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include "engine/cpu/iter/elementwise.hpp"
#include "engine/cpu/storage/cpu_storage.hpp"

namespace zavra::cpu {

namespace {

// Copies one element per offset: the element width is known to the compiler, so the
// loop is plain loads and stores.
template <class Word>
void gather_words(const char* from, std::span<const std::ptrdiff_t> offsets, char* to) {
    const auto* src = reinterpret_cast<const Word*>(from);
    auto* dst = reinterpret_cast<Word*>(to);
    for (std::size_t b = 0; b < offsets.size(); ++b) std::memcpy(dst + b, src + offsets[b], sizeof(Word));
}

// Positions (in elements) of a block's elements in row-major order of `shape`.
std::vector<std::ptrdiff_t> block_positions(const Shape& shape, const Strides& strides) {
    std::vector<std::ptrdiff_t> out(element_count(shape));
    SmallVector<std::size_t, 6> at(shape.size(), 0);
    std::ptrdiff_t pos = 0;
    for (std::size_t k = 0; k < out.size(); ++k) {
        out[k] = pos;
        for (std::size_t d = shape.size(); d-- > 0;) {
            pos += strides[d];
            if (++at[d] < shape[d]) break;
            pos -= strides[d] * static_cast<std::ptrdiff_t>(shape[d]);
            at[d] = 0;
        }
    }
    return out;
}

// Whether a block's elements are one run (row-major over the block).
bool dense_block(const Shape& shape, const Strides& strides) {
    return element_count(shape) <= 1 || is_standard_layout(shape, strides);
}

// dst[k] += src[k] over a block: one run, or scattered to `positions`.
inline void add_block(float* dst, const float* src, std::size_t n, const std::ptrdiff_t* positions) {
    if (!positions) {
        for (std::size_t k = 0; k < n; ++k) dst[k] += src[k];
    } else {
        for (std::size_t k = 0; k < n; ++k) dst[positions[k]] += src[k];
    }
}

}  // namespace

CpuStorage CpuStorage::window(std::ptrdiff_t shift, Shape shape, Strides strides) const {
    return std::visit([&](const auto& a) {
        using Array = std::decay_t<decltype(a)>;
        const auto offset = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(a.offset()) + shift);
        return CpuStorage(Array(a.buffer(), offset, std::move(shape), std::move(strides)));
    }, data_);
}

CpuStorage gather_blocks(const CpuStorage& source, std::span<const std::ptrdiff_t> offsets, const Shape& block_shape,
                         const Strides& block_strides) {
    Shape shape;
    shape.push_back(offsets.size());
    for (std::size_t e : block_shape) shape.push_back(e);
    CpuStorage out = CpuStorage::uninitialized(source.dtype(), shape, row_major_strides(shape));
    const std::size_t block = element_count(block_shape);
    if (offsets.empty() || block == 0) return out;
    const std::size_t width = element_width(source.dtype());
    const char* from = source.origin_bytes();
    char* to = out.mutable_bytes();
    if (block == 1) {
        switch (width) {
            case 1: gather_words<std::uint8_t>(from, offsets, to); break;
            case 2: gather_words<std::uint16_t>(from, offsets, to); break;
            default: gather_words<std::uint32_t>(from, offsets, to); break;
        }
        return out;
    }
    const std::size_t bytes = block * width;
    if (dense_block(block_shape, block_strides)) {
        for (std::size_t b = 0; b < offsets.size(); ++b) {
            std::memcpy(to + b * bytes, from + offsets[b] * static_cast<std::ptrdiff_t>(width), bytes);
        }
        return out;
    }
    // Strided blocks: the kernel table's same-type conversion is the copy.
    const Strides dst_strides = row_major_strides(block_shape);
    const auto t = static_cast<int>(source.dtype());
    for (std::size_t b = 0; b < offsets.size(); ++b) {
        iter::Operand ops[2] = {{to + b * bytes, dst_strides.data(), width},
                                {const_cast<char*>(from) + offsets[b] * static_cast<std::ptrdiff_t>(width),
                                 block_strides.data(), width}};
        iter::for_each(block_shape, ops, 2, simd::kernels().convert[t][t]);
    }
    return out;
}

Result<CpuStorage> scatter_add_blocks(const CpuStorage& grad, const Shape& shape, std::span<const std::ptrdiff_t> offsets,
                                      const Shape& block_shape, const Strides& block_strides, std::ptrdiff_t skip) {
    const DType dtype = grad.dtype();
    const std::size_t total = element_count(shape), block = element_count(block_shape), n = offsets.size();
    CpuStorage out = CpuStorage::uninitialized(dtype, shape, row_major_strides(shape));
    if (total == 0) return out;
    std::memset(out.mutable_bytes(), 0, total * element_width(dtype));
    if (n == 0 || block == 0) return out;
    // The gradient's blocks, row-major, each read as float32: 16-bit ones are widened a
    // block at a time (a widened copy of the whole gradient would cost a pass of its own).
    ZAVRA_TRY(rows, grad.contiguous());
    const char* gbytes = rows.origin_bytes();
    const auto widen = dtype == DType::BF16 ? simd::kernels().widen_bf16 : simd::kernels().widen_f16;
    std::vector<float> staged(dtype == DType::F32 ? 0 : block);
    auto block_f32 = [&](std::size_t b) -> const float* {
        if (dtype == DType::F32) return reinterpret_cast<const float*>(gbytes) + b * block;
        widen(reinterpret_cast<const std::uint16_t*>(gbytes) + b * block, staged.data(), block);
        return staged.data();
    };
    std::vector<std::ptrdiff_t> scattered;
    if (!dense_block(block_shape, block_strides)) scattered = block_positions(block_shape, block_strides);
    const std::ptrdiff_t* positions = scattered.empty() ? nullptr : scattered.data();

    if (dtype == DType::F32) {
        auto* o = reinterpret_cast<float*>(out.mutable_bytes());
        for (std::size_t b = 0; b < n; ++b) {
            if (offsets[b] != skip) add_block(o + offsets[b], block_f32(b), block, positions);
        }
        return out;
    }
    // 16-bit results: every element gathers its whole sum in float32, then is rounded once.
    if (block == 1 || n * block >= total) {
        std::vector<float> acc(total, 0.0f);
        for (std::size_t b = 0; b < n; ++b) {
            if (offsets[b] != skip) add_block(acc.data() + offsets[b], block_f32(b), block, positions);
        }
        store_float32(acc.data(), dtype, reinterpret_cast<std::byte*>(out.mutable_bytes()), total);
        return out;
    }
    // Few blocks into a large array: blocks read at one offset are summed together (in
    // their order), and only the blocks read are written. Blocks at different offsets
    // never share an element (their offsets differ along the indexed axes).
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return offsets[a] < offsets[b]; });
    std::vector<float> acc(block);
    const std::size_t width = element_width(dtype);
    std::vector<std::byte> narrowed(positions ? block * width : 0);
    std::byte* base = reinterpret_cast<std::byte*>(out.mutable_bytes());
    for (std::size_t i = 0; i < n;) {
        const std::ptrdiff_t at = offsets[order[i]];
        std::size_t j = i + 1;
        while (j < n && offsets[order[j]] == at) ++j;
        if (at != skip) {
            widen(reinterpret_cast<const std::uint16_t*>(gbytes) + order[i] * block, acc.data(), block);
            for (std::size_t k = i + 1; k < j; ++k) add_block(acc.data(), block_f32(order[k]), block, nullptr);
            if (!positions) {
                store_float32(acc.data(), dtype, base + at * static_cast<std::ptrdiff_t>(width), block);
            } else {
                store_float32(acc.data(), dtype, narrowed.data(), block);
                for (std::size_t k = 0; k < block; ++k) {
                    std::memcpy(base + (at + positions[k]) * static_cast<std::ptrdiff_t>(width),
                                narrowed.data() + k * width, width);
                }
            }
        }
        i = j;
    }
    return out;
}

CpuStorage embed_window(const CpuStorage& grad, const Shape& shape, std::ptrdiff_t offset, const Strides& strides) {
    const DType dtype = grad.dtype();
    const std::size_t width = element_width(dtype);
    CpuStorage out = CpuStorage::uninitialized(dtype, shape, row_major_strides(shape));
    if (element_count(shape) == 0) return out;
    std::memset(out.mutable_bytes(), 0, element_count(shape) * width);
    if (element_count(grad.array_shape()) == 0) return out;
    iter::Operand ops[2] = {{out.mutable_bytes() + offset * static_cast<std::ptrdiff_t>(width), strides.data(), width},
                            {const_cast<char*>(grad.origin_bytes()), grad.array_strides().data(), width}};
    const auto t = static_cast<int>(dtype);
    iter::for_each(grad.array_shape(), ops, 2, simd::kernels().convert[t][t]);
    return out;
}

}  // namespace zavra::cpu
