import os
import subprocess
import sys

import pytest


@pytest.fixture
def run_py(tmp_path):
    """Runs a snippet or module in a fresh interpreter (the import state of this one stays clean)."""

    def run(*args, env=None, cwd=None, check=False):
        full_env = dict(os.environ)
        full_env.update(env or {})
        proc = subprocess.run([sys.executable, *args], capture_output=True, text=True,
                              env=full_env, cwd=cwd or tmp_path, timeout=300)
        if check and proc.returncode != 0:
            raise AssertionError(f"exit {proc.returncode}\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}")
        return proc

    return run


@pytest.fixture(scope="module")
def few_torch_threads():
    """The tiny test networks run fastest on few threads, most of all on a busy machine."""
    import torch

    n = torch.get_num_threads()
    torch.set_num_threads(2)
    yield
    torch.set_num_threads(n)


class NotARegularFile:
    """A name in tmp_path/"target" that holds no regular file: a named pipe, or a link to /dev/null."""

    def __init__(self, folder, kind):
        self.kind = kind
        self.path = folder / "target"
        if kind == "named pipe":
            os.mkfifo(self.path)
        else:
            os.symlink("/dev/null", self.path)
        # What a writer that follows the link sees at the end of it.
        self.resolved = self.path if kind == "named pipe" else "/dev/null"

    def unchanged(self):
        import stat

        if self.kind == "named pipe":
            return stat.S_ISFIFO(os.lstat(self.path).st_mode)
        return os.readlink(self.path) == "/dev/null" and stat.S_ISCHR(os.stat("/dev/null").st_mode)


@pytest.fixture(params=["named pipe", "link to a device"])
def not_a_regular_file(request, tmp_path):
    return NotARegularFile(tmp_path, request.param)
