// What the training sessions and the inference session share.
#include "sessions.hpp"

#include <string>

namespace vantu::sessions {

nb::object private_attr(nb::handle self, const char* cls, const char* name) {
    return nb::getattr(self, vrt::mangle(cls, name).c_str());
}

void set_private(nb::handle self, const char* cls, const char* name, nb::handle value) {
    nb::setattr(self, vrt::mangle(cls, name).c_str(), value);
}

void init_private_state(nb::handle self, const char* cls) {
    set_private(self, cls, "__stop_requested", nb::bool_(false));
    set_private(self, cls, "__release_lock", VRT_G("threading").attr(VRT_NAME("Lock"))());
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

void check_segment(nb::handle value, const char* what, bool none_allowed) {
    if (value.is_none() && none_allowed) return;
    bool ok = vrt::is_str(value);
    if (ok) {
        std::string s = vrt::str_utf8(value);
        ok = !s.empty() && s != "." && s != ".." && s.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
    }
    if (!ok)
        vrt::raise(nb::handle(PyExc_ValueError), vrt::join({vrt::text(what), vrt::text(" "), vrt::repr(value),
                                                            vrt::text(" is not a single path segment")}));
}

nb::object get_prefixed_command(nb::object self, nb::object command) {
    return vrt::join({self.attr(VRT_NAME("command_prefix")), vrt::text("_"), command});
}

nb::dict remote_for(nb::handle self, nb::handle channel_name) {
    nb::dict remote;
    vrt::setitem(remote, VRT_NAME("send_status"), self.attr(VRT_NAME("send_status")));
    vrt::setitem(remote, VRT_NAME("send_download_progress"), self.attr(VRT_NAME("send_download_progress")));
    vrt::setitem(remote, VRT_NAME("send_error"), self.attr(VRT_NAME("send_error")));
    vrt::setitem(remote, VRT_NAME("channel_name"), channel_name);
    return remote;
}

vrt::task<bool> wait_for(nb::object self, const char* cls, nb::object worker, const char* flag) {
    for (;;) {
        if (!vrt::truthy(worker.attr(flag))) co_return true;
        if (!vrt::truthy(self.attr(VRT_NAME("installing"))) || stop_requested(self, cls)) co_return false;
        co_await VRT_G("asyncio").attr(VRT_NAME("sleep"))(1);
    }
}

}  // namespace vantu::sessions
