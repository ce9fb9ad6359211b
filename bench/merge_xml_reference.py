"""Plain-Python CVAT XML merge (xml.etree.ElementTree + minidom), the yardstick for merge_bench.py.

It follows the same steps as `quorel_engine.merge_xml_annotations` and writes the same bytes for
ordinary inputs, so the benchmark can check that both produced one file. Run:

    python bench/merge_xml_reference.py a.xml b.xml --out merged.xml
"""
import argparse
import os
import sys
import xml.etree.ElementTree as ET
from collections import Counter, defaultdict
from typing import NamedTuple
from xml.dom import minidom


class ParsedInput(NamedTuple):
    xml_path: str
    images: list
    labels: list
    image_names: set


def parse_xml(xml_path):
    if not os.path.exists(xml_path):
        raise FileNotFoundError(f"XML not found: {xml_path}")
    root = ET.parse(xml_path).getroot()
    labels = []
    meta = root.find("meta")
    task = meta.find("task") if meta is not None else None
    labels_el = task.find("labels") if task is not None else None
    if labels_el is not None:
        labels = labels_el.findall("label")
    images = root.findall("image")
    return images, labels, {img.get("name", "") for img in images}


def check_duplicates(all_parsed):
    sources = defaultdict(list)
    for p in all_parsed:
        for name in p.image_names:
            sources[name].append(p.xml_path)
    return {name: paths for name, paths in sources.items() if len(paths) > 1}


def merge_labels(all_labels_lists):
    seen, kept = set(), []
    for labels in all_labels_lists:
        for label in labels:
            name_el = label.find("name")
            if name_el is None:
                continue
            key = (name_el.text or "").strip()
            if not key or key in seen:
                continue
            seen.add(key)
            kept.append(label)
    return kept


def build_merged_xml(all_parsed, merged_labels):
    root = ET.Element("annotations")
    ET.SubElement(root, "version").text = "1.1"
    task = ET.SubElement(ET.SubElement(root, "meta"), "task")
    ET.SubElement(task, "name").text = "Merged Annotations"
    ET.SubElement(task, "size").text = str(sum(len(p.images) for p in all_parsed))
    ET.SubElement(task, "mode").text = "annotation"
    labels_el = ET.SubElement(task, "labels")
    for label in merged_labels:
        labels_el.append(label)
    counter = 0
    for p in all_parsed:
        for img in p.images:
            new = ET.Element("image")
            new.set("id", str(counter))
            new.set("name", img.get("name", ""))
            new.set("width", img.get("width", "0"))
            new.set("height", img.get("height", "0"))
            for child in img:
                new.append(child)
            root.append(new)
            counter += 1
    return root


def save_xml(root, output_path):
    folder = os.path.dirname(output_path)
    if folder:
        os.makedirs(folder, exist_ok=True)
    text = minidom.parseString(ET.tostring(root, encoding="unicode")).toprettyxml(indent="  ")
    lines = text.split("\n")
    if lines[0].startswith("<?xml"):
        text = "\n".join(lines[1:])
    with open(output_path, "w", encoding="utf-8") as f:
        f.write(text)


def main(argv=None):
    ap = argparse.ArgumentParser(description="Merge multiple CVAT for Images 1.1 XML files "
                                             "(covering disjoint image sets) into one XML.")
    ap.add_argument("inputs", nargs="+", metavar="XML", help="two or more input CVAT XML files")
    ap.add_argument("--out", required=True, metavar="PATH", help="path for the merged output XML")
    ap.add_argument("--images-dir", metavar="DIR", default=None,
                    help="optional folder of images; when given, verify every annotated image "
                         "exists on disk before merging")
    args = ap.parse_args(argv)
    if len(args.inputs) < 2:
        ap.error("need at least two input XMLs to merge")
    print("\n" + "═" * 55 + "\n  CVAT XML Merger\n" + "═" * 55)
    print("\n--- Step 1: Parsing XML files ---")
    all_parsed = []
    for path in args.inputs:
        images, labels, names = parse_xml(path)
        all_parsed.append(ParsedInput(path, images, labels, names))
        n_ann = sum(len(img) for img in images)
        print(f"  {os.path.basename(path):<25} → {len(images):>3} images | {n_ann:>4} annotations")
    total = sum(len(p.images) for p in all_parsed)
    print(f"\n  Total images across all XMLs : {total}")
    print("\n--- Step 2: Checking for duplicate image names ---")
    dups = check_duplicates(all_parsed)
    if dups:
        print("\n  DUPLICATES FOUND — merge aborted.\n")
        print(f"  {'Image Name':<40} Found In")
        print("  " + "─" * 70)
        for name in sorted(dups):
            print(f"  {name:<40}")
            for p in dups[name]:
                print(f"    → {os.path.basename(p)}")
        print("\n  ACTION: Rename the duplicate images in CVAT and re-export before merging.\n")
        return
    print("  No duplicates found — all image names are unique.")
    if args.images_dir:
        print("\n--- Step 3: Verifying images exist on disk ---")
        missing = [img.get("name", "") for p in all_parsed for img in p.images
                   if not os.path.exists(os.path.join(args.images_dir, img.get("name", "")))]
        if missing:
            print(f"  WARNING: {len(missing)} image(s) not found in {args.images_dir}:")
            for name in missing[:10]:
                print(f"    ✗ {name}")
            if len(missing) > 10:
                print(f"    ... and {len(missing) - 10} more")
            print("  Proceeding with merge anyway.")
        else:
            print(f"  All {total} images verified on disk.")
    else:
        print("\n--- Step 3: skipped (no --images-dir given) ---")
    print("\n--- Step 4: Merging label definitions ---")
    merged_labels = merge_labels([p.labels for p in all_parsed])
    label_names = [lab.find("name").text for lab in merged_labels]
    print(f"  Unique labels ({len(label_names)}): {label_names}")
    print("\n--- Step 5: Building merged XML ---")
    root = build_merged_xml(all_parsed, merged_labels)
    print(f"--- Step 6: Saving to {args.out} ---")
    save_xml(root, args.out)
    counts = Counter(child.tag for p in all_parsed for img in p.images for child in img)
    print("\n" + "═" * 55 + "\n  Merge Complete\n" + "─" * 55)
    print(f"  Images merged     : {total}")
    print(f"  Unique labels     : {len(merged_labels)}")
    print("\n  Annotations by type:")
    for tag in sorted(counts):
        print(f"    {tag:<15}: {counts[tag]}")
    print(f"\n  Output → {args.out}")
    print("═" * 55 + "\n")


if __name__ == "__main__":
    sys.exit(main())
