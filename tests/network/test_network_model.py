"""The network classes on the host: weight names, state dicts, modes, configuration checks
and the guarded weight reads of the factory."""
import io
import logging
import os
import zipfile

import numpy as np
import pytest
import torch

import mivra
from tests.fixtures.network_files import full_config, make_tiny_network, tiny_config

HERE = os.path.dirname(os.path.abspath(__file__))


def golden(name):
    with open(os.path.join(HERE, name)) as f:
        return f.read().split()


@pytest.fixture(scope="module")
def tiny_net():
    return make_tiny_network().eval()


def small_input(seed=0):
    g = torch.Generator().manual_seed(seed)
    return torch.rand(1, 3, 64, 96, generator=g)


def test_parameter_names_match_golden_lists():
    assert list(mivra.get_cls_net(tiny_config()).state_dict().keys()) == golden(
        "golden_names_tiny.txt")
    # The full size is only built, never run.
    assert list(mivra.get_cls_net(full_config()).state_dict().keys()) == golden(
        "golden_names_full.txt")


def test_host_classes_are_torch_modules():
    for cls in (mivra.BasicBlock, mivra.Bottleneck, mivra.HighResolutionModule,
                mivra.HighResolutionNet):
        assert issubclass(cls, torch.nn.Module)
    assert mivra.blocks_dict == {"BASIC": mivra.BasicBlock, "BOTTLENECK": mivra.Bottleneck}
    assert (mivra.BasicBlock.expansion, mivra.Bottleneck.expansion) == (1, 4)
    assert mivra.BatchNorm2d is torch.nn.BatchNorm2d and mivra.BN_MOMENTUM == 0.1


def test_state_dict_round_trip_gives_identical_outputs(tiny_net, tmp_path):
    path = tmp_path / "weights"
    torch.save(tiny_net.state_dict(), path)
    other = mivra.get_cls_net(tiny_config()).eval()
    x = small_input()
    with torch.no_grad():
        assert not torch.equal(other(x), tiny_net(x))
        result = other.load_state_dict(torch.load(path, weights_only=True))
        assert list(result.missing_keys) == [] and list(result.unexpected_keys) == []
        assert torch.equal(other(x), tiny_net(x))
    # The sigmoid variant has the same names and loads the same file.
    line = mivra.get_cls_net_l(tiny_config()).eval()
    line.load_state_dict(torch.load(path, weights_only=True))
    with torch.no_grad():
        out = line(x)
    assert out.min() >= 0 and out.max() <= 1
    assert not torch.allclose(out.sum(1), torch.ones(1))


def test_strict_load_names_missing_and_unexpected_keys(tiny_net):
    state = tiny_net.state_dict()
    state.pop("head.0.3.bias")
    state["head.0.9.weight"] = torch.zeros(1)
    net = mivra.get_cls_net(tiny_config())
    before = net.state_dict()["conv1.weight"].clone()
    with pytest.raises(RuntimeError) as e:
        net.load_state_dict(state)
    assert 'Missing key(s) in state_dict: "head.0.3.bias"' in str(e.value)
    assert 'Unexpected key(s) in state_dict: "head.0.9.weight"' in str(e.value)
    assert str(e.value).startswith("Error(s) in loading state_dict for HighResolutionNet:")
    # A failed load copies nothing.
    assert torch.equal(net.state_dict()["conv1.weight"], before)
    state = tiny_net.state_dict()
    state["conv1.weight"] = torch.zeros(64, 3, 1, 1)
    with pytest.raises(RuntimeError, match="size mismatch for conv1.weight"):
        net.load_state_dict(state)


def test_modes_devices_and_dtypes(tiny_net):
    net = mivra.get_cls_net(tiny_config())
    assert net.training
    assert net.eval() is net and not net.training
    assert net.train() is net and net.training
    assert net.to("cpu") is net
    net.to(torch.float64)
    assert all(p.dtype == torch.float64 for p in net.parameters())
    assert net.state_dict()["bn1.running_mean"].dtype == torch.float64
    assert len(list(net.parameters())) == len([k for k in golden("golden_names_tiny.txt")
                                               if not k.endswith(("running_mean", "running_var",
                                                                  "num_batches_tracked"))])


def test_factory_initialisation_and_extra_keywords():
    torch.manual_seed(3)
    a = mivra.get_cls_net(tiny_config(), unused=1)
    sd = a.state_dict()
    assert all(torch.all(sd[k] == 1) for k in sd if k.endswith("bn1.weight"))
    assert all(torch.all(sd[k] == 0) for k in sd if k.endswith("bn1.bias"))
    w = mivra.get_cls_net(full_config()).state_dict()["stage4.0.branches.0.0.conv1.weight"]
    # Kaiming normal, fan-out, ReLU gain: std = sqrt(2 / (48 * 9)).
    assert abs(w.std().item() - (2 / (48 * 9)) ** 0.5) < 0.005


def test_training_mode_updates_running_statistics():
    net = mivra.get_cls_net(tiny_config())
    before = net.state_dict()["bn1.running_mean"].clone()
    net(small_input()).sum().backward()
    assert not torch.equal(net.state_dict()["bn1.running_mean"], before)
    assert net.state_dict()["conv1.weight"].grad is None  # detached view
    assert next(iter(net.parameters())).grad is not None


class Evil:
    def __reduce__(self):
        return (os.system, ("touch " + Evil.marker,))


def test_pretrained_weights_are_read_as_tensors_only(tmp_path, tiny_net):
    Evil.marker = str(tmp_path / "ran")
    evil = tmp_path / "evil"
    torch.save({"conv1.weight": Evil()}, evil)
    with pytest.raises(ValueError, match="holds objects other than tensors"):
        mivra.get_cls_net(tiny_config(), str(evil))
    assert not os.path.exists(Evil.marker)

    not_mapping = tmp_path / "list"
    torch.save([torch.zeros(1)], not_mapping)
    with pytest.raises(ValueError, match="is not a mapping of names to tensors"):
        mivra.get_cls_net(tiny_config(), pretrained=str(not_mapping))

    with pytest.raises(SystemExit) as e:
        mivra.get_cls_net(tiny_config(), str(tmp_path / "absent"))
    assert str(e.value) == "Weights %s not found." % (tmp_path / "absent")
    with pytest.raises(SystemExit):
        mivra.get_cls_net(tiny_config(), str(tmp_path))  # a folder is no file

    # A partial file: the names the network has are taken, the others ignored.
    partial = tmp_path / "partial"
    conv1 = tiny_net.state_dict()["conv1.weight"]
    torch.save({"conv1.weight": conv1, "not.a.name": torch.zeros(1)}, partial)
    net = mivra.get_cls_net(tiny_config(), str(partial))
    assert torch.equal(net.state_dict()["conv1.weight"], conv1)


def saved(obj, legacy=False):
    buf = io.BytesIO()
    torch.save(obj, buf, _use_new_zipfile_serialization=not legacy)
    return buf.getvalue()


def damaged_storage():
    """A zip archive whose tensor record's header is overwritten: the archive and its pickle
    open, the tensor's data does not."""
    data = bytearray(saved({"conv1.weight": torch.zeros(64)}))
    record = [i for i in zipfile.ZipFile(io.BytesIO(bytes(data))).infolist()
              if i.filename.endswith("data/0")][0]
    data[record.header_offset:record.header_offset + 4] = b"XXXX"
    return bytes(data)


# Random bytes that stop torch's reader with different errors (an unknown operand, an empty
# stack, an index past a list's end, an undecodable name, a missing key).
RANDOM = [np.random.default_rng(seed).bytes(4096) for seed in (0, 17, 21, 54, 62)]
UNREADABLE = "is not a readable weight file ("
OTHER_OBJECTS = "holds objects other than tensors and was refused unread ("


# Each file is made when its test runs (an Evil pickles the marker path of that test).
@pytest.mark.parametrize("make, wording", [
    *[(lambda r=r: r, UNREADABLE) for r in RANDOM],
    (lambda: b"", UNREADABLE + "EOFError)"),
    (lambda: b"version https://git-lfs.github.com/spec/v1\noid sha256:0\nsize 9\n", UNREADABLE),
    (lambda: saved({"conv1.weight": torch.zeros(64)})[:300],
     UNREADABLE + "RuntimeError: PytorchStreamReader failed reading zip archive"),
    (damaged_storage, UNREADABLE + "PytorchStreamReader failed reading file data/0"),
    (lambda: saved({"conv1.weight": torch.zeros(64)}, legacy=True)[:40], UNREADABLE),
    (lambda: saved({"conv1.weight": Evil()}), OTHER_OBJECTS + "Unsupported class posix.system)"),
    (lambda: saved({"conv1.weight": Evil()}, legacy=True),
     OTHER_OBJECTS + "Unsupported class posix.system)"),
])
def test_weight_file_refusals_say_what_the_file_is(tmp_path, make, wording):
    Evil.marker = str(tmp_path / "ran")
    path = tmp_path / "keypoint"
    path.write_bytes(make())
    with pytest.raises(ValueError) as err:
        mivra.get_cls_net(tiny_config(), str(path))
    assert str(err.value).startswith("weight file %r %s" % (str(path), wording)), str(err.value)
    assert not os.path.exists(Evil.marker)


def stage(cfg, s):
    return cfg["MODEL"]["EXTRA"]["STAGE%d" % s]


def bad(edit):
    cfg = tiny_config()
    edit(cfg)
    return cfg


@pytest.mark.parametrize("edit, error, text", [
    (lambda c: stage(c, 3).pop("FUSE_METHOD"), KeyError, "FUSE_METHOD"),
    (lambda c: stage(c, 2).update(BLOCK="basic"), KeyError, "basic"),
    (lambda c: c["MODEL"].pop("NUM_JOINTS"), KeyError, "NUM_JOINTS"),
    (lambda c: stage(c, 2).update(NUM_MODULES=1.0), TypeError, "cannot be interpreted"),
    (lambda c: stage(c, 3).update(NUM_CHANNELS=[4, 8, 1e9]), ValueError, "STAGE3 NUM_CHANNELS"),
    (lambda c: stage(c, 4).update(NUM_BLOCKS=[10 ** 6] * 4), ValueError, "STAGE4 NUM_BLOCKS"),
    (lambda c: stage(c, 4).update(NUM_MODULES=10 ** 9), ValueError, "NUM_MODULES"),
    (lambda c: c["MODEL"].update(NUM_JOINTS=0), ValueError, "NUM_JOINTS"),
    (lambda c: c["MODEL"]["EXTRA"].update(FINAL_CONV_KERNEL=10 ** 6), ValueError, "KERNEL"),
    (lambda c: stage(c, 4).update(NUM_BRANCHES=3, NUM_BLOCKS=[1] * 3, NUM_CHANNELS=[4, 8, 16]),
     ValueError, "must be 4"),
    (lambda c: stage(c, 2).update(NUM_CHANNELS=["4", "8"]), TypeError, "numbers"),
])
def test_bad_configurations_fail_before_allocation(edit, error, text):
    with pytest.raises(error, match=text):
        mivra.get_cls_net(bad(edit))


def test_branch_list_mismatch_is_logged_then_raised(caplog):
    cfg = bad(lambda c: stage(c, 3).update(NUM_BLOCKS=[1, 1]))
    with caplog.at_level(logging.ERROR, logger="mivra"):
        with pytest.raises(ValueError) as e:
            mivra.HighResolutionNet(cfg)
    assert str(e.value) == "NUM_BRANCHES(3) <> NUM_BLOCKS(2)"
    assert [r.getMessage() for r in caplog.records] == ["NUM_BRANCHES(3) <> NUM_BLOCKS(2)"]
    with pytest.raises(TypeError):
        mivra.get_cls_net(None)


def test_high_resolution_module_channels_and_fusion():
    inchannels = [32, 64]
    unit = mivra.HighResolutionModule(2, mivra.Bottleneck, [1, 1], inchannels, [32, 64], "SUM")
    assert unit.get_num_inchannels() is inchannels and inchannels == [128, 256]
    keys = unit.state_dict().keys()
    assert "branches.0.0.downsample.0.weight" in keys
    assert "fuse_layers.1.0.0.0.weight" in keys and "fuse_layers.0.1.0.weight" in keys
    x = [torch.rand(1, 32, 9, 15), torch.rand(1, 64, 5, 8)]
    given = list(x)
    out = unit.eval()(x)
    assert [t.shape for t in out] == [(1, 128, 9, 15), (1, 256, 5, 8)]
    assert x[0] is not given[0] and x[0].shape == (1, 128, 9, 15)  # branch outputs written back
    single = mivra.HighResolutionModule(1, mivra.BasicBlock, [2], [8], [8], "SUM", False)
    assert not any(k.startswith("fuse_layers") for k in single.state_dict())


def test_blocks_shapes_and_inputs_untouched():
    shortcut = torch.nn.Sequential(torch.nn.Conv2d(32, 64, 1, stride=2, bias=False),
                                   torch.nn.BatchNorm2d(64))
    block = mivra.BasicBlock(32, 64, 2.0, shortcut)
    assert "downsample.1.running_var" in block.state_dict()
    assert block.stride == 2 and isinstance(block.stride, int)
    x = torch.rand(1, 32, 15, 15)
    copy = x.clone()
    y = block.eval()(x)
    assert y.shape == (1, 64, 8, 8) and y.min() >= 0 and torch.equal(x, copy)
    # The block runs the shortcut's own weights.
    with torch.no_grad():
        shortcut[0].weight.zero_()
        shortcut[1].running_mean.fill_(5.0)
    assert not torch.equal(block(x), y)
    # Any module is kept as the downsample; one that does not fit fails in the pass.
    odd = mivra.BasicBlock(32, 64, 2, torch.nn.Linear(2, 2))
    with pytest.raises(RuntimeError):
        odd(x)
    with pytest.raises(RuntimeError):
        mivra.Bottleneck(64, 64)(torch.rand(1, 64, 8, 8))  # 256 against an identity of 64
    conv = mivra.conv3x3(48.7, 96, 2.0)
    assert (conv.in_channels, conv.out_channels, conv.stride, conv.bias) == (48, 96, (2, 2), None)
