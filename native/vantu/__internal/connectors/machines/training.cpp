// The training sessions: object detection, pose estimation and OCR. One
// implementation, bound once per kind; the kinds differ in their subfield,
// their folder name, the OCR installer's zipped weights and the trainer.
//
// A session lives on the agent's event loop, except the training thread of
// raw-code training, which writes `training` and `training_error` (single
// attribute stores, atomic under the interpreter lock) and appends to the
// training logger's buffer, which the metrics loop takes under the
// logger's own lock. Releasing the algorithm and the client goes through
// `release` (sessions.cpp), which either side may call, any number of times.
#include "sessions.hpp"

#include <vantu/platform.hpp>

namespace nb = nanobind;
using namespace nb::literals;
using vrt::task;

namespace vantu::sessions {

namespace {

struct kind {
    const char* cls;
    const char* subfield;   // its protocol name
    const char* path_name;  // its folder under the field's folder
    bool ocr;               // trains inline on the loop, its logger posts itself
};

constexpr kind KINDS[] = {
    {"ObjectDetectionTrainingSession", "OBJECT_DETECTION", "object-detection", false},
    {"PoseEstimationTrainingSession", "POSE_ESTIMATION", "pose-estimation", false},
    {"OCRTrainingSession", "OCR", "ocr", true},
};

// What a training failure's text says when the GPU ran out of memory.
constexpr const char* OUT_OF_MEMORY_MARKERS[] = {"out of memory", "CUDNN_STATUS_NOT_SUPPORTED",
                                                 "CUDNN_STATUS_NOT_INITIALIZED"};

nb::object log() { return VRT_G("log"); }
nb::object system() { return VRT_G("system"); }

bool out_of_memory(nb::handle text) {
    for (const char* marker : OUT_OF_MEMORY_MARKERS)
        if (vrt::contains(text, vrt::text(marker))) return true;
    return false;
}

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

template <int K>
struct training {
    static constexpr const kind& KIND = KINDS[K];

    static nb::object subfield() { return vantu::service::constant(vrt::text(KIND.subfield)); }
    static nb::object ns() { return vantu::service::constant("TRAINING_SESSION"_n); }
    static nb::object member(nb::handle self, const char* name) { return private_attr(self, KIND.cls, name); }
    static bool stopped(nb::handle self) { return stop_requested(self, KIND.cls); }
    static nb::object experiment_id(nb::handle self) {
        return vrt::getitem(self.attr("session_args"_n), "experiment_id"_n);
    }

    // ------------------------------------------------------------ state

    static void state(nb::handle self) {
        self.attr("tasks"_n) = nb::list();
        self.attr("metrics"_n) = nb::list();
        self.attr("installing"_n) = false;
        self.attr("running"_n) = false;
        self.attr("status"_n) = nb::none();
        self.attr("training"_n) = false;
        self.attr("training_error"_n) = false;
        self.attr("command_prefix"_n) = vrt::text(vantu::service::TRAINING_COMMAND_PREFIX);
        init_private_state(self, KIND.cls);
    }

    static task<void> connected(nb::object) { co_return; }

    // ------------------------------------------------------------ messages

    static task<void> send_status(nb::object self, nb::object status, nb::object channel_name) {
        self.attr("status"_n) = status;
        nb::object experiment = experiment_id(self);
        co_await self.attr("session_send_status"_n)(subfield(), ns(), self.attr("get_prefixed_command"_n)(status),
                                                    "experiment_id"_a = experiment, "channel_name"_a = channel_name);
    }

    static task<void> send_download_progress(nb::object self, nb::object content, nb::object channel_name) {
        nb::object experiment = experiment_id(self);
        co_await self.attr("session_send_download_progress"_n)(
            subfield(), ns(), content, "experiment_id"_a = experiment, "channel_name"_a = channel_name);
    }

    static task<void> send_metrics_update(nb::object self, nb::object content, nb::object channel_name) {
        nb::object experiment = experiment_id(self);
        co_await self.attr("session_send_metrics_update"_n)(subfield(), ns(), content, "experiment_id"_a = experiment,
                                                            "channel_name"_a = channel_name);
    }

    static task<void> send_response(nb::object self, nb::object response_type, nb::object content,
                                    nb::object channel_name) {
        co_await self.attr("session_send_response"_n)(
            subfield(), ns(), self.attr("get_prefixed_command"_n)(response_type), content, channel_name);
    }

    // ------------------------------------------------------------ notices

    static nb::object experiment_url(nb::handle self, const char* suffix) {
        nb::object experiment = experiment_id(self);
        nb::object project_id = self.attr("project_id"_n), key = self.attr("key"_n);
        return vantu::service::api_url(
            {"/projects/", project_id, "/training/sessions/", key, "/experiments/", experiment, suffix});
    }

    static nb::object notice_body(nb::handle self, const char* type, nb::handle content) {
        nb::object experiment = experiment_id(self);
        nb::object prefixed = self.attr("get_prefixed_command"_n)(vantu::service::constant(vrt::text(type)));
        return vantu::service::experiment_notice(subfield(), ns(), prefixed, content, experiment);
    }

    static task<void> notify_started(nb::object self) {
        vantu::service::request(experiment_url(self, "/started/"), "post");
        co_return;
    }

    static task<void> notify_stopped(nb::object self) {
        vantu::service::request(experiment_url(self, "/stopped/"), "post");
        co_return;
    }

    static task<void> notify_experiment_finished(nb::object self) {
        auto [status_code, data] = vrt::unpack<2>(vantu::service::request(experiment_url(self, "/finished/"), "post"));
        if (vantu::service::succeeded(status_code) && vrt::truthy(system().attr("is_inside_gcloud_vm"_n)()))
            log().attr("dated"_n)(vrt::text("notified that experiment finished successfully"));
        co_return;
    }

    // Plain: the training thread calls it.
    static void notify_out_of_memory(nb::object self, nb::object message) {
        nb::object body = notice_body(self, "OUT_OF_MEMORY", message);
        vantu::service::request(experiment_url(self, "/memory/out/"), "post", body);
    }

    static task<void> post_metrics_update(nb::object self, nb::object metrics) {
        nb::object body = notice_body(self, "METRICS_UPDATE", metrics);
        vantu::service::request(experiment_url(self, "/metrics/update/"), "post", body);
        co_return;
    }

    // ------------------------------------------------------------ training

    // A failed training (or a failed clean-up after it): logged; on an
    // out-of-memory failure the notice goes out and the algorithm and its
    // client are let go. Every step is tried; none of them raises.
    static void training_failed(nb::handle self, nb::handle error) {
        nb::object text = vrt::str(error);
        log().attr("error"_n)(text);
        if (!out_of_memory(text)) return;
        auto logged = [](const vrt::outcome& step) {
            if (step.failed()) log().attr("error"_n)(vrt::str(step.error));
        };
        logged(vrt::try_call([&] { member(self, "__notify_out_of_memory")(text); }));
        logged(vrt::try_call([&] {
            nb::object logger = vrt::find_attr(self.attr("algorithm"_n), "logger");
            if (logger.is_valid() && !logger.is_none()) logger.attr("close"_n)();
        }));
        nb::object released = release(self, KIND.cls);
        if (released.is_valid()) log().attr("error"_n)(vrt::str(released));
    }

    // The end of a training: the algorithm and its client are let go (the
    // session object outlives it, registered with the link), the agent is
    // told the session stopped, the platform that the experiment finished
    // (only when it did), and a cloud VM that ran it is deleted, even when
    // the platform did not take the notice: the VM is billed while it runs.
    static task<void> end_training(nb::object self, bool failed) {
        nb::object released = release(self, KIND.cls);
        if (released.is_valid()) log().attr("error"_n)(vrt::str(released));
        co_await self.attr("session_stopped_callback"_n)(subfield(), ns());
        if (!failed && !vrt::truthy(self.attr("training_error"_n))) {
            vrt::outcome noticed = co_await vrt::try_await(member(self, "__notify_experiment_finished")());
            if (noticed.failed()) log().attr("dated_error"_n)(noticed.error);
        }
        if (vrt::truthy(system().attr("is_inside_gcloud_vm"_n)())) system().attr("delete_gcloud_vm"_n)();
    }

    // The body of the training thread. Whatever happens, it ends with
    // `training` false (success) or `training_error` true, so that the
    // metrics loop always ends.
    static void threaded_train(nb::object self, nb::object dataset, nb::object experiment, nb::object hyperparameters,
                               nb::object weights, nb::object kwargs) {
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
            vrt::outcome handled = vrt::try_call([&] { training_failed(self, trained.error); });
            if (handled.failed()) vrt::try_call([&] { log().attr("error"_n)(vrt::str(handled.error)); });
        } catch (...) {
            self.attr("training_error"_n) = true;
            throw;
        }
        self.attr("training_error"_n) = true;
    }

    // Raw code: the thread trains, the metrics loop relays what it reports.
    static void start_threaded(nb::handle self, nb::handle dataset, nb::handle experiment_id_, nb::handle experiment,
                               nb::handle hyperparameters, nb::handle weights, nb::handle kwargs,
                               nb::handle update_interval, bool& loop_scheduled) {
        nb::object algorithm = self.attr("algorithm"_n);
        vrt::setitem(kwargs, "code_path"_n, algorithm.attr("get_code_path"_n)());
        nb::object token = VRT_G("user_auth").attr("get_authorization_token"_n)();
        nb::object logger = VRT_G("ObjectDetectionLogger")(self.attr("create_task"_n), token, self.attr("project_id"_n),
                                                           self.attr("key"_n), experiment_id_,
                                                           "upload_tfjs"_a = vrt::getitem(kwargs, "convert_to_tfjs"_n));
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

    static task<void> start_training(nb::object self, nb::object dataset, nb::object experiment_id_,
                                     nb::object experiment, nb::object hyperparameters, nb::object weights,
                                     nb::object kwargs, nb::object update_interval, nb::object) {
        // A stop between the start and this task: nothing to train.
        if (!vrt::truthy(self.attr("running"_n)) || stopped(self)) co_return;
        bool loop_scheduled = false;
        nb::object metrics;
        nb::object failure;
        try {
            if (vrt::truthy(system().attr("is_using_raw_code"_n)())) {
                start_threaded(self, dataset, experiment_id_, experiment, hyperparameters, weights, kwargs,
                               update_interval, loop_scheduled);
                co_return;
            }
            nb::object epochs = vrt::getitem(kwargs, "epochs"_n);
            nb::object batch_size = vrt::getitem(kwargs, "batch_size"_n);
            nb::object device = vrt::getitem(kwargs, "device"_n);
            nb::object sequence =
                self.attr("algorithm"_n)
                    .attr("train"_n)(dataset, experiment, hyperparameters, weights, "epochs"_a = epochs,
                                     "batch_size"_a = batch_size, "device"_a = device);
            metrics = vrt::builtin("iter")(sequence);
            nb::object end = vrt::builtin("object")();
            for (;;) {
                nb::object entry = vrt::builtin("next")(metrics, end);
                if (entry.is(end)) break;
                if (vrt::contains(entry, vrt::text("summary"))) {
                    vrt::print(vrt::getitem(entry, "summary"_n));
                    vrt::delitem(entry, vrt::text("summary"));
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
            log().attr("error"_n)(vrt::str(failure));
            self.attr("training_error"_n) = true;
            co_return;
        }
        if (failure.is_valid()) training_failed(self, failure);
        co_await end_training(self, failure.is_valid());
    }

    static task<void> send_logger_metrics(nb::object self) {
        nb::object batch = take_buffer(self.attr("algorithm"_n).attr("logger"_n));
        if (!batch.is_valid()) co_return;
        for (nb::handle entry : batch)
            if (vrt::contains(entry, vrt::text("summary"))) vrt::delitem(entry, vrt::text("summary"));
        // A batch the platform did not take is dropped: the next one goes on.
        vrt::outcome posted = co_await vrt::try_await(self.attr("post_metrics_update"_n)(batch));
        if (posted.failed()) log().attr("dated_error"_n)(posted.error);
    }

    static task<void> handle_training_metrics(nb::object self, nb::object update_interval) {
        while (vrt::truthy(self.attr("running"_n)) && vrt::truthy(self.attr("training"_n)) &&
               !vrt::truthy(self.attr("training_error"_n))) {
            co_await self.attr("send_logger_metrics"_n)();
            if (!vrt::truthy(self.attr("training_error"_n))) co_await VRT_G("asyncio").attr("sleep"_n)(update_interval);
        }
        co_await self.attr("send_logger_metrics"_n)();
        co_await end_training(self, false);
    }

    // ------------------------------------------------------------ OCR training

    static task<void> ocr_start_training(nb::object self, nb::object dataset, nb::object experiment_id_,
                                         nb::object experiment, nb::object hyperparameters, nb::object weights,
                                         nb::object kwargs, nb::object update_interval, nb::object) {
        if (!vrt::truthy(self.attr("running"_n)) || stopped(self)) co_return;
        vrt::outcome begun = vrt::try_call([&] {
            nb::object algorithm = self.attr("algorithm"_n);
            vrt::setitem(kwargs, "code_path"_n, algorithm.attr("get_code_path"_n)());
            nb::object token = VRT_G("user_auth").attr("get_authorization_token"_n)();
            nb::object logger = VRT_G("OCRLogger")(
                self.attr("run_until_complete"_n), self.attr("post_metrics_update"_n), token, self.attr("project_id"_n),
                self.attr("key"_n), experiment_id_, "update_interval"_a = update_interval);
            algorithm.attr("set_logger"_n)(logger);
            self.attr("create_task"_n)(self.attr("train"_n)(dataset, experiment, hyperparameters, weights, kwargs));
        });
        if (begun.ok()) co_return;
        training_failed(self, begun.error);
        co_await end_training(self, true);
    }

    // Trains on the loop itself, holding it; the logger posts through the
    // loop's re-entrant run_until_complete meanwhile.
    static task<void> train(nb::object self, nb::object dataset, nb::object experiment, nb::object hyperparameters,
                            nb::object weights, nb::object kwargs) {
        if (!vrt::truthy(self.attr("running"_n)) || stopped(self)) co_return;
        vrt::outcome trained = vrt::try_call([&] {
            nb::object algorithm = self.attr("algorithm"_n);
            algorithm.attr("train"_n)(dataset, experiment, hyperparameters, weights, kwargs);
            algorithm.attr("logger"_n).attr("close"_n)();
        });
        if (trained.failed()) training_failed(self, trained.error);
        vrt::outcome ended = co_await vrt::try_await(end_training(self, trained.failed()));
        if (ended.failed()) training_failed(self, ended.error);
    }

    // ------------------------------------------------------------ start

    // The installation steps, in order: each makes its worker from the
    // installation arguments, then runs its coroutine `method` while the
    // worker reports itself busy by `flag`.
    struct installation_stage {
        nb::object (*make)(nb::handle installation_args, nb::handle remote, nb::handle parallel_files_count);
        const char *method, *flag;
    };

    static nb::object algorithm_installer(nb::handle installation_args, nb::handle remote, nb::handle) {
        nb::object installer = VRT_G("algorithm_setup").attr("AlgorithmInstaller"_n);
        if (KIND.ocr)
            return installer(installation_args, "remote"_a = remote, "retry"_a = true, "zip_weights"_a = true);
        return installer(installation_args, "remote"_a = remote, "retry"_a = true);
    }

    // The label format the algorithm's record gives is read once the
    // algorithm is installed.
    static nb::object dataset_installer(nb::handle installation_args, nb::handle remote,
                                        nb::handle parallel_files_count) {
        nb::object record =
            VRT_G("algorithms_persistance").attr("get"_n)(vrt::getitem(installation_args, "algorithm_name"_n));
        vrt::setitem(installation_args, "label_format"_n, record.attr("label_format"_n));
        return VRT_G("dataset_setup")
            .attr("DatasetInstaller"_n)(installation_args, "remote"_a = remote, "retry"_a = true,
                                        "parallel_files_count"_a = parallel_files_count);
    }

    static nb::object dataset_translator(nb::handle installation_args, nb::handle remote, nb::handle) {
        return VRT_G("dataset_setup")
            .attr("DatasetTranslator"_n)(installation_args, "remote"_a = remote, "retry"_a = true);
    }

    static constexpr installation_stage INSTALL_STEPS[] = {
        {&algorithm_installer, "install", "installing"},
        {&dataset_installer, "install", "installing"},
        {&dataset_translator, "translate", "translating"},
    };

    // Everything from the started notice to the scheduled training. Returns
    // early after a stop, leaving the installation step that still runs as
    // the session's step at work.
    static task<void> run_start(nb::object self, nb::object channel_name) {
        co_await member(self, "__notify_started")();
        if (stopped(self)) co_return;

        using arg = session_arg;
        start_args read =
            read_start_args(self,
                            {
                                {"update_interval", "update_interval"},
                                {"parallel_files_count", "download_parallel_files_count"},
                                {"algorithm_name", "algorithm", "path_name", arg::segment},
                                {"version", "algorithm", "version_path_name", arg::segment},
                                {"dataset", "dataset", nullptr, arg::segment},
                                {"dataset_id", "dataset_id", nullptr, arg::optional},
                                {"classes", "classes", nullptr, arg::optional},
                                {"experiment", "experiment"},
                                {"experiment_id", "experiment_id"},
                                {"weights", "weights", nullptr, arg::segment_or_none},
                                {"setup", "setup"},
                                {"hyperparameters", "hyperparameters"},
                            },
                            {"algorithm_name", "version", "project_id", "dataset", "dataset_id", "classes", "weights"});
        auto value = [&read](const char* name) { return vrt::getitem(read.values, vrt::text(name)); };
        // The metrics loop pauses this long between two posts.
        nb::object update_interval = number_of(value("update_interval"), "update_interval");

        nb::object args = self.attr("session_args"_n);
        nb::dict hyperparameters;
        nb::dict kwargs;
        vrt::setitem(kwargs, "convert_to_tfjs"_n,
                     vrt::contains(args, vrt::text("convert_to_tfjs")) ? vrt::getitem(args, "convert_to_tfjs"_n)
                                                                       : nb::object(nb::bool_(false)));
        // Lists of {"key", "value"} maps, each value read before its key; a
        // later key replaces an earlier one.
        auto add_entries = [](nb::handle map, nb::handle entries) {
            for (nb::handle entry : entries) {
                nb::object v = vrt::getitem(entry, "value"_n);
                vrt::setitem(map, vrt::getitem(entry, "key"_n), v);
            }
        };
        add_entries(kwargs, value("setup"));
        add_entries(hyperparameters, value("hyperparameters"));

        nb::object client = VRT_G("Client")("remote"_a = true);
        self.attr("client"_n) = client;

        nb::dict installation_args = read.installation_args;
        vrt::setitem(installation_args, "field_path_name"_n, vrt::text("computer-vision"));
        vrt::setitem(installation_args, "subfield_path_name"_n, vrt::text(KIND.path_name));

        nb::dict remote = remote_for(self, channel_name);
        for (const installation_stage& step : INSTALL_STEPS) {
            nb::object worker = step.make(installation_args, remote, value("parallel_files_count"));
            if (!co_await install_step(self, KIND.cls, worker, step.method, step.flag)) co_return;
        }

        self.attr("installing"_n) = false;
        self.attr("algorithm"_n) = client.attr("get"_n)(value("algorithm_name"), "version"_a = value("version"));
        self.attr("running"_n) = true;
        if (stopped(self)) co_return;
        co_await self.attr("session_started_callback"_n)(subfield(), ns(), "channel_name"_a = channel_name);
        self.attr("create_task"_n)(self.attr("start_training"_n)(value("dataset"), value("experiment_id"),
                                                                 value("experiment"), hyperparameters, value("weights"),
                                                                 kwargs, update_interval, channel_name));
    }

    // A start that ends early (stopped or failed) leaves nothing behind: the
    // step at work is cancelled, the algorithm and client are let go.
    static task<void> abandon(nb::object self) {
        nb::object cancelled = co_await cancel_worker(self, KIND.cls);
        if (cancelled.is_valid()) log().attr("dated_error"_n)(cancelled);
        nb::object released = release(self, KIND.cls);
        if (released.is_valid()) log().attr("dated_error"_n)(released);
        self.attr("installing"_n) = false;
        self.attr("running"_n) = false;
    }

    static task<void> start(nb::object self, nb::object channel_name) {
        if (stopped(self)) co_return;  // stopped before it began
        vrt::outcome ran = co_await vrt::try_await(run_start(self, channel_name));
        if (ran.ok()) {
            // A stop reports by itself; the session only winds down.
            if (stopped(self)) co_await abandon(self);
            co_return;
        }
        log().attr("dated_error"_n)(ran.error);
        co_await abandon(self);
        co_await self.attr("send_error"_n)(vrt::str(ran.error), channel_name);
        // The agent takes the next START; a stop has told it already.
        if (!stopped(self)) co_await self.attr("session_stopped_callback"_n)(subfield(), ns(), channel_name);
    }

    // ------------------------------------------------------------ stop

    static task<void> stop(nb::object self, nb::object channel_name) {
        set_private(self, KIND.cls, "__stop_requested", nb::bool_(true));
        if (vrt::truthy(self.attr("installing"_n))) self.attr("installing"_n) = false;
        nb::object error = co_await cancel_worker(self, KIND.cls);
        nb::object released = release(self, KIND.cls);
        if (!error.is_valid()) error = released;
        self.attr("running"_n) = false;
        vrt::outcome reported =
            co_await vrt::try_await(self.attr("session_stopped_callback"_n)(subfield(), ns(), channel_name));
        vrt::outcome noticed = co_await vrt::try_await(member(self, "__notify_stopped")());
        if (!error.is_valid()) error = reported.failed() ? reported.error : noticed.error;
        if (error.is_valid()) vrt::raise_object(error);
    }

    // ------------------------------------------------------------ binding

    static void bind() {
        nb::str empty = vrt::text("");
        vrt::class_builder b(KIND.cls);
        def_init<&state>(b)
            .def_async("connected", &connected, nb::arg("self"))
            .def_async("stop", &stop, nb::arg("self"), nb::arg("channel_name") = empty)
            .def_async("send_status", &send_status, nb::arg("self"), nb::arg("status"), nb::arg("channel_name") = empty)
            .def_async("send_download_progress", &send_download_progress, nb::arg("self"), nb::arg("content"),
                       nb::arg("channel_name") = empty)
            .def_async("send_metrics_update", &send_metrics_update, nb::arg("self"), nb::arg("content"),
                       nb::arg("channel_name") = empty)
            .def_async("post_metrics_update", &post_metrics_update, nb::arg("self"), nb::arg("metrics"))
            .def("__notify_out_of_memory", &notify_out_of_memory, nb::arg("self"), nb::arg("message"))
            .def_async("send_response", &send_response, nb::arg("self"), nb::arg("response_type"), nb::arg("content"),
                       nb::arg("channel_name") = empty)
            .def_async("__notify_started", &notify_started, nb::arg("self"))
            .def_async("__notify_stopped", &notify_stopped, nb::arg("self"))
            .def_async("__notify_experiment_finished", &notify_experiment_finished, nb::arg("self"));
        if (KIND.ocr) {
            b.def_async("train", &train, nb::arg("self"), nb::arg("dataset"), nb::arg("experiment"),
                        nb::arg("hyperparameters"), nb::arg("weights"), nb::arg("kwargs"))
                .def_async("start_training", &ocr_start_training, nb::arg("self"), nb::arg("dataset"),
                           nb::arg("experiment_id"), nb::arg("experiment"), nb::arg("hyperparameters"),
                           nb::arg("weights"), nb::arg("kwargs"), nb::arg("update_interval"), nb::arg("channel_name"));
        } else {
            b.def_async("send_logger_metrics", &send_logger_metrics, nb::arg("self"))
                .def_async("handle_training_metrics", &handle_training_metrics, nb::arg("self"),
                           nb::arg("update_interval"))
                .def("threaded_train", &threaded_train, nb::arg("self"), nb::arg("dataset"), nb::arg("experiment"),
                     nb::arg("hyperparameters"), nb::arg("weights"), nb::arg("kwargs"))
                .def_async("start_training", &start_training, nb::arg("self"), nb::arg("dataset"),
                           nb::arg("experiment_id"), nb::arg("experiment"), nb::arg("hyperparameters"),
                           nb::arg("weights"), nb::arg("kwargs"), nb::arg("update_interval"), nb::arg("channel_name"));
        }
        b.def("get_prefixed_command", &get_prefixed_command, nb::arg("self"), nb::arg("command"))
            .def_async("start", &start, nb::arg("self"), nb::arg("channel_name") = empty)
            .finish_in_module();
    }
};

}  // namespace

void bind_training_sessions() {
    training<0>::bind();
    training<1>::bind();
    training<2>::bind();
}

}  // namespace vantu::sessions
