// Waits with a time-out that cost nothing while the awaited step finishes at
// once (`co_await vrt::within(aw, seconds)`, coroutine.hpp).
//
// Only a step that really waits is given a timer and wrapped in a deadline:
// a small object that the task waits on instead of the step's own future, as
// a Future would be waited on. The task's cancellation therefore reaches the
// deadline (`cancel`), and the timer only marks the deadline as passed: the
// two stay apart even when they come in the same loop turn. At the deadline
// the step is cancelled as a task would cancel it (its future first, then a
// CancelledError thrown into it); when it ends with that CancelledError the
// wait fails with asyncio.TimeoutError, and a result it gives instead is kept.
#pragma once

#include "errors.hpp"
#include "types.hpp"

namespace vrt {

namespace detail {

struct deadline_object {
    PyObject_HEAD
    PyObject* inner;       // the awaited step's iterator
    PyObject* awaited;     // the future the step waits on now, or null
    PyObject* loop;        // the running loop when the wait began
    PyObject* timer;       // the loop's timer handle, until the step ends
    PyObject* on_done;     // our callback on `awaited`, made once
    PyObject* wakeup;      // the task's callback while it waits on us
    PyObject* context;     // the context it gave with it
    PyObject* cancel_msg;  // the message of the task's cancellation
    char blocking;         // _asyncio_future_blocking
    bool ready;            // the task has been woken (we count as done)
    bool cancelled;        // the task cancelled its wait on us
    bool fired;            // the deadline has passed
    bool expired;          // the step was cancelled for the deadline
};

// Names used from loop callbacks, where nothing may throw: made at load.
struct deadline_names {
    PyObject *blocking, *add_done_callback, *call_soon, *call_later, *cancel, *close, *context, *done, *throw_, *value,
        *get_running_loop, *context_kwnames;
};
inline deadline_names& dl_names() {
    static deadline_names n{};
    return n;
}

// `obj.name(args...)`: `npos` positional arguments, then the values of
// `kwnames`; a new reference or null.
inline PyObject* call_method(PyObject* obj, PyObject* name, PyObject* const* args, size_t npos,
                             PyObject* kwnames = nullptr) {
    size_t total = npos + (kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0);
    PyObject* stack[4];
    stack[0] = obj;
    for (size_t i = 0; i < total && i < 3; ++i) stack[i + 1] = args[i];
    return PyObject_VectorcallMethod(name, stack, npos + 1, kwnames);
}

// asyncio's exception class `name` (a new reference), or null with an error.
inline PyObject* asyncio_error(const char* name) {
    PyObject* exceptions = PyImport_ImportModule("asyncio.exceptions");
    if (!exceptions) return nullptr;
    PyObject* cls = PyObject_GetAttrString(exceptions, name);
    Py_DECREF(exceptions);
    return cls;
}

// Let go of everything but the flags: the step has ended (or is closed). An
// error being raised stays the current one.
inline void deadline_release(deadline_object* w) {
    if (w->timer) {
        PyObject* timer = w->timer;
        w->timer = nullptr;
        PyObject* pending = fetch_error();
        PyObject* r = PyObject_CallMethodNoArgs(timer, dl_names().cancel);
        if (r)
            Py_DECREF(r);
        else
            PyErr_WriteUnraisable(timer);
        Py_DECREF(timer);
        if (pending) restore_error(pending);
    }
    Py_CLEAR(w->awaited);
    Py_CLEAR(w->wakeup);
    Py_CLEAR(w->context);
    Py_CLEAR(w->on_done);
    Py_CLEAR(w->inner);
}

// The task is woken from within a loop callback that runs in its context.
inline PyObject* deadline_wake_now(deadline_object* w) {
    PyObject* fn = w->wakeup;
    w->wakeup = nullptr;
    Py_CLEAR(w->context);
    w->ready = true;
    PyObject* r = PyObject_CallOneArg(fn, reinterpret_cast<PyObject*>(w));
    Py_DECREF(fn);
    return r;
}

// The task is woken in a later loop turn, in its own context, as a Future
// wakes it.
inline PyObject* deadline_wake_soon(deadline_object* w) {
    PyObject* fn = w->wakeup;
    PyObject* ctx = w->context ? w->context : Py_None;
    w->wakeup = nullptr;
    w->ready = true;
    PyObject* args[] = {fn, reinterpret_cast<PyObject*>(w), ctx};
    PyObject* r = call_method(w->loop, dl_names().call_soon, args, 2, dl_names().context_kwnames);
    Py_DECREF(fn);
    Py_CLEAR(w->context);
    return r;
}

// What the step yielded: a future makes the task wait on us; anything else
// (a bare yield) goes to the task as it is.
inline PySendResult deadline_yield(deadline_object* w, PyObject* y, PyObject** out) {
    if (y != Py_None) {
        PyObject* b = PyObject_GetAttr(y, dl_names().blocking);
        if (!b) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
                Py_DECREF(y);
                return PYGEN_ERROR;
            }
            PyErr_Clear();
        } else {
            int blocking = PyObject_IsTrue(b);
            Py_DECREF(b);
            if (blocking < 0) {
                Py_DECREF(y);
                return PYGEN_ERROR;
            }
            if (blocking) {
                // What a task does with a future it is given.
                if (PyObject_SetAttr(y, dl_names().blocking, Py_False) < 0) {
                    Py_DECREF(y);
                    return PYGEN_ERROR;
                }
                Py_XSETREF(w->awaited, y);
                w->blocking = 1;
                w->ready = false;
                w->cancelled = false;
                *out = Py_NewRef(reinterpret_cast<PyObject*>(w));
                return PYGEN_NEXT;
            }
        }
    }
    *out = y;
    return PYGEN_NEXT;
}

// `it.throw(exc)` as a send result; `exc` itself is raised, as by `yield
// from`, when `it` has no throw().
inline PySendResult throw_into(PyObject* it, PyObject* exc, PyObject** out) {
    PyObject* meth = PyObject_GetAttr(it, dl_names().throw_);
    if (!meth) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PYGEN_ERROR;
        PyErr_Clear();
        restore_error(Py_NewRef(exc));
        return PYGEN_ERROR;
    }
    PyObject* r = PyObject_CallOneArg(meth, exc);
    Py_DECREF(meth);
    if (r) {
        *out = r;
        return PYGEN_NEXT;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyObject* stop = fetch_error();
        PyObject* v = PyObject_GetAttr(stop, dl_names().value);
        Py_DECREF(stop);
        if (!v) return PYGEN_ERROR;
        *out = v;
        return PYGEN_RETURN;
    }
    return PYGEN_ERROR;
}

// Call `it.close()` when it has one; the error it raised (owned), or null.
inline PyObject* close_iterator(PyObject* it) {
    PyObject* close = PyObject_GetAttr(it, dl_names().close);
    if (!close) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return fetch_error();
        PyErr_Clear();
        return nullptr;
    }
    PyObject* r = PyObject_CallNoArgs(close);
    Py_DECREF(close);
    if (!r) return fetch_error();
    Py_DECREF(r);
    return nullptr;
}

// The step's outcome: another yield, or its end.
inline PySendResult deadline_after(deadline_object* w, PySendResult r, PyObject* res, PyObject** out) {
    if (r == PYGEN_NEXT) {
        PySendResult y = deadline_yield(w, res, out);
        if (y == PYGEN_ERROR) deadline_release(w);
        return y;
    }
    deadline_release(w);
    if (r == PYGEN_RETURN) {
        *out = res;
        return r;
    }
    if (w->expired && PyErr_Occurred()) {
        PyObject* cause = fetch_error();
        PyObject* cancelled_error = asyncio_error("CancelledError");
        PyObject* timeout_error = cancelled_error ? asyncio_error("TimeoutError") : nullptr;
        if (cancelled_error && timeout_error && PyErr_GivenExceptionMatches(cause, cancelled_error)) {
            // As wait_for: the time-out, caused by the step's cancellation.
            PyObject* e = PyObject_CallNoArgs(timeout_error);
            if (e) {
                PyException_SetCause(e, Py_NewRef(cause));
                PyException_SetContext(e, Py_NewRef(cause));
                PyErr_SetObject(timeout_error, e);
                Py_DECREF(e);
            }
            Py_DECREF(cause);
        } else if (cancelled_error && timeout_error) {
            restore_error(cause);
        } else {
            Py_DECREF(cause);
        }
        Py_XDECREF(cancelled_error);
        Py_XDECREF(timeout_error);
    }
    return PYGEN_ERROR;
}

// The deadline has passed while the step still waits: cancel it as a task
// would, its future first.
inline PySendResult deadline_expire(deadline_object* w, PyObject* fut, PyObject** out) {
    w->expired = true;
    if (fut) {
        PyObject* r = PyObject_CallMethodNoArgs(fut, dl_names().cancel);
        if (!r) return deadline_after(w, PYGEN_ERROR, nullptr, out);
        Py_DECREF(r);
    }
    PyObject* cancelled_error = asyncio_error("CancelledError");
    PyObject* exc = cancelled_error ? PyObject_CallNoArgs(cancelled_error) : nullptr;
    Py_XDECREF(cancelled_error);
    if (!exc) return deadline_after(w, PYGEN_ERROR, nullptr, out);
    PyObject* res = nullptr;
    PySendResult r = throw_into(w->inner, exc, &res);
    Py_DECREF(exc);
    return deadline_after(w, r, res, out);
}

inline PySendResult deadline_send(PyObject* self, PyObject* arg, PyObject** out) {
    auto* w = reinterpret_cast<deadline_object*>(self);
    *out = nullptr;
    if (!w->inner) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse an ended wait");
        return PYGEN_ERROR;
    }
    PyObject* fut = w->awaited;
    w->awaited = nullptr;
    w->blocking = 0;
    if (w->fired && !w->expired) {
        int done = 0;
        if (fut) {
            PyObject* d = PyObject_CallMethodNoArgs(fut, dl_names().done);
            done = d ? PyObject_IsTrue(d) : -1;
            Py_XDECREF(d);
            if (done < 0) {
                Py_XDECREF(fut);
                return deadline_after(w, PYGEN_ERROR, nullptr, out);
            }
        }
        // A step whose future completed meanwhile has its result: it is taken.
        if (!done) {
            PySendResult r = deadline_expire(w, fut, out);
            Py_XDECREF(fut);
            return r;
        }
    }
    Py_XDECREF(fut);
    PyObject* res = nullptr;
    PySendResult r = PyIter_Send(w->inner, arg ? arg : Py_None, &res);
    return deadline_after(w, r, res, out);
}

// ------------------------------------------------------------ type slots

inline PyObject* dl_iternext(PyObject* self) {
    PyObject* out = nullptr;
    PySendResult r = deadline_send(self, Py_None, &out);
    return next_of(r, out);
}

inline PyObject* dl_send_method(PyObject* self, PyObject* arg) {
    PyObject* out = nullptr;
    PySendResult r = deadline_send(self, arg, &out);
    return sent(r, out);
}

// throw(exc): the task's cancellation (or any error) goes to the step, whose
// future is cancelled first, as a task would cancel the future it awaits.
inline PyObject* dl_throw(PyObject* self, PyObject* const* args, Py_ssize_t n) {
    auto* w = reinterpret_cast<deadline_object*>(self);
    if (n != 1 || !PyExceptionInstance_Check(args[0])) {
        PyErr_SetString(PyExc_TypeError, "throw() takes one exception instance here");
        return nullptr;
    }
    if (!w->inner) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(args[0])), args[0]);
        return nullptr;
    }
    PyObject* fut = w->awaited;
    w->awaited = nullptr;
    w->blocking = 0;
    PyObject* out = nullptr;
    PySendResult r;
    if (fut) {
        PyObject* c = PyObject_CallMethodNoArgs(fut, dl_names().cancel);
        Py_DECREF(fut);
        if (!c) {
            r = deadline_after(w, PYGEN_ERROR, nullptr, &out);
            goto done;
        }
        Py_DECREF(c);
    }
    {
        // Apart: `res` is read only once throw_into has set it.
        PyObject* res = nullptr;
        r = throw_into(w->inner, args[0], &res);
        r = deadline_after(w, r, res, &out);
    }
done:
    return sent(r, out);
}

inline PyObject* dl_close(PyObject* self, PyObject*) {
    auto* w = reinterpret_cast<deadline_object*>(self);
    PyObject* inner = w->inner;
    w->inner = nullptr;
    deadline_release(w);
    if (!inner) Py_RETURN_NONE;
    PyObject* err = close_iterator(inner);
    Py_DECREF(inner);
    if (err) {
        restore_error(err);
        return nullptr;
    }
    Py_RETURN_NONE;
}

// ---- what a task asks of the future it waits on

inline PyObject* dl_get_loop(PyObject* self, PyObject*) {
    return Py_NewRef(reinterpret_cast<deadline_object*>(self)->loop);
}

inline PyObject* dl_done(PyObject* self, PyObject*) {
    return PyBool_FromLong(reinterpret_cast<deadline_object*>(self)->ready);
}

inline PyObject* dl_cancelled(PyObject* self, PyObject*) {
    return PyBool_FromLong(reinterpret_cast<deadline_object*>(self)->cancelled);
}

inline PyObject* dl_result(PyObject* self, PyObject*) {
    auto* w = reinterpret_cast<deadline_object*>(self);
    if (!w->cancelled) Py_RETURN_NONE;
    PyObject* cls = asyncio_error("CancelledError");
    if (!cls) return nullptr;
    PyObject* e =
        w->cancel_msg && w->cancel_msg != Py_None ? PyObject_CallOneArg(cls, w->cancel_msg) : PyObject_CallNoArgs(cls);
    if (e) {
        PyErr_SetObject(cls, e);
        Py_DECREF(e);
    }
    Py_DECREF(cls);
    return nullptr;
}

// add_done_callback(fn, *, context=None): only the task waiting on us calls it.
inline PyObject* dl_add_done_callback(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* w = reinterpret_cast<deadline_object*>(self);
    Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    PyObject* ctx = nullptr;
    if (kwnames) {
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
            if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, k), "context") != 0) {
                PyErr_SetString(PyExc_TypeError, "add_done_callback() got an unexpected keyword argument");
                return nullptr;
            }
            ctx = args[n + k];
        }
    }
    if (n != 1) {
        PyErr_SetString(PyExc_TypeError, "add_done_callback() takes one callback");
        return nullptr;
    }
    if (ctx == Py_None) ctx = nullptr;
    if (w->wakeup) {
        PyErr_SetString(PyExc_RuntimeError, "a deadline is waited on by one task at a time");
        return nullptr;
    }
    w->wakeup = Py_NewRef(args[0]);
    Py_XSETREF(w->context, Py_XNewRef(ctx));
    if (w->ready || !w->awaited) {
        PyObject* r = deadline_wake_soon(w);
        if (!r) return nullptr;
        Py_DECREF(r);
        Py_RETURN_NONE;
    }
    // The step's future calls us back in the task's context, where the task
    // is woken directly: no loop turn more than the step's own.
    PyObject* a[] = {w->on_done, ctx};
    PyObject* r =
        call_method(w->awaited, dl_names().add_done_callback, a, 1, ctx ? dl_names().context_kwnames : nullptr);
    if (!r) return nullptr;
    Py_DECREF(r);
    Py_RETURN_NONE;
}

inline PyObject* dl_remove_done_callback(PyObject* self, PyObject* fn) {
    auto* w = reinterpret_cast<deadline_object*>(self);
    if (w->wakeup && w->wakeup == fn) {
        Py_CLEAR(w->wakeup);
        Py_CLEAR(w->context);
        return PyLong_FromLong(1);
    }
    return PyLong_FromLong(0);
}

// cancel(msg=None): the task's cancellation; the task is woken, and its
// throw reaches the step.
inline PyObject* dl_cancel(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* w = reinterpret_cast<deadline_object*>(self);
    Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (n + nkw > 1) {
        PyErr_SetString(PyExc_TypeError, "cancel() takes at most one argument");
        return nullptr;
    }
    PyObject* msg = n + nkw == 1 ? args[0] : Py_None;
    if (w->ready || !w->wakeup) Py_RETURN_FALSE;
    w->cancelled = true;
    Py_XSETREF(w->cancel_msg, Py_NewRef(msg));
    PyObject* r = deadline_wake_soon(w);
    if (!r) return nullptr;
    Py_DECREF(r);
    Py_RETURN_TRUE;
}

// The step's future is done: the task is woken now (we run in its context).
inline PyObject* dl_on_done(PyObject* self, PyObject* fut) {
    auto* w = reinterpret_cast<deadline_object*>(self);
    if (fut != w->awaited || w->ready || !w->wakeup) Py_RETURN_NONE;
    return deadline_wake_now(w);
}

// The deadline has passed: the task is woken (through the loop, in its own
// context) and finds it so when it resumes the step.
inline PyObject* dl_on_timer(PyObject* self, PyObject*) {
    auto* w = reinterpret_cast<deadline_object*>(self);
    w->fired = true;
    Py_CLEAR(w->timer);
    if (w->ready || !w->wakeup) Py_RETURN_NONE;
    return deadline_wake_soon(w);
}

inline int dl_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* w = reinterpret_cast<deadline_object*>(self);
    Py_VISIT(w->inner);
    Py_VISIT(w->awaited);
    Py_VISIT(w->loop);
    Py_VISIT(w->timer);
    Py_VISIT(w->on_done);
    Py_VISIT(w->wakeup);
    Py_VISIT(w->context);
    Py_VISIT(w->cancel_msg);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

inline int dl_clear(PyObject* self) {
    auto* w = reinterpret_cast<deadline_object*>(self);
    Py_CLEAR(w->inner);
    Py_CLEAR(w->awaited);
    Py_CLEAR(w->loop);
    Py_CLEAR(w->timer);
    Py_CLEAR(w->on_done);
    Py_CLEAR(w->wakeup);
    Py_CLEAR(w->context);
    Py_CLEAR(w->cancel_msg);
    return 0;
}

inline PyObject* dl_await(PyObject* self) { return Py_NewRef(self); }

inline PyTypeObject* make_deadline_type() {
    static PyMethodDef methods[] = {
        {"send", reinterpret_cast<PyCFunction>(dl_send_method), METH_O, nullptr},
        {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dl_throw)), METH_FASTCALL, nullptr},
        {"close", reinterpret_cast<PyCFunction>(dl_close), METH_NOARGS, nullptr},
        {"get_loop", reinterpret_cast<PyCFunction>(dl_get_loop), METH_NOARGS, nullptr},
        {"done", reinterpret_cast<PyCFunction>(dl_done), METH_NOARGS, nullptr},
        {"cancelled", reinterpret_cast<PyCFunction>(dl_cancelled), METH_NOARGS, nullptr},
        {"result", reinterpret_cast<PyCFunction>(dl_result), METH_NOARGS, nullptr},
        {"add_done_callback", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dl_add_done_callback)),
         METH_FASTCALL | METH_KEYWORDS, nullptr},
        {"remove_done_callback", reinterpret_cast<PyCFunction>(dl_remove_done_callback), METH_O, nullptr},
        {"cancel", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dl_cancel)),
         METH_FASTCALL | METH_KEYWORDS, nullptr},
        {nullptr, nullptr, 0, nullptr}};
    static PyMemberDef members[] = {{"_asyncio_future_blocking", member_bool,
                                     static_cast<Py_ssize_t>(offsetof(deadline_object, blocking)), 0, nullptr},
                                    {nullptr, 0, 0, 0, nullptr}};
    static PyType_Slot slots[] = {{Py_am_await, reinterpret_cast<void*>(dl_await)},
                                  {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
                                  {Py_tp_iternext, reinterpret_cast<void*>(dl_iternext)},
                                  {Py_tp_methods, methods},
                                  {Py_tp_members, members},
                                  {Py_tp_traverse, reinterpret_cast<void*>(dl_traverse)},
                                  {Py_tp_clear, reinterpret_cast<void*>(dl_clear)},
                                  {Py_tp_dealloc, reinterpret_cast<void*>(gc_dealloc<dl_clear>)},
                                  {0, nullptr}};
    return make_type<deadline_object>("vantu.deadline", Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots);
}

inline void init_deadlines() {
    if (type_slot<deadline_object>()) return;
    deadline_names& n = dl_names();
    auto name = [](const char* s) { return check(PyUnicode_InternFromString(s)); };
    n.blocking = name("_asyncio_future_blocking");
    n.add_done_callback = name("add_done_callback");
    n.call_soon = name("call_soon");
    n.call_later = name("call_later");
    n.cancel = name("cancel");
    n.close = name("close");
    n.context = name("context");
    n.done = name("done");
    n.throw_ = name("throw");
    n.value = name("value");
    n.get_running_loop = name("get_running_loop");
    n.context_kwnames = check(PyTuple_Pack(1, n.context));
    type_slot<deadline_object>() = make_deadline_type();
}

// The step `it` (stolen) has just yielded `y` (stolen) at the start of a wait
// of `seconds`: it goes on under a deadline, which hands out `*out`. Null
// with an error (the step closed) when the timer cannot be set.
inline PyObject* start_deadline(PyObject* it, PyObject* y, double seconds, PyObject** out) {
    static PyMethodDef on_done_def = {"on_done", reinterpret_cast<PyCFunction>(dl_on_done), METH_O, nullptr};
    static PyMethodDef on_timer_def = {"on_timer", reinterpret_cast<PyCFunction>(dl_on_timer), METH_NOARGS, nullptr};
    auto* w = PyObject_GC_New(deadline_object, type_slot<deadline_object>());
    if (!w) {
        Py_DECREF(it);
        Py_DECREF(y);
        return nullptr;
    }
    w->inner = it;
    w->awaited = w->loop = w->timer = w->on_done = w->wakeup = w->context = w->cancel_msg = nullptr;
    w->blocking = 0;
    w->ready = w->cancelled = w->fired = w->expired = false;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(w));
    PyObject* self = reinterpret_cast<PyObject*>(w);
    static PyObject* get_running_loop = nullptr;  // asyncio's own, as wait_for uses it
    if (!get_running_loop) {
        PyObject* events = PyImport_ImportModule("asyncio.events");
        get_running_loop = events ? PyObject_GetAttr(events, dl_names().get_running_loop) : nullptr;
        Py_XDECREF(events);
    }
    w->loop = get_running_loop ? PyObject_CallNoArgs(get_running_loop) : nullptr;
    PyObject* on_timer = w->loop ? PyCFunction_New(&on_timer_def, self) : nullptr;
    w->on_done = on_timer ? PyCFunction_New(&on_done_def, self) : nullptr;
    if (w->on_done) {
        PyObject* delay = PyFloat_FromDouble(seconds);
        PyObject* a[] = {delay, on_timer};
        w->timer = delay ? call_method(w->loop, dl_names().call_later, a, 2) : nullptr;
        Py_XDECREF(delay);
    }
    Py_XDECREF(on_timer);
    if (!w->timer || deadline_yield(w, y, out) == PYGEN_ERROR) {
        PyObject* err = fetch_error();
        if (!w->timer) Py_DECREF(y);  // otherwise deadline_yield took it
        PyObject* r = dl_close(self, nullptr);
        Py_XDECREF(r);
        if (!r) PyErr_Clear();
        Py_DECREF(self);
        restore_error(err);
        return nullptr;
    }
    return self;
}

}  // namespace detail

}  // namespace vrt
