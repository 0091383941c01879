// The list of operation families (see families.hpp).
#include "tensor/api/families.hpp"

namespace zavra::api {

const OpFamily op_families[] = {
    {"conversions", conversion_methods, nullptr, nullptr},
    {"views", view_methods, nullptr, nullptr},
    {"joins", join_methods, join_functions, nullptr},
    {"reductions", reduction_methods, nullptr, nullptr},
    {"indexing", indexing_methods, indexing_functions, indexing_functional},
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace zavra::api
