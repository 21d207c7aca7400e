// vantu.computer_vision.ocr. Loading silences every interpreter warning of
// the process, then binds the module's neighbours and dependencies in this
// order; keras-ocr and transformers are left to the readers that use them.
#include "ocr.hpp"

namespace nb = nanobind;

VRT_MODULE(ocr, m) {
    using namespace vrt::literals;
    namespace o = vantu::ocr;

    // The filter goes in ahead of the imports below, so warnings that those packages issue while
    // they load are silenced too.
    nb::object warnings = vrt::import("warnings");
    m.attr("warnings"_n) = warnings;
    warnings.attr("filterwarnings"_n)("ignore");
    nb::object errors = vrt::import("vantu.computer_vision.exceptions");
    // The native code fetches its dependencies by these attribute names through VRT_G: read_with
    // looks up "crop", small_private_read "pytesseract", and the readers these error classes.
    // Renaming an attribute here means changing each such lookup.
    m.attr("OCRNotFound"_n) = errors.attr("OCRNotFound"_n);
    m.attr("GPUNotFound"_n) = errors.attr("GPUNotFound"_n);
    m.attr("MPSNotFound"_n) = errors.attr("MPSNotFound"_n);
    m.attr("crop"_n) = vrt::from_import("vantu.computer_vision.object_detection.utils", "crop");
    m.attr("ComputerVisionAPI"_n) = vrt::from_import("vantu.computer_vision.api", "ComputerVisionAPI");
    m.attr("io_info"_n) = vrt::from_import("vantu.__internal.utils.io", "info");
    m.attr("system"_n) = vrt::import("vantu.__internal.utils.system");
    m.attr("config"_n) = vrt::import("vantu.__internal.data.config");
    m.attr("log"_n) = vrt::from_import("vantu.__internal.utils", "log");
    m.attr("abstractmethod"_n) = vrt::from_import("abc", "abstractmethod");
    m.attr("exceptions"_n) = vrt::import("vantu.exceptions");
    m.attr("np"_n) = vrt::import("numpy");
    m.attr("pytesseract"_n) = vrt::import("pytesseract");
    m.attr("torch"_n) = vrt::import("torch");

    vrt::def("on_same_line", &o::on_same_line, nb::arg("box_one"), nb::arg("box_two"));
    vrt::def("segment_lines", &o::segment_lines, nb::arg("box_group"));
    // Adds Small, Medium, Large and load to the module. load finds the three classes by name at
    // call time, so they have to be registered under exactly those names.
    o::define_readers();
    o::define_base();
}
