"""The types that the stubs of the extension modules give their functions.

scripts/stubs writes each stub from the built module: the parameters and
their defaults come from the build, the types from this table. The C++
functions take and return Python objects, so a type here is a promise about
what the function does: write one only where it always holds (a result that
is None or a record is `Record | None`, never `Record`), and leave a function
out where its result depends on its input or on what a neighbour gives.

TYPES[module][path] is a signature without defaults, `(name: type, ...) -> type`,
for the function `path` of the module (`name`, or `Class.name` for a method;
a private method as `__name`, as a class statement spells it). A parameter may
be left out or written without a type; each one written must be the
function's own, in its order and of its kind (`*args` as `*args`). A type names
builtins, the module's type variables (TYPE_VARIABLES) and everything else by
its full dotted name (`typing.Any`, `collections.abc.Callable`,
`vantu.__internal.data.persistance.models.Account`); the stub imports it.
scripts/stubs fails on an entry that names no function of the module, or a
parameter the function does not have.
"""

TYPE_VARIABLES = {
    "vantu.__internal.decorators": {"_P": "typing.ParamSpec", "_R": "typing.TypeVar"},
}

TYPES = {
    "vantu.__internal.connectors.machines": {
        "register": "(project_key: str, specifications: dict[str, typing.Any]) -> typing.Any",
        "unregister": "(machine_uuid: str, project_key: str) -> None",
        "get_all": "(project_key: str) -> typing.Any",
        "get": "(machine_uuid: str, project_key: str) -> typing.Any",
        "MachineClient.__init__": "(self, machine_uuid: str) -> None",
        "MachineClient.connect": "(self) -> None",
        "MachineClient.listen": "(self) -> None",
        # The session contract: what the agent awaits of each session.
        **{
            "%s.%s" % (cls, method): signature
            for cls in (
                "ObjectDetectionInferenceSession",
                "ObjectDetectionTrainingSession",
                "PoseEstimationTrainingSession",
                "OCRTrainingSession",
            )
            for method, signature in (
                ("start", "(self, channel_name: str) -> None"),
                ("stop", "(self, channel_name: str) -> None"),
                ("connected", "(self) -> None"),
            )
        },
        "ObjectDetectionInferenceSession.execute": "(self, command: str, args, channel_name: str) -> None",
    },
    "vantu.__internal.controllers.user.authentication": {
        "assert_able_to_login": "() -> None",
        "login": "(username: str, password: str) -> None",
        "save_token": "(username: str, token: str) -> None",
        "logout": "() -> None",
        "set_project": "(project_key: str) -> None",
    },
    "vantu.__internal.controllers.user.profile": {
        "get_and_save": "() -> types.ModuleType",
        "is_loaded": "() -> bool",
    },
    "vantu.__internal.data.algorithm.usage": {
        # None while the shelf cannot be opened.
        "get_shelve": "() -> shelve.Shelf[typing.Any] | None",
        "get_usage_from_shelve": "(algorithm) -> None",
    },
    "vantu.__internal.data.persistance.accounts": {
        "get": "(username: str | None) -> vantu.__internal.data.persistance.models.Account | None",
        "save": "(username: str, token: str, is_main: bool) -> None",
        "update": "(token: str, username: str | None, is_main: bool) -> None",
        "update_project": "(project_key: str) -> None",
        "remove": "(username: str | None) -> None",
        "at_least_one_exists": "() -> bool",
    },
    "vantu.__internal.data.persistance.algorithms": {
        "get": "(name: str) -> vantu.__internal.data.persistance.models.Algorithm | None",
        "save": "(name: str, field_name: str, subfield_name: str, label_format: str) -> None",
        "delete": "(name: str) -> None",
    },
    # A wrapper takes the parameters of what it wraps and gives its result;
    # under log_exceptions, None after an error it logged and did not raise.
    "vantu.__internal.decorators": {
        "log_exceptions": "(spacing: int, raise_: bool) -> collections.abc.Callable["
        "[collections.abc.Callable[_P, _R]], collections.abc.Callable[_P, _R | None]]",
        "authenticated": "(func: collections.abc.Callable[_P, _R]) -> collections.abc.Callable[_P, _R]",
        "setup_completed": "(func: collections.abc.Callable[_P, _R]) -> collections.abc.Callable[_P, _R]",
    },
    "vantu.__internal.utils.asserts": {
        "is_authenticated": "() -> None",
        "setup_completed": "() -> None",
    },
    "vantu.__internal.utils.docker.container": {
        "get_all": "() -> list[docker.models.containers.Container]",
        "get": "(image_id_or_name: str) -> docker.models.containers.Container",
        # {"id": ..., "name": ...} of each.
        "get_all_algorithms_running": "() -> list[dict[str, str]]",
        "kill_algorithm": "(algorithm_id: str) -> None",
        "kill_all_algorithms": "() -> None",
        # What the engine's run gave (a container when detached), and whether
        # the runtime asked for was used.
        "run_algorithm": "(algorithm_name: str, ports, runtime, volumes, detach: bool) -> tuple[typing.Any, bool]",
    },
    "vantu.__internal.utils.docker.image": {
        "exists": "(image_name: str) -> bool",
        "load": "(image_path: str) -> None",
        "get_all_installed": "() -> list[docker.models.images.Image]",
        "get_all_algorithms_installed": "() -> list[str]",
        "get": "(image_name: str) -> docker.models.images.Image",
        "get_name": "(image: docker.models.images.Image) -> str",
        "is_an_algorithm": "(image_name: str) -> bool",
        "get_algorithm_name": "(image_name: str) -> str",
        "remove_algorithm": "(algorithm_name: str) -> None",
    },
    "vantu.__internal.utils.io.operations": {
        "create_folder_if_it_doesnt_exist": "(path: str) -> None",
        "create_folders_if_they_dont_exist": "(paths: collections.abc.Iterable[str]) -> None",
        "copy_folder": "(source: str, destination: str) -> None",
        "copy_file": "(source: str, destination: str) -> None",
        "rename_file": "(path: str, new_path: str) -> None",
        "rename_folder": "(path: str, new_path: str) -> None",
        "remove_file": "(path: str) -> None",
        "remove_files": "(paths: collections.abc.Iterable[str]) -> None",
        "remove_folder": "(path: str) -> None",
        "remove_folder_if_it_exists": "(path: str) -> None",
        "save_json_to_new_file": "(path: str, data) -> None",
        "get_json_data_from_file": "(path: str) -> typing.Any",
        "get_data_from_yaml_file": "(path: str) -> typing.Any",
        "save_data_to_yaml_file": "(path: str, data) -> None",
        "save_to_txt_file": "(path: str, data: str) -> None",
        "open_shelve": "(path: str) -> shelve.Shelf[typing.Any]",
        # None for a type_ other than "text" and "password".
        "get_console_input": "(label, type_: str) -> str | None",
        "read_file_in_chunks": "(file_object, chunk_size: int) -> collections.abc.Iterator[typing.Any]",
        "zip_folder": "(source: str) -> str",
        "unzip_file": "(source: str, destination: str) -> None",
        "move_files_to_folder": "(files: collections.abc.Iterable[str], folder: str) -> None",
        "copy_files_to_folder": "(files: collections.abc.Iterable[str], folder: str) -> None",
    },
    "vantu.__internal.utils.system": {
        "is_inside_google_colab": "() -> bool",
        "chown": "(path: str, user, group, recursive: bool) -> None",
        "get_os_name": "() -> str",
        "get_os_user_name": "() -> str",
        "get_os_information": "() -> dict[str, typing.Any]",
        "get_cpu_information": "() -> dict[str, typing.Any]",
        "get_gpu_information": "() -> dict[str, typing.Any]",
        "get_memory_information": "() -> dict[str, typing.Any]",
        "get_boot_information": "() -> dict[str, typing.Any]",
        "get_all_information": "() -> dict[str, typing.Any]",
        "program_exists": "(program_name: str) -> bool",
        # None while the lookup fails.
        "get_public_ip": "() -> str | None",
        "get_private_ip": "() -> str",
        "pip_install": "(packages: str) -> None",
        "run_commands": "(commands: collections.abc.Iterable[str]) -> None",
        "run_command": "(command: str) -> subprocess.CompletedProcess[bytes]",
        "is_inside_gcloud_vm": "() -> bool",
        "delete_gcloud_vm": "() -> None",
        "is_64bits": "() -> bool",
        "get_linux_distribution_info": "() -> tuple[str, str]",
        "hide_folder": "(path: str) -> None",
        "join_paths": "(*paths: str) -> str",
        "create_file_symlink": "(source: str, destination: str) -> None",
        "create_folder_symlink": "(source: str, destination: str) -> None",
        "delete_file": "(path: str) -> None",
        "get_home_path": "() -> str",
        "get_absolute_path": "(relative_path: str) -> str",
        "run_executable_file": "(path: str, priviliged: bool) -> None",
        "get_free_tcp_port": "() -> int",
        "is_inside_container": "() -> bool",
        "is_using_raw_code": "() -> bool",
        "set_using_raw_code": "(value: bool) -> None",
        "get_filename_from_url": "(url: str) -> str",
        "get_machine_specifications": "() -> dict[str, typing.Any]",
        # (standard output, standard error) of the installer.
        "install_packages": "(requirements_path: str) -> tuple[bytes, bytes]",
        "install_package_list": "(packages: collections.abc.Iterable[str]) -> tuple[bytes, bytes]",
        "uninstall_packages": "(requirements_path: str) -> None",
        "load_code_path": "(code_path: str) -> None",
        "unload_code_path": "(code_path: str) -> None",
        "import_class": "(module: str, class_name: str) -> typing.Any",
    },
    "vantu.__internal.utils.websocket": {
        "AsyncWebsocketClient.__init__": "(self, uri: str, with_auth: bool) -> None",
        "AsyncWebsocketClient.__get_query_string": "(self) -> str",
        "AsyncWebsocketClient.add_connected_callback": "(self, connected_callback) -> None",
        "AsyncWebsocketClient.connect": "(self) -> None",
        "AsyncWebsocketClient.on_disconnect": "(self) -> None",
        "AsyncWebsocketClient.send_json": "(self, content) -> None",
        "AsyncWebsocketClient.recieve": "(self) -> None",
        "AsyncWebsocketClient.decode_json": "(self, text_data: str | bytes) -> typing.Any",
        "AsyncWebsocketClient.encode_json": "(self, content) -> str",
    },
    "vantu.computer_vision.object_detection.tasks": {
        "deploy": "(algorithm_instance) -> None",
    },
    "vantu.computer_vision.ocr": {
        "on_same_line": "(box_one, box_two) -> bool",
        "Large.to_gpu": "(self) -> None",
        "Large.to_mps": "(self) -> None",
        "load": "(size: str, model_type: str | None, accuracy: str | None)"
        " -> vantu.computer_vision.ocr.Small | vantu.computer_vision.ocr.Medium | vantu.computer_vision.ocr.Large",
        "OCRAPI.set_version": "(self, version: str, check_existance: bool) -> None",
        "OCRAPI.get_weights_path": "(self, weights: str) -> str",
        "OCRAPI.get_dataset_path": "(self, dataset: str, label_format: str) -> str",
        "OCRAPI.get_training_path": "(self, dataset: str) -> str",
        "OCRAPI.get_code_path": "(self) -> str",
    },
    "vantu.computer_vision.pose_estimation.algorithm": {
        "ObjectDetectionAlgorithm.load_weights": "(self, weights: str, tag: str, device: str) -> None",
        "ObjectDetectionAlgorithm.to_cpu": "(self) -> None",
        "ObjectDetectionAlgorithm.to_gpu": "(self) -> None",
        "ObjectDetectionAlgorithm.unload": "(self) -> None",
        "ObjectDetectionAlgorithm.set": "(self, **inference_config) -> None",
    },
}
