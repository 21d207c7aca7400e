// Loading and forgetting algorithm code that lives as module files in a
// folder, and fetching a class from it by name.
#include "system.hpp"

namespace vantu::system {

namespace {

nb::object add(nb::handle a, nb::handle b) { return a + b; }

nb::object canonical(nb::handle path) {
    nb::object os_path = VRT_G("os").attr("path"_n);
    return os_path.attr("normcase"_n)(os_path.attr("realpath"_n)(path));
}

// A module of that name loaded from somewhere else (a standard module, say)
// is not the folder's to forget.
bool loaded_from(nb::handle module, nb::handle folder_prefix) {
    nb::object file = vrt::builtin("getattr")(module, "__file__", nb::none());
    if (!vrt::is_str(file)) return false;
    return vrt::truthy(canonical(file).attr("startswith"_n)(folder_prefix));
}

}  // namespace

void load_code_path(nb::object code_path) {
    VRT_G("sys").attr("path"_n).attr("insert"_n)(1, code_path);
    nb::object os = VRT_G("os");
    nb::object environ = os.attr("environ"_n);
    nb::object value = add(add(vrt::getitem(environ, "PATH"_n), os.attr("pathsep"_n)), code_path);
    vrt::setitem(environ, "PATH"_n, value);
}

void unload_code_path(nb::object code_path) {
    nb::list names;
    nb::list folders;
    folders.append(code_path);
    for (nb::handle found : VRT_G("pkgutil").attr("walk_packages"_n)(folders, "")) names.append(found.attr("name"_n));

    nb::object prefix = VRT_G("os").attr("path"_n).attr("join"_n)(canonical(code_path), "");
    nb::object dir = vrt::builtin("dir");
    for (nb::handle name : names) {
        nb::object modules = VRT_G("sys").attr("modules"_n);
        if (!vrt::contains(modules, name)) continue;
        if (!loaded_from(vrt::getitem(modules, name), prefix)) continue;
        for (nb::handle attribute : dir(vrt::getitem(modules, name))) {
            nb::object module = vrt::getitem(VRT_G("sys").attr("modules"_n), name);
            nb::delattr(module, attribute);
        }
        vrt::delitem(VRT_G("sys").attr("modules"_n), name);
    }

    nb::object path = VRT_G("sys").attr("path"_n);
    if (vrt::contains(path, code_path)) path.attr("remove"_n)(code_path);
}

nb::object import_class(nb::object module, nb::object class_name) {
    nb::object loaded = VRT_G("importlib").attr("import_module"_n)(module);
    return nb::getattr(loaded, class_name);
}

}  // namespace vantu::system
