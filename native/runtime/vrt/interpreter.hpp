// The interpreter's state as the running code sees it now: -O, the console,
// the time-out classes, and sleeping as time.sleep does.
#pragma once

#include "imports.hpp"

namespace vrt {

// Assertions are skipped when the interpreter runs with -O; read at call time.
inline bool assertions_disabled() {
    PyObject* flags = PySys_GetObject("flags");  // borrowed
    if (!flags) return false;
    nb::object v = nb::getattr(flags, "optimize"_n);
    return truthy(v);
}

// print(*args) through the builtin print, so sys.stdout is looked up now.
template <class... A>
void print(A&&... args) {
    builtin("print")(std::forward<A>(args)...);
}

// Flush sys.stdout and sys.stderr, so that a child process writing to the
// same descriptors comes after what was printed. A courtesy only: a console
// that cannot be flushed (a full disk, a closed pipe) never stops the caller.
inline void flush_console() {
    for (const char* name : {"stdout", "stderr"}) {
        PyObject* stream = PySys_GetObject(name);  // borrowed
        if (!stream || stream == Py_None) continue;
        try {
            nb::getattr(stream, "flush"_n)();
        } catch (nb::python_error& e) {
            if (!ordinary(e)) throw;
        }
    }
}

// str(x) percent-encoded for a URL; a value of URL-safe characters stays as it is.
inline nb::object url_quote(nb::handle x) {
    return import("urllib.parse").attr("quote"_n)(str(x), nb::arg("safe") = "");
}

// asyncio.TimeoutError, concurrent.futures.TimeoutError and the builtin
// TimeoutError are three classes on 3.10; one on 3.11+.
inline bool is_timeout(nb::handle error) {
    if (nb::isinstance(error, PyExc_TimeoutError)) return true;
    if (nb::isinstance(error, import("asyncio").attr("TimeoutError"_n))) return true;
    return nb::isinstance(error, import("concurrent.futures").attr("TimeoutError"_n));
}
inline bool is_timeout(const nb::python_error& e) { return is_timeout(e.value()); }

// ---------------------------------------------------------------- waits

// `time.sleep(seconds)`: it waits without the GIL and runs the signal
// handlers when a signal interrupts it (a Ctrl-C raises KeyboardInterrupt
// here). A wait that is over (seconds <= 0) returns at once.
inline void blocking_sleep(double seconds) {
    if (!(seconds > 0)) return;
    import("time").attr("sleep"_n)(seconds);
}

}  // namespace vrt
