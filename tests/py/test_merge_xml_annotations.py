import importlib.util
import os
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

from quorel_engine import merge_xml_annotations as mx

REPO = Path(__file__).resolve().parents[2]
SAMPLE = REPO.parent / "shared" / "samples" / "cvat" / "skeleton_tracks.xml"


def _reference():
    """The plain-Python merge of bench/, which runs the standard library's own pretty printer."""
    spec = importlib.util.spec_from_file_location("merge_xml_reference", REPO / "bench" / "merge_xml_reference.py")
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def cvat(images, labels=(), raw_labels=None, declaration=True):
    """A small CVAT for Images file: images are (attrs, inner XML) pairs, labels plain names."""
    label_xml = raw_labels if raw_labels is not None else "".join(
        f"\n        <label>\n          <name>{n}</name>\n          <color>#{i:06x}</color>\n        </label>"
        for i, n in enumerate(labels))
    out = ['<?xml version="1.0" encoding="utf-8"?>\n' if declaration else "",
           "<annotations>\n  <version>1.1</version>\n  <meta>\n    <task>\n      <id>3</id>\n",
           f"      <labels>{label_xml}\n      </labels>\n    </task>\n  </meta>\n"]
    for attrs, inner in images:
        a = "".join(f' {k}="{v}"' for k, v in attrs.items())
        out.append(f"  <image{a}>{inner}</image>\n" if inner else f"  <image{a}/>\n")
    out.append("</annotations>\n")
    return "".join(out)


def box(label="car"):
    return f'\n    <box label="{label}" occluded="0" xtl="1" ytl="2" xbr="3" ybr="4" z_order="0">\n    </box>\n  '


@pytest.fixture
def files(tmp_path):
    def make(**texts):
        paths = {}
        for name, text in texts.items():
            p = tmp_path / f"{name}.xml"
            p.write_text(text, encoding="utf-8")
            paths[name] = str(p)
        return paths
    return make


def run(argv, capsys):
    """main() in this process: (exit status, stdout, stderr)."""
    try:
        status = mx.main(argv)
    except SystemExit as e:
        status = e.code
    out, err = capsys.readouterr()
    return (status or 0), out, err


# ---- byte layout, against the standard library's pretty printer -----------------------------

CASES = {
    "two files": [
        cvat([({"id": "4", "name": "a.jpg", "width": "640", "height": "480"}, box()),
              ({"id": "5", "name": "b.jpg", "width": "10", "height": "20", "subset": "x"}, "")],
             labels=["car", "tree"]),
        cvat([({"id": "0", "name": "sub/c.jpg", "width": "5", "height": "6"},
               box("tree") + '<polygon label="sky" points="1,2;3,4;5,6"/>\n  ')],
             labels=["tree", "sky"], declaration=False),
    ],
    "missing sizes and names": [
        cvat([({"name": "a.jpg"}, box()), ({}, "")], labels=["car"]),
        cvat([({"name": "b.jpg", "width": "3"}, "")]),
    ],
    "labels differing in surrounding whitespace": [
        cvat([({"name": "a.jpg"}, "")], raw_labels="<label><name> car </name></label>\n  "),
        cvat([({"name": "b.jpg"}, "")], raw_labels="<label><name>car</name><color>#fff</color></label>"
                                                 "<label><name>Car</name></label><label><name> </name></label>"),
    ],
    "no labels anywhere": [
        cvat([({"name": "a.jpg"}, "")], raw_labels=""),
        "<annotations><image name='b.jpg'><tag label='t'/></image></annotations>",
    ],
    "text needing escapes": [
        cvat([({"name": "a &amp; &lt;b&gt; &quot;q&quot; ü.jpg"}, '<tag label="x&amp;y">&lt;t&gt;<!--c--> "</tag>')],
             raw_labels="<label><name>R&amp;D &lt;1&gt; 'q'</name></label>"),
        cvat([({"name": "日本.jpg", "width": "1"}, "<!-- a comment -->" + box())]),
    ],
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_output_and_console_match_the_standard_pretty_printer(case, tmp_path, capsys, monkeypatch):
    paths = []
    for i, text in enumerate(CASES[case]):
        p = tmp_path / f"in{i}.xml"
        p.write_text(text, encoding="utf-8")
        paths.append(str(p))
    if case == "two files" and SAMPLE.exists():
        paths.append(str(SAMPLE))
    monkeypatch.chdir(tmp_path)
    ref = _reference()
    assert ref.main(paths + ["--out", "ref/merged.xml"]) is None
    ref_out = capsys.readouterr().out
    status, out, _ = run(paths + ["--out", "ours/merged.xml"], capsys)
    assert status == 0
    assert (tmp_path / "ours/merged.xml").read_bytes() == (tmp_path / "ref/merged.xml").read_bytes()
    assert out == ref_out.replace("ref/merged.xml", "ours/merged.xml")


def test_two_files_renumbered_with_first_label_definitions(files, tmp_path, capsys):
    p = files(a=cvat([({"id": "9", "name": "a.jpg", "width": "4", "height": "3", "subset": "t"}, box()),
                      ({"id": "9", "name": "a.jpg"}, "")], labels=["car", "tree"]),
              b=cvat([({"id": "0", "name": "b.jpg", "width": "7", "height": "8"}, box("sky"))],
                     raw_labels='<label><name>sky</name></label><label><name>car</name><color>#b</color></label>'))
    out = tmp_path / "deep" / "er" / "m.xml"
    status, stdout, _ = run([p["a"], p["b"], "--out", str(out)], capsys)
    assert status == 0
    text = out.read_text(encoding="utf-8")
    assert not text.startswith("<?xml") and text.endswith("</annotations>\n")
    root = ET.fromstring(text)
    assert [c.tag for c in root] == ["version", "meta", "image", "image", "image"]
    task = root.find("meta/task")
    assert [c.tag for c in task] == ["name", "size", "mode", "labels"]
    assert (task.findtext("name"), task.findtext("size"), task.findtext("mode")) == ("Merged Annotations", "3", "annotation")
    labels = task.findall("labels/label")
    assert [l.findtext("name") for l in labels] == ["car", "tree", "sky"]
    assert labels[0].findtext("color") == "#000000"  # the first definition of "car" wins
    # Same name twice inside one file is no duplicate; the inputs' own ids and other attributes go.
    assert [img.attrib for img in root.findall("image")] == [
        {"id": "0", "name": "a.jpg", "width": "4", "height": "3"},
        {"id": "1", "name": "a.jpg", "width": "0", "height": "0"},
        {"id": "2", "name": "b.jpg", "width": "7", "height": "8"}]
    assert "  Unique labels (3): ['car', 'tree', 'sky']" in stdout
    assert "    box            : 2" in stdout.splitlines()


# ---- refusals -------------------------------------------------------------------------------

@pytest.mark.parametrize("which", ["same file twice", "names across files"])
def test_duplicates_abort_without_writing(which, files, tmp_path, capsys):
    p = files(a=cvat([({"name": "b.jpg"}, ""), ({"name": "A.jpg"}, ""), ({"name": "only_a.jpg"}, "")]),
              b=cvat([({"name": "A.jpg"}, ""), ({"name": "b.jpg"}, ""), ({"name": "a.jpg"}, "")]))
    inputs = [p["a"], p["a"]] if which == "same file twice" else [p["a"], p["b"]]
    out = tmp_path / "never" / "m.xml"
    status, stdout, stderr = run(inputs + ["--out", str(out)], capsys)
    assert status == 1, "a refused merge must not exit as a success"
    assert not out.parent.exists()
    second = "a.xml" if which == "same file twice" else "b.xml"
    names = ["A.jpg", "b.jpg", "only_a.jpg"] if which == "same file twice" else ["A.jpg", "b.jpg"]
    table = ["", "  DUPLICATES FOUND — merge aborted.", "", "  " + "Image Name".ljust(40) + " Found In",
             "  " + "─" * 70]
    for n in names:
        table += ["  " + n.ljust(40), "    → a.xml", "    → " + second]
    table += ["", "  ACTION: Rename the duplicate images in CVAT and re-export before merging.", ""]
    lines = stdout.split("\n")
    start = lines.index("--- Step 2: Checking for duplicate image names ---") + 1
    assert lines[start:-1] == table
    assert "Step 3" not in stdout
    shown = "'A.jpg', 'b.jpg', 'only_a.jpg'" if which == "same file twice" else "'A.jpg', 'b.jpg'"
    assert stderr == (f"error: {len(names)} image name(s) occur more than once across the inputs ({shown}); "
                      "nothing was merged. Rename them and export again.\n")


def test_duplicates_from_the_python_face(files):
    p = files(a=cvat([({"name": "x"}, ""), ({"name": "x"}, ""), ({}, "")]), b=cvat([({"name": "x"}, ""), ({}, "")]))
    parsed = [mx.ParsedInput(path, *mx.parse_xml(path)) for path in (p["a"], p["b"])]
    assert parsed[0].image_names == {"x", ""}
    assert mx.check_duplicates(parsed) == {"x": [p["a"], p["b"]], "": [p["a"], p["b"]]}
    assert mx.check_duplicates(parsed[:1]) == {}


@pytest.mark.parametrize("form", ["same path", "dot path", "symlink", "hard link"])
def test_output_that_is_an_input_is_refused_before_anything(form, files, tmp_path, capsys):
    p = files(a=cvat([({"name": "a.jpg"}, box())], labels=["car"]), b=cvat([({"name": "b.jpg"}, "")]))
    before = Path(p["a"]).read_bytes()
    out = {"same path": p["a"], "dot path": str(tmp_path / "." / "a.xml"), "symlink": str(tmp_path / "l.xml"),
           "hard link": str(tmp_path / "h.xml")}[form]
    if form == "symlink":
        os.symlink(p["a"], out)
    if form == "hard link":
        os.link(p["a"], out)
    status, stdout, err = run([p["a"], p["b"], "--out", out], capsys)
    assert status == 2
    assert stdout == "" and "is the same file as the input" in err
    assert Path(p["a"]).read_bytes() == before
    # The core refuses it too, for callers of save_xml.
    images, labels, names = mx.parse_xml(p["a"])
    root = mx.build_merged_xml([mx.ParsedInput(p["a"], images, labels, names)], labels)
    with pytest.raises(RuntimeError, match="refusing to write the merged XML over its input"):
        mx.save_xml(root, out)
    assert Path(p["a"]).read_bytes() == before


@pytest.mark.parametrize("argv,message", [
    (["one.xml", "--out", "m.xml"], "need at least two input XMLs to merge"),
    (["a.xml", "b.xml"], "the following arguments are required: --out"),
    (["--out", "m.xml"], "the following arguments are required: XML"),
])
def test_argument_errors(argv, message, capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    status, stdout, err = run(argv, capsys)
    assert status == 2 and stdout == ""
    assert message in err and err.startswith("usage:")
    assert not (tmp_path / "m.xml").exists()


def test_missing_and_damaged_inputs(files, tmp_path, capsys):
    p = files(a=cvat([({"name": "a.jpg"}, "")]), bad="<annotations>\n  <image name='x'>\n</annotations>\n")
    out = tmp_path / "m.xml"
    missing = str(tmp_path / "nope.xml")
    with pytest.raises(FileNotFoundError) as e:
        mx.main([p["a"], missing, "--out", str(out)])
    assert str(e.value) == f"XML not found: {missing}"
    assert "a.xml" in capsys.readouterr().out  # the inputs read before it stay reported
    # A damaged input ends the command in one line naming it and where the parser stopped.
    with pytest.raises(SystemExit) as e:
        mx.main([p["a"], p["bad"], "--out", str(out)])
    err = capsys.readouterr().err
    assert e.value.code == 1 and err.count("\n") == 1
    assert err.startswith(f"error: {p['bad']} is not well-formed XML: ") and ": line 3, column " in err
    with pytest.raises(IsADirectoryError):
        mx.parse_xml(str(tmp_path))
    assert not out.exists()


@pytest.mark.parametrize("text", [
    "<r><image name='&#1;'/></r>",
    b"<r><image name='\xff'/></r>",
    "<r><image/></r><r/>",
])
def test_inputs_that_would_make_the_output_ill_formed_are_refused(text, tmp_path):
    p = tmp_path / "x.xml"
    p.write_bytes(text if isinstance(text, bytes) else text.encode())
    with pytest.raises(ET.ParseError):
        mx.parse_xml(str(p))


def test_a_repeated_attribute_is_refused_before_the_output_exists(files, tmp_path, capsys):
    p = files(a=cvat([({"name": "a.jpg"}, "<box label='x' label='y'/>")]), b=cvat([({"name": "b.jpg"}, "")]))
    out = tmp_path / "m.xml"
    with pytest.raises(SystemExit):
        mx.main([p["a"], p["b"], "--out", str(out)])
    assert "duplicate attribute 'label'" in capsys.readouterr().err
    assert not out.exists() and sorted(f.name for f in tmp_path.iterdir()) == ["a.xml", "b.xml"]


# ---- the on-disk image check ----------------------------------------------------------------

@pytest.mark.parametrize("n_missing", [0, 1, 10, 11])
def test_images_folder_check(n_missing, files, tmp_path, capsys):
    imgs = tmp_path / "imgs"
    (imgs / "sub").mkdir(parents=True)
    for name in ("p0.jpg", "sub/p1.jpg"):
        (imgs / name).write_bytes(b"")
    # Relative names reach into subfolders; an absolute name stands alone.
    present = ["p0.jpg", "sub/p1.jpg", str(imgs / "p0.jpg")]
    missing = [f"m{i:02d}.jpg" for i in range(n_missing - 1)] + [str(imgs / "gone.jpg")] if n_missing else []
    p = files(a=cvat([({"name": n}, "") for n in present[:2] + missing[:5]]),
              b=cvat([({"name": n}, "") for n in missing[5:] + present[2:]]))
    status, stdout, err = run([p["a"], p["b"], "--out", str(tmp_path / "m.xml"), "--images-dir", str(imgs)],
                              capsys)
    lines = stdout.split("\n")
    start = lines.index("--- Step 3: Verifying images exist on disk ---") + 1
    if n_missing == 0:
        assert status == 0 and (tmp_path / "m.xml").exists()
        end = lines.index("--- Step 4: Merging label definitions ---") - 1
        assert lines[start:end] == ["  All 3 images verified on disk."]
        return
    # The check was asked for: a missing image refuses the merge, and nothing is written.
    order = missing[:5] + missing[5:]
    expected = [f"  WARNING: {n_missing} image(s) not found in {imgs}:"]
    expected += [f"    ✗ {n}" for n in order[:10]]
    if n_missing > 10:
        expected.append(f"    ... and {n_missing - 10} more")
    assert lines[start:] == expected + [""]
    assert status == 1 and not (tmp_path / "m.xml").exists()
    assert err == (f"error: {n_missing} of {n_missing + 3} annotated image(s) are not in {imgs} "
                   f"({', '.join(repr(n) for n in order[:3])}{', ...' if n_missing > 3 else ''}); nothing was merged. "
                   "Give the folder that holds them, or leave out --images-dir.\n")


@pytest.mark.parametrize("images_dir", [None, ""])
def test_images_check_skipped_without_a_folder(images_dir, files, tmp_path, capsys):
    p = files(a=cvat([({"name": "a.jpg"}, "")]), b=cvat([]))
    argv = [p["a"], p["b"], "--out", str(tmp_path / "m.xml")]
    if images_dir is not None:
        argv += ["--images-dir", images_dir]
    status, stdout, _ = run(argv, capsys)
    assert status == 0
    assert "\n\n--- Step 3: skipped (no --images-dir given) ---\n" in stdout


# ---- the Python face ------------------------------------------------------------------------

def test_python_face_shares_the_input_elements(tmp_path):
    sample = SAMPLE if SAMPLE.exists() else None
    if sample is None:
        pytest.skip("shared CVAT sample not present")
    images, labels, names = mx.parse_xml(str(sample))
    assert names == {"img0.jpg", "img1.jpg"}
    assert [i.get("name") for i in images] == ["img0.jpg", "img1.jpg"]
    assert [len(i) for i in images] == [3, 3]
    skeleton = images[0][2]
    assert skeleton.tag == "skeleton" and [c.get("label") for c in skeleton] == ["1", "2", "3", "4"]
    assert images[0].find("box").attrib["xtl"] == "0" and images[0].find("nothing") is None
    assert labels[2].find("svg").text.startswith('<line x1="69.69805145263672"')
    assert labels[0].tail == "\n        " and images[1].text == "\n    "
    kept = mx.merge_labels([labels, labels[::-1]])
    assert kept == labels and kept[0] is labels[0]
    root = mx.build_merged_xml([mx.ParsedInput(str(sample), images, labels, names)] * 2, kept)
    assert root.tag == "annotations"
    del images, labels  # the merged tree keeps its input documents alive
    out = tmp_path / "m.xml"
    mx.save_xml(root, str(out))
    assert out.read_text(encoding="utf-8") == root.tostring()
    again = ET.parse(out).getroot()
    assert [i.get("id") for i in again.iter("image")] == ["0", "1", "2", "3"]
    assert len(list(again.iter("points"))) == 16 + 2
    with pytest.raises(TypeError):
        mx.merge_labels([["not an element"]])


def test_module_runs_as_a_program(files, tmp_path, run_py):
    p = files(a=cvat([({"name": "a.jpg"}, "")]), b=cvat([({"name": "b.jpg"}, "")]))
    ok = run_py("-m", "quorel_engine.merge_xml_annotations", p["a"], p["b"], "--out", str(tmp_path / "m.xml"))
    assert ok.returncode == 0, ok.stderr
    assert ok.stdout.startswith("\n" + "═" * 55 + "\n  CVAT XML Merger\n") and ok.stdout.endswith("═" * 55 + "\n\n")
    dup = run_py("-m", "quorel_engine.merge_xml_annotations", p["a"], p["a"], "--out", str(tmp_path / "n.xml"))
    assert dup.returncode == 1 and not (tmp_path / "n.xml").exists()


@pytest.mark.parametrize("name, text", [
    ("broken.xml", "<annotations>\n  <image name='a.jpg'>\n    <box label=\"x\" xtl=1/>\n"),
    ("coco.json", '{"images": [], "annotations": [], "categories": []}'),
])
def test_a_damaged_input_is_one_line_naming_it(files, tmp_path, run_py, name, text):
    p = files(a=cvat([({"name": "a.jpg"}, "")]))
    (tmp_path / name).write_text(text)
    proc = run_py("-m", "quorel_engine.merge_xml_annotations", p["a"], name, "--out", "m.xml")
    assert proc.returncode == 1 and "Traceback" not in proc.stderr
    assert proc.stderr.startswith(f"error: {name} is not well-formed XML: ") and proc.stderr.count("\n") == 1
    assert not (tmp_path / "m.xml").exists()


@pytest.mark.parametrize("name, text, says", [
    # Output indented per level would grow with the square of this nesting.
    ("deep.xml", "<annotations><image name='a.jpg'>" + "<a>" * 2000 + "</a>" * 2000 + "</image></annotations>",
     "deep.xml nests elements more than 64 levels deep, which no CVAT file does; it is not merged"),
    # A reference to U+0000 however many digits it has: read, it would cut the name short.
    ("nul.xml", "<annotations>\n  <image name='a&#00000000000;b'/>\n</annotations>",
     "nul.xml is not well-formed XML: not well-formed (invalid character): line 2, column 16"),
])
def test_the_console_script_refuses_what_it_could_not_write_back(name, text, says, files, tmp_path):
    p = files(a=cvat([({"name": "b.jpg"}, "")]))
    (tmp_path / name).write_text(text)
    script = os.path.join(os.path.dirname(sys.executable), "quorel-merge-xml")
    proc = subprocess.run([script, p["a"], name, "--out", "m.xml"], capture_output=True, text=True, cwd=tmp_path,
                          timeout=300)
    assert proc.returncode == 1 and proc.stderr == f"error: {says}\n"
    assert not (tmp_path / "m.xml").exists()


def test_console_script_entry_point():
    import tomllib
    scripts = tomllib.loads((REPO / "pyproject.toml").read_text())["project"]["scripts"]
    module, func = scripts["quorel-merge-xml"].split(":")
    # The console wrapper of main: the same run, with expected errors printed as one message.
    assert importlib.import_module(module) is mx and func == "_console_main"


# ---- read back by the engine's own CVAT reader ----------------------------------------------

def test_round_trip_through_the_cvat_reader(files, tmp_path, capsys):
    reader = pytest.importorskip("quorel_engine.quorel_data.split_annotations")
    p = files(a=cvat([({"id": "7", "name": "a.jpg", "width": "4", "height": "3"},
                       box() + '<polygon label="sky" points="1,2;3,4;5,6"/>\n  ')], labels=["car", "sky"]),
              b=cvat([({"id": "7", "name": "b.jpg", "width": "5"},
                       '<points label="kp" points="1,1;2,2"/><polyline label="road" points="0,0;9,9"/>'
                       '<tag label="day"/>')], labels=["kp"]))
    out = tmp_path / "m.xml"
    assert run([p["a"], p["b"], "--out", str(out)], capsys)[0] == 0
    merged, merged_labels = reader.parse_cvat_xml(str(out))
    expected = []
    for i, path in enumerate((p["a"], p["b"])):
        records, _ = reader.parse_cvat_xml(path)
        for rec in records:
            rec = dict(rec)
            rec["id"] = str(len(expected))
            expected.append(rec)
    assert [dict(r) for r in merged] == expected
    assert merged_labels == ["car", "day", "kp", "road", "sky"]


def test_out_reaching_an_input_through_a_missing_folder_is_refused(tmp_path, monkeypatch, capsys):
    """sub/../b.xml with no sub: where the path leads once its folders exist is the input itself."""
    from quorel_engine import merge_xml_annotations as mx

    monkeypatch.chdir(tmp_path)
    for name, image in (("a.xml", "x.jpg"), ("b.xml", "y.jpg")):
        (tmp_path / name).write_text(f'<annotations><image id="0" name="{image}" width="4" height="4"/></annotations>')
    before = (tmp_path / "b.xml").read_bytes()
    with pytest.raises(SystemExit) as e:
        mx.main(["a.xml", "b.xml", "--out", "sub/../b.xml"])
    assert e.value.code == 2 and "is the same file as the input b.xml" in capsys.readouterr().err
    assert (tmp_path / "b.xml").read_bytes() == before and not (tmp_path / "sub").exists()


def test_a_device_is_no_xml_input(tmp_path):
    from quorel_engine import merge_xml_annotations as mx

    with pytest.raises(ValueError, match="^/dev/zero is not a regular file"):
        mx.parse_xml("/dev/zero")


def test_an_out_that_is_not_a_regular_file_is_refused(files, tmp_path, not_a_regular_file):
    p = files(a=cvat([({"name": "a.jpg"}, box())], labels=["car"]), b=cvat([({"name": "b.jpg"}, "")]))
    with pytest.raises(RuntimeError) as e:
        mx.main([p["a"], p["b"], "--out", str(not_a_regular_file.path)])
    # An output link is written through, so the refusal names where it leads.
    assert str(e.value) == f"refusing to replace {not_a_regular_file.resolved}: it exists and is not a regular file"
    assert not_a_regular_file.unchanged() and sorted(os.listdir(tmp_path)) == ["a.xml", "b.xml", "target"]
