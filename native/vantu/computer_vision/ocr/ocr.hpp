// vantu.computer_vision.ocr: the three OCR readers, the line ordering of
// word boxes and the base class of OCR algorithm code.
#pragma once

#include <vrt/vrt.hpp>

namespace vantu::ocr {

namespace nb = nanobind;
using namespace vrt::literals;

// lines.cpp
bool on_same_line(nb::object box_one, nb::object box_two);
nb::object segment_lines(nb::object box_group);

// languages.cpp: the small reader's language map, a new dict per call.
nb::dict tesseract_languages();

// readers.cpp
void define_readers();

// base.cpp
void define_base();

}  // namespace vantu::ocr
