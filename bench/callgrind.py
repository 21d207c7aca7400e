"""Instructions of whole processes counted by valgrind's callgrind, for the
benchmarks' `--callgrind` modes: repeatable whatever else the machine does."""

import concurrent.futures
import os
import subprocess
import tempfile


def total(path):
    with open(path) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    raise RuntimeError("no totals in " + path)


def count(runs, jobs):
    """{key: instructions} of each run (key, argv, environment), `jobs` at once."""
    folder = tempfile.mkdtemp(prefix="vantu-callgrind-")

    def measure(numbered):
        i, (key, argv, env) = numbered
        out = os.path.join(folder, "%d.out" % i)
        command = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, *argv]
        subprocess.run(command, check=True, capture_output=True, text=True, env=env)
        return key, total(out)

    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        return dict(pool.map(measure, enumerate(runs)))
