// vantu.computer_vision.ocr. Loading silences every interpreter warning of
// the process, then binds the module's neighbours and dependencies in this
// order; keras-ocr and transformers are left to the readers that use them.
#include "ocr.hpp"

namespace nb = nanobind;

VRT_MODULE(ocr, m) {
    namespace o = vantu::ocr;

    nb::object warnings = vrt::import("warnings");
    m.attr(VRT_NAME("warnings")) = warnings;
    warnings.attr(VRT_NAME("filterwarnings"))("ignore");
    nb::object errors = vrt::import("vantu.computer_vision.exceptions");
    for (const char* name : {"OCRNotFound", "GPUNotFound", "MPSNotFound"}) m.attr(name) = nb::getattr(errors, name);
    m.attr(VRT_NAME("crop")) = vrt::from_import("vantu.computer_vision.object_detection.utils", "crop");
    m.attr(VRT_NAME("ComputerVisionAPI")) = vrt::from_import("vantu.computer_vision.api", "ComputerVisionAPI");
    m.attr(VRT_NAME("io_info")) = vrt::from_import("vantu.__internal.utils.io", "info");
    m.attr(VRT_NAME("system")) = vrt::import("vantu.__internal.utils.system");
    m.attr(VRT_NAME("config")) = vrt::import("vantu.__internal.data.config");
    m.attr(VRT_NAME("log")) = vrt::from_import("vantu.__internal.utils", "log");
    m.attr(VRT_NAME("abstractmethod")) = vrt::from_import("abc", "abstractmethod");
    m.attr(VRT_NAME("exceptions")) = vrt::import("vantu.exceptions");
    m.attr(VRT_NAME("np")) = vrt::import("numpy");
    m.attr(VRT_NAME("pytesseract")) = vrt::import("pytesseract");
    m.attr(VRT_NAME("torch")) = vrt::import("torch");

    vrt::def("on_same_line", &o::on_same_line, nb::arg("box_one"), nb::arg("box_two"));
    vrt::def("segment_lines", &o::segment_lines, nb::arg("box_group"));
    o::define_readers();
    o::define_base();
}
