// Shell commands, program files and the interpreter's package installer.
//
// Only run_command and run_commands hand a text to the shell: that is their
// job. Everything else starts its program from an argument list.
#include "system.hpp"

namespace vantu::system {

using namespace nb::literals;

namespace {

// Runs pip as a module of the interpreter that hosts this process, so a different pip found first
// on the PATH is not used. For example, {"install", "-r"} gives [sys.executable, "-m", "pip",
// "install", "-r"], and the caller appends the rest.
nb::list installer(std::initializer_list<const char*> words) {
    nb::list argv;
    argv.append(VRT_G("sys").attr("executable"_n));
    argv.append(vrt::text("-m"));
    argv.append(vrt::text("pip"));
    for (const char* w : words) argv.append(vrt::text(w));
    return argv;
}

// The installer would take a word starting with "-" as one of its options.
void refuse_options(nb::handle packages) {
    // Expects a list of words, since a bare string would be walked character by character. Both
    // callers check before they build the argument list, so one refused name means no process
    // starts.
    for (nb::handle name : packages)
        if (vrt::truthy(name.attr("startswith"_n)("-")))
            vrt::raise(nb::handle(PyExc_ValueError),
                       vrt::join({vrt::text("a package name cannot begin with \"-\": "), name}));
}

// The installer as a child of the running event loop, both outputs captured.
vrt::task<nb::object> run_installer(nb::list argv) {
    // communicate reads both pipes together until the child ends, so a full pipe cannot stall it.
    // The caller gets the (stdout, stderr) pair, not the exit status.
    nb::object pipe = VRT_G("subprocess").attr("PIPE"_n);
    nb::dict options;
    vrt::setitem(options, "stdout"_n, pipe);
    vrt::setitem(options, "stderr"_n, pipe);
    nb::object start = VRT_G("asyncio").attr("create_subprocess_exec"_n);
    nb::object process = co_await vrt::call(start, nb::tuple(argv), options);
    co_return co_await process.attr("communicate"_n)();
}

}  // namespace

// A nonzero exit does not raise; it is found in the returned object's returncode.
nb::object run_command(nb::object command) {
    nb::object subprocess = VRT_G("subprocess");
    nb::object devnull = subprocess.attr("DEVNULL"_n);
    return subprocess.attr("run"_n)(command, "shell"_a = true, "stdout"_a = devnull, "stderr"_a = devnull);
}

void run_commands(nb::object commands) {
    for (nb::handle command : commands) {
        // The child writes straight to the inherited console, so text still buffered here would
        // otherwise appear after its output.
        vrt::flush_console();
        try {
            VRT_G("subprocess").attr("run"_n)(command, "shell"_a = true);
        } catch (nb::python_error& e) {
            // A shell that cannot be started is skipped and the next command still runs; other
            // errors end the loop.
            if (!e.matches(PyExc_OSError)) throw;
        }
    }
}

// The elevation flag changes the command on Linux and macOS only. On a system with another name
// nothing is started.
void run_executable_file(nb::object path, nb::object priviliged) {
    nb::object os_name = VRT_G("get_os_name")();
    bool elevated = vrt::truthy(priviliged);
    if (vrt::eq(os_name, vrt::text("Linux"))) {
        call_quietly(elevated ? nb::make_tuple("sudo", path) : nb::make_tuple(path));
    } else if (vrt::eq(os_name, vrt::text("Windows"))) {
        call_quietly(nb::make_tuple(path));
    } else if (vrt::eq(os_name, vrt::text("Darwin"))) {
        call_quietly(elevated ? nb::make_tuple("sudo", "open", path) : nb::make_tuple("open", path));
    }
}

bool program_exists(nb::object program_name) { return !VRT_G("shutil").attr("which"_n)(program_name).is_none(); }

void pip_install(nb::object packages) {
    // Splitting on whitespace turns "numpy pandas" into two arguments; a specification must
    // therefore contain no spaces.
    nb::object words = packages.attr("split"_n)();
    refuse_options(words);
    vrt::print();
    nb::list argv = installer({"install"});
    argv.attr("extend"_n)(words);
    call_quietly(argv);
    vrt::print();
}

vrt::task<nb::object> install_packages(nb::object requirements_path) {
    nb::list argv = installer({"install", "-r"});
    argv.append(requirements_path);
    co_return co_await run_installer(std::move(argv));
}

vrt::task<nb::object> install_package_list(nb::object packages) {
    // The copy lets a one-pass iterable be checked twice and then still be added to the command.
    nb::list items = nb::borrow<nb::list>(vrt::builtin("list")(packages));
    // This check comes before refuse_options, which calls startswith on each item and needs text.
    for (nb::handle item : items)
        if (!vrt::is_str(item))
            vrt::raise(nb::handle(PyExc_TypeError),
                       vrt::join({vrt::text("package specifications must be str, not "), vrt::type_name(item)}));
    refuse_options(items);
    nb::list argv = installer({"install"});
    argv.attr("extend"_n)(items);
    co_return co_await run_installer(std::move(argv));
}

void uninstall_packages(nb::object requirements_path) {
    nb::list argv = installer({"uninstall", "-r"});
    argv.append(requirements_path);
    // Answers pip's confirmation question in advance, so the call does not wait for input. Unlike
    // the install functions, check_call raises on a nonzero exit.
    argv.append(vrt::text("-y"));
    vrt::flush_console();
    VRT_G("subprocess").attr("check_call"_n)(argv);
}

}  // namespace vantu::system
