// The training sessions: object detection, pose estimation and OCR. Each is
// one kind (its class, subfield and folder name); the object-detection and
// pose-estimation sessions train on a thread with a metrics loop, the OCR
// session trains on the loop (its own section below). The steps are free
// functions of the kind, bound into each class.
//
// A session lives on the agent's event loop, except the training thread of
// raw-code training, which writes `training` and `training_error` (single
// attribute stores, atomic under the interpreter lock) and appends to the
// training logger's buffer, which the metrics loop takes under the
// logger's own lock. Letting the algorithm and the client go goes through
// `release` (sessions.cpp), which either side may call, any number of times.
#include "sessions.hpp"

#include <vantu/platform.hpp>

namespace nb = nanobind;
using namespace nb::literals;
using vrt::task;

namespace vantu::sessions {

namespace {

// ---------------------------------------------------------------- the kinds

class training_kind final : public session_kind {
public:
    // `zip_weights`: the algorithm installer takes the weights zipped.
    training_kind(const char* cls, const char* subfield, const char* path_name, bool zip_weights)
        : session_kind(cls, subfield, "TRAINING_SESSION", false), path_name(path_name), zip_weights(zip_weights) {}

    void make_names() override {
        session_kind::make_names();
        notify_started = private_name(cls, "__notify_started");
        notify_stopped = private_name(cls, "__notify_stopped");
        notify_experiment_finished = private_name(cls, "__notify_experiment_finished");
        notify_out_of_memory = private_name(cls, "__notify_out_of_memory");
    }

    const char* const path_name;  // its folder under the field's folder
    const bool zip_weights;
    nb::handle notify_started, notify_stopped, notify_experiment_finished, notify_out_of_memory;

    void own_state(nb::handle self) const override;
    task<void> run_start(nb::object self, nb::object channel_name) const override;
    task<void> stopped(nb::object self, nb::object channel_name) const override;
};

training_kind OBJECT_DETECTION_TRAINING("ObjectDetectionTrainingSession", "OBJECT_DETECTION", "object-detection",
                                        false);
training_kind POSE_ESTIMATION_TRAINING("PoseEstimationTrainingSession", "POSE_ESTIMATION", "pose-estimation", false);
training_kind OCR_TRAINING("OCRTrainingSession", "OCR", "ocr", true);

// What a training failure's text says when the GPU ran out of memory.
constexpr const char* OUT_OF_MEMORY_MARKERS[] = {"out of memory", "CUDNN_STATUS_NOT_SUPPORTED",
                                                 "CUDNN_STATUS_NOT_INITIALIZED"};

nb::object system() { return VRT_G("system"); }

bool out_of_memory(nb::handle text) {
    for (const char* marker : OUT_OF_MEMORY_MARKERS)
        if (vrt::contains(text, vrt::text(marker))) return true;
    return false;
}

nb::object experiment_id(nb::handle self) { return vrt::getitem(self.attr("session_args"_n), "experiment_id"_n); }

// ---------------------------------------------------------------- state

void training_kind::own_state(nb::handle self) const {
    self.attr("tasks"_n) = nb::list();
    self.attr("metrics"_n) = nb::list();
    self.attr("installing"_n) = false;
    self.attr("running"_n) = false;
    self.attr("status"_n) = nb::none();
    self.attr("training"_n) = false;
    self.attr("training_error"_n) = false;
    self.attr("command_prefix"_n) = vrt::text(vantu::service::TRAINING_COMMAND_PREFIX);
}

task<void> connected(nb::object) { co_return; }

// ---------------------------------------------------------------- messages

task<void> send_status(const training_kind& kind, nb::object self, nb::object status, nb::object channel_name) {
    self.attr("status"_n) = status;
    nb::object experiment = experiment_id(self);
    co_await self.attr("session_send_status"_n)(kind.subfield(), kind.ns(), self.attr("get_prefixed_command"_n)(status),
                                                "experiment_id"_a = experiment, "channel_name"_a = channel_name);
}

task<void> send_download_progress(const training_kind& kind, nb::object self, nb::object content,
                                  nb::object channel_name) {
    nb::object experiment = experiment_id(self);
    co_await self.attr("session_send_download_progress"_n)(
        kind.subfield(), kind.ns(), content, "experiment_id"_a = experiment, "channel_name"_a = channel_name);
}

task<void> send_metrics_update(const training_kind& kind, nb::object self, nb::object content,
                               nb::object channel_name) {
    nb::object experiment = experiment_id(self);
    co_await self.attr("session_send_metrics_update"_n)(
        kind.subfield(), kind.ns(), content, "experiment_id"_a = experiment, "channel_name"_a = channel_name);
}

task<void> send_response(const training_kind& kind, nb::object self, nb::object response_type, nb::object content,
                         nb::object channel_name) {
    co_await self.attr("session_send_response"_n)(
        kind.subfield(), kind.ns(), self.attr("get_prefixed_command"_n)(response_type), content, channel_name);
}

// ---------------------------------------------------------------- notices

nb::object experiment_url(nb::handle self, const char* suffix) {
    nb::object experiment = experiment_id(self);
    nb::object project_id = self.attr("project_id"_n), key = self.attr("key"_n);
    return vantu::service::api_url(
        {"/projects/", project_id, "/training/sessions/", key, "/experiments/", experiment, suffix});
}

nb::object notice_body(const training_kind& kind, nb::handle self, nb::handle type, nb::handle content) {
    nb::object experiment = experiment_id(self);
    nb::object prefixed = self.attr("get_prefixed_command"_n)(vantu::service::constant(type));
    return vantu::service::experiment_notice(kind.subfield(), kind.ns(), prefixed, content, experiment);
}

task<void> notify_started(nb::object self) {
    vantu::service::request(experiment_url(self, "/started/"), "post");
    co_return;
}

task<void> notify_stopped(nb::object self) {
    vantu::service::request(experiment_url(self, "/stopped/"), "post");
    co_return;
}

task<void> notify_experiment_finished(nb::object self) {
    auto [status_code, data] = vrt::unpack<2>(vantu::service::request(experiment_url(self, "/finished/"), "post"));
    if (vantu::service::succeeded(status_code) && vrt::truthy(system().attr("is_inside_gcloud_vm"_n)()))
        VRT_G("log").attr("dated"_n)(vrt::text("notified that experiment finished successfully"));
    co_return;
}

// Plain: the training thread calls it.
void notify_out_of_memory(const training_kind& kind, nb::object self, nb::object message) {
    nb::object body = notice_body(kind, self, "OUT_OF_MEMORY"_n, message);
    vantu::service::request(experiment_url(self, "/memory/out/"), "post", body);
}

task<void> post_metrics_update(const training_kind& kind, nb::object self, nb::object metrics) {
    nb::object body = notice_body(kind, self, "METRICS_UPDATE"_n, metrics);
    vantu::service::request(experiment_url(self, "/metrics/update/"), "post", body);
    co_return;
}

// ---------------------------------------------------------------- the end of a training

// A failed training (or a failed clean-up after it): logged; on an
// out-of-memory failure the notice goes out and the algorithm and its
// client are let go. Every step is tried; none of them raises.
void training_failed(const training_kind& kind, nb::handle self, nb::handle error) {
    nb::object log = VRT_G("log");
    nb::object text = vrt::str(error);
    log.attr("error"_n)(text);
    if (!out_of_memory(text)) return;
    auto logged = [&log](const vrt::outcome& step) {
        if (step.failed()) log.attr("error"_n)(vrt::str(step.error));
    };
    logged(vrt::try_call([&] { nb::getattr(self, kind.notify_out_of_memory)(text); }));
    logged(vrt::try_call([&] {
        nb::object logger = vrt::find_attr(self.attr("algorithm"_n), "logger");
        if (logger.is_valid() && !logger.is_none()) logger.attr("close"_n)();
    }));
    nb::object released = release(kind, self);
    if (released.is_valid()) log.attr("error"_n)(vrt::str(released));
}

// The end of a training: the algorithm and its client are let go (the
// session object outlives it, registered with the link), the agent is told
// the session stopped, the platform that the experiment finished (only when
// it did), and a cloud VM that ran it is deleted, even when the platform did
// not take the notice: the VM is billed while it runs.
task<void> end_training(const training_kind& kind, nb::object self, bool failed) {
    nb::object released = release(kind, self);
    if (released.is_valid()) VRT_G("log").attr("error"_n)(vrt::str(released));
    co_await self.attr("session_stopped_callback"_n)(kind.subfield(), kind.ns());
    if (!failed && !vrt::truthy(self.attr("training_error"_n))) {
        vrt::outcome noticed = co_await vrt::try_await(nb::getattr(self, kind.notify_experiment_finished)());
        if (noticed.failed()) VRT_G("log").attr("dated_error"_n)(noticed.error);
    }
    if (vrt::truthy(system().attr("is_inside_gcloud_vm"_n)())) system().attr("delete_gcloud_vm"_n)();
}

// ---------------------------------------------------------------- training on a thread

// Swap the logger's collected metrics for an empty list, holding the lock
// its appends hold; invalid when nothing was collected.
nb::object take_buffer(nb::handle logger) {
    return vrt::holding(logger.attr("lock"_n), [&] {
        nb::object buffer = logger.attr("buffer"_n);
        if (!vrt::truthy(buffer)) return nb::object();
        logger.attr("buffer"_n) = nb::list();
        return buffer;
    });
}

// The body of the training thread. Whatever happens, it ends with
// `training` false (success) or `training_error` true, so that the metrics
// loop always ends.
void threaded_train(const training_kind& kind, nb::object self, nb::object dataset, nb::object experiment,
                    nb::object hyperparameters, nb::object weights, nb::object kwargs) {
    try {
        vrt::outcome trained = vrt::try_call([&] {
            nb::object algorithm = self.attr("algorithm"_n);
            algorithm.attr("train"_n)(dataset, experiment, hyperparameters, weights, kwargs);
            algorithm.attr("logger"_n).attr("close"_n)();
        });
        if (trained.ok()) {
            self.attr("training"_n) = false;
            return;
        }
        vrt::outcome handled = vrt::try_call([&] { training_failed(kind, self, trained.error); });
        if (handled.failed()) vrt::try_call([&] { VRT_G("log").attr("error"_n)(vrt::str(handled.error)); });
    } catch (...) {
        self.attr("training_error"_n) = true;
        throw;
    }
    self.attr("training_error"_n) = true;
}

// Raw code: the thread trains, the metrics loop relays what it reports.
void start_threaded(nb::handle self, nb::handle dataset, nb::handle experiment_id_, nb::handle experiment,
                    nb::handle hyperparameters, nb::handle weights, nb::handle kwargs, nb::handle update_interval,
                    bool& loop_scheduled) {
    nb::object algorithm = self.attr("algorithm"_n);
    vrt::setitem(kwargs, "code_path"_n, algorithm.attr("get_code_path"_n)());
    nb::object token = VRT_G("user_auth").attr("get_authorization_token"_n)();
    nb::object logger =
        VRT_G("ObjectDetectionLogger")(self.attr("create_task"_n), token, self.attr("project_id"_n), self.attr("key"_n),
                                       experiment_id_, "upload_tfjs"_a = vrt::getitem(kwargs, "convert_to_tfjs"_n));
    algorithm.attr("set_logger"_n)(logger);
    self.attr("training"_n) = true;
    self.attr("create_task"_n)(self.attr("handle_training_metrics"_n)(update_interval));
    loop_scheduled = true;
    vrt::print();
    nb::object thread =
        VRT_G("threading")
            .attr("Thread"_n)("target"_a = self.attr("threaded_train"_n),
                              "args"_a = nb::make_tuple(dataset, experiment, hyperparameters, weights, kwargs),
                              "daemon"_a = false);
    thread.attr("start"_n)();
}

task<void> start_training(const training_kind& kind, nb::object self, nb::object dataset, nb::object experiment_id_,
                          nb::object experiment, nb::object hyperparameters, nb::object weights, nb::object kwargs,
                          nb::object update_interval, nb::object) {
    // A stop between the start and this task: nothing to train.
    if (!vrt::truthy(self.attr("running"_n)) || asked_to_stop(kind, self)) co_return;
    bool loop_scheduled = false;
    nb::object metrics;
    nb::object failure;
    try {
        if (vrt::truthy(system().attr("is_using_raw_code"_n)())) {
            start_threaded(self, dataset, experiment_id_, experiment, hyperparameters, weights, kwargs, update_interval,
                           loop_scheduled);
            co_return;
        }
        nb::object epochs = vrt::getitem(kwargs, "epochs"_n);
        nb::object batch_size = vrt::getitem(kwargs, "batch_size"_n);
        nb::object device = vrt::getitem(kwargs, "device"_n);
        nb::object sequence = self.attr("algorithm"_n)
                                  .attr("train"_n)(dataset, experiment, hyperparameters, weights, "epochs"_a = epochs,
                                                   "batch_size"_a = batch_size, "device"_a = device);
        metrics = vrt::builtin("iter")(sequence);
        nb::object end = vrt::builtin("object")();
        for (;;) {
            nb::object entry = vrt::builtin("next")(metrics, end);
            if (entry.is(end)) break;
            if (vrt::contains(entry, "summary"_n)) {
                vrt::print(vrt::getitem(entry, "summary"_n));
                vrt::delitem(entry, "summary"_n);
            }
            co_await self.attr("send_metrics_update"_n)(entry);
        }
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_KeyboardInterrupt)) {
            // Ctrl-C ends the training and goes on to the agent, which
            // stops the session; what was begun here is ended first.
            if (metrics.is_valid() && vrt::hasattr(metrics, "close")) metrics.attr("close"_n)();
            if (loop_scheduled) self.attr("training_error"_n) = true;
            throw;
        }
        if (!vrt::ordinary(e)) throw;
        failure = nb::borrow(e.value());
    }
    if (failure.is_valid() && loop_scheduled) {
        // The metrics loop ends the training once it sees the failure.
        VRT_G("log").attr("error"_n)(vrt::str(failure));
        self.attr("training_error"_n) = true;
        co_return;
    }
    if (failure.is_valid()) training_failed(kind, self, failure);
    co_await end_training(kind, self, failure.is_valid());
}

task<void> send_logger_metrics(nb::object self) {
    nb::object batch = take_buffer(self.attr("algorithm"_n).attr("logger"_n));
    if (!batch.is_valid()) co_return;
    for (nb::handle entry : batch)
        if (vrt::contains(entry, "summary"_n)) vrt::delitem(entry, "summary"_n);
    // A batch the platform did not take is dropped: the next one goes on.
    vrt::outcome posted = co_await vrt::try_await(self.attr("post_metrics_update"_n)(batch));
    if (posted.failed()) VRT_G("log").attr("dated_error"_n)(posted.error);
}

task<void> handle_training_metrics(const training_kind& kind, nb::object self, nb::object update_interval) {
    while (vrt::truthy(self.attr("running"_n)) && vrt::truthy(self.attr("training"_n)) &&
           !vrt::truthy(self.attr("training_error"_n))) {
        co_await self.attr("send_logger_metrics"_n)();
        if (!vrt::truthy(self.attr("training_error"_n))) co_await VRT_G("asyncio").attr("sleep"_n)(update_interval);
    }
    co_await self.attr("send_logger_metrics"_n)();
    co_await end_training(kind, self, false);
}

// ---------------------------------------------------------------- OCR training

task<void> ocr_start_training(const training_kind& kind, nb::object self, nb::object dataset, nb::object experiment_id_,
                              nb::object experiment, nb::object hyperparameters, nb::object weights, nb::object kwargs,
                              nb::object update_interval, nb::object) {
    if (!vrt::truthy(self.attr("running"_n)) || asked_to_stop(kind, self)) co_return;
    vrt::outcome begun = vrt::try_call([&] {
        nb::object algorithm = self.attr("algorithm"_n);
        vrt::setitem(kwargs, "code_path"_n, algorithm.attr("get_code_path"_n)());
        nb::object token = VRT_G("user_auth").attr("get_authorization_token"_n)();
        nb::object logger = VRT_G("OCRLogger")(self.attr("run_until_complete"_n), self.attr("post_metrics_update"_n),
                                               token, self.attr("project_id"_n), self.attr("key"_n), experiment_id_,
                                               "update_interval"_a = update_interval);
        algorithm.attr("set_logger"_n)(logger);
        self.attr("create_task"_n)(self.attr("train"_n)(dataset, experiment, hyperparameters, weights, kwargs));
    });
    if (begun.ok()) co_return;
    training_failed(kind, self, begun.error);
    co_await end_training(kind, self, true);
}

// Trains on the loop itself, holding it; the logger posts through the
// loop's re-entrant run_until_complete meanwhile.
task<void> ocr_train(const training_kind& kind, nb::object self, nb::object dataset, nb::object experiment,
                     nb::object hyperparameters, nb::object weights, nb::object kwargs) {
    if (!vrt::truthy(self.attr("running"_n)) || asked_to_stop(kind, self)) co_return;
    vrt::outcome trained = vrt::try_call([&] {
        nb::object algorithm = self.attr("algorithm"_n);
        algorithm.attr("train"_n)(dataset, experiment, hyperparameters, weights, kwargs);
        algorithm.attr("logger"_n).attr("close"_n)();
    });
    if (trained.failed()) training_failed(kind, self, trained.error);
    vrt::outcome ended = co_await vrt::try_await(end_training(kind, self, trained.failed()));
    if (ended.failed()) training_failed(kind, self, ended.error);
}

// ---------------------------------------------------------------- start and stop

// The installation steps, in order: each makes its worker from the
// installation arguments, then runs its coroutine `method` while the worker
// reports itself busy by `flag`.
nb::object algorithm_installer(const training_kind& kind, nb::handle installation_args, nb::handle remote, nb::handle) {
    nb::object installer = VRT_G("algorithm_setup").attr("AlgorithmInstaller"_n);
    if (kind.zip_weights)
        return installer(installation_args, "remote"_a = remote, "retry"_a = true, "zip_weights"_a = true);
    return installer(installation_args, "remote"_a = remote, "retry"_a = true);
}

// The label format the algorithm's record gives is read once the algorithm
// is installed.
nb::object dataset_installer(const training_kind&, nb::handle installation_args, nb::handle remote,
                             nb::handle parallel_files_count) {
    nb::object record =
        VRT_G("algorithms_persistance").attr("get"_n)(vrt::getitem(installation_args, "algorithm_name"_n));
    vrt::setitem(installation_args, "label_format"_n, record.attr("label_format"_n));
    return VRT_G("dataset_setup")
        .attr("DatasetInstaller"_n)(installation_args, "remote"_a = remote, "retry"_a = true,
                                    "parallel_files_count"_a = parallel_files_count);
}

nb::object dataset_translator(const training_kind&, nb::handle installation_args, nb::handle remote, nb::handle) {
    return VRT_G("dataset_setup").attr("DatasetTranslator"_n)(installation_args, "remote"_a = remote, "retry"_a = true);
}

struct installation_stage {
    nb::object (*make)(const training_kind& kind, nb::handle installation_args, nb::handle remote,
                       nb::handle parallel_files_count);
    nb::handle method, flag;
};

// Everything from the started notice to the scheduled training.
task<void> training_kind::run_start(nb::object self, nb::object channel_name) const {
    co_await nb::getattr(self, notify_started)();
    if (asked_to_stop(*this, self)) co_return;

    using arg = session_arg;
    start_args read = read_start_args(
        self,
        {
            {"update_interval"_n, "update_interval"_n},
            {"parallel_files_count"_n, "download_parallel_files_count"_n},
            {"algorithm_name"_n, "algorithm"_n, "path_name"_n, arg::segment},
            {"version"_n, "algorithm"_n, "version_path_name"_n, arg::segment},
            {"dataset"_n, "dataset"_n, nb::handle(), arg::segment},
            {"dataset_id"_n, "dataset_id"_n, nb::handle(), arg::optional},
            {"classes"_n, "classes"_n, nb::handle(), arg::optional},
            {"experiment"_n, "experiment"_n},
            {"experiment_id"_n, "experiment_id"_n},
            {"weights"_n, "weights"_n, nb::handle(), arg::segment_or_none},
            {"setup"_n, "setup"_n},
            {"hyperparameters"_n, "hyperparameters"_n},
        },
        {"algorithm_name"_n, "version"_n, "project_id"_n, "dataset"_n, "dataset_id"_n, "classes"_n, "weights"_n});
    // The metrics loop pauses this long between two posts.
    nb::object update_interval = number_of(read["update_interval"_n], "update_interval");

    nb::object args = self.attr("session_args"_n);
    nb::dict hyperparameters;
    nb::dict kwargs;
    vrt::setitem(kwargs, "convert_to_tfjs"_n,
                 vrt::contains(args, "convert_to_tfjs"_n) ? vrt::getitem(args, "convert_to_tfjs"_n)
                                                          : nb::object(nb::bool_(false)));
    // Lists of {"key", "value"} maps, each value read before its key; a
    // later key replaces an earlier one.
    auto add_entries = [](nb::handle map, nb::handle entries) {
        for (nb::handle entry : entries) {
            nb::object v = vrt::getitem(entry, "value"_n);
            vrt::setitem(map, vrt::getitem(entry, "key"_n), v);
        }
    };
    add_entries(kwargs, read["setup"_n]);
    add_entries(hyperparameters, read["hyperparameters"_n]);

    nb::object client = VRT_G("Client")("remote"_a = true);
    self.attr("client"_n) = client;

    nb::dict installation_args = read.installation_args;
    vrt::setitem(installation_args, "field_path_name"_n, vrt::text("computer-vision"));
    vrt::setitem(installation_args, "subfield_path_name"_n, vrt::text(path_name));

    nb::dict remote = remote_for(self, channel_name);
    const installation_stage stages[] = {
        {&algorithm_installer, "install"_n, "installing"_n},
        {&dataset_installer, "install"_n, "installing"_n},
        {&dataset_translator, "translate"_n, "translating"_n},
    };
    for (const installation_stage& stage : stages) {
        nb::object worker = stage.make(*this, installation_args, remote, read["parallel_files_count"_n]);
        if (!co_await install_step(*this, self, worker, stage.method, stage.flag)) co_return;
    }

    self.attr("installing"_n) = false;
    self.attr("algorithm"_n) = client.attr("get"_n)(read["algorithm_name"_n], "version"_a = read["version"_n]);
    self.attr("running"_n) = true;
    if (asked_to_stop(*this, self)) co_return;
    co_await self.attr("session_started_callback"_n)(subfield(), ns(), "channel_name"_a = channel_name);
    self.attr("create_task"_n)(self.attr("start_training"_n)(read["dataset"_n], read["experiment_id"_n],
                                                             read["experiment"_n], hyperparameters, read["weights"_n],
                                                             kwargs, update_interval, channel_name));
}

task<void> training_kind::stopped(nb::object self, nb::object) const { co_await nb::getattr(self, notify_stopped)(); }

// ---------------------------------------------------------------- binding

// What the classes of every kind have.
template <const training_kind& Kind>
vrt::class_builder& def_common(vrt::class_builder& b, nb::handle empty) {
    return def_init<Kind>(b)
        .def_async("connected", &connected, nb::arg("self"))
        .def_async("stop", method<Kind, &stop>, nb::arg("self"), nb::arg("channel_name") = empty)
        .def_async("send_status", method<Kind, &send_status>, nb::arg("self"), nb::arg("status"),
                   nb::arg("channel_name") = empty)
        .def_async("send_download_progress", method<Kind, &send_download_progress>, nb::arg("self"), nb::arg("content"),
                   nb::arg("channel_name") = empty)
        .def_async("send_metrics_update", method<Kind, &send_metrics_update>, nb::arg("self"), nb::arg("content"),
                   nb::arg("channel_name") = empty)
        .def_async("post_metrics_update", method<Kind, &post_metrics_update>, nb::arg("self"), nb::arg("metrics"))
        .def("__notify_out_of_memory", method<Kind, &notify_out_of_memory>, nb::arg("self"), nb::arg("message"))
        .def_async("send_response", method<Kind, &send_response>, nb::arg("self"), nb::arg("response_type"),
                   nb::arg("content"), nb::arg("channel_name") = empty)
        .def_async("__notify_started", &notify_started, nb::arg("self"))
        .def_async("__notify_stopped", &notify_stopped, nb::arg("self"))
        .def_async("__notify_experiment_finished", &notify_experiment_finished, nb::arg("self"));
}

// The methods every training session ends with, and the class made.
template <training_kind& Kind>
void finish(vrt::class_builder& b, nb::handle empty) {
    b.def("get_prefixed_command", &get_prefixed_command, nb::arg("self"), nb::arg("command"))
        .def_async("start", method<Kind, &start>, nb::arg("self"), nb::arg("channel_name") = empty)
        .finish_in_module();
}

// A session that trains on a thread with a metrics loop.
template <training_kind& Kind>
void bind_threaded() {
    nb::str empty = vrt::text("");
    Kind.make_names();
    vrt::class_builder b(Kind.cls);
    def_common<Kind>(b, empty)
        .def_async("send_logger_metrics", &send_logger_metrics, nb::arg("self"))
        .def_async("handle_training_metrics", method<Kind, &handle_training_metrics>, nb::arg("self"),
                   nb::arg("update_interval"))
        .def("threaded_train", method<Kind, &threaded_train>, nb::arg("self"), nb::arg("dataset"),
             nb::arg("experiment"), nb::arg("hyperparameters"), nb::arg("weights"), nb::arg("kwargs"))
        .def_async("start_training", method<Kind, &start_training>, nb::arg("self"), nb::arg("dataset"),
                   nb::arg("experiment_id"), nb::arg("experiment"), nb::arg("hyperparameters"), nb::arg("weights"),
                   nb::arg("kwargs"), nb::arg("update_interval"), nb::arg("channel_name"));
    finish<Kind>(b, empty);
}

// The OCR session: it trains on the loop.
template <training_kind& Kind>
void bind_ocr() {
    nb::str empty = vrt::text("");
    Kind.make_names();
    vrt::class_builder b(Kind.cls);
    def_common<Kind>(b, empty)
        .def_async("train", method<Kind, &ocr_train>, nb::arg("self"), nb::arg("dataset"), nb::arg("experiment"),
                   nb::arg("hyperparameters"), nb::arg("weights"), nb::arg("kwargs"))
        .def_async("start_training", method<Kind, &ocr_start_training>, nb::arg("self"), nb::arg("dataset"),
                   nb::arg("experiment_id"), nb::arg("experiment"), nb::arg("hyperparameters"), nb::arg("weights"),
                   nb::arg("kwargs"), nb::arg("update_interval"), nb::arg("channel_name"));
    finish<Kind>(b, empty);
}

}  // namespace

void bind_training_sessions() {
    bind_threaded<OBJECT_DETECTION_TRAINING>();
    bind_threaded<POSE_ESTIMATION_TRAINING>();
    bind_ocr<OCR_TRAINING>();
}

}  // namespace vantu::sessions
