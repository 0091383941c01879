// Operation families: each family file (forward passes, nodes with their rules,
// bindings) defines its method tables, and this list assembles them into the Tensor
// type, the zavra_core module and nn.functional in one place. A new family adds one
// declaration and one entry in families.cpp.
#pragma once

#include "binding/python.hpp"

namespace zavra::api {

struct OpFamily {
    const char* name;
    PyMethodDef* tensor_methods;    // Tensor methods, or null; each table ends with a null entry
    PyMethodDef* module_functions;  // zavra_core functions (exported by zavra), or null
    PyMethodDef* functional;        // nn.functional functions, or null
};

// The family tables (each in its family file).
extern PyMethodDef conversion_methods[];  // conversions.cpp
extern PyMethodDef view_methods[];        // views.cpp
extern PyMethodDef join_methods[];        // joins.cpp
extern PyMethodDef join_functions[];      // joins.cpp
extern PyMethodDef reduction_methods[];   // reductions.cpp
extern PyMethodDef indexing_methods[];     // indexing.cpp
extern PyMethodDef indexing_functions[];   // indexing.cpp
extern PyMethodDef indexing_functional[];  // indexing.cpp
extern PyMethodDef cast_methods[];        // casts.cpp
extern PyMethodDef cast_functions[];      // casts.cpp
extern PyMethodDef activation_functions[];  // activations.cpp

// Ends with an entry whose name is null.
extern const OpFamily op_families[];

}  // namespace zavra::api
