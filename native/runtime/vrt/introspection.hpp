// What introspection reads on a Python function, for a C++ function handed to
// code that inspects it before it calls it (task queues that build an
// argument checker from it, decorators that copy its attributes).
//
// A `vantu.function` has its name, module, documentation and signature, but
// it is not a Python function: it has no `__annotations__`, and introspection
// that treats a non-function as a callable object reads `type(fn).__name__`
// and then `fn.__call__` (for its signature and its `__module__`), which is
// the type's anonymous call slot. `function_like(fn)` gives it empty
// `__annotations__` and a `__call__` that is the function itself, so that
// both roads lead to the function's own signature and module.
#pragma once

#include "function.hpp"

namespace vrt {

// Returns `fn` (made by vrt::function or vrt::make_function).
inline nb::object function_like(nb::object fn) {
    setattr(fn, "__annotations__", nb::dict());
    setattr(fn, "__call__", fn);
    return fn;
}

}  // namespace vrt
