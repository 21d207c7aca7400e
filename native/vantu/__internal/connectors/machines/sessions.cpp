// What the training sessions and the inference session share.
#include "sessions.hpp"

#include <string_view>

namespace vantu::sessions {

nb::object private_attr(nb::handle self, const char* cls, const char* name) {
    return nb::getattr(self, vrt::mangle(cls, name).c_str());
}

void set_private(nb::handle self, const char* cls, const char* name, nb::handle value) {
    nb::setattr(self, vrt::mangle(cls, name).c_str(), value);
}

void init_private_state(nb::handle self, const char* cls) {
    set_private(self, cls, "__stop_requested", nb::bool_(false));
    set_private(self, cls, "__worker", nb::none());
    set_private(self, cls, "__release_lock", VRT_G("threading").attr("Lock"_n)());
    set_private(self, cls, "__unloaded", nb::bool_(false));
    set_private(self, cls, "__closed", nb::bool_(false));
}

bool stop_requested(nb::handle self, const char* cls) {
    return vrt::truthy(private_attr(self, cls, "__stop_requested"));
}

nb::object release(nb::handle self, const char* cls) {
    // The lock waits without the interpreter lock, so the other side can finish.
    return vrt::holding(private_attr(self, cls, "__release_lock"), [&] {
        nb::object first;
        auto once = [&](const char* holder, const char* flag, const char* method) {
            if (vrt::truthy(private_attr(self, cls, flag)) || !vrt::hasattr(self, holder)) return;
            set_private(self, cls, flag, nb::bool_(true));
            vrt::outcome done = vrt::try_call([&] { self.attr(holder).attr(method)(); });
            if (done.failed() && !first.is_valid()) first = done.error;
        };
        once("algorithm", "__unloaded", "unload");
        once("client", "__closed", "close");
        return first;
    });
}

bool is_number(nb::handle value) {
    return (vrt::is_int(value) && !nb::isinstance<nb::bool_>(value)) || nb::isinstance<nb::float_>(value);
}

void check_segment(nb::handle value, const char* what, bool none_allowed) {
    if (value.is_none() && none_allowed) return;
    vrt::from_import("vantu.__internal.data", "layout").attr("check_name"_n)(value, what);
}

nb::object number_of(nb::handle value, const char* what) {
    if (is_number(value)) return nb::borrow(value);
    if (vrt::is_str(value)) {
        vrt::outcome converted = vrt::try_call([&] { return vrt::builtin("float")(value); });
        if (converted.ok()) return converted.value;
    }
    vrt::raise(nb::handle(PyExc_ValueError),
               vrt::join({vrt::text(what), vrt::text(" "), vrt::repr(value), vrt::text(" is not a number")}));
}

start_args read_start_args(nb::handle self, std::initializer_list<session_arg> reads,
                           std::initializer_list<const char*> installed) {
    nb::object args = self.attr("session_args"_n);
    start_args read;
    for (const session_arg& entry : reads) {
        nb::object value;
        if (entry.as == session_arg::optional && !vrt::contains(args, vrt::text(entry.key)))
            value = nb::none();
        else
            value = vrt::getitem(args, vrt::text(entry.key));
        if (entry.inner != nullptr) value = vrt::getitem(value, vrt::text(entry.inner));
        vrt::setitem(read.values, vrt::text(entry.name), value);
    }
    // These become folder and file names on this machine.
    for (const session_arg& entry : reads)
        if (entry.as == session_arg::segment || entry.as == session_arg::segment_or_none)
            check_segment(vrt::getitem(read.values, vrt::text(entry.name)),
                          entry.inner != nullptr ? entry.inner : entry.key, entry.as == session_arg::segment_or_none);
    for (const char* installed_name : installed) {
        nb::str name = vrt::text(installed_name);
        nb::object value;
        if (std::string_view(installed_name) == "project_id") {
            value = self.attr("project_id"_n);
        } else if (std::string_view(installed_name) == "weights") {
            nb::list weights;
            weights.append(vrt::getitem(read.values, name));
            value = weights;
        } else {
            value = vrt::getitem(read.values, name);
        }
        vrt::setitem(read.installation_args, name, value);
    }
    return read;
}

nb::object get_prefixed_command(nb::object self, nb::object command) {
    return vrt::join({self.attr("command_prefix"_n), vrt::text("_"), command});
}

nb::dict remote_for(nb::handle self, nb::handle channel_name) {
    nb::dict remote;
    vrt::setitem(remote, "send_status"_n, self.attr("send_status"_n));
    vrt::setitem(remote, "send_download_progress"_n, self.attr("send_download_progress"_n));
    vrt::setitem(remote, "send_error"_n, self.attr("send_error"_n));
    vrt::setitem(remote, "channel_name"_n, channel_name);
    return remote;
}

vrt::task<nb::object> cancel_worker(nb::object self, const char* cls) {
    nb::object worker = private_attr(self, cls, "__worker");
    if (worker.is_none()) co_return nb::object();
    set_private(self, cls, "__worker", nb::none());
    vrt::outcome cancelled = co_await vrt::try_await(worker.attr("cancel"_n)());
    co_return cancelled.error;
}

vrt::task<bool> install_step(nb::object self, const char* cls, nb::object worker, const char* method,
                             const char* flag) {
    set_private(self, cls, "__worker", worker);
    co_await worker.attr(method)();
    if (stop_requested(self, cls)) co_return false;
    self.attr("installing"_n) = true;
    for (;;) {
        if (!vrt::truthy(worker.attr(flag))) break;
        if (!vrt::truthy(self.attr("installing"_n)) || stop_requested(self, cls)) co_return false;
        co_await VRT_G("asyncio").attr("sleep"_n)(1);
    }
    set_private(self, cls, "__worker", nb::none());
    co_return !stop_requested(self, cls);
}

}  // namespace vantu::sessions
