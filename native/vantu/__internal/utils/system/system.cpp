// vantu.__internal.utils.system: where the process runs, what the machine is,
// how to run commands and install packages, and how to load algorithm code.
//
// Loading binds the module's neighbours and sets its three variables; it
// reads no environment variable, runs nothing and fetches nothing. The
// module variables live in the module dict, where callers and tests read
// and set them.
#include "system.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace vantu::system {

// ------------------------------------------------------------ helpers

nb::object dependency(const char* name) {
    // name serves both as the import name and as the module variable. An object already bound
    // there, by an earlier call or by a test, is used and no import takes place.
    nb::object bound = vrt::find_global(name);
    if (bound.is_valid()) return bound;
    nb::object mod = vrt::import(name);
    vrt::set_global(name, mod);
    return mod;
}

// Gives the exit status, or none when the program could not be started. A nonzero status does not
// raise, and the child's output is not hidden: it goes to the inherited console.
nb::object call_quietly(nb::handle argv) {
    vrt::flush_console();
    try {
        return VRT_G("subprocess").attr("call"_n)(argv);
    } catch (nb::python_error& e) {
        // A missing program or a denied permission is an OSError and is absorbed; anything else,
        // an interrupt included, goes on to the caller.
        if (!e.matches(PyExc_OSError)) throw;
    }
    return nb::none();
}

// Tests presence only: a variable set to "0" or to empty text still counts.
bool env_has(const char* name) { return vrt::contains(VRT_G("os").attr("environ"_n), vrt::text(name)); }

// ------------------------------------------------------------ environment tests and state

bool is_inside_google_colab() { return env_has("COLAB_GPU"); }
bool is_inside_container() { return env_has("VANTU_ALGORITHM_CONTAINER"); }
bool is_inside_gcloud_vm() { return env_has("GCLOUD_VM_NAME"); }

bool is_64bits() {
    nb::object maxsize = VRT_G("sys").attr("maxsize"_n);
    // 4294967296 is 2^32. sys.maxsize is 2^63 - 1 on a 64-bit interpreter and 2^31 - 1 on a 32-bit
    // one, so the limit lies between them. The answer is about the interpreter: a 32-bit one on a
    // 64-bit system gives false.
    return maxsize > nb::int_(4294967296LL);
}

nb::object is_using_raw_code() { return VRT_G("using_raw_code"); }
// Replaces the value for the whole process, and it is not turned into a bool here.
void set_using_raw_code(nb::object value) { vrt::set_global("using_raw_code", value); }

// The cloud tool deletes the VM this process runs on. The name and zone go
// to it as single arguments, never through a shell.
void delete_gcloud_vm() {
    // Both variables must be set. is_inside_gcloud_vm looks at the name alone, so a true answer
    // from it does not promise a zone.
    nb::object environ = VRT_G("os").attr("environ"_n);
    nb::object name = vrt::getitem(environ, "GCLOUD_VM_NAME"_n);
    nb::object zone = vrt::getitem(environ, "GCLOUD_VM_ZONE"_n);
    nb::object log = VRT_G("log");
    nb::str failed = vrt::join({vrt::text("couldn't delete the cloud VM "), name, vrt::text(": ")});

    // The full path found here is what gets started. On Windows the tool is a .cmd script, which
    // starting a process by the bare name "gcloud" would not find.
    nb::object tool = VRT_G("shutil").attr("which"_n)("gcloud");
    if (tool.is_none()) {
        log.attr("dated_error"_n)(vrt::join({failed, vrt::text("the gcloud tool was not found")}));
        return;
    }
    nb::list argv;
    argv.append(tool);
    // --quiet turns off the confirmation question, which would otherwise wait for input.
    for (const char* word : {"--quiet", "compute", "instances", "delete"}) argv.append(vrt::text(word));
    argv.append(name);
    // Joined into one word, so zone "us-central1-a" is passed as "--zone=us-central1-a".
    argv.append(vrt::join({vrt::text("--zone="), zone}));

    vrt::flush_console();
    nb::object status;
    try {
        status = VRT_G("subprocess").attr("call"_n)(argv);
    } catch (nb::python_error& e) {
        // A tool that is found but cannot be started is logged, and the function returns normally.
        if (!e.matches(PyExc_OSError)) throw;
        log.attr("dated_error"_n)(vrt::join({failed, nb::handle(e.value())}));
        return;
    }
    // Failure is reported in the log only; the caller gets no result to test. On POSIX a tool
    // killed by a signal gives a negative status, which is logged as well.
    if (vrt::as_integer(status) != 0)
        log.attr("dated_error"_n)(vrt::join({failed, vrt::text("gcloud exited with status "), status}));
}

// Other functions compare this text exactly with "Linux", "Windows" and "Darwin", so its spelling
// and case must stay as the platform module gives them.
nb::object get_os_name() { return VRT_G("platform").attr("system"_n)(); }
nb::object get_os_user_name() { return VRT_G("getpass").attr("getuser"_n)(); }
nb::object get_home_path() { return VRT_G("os").attr("path"_n).attr("expanduser"_n)("~"); }

nb::object get_linux_distribution_info() {
    // The long form of the distribution's identification: full name and version.
    nb::object distro = VRT_G("distro");
    // Lower case comes first because the tests below look for lower-case words.
    nb::object name = distro.attr("name"_n)().attr("lower"_n)();
    nb::object version = distro.attr("version"_n)();
    // Shortens the full name where it is known: "Debian GNU/Linux" becomes "debian". Other
    // distributions keep their whole lower-case name.
    if (vrt::contains(name, vrt::text("debian")))
        name = vrt::text("debian");
    else if (vrt::contains(name, vrt::text("ubuntu")))
        name = vrt::text("ubuntu");
    return nb::make_tuple(name, version);
}

}  // namespace vantu::system

// Runs once at import. The functions find their modules, settings and one another by name among
// the attributes set here, so a name changed here must be changed at its uses too; the compiler
// will not notice a mismatch.
VRT_MODULE(system, m) {
    using namespace vrt::literals;
    namespace s = vantu::system;

    // These are imported eagerly, so a missing package makes the import of this module fail. pwd
    // and grp are absent because Windows lacks them; owner_ids imports them when it has a name to
    // look up.
    for (const char* name : {"os", "sys", "platform", "getpass", "shutil", "subprocess", "socket", "datetime",
                             "importlib", "pkgutil", "asyncio", "ipaddress", "psutil", "GPUtil", "requests", "distro"})
        m.attr(name) = vrt::import(name);
    m.attr("urlparse"_n) = vrt::from_import("urllib.parse", "urlparse");
    // The processor query's package starts child processes when it is
    // imported, so it is imported at its first use; here it must be there.
    vrt::require_installed("cpuinfo");
    // Bound under a name other than the module's own; chown looks it up as io_info.
    m.attr("io_info"_n) = vrt::from_import("vantu.__internal.utils.io", "info");
    m.attr("log"_n) = vrt::from_import("vantu.__internal.utils", "log");

    vrt::def("is_inside_google_colab", &s::is_inside_google_colab);

    m.attr("using_raw_code"_n) = true;
    // None means that no address has been found yet, and get_public_ip asks the service while it
    // stays so.
    m.attr("public_ip"_n) = nb::none();
    // The service must answer with the bare address as text, since get_public_ip parses the whole
    // body. The value is read at each lookup, so a replacement takes effect on the next one.
    m.attr("PUBLIC_IP_CHECK_URL"_n) = vrt::text("https://api.ipify.org");
    // Seconds the public-address lookup waits for the service.
    m.attr("PUBLIC_IP_CHECK_TIMEOUT"_n) = 10;

    vrt::def("chown", &s::chown, nb::arg("path"), nb::arg("user"), nb::arg("group") = nb::none(),
             nb::arg("recursive") = false);
    // get_os_information, hide_folder and others call this through the module variable, so
    // replacing the attribute changes their answers too.
    vrt::def("get_os_name", &s::get_os_name);
    vrt::def("get_os_user_name", &s::get_os_user_name);
    vrt::def("get_os_information", &s::get_os_information);
    vrt::def("get_cpu_information", &s::get_cpu_information);
    vrt::def("get_gpu_information", &s::get_gpu_information);
    vrt::def("get_memory_information", &s::get_memory_information);
    vrt::def("get_boot_information", &s::get_boot_information);
    vrt::def("get_all_information", &s::get_all_information);
    vrt::def("program_exists", &s::program_exists, nb::arg("program_name"));
    vrt::def("get_public_ip", &s::get_public_ip);
    vrt::def("get_private_ip", &s::get_private_ip);
    vrt::def("pip_install", &s::pip_install, nb::arg("packages"));
    vrt::def("run_commands", &s::run_commands, nb::arg("commands"));
    vrt::def("run_command", &s::run_command, nb::arg("command"));
    vrt::def("is_inside_gcloud_vm", &s::is_inside_gcloud_vm);
    vrt::def("delete_gcloud_vm", &s::delete_gcloud_vm);
    vrt::def("is_64bits", &s::is_64bits);
    vrt::def("get_linux_distribution_info", &s::get_linux_distribution_info);
    vrt::def("hide_folder", &s::hide_folder, nb::arg("path"));
    vrt::def("join_paths", &s::join_paths, nb::arg("paths"));
    vrt::def("create_file_symlink", &s::create_file_symlink, nb::arg("source"), nb::arg("destination"));
    vrt::def("create_folder_symlink", &s::create_folder_symlink, nb::arg("source"), nb::arg("destination"));
    vrt::def("delete_file", &s::delete_file, nb::arg("path"));
    vrt::def("get_home_path", &s::get_home_path);
    vrt::def("get_absolute_path", &s::get_absolute_path, nb::arg("relative_path"));
    // The keyword's spelling is part of the interface: callers who pass it by name depend on it.
    vrt::def("run_executable_file", &s::run_executable_file, nb::arg("path"), nb::arg("priviliged") = false);
    vrt::def("get_free_tcp_port", &s::get_free_tcp_port);
    vrt::def("is_inside_container", &s::is_inside_container);
    vrt::def("is_using_raw_code", &s::is_using_raw_code);
    vrt::def("set_using_raw_code", &s::set_using_raw_code, nb::arg("value"));
    vrt::def("get_filename_from_url", &s::get_filename_from_url, nb::arg("url"));
    vrt::def("get_machine_specifications", &s::get_machine_specifications);
    // This and install_package_list are coroutines that return a task, hence the separate
    // registration; the caller must await them.
    vrt::def_async("install_packages", &s::install_packages, nb::arg("requirements_path"));
    vrt::def_async("install_package_list", &s::install_package_list, nb::arg("packages"));
    vrt::def("uninstall_packages", &s::uninstall_packages, nb::arg("requirements_path"));
    vrt::def("load_code_path", &s::load_code_path, nb::arg("code_path"));
    vrt::def("unload_code_path", &s::unload_code_path, nb::arg("code_path"));
    vrt::def("import_class", &s::import_class, nb::arg("module"), nb::arg("class_name"));
}
