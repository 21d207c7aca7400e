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
            nb::object path = VRT_G("config").attr(VRT_NAME("algorithms_usage_shelve_path"));
            nb::object shelf = VRT_G("io_operations").attr(VRT_NAME("open_shelve"))(path);
            vrt::set_global("usage_shelve", shelf);
            VRT_G("atexit").attr(VRT_NAME("register"))(shelf.attr(VRT_NAME("close")));
        });
    }
    return VRT_G("usage_shelve");
}

// Stores `make()` under `key` unless the key is there (a membership test,
// not a truth test); true when it was made.
template <class Make>
bool ensure(nb::handle store, nb::handle key, Make&& make) {
    if (vrt::contains(store.attr(VRT_NAME("keys"))(), key)) return false;
    vrt::setitem(store, key, make());
    return true;
}

nb::object new_map() { return nb::dict(); }

nb::object new_entry() {
    nb::dict entry;
    vrt::setitem(entry, VRT_NAME("inference_count"), nb::int_(0));
    vrt::setitem(entry, VRT_NAME("inference_time"), nb::int_(0));
    return entry;
}

void get_usage_from_shelve(nb::object algorithm) {
    nb::object shelf = VRT_G("get_shelve")();
    nb::object field_name = algorithm.attr(VRT_NAME("field_name"));
    bool created = ensure(shelf, field_name, new_map);
    nb::object by_subfield = vrt::getitem(shelf, field_name);
    nb::object subfield_name = algorithm.attr(VRT_NAME("subfield_name"));
    created |= ensure(by_subfield, subfield_name, new_map);
    nb::object by_name = vrt::getitem(by_subfield, subfield_name);
    created |= ensure(by_name, algorithm.attr(VRT_NAME("name")), new_entry);
    if (!created) return;
    // Write the new entry through now instead of only at exit, so that a
    // crash does not lose it. The assignment stores the field's map and keeps
    // the very same object cached (maps that callers hold stay live); the
    // store is then flushed. Shelf.sync() would drop the cache instead.
    vrt::setitem(shelf, field_name, by_subfield);
    if (vrt::hasattr(shelf, "dict")) {
        nb::object store = shelf.attr(VRT_NAME("dict"));
        if (vrt::hasattr(store, "sync")) store.attr(VRT_NAME("sync"))();
    }
}

}  // namespace

VRT_MODULE(usage, m) {
    m.attr(VRT_NAME("io_operations")) = vrt::import("vantu.__internal.utils.io.operations");
    m.attr(VRT_NAME("config")) = vrt::from_import("vantu.__internal.data", "config");
    m.attr(VRT_NAME("atexit")) = vrt::import("atexit");
    m.attr(VRT_NAME("usage_shelve")) = nb::none();
    m.attr(VRT_NAME("reports")) = nb::dict();

    vrt::def("get_shelve", &get_shelve);
    vrt::def("get_usage_from_shelve", &get_usage_from_shelve, nb::arg("algorithm"));
}
