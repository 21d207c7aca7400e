// Extension module used only by the runtime's own tests: small coroutines,
// functions and a class that exercise every path of native/runtime.
#include <vrt/vrt.hpp>

namespace nb = nanobind;
using vrt::task;

namespace {
using namespace vrt::literals;

// Gives the runtime's tests small C++ coroutines, functions and a Counter class to call from
// Python. Each coroutine isolates one behaviour: passing a value through, nesting, raising,
// catching, running a loop within a loop, or awaiting in a series. Many of them hold a
// frame_guard, which moves this shared counter, and live_frames lets a test read it to see whether
// frames were released. The module block at the end binds them and adds thin wrappers over runtime
// helpers.
long live_frames = 0;

// Counts the frames alive; its destructor runs when a frame is destroyed.
struct frame_guard {
    // The guard is a local of the coroutine body and tasks are lazy, so the count rises when the
    // body first runs, not when the task is made. It falls when the body ends or a suspended frame
    // is destroyed.
    frame_guard() { ++live_frames; }
    ~frame_guard() { --live_frames; }
    // A copy would lower the count on destruction without having raised it.
    frame_guard(const frame_guard&) = delete;
};

task<nb::object> immediate(nb::object value) {
    frame_guard g;
    co_return value;
}

task<nb::object> add_after(nb::object awaitable, nb::object x) {
    frame_guard g;
    nb::object r = co_await std::move(awaitable);
    co_return nb::steal(vrt::check(PyNumber_Add(r.ptr(), x.ptr())));
}

// Nests one task per level, and the innermost awaits the Python object. With depth 3, the calls
// are descend(3), descend(2) and descend(1), which with chain's own frame makes four counted
// frames. A depth of zero or less acts like 1.
task<nb::object> descend(long depth, nb::object awaitable) {
    frame_guard g;
    if (depth <= 1) co_return co_await std::move(awaitable);
    co_return co_await descend(depth - 1, std::move(awaitable));
}

task<nb::object> chain(long depth, nb::object awaitable) {
    frame_guard g;
    co_return co_await descend(depth, std::move(awaitable));
}

task<void> raise_value_error(nb::object msg) {
    frame_guard g;
    vrt::raise(nb::handle(PyExc_ValueError), msg);
    // Never reached, but it makes this function a coroutine. Without it the error would be raised
    // at the call instead of when the task is awaited.
    co_return;
}

task<nb::object> reraise(nb::object awaitable, nb::object seen) {
    frame_guard g;
    try {
        // The await has to stand inside the try block, so that a failure of the awaitable surfaces
        // here and can be recorded.
        co_return co_await std::move(awaitable);
    } catch (nb::python_error& e) {
        // Stores the exception object itself, so a test can check that the one rethrown is the
        // same.
        seen.attr("append"_n)(e.value());
        throw;
    }
}

// Ordinary errors become a text; CancelledError and friends go through.
task<nb::object> catch_ordinary(nb::object awaitable) {
    frame_guard g;
    try {
        co_return co_await std::move(awaitable);
    } catch (nb::python_error& e) {
        if (!vrt::ordinary(e)) throw;
        co_return vrt::text("caught: " + vrt::str_utf8(e.value()));
    }
}

// Runs another awaitable to completion on the same (re-entrant) loop from
// inside this frame, then awaits on its own.
task<nb::object> nested_run(nb::object loop, nb::object inner, nb::object after) {
    frame_guard g;
    // Blocks this frame until inner is done. If inner fails, the exception leaves here and after
    // is never awaited.
    nb::object r = loop.attr("run_until_complete"_n)(inner);
    nb::object s = co_await std::move(after);
    co_return nb::make_tuple(r, s);
}

// Awaits a coroutine of this very module through Python (looked up now):
// it runs inline, sharing this frame's driver.
task<nb::object> await_own(nb::object name, nb::args args) {
    frame_guard g;
    nb::object f = vrt::G(name);
    co_return co_await vrt::call(f, args);
}

task<nb::object> sleep_then(nb::object delay, nb::object value) {
    frame_guard g;
    co_await vrt::import("asyncio").attr("sleep"_n)(delay);
    co_return value;
}

task<nb::object> within(nb::object awaitable, nb::object seconds) {
    frame_guard g;
    co_return co_await vrt::within(std::move(awaitable), seconds);
}

// Awaits the same bound get method n times in one frame. The sum is kept in a C long, so an item
// that does not convert to one raises from the cast; n = 0 returns 0 without touching the queue's
// items.
task<nb::object> sum_queue(nb::object queue, long n) {
    nb::object get = queue.attr("get"_n);
    long total = 0;
    for (long i = 0; i < n; ++i) {
        nb::object v = co_await get();
        total += nb::cast<long>(v);
    }
    co_return nb::int_(total);
}

task<nb::object> await_n(nb::object factory, long n) {
    // The factory is called anew on each turn because a Python coroutine can be awaited only once.
    for (long i = 0; i < n; ++i) co_await factory();
    co_return nb::none();
}

task<nb::object> add_one(nb::object x) { co_return nb::steal(vrt::check(PyNumber_Add(x.ptr(), nb::int_(1).ptr()))); }

task<nb::object> await_cpp_n(long n) {
    nb::object total = nb::int_(0);
    // Each add_one task ends and is destroyed before the next is made, so one child frame exists
    // at a time. With n = 3 the total goes 0, 1, 2, 3.
    for (long i = 0; i < n; ++i) total = co_await add_one(total);
    co_return total;
}

task<nb::object> returns_tuple() { co_return nb::make_tuple(1, 2); }

task<void> raises_stop_iteration() {
    // StopIteration is the special case here: Python uses it to carry a coroutine's return value,
    // so one raised by the body must not be mistaken for a result.
    PyErr_SetNone(PyExc_StopIteration);
    vrt::throw_current();
    co_return;
}

task<nb::object> throws_cpp() {
    // A C++ exception with no Python error behind it; the promise stores it like any other and
    // hands it on at the await.
    throw std::runtime_error("plain C++ failure");
    co_return nb::none();
}

// --- a class made of C++ functions

void counter_init(nb::object self, nb::object start) {
    self.attr("value"_n) = start;
    self.attr("history"_n) = nb::list();
}

nb::object counter_incr(nb::object self, nb::object by) {
    // If the addition fails, the exception leaves before value or history is changed, so the two
    // stay in step.
    nb::object v = nb::steal(vrt::check(PyNumber_Add(self.attr("value"_n).ptr(), by.ptr())));
    self.attr("value"_n) = v;
    self.attr("history"_n).attr("append"_n)(v);
    return v;
}

task<nb::object> counter_secret(nb::object self, nb::object delay) {
    co_await vrt::import("asyncio").attr("sleep"_n)(delay);
    // Read after the sleep, so an increment made meanwhile is seen.
    co_return self.attr("value"_n);
}

// Calls the private method under its mangled name, looked up now.
task<nb::object> counter_reveal(nb::object self) { co_return co_await self.attr("_Counter__secret"_n)(0); }

// The same through the direct calls of the module's own methods.
task<nb::object> counter_peek(nb::object self) {
    co_return co_await vrt::call_own<&counter_secret>(self, "_Counter__secret"_n, nb::object(nb::int_(0)));
}

nb::object counter_bump(nb::object self) {
    return vrt::call_own_sync<&counter_incr>(self, "incr"_n, nb::object(nb::int_(10)));
}

}  // namespace

VRT_MODULE(_probe, m) {
    vrt::def_async("immediate", &immediate, nb::arg("value"));
    vrt::def_async("add_after", &add_after, nb::arg("awaitable"), nb::arg("x"));
    vrt::def_async("chain", &chain, nb::arg("depth"), nb::arg("awaitable"));
    vrt::def_async("raise_value_error", &raise_value_error, nb::arg("msg"));
    vrt::def_async("reraise", &reraise, nb::arg("awaitable"), nb::arg("seen"));
    vrt::def_async("catch_ordinary", &catch_ordinary, nb::arg("awaitable"));
    vrt::def_async("nested_run", &nested_run, nb::arg("loop"), nb::arg("inner"), nb::arg("after"));
    vrt::def_async("await_own", &await_own, nb::arg("name"), nb::arg("args"));
    vrt::def_async("sleep_then", &sleep_then, nb::arg("delay"), nb::arg("value"));
    vrt::def_async("within", &within, nb::arg("awaitable"), nb::arg("seconds"));
    vrt::def_async("sum_queue", &sum_queue, nb::arg("queue"), nb::arg("n"));
    vrt::def_async("await_n", &await_n, nb::arg("factory"), nb::arg("n"));
    vrt::def_async("await_cpp_n", &await_cpp_n, nb::arg("n"));
    vrt::def_async("returns_tuple", &returns_tuple);
    vrt::def_async("raises_stop_iteration", &raises_stop_iteration);
    vrt::def_async("throws_cpp", &throws_cpp);
    vrt::def("live_frames", [] { return live_frames; });
    vrt::def(
        "blocking_sleep", [](double s) { vrt::blocking_sleep(s); }, nb::arg("seconds"));
    vrt::def("assertions_disabled", [] { return vrt::assertions_disabled(); });
    vrt::def(
        "holding",
        [](nb::object lock, nb::object body, nb::object keep) -> nb::object {
            // Covers both forms of holding: a body whose result is passed on, and a body that
            // returns nothing.
            if (vrt::truthy(keep)) return vrt::holding(lock, [&] { return body(); });
            vrt::holding(lock, [&] { body(); });
            return nb::none();
        },
        nb::arg("lock"), nb::arg("body"), nb::arg("keep"));
    vrt::def(
        "str_of", [](nb::object o) { return vrt::str(o); }, nb::arg("o"));
    // dumps and loads look json up in the module when they are called, so it has to be set as a
    // module attribute.
    m.attr("json"_n) = vrt::import("json");
    vrt::def(
        "dumps", [](nb::object o) { return vrt::json_dumps(VRT_G("json"), o); }, nb::arg("o"));
    vrt::def(
        "loads", [](nb::object text) { return vrt::json_loads(VRT_G("json"), text); }, nb::arg("text"));
    vrt::def(
        "say", [](nb::object o) { vrt::print(o); }, nb::arg("o"));
    vrt::def(
        "lookup", [](nb::object name) { return vrt::G(name); }, nb::arg("name"));
    vrt::def(
        "kinds",
        [](nb::object fn) {
            try {
                fn();
                return std::string("none");
            } catch (nb::python_error& e) {
                // Timeouts are tested first: TimeoutError is an Exception too, so the broader test
                // after it could claim it.
                if (vrt::is_timeout(e)) return std::string("timeout");
                if (vrt::ordinary(e)) return std::string("ordinary");
                throw;
            }
        },
        nb::arg("fn"));

    // With the defaults start = 0 and by = 1, Counter().incr() returns 1; a bump() after it
    // returns 11 and leaves history as [1, 11].
    vrt::class_builder("Counter")
        .def("__init__", &counter_init, nb::arg("self"), nb::arg("start") = 0)
        .def("incr", &counter_incr, nb::arg("self"), nb::arg("by") = 1)
        .def_async("__secret", &counter_secret, nb::arg("self"), nb::arg("delay"))
        .def_async("reveal", &counter_reveal, nb::arg("self"))
        .def_async("peek", &counter_peek, nb::arg("self"))
        .def("bump", &counter_bump, nb::arg("self"))
        .attr("kind", vrt::text("counter"))
        .finish_in_module();
}
