// Guarded steps: run a step and hand back the ordinary error it raised, so
// that "try this, and if it fails do that" reads as straight code, also where
// the "do that" must await (C++ cannot co_await inside a catch block).
//
//     vrt::outcome sent = co_await vrt::try_await(ws.attr("send"_n)(text));
//     if (sent.failed()) { ... co_await ... }
//
// Only ordinary errors (Exception) are handed back; CancelledError,
// KeyboardInterrupt, SystemExit and GeneratorExit go on as they came.
#pragma once

#include "coroutine.hpp"

#include <type_traits>

namespace vrt {

struct outcome {
    nb::object value;  // the step's result (None for a step without one); invalid after a failure
    nb::object error;  // the exception object the step raised; invalid after a success

    bool failed() const noexcept { return error.is_valid(); }
    bool ok() const noexcept { return !failed(); }
    // Failed with an error of class `cls` (or a subclass).
    bool error_is(nb::handle cls) const { return failed() && nb::isinstance(error, cls); }
};

// Run `step()` now.
template <class F>
outcome try_call(F&& step) {
    outcome r;
    try {
        using R = std::invoke_result_t<F>;
        if constexpr (std::is_void_v<R>) {
            step();
            r.value = nb::none();
        } else if constexpr (std::is_base_of_v<nb::handle, std::decay_t<R>>) {
            r.value = nb::object(step());
        } else {
            r.value = nb::cast(step());
        }
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        r.error = nb::borrow(e.value());
    }
    return r;
}

// Await a Python awaitable.
inline task<outcome> try_await(nb::object awaitable) {
    outcome r;
    try {
        r.value = co_await std::move(awaitable);
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        r.error = nb::borrow(e.value());
    }
    co_return r;
}

// Await a C++ task.
template <class T>
task<outcome> try_await(task<T> step) {
    outcome r;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(step);
            r.value = nb::none();
        } else {
            r.value = nb::object(co_await std::move(step));
        }
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        r.error = nb::borrow(e.value());
    }
    co_return r;
}

}  // namespace vrt
