"""What a command or an import loads before it does its work: the command lines' help and the
commands that need no network library start without torch, and the packages' public names are
still the very classes they name, bound on first use."""
import pytest

HEAVY = ("torch", "torchvision", "timm", "ultralytics", "cv2")

# Each snippet runs in a fresh interpreter and ends by printing the heavy libraries it loaded.
REPORT = "import sys; print(sorted(m for m in %r if m in sys.modules))\n" % (HEAVY,)


def help_of(module, func="main"):
    return (f"from {module} import {func}\n"
            "try:\n"
            f"    {func}(['--help'])\n"
            "except SystemExit as e:\n"
            "    assert e.code == 0, e.code\n")


@pytest.mark.parametrize("code", [
    help_of("quorel_engine.cli"),
    help_of("quorel_engine.merge_xml_annotations"),
    help_of("quorel_engine.master_test"),
    help_of("quorel_infer.cli"),
    help_of("quorel_infer.bundle", "_cli"),
    "import quorel_infer, quorel_engine\n",
    # Generating keys and merging annotation files need no network library at all.
    "from quorel_engine.cli import main\n"
    "assert main(['keys', 'generate', '--out', 'keys/signer']) == 0\n",
    "import pathlib\n"
    "one = '<?xml version=\"1.0\" encoding=\"utf-8\"?>\\n<annotations>\\n  <version>1.1</version>\\n"
    "  <image id=\"0\" name=\"%s.jpg\" width=\"4\" height=\"4\"/>\\n</annotations>\\n'\n"
    "for n in 'ab': pathlib.Path(n + '.xml').write_text(one % n)\n"
    "from quorel_engine.merge_xml_annotations import main\n"
    "try:\n"
    "    main(['a.xml', 'b.xml', '--out', 'm.xml'])\n"
    "except SystemExit as e:\n"
    "    assert not e.code, e.code\n"
    "assert pathlib.Path('m.xml').read_text().count('<image ') == 2\n",
], ids=["quorel", "quorel-merge-xml", "quorel-master-test", "quorel-infer", "quorel-bundle", "packages",
        "keys generate", "merge"])
def test_starts_without_the_network_libraries(run_py, code):
    out = run_py("-c", code + REPORT, check=True).stdout.splitlines()
    assert out[-1] == "[]"


def test_public_names_bound_on_first_use(run_py):
    code = ("import sys, quorel_infer\n"
            "print('torch' in sys.modules, 'quorel_infer.model' in sys.modules)\n"
            "from quorel_infer import QuorelModel\n"
            "import quorel_infer.model as model\n"
            "print(QuorelModel is model.QuorelModel, quorel_infer.Results is model.Results)\n"
            "print('QuorelModel' in vars(quorel_infer), sorted(set(dir(quorel_infer)) & {'QuorelModel', 'Results'}))\n"
            "ns = {}\n"
            "exec('from quorel_infer import *', ns)\n"
            "print(sorted(k for k in ns if not k.startswith('__')))\n"
            "import quorel_engine, quorel_engine.cli as cli, quorel_engine.api as api\n"
            "print(cli.Quorel is api.Quorel is quorel_engine.Quorel, quorel_engine.Results is model.Results)\n"
            "try:\n"
            "    quorel_infer.NoSuchName\n"
            "except AttributeError as e:\n"
            "    print(e)\n"
            "from quorel_engine import config\n"  # submodules still import through the package
            "print(config.__name__)\n")
    out = run_py("-c", code, check=True).stdout.splitlines()
    assert out == ["False False", "True True", "True ['QuorelModel', 'Results']", "['QuorelModel', 'Results']",
                   "True True", "module 'quorel_infer' has no attribute 'NoSuchName'", "quorel_engine.config"]


def test_missing_library_surfaces_when_the_class_is_first_used(run_py):
    # The import error that once came out of the package import now comes out of the first use of
    # a class that needs the library, unchanged.
    code = ("import sys\n"
            "sys.modules['torch'] = None\n"
            "import quorel_infer\n"
            "try:\n"
            "    quorel_infer.QuorelModel\n"
            "except ImportError as e:\n"
            "    print(type(e).__name__, 'torch' in str(e))\n")
    assert run_py("-c", code, check=True).stdout.split() == ["ModuleNotFoundError", "True"]
