// The algorithm usage shelf: one write-back shelf per process, opened on
// first use at the configured path and closed at normal exit, holding a
// usage entry per algorithm under its field and subfield names.
#include <vrt/vrt.hpp>

namespace nb = nanobind;

namespace {
using namespace vrt::literals;

nb::object get_shelve() {
    if (VRT_G("usage_shelve").is_none()) {
        // A shelf that cannot be opened leaves none (the next call tries
        // again); interrupts and exit requests still go through.
        vrt::try_call([] {
            nb::object path = VRT_G("config").attr("algorithms_usage_shelve_path"_n);
            nb::object shelf = VRT_G("io_operations").attr("open_shelve"_n)(path);
            vrt::set_global("usage_shelve", shelf);
            VRT_G("atexit").attr("register"_n)(shelf.attr("close"_n));
        });
    }
    return VRT_G("usage_shelve");
}

// Stores `make()` under `key` unless the key is there (a membership test,
// not a truth test); true when it was made.
template <class Make>
bool ensure(nb::handle store, nb::handle key, Make&& make) {
    if (vrt::contains(store.attr("keys"_n)(), key)) return false;
    vrt::setitem(store, key, make());
    return true;
}

nb::object new_map() { return nb::dict(); }

nb::object new_entry() {
    nb::dict entry;
    vrt::setitem(entry, "inference_count"_n, nb::int_(0));
    vrt::setitem(entry, "inference_time"_n, nb::int_(0));
    return entry;
}

void get_usage_from_shelve(nb::object algorithm) {
    nb::object shelf = VRT_G("get_shelve")();
    nb::object field_name = algorithm.attr("field_name"_n);
    bool created = ensure(shelf, field_name, new_map);
    nb::object by_subfield = vrt::getitem(shelf, field_name);
    nb::object subfield_name = algorithm.attr("subfield_name"_n);
    created |= ensure(by_subfield, subfield_name, new_map);
    nb::object by_name = vrt::getitem(by_subfield, subfield_name);
    created |= ensure(by_name, algorithm.attr("name"_n), new_entry);
    if (!created) return;
    // Write the new entry through now instead of only at exit, so that a
    // crash does not lose it. The assignment stores the field's map and keeps
    // the very same object cached (maps that callers hold stay live); the
    // store is then flushed. Shelf.sync() would drop the cache instead.
    vrt::setitem(shelf, field_name, by_subfield);
    if (vrt::hasattr(shelf, "dict")) {
        nb::object store = shelf.attr("dict"_n);
        if (vrt::hasattr(store, "sync")) store.attr("sync"_n)();
    }
}

}  // namespace

VRT_MODULE(usage, m) {
    m.attr("io_operations"_n) = vrt::import("vantu.__internal.utils.io.operations");
    m.attr("config"_n) = vrt::from_import("vantu.__internal.data", "config");
    m.attr("atexit"_n) = vrt::import("atexit");
    m.attr("usage_shelve"_n) = nb::none();
    m.attr("reports"_n) = nb::dict();

    vrt::def("get_shelve", &get_shelve);
    vrt::def("get_usage_from_shelve", &get_usage_from_shelve, nb::arg("algorithm"));
}
