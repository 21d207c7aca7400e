// Paths, symbolic links, hidden folders and ownership: thin layers over the
// interpreter's path and file operations.
#include "system.hpp"

#include <utility>

namespace vantu::system {

using namespace nb::literals;

nb::object join_paths(nb::args paths) {
    nb::object join = VRT_G("os").attr("path"_n).attr("join"_n);
    return vrt::call(join, paths);
}

nb::object get_absolute_path(nb::object relative_path) {
    return VRT_G("os").attr("path"_n).attr("abspath"_n)(relative_path);
}

nb::object get_filename_from_url(nb::object url) {
    nb::object path = VRT_G("urlparse")(url).attr("path"_n);
    return vrt::getitem(path.attr("rpartition"_n)("/"), nb::int_(2));
}

void delete_file(nb::object path) { VRT_G("os").attr("remove"_n)(path); }

void create_file_symlink(nb::object source, nb::object destination) {
    VRT_G("os").attr("symlink"_n)(source, destination);
}

void create_folder_symlink(nb::object source, nb::object destination) {
    VRT_G("os").attr("symlink"_n)(source, destination, "target_is_directory"_a = true);
}

void hide_folder(nb::object path) {
    nb::object os_name = VRT_G("get_os_name")();
    if (vrt::eq(os_name, vrt::text("Windows")))
        call_quietly(nb::make_tuple("attrib", "+H", path));
    else if (vrt::eq(os_name, vrt::text("Darwin")))
        call_quietly(nb::make_tuple("chflags", "hidden", path));
}

namespace {

[[noreturn]] void lookup_error(const char* what, nb::handle name) {
    vrt::raise(nb::handle(PyExc_LookupError), vrt::join({vrt::text(what), vrt::repr(name)}));
}

// The ids that the interpreter's change-owner operation would use for
// `user` and `group`: a name is looked up, a number is the id, none keeps
// the current one.
std::pair<nb::object, nb::object> owner_ids(nb::object user, nb::object group) {
    if (user.is_none() && group.is_none())
        vrt::raise(nb::handle(PyExc_ValueError), vrt::text("user and/or group must be set"));
    nb::object uid = nb::int_(-1), gid = nb::int_(-1);
    if (vrt::is_str(user)) {
        try {
            uid = vrt::import("pwd").attr("getpwnam"_n)(user).attr("pw_uid"_n);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_KeyError)) throw;
            uid = nb::object();
        }
        if (!uid.is_valid()) lookup_error("no such user: ", user);
    } else if (!user.is_none()) {
        uid = user;
    }
    if (!group.is_none() && !vrt::is_int(group)) {
        try {
            gid = vrt::import("grp").attr("getgrnam"_n)(group).attr("gr_gid"_n);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_KeyError)) throw;
            gid = nb::object();
        }
        if (!gid.is_valid()) lookup_error("no such group: ", group);
    } else if (!group.is_none()) {
        gid = group;
    }
    return {uid, gid};
}

}  // namespace

// Inside a recursive change, every entry is changed itself and never through
// a symbolic link, so a link planted in the tree cannot hand the owner of a
// file elsewhere on the machine to `user`.
void chown(nb::object path, nb::object user, nb::object group, nb::object recursive) {
    if (group.is_none()) group = user;
    nb::object change = VRT_G("shutil").attr("chown"_n);
    if (!vrt::truthy(recursive) || vrt::truthy(VRT_G("io_info").attr("file_exists"_n)(path))) {
        change(path, user, group);
        return;
    }
    nb::object os = VRT_G("os");
    nb::object join = os.attr("path"_n).attr("join"_n);
    nb::object os_chown = os.attr("chown"_n);
    nb::object uid, gid;
    auto change_entry = [&](nb::handle entry) { os_chown(entry, uid, gid, "follow_symlinks"_a = false); };

    bool top = true;
    for (nb::handle step : os.attr("walk"_n)(path)) {
        nb::object root = vrt::getitem(step, nb::int_(0));
        if (top) {
            change(root, user, group);
            std::tie(uid, gid) = owner_ids(user, group);
            top = false;
        } else {
            change_entry(root);
        }
        for (int listing : {1, 2})
            for (nb::handle name : vrt::getitem(step, nb::int_(listing))) change_entry(join(root, name));
    }
}

}  // namespace vantu::system
