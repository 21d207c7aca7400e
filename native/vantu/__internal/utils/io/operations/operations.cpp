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
using namespace vrt::literals;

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
    nb::object encoding = vrt::import("locale").attr("getpreferredencoding"_n)(false);
    text.attr("encode"_n)(encoding);
    vrt::closing(VRT_G("open")(path, "w"), [&](nb::handle f) {
        f.attr("write"_n)(text);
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
        "FolderCreationError", [&] { return VRT_G("os").attr("makedirs"_n)(path, "exist_ok"_a = true); },
        [&] { return message("couldn't create ", path); });
}

void create_folders_if_they_dont_exist(nb::object paths) {
    for (nb::handle path : paths) VRT_G("create_folder_if_it_doesnt_exist")(path);
}

void copy_folder(nb::object source, nb::object destination) {
    failing_as(
        "FolderCopyError", [&] { return VRT_G("shutil").attr("copytree"_n)(source, destination); },
        [&] { return message("couldn't copy folder from ", source, " to ", destination); });
}

void copy_file(nb::object source, nb::object destination) {
    // copyfile refuses the same file before it opens anything, so the
    // source is never truncated by a copy onto itself.
    failing_as(
        "FileCopyError", [&] { return VRT_G("shutil").attr("copyfile"_n)(source, destination); },
        [&] { return message("couldn't copy file from ", source, " to ", destination); });
}

void rename_(nb::object path, nb::object new_path) {
    failing_as(
        "FileRenameError", [&] { return VRT_G("os").attr("rename"_n)(path, new_path); },
        [&] { return message("couldn't rename ", path, " to ", new_path); });
}

void remove_file(nb::object path) {
    failing_as(
        "FileRemovalError", [&] { return VRT_G("os").attr("remove"_n)(path); },
        [&] { return message("couldn't remove ", path); });
}

void remove_files(nb::object paths) {
    for (nb::handle path : paths) VRT_G("remove_file")(path);
}

void remove_tree(nb::handle path) {
    failing_as(
        "FolderRemovalError", [&] { return VRT_G("shutil").attr("rmtree"_n)(path); },
        [&] { return message("couldn't remove ", path); });
}

void remove_folder(nb::object path) { remove_tree(path); }

void remove_folder_if_it_exists(nb::object path) {
    if (!vrt::truthy(VRT_G("os").attr("path"_n).attr("exists"_n)(path))) return;
    remove_tree(path);
}

void move_files_to_folder(nb::object files, nb::object folder) {
    for (nb::handle file : files) VRT_G("shutil").attr("move"_n)(file, folder);
}

void copy_files_to_folder(nb::object files, nb::object folder) {
    for (nb::handle file : files) VRT_G("shutil").attr("copy"_n)(file, folder);
}

// ---------------------------------------------------------------- data files and shelf

void save_json_to_new_file(nb::object path, nb::object data) {
    failing_as(
        "JSONFileCreationError",
        [&] {
            write_text_file(path, VRT_G("json").attr("dumps"_n)(data, "indent"_a = 4));
            return nb::none();
        },
        [&] { return message("couldn't save json data to ", path); });
}

nb::object get_json_data_from_file(nb::object path) {
    return failing_as(
        "JSONFileParseError",
        [&] { return read_text_file(path, [](nb::handle f) { return VRT_G("json").attr("load"_n)(f); }); },
        [&] { return message("couldn't parse json data from ", path); });
}

nb::object get_data_from_yaml_file(nb::object path) {
    return failing_as(
        "YAMLFileParseError",
        [&] {
            return read_text_file(path, [](nb::handle f) {
                nb::object yaml = VRT_G("yaml");
                return yaml.attr("load"_n)(f, "Loader"_a = yaml.attr("SafeLoader"_n));
            });
        },
        [&] { return message("couldn't parse yaml data from ", path); });
}

void save_data_to_yaml_file(nb::object path, nb::object data) {
    failing_as(
        "YAMLFileCreationError",
        [&] {
            write_text_file(path, VRT_G("yaml").attr("dump"_n)(data));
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
    return VRT_G("shelve").attr("open"_n)(path, "flag"_a = "c", "writeback"_a = true);
}

// ---------------------------------------------------------------- console input

// getpass falls back to reading with echo (after a warning) when it cannot
// switch echo off; that warning is made an error here, so a password is
// never shown.
nb::object read_without_echo(nb::handle prompt) {
    nb::object warnings = vrt::import("warnings");
    nb::object scope = warnings.attr("catch_warnings"_n)();
    scope.attr("__enter__"_n)();
    nb::object answer;
    try {
        warnings.attr("simplefilter"_n)("error", vrt::import("getpass").attr("GetPassWarning"_n));
        answer = VRT_G("getpass")(prompt);
    } catch (...) {
        scope.attr("__exit__"_n)(nb::none(), nb::none(), nb::none());
        throw;
    }
    scope.attr("__exit__"_n)(nb::none(), nb::none(), nb::none());
    return answer;
}

nb::object get_console_input(nb::object label, nb::object type_) {
    nb::object style = VRT_G("Style"), fore = VRT_G("Fore");
    nb::object bright = style.attr("BRIGHT"_n), cyan = fore.attr("CYAN"_n), reset = style.attr("RESET_ALL"_n);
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
    self.attr("file_object"_n) = file_object;
    self.attr("chunk_size"_n) = chunk_size;
}

nb::object chunks_iter(nb::object self) { return self; }

void chunks_finish(nb::handle self) {
    nb::object state = nb::getattr(self, "__dict__");
    state.attr("pop"_n)("file_object", nb::none());
    state.attr("pop"_n)("chunk_size", nb::none());
}

nb::object chunks_next(nb::object self) {
    nb::object state = nb::getattr(self, "__dict__");
    if (!vrt::contains(state, vrt::text("file_object"))) vrt::raise(nb::handle(PyExc_StopIteration));
    nb::object chunk;
    try {
        chunk = vrt::getitem(state, "file_object"_n).attr("read"_n)(vrt::getitem(state, "chunk_size"_n));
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
    os.attr("listdir"_n)(source);
    // "G/" names the folder G: its archive is G.zip beside it, never a
    // ".zip" inside the folder being packed.
    nb::object folder = vrt::str(os.attr("fspath"_n)(source));
    // altsep is None where there is none: its text must not join the set.
    nb::object separators = os.attr("sep"_n);
    if (!os.attr("altsep"_n).is_none()) separators = vrt::join({separators, os.attr("altsep"_n)});
    nb::object stripped = folder.attr("rstrip"_n)(separators);
    if (vrt::truthy(stripped)) folder = stripped;
    VRT_G("shutil").attr("make_archive"_n)(folder, "zip", folder);
    return vrt::join({folder, vrt::text(".zip")});
}

// An entry is extracted only when it lands inside the destination: no
// absolute or drive-letter name, no backslash, no ".." step and no
// symbolic link.
bool entry_is_safe(nb::handle info) {
    nb::object name = info.attr("filename"_n);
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
    nb::object mode = info.attr("external_attr"_n) >> nb::int_(16);
    return !vrt::truthy(vrt::import("stat").attr("S_ISLNK"_n)(mode));
}

// Whether `path` (resolved) is the folder `root` (resolved) or lies in it.
bool lies_in(nb::handle path, nb::handle root) {
    nb::object os_path = VRT_G("os").attr("path"_n);
    return vrt::eq(os_path.attr("commonpath"_n)(nb::make_tuple(path, root)), root);
}

void unzip_file(nb::object source, nb::object destination) {
    nb::object os = VRT_G("os");
    nb::object name = os.attr("fspath"_n)(source);
    if (!vrt::truthy(name.attr("endswith"_n)(".zip")))
        vrt::raise(VRT_G("shutil").attr("ReadError"_n),
                   vrt::join({vrt::text("Unknown archive format '"), name, vrt::text("'")}));
    nb::object archive = VRT_G("zipfile").attr("ZipFile"_n)(name);
    vrt::closing(archive, [&](nb::handle zf) {
        nb::object path = os.attr("path"_n);
        nb::object root = path.attr("realpath"_n)(destination);
        for (nb::handle info : zf.attr("infolist"_n)()) {
            if (!entry_is_safe(info)) continue;
            nb::object entry = info.attr("filename"_n);
            nb::list parts;
            parts.append(destination);
            for (nb::handle p : entry.attr("split"_n)("/")) parts.append(p);
            nb::object target = vrt::call(path.attr("join"_n), nb::tuple(parts));
            nb::object parent = path.attr("dirname"_n)(target);
            // Links already in the destination are not followed out of it.
            if (!lies_in(path.attr("realpath"_n)(parent), root)) continue;
            if (!vrt::truthy(path.attr("isdir"_n)(parent))) os.attr("makedirs"_n)(parent);
            if (vrt::truthy(entry.attr("endswith"_n)("/"))) continue;
            // A link where the file goes is replaced, not written through.
            if (vrt::truthy(path.attr("islink"_n)(target))) os.attr("unlink"_n)(target);
            nb::object src = zf.attr("open"_n)(info);
            vrt::closing(src, [&](nb::handle s) {
                return vrt::closing(VRT_G("open")(target, "wb"), [&](nb::handle d) {
                    VRT_G("shutil").attr("copyfileobj"_n)(s, d);
                    return nb::none();
                });
            });
        }
        return nb::none();
    });
}

}  // namespace

VRT_MODULE(operations, m) {
    m.attr("exceptions"_n) = vrt::from_import("vantu.__internal.utils.io", "exceptions");
    m.attr("os"_n) = vrt::import("os");
    m.attr("json"_n) = vrt::import("json");
    m.attr("yaml"_n) = vrt::import("yaml");
    m.attr("shelve"_n) = vrt::import("shelve");
    m.attr("zipfile"_n) = vrt::import("zipfile");
    m.attr("getpass"_n) = vrt::from_import("getpass", "getpass");
    m.attr("Fore"_n) = vrt::from_import("colorama", "Fore");
    m.attr("Style"_n) = vrt::from_import("colorama", "Style");
    m.attr("shutil"_n) = vrt::import("shutil");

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
