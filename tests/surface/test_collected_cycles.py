"""Objects of the module's classes, and of host subclasses of them, that are left only in a
reference cycle are freed by the garbage collector, their __del__ and weakref callbacks run.

A host keeps its own references the usual way (`self.on_frame = self.handle`, a list that holds
its owner): an object the collector cannot free keeps its whole model in memory for the life of
the process."""
import contextlib
import gc
import os
import weakref

import pytest

import mivra


# Each class of ours, and how to make an instance of it (or of a subclass): cls, model folder.
MAKERS = {
    "Mivra": (mivra.Mivra, lambda cls, folder: _quiet(cls, folder)),
    "BasicBlock": (mivra.BasicBlock, lambda cls, folder: cls(4, 4)),
    "Bottleneck": (mivra.Bottleneck, lambda cls, folder: cls(16, 4)),
    "BoundingBox": (mivra.BoundingBox,
                    lambda cls, folder: cls(x1=0, y1=0, x2=1, y2=1, cls_id=0, conf=0.5)),
    "OskFrameResult": (mivra.OskFrameResult,
                       lambda cls, folder: cls(frame_id=0, boxes=[], keypoints=[])),
    "InvalidMask": (mivra.InvalidMask, lambda cls, folder: cls("rule")),
}


def _quiet(cls, folder):
    with open(os.devnull, "w") as devnull, contextlib.redirect_stdout(devnull):
        return cls(folder)


def _subclass(base, kind):
    """The host's own class over `base`: as it is, one or two levels down, with __del__ or
    with __slots__."""
    if kind == "the class itself":
        return base
    if kind == "subclass":
        return type("Sub", (base,), {})
    if kind == "subclass of a subclass":
        return type("SubSub", (type("Sub", (base,), {}),), {})
    if kind == "subclass with __del__":
        return type("WithDel", (base,), {"__del__": lambda self: DELETED.append(type(self))})
    if kind == "subclass with __slots__":
        return type("WithSlots", (base,), {"__slots__": ("slot",)})
    raise AssertionError(kind)


DELETED = []
KINDS = ["the class itself", "subclass", "subclass of a subclass", "subclass with __del__",
         "subclass with __slots__"]


class Probe:
    """Held by the object and holding it: the cycle. Freed only with the object (records take
    no weak references of their own)."""

    def __init__(self, owner):
        self.owner = owner


def _close_cycle(obj, kind):
    """A cycle through obj's slot, an attribute, or (for a record, whose fields are fixed) a
    list it holds; returns the probe in it."""
    probe = Probe(obj)
    if kind == "subclass with __slots__":
        obj.slot = probe
    elif isinstance(obj, mivra.OskFrameResult):
        obj.keypoints.append(probe)
    elif isinstance(obj, mivra.BoundingBox):
        object.__setattr__(obj, "held", probe)
    else:
        obj.held = probe
    return probe


@pytest.fixture(scope="module")
def empty_folder(tmp_path_factory):
    return str(tmp_path_factory.mktemp("no_models"))


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name", list(MAKERS))
def test_an_object_only_in_a_cycle_is_freed(name, kind, empty_folder):
    base, make = MAKERS[name]
    if kind == "subclass with __slots__" and name in ("BoundingBox", "OskFrameResult"):
        pytest.skip("a record's class takes no slots of its own")
    cls = _subclass(base, kind)
    DELETED.clear()
    gc.collect()
    # A weakref callback that collects again, while the collector frees the cycle.
    called = []
    obj = make(cls, empty_folder)
    probe = _close_cycle(obj, kind)
    ref = weakref.ref(probe, lambda r: (called.append(True), gc.collect()))
    del obj, probe
    gc.collect()
    gc.collect()
    assert ref() is None, "%s (%s) kept alive by its own cycle" % (name, kind)
    assert called == [True]
    if kind == "subclass with __del__":
        assert DELETED == [cls]


def test_a_subclass_in_a_cycle_gives_its_models_back(model_folder):
    # The whole object, models included: its network's tensors go with it.
    class Miner(mivra.Mivra):
        def handle(self):
            pass

    miner = _quiet(Miner, model_folder)
    # The collector sees the instance's dict once, as it sees a plain object's.
    assert [r is miner.__dict__ for r in gc.get_referents(miner)].count(True) == 1
    miner.on_frame = miner.handle  # a bound method: the cycle a host makes without noticing
    network = weakref.ref(miner.keypoints_model)
    ref = weakref.ref(miner)
    del miner
    gc.collect()
    assert ref() is None
    assert network() is None
