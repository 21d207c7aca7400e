// Training over Socket.IO, and the buffer that hands its metrics out.
#include "algorithm.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace vantu::pose {

namespace {

// The first end (finished, failed, link lost) is the one that counts.
nb::handle ended_flag() { return VRT_PRIVATE("TrainingIterator", "__ended"); }
// Set when a map or an end is in.
nb::handle arrival() { return VRT_PRIVATE("TrainingIterator", "__arrived"); }

void notify_arrival(nb::handle it) { notify(it.attr(arrival())); }

nb::object training_error() { return VRT_G("exceptions").attr("TrainingError"_n); }

// What a failed training is reported with: the served algorithm's message,
// or, when it sent none, a line that names the algorithm.
nb::object failure_text(nb::handle named, nb::handle message) {
    // None and an empty message both fail this test and get the fallback line; `error_message`
    // starts out empty, so a failure without a text still names the algorithm.
    if (vrt::truthy(message)) return nb::borrow(message);
    return vrt::join({named.attr("algorithm_name"_n), T(" reported an error during training")});
}

// ---------------------------------------------------------------- TrainingIterator

void iterator_init(nb::object self, nb::object field_name, nb::object subfield_name, nb::object algorithm_name,
                   nb::object sio) {
    self.attr("field_name"_n) = field_name;
    self.attr("subfield_name"_n) = subfield_name;
    self.attr("algorithm_name"_n) = algorithm_name;
    self.attr("sio"_n) = sio;
    // Handlers append on the right while the consumer pops on the left from another thread; a
    // deque's append and popleft are atomic, so no lock guards them.
    self.attr("buffer"_n) = vrt::import("collections").attr("deque"_n)();
    // While this is false, a pull that finds an empty buffer ends the sequence at once, so `start`
    // must have run before the sequence reaches the caller.
    self.attr("training"_n) = false;
    self.attr("error_message"_n) = T("");
    self.attr(ended_flag()) = nb::bool_(false);
    self.attr(arrival()) = VRT_G("threading").attr("Event"_n)();
}

// Close the run after every map that came before: the marker goes in first,
// so a consumer that sees `training` false finds it in the buffer.
bool end_run(nb::handle self, nb::handle marker) {
    // Just the first end leaves a marker. When `finished_training` is followed by the
    // disconnection, the second call returns false here, and the consumer sees a normal end
    // instead of a lost link.
    if (vrt::truthy(self.attr(ended_flag()))) return false;
    self.attr("buffer"_n).attr("append"_n)(marker);
    self.attr(ended_flag()) = nb::bool_(true);
    self.attr("training"_n) = false;
    notify_arrival(self);
    return true;
}

void iterator_start(nb::object self) {
    // A run that has already ended stays ended: with `training` true again, a pull after the
    // marker was taken would wait for an arrival that need not come.
    if (!vrt::truthy(self.attr(ended_flag()))) self.attr("training"_n) = true;
}

void iterator_stop(nb::object self) { end_run(self, VRT_G("_training_ended")); }

void iterator_error(nb::object self, nb::object message) {
    // Tested here as well as in `end_run`, so that a late error cannot overwrite the message of
    // the end that counted.
    if (vrt::truthy(self.attr(ended_flag()))) return;
    // The text goes in before the marker, because the consumer may read it as soon as it takes the
    // marker.
    self.attr("error_message"_n) = message;
    end_run(self, VRT_G("_training_failed"));
}

void iterator_add_metrics(nb::object self, nb::object metrics) {
    // There is no test for an ended run: a map that comes after the end lands behind the marker,
    // and the sequence that takes the marker pulls nothing more.
    self.attr("buffer"_n).attr("append"_n)(metrics);
    notify_arrival(self);
}

// The sequence keeps no buffer of its own. Two sequences of one iterator would take maps from the
// same deque, each map going to just one of them.
nb::object iterator_get_metrics(nb::object self) { return VRT_G("_TrainingSequence")(self); }

// ---------------------------------------------------------------- the pull sequence

void sequence_init(nb::object self, nb::object iterator) {
    self.attr("iterator"_n) = iterator;
    self.attr("done"_n) = false;
}

[[noreturn]] void finish(nb::handle self, nb::handle it) {
    // Set before the disconnect, so that a later pull stops even if closing the link raises. The
    // stop_iteration thrown below is not a python_error, so it passes by the catch in
    // `sequence_next`.
    self.attr("done"_n) = true;
    it.attr("sio"_n).attr("disconnect"_n)();
    VRT_G("log").attr("info"_n)(vrt::join({it.attr("algorithm_name"_n), T(" finished training")}), "start"_a = "\n");
    throw nb::stop_iteration();
}

// The served algorithm reported an error: the maps before it are out, the
// consumer gets the error.
[[noreturn]] void fail(nb::handle self, nb::handle it) {
    self.attr("done"_n) = true;
    it.attr("sio"_n).attr("disconnect"_n)();
    log_and_raise(training_error(), failure_text(it, it.attr("error_message"_n)));
}

nb::object sequence_next(nb::object self) {
    if (vrt::truthy(self.attr("done"_n))) throw nb::stop_iteration();
    nb::object it = self.attr("iterator"_n);
    try {
        // Buffered maps are handed out even after the run has ended. With three maps and then the
        // end marker in the buffer, `training` is already false, but three pulls return the maps
        // and the fourth takes the marker.
        wait_until([&] { return nb::len(nb::object(it.attr("buffer"_n))) > 0 || !vrt::truthy(it.attr("training"_n)); },
                   it.attr(arrival()));
        // An end puts its marker in before it clears `training`.
        nb::object buffer = it.attr("buffer"_n);
        // The length is read again after the wait, so a marker put in between the two tests is
        // still found. Empty here means that the run is not under way and left no marker to take,
        // as for an iterator never started; that counts as a plain end.
        if (nb::len(buffer) == 0) finish(self, it);
        nb::object metrics = buffer.attr("popleft"_n)();
        // Markers are told from maps by identity, so no content of a metrics map can be taken for
        // an end.
        if (metrics.is(VRT_G("_training_ended"))) finish(self, it);
        if (metrics.is(VRT_G("_training_failed"))) fail(self, it);
        // This marker is in the buffer only if the link closed before a finish or an error was
        // recorded, since `end_run` takes the first end alone.
        if (metrics.is(VRT_G("_link_closed"))) {
            self.attr("done"_n) = true;
            nb::object text =
                vrt::join({T("the connection to "), it.attr("algorithm_name"_n), T(" was lost during training")});
            log_and_raise(training_error(), text);
        }
        return metrics;
    } catch (nb::python_error&) {
        // A Python exception out of the wait, a KeyboardInterrupt for one, ends the sequence for
        // good: the next pull stops instead of waiting on a closed link. The disconnect is quiet
        // so that its own failure cannot replace the exception being passed on.
        self.attr("done"_n) = true;
        disconnect_quietly(it.attr("sio"_n));
        throw;
    }
}

void sequence_close(nb::object self) {
    // A sequence that has finished or failed has already dealt with its link, so closing it, or
    // closing twice, does nothing more.
    if (vrt::truthy(self.attr("done"_n))) return;
    self.attr("done"_n) = true;
    disconnect_quietly(self.attr("iterator"_n).attr("sio"_n));
}

// ---------------------------------------------------------------- the run's handlers

void run_connect(nb::object self, nb::args) {
    handle(self, [&] {
        nb::object algorithm = self.attr("algorithm"_n);
        info(T("new training session:"));
        info(vrt::join({T("- dataset = "), shown(self.attr("dataset"_n))}));
        info(vrt::join({T("- weights = "), shown(self.attr("weights"_n))}));
        nb::dict kwargs = nb::borrow<nb::dict>(self.attr("kwargs"_n));
        for (auto [name, value] : kwargs) info(vrt::join({T("- "), name, T(" = "), shown_keyword(name, value)}));
        info(vrt::join({T("started training "), algorithm.attr("algorithm_name"_n)}));
        info(T("waiting for training metrics..."));
        nb::object payload = vrt::dict_of({{"dataset"_n, self.attr("dataset"_n)},
                                           {"experiment"_n, self.attr("experiment"_n)},
                                           {"hyperparameters"_n, self.attr("hyperparameters"_n)},
                                           {"weights"_n, self.attr("weights"_n)},
                                           {"kwargs"_n, kwargs}});
        self.attr("sio"_n).attr("emit"_n)("train", payload);
        // Started before `started` is set: `train` hands out the sequence once it sees that flag,
        // and a first pull with `training` still false and no maps would end at once.
        self.attr("training_iterator"_n).attr("start"_n)();
        vrt::set_global("training", nb::bool_(true));
        self.attr("started"_n) = true;
        wake(self);
    });
}

void run_error_ocurred(nb::object self, nb::args args) {
    nb::object message = payload(args);
    handle(self, [&] {
        // Recorded in the iterator in either case. Once the run has started, the marker alone
        // carries the error to the consumer, behind the maps that came before it.
        self.attr("training_iterator"_n).attr("error"_n)(message);
        if (!self.attr("outcome"_n).is_none() || vrt::truthy(self.attr("started"_n))) return;
        // No sequence will log it: the caller's wait raises it.
        nb::object text = failure_text(self.attr("algorithm"_n), message);
        // Written here because `raise_outcome` raises an "error" outcome without logging it.
        error_line(text);
        settle(self, "error"_n, "message"_n, text);
    });
}

void run_new_metrics(nb::object self, nb::args args) {
    handle(self, [&] { self.attr("training_iterator"_n).attr("add_metrics"_n)(payload(args)); });
}

void run_finished_training(nb::object self, nb::args) {
    // The link stays open here; the sequence closes it when it reaches the marker, after the last
    // map has been pulled.
    handle(self, [&] { self.attr("training_iterator"_n).attr("stop"_n)(); });
}

void run_disconnect(nb::object self, nb::args) {
    handle(self, [&] {
        end_run(self.attr("training_iterator"_n), VRT_G("_link_closed"));
        // This ends the wait in `train` if the training has not started. After the start `train`
        // returns the sequence whatever the outcome, and the marker above reports the loss.
        settle(self, "lost"_n);
    });
}

}  // namespace

nb::object train(nb::object self, nb::object dataset, nb::object experiment, nb::object hyperparameters,
                 nb::object weights, nb::kwargs kwargs) {
    nb::object sio = new_socketio_client();
    nb::object it = VRT_G("TrainingIterator")(self.attr("field_name"_n), self.attr("subfield_name"_n),
                                              self.attr("algorithm_name"_n), sio);
    vrt::set_global("training", nb::bool_(false));
    // The handlers are registered before the connect, so no early event is missed. `started` needs
    // its false value from the outset, because the wait below reads it before a handler may have
    // set it.
    nb::object state =
        call_state(VRT_G("_TrainingRun"), sio,
                   {{"algorithm"_n, self},
                    {"training_iterator"_n, it},
                    {"dataset"_n, dataset},
                    {"experiment"_n, experiment},
                    {"hyperparameters"_n, hyperparameters},
                    {"weights"_n, weights},
                    {"kwargs"_n, kwargs},
                    {"started"_n, nb::bool_(false)}},
                   {"connect"_n, "error_ocurred"_n, "new_metrics"_n, "finished_training"_n, "disconnect"_n});
    nb::object lost =
        vrt::join({T("the connection to "), self.attr("algorithm_name"_n), T(" was lost before the training started")});
    try {
        connect(sio, self.attr("base_url"_n), state, training_error(), lost);
        wait_until([&] { return vrt::truthy(state.attr("started"_n)) || !state.attr("outcome"_n).is_none(); },
                   state.attr("changed"_n));
        // `started` wins over an outcome. If the training starts and fails before this thread
        // wakes, the sequence is still returned, and it raises the error after the maps that came
        // first.
        if (!vrt::truthy(state.attr("started"_n))) raise_outcome(state, training_error(), lost);
    } catch (nb::python_error&) {
        // No sequence has been handed out yet, so nobody else would close the link.
        disconnect_quietly(sio);
        throw;
    }
    return it.attr("get_metrics"_n)();
}

void define_training() {
    // The method names double as event names: `call_state` looks them up on the state and
    // registers each with `sio.event`, which takes the function's name as the event. A rename here
    // must follow the names listed in `train` and those the server emits.
    vrt::set_global("_TrainingRun",
                    vrt::class_builder("TrainingRun")
                        .def("connect", &run_connect, nb::arg("self"), nb::arg("args"))
                        .def("error_ocurred", &run_error_ocurred, nb::arg("self"), nb::arg("args"))
                        .def("new_metrics", &run_new_metrics, nb::arg("self"), nb::arg("args"))
                        .def("finished_training", &run_finished_training, nb::arg("self"), nb::arg("args"))
                        .def("disconnect", &run_disconnect, nb::arg("self"), nb::arg("args"))
                        .finish());
    // What the buffer gets after the maps that came before a training's end.
    nb::object object = vrt::builtin("object");
    // Bare objects will do, as they are compared by identity alone.
    vrt::set_global("_training_ended", object());
    vrt::set_global("_training_failed", object());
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
