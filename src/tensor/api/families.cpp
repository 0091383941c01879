// The list of operation families (see families.hpp).
#include "tensor/api/families.hpp"

namespace zavra::api {

const OpFamily op_families[] = {
    {"conversions", conversion_methods, nullptr, nullptr},
    {"views", view_methods, nullptr, nullptr},
    {"joins", join_methods, join_functions, nullptr},
    {"reductions", reduction_methods, nullptr, nullptr},
    {"indexing", indexing_methods, indexing_functions, indexing_functional},
    {"casts", cast_methods, cast_functions, nullptr},
    {"activations", nullptr, nullptr, activation_functions},
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace zavra::api
