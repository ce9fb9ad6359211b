"""The polyline check tool: loading its checkpoint, tracing lines without stitching, the legend,
and a run over a folder with an unreadable file."""
import os

import numpy as np
import pytest
import torch

from fixtures import tiny_models as tm

import quorel_engine.test_polyline_seg as tool

CLASSES = ["road", "river"]


class LineNet:
    """Logits with one horizontal line of the first class, nothing of the others."""

    def __call__(self, x):
        s = x.shape[-1]
        out = torch.full((1, len(CLASSES), s, s), -10.0)
        out[0, 0, s // 2, 4:s - 4] = 10.0
        return out


def test_load_seg_model(tmp_path):
    path = tmp_path / "best_seg.pt"
    tm._seg_checkpoint(str(path), CLASSES, input_size=48)
    loaded = tool.load_seg_model(str(path), torch.device("cpu"))
    net, classes, size, thick = loaded
    assert (classes, size, thick) == (CLASSES, 48, 5)  # no mask_thickness: the configured 5
    assert not net.training and loaded.backbone == tm.SEG_BACKBONE
    torch.save({"config": {}}, str(path))
    with pytest.raises(RuntimeError, match="^Checkpoint at .* is missing 'config' or 'state_dict' keys — was it"):
        tool.load_seg_model(str(path), "cpu")
    with pytest.raises(FileNotFoundError, match="^Model not found: /nowhere$"):
        tool.load_seg_model("/nowhere", "cpu")


def test_lines_and_legend():
    bgr = np.full((160, 320, 3), 255, np.uint8)
    chains = tool._infer_image(LineNet(), bgr, 32, CLASSES, torch.device("cpu"))
    assert list(chains) == CLASSES and chains["river"] == []
    (line,) = chains["road"]
    assert len(line) == 2 and 70 < line[0][1] < 90 and abs(line[1][0] - line[0][0]) > 200

    drawn = tool._draw_annotations(bgr, chains, CLASSES)
    assert (bgr == 255).all()                                   # the input is left alone
    assert tuple(drawn[2, 2]) == (30, 30, 30) and tuple(drawn[2, 250]) == (255, 255, 255)  # legend
    assert tuple(drawn[20, 20]) == (0, 229, 160)                # first class's swatch
    y, x = line[0][1], (line[0][0] + line[1][0]) // 2
    assert tuple(drawn[y, x]) == (0, 229, 160)                  # the line in its class colour
    # 24 * 2 + 20 = 68 rows of legend: drawn on 69 rows, not on 68; a one-point line draws nothing.
    assert tuple(tool._draw_annotations(bgr[:69], {}, CLASSES)[2, 2]) == (30, 30, 30)
    short = tool._draw_annotations(bgr[:68], {"road": [[(70, 5)]], "river": []}, CLASSES)
    assert (short == 255).all()


def test_run_over_a_folder(tmp_path, monkeypatch, capsys):
    images = tmp_path / "imgs [x]"
    tm.write_images(images, names=("b.png", "a.jpg"))
    (images / "empty.png").write_bytes(b"")
    out = tmp_path / "out"
    monkeypatch.setattr(tool, "IMAGES_DIR", str(images))
    monkeypatch.setattr(tool, "OUTPUT_DIR", str(out))
    monkeypatch.setattr(tool, "load_seg_model", lambda path, device: (LineNet(), CLASSES, 32, 7))
    tool.main([])
    lines = capsys.readouterr().out.splitlines()
    assert "    Classes (2): ['road', 'river']" in lines and "    Mask thick   : 7" in lines
    assert "  Images found : 3" in lines
    i = lines.index("--- Running inference ---")
    assert lines[i + 1:i + 4] == [
        "  [  1/3] a.jpg" + " " * 35 + " chains=  1 | road=1 river=0",
        "  [  2/3] b.png" + " " * 35 + " chains=  1 | road=1 river=0",
        "  [  3/3] empty.png" + " " * 31 + " unreadable, skipped"]
    # The unreadable file is not counted as processed.
    assert lines[i + 4:i + 14] == ["", "═" * 55, "  Done", "─" * 55, "  Images processed : 2",
                                   "  Unreadable       : 1 (skipped)", "  Total polylines  : 2", "  Per-class counts :",
                                   "    road                 : 2", "    river                : 0"]
    assert lines[i + 14].startswith("  Total time       : 0:00:")
    assert sorted(os.listdir(out)) == ["a.jpg", "b.png"]
    # The copies keep their names: an output folder that is the images folder is refused.
    monkeypatch.setattr(tool, "OUTPUT_DIR", str(images))
    with pytest.raises(RuntimeError, match="is the images folder"):
        tool.main([])


def test_the_model_shown_is_the_checkpoint_and_a_run_that_cannot_start_leaves_nothing(tmp_path, monkeypatch,
                                                                                      capsys):
    images, out = tmp_path / "imgs", tmp_path / "out"
    images.mkdir()
    monkeypatch.setattr(tool, "IMAGES_DIR", str(images))
    monkeypatch.setattr(tool, "OUTPUT_DIR", str(out))
    monkeypatch.setattr(tool, "MODEL_PATH", str(tmp_path / "best_seg.pt"))
    monkeypatch.setattr(tool, "DEVICE", "cpu")
    with pytest.raises(FileNotFoundError, match="^Model not found: "):
        tool.main([])
    assert not out.exists()
    tm._seg_checkpoint(str(tmp_path / "best_seg.pt"), CLASSES, input_size=32)
    monkeypatch.setattr(tool.cfg, "POLY_SEG_BACKBONE", "configured_but_not_used")
    with pytest.raises(RuntimeError, match="^No images found in "):
        tool.main([])
    assert not out.exists()
    assert f"    Backbone     : {tm.SEG_BACKBONE}" in capsys.readouterr().out.splitlines()


def test_help_answers_without_running(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    for flag in ("-h", "--help"):
        with pytest.raises(SystemExit) as e:
            tool.main([flag])
        assert e.value.code == 0
        out = capsys.readouterr().out
        assert out.startswith("usage: quorel-test-polyline-seg") and "SAVE_DIR" in out and "IMG_DIR" in out
    with pytest.raises(SystemExit) as e:  # anything else is a usage error
        tool.main(["--images", "x"])
    assert e.value.code == 2
    assert os.listdir(tmp_path) == []  # nothing ran, no output folder
