// OCRAPI, the base class of OCR algorithm code: its identity (normalised
// name, version) and the paths of its files under the per-user system folder,
// laid out as the data layout module says, plus its training folders:
//
//   <version folder>/training/<dataset>/<experiment>/<weights>     weights folder
#include "ocr.hpp"

#include <initializer_list>

namespace nb = nanobind;
using namespace nb::literals;

namespace vantu::ocr {

namespace {

// Imported at use, as os is below: not one of the names the module binds.
nb::object layout() { return vrt::import("vantu.__internal.data.layout"); }

// Asked of config again at each call, so no copy of the folder is held here that could go stale.
nb::object system_folder() { return VRT_G("config").attr("get_system_folder_path"_n)(); }

// The parts become one tuple of positional arguments for the Python join_paths. The list takes its
// own reference to each part, so callers may pass temporaries, as get_weights_path does with
// system_folder().
nb::object join_paths(std::initializer_list<nb::handle> parts) {
    nb::list items;
    for (nb::handle p : parts) items.append(p);
    return vrt::call(VRT_G("system").attr("join_paths"_n), nb::tuple(items));
}

bool folder_exists(nb::handle path) { return vrt::truthy(VRT_G("io_info").attr("folder_exists"_n)(path)); }

// An algorithm, version, dataset, label format, experiment or weights name
// is one folder below its parent: an absolute name, or one holding ".." or a
// separator, would reach outside the per-user folder. Values that are not
// text fail at the path join instead.
bool plain_name(nb::handle name) {
    if (!nb::isinstance<nb::str>(name)) return true;
    nb::object os = vrt::import("os");
    if (vrt::truthy(os.attr("path"_n).attr("isabs"_n)(name))) return false;
    for (nb::handle piece : {nb::handle(vrt::text("..")), nb::handle(vrt::text("/")), nb::handle(os.attr("sep"_n)),
                             nb::handle(os.attr("altsep"_n))})
        if (!piece.is_none() && vrt::contains(name, piece)) return false;
    return true;
}

// algorithm_name is an ordinary Python attribute that can be reassigned after init, so set_version
// and get_code_path test it again just before building a path from it.
void check_algorithm_name(nb::handle self) {
    nb::object name = self.attr("algorithm_name"_n);
    if (!plain_name(name))
        vrt::raise(VRT_G("exceptions").attr("AlgorithmNotFound"_n),
                   vrt::join({vrt::text("no algorithm named "), name, vrt::text(" found")}));
}

void init(nb::object self, nb::object algorithm_name, nb::object version) {
    vrt::builtin("super")(VRT_G("OCRAPI"), self).attr("__init__"_n)(algorithm_name);
    self.attr("subfield_name"_n) = "ocr";
    // Only case and spaces change: "My Model" becomes "my-model". It is set after the base
    // __init__, which receives the name as the caller wrote it.
    self.attr("algorithm_name"_n) = algorithm_name.attr("lower"_n)().attr("replace"_n)(" ", "-");
    // Comes last because set_version reads subfield_name and algorithm_name. With the existence
    // check off, an object can be made for a version that has no folder yet; the name checks still
    // run.
    self.attr("set_version"_n)(version, "check_existance"_a = false);
}

void set_version(nb::object self, nb::object version, nb::object check_existance) {
    // Refused before anything is set: the object keeps a version inside the layout.
    check_algorithm_name(self);
    if (!plain_name(version))
        vrt::raise(VRT_G("exceptions").attr("AlgorithmVersionNotFound"_n),
                   vrt::join({vrt::text("no version named "), version, vrt::text(" found for "),
                              self.attr("algorithm_name"_n)}));
    // Stored as given, without the lower-casing and hyphens that init applies to the algorithm
    // name.
    self.attr("version"_n) = version;
    // version_path is derived here and read by get_weights_path and get_training_path. Assigning
    // version directly would leave it pointing at the previous version, so changes go through
    // set_version.
    self.attr("version_path"_n) = layout().attr("version_folder"_n)(
        self.attr("field_name"_n), self.attr("subfield_name"_n), self.attr("algorithm_name"_n), self.attr("version"_n));
    if (vrt::truthy(check_existance) && !folder_exists(self.attr("version_path"_n)))
        vrt::raise(VRT_G("exceptions").attr("AlgorithmVersionNotFound"_n),
                   vrt::join({vrt::text("no version named "), self.attr("version"_n), vrt::text(" found for "),
                              self.attr("algorithm_name"_n)}));
}

// Resolves a tag of one to three parts, dataset:experiment:weights. "receipts" means
// receipts/default/best and "receipts:run2" means receipts/run2/best, both below the version's
// training folder.
nb::object get_weights_path(nb::object self, nb::object weights) {
    nb::object parts = weights.attr("split"_n)(":");
    size_t count = nb::len(parts);
    // "a:b:c:d" splits into four parts and is refused here, before any path is built.
    if (count > 3)
        vrt::raise(VRT_G("exceptions").attr("BadWeightsTagFormat"_n),
                   vrt::join({vrt::text("bad weights format "), weights}));
    nb::object dataset = vrt::getitem(parts, nb::int_(0));
    // The defaults depend on how many parts there are, not on what the parts hold.
    nb::object experiment = count > 1 ? vrt::getitem(parts, nb::int_(1)) : nb::object(vrt::text("default"));
    nb::object weights_version = count > 2 ? vrt::getitem(parts, nb::int_(2)) : nb::object(vrt::text("best"));
    // Built ahead of the checks because both failures below raise it. It quotes the whole tag as
    // the caller wrote it, without the defaults filled in.
    nb::str missing = vrt::join(
        {vrt::text("no weights with tag "), weights, vrt::text(" found for "), self.attr("algorithm_name"_n)});
    for (nb::handle name : {dataset, experiment, weights_version})
        if (!plain_name(name)) vrt::raise(VRT_G("exceptions").attr("WeightsNotFound"_n), missing);

    nb::object folder = join_paths(
        {system_folder(), self.attr("version_path"_n), vrt::text("training"), dataset, experiment, weights_version});
    // Only the folder is tested; the path returned below is not.
    if (!folder_exists(folder)) vrt::raise(VRT_G("exceptions").attr("WeightsNotFound"_n), missing);
    // The weights name appears twice: "receipts:run2" gives a path ending in
    // receipts/run2/best/best.
    return join_paths({folder, weights_version});
}

// Being noreturn, it lets callers go straight on to the valid case after their test. The message
// names the dataset even when the label format was the part refused.
[[noreturn]] void no_dataset(nb::handle dataset) {
    vrt::raise(VRT_G("exceptions").attr("DatasetNotFound"_n),
               vrt::join({vrt::text("no folder found for "), dataset, vrt::text(" dataset")}));
}

nb::object get_dataset_path(nb::object self, nb::object dataset, nb::object label_format) {
    if (!plain_name(dataset) || !plain_name(label_format)) no_dataset(dataset);
    nb::object path = layout().attr("dataset_format_folder"_n)(self.attr("field_name"_n), self.attr("subfield_name"_n),
                                                               dataset, label_format);
    if (!folder_exists(path)) no_dataset(dataset);
    return path;
}

// Checks the name but not the folder, so the path may be one that does not exist yet.
nb::object get_training_path(nb::object self, nb::object dataset) {
    if (!plain_name(dataset)) no_dataset(dataset);
    return join_paths({system_folder(), self.attr("version_path"_n), vrt::text("training"), dataset});
}

// The version plays no part: all versions of an algorithm share one code folder.
nb::object get_code_path(nb::object self) {
    check_algorithm_name(self);
    return layout().attr("code_folder"_n)(self.attr("field_name"_n), self.attr("subfield_name"_n),
                                          self.attr("algorithm_name"_n));
}

// Body of the abstract method; an override that calls up to it gets None.
nb::object read(nb::object self, nb::object image) {
    (void)self;
    (void)image;
    return nb::none();
}

}  // namespace

void define_base() {
    // Wrapped before the class is built, because Python's abc machinery collects abstract methods
    // at class creation. That is also why it is added with attr rather than def.
    nb::object abstract_read =
        VRT_G("abstractmethod")(vrt::function("read", "OCRAPI.read", &read, nb::arg("self"), nb::arg("image")));
    // Taken once, when the class is made.
    nb::object default_label_format = VRT_G("config").attr("dataset_format_path_name"_n);
    // The base class and the globals read above must already be bound in the module when this
    // runs.
    vrt::class_builder("OCRAPI", nb::make_tuple(VRT_G("ComputerVisionAPI")))
        .def("__init__", &init, nb::arg("self"), nb::arg("algorithm_name"), nb::arg("version") = "default")
        .def("set_version", &set_version, nb::arg("self"), nb::arg("version"), nb::arg("check_existance") = true)
        .def("get_weights_path", &get_weights_path, nb::arg("self"), nb::arg("weights"))
        .def("get_dataset_path", &get_dataset_path, nb::arg("self"), nb::arg("dataset"),
             nb::arg("label_format") = default_label_format)
        .def("get_training_path", &get_training_path, nb::arg("self"), nb::arg("dataset"))
        .def("get_code_path", &get_code_path, nb::arg("self"))
        .attr("read", abstract_read)
        .finish_in_module();
}

}  // namespace vantu::ocr
