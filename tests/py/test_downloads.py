"""Finding out at once that pretrained weights cannot be downloaded: the local caches first, then
one short connection attempt per host, and an offline training run that fails its head with
the message naming the setting instead of waiting out the libraries' retries."""
import json
import os
import socket
import subprocess
import sys
from pathlib import Path

import pytest

from fixtures import tiny_training as tt

from quorel_engine import downloads

BIN = os.path.dirname(sys.executable)
PROXY_VARS = ("http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
              "NO_PROXY")


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def net(monkeypatch):
    """No proxy settings but those a test makes, and a fresh record of answers."""
    for var in PROXY_VARS:
        monkeypatch.delenv(var, raising=False)
    monkeypatch.setattr(downloads, "_REACHABLE", {})
    return monkeypatch


def test_a_host_that_refuses_is_found_once_and_remembered(net):
    port = closed_port()
    url = f"http://127.0.0.1:{port}/weights.pt"
    reason = downloads.unreachable(url)
    assert reason.startswith(f"cannot connect to 127.0.0.1:{port}: the connection was refused: nothing answers there (")
    with pytest.raises(ConnectionError, match=rf"^Download failure for {url}: cannot connect to 127\.0\.0\.1:{port}"):
        downloads.require(url)
    assert downloads._REACHABLE == {("127.0.0.1", port): reason.split(": ", 1)[1]}
    # The answer is kept for the run: the host is not tried again.
    downloads._REACHABLE[("127.0.0.1", port)] = "remembered"
    assert downloads.unreachable(url) == f"cannot connect to 127.0.0.1:{port}: remembered"


def test_a_host_name_that_does_not_resolve_is_said_in_words(net):
    # ".invalid" never resolves (RFC 2606): the system's resolver answers at once, offline or not.
    reason = downloads.unreachable("https://weights.invalid/w.pt")
    assert reason.startswith("cannot connect to weights.invalid:443: the host could not be found: no network, or its "
                             "name does not resolve ("), reason
    assert "gaierror" not in reason and "Errno" not in reason


def test_the_proxy_is_what_is_tried(net):
    port = closed_port()
    net.setenv("https_proxy", f"http://127.0.0.1:{port}")
    reason = downloads.unreachable("https://huggingface.co/timm/hrnet_w18_small.ms_in1k")
    assert reason.startswith(f"cannot connect to 127.0.0.1:{port} (the proxy for huggingface.co): ")
    # Another host behind the same proxy: its answer, named for that host.
    assert downloads.unreachable("https://github.com/x.pt").startswith(
        f"cannot connect to 127.0.0.1:{port} (the proxy for github.com): ")
    # A host the proxy settings leave out is tried directly.
    with socket.socket() as server:
        server.bind(("127.0.0.1", 0))
        server.listen()
        net.setenv("no_proxy", "127.0.0.1")
        assert downloads.unreachable(f"https://127.0.0.1:{server.getsockname()[1]}/w.pt") is None


def test_yolo_weights_that_need_no_download(net, tmp_path):
    from ultralytics.utils import SETTINGS

    local = tmp_path / "mine.pt"
    local.write_bytes(b"x")
    (Path(SETTINGS["weights_dir"]) / "cached_quorel_test.pt").parent.mkdir(parents=True, exist_ok=True)
    cached = Path(SETTINGS["weights_dir"]) / "cached_quorel_test.pt"
    cached.write_bytes(b"x")
    net.chdir(tmp_path)
    try:
        cases = [("yolov8n.yaml", None), (str(local), None), ("mine.pt", None), ("cached_quorel_test.pt", None),
                 ("yolov8s.pt", "https://github.com/ultralytics/assets/releases/latest/download/yolov8s.pt"),
                 ("https://example.org/w/best.pt", "https://example.org/w/best.pt")]
        assert [(m, downloads.yolo_weights_url(m)) for m, _ in cases] == cases
    finally:
        cached.unlink()


def test_timm_weights_in_the_hugging_face_cache_need_no_download(net, tmp_path):
    import huggingface_hub.constants as hf
    import timm.models

    net.setattr(hf, "HF_HUB_CACHE", str(tmp_path))
    hub_id = timm.models.get_pretrained_cfg("hrnet_w18_small").hf_hub_id
    assert downloads.timm_weights_url("hrnet_w18_small") == f"{hf.ENDPOINT}/{hub_id}"
    repo = tmp_path / ("models--" + hub_id.replace("/", "--"))
    (repo / "refs").mkdir(parents=True)
    (repo / "refs" / "main").write_text("0" * 40)
    (repo / "snapshots" / ("0" * 40)).mkdir(parents=True)
    (repo / "snapshots" / ("0" * 40) / "model.safetensors").write_bytes(b"x")
    assert downloads.timm_weights_url("hrnet_w18_small") is None
    assert downloads.timm_weights_url("no_such_backbone_xyz") is None  # timm itself says what is wrong


def test_torchvision_weights_in_the_torch_hub_cache_need_no_download(net, tmp_path):
    import torch.hub
    from torchvision.models import EfficientNet_B0_Weights

    net.setattr(torch.hub, "_hub_dir", str(tmp_path))
    weights = EfficientNet_B0_Weights.DEFAULT
    assert downloads.torchvision_weights_url(weights) == weights.url
    (tmp_path / "checkpoints").mkdir()
    (tmp_path / "checkpoints" / os.path.basename(weights.url)).write_bytes(b"x")
    assert downloads.torchvision_weights_url(weights) is None


def test_offline_training_fails_the_pretrained_head_at_once(tmp_path):
    """`quorel train` with the keypoint head's default pretrained backbone, every connection
    going to a closed local port as a proxy, and empty weight caches."""
    images, _ = tt.sample_dataset(tmp_path / "data", num_images=4)
    out = tmp_path / "out"
    port = closed_port()
    env = {**os.environ, "QUOREL_DEBUG": "", "HF_HUB_CACHE": str(tmp_path / "hf"), "TORCH_HOME": str(tmp_path / "th"),
           **{v: f"http://127.0.0.1:{port}" for v in PROXY_VARS if "no_" not in v.lower()}}
    env.pop("no_proxy", None)
    env.pop("NO_PROXY", None)
    proc = subprocess.run(
        [os.path.join(BIN, "quorel"), "train", "--dataset", str(tmp_path / "data" / "cvat" / "annotations.xml"),
         "--images", images, "--output", str(out), "--tasks", "keypoint", "--device", "cpu", "--epochs", "1",
         "--imgsz", "64", "--set", "NUM_WORKERS=0"],
        capture_output=True, text=True, env=env, timeout=120)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    failure = json.loads((out / "training_summary.json").read_text())["failures"]["keypoint"]
    assert failure.startswith("Download failure for https://huggingface.co/timm/hrnet_w18."), failure
    assert f"cannot connect to 127.0.0.1:{port} (the proxy for huggingface.co)" in failure
    # The command's advice is the option to pass.
    assert failure.endswith(" \u2014 the default KP_SEG_PRETRAINED=True needs a download that failed; pass "
                            "--set KP_SEG_PRETRAINED=false to train from scratch"), failure
    assert "  FAILED: " + failure in proc.stdout
