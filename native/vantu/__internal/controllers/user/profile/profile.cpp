// Loads the user's profile from the platform into the local profile holder.
#include <vrt/vrt.hpp>

#include <array>

namespace nb = nanobind;

namespace {

// `a, b, c = value`, with the interpreter's own unpacking errors.
std::array<nb::object, 3> unpack3(nb::handle value) {
    PyObject* it = PyObject_GetIter(value.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(value.ptr())->tp_iter &&
            !PySequence_Check(value.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
        }
        vrt::throw_current();
    }
    nb::object iter = nb::steal(it);
    std::array<nb::object, 3> items;
    for (int i = 0; i < 3; ++i) {
        PyObject* item = PyIter_Next(iter.ptr());
        if (!item) {
            if (PyErr_Occurred()) vrt::throw_current();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 3, got %d)", i);
            vrt::throw_current();
        }
        items[i] = nb::steal(item);
    }
    PyObject* extra = PyIter_Next(iter.ptr());
    if (extra) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 3)");
        vrt::throw_current();
    }
    if (PyErr_Occurred()) vrt::throw_current();
    return items;
}

nb::object get_and_save() {
    auto [user_id, plan_name, error_logging] = unpack3(VRT_G("user_profile").attr("get")());
    nb::object holder = VRT_G("user_profile_data");
    holder.attr("set_id")(user_id);
    holder.attr("set_plan_name")(plan_name);
    holder.attr("set_error_logging")(error_logging);
    return holder;
}

bool is_loaded() {
    nb::object holder = VRT_G("user_profile_data");
    nb::object user_id = holder.attr("user_id");
    nb::object plan_name = holder.attr("plan_name");
    nb::object error_logging = holder.attr("error_logging");
    return !(user_id.is_none() || plan_name.is_none() || error_logging.is_none());
}

}  // namespace

VRT_MODULE(profile, m) {
    m.attr("user_profile") = vrt::import("vantu.__internal.connectors.user.profile");
    m.attr("user_profile_data") = vrt::import("vantu.__internal.data.user.profile");

    vrt::def("get_and_save", &get_and_save);
    vrt::def("is_loaded", &is_loaded);
}
