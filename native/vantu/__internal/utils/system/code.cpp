// Loading and forgetting algorithm code that lives as module files in a
// folder, and fetching a class from it by name.
#include "system.hpp"

namespace vantu::system {

namespace {

nb::object add(nb::handle a, nb::handle b) { return a + b; }

nb::object canonical(nb::handle path) {
    nb::object os_path = VRT_G("os").attr(VRT_NAME("path"));
    return os_path.attr(VRT_NAME("normcase"))(os_path.attr(VRT_NAME("realpath"))(path));
}

// A module of that name loaded from somewhere else (a standard module, say)
// is not the folder's to forget.
bool loaded_from(nb::handle module, nb::handle folder_prefix) {
    nb::object file = vrt::builtin("getattr")(module, "__file__", nb::none());
    if (!vrt::is_str(file)) return false;
    return vrt::truthy(canonical(file).attr(VRT_NAME("startswith"))(folder_prefix));
}

}  // namespace

void load_code_path(nb::object code_path) {
    VRT_G("sys").attr(VRT_NAME("path")).attr(VRT_NAME("insert"))(1, code_path);
    nb::object os = VRT_G("os");
    nb::object environ = os.attr(VRT_NAME("environ"));
    nb::object value = add(add(vrt::getitem(environ, VRT_NAME("PATH")), os.attr(VRT_NAME("pathsep"))), code_path);
    vrt::setitem(environ, VRT_NAME("PATH"), value);
}

void unload_code_path(nb::object code_path) {
    nb::list names;
    nb::list folders;
    folders.append(code_path);
    for (nb::handle found : VRT_G("pkgutil").attr(VRT_NAME("walk_packages"))(folders, ""))
        names.append(found.attr(VRT_NAME("name")));

    nb::object prefix = VRT_G("os").attr(VRT_NAME("path")).attr(VRT_NAME("join"))(canonical(code_path), "");
    nb::object dir = vrt::builtin("dir");
    for (nb::handle name : names) {
        nb::object modules = VRT_G("sys").attr(VRT_NAME("modules"));
        if (!vrt::contains(modules, name)) continue;
        if (!loaded_from(vrt::getitem(modules, name), prefix)) continue;
        for (nb::handle attribute : dir(vrt::getitem(modules, name))) {
            nb::object module = vrt::getitem(VRT_G("sys").attr(VRT_NAME("modules")), name);
            nb::delattr(module, attribute);
        }
        vrt::delitem(VRT_G("sys").attr(VRT_NAME("modules")), name);
    }

    nb::object path = VRT_G("sys").attr(VRT_NAME("path"));
    if (vrt::contains(path, code_path)) path.attr(VRT_NAME("remove"))(code_path);
}

nb::object import_class(nb::object module, nb::object class_name) {
    nb::object loaded = VRT_G("importlib").attr(VRT_NAME("import_module"))(module);
    return nb::getattr(loaded, class_name);
}

}  // namespace vantu::system
