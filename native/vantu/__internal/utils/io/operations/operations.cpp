// File-system helpers of the package: folders, files, JSON/YAML/text data
// files, the write-back shelf, zip archives, chunked reading and console
// input.
//
// The work is done by the interpreter's own library (os, shutil, json, yaml,
// shelve, zipfile, getpass), so callers see its formats and error kinds. The
// single-path functions turn an ordinary failure of their one step into a
// class of `exceptions` (looked up when raised) whose message names the
// path; interrupts and exit requests pass through untouched. Every write
// that replaces a file (data files, copies, archives, extracted members)
// goes through a temporary file renamed over the old one, so a failed write
// leaves the old file whole.
#include <vrt/vrt.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {
using namespace vrt::literals;

// ---------------------------------------------------------------- helpers

// Runs `step`. An ordinary failure is dropped and replaced by the error class
// named `cls` of the error-class module, built with `message()`.
template <class Step, class Message>
nb::object failing_as(nb::handle cls, Step&& step, Message&& message) {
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

// ---------------------------------------------------------------- replacing a file

// A new name beside the file being written (of the same kind, str or bytes,
// as the folder's path).
nb::object temporary_name(nb::handle folder, std::string_view suffix) {
    nb::object os = VRT_G("os");
    nb::str name = vrt::join({vrt::text(".tmp-"), os.attr("urandom"_n)(8).attr("hex"_n)(), vrt::text(suffix)});
    nb::object part = nb::isinstance<nb::bytes>(folder) ? os.attr("fsencode"_n)(name) : nb::object(name);
    return os.attr("path"_n).attr("join"_n)(folder, part);
}

// The owner and group of the file replaced, where the process may set them.
// (Before the mode: a change of owner clears the set-id bits.)
void keep_owner(nb::handle os, nb::handle fd, nb::handle old) {
    nb::object made = os.attr("fstat"_n)(fd);
    nb::object uid = old.attr("st_uid"_n), gid = old.attr("st_gid"_n);
    if (vrt::eq(made.attr("st_uid"_n), uid) && vrt::eq(made.attr("st_gid"_n), gid)) return;
    vrt::try_call([&] { os.attr("fchown"_n)(fd, uid, gid); });
}

// Writes the file `path` through a temporary file beside it, which `write`
// is handed and which is renamed over the old file only once complete: a
// write that fails (a full disk, say) leaves the old file as it was, and no
// temporary file.
//
// - With `follow_links`, a link at `path` stays and the file it leads to is
//   replaced, as a write in place would go through it; without, the link
//   itself is replaced.
// - The file replaced passes on its mode (and its owner where the process
//   may set it); a new file gets the default mode.
// - Whatever is not a regular file (a device, a FIFO, a folder) is written
//   in place: renaming over it would replace it instead of writing to it.
//   So is a path that is not a file-system path (a descriptor number).
// - The content reaches the disk before it replaces a file; a new file is
//   flushed to the disk only with `sync_new`.
template <class Write>
void replace_file(nb::handle path, Write&& write, bool follow_links = true, bool sync_new = true,
                  std::string_view suffix = "") {
    nb::object os = VRT_G("os");
    nb::object os_path = os.attr("path"_n);
    nb::object stat = vrt::import("stat");
    vrt::outcome named = vrt::try_call([&] { return os.attr("fspath"_n)(path); });
    if (named.failed()) {
        write(path);
        return;
    }
    nb::object target = follow_links ? os_path.attr("realpath"_n)(named.value) : named.value;
    vrt::outcome found = vrt::try_call([&] { return os.attr(follow_links ? "stat"_n : "lstat"_n)(target); });
    if (found.failed() && !found.error_is(PyExc_FileNotFoundError)) vrt::raise_object(found.error);
    nb::object old = found.ok() ? found.value : nb::object();
    if (old.is_valid()) {
        nb::object mode = old.attr("st_mode"_n);
        if (vrt::truthy(stat.attr("S_ISLNK"_n)(mode))) {
            old = nb::object();  // the link goes, the new file takes its place
        } else if (!vrt::truthy(stat.attr("S_ISREG"_n)(mode))) {
            write(target);
            return;
        }
    }

    nb::object temp = temporary_name(os_path.attr("dirname"_n)(target), suffix);
    nb::object flags = os.attr("O_WRONLY"_n) | os.attr("O_CREAT"_n) | os.attr("O_EXCL"_n);
    nb::object fd = os.attr("open"_n)(temp, flags, nb::int_(old.is_valid() ? 0600 : 0666));
    bool open = true;
    try {
        if (old.is_valid()) {
            keep_owner(os, fd, old);
            os.attr("fchmod"_n)(fd, stat.attr("S_IMODE"_n)(old.attr("st_mode"_n)));
        }
        write(temp);
        if (old.is_valid() || sync_new) os.attr("fsync"_n)(fd);
        open = false;
        os.attr("close"_n)(fd);
        os.attr("replace"_n)(temp, target);
    } catch (...) {
        if (open) vrt::try_call([&] { os.attr("close"_n)(fd); });
        vrt::try_call([&] { os.attr("unlink"_n)(temp); });
        throw;
    }
}

// Writes the whole text to `path` in text mode, through a temporary file.
void write_text_file(nb::handle path, nb::handle text) {
    replace_file(path, [&](nb::handle target) {
        vrt::closing(VRT_G("open")(target, "w"), [&](nb::handle f) {
            f.attr("write"_n)(text);
            return nb::none();
        });
    });
}

// Copies the bytes of `source` into the file `destination` (and the mode
// of `source` with `with_mode`), through a temporary file. The same file on
// both sides is refused first, as shutil refuses it.
void copy_through_temporary(nb::handle source, nb::handle destination, bool with_mode) {
    nb::object shutil = VRT_G("shutil");
    nb::object os_path = VRT_G("os").attr("path"_n);
    vrt::outcome same = vrt::try_call([&] {
        return vrt::truthy(os_path.attr("exists"_n)(destination)) &&
               vrt::truthy(os_path.attr("samefile"_n)(source, destination));
    });
    if (same.ok() && vrt::truthy(same.value))
        vrt::raise(shutil.attr("SameFileError"_n),
                   vrt::join({vrt::repr(source), vrt::text(" and "), vrt::repr(destination),
                              vrt::text(" are the same file")}));
    replace_file(destination, [&](nb::handle target) {
        shutil.attr("copyfile"_n)(source, target);
        if (with_mode) shutil.attr("copymode"_n)(source, target);
    });
}

template <class Parse>
nb::object read_text_file(nb::handle path, Parse&& parse) {
    return vrt::closing(VRT_G("open")(path), parse);
}

// ---------------------------------------------------------------- folders and files

void create_folder_if_it_doesnt_exist(nb::object path) {
    failing_as(
        "FolderCreationError"_n, [&] { return VRT_G("os").attr("makedirs"_n)(path, "exist_ok"_a = true); },
        [&] { return message("couldn't create ", path); });
}

void create_folders_if_they_dont_exist(nb::object paths) {
    for (nb::handle path : paths) VRT_G("create_folder_if_it_doesnt_exist")(path);
}

void copy_folder(nb::object source, nb::object destination) {
    failing_as(
        "FolderCopyError"_n, [&] { return VRT_G("shutil").attr("copytree"_n)(source, destination); },
        [&] { return message("couldn't copy folder from ", source, " to ", destination); });
}

void copy_file(nb::object source, nb::object destination) {
    failing_as(
        "FileCopyError"_n, [&] { copy_through_temporary(source, destination, false); },
        [&] { return message("couldn't copy file from ", source, " to ", destination); });
}

void rename_(nb::object path, nb::object new_path) {
    failing_as(
        "FileRenameError"_n, [&] { return VRT_G("os").attr("rename"_n)(path, new_path); },
        [&] { return message("couldn't rename ", path, " to ", new_path); });
}

void remove_file(nb::object path) {
    failing_as(
        "FileRemovalError"_n, [&] { return VRT_G("os").attr("remove"_n)(path); },
        [&] { return message("couldn't remove ", path); });
}

void remove_files(nb::object paths) {
    for (nb::handle path : paths) VRT_G("remove_file")(path);
}

void remove_tree(nb::handle path) {
    failing_as(
        "FolderRemovalError"_n, [&] { return VRT_G("shutil").attr("rmtree"_n)(path); },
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

// Each file goes where shutil.copy would put it (into `folder` when that is
// a folder), with its mode.
void copy_files_to_folder(nb::object files, nb::object folder) {
    nb::object os_path = VRT_G("os").attr("path"_n);
    for (nb::handle file : files) {
        nb::object destination = nb::borrow(folder);
        if (vrt::truthy(os_path.attr("isdir"_n)(folder)))
            destination = os_path.attr("join"_n)(folder, os_path.attr("basename"_n)(file));
        copy_through_temporary(file, destination, true);
    }
}

// ---------------------------------------------------------------- data files and shelf

void save_json_to_new_file(nb::object path, nb::object data) {
    failing_as(
        "JSONFileCreationError"_n,
        [&] {
            write_text_file(path, VRT_G("json").attr("dumps"_n)(data, "indent"_a = 4));
            return nb::none();
        },
        [&] { return message("couldn't save json data to ", path); });
}

nb::object get_json_data_from_file(nb::object path) {
    return failing_as(
        "JSONFileParseError"_n,
        [&] { return read_text_file(path, [](nb::handle f) { return VRT_G("json").attr("load"_n)(f); }); },
        [&] { return message("couldn't parse json data from ", path); });
}

nb::object get_data_from_yaml_file(nb::object path) {
    return failing_as(
        "YAMLFileParseError"_n,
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
        "YAMLFileCreationError"_n,
        [&] {
            write_text_file(path, VRT_G("yaml").attr("dump"_n)(data));
            return nb::none();
        },
        [&] { return message("couldn't save yaml data to ", path); });
}

void save_to_txt_file(nb::object path, nb::object data) {
    failing_as(
        "TXTFileCreationError"_n,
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
    nb::object state = self.attr("__dict__"_n);
    state.attr("pop"_n)("file_object", nb::none());
    state.attr("pop"_n)("chunk_size", nb::none());
}

nb::object chunks_next(nb::object self) {
    nb::object state = self.attr("__dict__"_n);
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
    nb::str archive = vrt::join({folder, vrt::text(".zip")});
    // make_archive names the archive it writes from a base name: the
    // temporary file's ends in ".zip" as well.
    replace_file(
        archive,
        [&](nb::handle target) {
            VRT_G("shutil").attr("make_archive"_n)(target.attr("removesuffix"_n)(".zip"), "zip", folder);
        },
        true, true, ".zip");
    return archive;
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
            // A link where the file goes is replaced, not written through. A
            // new member is not flushed to the disk one by one: that would
            // cost a dataset of many small files more than its extraction.
            replace_file(
                target,
                [&](nb::handle temp) {
                    vrt::closing(zf.attr("open"_n)(info), [&](nb::handle s) {
                        return vrt::closing(VRT_G("open")(temp, "wb"), [&](nb::handle d) {
                            VRT_G("shutil").attr("copyfileobj"_n)(s, d);
                            return nb::none();
                        });
                    });
                },
                false, false);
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
