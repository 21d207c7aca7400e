// The algorithm usage shelf: one write-back shelf per process, opened on
// first use at the configured path and closed at normal exit, holding a
// usage entry per algorithm under its field and subfield names.
#include <vrt/vrt.hpp>

namespace nb = nanobind;

namespace {

nb::object get_shelve() {
    if (VRT_G("usage_shelve").is_none()) {
        // A shelf that cannot be opened leaves none (the next call tries
        // again); interrupts and exit requests still go through.
        vrt::try_call([] {
            nb::object path = VRT_G("config").attr("algorithms_usage_shelve_path");
            nb::object shelf = VRT_G("io_operations").attr("open_shelve")(path);
            vrt::set_global("usage_shelve", shelf);
            VRT_G("atexit").attr("register")(shelf.attr("close"));
        });
    }
    return VRT_G("usage_shelve");
}

// Stores `make()` under `key` unless the key is there (a membership test,
// not a truth test); true when it was made.
template <class Make>
bool ensure(nb::handle store, nb::handle key, Make&& make) {
    if (vrt::contains(store.attr("keys")(), key)) return false;
    vrt::setitem(store, key, make());
    return true;
}

nb::object new_map() { return nb::dict(); }

nb::object new_entry() {
    nb::dict entry;
    entry["inference_count"] = 0;
    entry["inference_time"] = 0;
    return entry;
}

void get_usage_from_shelve(nb::object algorithm) {
    nb::object shelf = VRT_G("get_shelve")();
    nb::object field_name = algorithm.attr("field_name");
    bool created = ensure(shelf, field_name, new_map);
    nb::object by_subfield = vrt::getitem(shelf, field_name);
    nb::object subfield_name = algorithm.attr("subfield_name");
    created |= ensure(by_subfield, subfield_name, new_map);
    nb::object by_name = vrt::getitem(by_subfield, subfield_name);
    created |= ensure(by_name, algorithm.attr("name"), new_entry);
    if (!created) return;
    // Write the new entry through now instead of only at exit, so that a
    // crash does not lose it. The assignment stores the field's map and keeps
    // the very same object cached (maps that callers hold stay live); the
    // store is then flushed. Shelf.sync() would drop the cache instead.
    vrt::setitem(shelf, field_name, by_subfield);
    if (vrt::hasattr(shelf, "dict")) {
        nb::object store = shelf.attr("dict");
        if (vrt::hasattr(store, "sync")) store.attr("sync")();
    }
}

}  // namespace

VRT_MODULE(usage, m) {
    m.attr("io_operations") = vrt::import("vantu.__internal.utils.io.operations");
    m.attr("config") = vrt::from_import("vantu.__internal.data", "config");
    m.attr("atexit") = vrt::import("atexit");
    m.attr("usage_shelve") = nb::none();
    m.attr("reports") = nb::dict();

    vrt::def("get_shelve", &get_shelve);
    vrt::def("get_usage_from_shelve", &get_usage_from_shelve, nb::arg("algorithm"));
}
