"""Class-aware weight transfer: class outputs move by class name, everything else must match."""
import pytest
import torch
from torch import nn

from quorel_engine import warm_start as ws


class Tiny(nn.Module):
    """Every kind of tensor the transfer tells apart."""

    def __init__(self, nc):
        super().__init__()
        self.body = nn.Conv2d(3, 4, 1)                      # shared features
        self.bn = nn.BatchNorm2d(4)                         # buffers too
        self.cls = nn.Conv2d(4, nc, 1)                      # class axis 0 (weight and bias)
        self.mix = nn.Parameter(torch.randn(4, nc))         # class axis 1
        self.extra = nn.Parameter(torch.randn(nc + 1))      # follows nc, but not one row per class
        self.hidden = nn.Linear(4, min(nc, 3))              # sized by min(nc, 3): same at both probes


def build(nc):
    return Tiny(nc)


def trained(nc, seed=7):
    torch.manual_seed(seed)
    m = Tiny(nc)
    with torch.no_grad():
        for p in m.parameters():
            p.add_(1.0)  # clearly unlike any fresh value
        m.bn.running_mean.fill_(0.5)
    return m


def fresh(nc):
    torch.manual_seed(123)
    m = Tiny(nc)
    return m, {k: v.clone() for k, v in m.state_dict().items()}


def test_class_axes_found_from_two_probe_builds():
    axes, other = ws._class_axes(build)
    assert axes == {"cls.weight": 0, "cls.bias": 0, "mix": 1}
    assert other == {"extra"}
    shapes = ws._shapes(build(2))
    assert list(shapes) == list(build(2).state_dict()) and shapes["cls.weight"] == (2, 4, 1, 1)
    assert type(shapes["cls.weight"]) is tuple


def test_rows_follow_class_names():
    base = trained(2)
    old = base.state_dict()
    model, before = fresh(2)
    counts = ws.transfer(model, old, ["a", "b"], ["b", "c"], build)
    sd = model.state_dict()
    # Output channel 0 ("b") is the base's channel 1; channel 1 ("c") keeps its fresh values.
    assert torch.equal(sd["cls.weight"][0], old["cls.weight"][1])
    assert torch.equal(sd["cls.bias"][0], old["cls.bias"][1])
    assert torch.equal(sd["cls.weight"][1], before["cls.weight"][1])
    assert torch.equal(sd["mix"][:, 0], old["mix"][:, 1]) and torch.equal(sd["mix"][:, 1], before["mix"][:, 1])
    assert torch.equal(sd["body.weight"], old["body.weight"])
    assert torch.equal(sd["bn.running_mean"], old["bn.running_mean"])
    # Same class count but other names: the nc+1 tensor is not carried.
    assert torch.equal(sd["extra"], before["extra"])
    assert counts == {"transferred": 9, "class_remapped": 3, "reset": 1, "class_reset": 0}
    assert list(counts) == ["transferred", "class_remapped", "reset", "class_reset"]
    assert sum(counts[k] for k in ("transferred", "class_remapped", "reset")) == len(sd)


def test_identical_and_permuted_class_lists():
    old = trained(3).state_dict()
    model, _ = fresh(3)
    counts = ws.transfer(model, old, ["a", "b", "c"], ["a", "b", "c"], build)
    assert counts == {"transferred": 10, "class_remapped": 3, "reset": 0, "class_reset": 0}
    assert all(torch.equal(v, old[k]) for k, v in model.state_dict().items())

    model, _ = fresh(3)
    ws.transfer(model, old, ["a", "b", "c"], ["c", "a", "b"], build)
    sd = model.state_dict()
    for j, i in enumerate([2, 0, 1]):
        assert torch.equal(sd["cls.weight"][j], old["cls.weight"][i]) and torch.equal(sd["cls.bias"][j], old["cls.bias"][i])


def test_missing_shared_tensor_refuses_and_leaves_the_model_untouched():
    old = dict(trained(2).state_dict())
    del old["body.bias"]
    old["bn.weight"] = torch.zeros(5)
    model, before = fresh(2)
    with pytest.raises(ws.Incompatible) as err:
        ws.transfer(model, old, ["a", "b"], ["a", "b"], build)
    assert str(err.value) == ("its architecture differs from this run's (2 of 13 weight tensors don't match, "
                              "e.g. 'body.bias')")
    assert isinstance(err.value, Exception)
    assert all(torch.equal(v, before[k]) for k, v in model.state_dict().items())


@pytest.mark.parametrize("change, old_classes, counts", [
    # a class-output tensor missing from the base: reset, never an error
    (lambda sd: sd.pop("cls.bias"), ["a", "b"], {"transferred": 10, "class_remapped": 2, "reset": 1, "class_reset": 1}),
    # a base class list that does not match its own class rows: every class-axis tensor is reset (and
    # the nc + 1 tensor, the class lists being different)
    (lambda sd: None, ["a", "b", "c"], {"transferred": 9, "class_remapped": 0, "reset": 4, "class_reset": 3}),
    # keys only the base has are ignored
    (lambda sd: sd.update(stray=torch.ones(3)), ["a", "b"],
     {"transferred": 10, "class_remapped": 3, "reset": 0, "class_reset": 0}),
])
def test_class_tensors_that_cannot_be_rebuilt_are_reset(change, old_classes, counts):
    old = dict(trained(2).state_dict())
    change(old)
    model, _ = fresh(2)
    assert ws.transfer(model, old, old_classes, ["a", "b"], build) == counts


def test_half_precision_base_is_cast_to_the_new_dtype():
    base = trained(2).half()
    model, _ = fresh(2)
    ws.transfer(model, base.state_dict(), ["a", "b"], ["b", "a"], build)
    sd = model.state_dict()
    assert sd["body.weight"].dtype == torch.float32 and sd["cls.weight"].dtype == torch.float32
    assert torch.equal(sd["body.weight"], base.state_dict()["body.weight"].float())
    assert torch.equal(sd["cls.weight"][0], base.state_dict()["cls.weight"][1].float())
    assert not any(p.requires_grad is False for p in model.parameters())


def test_more_classes_than_the_base():
    old = trained(2).state_dict()
    model, before = fresh(4)
    counts = ws.transfer(model, old, ["a", "b"], ["x", "b", "y", "a"], build)
    sd = model.state_dict()
    assert torch.equal(sd["cls.weight"][1], old["cls.weight"][1]) and torch.equal(sd["cls.weight"][3], old["cls.weight"][0])
    assert torch.equal(sd["cls.weight"][0], before["cls.weight"][0])
    # hidden is sized min(nc, 3): 2 rows in the base, 3 here, so it starts fresh without counting as a
    # class reset; extra (nc + 1) differs in shape too.
    assert torch.equal(sd["hidden.weight"], before["hidden.weight"])
    assert counts == {"transferred": 7, "class_remapped": 3, "reset": 3, "class_reset": 0}


def test_repeated_base_name_uses_its_last_rows():
    old = trained(3).state_dict()
    model, _ = fresh(3)
    ws.transfer(model, old, ["a", "b", "a"], ["a", "b", "c"], build)
    assert torch.equal(model.state_dict()["cls.weight"][0], old["cls.weight"][2])
