"""The keypoint network written plainly in torch.nn, layer by layer as the module's classes
describe themselves: the reference the module tree and its forward are compared with."""
import torch
import torch.nn as nn
import torch.nn.functional as F

BN_MOMENTUM = 0.1


def norm(channels):
    return nn.BatchNorm2d(channels, momentum=BN_MOMENTUM)


def conv3x3(in_planes, out_planes, stride=1):
    return nn.Conv2d(int(in_planes), int(out_planes), kernel_size=3, stride=int(stride),
                     padding=1, bias=False)


def shortcut(inplanes, out, stride):
    return nn.Sequential(nn.Conv2d(inplanes, out, kernel_size=1, stride=stride, bias=False),
                         norm(out))


class BasicBlock(nn.Module):
    expansion = 1

    def __init__(self, inplanes, planes, stride=1, downsample=None):
        super().__init__()
        self.conv1 = conv3x3(inplanes, planes, stride)
        self.bn1 = norm(int(planes))
        self.relu = nn.ReLU(inplace=True)
        self.conv2 = conv3x3(planes, planes)
        self.bn2 = norm(int(planes))
        self.downsample = downsample
        self.stride = int(stride)

    def forward(self, x):
        out = self.relu(self.bn1(self.conv1(x)))
        out = self.bn2(self.conv2(out))
        out += x if self.downsample is None else self.downsample(x)
        return self.relu(out)


class Bottleneck(nn.Module):
    expansion = 4

    def __init__(self, inplanes, planes, stride=1, downsample=None):
        super().__init__()
        inplanes, planes, stride = int(inplanes), int(planes), int(stride)
        self.conv1 = nn.Conv2d(inplanes, planes, kernel_size=1, bias=False)
        self.bn1 = norm(planes)
        self.conv2 = nn.Conv2d(planes, planes, kernel_size=3, stride=stride, padding=1, bias=False)
        self.bn2 = norm(planes)
        self.conv3 = nn.Conv2d(planes, planes * 4, kernel_size=1, bias=False)
        self.bn3 = norm(planes * 4)
        self.relu = nn.ReLU(inplace=True)
        self.downsample = downsample
        self.stride = stride

    def forward(self, x):
        out = self.relu(self.bn1(self.conv1(x)))
        out = self.relu(self.bn2(self.conv2(out)))
        out = self.bn3(self.conv3(out))
        out += x if self.downsample is None else self.downsample(x)
        return self.relu(out)


blocks_dict = {"BASIC": BasicBlock, "BOTTLENECK": Bottleneck}


def fuse_layers(num_branches, channels, multi_scale_output):
    if num_branches == 1:
        return None
    c = [int(v) for v in channels]
    rows = []
    for i in range(num_branches if multi_scale_output else 1):
        row = []
        for j in range(num_branches):
            if j > i:
                row.append(nn.Sequential(nn.Conv2d(c[j], c[i], 1, 1, 0, bias=False), norm(c[i])))
            elif j == i:
                row.append(None)
            else:
                steps = []
                for k in range(i - j):
                    out = c[i] if k == i - j - 1 else c[j]
                    step = [nn.Conv2d(c[j], out, 3, 2, 1, bias=False), norm(out)]
                    if k < i - j - 1:
                        step.append(nn.ReLU(inplace=True))
                    steps.append(nn.Sequential(*step))
                row.append(nn.Sequential(*steps))
        rows.append(nn.ModuleList(row))
    return nn.ModuleList(rows)


class HighResolutionModule(nn.Module):
    def __init__(self, num_branches, blocks, num_blocks, num_inchannels, num_channels,
                 fuse_method, multi_scale_output=True):
        super().__init__()
        self.num_inchannels = num_inchannels
        self.fuse_method = fuse_method
        self.num_branches = num_branches
        self.multi_scale_output = multi_scale_output
        branches = []
        for b in range(num_branches):
            inc = int(num_inchannels[b])
            out = int(num_channels[b] * blocks.expansion)
            planes = int(num_channels[b])
            layers = [blocks(inc, planes, 1, shortcut(inc, out, 1) if inc != out else None)]
            num_inchannels[b] = out
            layers += [blocks(out, planes) for _ in range(1, num_blocks[b])]
            branches.append(nn.Sequential(*layers))
        self.branches = nn.ModuleList(branches)
        self.fuse_layers = fuse_layers(num_branches, num_inchannels, multi_scale_output)
        self.relu = nn.ReLU(inplace=True)

    def forward(self, x):
        if self.num_branches == 1:
            return [self.branches[0](x[0])]
        for i in range(self.num_branches):
            x[i] = self.branches[i](x[i])
        out = []
        for i, row in enumerate(self.fuse_layers):
            y = x[0] if i == 0 else row[0](x[0])
            for j in range(1, self.num_branches):
                if j == i:
                    y = y + x[j]
                elif j > i:
                    y = y + F.interpolate(row[j](x[j]), size=[x[i].shape[2], x[i].shape[3]],
                                          mode="bilinear")
                else:
                    y = y + row[j](x[j])
            out.append(self.relu(y))
        return out


def make_layer(block, inplanes, planes, blocks, stride=1):
    out = planes * block.expansion
    downsample = shortcut(inplanes, out, stride) if stride != 1 or inplanes != out else None
    layers = [block(inplanes, planes, stride, downsample)]
    layers += [block(out, planes) for _ in range(1, blocks)]
    return nn.Sequential(*layers)


def transition_layer(pre, cur):
    layers = []
    for i in range(len(cur)):
        if i < len(pre):
            layers.append(None if pre[i] == cur[i] else nn.Sequential(
                nn.Conv2d(int(pre[i]), int(cur[i]), 3, 1, 1, bias=False), norm(int(cur[i])),
                nn.ReLU(inplace=True)))
        else:
            links = []
            for j in range(i + 1 - len(pre)):
                inc = int(pre[-1])
                out = int(cur[i]) if j == i - len(pre) else inc
                links.append(nn.Sequential(nn.Conv2d(inc, out, 3, 2, 1, bias=False), norm(out),
                                           nn.ReLU(inplace=True)))
            layers.append(nn.Sequential(*links))
    return nn.ModuleList(layers)


class HighResolutionNet(nn.Module):
    def __init__(self, config):
        super().__init__()
        extra = config["MODEL"]["EXTRA"]
        self.inplanes = 64
        self.conv1 = nn.Conv2d(3, 64, kernel_size=3, stride=2, padding=1, bias=False)
        self.bn1 = norm(64)
        self.conv2 = nn.Conv2d(64, 64, kernel_size=3, stride=2, padding=1, bias=False)
        self.bn2 = norm(64)
        self.relu = nn.ReLU(inplace=True)
        self.layer1 = make_layer(Bottleneck, 64, 64, 4)
        pre = [256]
        for s in (2, 3, 4):
            cfg = extra["STAGE%d" % s]
            setattr(self, "stage%d_cfg" % s, cfg)
            block = blocks_dict[cfg["BLOCK"]]
            channels = [c * block.expansion for c in cfg["NUM_CHANNELS"]]
            setattr(self, "transition%d" % (s - 1), transition_layer(pre, channels))
            units = []
            for i in range(cfg["NUM_MODULES"]):
                units.append(HighResolutionModule(cfg["NUM_BRANCHES"], block, cfg["NUM_BLOCKS"],
                                                  channels, cfg["NUM_CHANNELS"],
                                                  cfg["FUSE_METHOD"], True))
            setattr(self, "stage%d" % s, nn.Sequential(*units))
            pre = channels
        self.upsample = nn.Upsample(scale_factor=2, mode="nearest")
        width = int(sum(pre) + self.inplanes)
        self.head = nn.Sequential(nn.Sequential(
            nn.Conv2d(width, width, kernel_size=1), norm(width), nn.ReLU(inplace=True),
            nn.Conv2d(width, config["MODEL"]["NUM_JOINTS"], extra["FINAL_CONV_KERNEL"]),
            nn.Softmax(dim=1)))

    def forward(self, x):
        x = self.conv1(x)
        x_skip = x.clone()
        x = self.relu(self.bn2(self.conv2(self.relu(self.bn1(x)))))
        x = self.layer1(x)
        y = [x]
        for s in (2, 3, 4):
            transition = getattr(self, "transition%d" % (s - 1))
            x_list = []
            for i in range(getattr(self, "stage%d_cfg" % s)["NUM_BRANCHES"]):
                if transition[i] is not None:
                    x_list.append(transition[i](y[-1]))
                else:
                    x_list.append(y[i])
            y = getattr(self, "stage%d" % s)(x_list)
        h, w = y[0].shape[2], y[0].shape[3]
        x = torch.cat([y[0]] + [F.interpolate(t, size=(h, w), mode="bilinear") for t in y[1:]], 1)
        x = torch.cat([self.upsample(x), x_skip], 1)
        return self.head(x)
