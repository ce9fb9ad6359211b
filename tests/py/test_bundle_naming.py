"""Which file a run writes its bundle to, and the refusal to write it over its base bundle."""
import os
import shutil

import pytest

from quorel_engine import config as cfg
from quorel_engine import master_train as mt


@pytest.fixture
def no_env_names(monkeypatch):
    monkeypatch.delenv("QUOREL_MODEL_NAME", raising=False)
    monkeypatch.delenv("QUOREL_MODEL_ID", raising=False)
    return monkeypatch


@pytest.mark.parametrize("kw, env, expected", [
    ({}, {}, None),
    ({"model_name": "run7"}, {}, "run7.pt"),
    ({"model_name": "run7.PT"}, {}, "run7.PT"),
    ({"model_name": "run7.pth"}, {}, "run7.pth.pt"),
    ({"model_name": "run7", "model_id": "not valid/"}, {}, "run7.pt"),  # the name wins, the id is not looked at
    ({"model_id": " 42 "}, {}, "quorel_42.pt"),
    ({"model_id": 42}, {}, "quorel_42.pt"),
    ({"model_id": "mdl.pt"}, {}, "quorel_mdl.pt.pt"),
    ({"model_id": 0, "model_name": ""}, {"QUOREL_MODEL_NAME": "", "QUOREL_MODEL_ID": "abc"}, "quorel_abc.pt"),
    ({}, {"QUOREL_MODEL_NAME": "env", "QUOREL_MODEL_ID": "bad id"}, "env.pt"),
    ({"model_id": "x1"}, {"QUOREL_MODEL_NAME": "env"}, "quorel_x1.pt"),
])
def test_resolved_names(no_env_names, kw, env, expected):
    for k, v in env.items():
        no_env_names.setenv(k, v)
    assert mt._resolve_bundle_name(**kw) == expected


@pytest.mark.parametrize("kw, env, message", [
    ({"model_name": "   "}, {}, "invalid model name '   '"),
    ({"model_name": " . "}, {}, "invalid model name ' . '"),
    # A name with a folder in it is refused, never cut to its last part.
    ({"model_name": "models/old/run7.pt"}, {}, "model_name 'models/old/run7.pt' has a folder in it: give a file "
                                              "name only (the bundle is written into the output folder)"),
    ({"model_name": "models\\old\\run7.pt"}, {}, "model_name 'models\\\\old\\\\run7.pt' has a folder in it"),
    ({"model_name": "../escape.pt"}, {}, "model_name '../escape.pt' has a folder in it"),
    ({"model_name": "models/.."}, {}, "model_name 'models/..' has a folder in it"),
    ({}, {"QUOREL_MODEL_NAME": "dir/env"}, "QUOREL_MODEL_NAME 'dir/env' has a folder in it"),
    ({"model_name": "a:b"}, {}, "invalid model name 'a:b'"),
    ({"model_id": "run 7"}, {}, "invalid model id 'run 7': use only letters, digits, '.', '_' or '-' "
                                "(it becomes quorel_<id>.pt)"),
    ({"model_id": "../up"}, {}, "invalid model id '../up'"),
    ({"model_id": "   "}, {}, "invalid model id '   '"),
    ({"model_id": "caf\u00e9"}, {}, "invalid model id 'caf\u00e9'"),
    ({"model_id": "x\udc80"}, {}, "invalid model id 'x\\udc80'"),
    ({}, {"QUOREL_MODEL_ID": "bad id"}, "invalid model id 'bad id'"),
    ({}, {"QUOREL_MODEL_NAME": ".."}, "invalid model name '..'"),
])
def test_invalid_names_raise_at_the_winning_source(no_env_names, kw, env, message):
    for k, v in env.items():
        no_env_names.setenv(k, v)
    with pytest.raises(ValueError) as err:
        mt._resolve_bundle_name(**kw)
    assert str(err.value).startswith(message)


@pytest.fixture
def out(tmp_path):
    folder = tmp_path / "out"
    folder.mkdir()
    (folder / "quorel_model.pt").write_bytes(b"base model")
    return folder


def refused(*args, **kw):
    try:
        mt._refuse_overwriting_base(*args, **kw)
    except ValueError as e:
        assert "is the file this run would write its new model to" in str(e)
        return True
    return False


def test_output_file_that_is_the_base_bundle_is_refused(out, tmp_path, monkeypatch):
    target = out / "quorel_model.pt"
    os.symlink(target, tmp_path / "link.pt")
    os.link(target, tmp_path / "hard.pt")
    monkeypatch.chdir(tmp_path)
    # Any spelling of the same file: absolute, relative, through a link, a hard link.
    for base in (str(target), "out/quorel_model.pt", "out//./quorel_model.pt", str(tmp_path / "link.pt"),
                 "hard.pt"):
        assert refused(base, str(out), None), base
    assert refused(str(target), "out", "")  # a relative output folder
    (out / "mine.pt").write_bytes(b"x")
    assert refused(str(out / "mine.pt"), str(out), "mine.pt")

    with pytest.raises(ValueError) as err:
        mt._refuse_overwriting_base("hard.pt", str(out), None)
    assert str(err.value) == (
        "base_bundle 'hard.pt' is the file this run would write its new model to (" + str(target) +
        "). Write the new model elsewhere - another output folder, model_name or model_id - so a failed or "
        "partial run can never replace your only copy of the base model.")


def test_output_folder_is_the_one_the_run_will_use(out, tmp_path, monkeypatch):
    base = str(out / "quorel_model.pt")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.setattr(cfg, "SAVE_DIR", str(out))
    assert refused(base, None, None)  # no save_dir: the configured folder
    assert not refused(base, str(elsewhere), None)
    # A run whose output folder is given as a SAVE_DIR override (in any letter case) is refused
    # before it changes anything, whatever its save_dir says.
    monkeypatch.setattr(cfg, "SAVE_DIR", str(elsewhere))
    monkeypatch.setattr(cfg, "DATASET_PATH", "untouched")
    for key in ("SAVE_DIR", "Save_Dir"):
        with pytest.raises(ValueError, match="is the file this run would write its new model to"):
            mt.run(save_dir=str(elsewhere), base_bundle=base, dataset="changed", log_fn=print, **{key: str(out)})
    assert (cfg.SAVE_DIR, cfg.DATASET_PATH) == (str(elsewhere), "untouched")
    assert sorted(os.listdir(out)) == ["quorel_model.pt"]


def test_other_files_pass_the_guard(out, tmp_path):
    base = out / "quorel_model.pt"
    copy = tmp_path / "copy.pt"
    shutil.copy(base, copy)
    assert not refused(str(copy), str(out), None)  # a copy that lies at the output path may go
    assert not refused(str(base), str(out), "other.pt")  # same folder, another name
    assert not refused(str(base), str(tmp_path / "fresh"), None)  # nothing at the output path yet
    assert not refused(str(tmp_path / "missing.pt"), str(out), None)  # the opening reports it
    for nothing in (None, "", 0):
        assert not refused(nothing, str(out), None)


def test_a_base_bundle_at_the_earlier_generation_name_is_refused(out):
    """The bundle at the output path would be kept under the base bundle's name, replacing it."""
    base = out / "quorel_model.previous.pt"
    base.write_bytes(b"base")
    with pytest.raises(ValueError) as err:
        mt._refuse_overwriting_base(str(base), str(out), None)
    assert str(err.value).startswith(
        f"base_bundle {str(base)!r} is the file this run would keep the earlier model at {out / 'quorel_model.pt'} "
        "as. Write the new model elsewhere")
    os.remove(out / "quorel_model.pt")
    assert not refused(str(base), str(out), None)  # no earlier model to keep
