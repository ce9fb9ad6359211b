import pytest


def test_package_face(run_py):
    code = ("import sys, quorel_engine\n"
            "print(quorel_engine.__version__, quorel_engine.__all__)\n"
            "print(sorted(m for m in sys.modules if m.startswith('quorel_engine')))\n"
            "from quorel_engine import *\n"
            "print(quorel_engine.__doc__)\n")
    out = run_py("-c", code, check=True).stdout.splitlines()
    assert out[0] == "0.3.3 []"
    # Importing the package loads no configuration (and reads no environment).
    assert out[1] == "['quorel_engine']"
    doc = "\n".join(out[2:])
    assert doc.startswith("Quorel trains five per-task models")
    assert "from quorel_engine import Quorel" in doc and "quorel_model.pt" in doc


def test_config_is_loaded_on_first_use_only(run_py):
    code = ("import os, sys, quorel_engine\n"
            "os.environ['YOLO_EPOCHS'] = '12'\n"  # set after the package import, before config's
            "from quorel_engine import config\n"
            "import quorel_engine.config as again\n"
            "print(config.YOLO_EPOCHS, config is again is sys.modules['quorel_engine.config'])\n"
            "print(config.__spec__.name, config.__file__ == quorel_engine.__file__)\n")
    out = run_py("-c", code, env={"YOLO_EPOCHS": "3"}, check=True).stdout.splitlines()
    assert out == ["12 True", "quorel_engine.config True"]


@pytest.mark.parametrize("module", ["config", "progress", "splits"])
def test_submodules_import_by_name(module):
    import importlib
    m = importlib.import_module(f"quorel_engine.{module}")
    assert m.__name__ == f"quorel_engine.{module}"
