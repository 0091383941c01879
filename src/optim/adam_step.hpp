// The private binding of the fused Adam update.
#pragma once

#include "binding/python.hpp"

namespace zavra::optim {

extern PyMethodDef adam_step_def;

}  // namespace zavra::optim
