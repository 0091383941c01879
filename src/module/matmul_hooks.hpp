// Private module functions that show and choose the path of 16-bit matrix products.
#pragma once

#include "binding/python.hpp"

namespace zavra::module {

// Adds _last_matmul_path, _matmul_unit and _set_matmul_path; 0 or -1 with an exception set.
int add_matmul_hooks(PyObject* module);

}  // namespace zavra::module
