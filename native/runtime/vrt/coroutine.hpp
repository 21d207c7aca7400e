// The Python side of C++ coroutines.
//
// `wrap` turns a task into a Python object (one type per extension module)
// with send/throw/close/__await__ and am_send, registered with
// collections.abc.Coroutine so asyncio and nest_asyncio's pure-Python Task
// accept it.
//
// When the innermost C++ frame awaits a Python awaitable, it takes the
// awaitable's iterator and sends None itself. If that finishes at once the
// frame goes on without a loop turn; if it yields, the frame suspends and the
// Python object delegates send/throw to the iterator exactly as `yield from`
// does, until the iterator returns or raises into the frame.
//
// State lives in the Python object (the "driver") that owns the outermost
// frame. There is no global "current coroutine": a nested run_until_complete
// may step other coroutines while one is running.
#pragma once

#include "deadline.hpp"
#include "fast_paths.hpp"
#include "imports.hpp"
#include "module.hpp"
#include "task.hpp"
#include "types.hpp"

#include <stdexcept>

namespace vrt {

namespace detail {

inline PyObject* builtin_exception_type(nb::exception_type t) noexcept {
    switch (t) {
        case nb::exception_type::stop_iteration: return PyExc_StopIteration;
        case nb::exception_type::index_error: return PyExc_IndexError;
        case nb::exception_type::key_error: return PyExc_KeyError;
        case nb::exception_type::value_error: return PyExc_ValueError;
        case nb::exception_type::type_error: return PyExc_TypeError;
        case nb::exception_type::buffer_error: return PyExc_BufferError;
        case nb::exception_type::import_error: return PyExc_ImportError;
        case nb::exception_type::attribute_error: return PyExc_AttributeError;
        default: return PyExc_RuntimeError;
    }
}

// Make a C++ exception the current Python error, as nanobind maps them.
inline void set_call_error(std::exception_ptr e) noexcept {
    try {
        std::rethrow_exception(e);
    } catch (nb::python_error& pe) {
        pe.restore();
    } catch (nb::builtin_exception& be) {
        PyErr_SetString(builtin_exception_type(be.type()), be.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::domain_error& x) {
        PyErr_SetString(PyExc_ValueError, x.what());
    } catch (const std::invalid_argument& x) {
        PyErr_SetString(PyExc_ValueError, x.what());
    } catch (const std::length_error& x) {
        PyErr_SetString(PyExc_ValueError, x.what());
    } catch (const std::out_of_range& x) {
        PyErr_SetString(PyExc_IndexError, x.what());
    } catch (const std::range_error& x) {
        PyErr_SetString(PyExc_ValueError, x.what());
    } catch (const std::overflow_error& x) {
        PyErr_SetString(PyExc_OverflowError, x.what());
    } catch (const std::exception& x) {
        PyErr_SetString(PyExc_RuntimeError, x.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

// Turn the exception that ended a coroutine body into the current Python
// error. A StopIteration escaping a body becomes RuntimeError (PEP 479).
inline void set_error_from(std::exception_ptr e) noexcept {
    set_call_error(e);
    const char* msg = nullptr;
    if (PyErr_ExceptionMatches(PyExc_StopIteration))
        msg = "coroutine raised StopIteration";
    else if (PyErr_ExceptionMatches(PyExc_StopAsyncIteration))
        msg = "coroutine raised StopAsyncIteration";
    if (msg) {
        PyObject* old = fetch_error();
        PyObject* neu = PyObject_CallFunction(PyExc_RuntimeError, "s", msg);
        if (!neu) {
            Py_DECREF(old);
            return;
        }
        PyException_SetCause(neu, Py_NewRef(old));
        PyException_SetContext(neu, old);
        PyErr_SetObject(PyExc_RuntimeError, neu);
        Py_DECREF(neu);
    }
}
}  // namespace detail

// ---------------------------------------------------------------- the Python object

namespace detail {

struct coro_object {
    PyObject_HEAD
    std::coroutine_handle<> root;
    promise_base* rp;
    PyObject* (*take_result)(promise_base*);  // new reference or null with error
    PyObject* delegate;                       // iterator being delegated to (owned)
    PyObject* yielded;                        // value to hand out after a resume (owned, transient)
    std::coroutine_handle<> leaf;             // frame waiting for the delegate
    py_awaiter* slot;                         // where the delegate's outcome goes
    PyObject* name;
    PyObject* qualname;
    PyObject* module;  // the module current while it was made: current again whenever it runs
    uint8_t state;
    void destroy_frames() noexcept {
        if (root) {
            auto r = std::exchange(root, {});
            r.destroy();
        }
    }
};

enum : uint8_t { CORO_CREATED = 0, CORO_SUSPENDED = 1, CORO_RUNNING = 2, CORO_FINISHED = 3 };

inline PyTypeObject* coro_type() { return detail::type_slot<coro_object>(); }
inline bool is_own_coro(PyObject* o) { return Py_TYPE(o) == coro_type(); }

// ---------------------------------------------------------------- awaiting Python
// What `await o` iterates over (the rules of the interpreter's own await).
inline PyObject* awaitable_iter(PyObject* o) {
    if (PyCoro_CheckExact(o)) return Py_NewRef(o);
    if (PyGen_CheckExact(o)) {
        PyObject* code = PyObject_GetAttrString(o, "gi_code");
        if (!code) return nullptr;
        PyObject* flags = PyObject_GetAttrString(code, "co_flags");
        Py_DECREF(code);
        if (!flags) return nullptr;
        long f = PyLong_AsLong(flags);
        Py_DECREF(flags);
        if (f & CO_ITERABLE_COROUTINE) return Py_NewRef(o);
    }
    PyAsyncMethods* am = Py_TYPE(o)->tp_as_async;
    if (am && am->am_await) {
        PyObject* r = am->am_await(o);
        if (!r) return nullptr;
        if (PyCoro_CheckExact(r)) {
            Py_DECREF(r);
            PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
            return nullptr;
        }
        if (!PyIter_Check(r)) {
            PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(r)->tp_name);
            Py_DECREF(r);
            return nullptr;
        }
        return r;
    }
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", Py_TYPE(o)->tp_name);
    return nullptr;
}

struct timed_await {
    nb::object aw;
    double seconds;
    bool timed;
};

}  // namespace detail

// `co_await within(aw, seconds)`: await `aw` for at most `seconds` (None: no
// limit), read now. An `aw` that finishes at once costs no timer; one that
// waits goes on under a deadline (deadline.hpp) and, when the time is up, is
// cancelled and fails the wait with asyncio.TimeoutError. With the fast paths
// switched off (VANTU_FAST_PATHS=0) it is `await asyncio.wait_for(aw, seconds)`.
inline detail::timed_await within(nb::object aw, nb::handle seconds) {
    bool timed = !seconds.is_none();
    double s = 0.0;
    if (timed) {
        s = PyFloat_AsDouble(seconds.ptr());
        if (s == -1.0 && PyErr_Occurred()) throw_current();
    }
    if (fast_paths()) return {std::move(aw), s, timed};
    nb::object limit = timed ? nb::object(nb::float_(s)) : nb::none();
    return {import("asyncio").attr("wait_for"_n)(std::move(aw), limit), 0.0, false};
}

namespace detail {

struct py_awaiter {
    nb::object aw;
    nb::object result{};
    PyObject* error = nullptr;       // owned exception instance
    coro_object* adopted = nullptr;  // a coroutine of ours run inline (aw owns it)
    double seconds = 0.0;            // the limit of a timed wait
    bool timed = false;

    explicit py_awaiter(nb::object a) noexcept : aw(std::move(a)) {}
    explicit py_awaiter(timed_await&& t) noexcept : aw(std::move(t.aw)), seconds(t.seconds), timed(t.timed) {}
    py_awaiter(py_awaiter&& o) noexcept
        : aw(std::move(o.aw)),
          result(std::move(o.result)),
          error(std::exchange(o.error, nullptr)),
          adopted(std::exchange(o.adopted, nullptr)),
          seconds(o.seconds),
          timed(o.timed) {}
    py_awaiter(const py_awaiter&) = delete;
    ~py_awaiter() {
        Py_XDECREF(error);
        // The adopted frames point at our driver: they must not outlive it.
        if (adopted && adopted->state != CORO_FINISHED) {
            adopted->destroy_frames();
            adopted->state = CORO_FINISHED;
        }
    }

    bool await_ready() const noexcept { return false; }

    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
        coro_object* d = h.promise().drv;
        PyObject* o = aw.ptr();
        if (!timed && is_own_coro(o)) {
            auto* c = reinterpret_cast<coro_object*>(o);
            if (c->state == CORO_CREATED && c->root && c->module == d->module) {
                // Run it inline: symmetric transfer, sharing our driver.
                c->state = CORO_RUNNING;
                c->rp->drv = d;
                c->rp->continuation = h;
                adopted = c;
                return c->root;
            }
        }
        PyObject* it = detail::awaitable_iter(o);
        if (!it) {
            error = detail::fetch_error();
            return h;
        }
        PyObject* res = nullptr;
        PySendResult r = PyIter_Send(it, Py_None, &res);
        if (r == PYGEN_NEXT && timed) {
            PyObject* first = nullptr;
            PyObject* w = detail::start_deadline(it, res, seconds, &first);
            if (!w) {
                error = detail::fetch_error();
                return h;
            }
            it = w;
            res = first;
        }
        if (r == PYGEN_NEXT) {
            d->delegate = it;
            d->yielded = res;
            d->leaf = h;
            d->slot = this;
            return std::noop_coroutine();
        }
        Py_DECREF(it);
        if (r == PYGEN_RETURN)
            result = nb::steal(res);
        else
            error = detail::fetch_error();
        return h;
    }

    nb::object await_resume() {
        if (adopted) {
            coro_object* c = std::exchange(adopted, nullptr);
            std::exception_ptr e = std::exchange(c->rp->exc, nullptr);
            PyObject* r = e ? nullptr : c->take_result(c->rp);
            c->destroy_frames();
            c->state = CORO_FINISHED;
            if (e) {
                detail::set_error_from(e);
                throw_current();
            }
            if (!r) throw_current();
            return nb::steal(r);
        }
        if (error) {
            detail::restore_error(std::exchange(error, nullptr));
            throw_current();
        }
        return std::move(result);
    }
};

inline py_awaiter promise_base::await_transform(nb::handle aw) { return py_awaiter(nb::borrow(aw)); }
inline py_awaiter promise_base::await_transform(nb::object&& aw) { return py_awaiter(std::move(aw)); }
inline py_awaiter promise_base::await_transform(const nb::object& aw) { return py_awaiter(aw); }
inline py_awaiter promise_base::await_transform(timed_await&& t) { return py_awaiter(std::move(t)); }

// ---------------------------------------------------------------- stepping

inline PySendResult finish(coro_object* c, PyObject** out) {
    c->state = CORO_FINISHED;
    std::exception_ptr e = std::exchange(c->rp->exc, nullptr);
    PyObject* r = e ? nullptr : c->take_result(c->rp);
    c->destroy_frames();
    if (e) {
        set_error_from(e);
        return PYGEN_ERROR;
    }
    if (!r) return PYGEN_ERROR;
    *out = r;
    return PYGEN_RETURN;
}

inline PySendResult resume(coro_object* c, std::coroutine_handle<> h, PyObject** out) {
    c->state = CORO_RUNNING;
    h.resume();
    if (c->root.done()) return finish(c, out);
    if (c->delegate) {
        c->state = CORO_SUSPENDED;
        *out = std::exchange(c->yielded, nullptr);
        return PYGEN_NEXT;
    }
    // Unreachable with await_transform restricting what a frame may await.
    c->state = CORO_FINISHED;
    c->destroy_frames();
    PyErr_SetString(PyExc_SystemError, "C++ coroutine suspended outside its driver");
    return PYGEN_ERROR;
}

// Hand the delegate's outcome to the waiting frame and run it.
inline PySendResult deliver(coro_object* c, PyObject* value, PyObject* error, PyObject** out) {
    py_awaiter* s = std::exchange(c->slot, nullptr);
    std::coroutine_handle<> leaf = std::exchange(c->leaf, {});
    Py_CLEAR(c->delegate);
    if (error)
        s->error = error;
    else
        s->result = nb::steal(value);
    return resume(c, leaf, out);
}

// The delegate's outcome: it waits again, or the waiting frame gets it.
inline PySendResult delegated(coro_object* c, PySendResult r, PyObject* res, PyObject** out) {
    if (r == PYGEN_NEXT) {
        c->state = CORO_SUSPENDED;
        *out = res;
        return PYGEN_NEXT;
    }
    if (r == PYGEN_RETURN) return deliver(c, res, nullptr, out);
    return deliver(c, nullptr, fetch_error(), out);
}

// One step: send `value`, or throw `exc` (an exception instance) when given.
inline PySendResult step(coro_object* c, PyObject* value, PyObject* exc, PyObject** out) {
    module_scope scope(c->module);
    *out = nullptr;
    switch (c->state) {
        case CORO_RUNNING: PyErr_SetString(PyExc_ValueError, "coroutine already executing"); return PYGEN_ERROR;
        case CORO_FINISHED:
            if (exc)
                PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
            else
                PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
            return PYGEN_ERROR;
        case CORO_CREATED:
            if (exc) {
                // Thrown into a coroutine that never ran: it ends with it.
                c->state = CORO_FINISHED;
                c->destroy_frames();
                PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
                return PYGEN_ERROR;
            }
            if (value != Py_None) {
                PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
                return PYGEN_ERROR;
            }
            return resume(c, c->root, out);
        default: break;
    }
    // Suspended: always delegating.
    c->state = CORO_RUNNING;
    PyObject* it = c->delegate;
    PyObject* res = nullptr;
    if (!exc) {
        PySendResult r = PyIter_Send(it, value, &res);
        return delegated(c, r, res, out);
    }
    if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
        // As `yield from`: close the iterator, then raise in the frame.
        PyObject* err = close_iterator(it);
        return deliver(c, nullptr, err ? err : Py_NewRef(exc), out);
    }
    PySendResult r = throw_into(it, exc, &res);
    return delegated(c, r, res, out);
}

// `throw(typ[, val[, tb]])` arguments to one exception instance.
inline PyObject* normalise_thrown(PyObject* typ, PyObject* val, PyObject* tb) {
    if (tb == Py_None) tb = nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    PyObject* exc = nullptr;
    if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(typ);
    } else if (PyExceptionClass_Check(typ)) {
        if (val && PyObject_TypeCheck(val, reinterpret_cast<PyTypeObject*>(typ)))
            exc = Py_NewRef(val);
        else if (!val || val == Py_None)
            exc = PyObject_CallNoArgs(typ);
        else if (PyTuple_Check(val))
            exc = PyObject_Call(typ, val, nullptr);
        else
            exc = PyObject_CallOneArg(typ, val);
        if (!exc) return nullptr;
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    if (tb) PyException_SetTraceback(exc, tb);
    return exc;
}

// ------------------------------------------------------------ type slots

inline PySendResult am_send(PyObject* self, PyObject* arg, PyObject** result) {
    return step(reinterpret_cast<coro_object*>(self), arg ? arg : Py_None, nullptr, result);
}

inline PyObject* am_await(PyObject* self) { return Py_NewRef(self); }

inline PyObject* iternext(PyObject* self) {
    PyObject* out = nullptr;
    PySendResult r = step(reinterpret_cast<coro_object*>(self), Py_None, nullptr, &out);
    return next_of(r, out);
}

inline PyObject* m_send(PyObject* self, PyObject* arg) {
    PyObject* out = nullptr;
    PySendResult r = step(reinterpret_cast<coro_object*>(self), arg, nullptr, &out);
    return sent(r, out);
}

inline PyObject* m_throw(PyObject* self, PyObject* const* args, Py_ssize_t n) {
    if (n < 1 || n > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument and at most 3, got %zd", n);
        return nullptr;
    }
    PyObject* exc = normalise_thrown(args[0], n > 1 ? args[1] : nullptr, n > 2 ? args[2] : nullptr);
    if (!exc) return nullptr;
    PyObject* out = nullptr;
    PySendResult r = step(reinterpret_cast<coro_object*>(self), Py_None, exc, &out);
    Py_DECREF(exc);
    return sent(r, out);
}

// Close the delegated iterator first (so that, say, asyncio.sleep's timer is
// cancelled), then destroy the frames: destructors run, catch blocks do not.
inline int close_coro(coro_object* c) {
    module_scope scope(c->module);
    PyObject* err = nullptr;
    if (c->delegate) {
        err = close_iterator(c->delegate);
        Py_CLEAR(c->delegate);
    }
    Py_CLEAR(c->yielded);
    c->leaf = {};
    c->slot = nullptr;
    c->destroy_frames();
    c->state = CORO_FINISHED;
    if (err) {
        restore_error(err);
        return -1;
    }
    return 0;
}

inline PyObject* m_close(PyObject* self, PyObject*) {
    auto* c = reinterpret_cast<coro_object*>(self);
    if (c->state == CORO_RUNNING) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    if (close_coro(c) < 0) return nullptr;
    Py_RETURN_NONE;
}

inline int traverse(PyObject* self, visitproc visit, void* arg) {
    auto* c = reinterpret_cast<coro_object*>(self);
    Py_VISIT(c->delegate);
    Py_VISIT(c->yielded);
    Py_VISIT(c->module);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

inline int clear(PyObject* self) {
    auto* c = reinterpret_cast<coro_object*>(self);
    Py_CLEAR(c->delegate);
    Py_CLEAR(c->yielded);
    return 0;
}

// Freed coroutine objects kept for reuse (untracked, type reference dropped).
struct coro_freelist {
#ifdef VRT_NO_POOLS
    static constexpr int keep = 0;
#else
    static constexpr int keep = 64;
#endif
    PyObject* items[keep > 0 ? keep : 1];
    int count = 0;
};
inline coro_freelist& free_coros() {
    static coro_freelist f;
    return f;
}

inline void dealloc(PyObject* self) {
    auto* c = reinterpret_cast<coro_object*>(self);
    PyObject_GC_UnTrack(self);
    if (c->state != CORO_FINISHED && c->state != CORO_RUNNING) {
        // Closing runs the delegate's own close: an error being raised
        // meanwhile is kept aside.
        PyObject* pending = fetch_error();
        if (close_coro(c) < 0) PyErr_WriteUnraisable(self);
        if (pending) restore_error(pending);
    } else {
        Py_CLEAR(c->delegate);
        Py_CLEAR(c->yielded);
        c->destroy_frames();
    }
    Py_CLEAR(c->name);
    Py_CLEAR(c->qualname);
    Py_CLEAR(c->module);
    PyTypeObject* tp = Py_TYPE(self);
    coro_freelist& fl = free_coros();
    if constexpr (coro_freelist::keep > 0) {
        if (fl.count < coro_freelist::keep) {
            fl.items[fl.count++] = self;
            Py_DECREF(tp);
            return;
        }
    }
    tp->tp_free(self);
    Py_DECREF(tp);
}

inline PyObject* repr(PyObject* self) {
    auto* c = reinterpret_cast<coro_object*>(self);
    return PyUnicode_FromFormat("<coroutine object %S at %p>", c->qualname, self);
}

inline PyObject* get_running(PyObject* self, void*) {
    return PyBool_FromLong(reinterpret_cast<coro_object*>(self)->state == CORO_RUNNING);
}
inline PyObject* get_await(PyObject* self, void*) {
    auto* c = reinterpret_cast<coro_object*>(self);
    return Py_NewRef(c->delegate ? c->delegate : Py_None);
}
inline PyObject* get_name(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<coro_object*>(self)->name); }
inline PyObject* get_qualname(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<coro_object*>(self)->qualname);
}
inline int set_text(PyObject** slot, PyObject* v, const char* what) {
    if (!v || !PyUnicode_Check(v)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_SETREF(*slot, Py_NewRef(v));
    return 0;
}
inline int set_name(PyObject* self, PyObject* v, void*) {
    return set_text(&reinterpret_cast<coro_object*>(self)->name, v, "__name__");
}
inline int set_qualname(PyObject* self, PyObject* v, void*) {
    return set_text(&reinterpret_cast<coro_object*>(self)->qualname, v, "__qualname__");
}

inline PyTypeObject* make_coro_type() {
    static PyMethodDef methods[] = {
        {"send", reinterpret_cast<PyCFunction>(m_send), METH_O, nullptr},
        {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_throw)), METH_FASTCALL, nullptr},
        {"close", reinterpret_cast<PyCFunction>(m_close), METH_NOARGS, nullptr},
        {nullptr, nullptr, 0, nullptr}};
    static PyGetSetDef getset[] = {{"cr_running", get_running, nullptr, nullptr, nullptr},
                                   {"cr_await", get_await, nullptr, nullptr, nullptr},
                                   {"__name__", get_name, set_name, nullptr, nullptr},
                                   {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
                                   {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static PyType_Slot slots[] = {{Py_am_await, reinterpret_cast<void*>(am_await)},
                                  {Py_am_send, reinterpret_cast<void*>(am_send)},
                                  {Py_tp_iternext, reinterpret_cast<void*>(iternext)},
                                  {Py_tp_methods, methods},
                                  {Py_tp_getset, getset},
                                  {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
                                  {Py_tp_clear, reinterpret_cast<void*>(clear)},
                                  {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
                                  {Py_tp_repr, reinterpret_cast<void*>(repr)},
                                  {0, nullptr}};
    return make_type<coro_object>("vantu.coroutine", Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots);
}

template <class T>
PyObject* take_result(promise_base* p) {
    auto* pt = static_cast<typename task<T>::promise_type*>(p);
    if constexpr (std::is_void_v<T>) {
        Py_RETURN_NONE;
    } else if constexpr (std::is_base_of_v<nb::handle, T>) {
        T v = pt->take();
        if (!v.is_valid()) Py_RETURN_NONE;
        return v.release().ptr();
    } else {
        try {
            return nb::cast(pt->take()).release().ptr();
        } catch (...) {
            set_call_error(std::current_exception());
            return nullptr;
        }
    }
}

}  // namespace detail

// Turn a task into a Python coroutine object named `name`/`qualname`.
template <class T>
nb::object wrap(task<T>&& t, nb::handle name, nb::handle qualname) {
    using detail::coro_object;
    auto h = t.release();
    coro_object* c = nullptr;
    auto& fl = detail::free_coros();
    if constexpr (detail::coro_freelist::keep > 0) {
        if (fl.count > 0) c = reinterpret_cast<coro_object*>(PyObject_Init(fl.items[--fl.count], detail::coro_type()));
    }
    if (!c) c = PyObject_GC_New(coro_object, detail::coro_type());
    if (!c) {
        if (h) h.destroy();
        throw_current();
    }
    c->root = h;
    c->rp = &h.promise();
    c->take_result = &detail::take_result<T>;
    c->delegate = nullptr;
    c->yielded = nullptr;
    c->leaf = {};
    c->slot = nullptr;
    c->name = Py_NewRef(name.ptr());
    c->qualname = Py_NewRef(qualname.ptr());
    c->module = Py_XNewRef(module().ptr());
    c->state = detail::CORO_CREATED;
    c->rp->drv = c;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(c));
    return nb::steal(reinterpret_cast<PyObject*>(c));
}

template <class T>
nb::object wrap(task<T>&& t, const char* name, const char* qualname) {
    return wrap(std::move(t), text(name), text(qualname));
}

namespace detail {
inline void init_coroutines() {
    if (coro_type()) return;
    init_deadlines();
    PyTypeObject* t = make_coro_type();
    type_slot<coro_object>() = t;
    import("collections.abc").attr("Coroutine"_n).attr("register"_n)(nb::handle(reinterpret_cast<PyObject*>(t)));
}
}  // namespace detail

}  // namespace vrt
