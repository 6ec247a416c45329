"""The network classes as module trees: members, children and layers as torch.nn builds
them, the builder methods, and a tree whose edits and modes reach the forward pass."""
import logging

import pytest
import torch
import torch.nn as nn

import mivra
from tests.fixtures.network_files import full_config, make_tiny_network, tiny_config
from tests.network import plain_network as plain


def tree(module):
    return [(name, type(m).__name__) for name, m in module.named_modules()]


def leaves(module):
    return [(name, repr(m)) for name, m in module.named_modules() if not list(m.children())]


def shortcut(cls, inplanes, planes, stride):
    out = planes * cls.expansion
    return nn.Sequential(nn.Conv2d(inplanes, out, 1, stride=stride, bias=False),
                         nn.BatchNorm2d(out, momentum=0.1))


def unit(mod, branches, block, multi_scale_output):
    widths = [4, 8, 16][:branches]
    return mod.HighResolutionModule(branches, getattr(mod, block), [2] * branches, list(widths),
                                    widths, "SUM", multi_scale_output)


CASES = {
    "basic": lambda mod: mod.BasicBlock(8, 8),
    "basic with downsample": lambda mod: mod.BasicBlock(4, 8, 2, shortcut(mod.BasicBlock, 4, 8, 2)),
    "bottleneck": lambda mod: mod.Bottleneck(16, 4),
    "bottleneck with downsample": lambda mod: mod.Bottleneck(8, 4, 1, shortcut(mod.Bottleneck, 8, 4, 1)),
    "2 branches basic": lambda mod: unit(mod, 2, "BasicBlock", True),
    "2 branches bottleneck, one output": lambda mod: unit(mod, 2, "Bottleneck", False),
    "3 branches basic, one output": lambda mod: unit(mod, 3, "BasicBlock", False),
    "3 branches bottleneck": lambda mod: unit(mod, 3, "Bottleneck", True),
    "tiny net": lambda mod: mod.HighResolutionNet(tiny_config()),
    "full net": lambda mod: mod.HighResolutionNet(full_config()),
}


@pytest.mark.parametrize("case", CASES)
def test_member_tables_are_torch_module_trees(case):
    ours, reference = CASES[case](mivra), CASES[case](plain)
    assert tree(ours) == tree(reference)
    assert leaves(ours) == leaves(reference)
    for name in ("fuse_method", "num_branches", "multi_scale_output", "stride", "inplanes",
                 "stage2_cfg", "stage4_cfg"):
        if hasattr(reference, name):
            assert getattr(ours, name) == getattr(reference, name), name
    state = ours.state_dict()
    assert list(state) == list(reference.state_dict())
    parameters, buffers = dict(ours.named_parameters()), dict(ours.named_buffers())
    assert list(parameters) == [k for k in state if k in parameters]
    assert list(buffers) == [k for k in state if k in buffers]
    assert len(parameters) + len(buffers) == len(state)
    for key, tensor in state.items():
        named = parameters[key] if key in parameters else buffers[key]
        assert named.data_ptr() == tensor.data_ptr() and named.shape == tensor.shape
        assert isinstance(named, nn.Parameter) == (key in parameters)


def test_members_keep_the_given_objects():
    inchannels = [4, 8]
    ours = mivra.HighResolutionModule(2, mivra.BasicBlock, [1, 1], inchannels, [4, 8], "SUM")
    assert ours.num_inchannels is inchannels and ours.get_num_inchannels() is inchannels
    assert ours.fuse_layers[0][0] is None and ours.fuse_layers[1][1] is None
    cfg = tiny_config()
    net = mivra.HighResolutionNet(cfg)
    assert net.stage3_cfg is cfg["MODEL"]["EXTRA"]["STAGE3"]
    assert net.transition2[0] is None and net.transition2[1] is None
    block = mivra.BasicBlock(8, 8)
    assert block.downsample is None and "downsample" not in dict(block.named_children())


@pytest.fixture
def reference_pair():
    """The tiny network and the plain torch.nn one holding a copy of its weights."""
    ours = make_tiny_network()
    reference = plain.HighResolutionNet(tiny_config())
    reference.load_state_dict(ours.state_dict())
    return ours, reference


def small_input(seed=0):
    return torch.rand(2, 3, 64, 96, generator=torch.Generator().manual_seed(seed))


def outputs(ours, reference, x):
    with torch.no_grad():
        a, b = ours(x), reference(x)
    assert torch.equal(a, b)
    return a


def test_in_place_edits_and_modes_reach_the_forward(reference_pair):
    ours, reference = reference_pair
    x = small_input()
    before = outputs(ours.eval(), reference.eval(), x)
    for net in (ours, reference):
        with torch.no_grad():
            net.stage3[0].fuse_layers[0][1][0].weight.zero_()
    edited = outputs(ours, reference, x)
    assert not torch.allclose(edited, before)
    # One block in training mode (batch statistics, running statistics updated) in an
    # evaluated network, then the whole network in training mode.
    ours.stage2[0].branches[1][0].train()
    reference.stage2[0].branches[1][0].train()
    one_block = outputs(ours, reference, x)
    assert not torch.allclose(one_block, edited)
    assert torch.equal(ours.state_dict()["stage2.0.branches.1.0.bn1.running_mean"],
                       reference.state_dict()["stage2.0.branches.1.0.bn1.running_mean"])
    assert not torch.allclose(outputs(ours.train(), reference.train(), x), one_block)
    # Loading and requires_grad_ act on the tensors the forward runs on.
    ours.eval().load_state_dict(reference.eval().state_dict())
    assert torch.equal(ours(x), outputs(ours, reference, x))
    ours.requires_grad_(False)
    assert not ours(x).requires_grad
    # to() converts parameters in place and replaces buffers: both reach the forward.
    outputs(ours.double(), reference.double(), x.double())


def test_gradients_reach_the_host_parameters(reference_pair):
    ours, _ = reference_pair
    ours(small_input()).sum().backward()
    assert ours.head[0][0].weight.grad is not None and ours.conv1.weight.grad is not None


def test_host_built_pieces_run_through_their_children():
    # A host downsample of plain torch layers, and a builder overridden by a subclass.
    torch.manual_seed(1)
    ours = mivra.BasicBlock(4, 8, 2, shortcut(mivra.BasicBlock, 4, 8, 2)).eval()
    reference = plain.BasicBlock(4, 8, 2, shortcut(plain.BasicBlock, 4, 8, 2)).eval()
    reference.load_state_dict(ours.state_dict())
    x = torch.rand(1, 4, 9, 9)
    with torch.no_grad():
        ours.downsample[0].weight.mul_(3)
        reference.downsample[0].weight.mul_(3)
        assert torch.allclose(ours(x), reference(x), atol=1e-6)

    class HostFusion(mivra.HighResolutionModule):
        def _make_fuse_layers(self):
            return plain.fuse_layers(self.num_branches, self.num_inchannels,
                                     self.multi_scale_output)

    ours = unit(type("Host", (), {"HighResolutionModule": HostFusion, "Bottleneck": mivra.Bottleneck}),
                3, "Bottleneck", True).eval()
    reference = unit(plain, 3, "Bottleneck", True).eval()
    assert tree(ours)[1:] == tree(reference)[1:]
    reference.load_state_dict(ours.state_dict())
    x = [torch.rand(1, 4, 12, 20), torch.rand(1, 8, 6, 10), torch.rand(1, 16, 3, 5)]
    with torch.no_grad():
        got, want = ours(list(x)), reference(list(x))
    assert all(torch.allclose(a, b, atol=1e-6) for a, b in zip(got, want))


def test_construction_calls_the_builders_in_order():
    calls = []

    class Recording(mivra.HighResolutionNet):
        def _make_layer(self, *args, **kwargs):
            calls.append(("layer", args[1:], kwargs))
            return super()._make_layer(*args, **kwargs)

        def _make_transition_layer(self, pre, cur):
            calls.append(("transition", list(pre), list(cur)))
            return super()._make_transition_layer(pre, cur)

        def _make_stage(self, cfg, channels, *args, **kwargs):
            calls.append(("stage", cfg["NUM_BRANCHES"], kwargs))
            return super()._make_stage(cfg, channels, *args, **kwargs)

    net = Recording(tiny_config())
    assert calls == [
        ("layer", (64, 64, 4), {}),
        ("transition", [256], [4, 8]), ("stage", 2, {}),
        ("transition", [4, 8], [4, 8, 16]), ("stage", 3, {}),
        ("transition", [4, 8, 16], [4, 8, 16, 32]), ("stage", 4, {"multi_scale_output": True}),
    ]
    with torch.no_grad():
        assert net.eval()(small_input()).shape == (2, 58, 32, 48)


def branch_check(caplog, *lists):
    unit = object.__new__(mivra.HighResolutionModule)
    with caplog.at_level(logging.ERROR, logger="mivra"):
        caplog.clear()
        with pytest.raises(ValueError) as e:
            unit._check_branches(3, mivra.BasicBlock, *lists)
    assert [r.getMessage() for r in caplog.records] == [str(e.value)]
    return str(e.value)


def test_builder_methods_on_their_edge_cases(caplog):
    three = [1, 1, 1]
    # (num_blocks, num_inchannels, num_channels): the first failing test names its list.
    assert branch_check(caplog, [1, 1], [4], [4] * 4) == "NUM_BRANCHES(3) <> NUM_BLOCKS(2)"
    assert branch_check(caplog, three, [4], [4] * 4) == "NUM_BRANCHES(3) <> NUM_CHANNELS(4)"
    assert branch_check(caplog, three, [4], three) == "NUM_BRANCHES(3) <> NUM_INCHANNELS(1)"

    inchannels = [4, 8]
    unit = mivra.HighResolutionModule(2, mivra.BasicBlock, [1, 1], inchannels, [4, 8], "SUM")
    unit.num_inchannels = [5, 8]
    branch = unit._make_one_branch(0, mivra.Bottleneck, [0, 1], [2, 8])
    assert len(branch) == 1 and unit.num_inchannels == [8, 8]
    assert repr(branch[0].downsample[0]) == "Conv2d(5, 8, kernel_size=(1, 1), stride=(1, 1), bias=False)"
    assert isinstance(unit._make_branches(2, mivra.BasicBlock, [1, 1], [4, 8]), nn.ModuleList)
    assert unit._make_fuse_layers() is not None

    net = mivra.HighResolutionNet(tiny_config())
    layer = net._make_layer(mivra.BasicBlock, 64, 64, 1, 2)
    assert len(layer) == 1 and layer[0].downsample[0].stride == (2, 2) and layer[0].stride == 2
    layer = net._make_layer(mivra.BasicBlock, 64, 64, 0)
    assert len(layer) == 1 and layer[0].downsample is None and net.inplanes == 64
    assert [t is None for t in net._make_transition_layer([48, 8], [48.0, 8, 16])] == [True, True, False]
    transition = net._make_transition_layer([4], [4, 8, 16])
    assert transition[0] is None and len(transition[1]) == 1 and len(transition[2]) == 2
    assert transition[2][0][0].out_channels == 4 and transition[2][1][0].out_channels == 16

    cfg = dict(tiny_config()["MODEL"]["EXTRA"]["STAGE3"], NUM_MODULES=3)
    stage, channels = net._make_stage(cfg, [4, 8, 16], False)
    assert [u.multi_scale_output for u in stage] == [True, True, False]
    assert channels is stage[2].num_inchannels
    given = [4, 8, 16]
    stage, channels = net._make_stage(dict(cfg, NUM_MODULES=0), given)
    assert len(stage) == 0 and channels is given
    x, x_skip = torch.rand(1, 4 + 8 + 16 + 32, 3, 5), torch.rand(1, 64, 6, 10)
    assert net._make_head(x, x_skip).shape == (1, 58, 6, 10)


def test_builder_argument_errors():
    net = mivra.HighResolutionNet(tiny_config())
    with pytest.raises(TypeError):
        net._make_layer(mivra.BasicBlock, 64, 64)
    with pytest.raises(TypeError):
        net._make_head(torch.rand(1, 1, 1, 1))
    with pytest.raises(TypeError):
        mivra.HighResolutionModule(2, mivra.BasicBlock, [1, 1], [4, 8], [4, 8])

    class NoExpansion(nn.Module):
        pass

    with pytest.raises(AttributeError, match="expansion"):
        net._make_layer(NoExpansion, 64, 64, 1)
    with pytest.raises(AttributeError, match="expansion"):
        mivra.HighResolutionModule(1, NoExpansion, [1], [4], [4], "SUM")
    with pytest.raises(KeyError):
        net._make_stage({"NUM_MODULES": 1, "NUM_BRANCHES": 1}, [4])
    with pytest.raises(ValueError, match="num_channels"):
        mivra.HighResolutionModule(1, mivra.BasicBlock, [1], [4], [10 ** 9], "SUM")


def test_misshapen_builder_results_fail_without_crashing():
    net = mivra.HighResolutionNet(tiny_config())

    class Hollow(mivra.HighResolutionModule):
        def _make_branches(self, num_branches, block, num_blocks, num_channels):
            return net._make_transition_layer([4, 8], [4, 8])  # two empty positions

    hollow = Hollow(2, mivra.BasicBlock, [1, 1], [4, 8], [4, 8], "SUM")
    with pytest.raises(TypeError):
        hollow([torch.rand(1, 4, 8, 8), torch.rand(1, 8, 4, 4)])
