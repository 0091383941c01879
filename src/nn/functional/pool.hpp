// nn.functional.max_pool2d, avg_pool2d, adaptive_avg_pool2d and pad: the recorded
// operations and their bindings.
#pragma once

#include "binding/python.hpp"

namespace zavra::nn::functional {

extern PyMethodDef max_pool2d_def;
extern PyMethodDef avg_pool2d_def;
extern PyMethodDef adaptive_avg_pool2d_def;
extern PyMethodDef pad_def;

}  // namespace zavra::nn::functional
