// The list of operation families (see families.hpp).
#include "tensor/api/families.hpp"

namespace zavra::api {

const OpFamily op_families[] = {
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace zavra::api
