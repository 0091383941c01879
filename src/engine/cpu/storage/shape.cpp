// Per-type dispatch of the shape operations.
#include <cstring>

#include "engine/cpu/numeric/ops/shape.hpp"
#include "engine/cpu/storage/cpu_storage.hpp"
#include "engine/cpu/storage/elementwise.hpp"
#include "engine/cpu/iter/elementwise.hpp"

namespace zavra::cpu {

namespace {

template <class T>
T one_of() {
    if constexpr (std::is_same_v<T, f16>) return f16{0x3C00};
    else if constexpr (std::is_same_v<T, bf16>) return bf16{0x3F80};
    else if constexpr (std::is_same_v<T, float>) return 1.0f;
    else return true;
}

}  // namespace

Result<CpuStorage> CpuStorage::reshape(const Shape& shape) const {
    return std::visit([&](const auto& a) -> Result<CpuStorage> {
        auto out = reshape_array(a, shape);
        if (!out) return std::move(out).error();
        return Result<CpuStorage>(std::in_place, std::move(*out));
    }, data_);
}

CpuStorage CpuStorage::transpose(std::size_t dim0, std::size_t dim1) const {
    return std::visit([&](const auto& a) { return CpuStorage(exchange_axes(a, dim0, dim1)); }, data_);
}

bool CpuStorage::is_row_major() const noexcept { return is_standard_layout(array_shape(), array_strides()); }

Result<CpuStorage> CpuStorage::contiguous() const {
    if (is_row_major()) return *this;
    const auto t = static_cast<int>(dtype());
    return elementwise(dtype(), {operand_of(*this)}, simd::kernels().convert[t][t], ResultLayout::RowMajor);
}

Result<CpuStorage> CpuStorage::cast(DType to) const {
    if (to == dtype()) return *this;
    return elementwise(to, {operand_of(*this)}, simd::kernels().convert[static_cast<int>(to)][static_cast<int>(dtype())],
                       ResultLayout::LikeFirst);
}

CpuStorage CpuStorage::zeros_like() const {
    return std::visit([](const auto& a) {
        using T = typename std::decay_t<decltype(a)>::value_type;
        NdArray<T> out = NdArray<T>::row_major(a.shape());
        std::memset(static_cast<void*>(out.mutable_origin()), 0, out.size() * sizeof(T));
        return CpuStorage(std::move(out));
    }, data_);
}

CpuStorage CpuStorage::ones_like() const {
    return std::visit([](const auto& a) {
        using T = typename std::decay_t<decltype(a)>::value_type;
        return CpuStorage(NdArray<T>::filled(a.shape(), one_of<T>()));
    }, data_);
}

namespace {

// The same buffer under new extents and strides, the origin moved by `shift` elements.
CpuStorage relabel_at(const CpuStorage::Variant& data, std::ptrdiff_t shift, Shape shape, Strides strides) {
    return std::visit([&](const auto& a) {
        using Array = std::decay_t<decltype(a)>;
        const auto offset = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(a.offset()) + shift);
        return CpuStorage(Array(a.buffer(), offset, std::move(shape), std::move(strides)));
    }, data);
}

// Strides that show an array of `from`/`strides` under `to` (same element count)
// without moving an element, or nothing when the layout has none: NumPy's rule, the
// axes of each group of merged or split extents must be contiguous among themselves.
std::optional<Strides> strides_for_view(const Shape& from, const Strides& strides, const Shape& to) {
    if (element_count(from) == 0) return row_major_strides(to);
    Shape od;
    Strides os;
    for (std::size_t i = 0; i < from.size(); ++i) {
        if (from[i] != 1) {
            od.push_back(from[i]);
            os.push_back(strides[i]);
        }
    }
    Strides out(to.size(), 0);
    std::size_t oi = 0, oj = 1, ni = 0, nj = 1;
    while (ni < to.size() && oi < od.size()) {
        std::size_t np = to[ni], op = od[oi];
        while (np != op) {
            if (np < op) np *= to[nj++];
            else op *= od[oj++];
        }
        for (std::size_t k = oi; k + 1 < oj; ++k) {
            if (os[k] != static_cast<std::ptrdiff_t>(od[k + 1]) * os[k + 1]) return std::nullopt;
        }
        out[nj - 1] = os[oj - 1];
        for (std::size_t k = nj - 1; k > ni; --k) out[k - 1] = out[k] * static_cast<std::ptrdiff_t>(to[k]);
        ni = nj++;
        oi = oj++;
    }
    const std::ptrdiff_t last = ni > 0 ? out[ni - 1] : 1;
    for (std::size_t k = ni; k < to.size(); ++k) out[k] = last;
    return out;
}

// Copies `src` (of `shape`, any strides) into the window of `dst` that starts at
// `dst_origin` with `dst_strides`: the kernel table's same-type conversion is a copy.
void copy_into(const Shape& shape, char* dst_origin, const Strides& dst_strides, const char* src_origin,
               const Strides& src_strides, DType dtype) {
    if (element_count(shape) == 0) return;
    const std::size_t width = element_width(dtype);
    // Rows that are one run in both layouts (cat along the first axis, a slice of whole
    // rows) go by memcpy: the table's same-type loop converts 16-bit types element by element.
    const std::size_t rank = shape.size();
    if (rank > 0 && src_strides[rank - 1] == 1 && dst_strides[rank - 1] == 1 && shape[rank - 1] >= 64) {
        const std::size_t row = shape[rank - 1] * width;
        if (is_standard_layout(shape, src_strides) && is_standard_layout(shape, dst_strides)) {
            std::memcpy(dst_origin, src_origin, element_count(shape) * width);
            return;
        }
        SmallVector<std::size_t, 6> at(rank, 0);
        const std::size_t rows = element_count(shape) / shape[rank - 1];
        std::ptrdiff_t s = 0, d = 0;
        for (std::size_t r = 0; r < rows; ++r) {
            std::memcpy(dst_origin + d * static_cast<std::ptrdiff_t>(width), src_origin + s * static_cast<std::ptrdiff_t>(width), row);
            for (std::size_t k = rank - 1; k-- > 0;) {
                s += src_strides[k];
                d += dst_strides[k];
                if (++at[k] < shape[k]) break;
                s -= src_strides[k] * static_cast<std::ptrdiff_t>(shape[k]);
                d -= dst_strides[k] * static_cast<std::ptrdiff_t>(shape[k]);
                at[k] = 0;
            }
        }
        return;
    }
    iter::Operand ops[2] = {{dst_origin, dst_strides.data(), width},
                            {const_cast<char*>(src_origin), src_strides.data(), width}};
    const auto t = static_cast<int>(dtype);
    iter::for_each(shape, ops, 2, simd::kernels().convert[t][t]);
}

template <class V, class T>
V inserted(const V& values, std::size_t at, T value) {
    V out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i == at) out.push_back(value);
        out.push_back(values[i]);
    }
    if (at == values.size()) out.push_back(value);
    return out;
}

template <class V>
V removed(const V& values, std::size_t at) {
    V out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != at) out.push_back(values[i]);
    }
    return out;
}

}  // namespace

CpuStorage CpuStorage::permute(std::span<const std::size_t> order) const {
    const Shape& shape = array_shape();
    const Strides& strides = array_strides();
    Shape s;
    Strides st;
    for (std::size_t axis : order) {
        s.push_back(shape[axis]);
        st.push_back(strides[axis]);
    }
    return relabel_at(data_, 0, std::move(s), std::move(st));
}

std::optional<CpuStorage> CpuStorage::view_as(const Shape& shape) const {
    std::optional<Strides> strides = strides_for_view(array_shape(), array_strides(), shape);
    if (!strides) return std::nullopt;
    return relabel_at(data_, 0, shape, std::move(*strides));
}

CpuStorage CpuStorage::expand(const Shape& shape) const {
    const Shape& from = array_shape();
    const Strides& from_strides = array_strides();
    const std::size_t lead = shape.size() - from.size();
    Strides strides(shape.size(), 0);
    for (std::size_t i = 0; i < from.size(); ++i) {
        strides[lead + i] = from[i] == shape[lead + i] ? from_strides[i] : 0;
    }
    return relabel_at(data_, 0, shape, std::move(strides));
}

CpuStorage CpuStorage::narrow(std::size_t axis, std::size_t start, std::size_t length, bool keep) const {
    Shape shape = array_shape();
    Strides strides = array_strides();
    // An empty window keeps the origin: no element is read, and the shift could leave the buffer.
    const std::ptrdiff_t shift = length == 0 ? 0 : static_cast<std::ptrdiff_t>(start) * strides[axis];
    shape[axis] = length;
    if (!keep) return relabel_at(data_, shift, removed(shape, axis), removed(strides, axis));
    return relabel_at(data_, shift, std::move(shape), std::move(strides));
}

CpuStorage CpuStorage::embed(const Shape& shape, std::size_t axis, std::size_t start, bool keep) const {
    const Strides out_strides = row_major_strides(shape);
    CpuStorage out = uninitialized(dtype(), shape, out_strides);
    const std::size_t width = element_width(dtype());
    if (element_count(shape) == 0) return out;
    std::memset(out.mutable_bytes(), 0, element_count(shape) * width);
    const Shape part = keep ? array_shape() : inserted(array_shape(), axis, std::size_t{1});
    const Strides part_strides = keep ? array_strides() : inserted(array_strides(), axis, std::ptrdiff_t{0});
    char* window = out.mutable_bytes() + static_cast<std::ptrdiff_t>(start) * out_strides[axis] * static_cast<std::ptrdiff_t>(width);
    copy_into(part, window, out_strides, origin_bytes(), part_strides, dtype());
    return out;
}

CpuStorage CpuStorage::concat(std::span<const CpuStorage* const> parts, std::size_t axis, bool stack) {
    const CpuStorage& first = *parts[0];
    Shape shape = stack ? inserted(first.array_shape(), axis, parts.size()) : first.array_shape();
    if (!stack) {
        shape[axis] = 0;
        for (const CpuStorage* p : parts) shape[axis] += p->array_shape()[axis];
    }
    const Strides out_strides = row_major_strides(shape);
    CpuStorage out = uninitialized(first.dtype(), shape, out_strides);
    const auto width = static_cast<std::ptrdiff_t>(element_width(first.dtype()));
    std::size_t at = 0;
    for (const CpuStorage* p : parts) {
        const Shape part = stack ? inserted(p->array_shape(), axis, std::size_t{1}) : p->array_shape();
        const Strides part_strides = stack ? inserted(p->array_strides(), axis, std::ptrdiff_t{0}) : p->array_strides();
        if (element_count(part) != 0) {
            char* window = out.mutable_bytes() + static_cast<std::ptrdiff_t>(at) * out_strides[axis] * width;
            copy_into(part, window, out_strides, p->origin_bytes(), part_strides, first.dtype());
        }
        at += part[axis];
    }
    return out;
}

}  // namespace zavra::cpu
