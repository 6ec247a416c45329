"""The keypoint network as a plain torch.nn module tree, for the benchmarks: the same layers,
parameter names and forward steps as the module's network, so that the module's weights load
into it by name and both run the same ops."""
import torch
from torch import nn
import torch.nn.functional as F

BN_MOMENTUM = 0.01


def conv(cin, cout, kernel, stride=1, padding=0, bias=False):
    return nn.Conv2d(cin, cout, kernel, stride, padding, bias=bias)


def bn(c):
    return nn.BatchNorm2d(c, momentum=BN_MOMENTUM)


class BasicBlock(nn.Module):
    expansion = 1

    def __init__(self, cin, planes, stride=1, downsample=None):
        super().__init__()
        self.conv1, self.bn1 = conv(cin, planes, 3, stride, 1), bn(planes)
        self.relu = nn.ReLU(inplace=True)
        self.conv2, self.bn2 = conv(planes, planes, 3, 1, 1), bn(planes)
        self.downsample = downsample

    def forward(self, x):
        out = self.relu(self.bn1(self.conv1(x)))
        out = self.bn2(self.conv2(out))
        out += x if self.downsample is None else self.downsample(x)
        return self.relu(out)


class Bottleneck(nn.Module):
    expansion = 4

    def __init__(self, cin, planes, stride=1, downsample=None):
        super().__init__()
        self.conv1, self.bn1 = conv(cin, planes, 1), bn(planes)
        self.conv2, self.bn2 = conv(planes, planes, 3, stride, 1), bn(planes)
        self.conv3, self.bn3 = conv(planes, planes * 4, 1), bn(planes * 4)
        self.relu = nn.ReLU(inplace=True)
        self.downsample = downsample

    def forward(self, x):
        out = self.relu(self.bn1(self.conv1(x)))
        out = self.relu(self.bn2(self.conv2(out)))
        out = self.bn3(self.conv3(out))
        out += x if self.downsample is None else self.downsample(x)
        return self.relu(out)


BLOCKS = {"BASIC": BasicBlock, "BOTTLENECK": Bottleneck}


def bilinear(x, like):
    return F.interpolate(x, size=like.shape[2:], mode="bilinear", align_corners=False)


class HighResolutionModule(nn.Module):
    def __init__(self, block, num_blocks, cins, channels, multi_scale_output):
        super().__init__()
        self.cins = list(cins)
        branches = []
        for b, (n, c) in enumerate(zip(num_blocks, channels)):
            out = c * block.expansion
            down = (nn.Sequential(conv(self.cins[b], out, 1), bn(out))
                    if self.cins[b] != out else None)
            layers = [block(self.cins[b], c, 1, down)] + [block(out, c) for _ in range(1, n)]
            self.cins[b] = out
            branches.append(nn.Sequential(*layers))
        self.branches = nn.ModuleList(branches)
        n = len(channels)
        self.fuse_layers = None
        if n > 1:
            rows = []
            for i in range(n if multi_scale_output else 1):
                row = []
                for j in range(n):
                    ci, cj = self.cins[i], self.cins[j]
                    if j > i:
                        row.append(nn.Sequential(conv(cj, ci, 1), bn(ci)))
                    elif j == i:
                        row.append(None)
                    else:
                        steps = []
                        for k in range(i - j):
                            last = k == i - j - 1
                            step = [conv(cj, ci if last else cj, 3, 2, 1), bn(ci if last else cj)]
                            if not last:
                                step.append(nn.ReLU(inplace=True))
                            steps.append(nn.Sequential(*step))
                        row.append(nn.Sequential(*steps))
                rows.append(nn.ModuleList(row))
            self.fuse_layers = nn.ModuleList(rows)
        self.relu = nn.ReLU(inplace=True)

    def forward(self, x):
        if len(self.branches) == 1:
            return [self.branches[0](x[0])]
        x = [branch(xi) for branch, xi in zip(self.branches, x)]
        fused = []
        for i, row in enumerate(self.fuse_layers):
            y = x[0] if i == 0 else row[0](x[0])
            for j in range(1, len(x)):
                if j == i:
                    y = y + x[j]
                elif j > i:
                    y = y + bilinear(row[j](x[j]), x[i])
                else:
                    y = y + row[j](x[j])
            fused.append(self.relu(y))
        return fused


def transition(pre, cur):
    layers = []
    for i, c in enumerate(cur):
        if i < len(pre):
            layers.append(nn.Sequential(conv(pre[i], c, 3, 1, 1), bn(c), nn.ReLU(inplace=True))
                          if pre[i] != c else None)
            continue
        links = []
        for j in range(i + 1 - len(pre)):
            out = c if j == i - len(pre) else pre[-1]
            links.append(nn.Sequential(conv(pre[-1], out, 3, 2, 1), bn(out), nn.ReLU(inplace=True)))
        layers.append(nn.Sequential(*links))
    return nn.ModuleList(layers)


class HighResolutionNet(nn.Module):
    def __init__(self, config):
        super().__init__()
        model = config["MODEL"]
        extra = model["EXTRA"]
        self.conv1, self.bn1 = conv(3, 64, 3, 2, 1), bn(64)
        self.conv2, self.bn2 = conv(64, 64, 3, 2, 1), bn(64)
        self.relu = nn.ReLU(inplace=True)
        self.layer1 = nn.Sequential(
            Bottleneck(64, 64, 1, nn.Sequential(conv(64, 256, 1), bn(256))),
            *[Bottleneck(256, 64) for _ in range(3)])
        previous = [256]
        self.branch_counts = []
        for s in (2, 3, 4):
            stage = extra["STAGE%d" % s]
            block = BLOCKS[stage["BLOCK"]]
            channels = [c * block.expansion for c in stage["NUM_CHANNELS"]]
            setattr(self, "transition%d" % (s - 1), transition(previous, channels))
            units, cins = [], channels
            for _ in range(stage["NUM_MODULES"]):
                unit = HighResolutionModule(block, stage["NUM_BLOCKS"], cins,
                                            stage["NUM_CHANNELS"], True)
                cins = unit.cins
                units.append(unit)
            setattr(self, "stage%d" % s, nn.Sequential(*units))
            self.branch_counts.append(stage["NUM_BRANCHES"])
            previous = channels
        self.upsample = nn.Upsample(scale_factor=2, mode="nearest")
        head = sum(previous) + 64
        self.head = nn.Sequential(nn.Sequential(
            conv(head, head, 1, bias=True), bn(head), nn.ReLU(inplace=True),
            conv(head, model["NUM_JOINTS"], extra["FINAL_CONV_KERNEL"], bias=True),
            nn.Softmax(dim=1)))

    def forward(self, x):
        x = self.conv1(x)
        x_skip = x.clone()
        x = self.relu(self.bn1(x))
        x = self.layer1(self.relu(self.bn2(self.conv2(x))))
        y_list = [x]
        for s, branches in zip((1, 2, 3), self.branch_counts):
            trans = getattr(self, "transition%d" % s)
            x_list = []
            for i in range(branches):
                if trans[i] is not None:
                    x_list.append(trans[i](x if s == 1 else y_list[-1]))
                else:
                    x_list.append(x if s == 1 else y_list[i])
            y_list = x_list
            for unit in getattr(self, "stage%d" % (s + 1)):
                y_list = unit(y_list)
        x = torch.cat([y_list[0]] + [bilinear(y, y_list[0]) for y in y_list[1:]], 1)
        x = torch.cat([self.upsample(x), x_skip], 1)
        return self.head(x)


def plain_copy(config, net):
    """A plain torch.nn copy of the module's network `net` built from `config`."""
    copy = HighResolutionNet(config)
    copy.load_state_dict(net.state_dict())
    return copy.train(net.training)
