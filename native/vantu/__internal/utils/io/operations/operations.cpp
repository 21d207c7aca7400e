// File-system helpers of the package: folders, files, JSON/YAML/text data
// files, the write-back shelf, zip archives, chunked reading and console
// input.
//
// The work is done by the interpreter's own library (os, shutil, json, yaml,
// shelve, zipfile, getpass), so callers see its formats and error kinds. The
// single-path functions turn an ordinary failure of their one step into a
// class of `exceptions` (looked up when raised) whose message names the
// path; interrupts and exit requests pass through untouched.
#include <vrt/vrt.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// ---------------------------------------------------------------- helpers

// Runs `step`. An ordinary failure is dropped and replaced by the error class
// `cls` of the error-class module, built with `message()`.
template <class Step, class Message>
nb::object failing_as(const char* cls, Step&& step, Message&& message) {
    vrt::outcome done;
    try {
        done = vrt::try_call(step);
    } catch (nb::python_error&) {
        throw;  // not ordinary: an interrupt or an exit request
    } catch (std::exception&) {
        done.error = nb::none();  // a C++ failure of the step counts as the step's
    }
    if (done.failed()) vrt::raise(VRT_G("exceptions").attr(cls), message());
    return done.value;
}

nb::str message(const char* lead, nb::handle path) { return vrt::join({vrt::text(lead), path}); }

nb::str message(const char* lead, nb::handle a, const char* middle, nb::handle b) {
    return vrt::join({vrt::text(lead), a, vrt::text(middle), b});
}

// Writes the whole text to `path` in text mode. The text is complete and
// known to fit the file's encoding before the file is opened (and emptied),
// so a value that cannot be written leaves an existing file as it was.
void write_text_file(nb::handle path, nb::handle text) {
    if (!vrt::is_str(text))
        vrt::raise(nb::handle(PyExc_TypeError),
                   vrt::join({vrt::text("write() argument must be str, not "), nb::getattr(text.type(), "__name__")}));
    nb::object encoding = vrt::import("locale").attr(VRT_NAME("getpreferredencoding"))(false);
    text.attr(VRT_NAME("encode"))(encoding);
    vrt::closing(VRT_G("open")(path, "w"), [&](nb::handle f) {
        f.attr(VRT_NAME("write"))(text);
        return nb::none();
    });
}

template <class Parse>
nb::object read_text_file(nb::handle path, Parse&& parse) {
    return vrt::closing(VRT_G("open")(path), parse);
}

// ---------------------------------------------------------------- folders and files

void create_folder_if_it_doesnt_exist(nb::object path) {
    failing_as(
        "FolderCreationError", [&] { return VRT_G("os").attr(VRT_NAME("makedirs"))(path, "exist_ok"_a = true); },
        [&] { return message("couldn't create ", path); });
}

void create_folders_if_they_dont_exist(nb::object paths) {
    for (nb::handle path : paths) VRT_G("create_folder_if_it_doesnt_exist")(path);
}

void copy_folder(nb::object source, nb::object destination) {
    failing_as(
        "FolderCopyError", [&] { return VRT_G("shutil").attr(VRT_NAME("copytree"))(source, destination); },
        [&] { return message("couldn't copy folder from ", source, " to ", destination); });
}

void copy_file(nb::object source, nb::object destination) {
    // copyfile refuses the same file before it opens anything, so the
    // source is never truncated by a copy onto itself.
    failing_as(
        "FileCopyError", [&] { return VRT_G("shutil").attr(VRT_NAME("copyfile"))(source, destination); },
        [&] { return message("couldn't copy file from ", source, " to ", destination); });
}

void rename_(nb::object path, nb::object new_path) {
    failing_as(
        "FileRenameError", [&] { return VRT_G("os").attr(VRT_NAME("rename"))(path, new_path); },
        [&] { return message("couldn't rename ", path, " to ", new_path); });
}

void remove_file(nb::object path) {
    failing_as(
        "FileRemovalError", [&] { return VRT_G("os").attr(VRT_NAME("remove"))(path); },
        [&] { return message("couldn't remove ", path); });
}

void remove_files(nb::object paths) {
    for (nb::handle path : paths) VRT_G("remove_file")(path);
}

void remove_tree(nb::handle path) {
    failing_as(
        "FolderRemovalError", [&] { return VRT_G("shutil").attr(VRT_NAME("rmtree"))(path); },
        [&] { return message("couldn't remove ", path); });
}

void remove_folder(nb::object path) { remove_tree(path); }

void remove_folder_if_it_exists(nb::object path) {
    if (!vrt::truthy(VRT_G("os").attr(VRT_NAME("path")).attr(VRT_NAME("exists"))(path))) return;
    remove_tree(path);
}

void move_files_to_folder(nb::object files, nb::object folder) {
    for (nb::handle file : files) VRT_G("shutil").attr(VRT_NAME("move"))(file, folder);
}

void copy_files_to_folder(nb::object files, nb::object folder) {
    for (nb::handle file : files) VRT_G("shutil").attr(VRT_NAME("copy"))(file, folder);
}

// ---------------------------------------------------------------- data files and shelf

void save_json_to_new_file(nb::object path, nb::object data) {
    failing_as(
        "JSONFileCreationError",
        [&] {
            write_text_file(path, VRT_G("json").attr(VRT_NAME("dumps"))(data, "indent"_a = 4));
            return nb::none();
        },
        [&] { return message("couldn't save json data to ", path); });
}

nb::object get_json_data_from_file(nb::object path) {
    return failing_as(
        "JSONFileParseError",
        [&] { return read_text_file(path, [](nb::handle f) { return VRT_G("json").attr(VRT_NAME("load"))(f); }); },
        [&] { return message("couldn't parse json data from ", path); });
}

nb::object get_data_from_yaml_file(nb::object path) {
    return failing_as(
        "YAMLFileParseError",
        [&] {
            return read_text_file(path, [](nb::handle f) {
                nb::object yaml = VRT_G("yaml");
                return yaml.attr(VRT_NAME("load"))(f, "Loader"_a = yaml.attr(VRT_NAME("SafeLoader")));
            });
        },
        [&] { return message("couldn't parse yaml data from ", path); });
}

void save_data_to_yaml_file(nb::object path, nb::object data) {
    failing_as(
        "YAMLFileCreationError",
        [&] {
            write_text_file(path, VRT_G("yaml").attr(VRT_NAME("dump"))(data));
            return nb::none();
        },
        [&] { return message("couldn't save yaml data to ", path); });
}

void save_to_txt_file(nb::object path, nb::object data) {
    failing_as(
        "TXTFileCreationError",
        [&] {
            write_text_file(path, data);
            return nb::none();
        },
        [&] { return message("couldn't save txt data to ", path); });
}

nb::object open_shelve(nb::object path) {
    return VRT_G("shelve").attr(VRT_NAME("open"))(path, "flag"_a = "c", "writeback"_a = true);
}

// ---------------------------------------------------------------- console input

// getpass falls back to reading with echo (after a warning) when it cannot
// switch echo off; that warning is made an error here, so a password is
// never shown.
nb::object read_without_echo(nb::handle prompt) {
    nb::object warnings = vrt::import("warnings");
    nb::object scope = warnings.attr(VRT_NAME("catch_warnings"))();
    scope.attr(VRT_NAME("__enter__"))();
    nb::object answer;
    try {
        warnings.attr(VRT_NAME("simplefilter"))("error", vrt::import("getpass").attr(VRT_NAME("GetPassWarning")));
        answer = VRT_G("getpass")(prompt);
    } catch (...) {
        scope.attr(VRT_NAME("__exit__"))(nb::none(), nb::none(), nb::none());
        throw;
    }
    scope.attr(VRT_NAME("__exit__"))(nb::none(), nb::none(), nb::none());
    return answer;
}

nb::object get_console_input(nb::object label, nb::object type_) {
    nb::object style = VRT_G("Style"), fore = VRT_G("Fore");
    nb::object bright = style.attr(VRT_NAME("BRIGHT")), cyan = fore.attr(VRT_NAME("CYAN")),
               reset = style.attr(VRT_NAME("RESET_ALL"));
    nb::str prompt =
        vrt::join({bright, cyan, vrt::text("[*]"), reset, vrt::text(" "), label, vrt::text(": "), bright, cyan});
    if (vrt::eq(type_, vrt::text("text"))) return VRT_G("input")(prompt);
    if (vrt::eq(type_, vrt::text("password"))) return read_without_echo(prompt);
    return nb::none();
}

// ---------------------------------------------------------------- chunked reading

// The chunk sequence: a small iterator class (held by read_file_in_chunks)
// whose state (the file and the size) sits in the instance's __dict__ until
// the sequence finishes.

void chunks_init(nb::object self, nb::object file_object, nb::object chunk_size) {
    self.attr(VRT_NAME("file_object")) = file_object;
    self.attr(VRT_NAME("chunk_size")) = chunk_size;
}

nb::object chunks_iter(nb::object self) { return self; }

void chunks_finish(nb::handle self) {
    nb::object state = nb::getattr(self, "__dict__");
    state.attr(VRT_NAME("pop"))("file_object", nb::none());
    state.attr(VRT_NAME("pop"))("chunk_size", nb::none());
}

nb::object chunks_next(nb::object self) {
    nb::object state = nb::getattr(self, "__dict__");
    if (!vrt::contains(state, vrt::text("file_object"))) vrt::raise(nb::handle(PyExc_StopIteration));
    nb::object chunk;
    try {
        chunk = vrt::getitem(state, VRT_NAME("file_object"))
                    .attr(VRT_NAME("read"))(vrt::getitem(state, VRT_NAME("chunk_size")));
    } catch (...) {
        chunks_finish(self);
        throw;
    }
    if (!vrt::truthy(chunk)) {
        chunks_finish(self);
        vrt::raise(nb::handle(PyExc_StopIteration));
    }
    return chunk;
}

void chunks_close(nb::object self) { chunks_finish(self); }

// ---------------------------------------------------------------- archives

nb::object zip_folder(nb::object source) {
    // Some interpreters' make_archive packs a missing folder as an empty
    // archive: a missing, unreadable or non-folder source fails here first.
    nb::object os = VRT_G("os");
    os.attr(VRT_NAME("listdir"))(source);
    // "G/" names the folder G: its archive is G.zip beside it, never a
    // ".zip" inside the folder being packed.
    nb::object folder = vrt::str(os.attr(VRT_NAME("fspath"))(source));
    // altsep is None where there is none: its text must not join the set.
    nb::object separators = os.attr(VRT_NAME("sep"));
    if (!os.attr(VRT_NAME("altsep")).is_none()) separators = vrt::join({separators, os.attr(VRT_NAME("altsep"))});
    nb::object stripped = folder.attr(VRT_NAME("rstrip"))(separators);
    if (vrt::truthy(stripped)) folder = stripped;
    VRT_G("shutil").attr(VRT_NAME("make_archive"))(folder, "zip", folder);
    return vrt::join({folder, vrt::text(".zip")});
}

// An entry is extracted only when it lands inside the destination: no
// absolute or drive-letter name, no backslash, no ".." step and no
// symbolic link.
bool entry_is_safe(nb::handle info) {
    nb::object name = info.attr(VRT_NAME("filename"));
    std::string n = vrt::str_utf8(name);
    if (n.empty() || n.front() == '/' || n.find('\\') != std::string::npos) return false;
    if (n.size() >= 2 && n[1] == ':' && ((n[0] >= 'a' && n[0] <= 'z') || (n[0] >= 'A' && n[0] <= 'Z'))) return false;
    size_t start = 0;
    for (;;) {
        size_t end = n.find('/', start);
        if (n.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0) return false;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    nb::object mode = info.attr(VRT_NAME("external_attr")) >> nb::int_(16);
    return !vrt::truthy(vrt::import("stat").attr(VRT_NAME("S_ISLNK"))(mode));
}

// Whether `path` (resolved) is the folder `root` (resolved) or lies in it.
bool lies_in(nb::handle path, nb::handle root) {
    nb::object os_path = VRT_G("os").attr(VRT_NAME("path"));
    return vrt::eq(os_path.attr(VRT_NAME("commonpath"))(nb::make_tuple(path, root)), root);
}

void unzip_file(nb::object source, nb::object destination) {
    nb::object os = VRT_G("os");
    nb::object name = os.attr(VRT_NAME("fspath"))(source);
    if (!vrt::truthy(name.attr(VRT_NAME("endswith"))(".zip")))
        vrt::raise(VRT_G("shutil").attr(VRT_NAME("ReadError")),
                   vrt::join({vrt::text("Unknown archive format '"), name, vrt::text("'")}));
    nb::object archive = VRT_G("zipfile").attr(VRT_NAME("ZipFile"))(name);
    vrt::closing(archive, [&](nb::handle zf) {
        nb::object path = os.attr(VRT_NAME("path"));
        nb::object root = path.attr(VRT_NAME("realpath"))(destination);
        for (nb::handle info : zf.attr(VRT_NAME("infolist"))()) {
            if (!entry_is_safe(info)) continue;
            nb::object entry = info.attr(VRT_NAME("filename"));
            nb::list parts;
            parts.append(destination);
            for (nb::handle p : entry.attr(VRT_NAME("split"))("/")) parts.append(p);
            nb::object target = vrt::call(path.attr(VRT_NAME("join")), nb::tuple(parts));
            nb::object parent = path.attr(VRT_NAME("dirname"))(target);
            // Links already in the destination are not followed out of it.
            if (!lies_in(path.attr(VRT_NAME("realpath"))(parent), root)) continue;
            if (!vrt::truthy(path.attr(VRT_NAME("isdir"))(parent))) os.attr(VRT_NAME("makedirs"))(parent);
            if (vrt::truthy(entry.attr(VRT_NAME("endswith"))("/"))) continue;
            // A link where the file goes is replaced, not written through.
            if (vrt::truthy(path.attr(VRT_NAME("islink"))(target))) os.attr(VRT_NAME("unlink"))(target);
            nb::object src = zf.attr(VRT_NAME("open"))(info);
            vrt::closing(src, [&](nb::handle s) {
                return vrt::closing(VRT_G("open")(target, "wb"), [&](nb::handle d) {
                    VRT_G("shutil").attr(VRT_NAME("copyfileobj"))(s, d);
                    return nb::none();
                });
            });
        }
        return nb::none();
    });
}

}  // namespace

VRT_MODULE(operations, m) {
    m.attr(VRT_NAME("exceptions")) = vrt::from_import("vantu.__internal.utils.io", "exceptions");
    m.attr(VRT_NAME("os")) = vrt::import("os");
    m.attr(VRT_NAME("json")) = vrt::import("json");
    m.attr(VRT_NAME("yaml")) = vrt::import("yaml");
    m.attr(VRT_NAME("shelve")) = vrt::import("shelve");
    m.attr(VRT_NAME("zipfile")) = vrt::import("zipfile");
    m.attr(VRT_NAME("getpass")) = vrt::from_import("getpass", "getpass");
    m.attr(VRT_NAME("Fore")) = vrt::from_import("colorama", "Fore");
    m.attr(VRT_NAME("Style")) = vrt::from_import("colorama", "Style");
    m.attr(VRT_NAME("shutil")) = vrt::import("shutil");

    nb::object chunk_reader =
        vrt::class_builder("ChunkReader")
            .def("__init__", &chunks_init, nb::arg("self"), nb::arg("file_object"), nb::arg("chunk_size"))
            .def("__iter__", &chunks_iter, nb::arg("self"))
            .def("__next__", &chunks_next, nb::arg("self"))
            .def("close", &chunks_close, nb::arg("self"))
            .finish();

    vrt::def("create_folder_if_it_doesnt_exist", &create_folder_if_it_doesnt_exist, nb::arg("path"));
    vrt::def("create_folders_if_they_dont_exist", &create_folders_if_they_dont_exist, nb::arg("paths"));
    vrt::def("copy_folder", &copy_folder, nb::arg("source"), nb::arg("destination"));
    vrt::def("copy_file", &copy_file, nb::arg("source"), nb::arg("destination"));
    vrt::def("rename_file", &rename_, nb::arg("path"), nb::arg("new_path"));
    vrt::def("rename_folder", &rename_, nb::arg("path"), nb::arg("new_path"));
    vrt::def("remove_file", &remove_file, nb::arg("path"));
    vrt::def("remove_files", &remove_files, nb::arg("paths"));
    vrt::def("remove_folder", &remove_folder, nb::arg("path"));
    vrt::def("remove_folder_if_it_exists", &remove_folder_if_it_exists, nb::arg("path"));
    vrt::def("save_json_to_new_file", &save_json_to_new_file, nb::arg("path"), nb::arg("data"));
    vrt::def("get_json_data_from_file", &get_json_data_from_file, nb::arg("path"));
    vrt::def("get_data_from_yaml_file", &get_data_from_yaml_file, nb::arg("path"));
    vrt::def("save_data_to_yaml_file", &save_data_to_yaml_file, nb::arg("path"), nb::arg("data"));
    vrt::def("save_to_txt_file", &save_to_txt_file, nb::arg("path"), nb::arg("data"));
    vrt::def("open_shelve", &open_shelve, nb::arg("path"));
    vrt::def("get_console_input", &get_console_input, nb::arg("label"), nb::arg("type_") = "text");
    vrt::def(
        "read_file_in_chunks",
        [chunk_reader](nb::object file_object, nb::object chunk_size) { return chunk_reader(file_object, chunk_size); },
        nb::arg("file_object"), nb::arg("chunk_size"));
    vrt::def("zip_folder", &zip_folder, nb::arg("source"));
    vrt::def("unzip_file", &unzip_file, nb::arg("source"), nb::arg("destination"));
    vrt::def("move_files_to_folder", &move_files_to_folder, nb::arg("files"), nb::arg("folder"));
    vrt::def("copy_files_to_folder", &copy_files_to_folder, nb::arg("files"), nb::arg("folder"));
}
