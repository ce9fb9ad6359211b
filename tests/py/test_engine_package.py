import pytest


def test_package_face(run_py):
    code = ("import sys, quorel_engine\n"
            "print(quorel_engine.__version__, quorel_engine.__all__)\n"
            "print(sorted(m for m in sys.modules if m.startswith('quorel_engine')))\n"
            "print(sorted(m for m in ('ultralytics', 'timm', 'torchvision', 'torch') if m in sys.modules))\n"
            "Quorel = quorel_engine.Quorel\n"
            "print(sorted(m for m in sys.modules if m.startswith('quorel_engine')))\n"
            "import quorel_engine.api as api, quorel_infer.model as model\n"
            "print(quorel_engine.Quorel is api.Quorel, quorel_engine.Results is api.Results is model.Results)\n"
            "ns = {}\n"
            "exec('from quorel_engine import *', ns)\n"
            "print(sorted(k for k in ns if not k.startswith('__')))\n"
            "print(quorel_engine.__doc__)\n")
    out = run_py("-c", code, check=True).stdout.splitlines()
    assert out[0] == "0.3.3 ['Quorel', 'Results']"
    # Importing the package loads nothing else: no API (so no torch), no configuration (so it
    # reads no environment), no training pipeline and no training library. The first lookup of
    # a public class brings the API, and only the API.
    assert out[1] == "['quorel_engine']"
    assert out[2] == "[]"
    assert out[3] == "['quorel_engine', 'quorel_engine.api']"
    assert out[4] == "True True"
    assert out[5] == "['Quorel', 'Results']"
    doc = "\n".join(out[6:])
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
