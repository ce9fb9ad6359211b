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
