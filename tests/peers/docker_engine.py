"""A Docker Engine of the tests' own.

`DockerEngine` starts dockerd with its own data and exec folders, socket,
pid file and bridge interface (made here with `ip link`), all under one
temporary folder, and stops it by its pid (`halt` and `restart` stop it and
start it again on the same data); it never talks to a daemon of the machine.
Nothing is pulled from a registry: images are made with `docker import` of a
tiny root file system holding a static busybox, whose command serves /www
over HTTP on port 8080 and exits on SIGTERM.

Besides the default runtime the engine knows two that fail at start, for the
launch fallback: "broken" fails at once; "held" waits until `release_held`
is called, then fails.
"""

import io
import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import tarfile
import tempfile
import time

# PID 1 ignores a signal it has no handler for: the trap makes `stop()` quick.
COMMAND = "trap 'exit 0' TERM; httpd -p 8080 -h /www; sleep 1000000 & wait"
TOOLS = ("sh", "sleep", "httpd", "cat")


def missing_tools():
    """What this machine lacks to run the engine, as a reason to skip, or None."""
    if os.geteuid() != 0:
        return "the Docker Engine needs root"
    for program in ("dockerd", "docker", "ip", "busybox"):
        if shutil.which(program) is None:
            return "%s is not installed" % program
    if not is_static(shutil.which("busybox")):
        return "busybox is not statically linked (install busybox-static)"
    return None


def is_static(path):
    """True when an ELF executable has no program interpreter."""
    with open(path, "rb") as f:
        header = f.read(64)
        if header[:4] != b"\x7fELF" or header[4] != 2:
            return False
        phoff = int.from_bytes(header[32:40], "little")
        size, count = int.from_bytes(header[54:56], "little"), int.from_bytes(header[56:58], "little")
        f.seek(phoff)
        table = f.read(size * count)
    return all(int.from_bytes(table[i * size : i * size + 4], "little") != 3 for i in range(count))


class DockerEngine:
    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="vantu-engine-")
        self.socket = os.path.join(self.folder, "docker.sock")
        self.host = "unix://" + self.socket
        self.bridge = "vt" + secrets.token_hex(5)
        self.process = None
        self.log_path = os.path.join(self.folder, "dockerd.log")
        self._held = os.path.join(self.folder, "held.fifo")
        self._made = 0
        # The clients' environment: this engine only, no settings of the user's.
        self.environment = dict(os.environ, DOCKER_HOST=self.host, DOCKER_CONFIG=os.path.join(self.folder, "cli"))
        for name in ("DOCKER_CONTEXT", "DOCKER_TLS_VERIFY", "DOCKER_CERT_PATH"):
            self.environment.pop(name, None)

    # ------------------------------------------------------------ life

    def start(self, timeout=60):
        runtimes = {"broken": 'echo "no such device" >&2\nexit 1\n'}
        runtimes["held"] = 'case " $* " in *" create "*) : > "%s.started"; read line < "%s" ;; esac\nexit 1\n' % (
            self._held,
            self._held,
        )
        options = []
        for name, body in runtimes.items():
            path = os.path.join(self.folder, name + "-runtime")
            with open(path, "w") as f:
                f.write("#!/bin/sh\n" + body)
            os.chmod(path, 0o755)
            options.append("--add-runtime=%s=%s" % (name, path))
        config = os.path.join(self.folder, "daemon.json")
        with open(config, "w") as f:
            json.dump({}, f)
        subprocess.run(["ip", "link", "add", self.bridge, "type", "bridge"], check=True)
        subprocess.run(["ip", "link", "set", self.bridge, "up"], check=True)
        self._argv = [
            "dockerd",
            "--config-file=" + config,
            "--data-root=" + os.path.join(self.folder, "data"),
            "--exec-root=" + os.path.join(self.folder, "exec"),
            "--host=" + self.host,
            "--pidfile=" + os.path.join(self.folder, "dockerd.pid"),
            # No change to the machine's firewall, forwarding or default bridge.
            "--iptables=false",
            "--ip-forward=false",
            "--ip-masq=false",
            "--bridge=" + self.bridge,
            *options,
        ]
        self._run_daemon(timeout)
        with open(os.path.realpath(shutil.which("busybox")), "rb") as f:
            self._busybox = f.read()
        return self

    def _run_daemon(self, timeout):
        # A pull that a test sets off by mistake goes to a proxy that is not
        # there, and fails at once: nothing leaves the machine.
        environment = dict(os.environ, HTTP_PROXY="http://127.0.0.1:9", HTTPS_PROXY="http://127.0.0.1:9")
        for name in ("NO_PROXY", "no_proxy", "http_proxy", "https_proxy"):
            environment.pop(name, None)
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen(
                self._argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=environment, start_new_session=True
            )
        deadline = time.monotonic() + timeout
        while not self.answers():
            if self.process.poll() is not None or time.monotonic() > deadline:
                tail = self.log()[-2000:]
                self.stop()
                raise RuntimeError("dockerd did not start:\n" + tail)
            time.sleep(0.05)

    def halt(self):
        """Stop dockerd (SIGTERM, as a service manager stops it), keeping its
        data for `restart`; the engine is unreachable until then."""
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def restart(self, timeout=60):
        """Start dockerd again on the same data after `halt`."""
        self._run_daemon(timeout)

    def answers(self):
        """Whether the engine answers on its socket now."""
        if not os.path.exists(self.socket):
            return False
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.settimeout(2)
                s.connect(self.socket)
                s.sendall(b"GET /_ping HTTP/1.0\r\n\r\n")
                return s.recv(64).startswith(b"HTTP/1.0 200")
        except OSError:
            return False

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.halt()
        self._unmount_leftovers()
        subprocess.run(["ip", "link", "delete", self.bridge], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.folder, ignore_errors=True)

    def _unmount_leftovers(self):
        # Only after a daemon that could not clean up: its mounts would keep
        # the folder from being removed.
        with open("/proc/self/mounts") as f:
            points = [line.split()[1] for line in f]
        for point in sorted((p for p in points if p.startswith(self.folder + "/")), reverse=True):
            subprocess.run(["umount", "-l", point], stderr=subprocess.DEVNULL)

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    # ------------------------------------------------------------ the command-line tool

    def docker(self, *args):
        """Run the docker tool against this engine; its standard output."""
        done = subprocess.run(["docker", *args], env=self.environment, capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            raise RuntimeError("docker %s: %s" % (" ".join(args), done.stderr))
        return done.stdout.strip()

    # ------------------------------------------------------------ images

    def _archive(self, mark):
        data = io.BytesIO()
        with tarfile.open(fileobj=data, mode="w") as tar:

            def add(name, content=None, link=None, mode=0o755):
                info = tarfile.TarInfo(name)
                info.mode = mode
                if link is not None:
                    info.type, info.linkname = tarfile.SYMTYPE, link
                    tar.addfile(info)
                elif content is None:
                    info.type = tarfile.DIRTYPE
                    tar.addfile(info)
                else:
                    info.size = len(content)
                    tar.addfile(info, io.BytesIO(content))

            for folder in ("bin", "www", "etc", "tmp"):
                add(folder)
            add("bin/busybox", self._busybox)
            for tool in TOOLS:
                add("bin/" + tool, link="busybox")
            add("www/index.html", b"image\n", mode=0o644)
            # Every image made here differs, so each gets an id of its own.
            add("etc/vantu-image", mark.encode(), mode=0o644)
        return data.getvalue()

    def make_image(self, *tags):
        """A new image with these tags (none: an untagged image); its id."""
        self._made += 1
        path = os.path.join(self.folder, "rootfs.tar")
        with open(path, "wb") as f:
            f.write(self._archive("%d %s" % (self._made, " ".join(tags))))
        change = "CMD " + json.dumps(["/bin/sh", "-c", COMMAND])
        image_id = self.docker("import", "--change", change, path, *tags[:1])
        for tag in tags[1:]:
            self.docker("tag", image_id, tag)
        return image_id

    def save(self, path, *names):
        self.docker("save", "-o", str(path), *names)

    # ------------------------------------------------------------ the "held" runtime

    def hold(self):
        """Make the next start with the "held" runtime wait for release_held()."""
        os.mkfifo(self._held)

    def held(self):
        """Whether a start with the "held" runtime is waiting now. (The
        engine's own listing waits for that start to end.)"""
        return os.path.exists(self._held + ".started")

    def release_held(self):
        fd = os.open(self._held, os.O_RDWR)
        try:
            os.write(fd, b"go\n")
        finally:
            os.close(fd)
            os.unlink(self._held)
            if self.held():
                os.unlink(self._held + ".started")

    # ------------------------------------------------------------ between tests

    def clear(self, client):
        """Remove every container and every image of the engine."""
        for container in client.containers.list(all=True):
            container.remove(force=True)
        for image in client.images.list(all=True):
            try:
                client.images.remove(image.id, force=True)
            except Exception as error:
                if "No such image" not in str(error):
                    raise
