"""CVAT XML reading and the annotation-type helpers."""
import xml.etree.ElementTree as ET

import pytest

from quorel_engine.quorel_data import split_annotations as S


def cvat(tmp_path, body, name="a.xml"):
    p = tmp_path / name
    p.write_text("<annotations>" + body + "</annotations>", encoding="utf-8")
    return str(p)


def test_constants():
    assert (S.BBOX_TYPE, S.POLYGON_TYPE, S.KEYPOINT_TYPE, S.POLYLINE_TYPE, S.TAG_TYPE) == (
        "bbox", "polygon", "keypoint", "polyline", "tag")
    assert S.ALL_TYPES == ["bbox", "polygon", "keypoint", "polyline", "tag"]


@pytest.mark.parametrize("text,points", [
    ("1,2;;3,4;", [(1.0, 2.0), (3.0, 4.0)]),
    ("  1 , 2 ; 3,4  ", [(1.0, 2.0), (3.0, 4.0)]),
    ("1,2,3;4,5", [(4.0, 5.0)]),
    ("a,b;6,7", [(6.0, 7.0)]),
    ("1;2;3", []),
    ("", []),
    ("1_0,2e1", [(10.0, 20.0)]),
    ("nan,1;inf,2;3,4", [(3.0, 4.0)]),  # non-finite pairs are left out
])
def test_parse_points(text, points):
    assert S._parse_points(text) == points


def test_parse_cvat_xml_records(tmp_path):
    path = cvat(tmp_path, """
      <meta><labels><label><name>declared</name></label></labels></meta>
      <image/>
      <image id="5" name="x/y.jpg" width=" 640 " height="480">
        <tag label="t"/>
        <points label="kp" points="1,2;3,4;5,6"/>
        <points label="none" points="x"/>
        <polygon label="two" points="1,1;2,2"/>
        <polyline label="line" points="1,1;2,2"/>
        <box xtl="5" ytl="1" xbr="2"/>
        <group><box label="nested" xtl="1" ytl="1" xbr="2" ybr="2"/></group>
        <box label="Dog" xtl="1" ytl="2" xbr="3" ybr="4"><attribute name="a">v</attribute></box>
      </image>
      <image id="5" name="x/y.jpg"/>
      <wrapper><image id="9"/></wrapper>""")
    images, labels = S.parse_cvat_xml(path)
    assert len(images) == 3
    assert images[0] == {"id": "0", "name": "", "width": 0, "height": 0, "bboxes": [], "polygons": [],
                         "polylines": [], "keypoints": [], "tags": []}
    im = images[1]
    assert list(im) == list(images[0])
    assert (im["id"], im["name"], im["width"], im["height"]) == ("5", "x/y.jpg", 640, 480)
    # The box without ybr is unusable (a missing corner is not 0): it is left out.
    assert im["bboxes"] == [{"label": "Dog", "xtl": 1.0, "ytl": 2.0, "xbr": 3.0, "ybr": 4.0}]
    assert im["polygons"] == []
    assert im["polylines"] == [{"label": "line", "points": [(1.0, 1.0), (2.0, 2.0)]}]
    assert [(k["label"], k["x"], k["y"]) for k in im["keypoints"]] == [("kp", 1.0, 2.0), ("kp", 3.0, 4.0),
                                                                       ("kp", 5.0, 6.0)]
    assert im["tags"] == [{"label": "t"}]
    assert labels == ["", "Dog", "kp", "line", "none", "t", "two"]


def test_parse_cvat_xml_namespaced_and_errors(tmp_path):
    p = tmp_path / "ns.xml"
    p.write_text('<annotations xmlns="urn:x"><image id="1"/></annotations>')
    assert S.parse_cvat_xml(str(p)) == ([], [])
    voc = tmp_path / "voc.xml"
    voc.write_text("<annotation><object/></annotation>")
    assert S.parse_cvat_xml(voc) == ([], [])
    with pytest.raises(ET.ParseError):
        S.parse_cvat_xml(cvat(tmp_path, "<image>", name="bad.xml"))
    with pytest.raises(FileNotFoundError):
        S.parse_cvat_xml(str(tmp_path / "missing.xml"))
    with pytest.raises(IsADirectoryError):
        S.parse_cvat_xml(str(tmp_path))


def test_type_helpers(tmp_path):
    assert S.count_annotation_types([]) == (set(), {})
    images, _ = S.parse_cvat_xml(cvat(tmp_path, """<image id="0"/><image id="1">
        <box label="cat" xtl="0" ytl="0" xbr="1" ybr="1"/><box label="Dog" xtl="0" ytl="0" xbr="1" ybr="1"/>
        <points label="apple" points="1,1;2,2;3,3"/><tag label="cat"/></image><image id="2"/>
        <image id="3"><tag label="x"/></image>"""))
    present, counts = S.count_annotation_types(images)
    assert present == {"bbox", "keypoint", "tag"}
    assert list(counts.items()) == [("bbox", 2), ("polygon", 0), ("polyline", 0), ("keypoint", 3), ("tag", 2)]
    assert S.count_annotation_types(images[:1]) == (set(), {"bbox": 0, "polygon": 0, "polyline": 0,
                                                          "keypoint": 0, "tag": 0})
    assert S.detect_annotation_types(str(tmp_path / "a.xml")) == (present, counts)
    assert S.get_labels_for_type(images, "bbox") == ["Dog", "cat"]
    assert S.get_labels_for_type([], "bbox") == []
    with pytest.raises(KeyError):
        S.get_labels_for_type([], "bboxes")
    tagged = S.filter_images_by_type(images, "tag")
    assert [r["id"] for r in tagged] == ["1", "3"] and tagged[0] is images[1]
    with pytest.raises(KeyError):
        S.filter_images_by_type(images, "box")


def test_fix_polygon_winding():
    pts = [(0, 0), (10, 10), (10, 0), (0, 10)]
    out = S._fix_polygon_winding(pts)
    assert out == [(0, 0), (10, 0), (10, 10), (0, 10)]
    assert out[0] is pts[0]
