// C++20 coroutines: `task<T>`, the C++ coroutine type of the package.
//
// A task is lazy and owns its frame. A task awaited by a task runs by
// symmetric transfer: no Python object is involved. A task may also await
// any Python awaitable; how that works, and how a task becomes a Python
// coroutine object, is in coroutine.hpp.
//
// Every frame of a chain knows its driver, the Python object that owns the
// outermost frame; there is no global "current coroutine".
#pragma once

#include "errors.hpp"

#include <coroutine>
#include <cstdint>
#include <exception>
#include <optional>
#include <type_traits>

namespace vrt {

template <class T = void>
class task;

namespace detail {

struct coro_object;
struct py_awaiter;
struct timed_await;

template <class T>
struct result_holder {
    std::optional<T> value;
    template <class U>
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
    T take() { return std::move(*value); }
};

template <>
struct result_holder<void> {
    void return_void() noexcept {}
    void take() noexcept {}
};

}  // namespace detail

// ---------------------------------------------------------------- frame memory

namespace detail {

// Coroutine frames are made and destroyed with the GIL held, many times a
// second: keep a few freed blocks per size class instead of going back to
// malloc every time.
struct frame_pool {
    static constexpr std::size_t granule = 64, classes = 32, keep = 64;
    struct node {
        node* next;
    };
    node* heads[classes] = {};
    unsigned counts[classes] = {};

    static std::size_t index(std::size_t n) noexcept { return (n + granule - 1) / granule - 1; }

    void* get(std::size_t n) {
#ifdef VRT_NO_POOLS
        return ::operator new(n);
#endif
        std::size_t i = index(n);
        if (i < classes && heads[i]) {
            node* p = heads[i];
            heads[i] = p->next;
            --counts[i];
            return p;
        }
        return ::operator new(i < classes ? (i + 1) * granule : n);
    }
    void put(void* p, std::size_t n) noexcept {
#ifdef VRT_NO_POOLS
        ::operator delete(p);
        return;
#endif
        std::size_t i = index(n);
        if (i < classes && counts[i] < keep) {
            auto* q = static_cast<node*>(p);
            q->next = heads[i];
            heads[i] = q;
            ++counts[i];
            return;
        }
        ::operator delete(p);
    }
};

inline frame_pool& frames() {
    static frame_pool pool;
    return pool;
}

}  // namespace detail

// ---------------------------------------------------------------- promise

namespace detail {

struct promise_base {
    static void* operator new(std::size_t n) { return detail::frames().get(n); }
    static void operator delete(void* p, std::size_t n) noexcept { detail::frames().put(p, n); }

    std::coroutine_handle<> continuation{};
    coro_object* drv = nullptr;
    std::exception_ptr exc{};

    std::suspend_always initial_suspend() noexcept { return {}; }

    struct final_awaiter {
        bool await_ready() noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
            auto c = h.promise().continuation;
            return c ? c : std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };
    final_awaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { exc = std::current_exception(); }

    // Only tasks and Python awaitables may be awaited: every suspension
    // must go through the driver.
    template <class U>
    auto await_transform(task<U>&& t) noexcept;
    template <class U>
    auto await_transform(task<U>& t) noexcept;
    py_awaiter await_transform(nb::handle aw);
    py_awaiter await_transform(nb::object&& aw);
    py_awaiter await_transform(const nb::object& aw);
    py_awaiter await_transform(timed_await&& t);
};

}  // namespace detail

// ---------------------------------------------------------------- task

template <class T>
class [[nodiscard]] task {
public:
    struct promise_type : detail::promise_base, detail::result_holder<T> {
        task get_return_object() noexcept { return task{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    };
    using handle_type = std::coroutine_handle<promise_type>;

    task() noexcept = default;
    explicit task(handle_type h) noexcept : h_(h) {}
    task(task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    task& operator=(task&& o) noexcept {
        if (this != &o) {
            if (h_) h_.destroy();
            h_ = std::exchange(o.h_, {});
        }
        return *this;
    }
    task(const task&) = delete;
    task& operator=(const task&) = delete;
    ~task() {
        if (h_) h_.destroy();
    }

    handle_type release() noexcept { return std::exchange(h_, {}); }
    explicit operator bool() const noexcept { return bool(h_); }

    struct awaiter {
        handle_type h;
        bool await_ready() const noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
            h.promise().continuation = parent;
            h.promise().drv = parent.promise().drv;
            return h;
        }
        T await_resume() {
            if (h.promise().exc) std::rethrow_exception(std::exchange(h.promise().exc, nullptr));
            return h.promise().take();
        }
    };

private:
    handle_type h_{};
    friend struct detail::promise_base;
};

template <class U>
auto detail::promise_base::await_transform(task<U>&& t) noexcept {
    return typename task<U>::awaiter{t.h_};
}
template <class U>
auto detail::promise_base::await_transform(task<U>& t) noexcept {
    return typename task<U>::awaiter{t.h_};
}
}  // namespace vrt
