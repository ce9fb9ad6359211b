import pytest


def test_package_face(run_py):
    code = ("import sys, quorel_infer\n"
            "print(quorel_infer.__version__)\n"
            "print(quorel_infer.__doc__)\n"
            "print(sorted(m for m in sys.modules if m.startswith('quorel')))\n"
            "import quorel_infer.setup as s\n"
            "print(s._EXTERNAL)\n")
    out = run_py("-c", code, check=True).stdout.splitlines()
    assert out[0] == "0.3.3" and out[1] == "None"
    assert "quorel_infer.setup" not in out[2] and "quorel_engine" not in out[2]
    assert out[3] == "torch,torchvision,ultralytics,timm,cv2,numpy,scipy,skimage,PIL,cryptography,matplotlib"


def test_inference_package_works_without_the_engine(run_py, tmp_path):
    # The engine is made unimportable: the inference package must neither need nor touch it.
    code = ("import sys\n"
            "class Block:\n"
            "    def find_spec(self, name, path=None, target=None):\n"
            "        if name.split('.')[0] == 'quorel_engine': raise ImportError('engine blocked')\n"
            "sys.meta_path.insert(0, Block())\n"
            "import os\n"
            "from quorel_infer import bundle, signing\n"
            "os.makedirs('r/quorel_tag')\n"
            "open('r/quorel_tag/best.pt','wb').write(b'x')\n"
            "priv, pub = signing.generate_keypair('k')\n"
            "p = bundle.write_bundle('r', {'tag': 'r/quorel_tag/best.pt'}, sign_key=priv, log_fn=lambda _: None)\n"
            "bundle.unpack_bundle(p, 'out', verify_key=pub)\n"
            "print(os.path.exists('out/quorel_tag/best.pt'))\n")
    assert run_py("-c", code, check=True).stdout.strip() == "True"


def test_submodules_are_created_on_demand(run_py):
    code = ("import sys, quorel_infer\n"
            "import quorel_infer.bundle as b\n"
            "print(b.__name__, b.__spec__.name, b.__file__ == quorel_infer.__file__)\n"
            "print('quorel_infer.signing' in sys.modules)\n"
            "from quorel_infer import signing\n"
            "print(quorel_infer.signing is signing)\n"
            "try:\n"
            "    import quorel_infer.no_such_module\n"
            "except ModuleNotFoundError as e:\n"
            "    print('missing', e.name)\n")
    out = run_py("-c", code, check=True).stdout.splitlines()
    assert out == ["quorel_infer.bundle quorel_infer.bundle True", "False", "True", "missing quorel_infer.no_such_module"]
