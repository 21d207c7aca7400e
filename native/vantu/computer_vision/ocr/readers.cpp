// The three OCR readers, Small (Tesseract), Medium (keras-ocr's detector and
// recogniser) and Large (TrOCR), and the factory `load`.
//
// keras-ocr and transformers are imported by the readers that use them, so
// the module and the small reader work without either installed.
#include "ocr.hpp"

#include <string>

namespace nb = nanobind;
using namespace nb::literals;

namespace vantu::ocr {

namespace {

void info(const char* line) { VRT_G("log").attr("info"_n)(vrt::text(line)); }

// Being noreturn matters to the callers: load ends in a call to it without a return statement, and
// large_init relies on it so that a null size never reaches the model name.
[[noreturn]] void refuse(nb::handle error_class, const char* message) { vrt::raise(error_class, vrt::text(message)); }

// The read of every reader: the whole image, or the crop of each selected
// detection record, whose "text" it sets in place.
template <class ReadOne>
nb::object read_with(nb::object image, nb::object detections, nb::object classes, ReadOne&& read_one) {
    // Without detections the result is the text of the whole image, and classes has no effect.
    // With them the result is the caller's own container, whose records have been changed in
    // place.
    if (detections.is_none()) return read_one(image);
    for (nb::handle item : detections) {
        nb::object record = nb::borrow(item);
        // None for classes selects every record, while an empty container selects none. A skipped
        // record keeps whatever "text" it already had, and "class" is looked up only when a filter
        // was given.
        if (!classes.is_none() && !vrt::contains(classes, vrt::getitem(record, "class"_n))) continue;
        nb::object image_crop = VRT_G("crop")(image, record);
        // Records are filled one after the other, so if a read raises, the records before it
        // already carry their new text.
        vrt::setitem(record, "text"_n, read_one(image_crop));
    }
    return detections;
}

// ------------------------------------------------------------ Small

// Tesseract language codes joined by "+", each a model name of
// "/"-separated segments of letters, digits and _ (the script models are
// "script/Latin" and the like): anything else could carry options into the
// engine's command line or name data outside its folder.
bool valid_language(const std::string& code) {
    // True while the current segment has no character yet, which catches empty segments at the
    // start, in the middle and at the end. "eng+script/Latin" passes; "+eng" and "a//b" fail at a
    // separator.
    bool empty_segment = true;
    for (char c : code) {
        if (c == '+' || c == '/') {
            if (empty_segment) return false;
            empty_segment = true;
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
            empty_segment = false;
        } else {
            return false;
        }
    }
    // The last segment has no separator after it to check it, so it is checked here: "eng+" ends
    // with the flag set and is refused, as is an empty code, for which the loop never runs.
    return !empty_segment;
}

// Longer codes are refused at once: the engine takes close to a minute to
// fail on a code of two million characters.
constexpr size_t LONGEST_LANGUAGE = 256;

// Nothing of the engine is started here. The language map is a fresh dict for each reader, so
// changing one reader's map does not affect another's.
void small_init(nb::object self) {
    info("loading the small OCR model...");
    self.attr("languages"_n) = tesseract_languages();
    info("small OCR model loaded successfully");
}

// The checks run from cheap to costly and each relies on the one before: type, length, ASCII, then
// the pattern. All of them raise OCRNotFound before pytesseract is called. They test only the form
// of the code, not whether a model of that name is installed.
nb::object small_private_read(nb::object self, nb::object image, nb::object language) {
    (void)self;
    // Not the text of a number or of None: those would name a model file.
    if (!vrt::is_str(language))
        vrt::raise(VRT_G("OCRNotFound"),
                   vrt::join({vrt::text("bad small OCR language "), vrt::repr(language),
                              vrt::text(": a language code is text, not "), vrt::type_name(language)}));
    nb::str code = nb::borrow<nb::str>(language);
    // The length counts characters, not bytes, and the limit is inclusive: 256 characters go on to
    // the next check, 257 are refused. The message gives the length and leaves out the code
    // itself, which may be huge.
    size_t length = nb::len(code);
    if (length > LONGEST_LANGUAGE)
        vrt::raise(VRT_G("OCRNotFound"),
                   vrt::join({vrt::text("bad small OCR language: a code of "), nb::int_(length),
                              vrt::text(" characters is longer than "), nb::int_(LONGEST_LANGUAGE)}));
    // A code outside ASCII is refused before it is encoded (a lone
    // surrogate has no UTF-8 form).
    if (!vrt::truthy(code.attr("isascii"_n)()) || !valid_language(vrt::str_utf8(code)))
        vrt::raise(
            VRT_G("OCRNotFound"),
            vrt::join(
                {vrt::text("bad small OCR language "), vrt::repr(code),
                 vrt::text(": language codes are segments of letters, digits and _ separated by /, joined by +")}));
    // For "eng+fra" this gives "-l eng+fra --psm 6". pytesseract splits the string into separate
    // arguments, so the code must hold no space, quote or leading dash; valid_language has ruled
    // these out.
    nb::str config = vrt::join({vrt::text("-l "), code, vrt::text(" --psm 6")});
    return VRT_G("pytesseract").attr("image_to_string"_n)(image, "config"_a = config);
}

nb::object small_read(nb::object self, nb::object image, nb::object language, nb::object detections,
                      nb::object classes) {
    // The single read is fetched from the instance under its private name, the one that
    // define_readers registers as "__read", and the language is the same for every crop.
    return read_with(image, detections, classes,
                     [&](nb::object part) { return self.attr(VRT_PRIVATE("Small", "__read"))(part, language); });
}

// ------------------------------------------------------------ Medium

void medium_init(nb::object self) {
    // The import comes before the first log line, so without keras-ocr the constructor fails
    // before it announces any loading.
    nb::object keras_ocr = vrt::import("keras_ocr");
    info("loading the medium OCR model...");
    self.attr("detector"_n) = keras_ocr.attr("detection"_n).attr("Detector"_n)();
    self.attr("recognizer"_n) = keras_ocr.attr("recognition"_n).attr("Recognizer"_n)();
    info("medium OCR model loaded successfully");
}

// keras-ocr works on batches, so the one image is wrapped in a list and item 0 is taken from each
// result. The recogniser matches images and box groups by position, which is why both lists hold
// exactly one entry.
nb::object medium_private_read(nb::object self, nb::object image) {
    nb::list images;
    images.append(image);
    nb::object box_group = vrt::getitem(self.attr("detector"_n).attr("detect"_n)(images), nb::int_(0));
    // An image without any detected word gives an empty text here, and neither the line ordering
    // nor the recogniser sees an empty group.
    if (nb::len(box_group) == 0) return vrt::text("");
    nb::list box_groups;
    // The recogniser returns words in the order of the boxes it is given, so the boxes are put in
    // line order first. The words are then joined by single spaces, and line breaks are not kept
    // in the result.
    box_groups.append(VRT_G("segment_lines")(box_group));
    nb::object words =
        vrt::getitem(self.attr("recognizer"_n).attr("recognize_from_boxes"_n)(images, box_groups), nb::int_(0));
    return vrt::text(" ").attr("join"_n)(words);
}

nb::object medium_read(nb::object self, nb::object image, nb::object detections, nb::object classes) {
    return read_with(image, detections, classes,
                     [&](nb::object part) { return self.attr(VRT_PRIVATE("Medium", "__read"))(part); });
}

// ------------------------------------------------------------ Large

void large_init(nb::object self, nb::object model_type, nb::object accuracy) {
    // This sets the verbosity of the whole transformers library, for other users in the process as
    // well. It comes before the model is loaded so that loading is quiet too.
    nb::object logging = vrt::from_import("transformers.utils", "logging");
    logging.attr("set_verbosity"_n)(logging.attr("CRITICAL"_n));
    nb::object processor_class = vrt::from_import("transformers", "TrOCRProcessor");
    nb::object model_class = vrt::from_import("transformers", "VisionEncoderDecoderModel");
    info("loading the large OCR model...");

    nb::str str_type = vrt::text("str");
    // Both arguments are checked before from_pretrained is called, so a bad combination costs no
    // download. The imports above come earlier still: without transformers, even a bad argument
    // ends in the import error.
    if (!vrt::eq(model_type, str_type) && !vrt::eq(model_type, vrt::text("printed")) &&
        !vrt::eq(model_type, vrt::text("handwritten")))
        refuse(VRT_G("OCRNotFound"), "the only available large OCR types are: str, printed and handwritten");
    // The accuracy words are not the size words of the model names, and "base" exists in both with
    // different meanings: accuracy "base" selects size "small", "medium" selects "base" and "best"
    // selects "large".
    const char* size = nullptr;
    if (vrt::eq(accuracy, vrt::text("base"))) {
        if (vrt::eq(model_type, str_type))
            refuse(VRT_G("OCRNotFound"),
                   "the only available large OCR accuracies for the str model type are: medium and best");
        size = "small";
    } else if (vrt::eq(accuracy, vrt::text("medium"))) {
        size = "base";
    } else if (vrt::eq(accuracy, vrt::text("best"))) {
        size = "large";
    } else {
        refuse(VRT_G("OCRNotFound"), "the only available large OCR accuracies are: base, medium and best");
    }

    nb::object torch = VRT_G("torch");
    // The model starts on the CPU. large_private_read sends its input to this device, so it must
    // name the place where the model's weights are; move_to changes both together.
    self.attr("device"_n) = torch.attr("device"_n)("cpu");
    // Type "handwritten" with accuracy "medium" gives "microsoft/trocr-base-handwritten"; the
    // defaults give "microsoft/trocr-small-printed".
    nb::str model_id = vrt::join({vrt::text("microsoft/trocr-"), vrt::text(size), vrt::text("-"), model_type});
    // Weights come as safetensors only (no pickles) and no code of the
    // model's folder is run.
    self.attr("processor"_n) = processor_class.attr("from_pretrained"_n)(model_id, "trust_remote_code"_a = false);
    self.attr("model"_n) =
        model_class.attr("from_pretrained"_n)(model_id, "use_safetensors"_a = true, "trust_remote_code"_a = false);
    info("large OCR model loaded successfully");
}

// `device` names the new device only once the model is there, so a failed
// move leaves the reader consistent.
void move_to(nb::object self, const char* name) {
    // A torch module moves its weights in place, so the result of "to" need not be stored.
    nb::object device = VRT_G("torch").attr("device"_n)(name);
    self.attr("model"_n).attr("to"_n)(device);
    self.attr("device"_n) = device;
}

void large_to_gpu(nb::object self) {
    // Availability is checked before anything is moved, so a refusal leaves the model and its
    // device as they were.
    if (!vrt::truthy(VRT_G("torch").attr("cuda"_n).attr("is_available"_n)()))
        refuse(VRT_G("GPUNotFound"), "no cuda device found on this machine.");
    move_to(self, "cuda");
}

void large_to_mps(nb::object self) {
    nb::object mps = VRT_G("torch").attr("backends"_n).attr("mps"_n);
    if (!vrt::truthy(mps.attr("is_available"_n)()) || !vrt::truthy(mps.attr("is_built"_n)()))
        refuse(VRT_G("MPSNotFound"), "no mps device found on this machine.");
    move_to(self, "mps");
}

// The processor turns the image into a batch of one as PyTorch tensors. The batch has to be on the
// model's device before generate runs, since torch does not mix devices within an operation.
// Decoding gives one text per image, hence item 0.
nb::object large_private_read(nb::object self, nb::object image) {
    nb::object processor = self.attr("processor"_n);
    nb::object pixel_values = processor(nb::arg("images") = image, "return_tensors"_a = "pt").attr("pixel_values"_n);
    nb::object generated_ids =
        self.attr("model"_n).attr("generate"_n)(pixel_values.attr("to"_n)(self.attr("device"_n)));
    nb::object texts = processor.attr("batch_decode"_n)(generated_ids, "skip_special_tokens"_a = true);
    return vrt::getitem(texts, nb::int_(0));
}

nb::object large_read(nb::object self, nb::object image, nb::object detections, nb::object classes) {
    return read_with(image, detections, classes,
                     [&](nb::object part) { return self.attr(VRT_PRIVATE("Large", "__read"))(part); });
}

// ------------------------------------------------------------ load

nb::object load(nb::object size, nb::object model_type, nb::object accuracy) {
    // Even an explicit default such as "printed" is refused for the small and medium sizes. With
    // an unknown size this test does not apply, so load("tiny", "printed") goes on to the message
    // about sizes at the end.
    if ((!model_type.is_none() || !accuracy.is_none()) &&
        (vrt::eq(size, vrt::text("small")) || vrt::eq(size, vrt::text("medium"))))
        refuse(VRT_G("OCRNotFound"), "model_type and accuracy parameters are only available in the large OCR size");
    if (vrt::eq(size, vrt::text("small"))) return VRT_G("Small")();
    if (vrt::eq(size, vrt::text("medium"))) return VRT_G("Medium")();
    if (vrt::eq(size, vrt::text("large"))) {
        // load takes None as its own default so that it can tell an omitted argument from a given
        // one. The real defaults are filled in here and repeat those of Large's constructor;
        // change both together.
        if (model_type.is_none()) model_type = vrt::text("printed");
        if (accuracy.is_none()) accuracy = vrt::text("base");
        return VRT_G("Large")("model_type"_a = model_type, "accuracy"_a = accuracy);
    }
    refuse(VRT_G("OCRNotFound"), "the only available OCR sizes are: small, medium and large");
}

}  // namespace

// The class names given here are also part of the private method names that the read functions
// build with VRT_PRIVATE, and load looks the classes up by them. Renaming a class means changing
// all three places.
void define_readers() {
    vrt::class_builder("Small")
        .def("__init__", &small_init, nb::arg("self"))
        .def("__read", &small_private_read, nb::arg("self"), nb::arg("image"), nb::arg("language") = "eng")
        .def("read", &small_read, nb::arg("self"), nb::arg("image"), nb::arg("language") = "eng",
             nb::arg("detections") = nb::none(), nb::arg("classes") = nb::none())
        .finish_in_module();
    vrt::class_builder("Medium")
        .def("__init__", &medium_init, nb::arg("self"))
        .def("__read", &medium_private_read, nb::arg("self"), nb::arg("image"))
        .def("read", &medium_read, nb::arg("self"), nb::arg("image"), nb::arg("detections") = nb::none(),
             nb::arg("classes") = nb::none())
        .finish_in_module();
    vrt::class_builder("Large")
        .def("__init__", &large_init, nb::arg("self"), nb::arg("model_type") = "printed", nb::arg("accuracy") = "base")
        .def("to_gpu", &large_to_gpu, nb::arg("self"))
        .def("to_mps", &large_to_mps, nb::arg("self"))
        .def("__read", &large_private_read, nb::arg("self"), nb::arg("image"))
        .def("read", &large_read, nb::arg("self"), nb::arg("image"), nb::arg("detections") = nb::none(),
             nb::arg("classes") = nb::none())
        .finish_in_module();
    // The defaults build a small reader, so a plain load() needs neither keras-ocr nor
    // transformers.
    vrt::def("load", &load, nb::arg("size") = "small", nb::arg("model_type") = nb::none(),
             nb::arg("accuracy") = nb::none());
}

}  // namespace vantu::ocr
