// Training over Socket.IO, and the buffer that hands its metrics out.
#include "algorithm.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace vantu::pose {

namespace {

constexpr const char* ENDED = "_TrainingIterator__ended";

nb::object training_error() { return POSE_ERROR("exceptions", "TrainingError"); }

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
}

// Close the run after every map that came before: the marker goes in first,
// so a consumer that sees `training` false finds it in the buffer.
bool end_run(nb::handle self, nb::handle marker) {
    if (vrt::truthy(nb::getattr(self, ENDED))) return false;
    self.attr(VRT_NAME("buffer")).attr(VRT_NAME("append"))(marker);
    nb::setattr(self, ENDED, nb::bool_(true));
    self.attr(VRT_NAME("training")) = false;
    return true;
}

void iterator_start(nb::object self) {
    if (!vrt::truthy(nb::getattr(self, ENDED))) self.attr(VRT_NAME("training")) = true;
}

void iterator_stop(nb::object self) { end_run(self, helper("_training_ended")); }

void iterator_error(nb::object self, nb::object message) {
    if (vrt::truthy(nb::getattr(self, ENDED))) return;
    self.attr(VRT_NAME("error_message")) = message;
    end_run(self, helper("_training_ended"));
}

void iterator_add_metrics(nb::object self, nb::object metrics) {
    self.attr(VRT_NAME("buffer")).attr(VRT_NAME("append"))(metrics);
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
    nb::object message = it.attr(VRT_NAME("error_message"));
    if (vrt::truthy(message))
        error_line(message);
    else
        VRT_G("log").attr(VRT_NAME("info"))(vrt::join({it.attr(VRT_NAME("algorithm_name")), T(" finished training")}),
                                            "start"_a = "\n");
    throw nb::stop_iteration();
}

nb::object sequence_next(nb::object self) {
    if (vrt::truthy(self.attr(VRT_NAME("done")))) throw nb::stop_iteration();
    nb::object it = self.attr(VRT_NAME("iterator"));
    try {
        for (;;) {
            nb::object buffer = it.attr(VRT_NAME("buffer"));
            if (nb::len(buffer) > 0) {
                nb::object metrics = buffer.attr(VRT_NAME("popleft"))();
                if (metrics.is(helper("_training_ended"))) finish(self, it);
                if (metrics.is(helper("_link_closed"))) {
                    self.attr(VRT_NAME("done")) = true;
                    nb::object text = vrt::join(
                        {T("the connection to "), it.attr(VRT_NAME("algorithm_name")), T(" was lost during training")});
                    log_and_raise(training_error(), text);
                }
                return metrics;
            }
            if (!vrt::truthy(it.attr(VRT_NAME("training")))) {
                // An end may have come between the two looks.
                if (nb::len(buffer) > 0) continue;
                finish(self, it);
            }
            vrt::blocking_sleep(0.01);
        }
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

void run_connect(nb::object self) {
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
    });
}

void run_error_ocurred(nb::object self, nb::object message) {
    handle(self, [&] {
        self.attr(VRT_NAME("training_iterator")).attr(VRT_NAME("error"))(message);
        if (!self.attr(VRT_NAME("outcome")).is_none() || vrt::truthy(self.attr(VRT_NAME("started")))) return;
        // No sequence will log it: the caller's wait raises it.
        error_line(message);
        settle(self, "error", "message", message);
    });
}

void run_new_metrics(nb::object self, nb::object metrics) {
    handle(self, [&] { self.attr(VRT_NAME("training_iterator")).attr(VRT_NAME("add_metrics"))(metrics); });
}

void run_finished_training(nb::object self) {
    handle(self, [&] { self.attr(VRT_NAME("training_iterator")).attr(VRT_NAME("stop"))(); });
}

void run_disconnect(nb::object self, nb::object) {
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
            0.1);
        if (!vrt::truthy(state.attr(VRT_NAME("started")))) raise_outcome(state, training_error(), lost);
    } catch (nb::python_error&) {
        disconnect_quietly(sio);
        throw;
    }
    return it.attr(VRT_NAME("get_metrics"))();
}

void define_training() {
    keep_helper("_TrainingRun", vrt::class_builder("TrainingRun")
                                    .def("connect", &run_connect, nb::arg("self"))
                                    .def("error_ocurred", &run_error_ocurred, nb::arg("self"), nb::arg("message"))
                                    .def("new_metrics", &run_new_metrics, nb::arg("self"), nb::arg("metrics"))
                                    .def("finished_training", &run_finished_training, nb::arg("self"))
                                    .def("disconnect", &run_disconnect, nb::arg("self"), nb::arg("reason") = nb::none())
                                    .finish());
    keep_helper("_TrainingSequence", vrt::class_builder("TrainingSequence")
                                         .def("__init__", &sequence_init, nb::arg("self"), nb::arg("iterator"))
                                         .def("__iter__", &sequence_iter, nb::arg("self"))
                                         .def("__next__", &sequence_next, nb::arg("self"))
                                         .def("close", &sequence_close, nb::arg("self"))
                                         .def("__del__", &sequence_del<&sequence_close>, nb::arg("self"))
                                         .finish());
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
