// Training over Socket.IO, and the buffer that hands its metrics out.
#include "algorithm.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace vantu::pose {

namespace {

constexpr const char* ENDED = "_TrainingIterator__ended";
// Set when a map or an end is in.
constexpr const char* ARRIVED = "_TrainingIterator__arrived";

void arrived(nb::handle it) { notify(nb::getattr(it, ARRIVED)); }

nb::object training_error() { return POSE_ERROR("exceptions", "TrainingError"); }

// What a failed training is reported with: the served algorithm's message,
// or, when it sent none, a line that names the algorithm.
nb::object failure_text(nb::handle named, nb::handle message) {
    if (vrt::truthy(message)) return nb::borrow(message);
    return vrt::join({named.attr(VRT_NAME("algorithm_name")), T(" reported an error during training")});
}

// ---------------------------------------------------------------- TrainingIterator

void iterator_init(nb::object self, nb::object field_name, nb::object subfield_name, nb::object algorithm_name,
                   nb::object sio) {
    self.attr(VRT_NAME("field_name")) = field_name;
    self.attr(VRT_NAME("subfield_name")) = subfield_name;
    self.attr(VRT_NAME("algorithm_name")) = algorithm_name;
    self.attr(VRT_NAME("sio")) = sio;
    self.attr(VRT_NAME("buffer")) = vrt::import("collections").attr(VRT_NAME("deque"))();
    self.attr(VRT_NAME("training")) = false;
    self.attr(VRT_NAME("error_message")) = T("");
    // The first end (finished, failed, link lost) is the one that counts.
    nb::setattr(self, ENDED, nb::bool_(false));
    nb::setattr(self, ARRIVED, VRT_G("threading").attr(VRT_NAME("Event"))());
}

// Close the run after every map that came before: the marker goes in first,
// so a consumer that sees `training` false finds it in the buffer.
bool end_run(nb::handle self, nb::handle marker) {
    if (vrt::truthy(nb::getattr(self, ENDED))) return false;
    self.attr(VRT_NAME("buffer")).attr(VRT_NAME("append"))(marker);
    nb::setattr(self, ENDED, nb::bool_(true));
    self.attr(VRT_NAME("training")) = false;
    arrived(self);
    return true;
}

void iterator_start(nb::object self) {
    if (!vrt::truthy(nb::getattr(self, ENDED))) self.attr(VRT_NAME("training")) = true;
}

void iterator_stop(nb::object self) { end_run(self, helper("_training_ended")); }

void iterator_error(nb::object self, nb::object message) {
    if (vrt::truthy(nb::getattr(self, ENDED))) return;
    self.attr(VRT_NAME("error_message")) = message;
    end_run(self, helper("_training_failed"));
}

void iterator_add_metrics(nb::object self, nb::object metrics) {
    self.attr(VRT_NAME("buffer")).attr(VRT_NAME("append"))(metrics);
    arrived(self);
}

nb::object iterator_get_metrics(nb::object self) { return helper("_TrainingSequence")(self); }

// ---------------------------------------------------------------- the pull sequence

void sequence_init(nb::object self, nb::object iterator) {
    self.attr(VRT_NAME("iterator")) = iterator;
    self.attr(VRT_NAME("done")) = false;
}

[[noreturn]] void finish(nb::handle self, nb::handle it) {
    self.attr(VRT_NAME("done")) = true;
    it.attr(VRT_NAME("sio")).attr(VRT_NAME("disconnect"))();
    VRT_G("log").attr(VRT_NAME("info"))(vrt::join({it.attr(VRT_NAME("algorithm_name")), T(" finished training")}),
                                        "start"_a = "\n");
    throw nb::stop_iteration();
}

// The served algorithm reported an error: the maps before it are out, the
// consumer gets the error.
[[noreturn]] void fail(nb::handle self, nb::handle it) {
    self.attr(VRT_NAME("done")) = true;
    it.attr(VRT_NAME("sio")).attr(VRT_NAME("disconnect"))();
    log_and_raise(training_error(), failure_text(it, it.attr(VRT_NAME("error_message"))));
}

nb::object sequence_next(nb::object self) {
    if (vrt::truthy(self.attr(VRT_NAME("done")))) throw nb::stop_iteration();
    nb::object it = self.attr(VRT_NAME("iterator"));
    try {
        wait_until(
            [&] {
                return nb::len(nb::object(it.attr(VRT_NAME("buffer")))) > 0 ||
                       !vrt::truthy(it.attr(VRT_NAME("training")));
            },
            nb::getattr(it, ARRIVED));
        // An end puts its marker in before it clears `training`.
        nb::object buffer = it.attr(VRT_NAME("buffer"));
        if (nb::len(buffer) == 0) finish(self, it);
        nb::object metrics = buffer.attr(VRT_NAME("popleft"))();
        if (metrics.is(helper("_training_ended"))) finish(self, it);
        if (metrics.is(helper("_training_failed"))) fail(self, it);
        if (metrics.is(helper("_link_closed"))) {
            self.attr(VRT_NAME("done")) = true;
            nb::object text = vrt::join(
                {T("the connection to "), it.attr(VRT_NAME("algorithm_name")), T(" was lost during training")});
            log_and_raise(training_error(), text);
        }
        return metrics;
    } catch (nb::python_error&) {
        self.attr(VRT_NAME("done")) = true;
        disconnect_quietly(it.attr(VRT_NAME("sio")));
        throw;
    }
}

void sequence_close(nb::object self) {
    if (vrt::truthy(self.attr(VRT_NAME("done")))) return;
    self.attr(VRT_NAME("done")) = true;
    disconnect_quietly(self.attr(VRT_NAME("iterator")).attr(VRT_NAME("sio")));
}

// ---------------------------------------------------------------- the run's handlers

void run_connect(nb::object self, nb::args) {
    handle(self, [&] {
        nb::object algorithm = self.attr(VRT_NAME("algorithm"));
        info(T("new training session:"));
        info(vrt::join({T("- dataset = "), shown(self.attr(VRT_NAME("dataset")))}));
        info(vrt::join({T("- weights = "), shown(self.attr(VRT_NAME("weights")))}));
        nb::dict kwargs = nb::borrow<nb::dict>(self.attr(VRT_NAME("kwargs")));
        for (auto [name, value] : kwargs) info(vrt::join({T("- "), name, T(" = "), shown_keyword(name, value)}));
        info(vrt::join({T("started training "), algorithm.attr(VRT_NAME("algorithm_name"))}));
        info(T("waiting for training metrics..."));
        nb::object payload = vrt::dict_of({{VRT_NAME("dataset"), self.attr(VRT_NAME("dataset"))},
                                           {VRT_NAME("experiment"), self.attr(VRT_NAME("experiment"))},
                                           {VRT_NAME("hyperparameters"), self.attr(VRT_NAME("hyperparameters"))},
                                           {VRT_NAME("weights"), self.attr(VRT_NAME("weights"))},
                                           {VRT_NAME("kwargs"), kwargs}});
        self.attr(VRT_NAME("sio")).attr(VRT_NAME("emit"))("train", payload);
        self.attr(VRT_NAME("training_iterator")).attr(VRT_NAME("start"))();
        vrt::set_global("training", nb::bool_(true));
        self.attr(VRT_NAME("started")) = true;
        wake(self);
    });
}

void run_error_ocurred(nb::object self, nb::args args) {
    nb::object message = payload(args);
    handle(self, [&] {
        self.attr(VRT_NAME("training_iterator")).attr(VRT_NAME("error"))(message);
        if (!self.attr(VRT_NAME("outcome")).is_none() || vrt::truthy(self.attr(VRT_NAME("started")))) return;
        // No sequence will log it: the caller's wait raises it.
        nb::object text = failure_text(self.attr(VRT_NAME("algorithm")), message);
        error_line(text);
        settle(self, "error", "message", text);
    });
}

void run_new_metrics(nb::object self, nb::args args) {
    handle(self, [&] { self.attr(VRT_NAME("training_iterator")).attr(VRT_NAME("add_metrics"))(payload(args)); });
}

void run_finished_training(nb::object self, nb::args) {
    handle(self, [&] { self.attr(VRT_NAME("training_iterator")).attr(VRT_NAME("stop"))(); });
}

void run_disconnect(nb::object self, nb::args) {
    handle(self, [&] {
        end_run(self.attr(VRT_NAME("training_iterator")), helper("_link_closed"));
        settle(self, "lost");
    });
}

}  // namespace

nb::object train(nb::object self, nb::object dataset, nb::object experiment, nb::object hyperparameters,
                 nb::object weights, nb::kwargs kwargs) {
    nb::object sio = new_socketio_client();
    nb::object it = VRT_G("TrainingIterator")(self.attr(VRT_NAME("field_name")), self.attr(VRT_NAME("subfield_name")),
                                              self.attr(VRT_NAME("algorithm_name")), sio);
    vrt::set_global("training", nb::bool_(false));
    nb::object state = call_state("_TrainingRun", sio,
                                  {{"algorithm", self},
                                   {"training_iterator", it},
                                   {"dataset", dataset},
                                   {"experiment", experiment},
                                   {"hyperparameters", hyperparameters},
                                   {"weights", weights},
                                   {"kwargs", kwargs},
                                   {"started", nb::bool_(false)}},
                                  {"connect", "error_ocurred", "new_metrics", "finished_training", "disconnect"});
    nb::object lost = vrt::join(
        {T("the connection to "), self.attr(VRT_NAME("algorithm_name")), T(" was lost before the training started")});
    try {
        connect(sio, self.attr(VRT_NAME("base_url")), state, training_error(), lost);
        wait_until(
            [&] { return vrt::truthy(state.attr(VRT_NAME("started"))) || !state.attr(VRT_NAME("outcome")).is_none(); },
            state.attr(VRT_NAME("changed")));
        if (!vrt::truthy(state.attr(VRT_NAME("started")))) raise_outcome(state, training_error(), lost);
    } catch (nb::python_error&) {
        disconnect_quietly(sio);
        throw;
    }
    return it.attr(VRT_NAME("get_metrics"))();
}

void define_training() {
    keep_helper("_TrainingRun", vrt::class_builder("TrainingRun")
                                    .def("connect", &run_connect, nb::arg("self"), nb::arg("args"))
                                    .def("error_ocurred", &run_error_ocurred, nb::arg("self"), nb::arg("args"))
                                    .def("new_metrics", &run_new_metrics, nb::arg("self"), nb::arg("args"))
                                    .def("finished_training", &run_finished_training, nb::arg("self"), nb::arg("args"))
                                    .def("disconnect", &run_disconnect, nb::arg("self"), nb::arg("args"))
                                    .finish());
    define_sequence("_TrainingSequence", "TrainingSequence", &sequence_init, &sequence_next, &sequence_close);
}

void define_training_iterator() {
    vrt::class_builder("TrainingIterator")
        .def("__init__", &iterator_init, nb::arg("self"), nb::arg("field_name"), nb::arg("subfield_name"),
             nb::arg("algorithm_name"), nb::arg("sio"))
        .def("start", &iterator_start, nb::arg("self"))
        .def("stop", &iterator_stop, nb::arg("self"))
        .def("error", &iterator_error, nb::arg("self"), nb::arg("message"))
        .def("add_metrics", &iterator_add_metrics, nb::arg("self"), nb::arg("metrics"))
        .def("get_metrics", &iterator_get_metrics, nb::arg("self"))
        .finish_in_module();
}

}  // namespace vantu::pose
