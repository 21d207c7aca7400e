// A signature for a C++ function, for callers that inspect what they are
// handed before they call it (task queues that build an argument checker
// from it, `inspect.signature`, help()).
//
// `vantu.function` is not a Python function, so `inspect` finds nothing to
// read on it. `with_signature(fn, {"a", "b"})` gives it what Python functions
// carry: `__signature__` (parameters by position or by name, none with a
// default), empty `__annotations__`, and `__call__` pointing at the function
// itself, since introspection that treats a non-function as a callable object
// reads `type(fn).__name__` and then `fn.__call__` (its signature and its
// `__module__`), which would otherwise be the type's anonymous call slot.
#pragma once

#include "function.hpp"

#include <initializer_list>

namespace vrt {

// Give `fn` (made by vrt::function or vrt::make_function) the signature of a
// Python function with the parameters `params`, in this order. Returns `fn`.
inline nb::object with_signature(nb::object fn, std::initializer_list<const char*> params) {
    nb::object inspect = import("inspect");
    nb::object parameter = getattr(inspect, "Parameter");
    nb::object kind = getattr(parameter, "POSITIONAL_OR_KEYWORD");
    nb::list items;
    for (const char* name : params) items.append(parameter(text(name), kind));
    setattr(fn, "__signature__", getattr(inspect, "Signature")(items));
    setattr(fn, "__annotations__", nb::dict());
    setattr(fn, "__call__", fn);
    return fn;
}

}  // namespace vrt
