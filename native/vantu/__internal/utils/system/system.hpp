// Host utilities: declarations shared by the module's source files.
//
// Every function looks its neighbours (os, subprocess, psutil, ...) up in the
// module dict at the call, so a binding replaced by a caller or a test applies
// to the next call.
#pragma once

#include <vrt/vrt.hpp>

namespace vantu::system {

namespace nb = nanobind;
using namespace vrt::literals;

// ------------------------------------------------------------ helpers

// A dependency bound in the module dict, imported and bound on first use.
nb::object dependency(const char* name);
// Run an argument list with the process's console and wait for it; a
// program that cannot be started gives none.
nb::object call_quietly(nb::handle argv);
// `name in os.environ`, read now.
bool env_has(const char* name);

// ------------------------------------------------------------ environment, state and small queries

bool is_inside_google_colab();
bool is_inside_container();
bool is_inside_gcloud_vm();
bool is_64bits();
nb::object is_using_raw_code();
void set_using_raw_code(nb::object value);
void delete_gcloud_vm();
nb::object get_os_name();
nb::object get_os_user_name();
nb::object get_home_path();
nb::object get_linux_distribution_info();

// ------------------------------------------------------------ information maps, description, addresses

nb::object get_os_information();
nb::object get_cpu_information();
nb::object get_gpu_information();
nb::object get_memory_information();
nb::object get_boot_information();
nb::object get_all_information();
nb::object get_machine_specifications();
nb::object get_public_ip();
nb::object get_private_ip();
nb::object get_free_tcp_port();

// ------------------------------------------------------------ paths, links, hidden folders, ownership

nb::object join_paths(nb::args paths);
nb::object get_absolute_path(nb::object relative_path);
nb::object get_filename_from_url(nb::object url);
void delete_file(nb::object path);
void create_file_symlink(nb::object source, nb::object destination);
void create_folder_symlink(nb::object source, nb::object destination);
void hide_folder(nb::object path);
void chown(nb::object path, nb::object user, nb::object group, nb::object recursive);

// ------------------------------------------------------------ commands and packages

nb::object run_command(nb::object command);
void run_commands(nb::object commands);
void run_executable_file(nb::object path, nb::object priviliged);
bool program_exists(nb::object program_name);
void pip_install(nb::object packages);
vrt::task<nb::object> install_packages(nb::object requirements_path);
vrt::task<nb::object> install_package_list(nb::object packages);
void uninstall_packages(nb::object requirements_path);

// ------------------------------------------------------------ code folders

void load_code_path(nb::object code_path);
void unload_code_path(nb::object code_path);
nb::object import_class(nb::object module, nb::object class_name);

}  // namespace vantu::system
