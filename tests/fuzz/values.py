"""Argument generators of the fuzz harness: odd but legal host values, by kind.

Each generator takes a `Draw` (the call's random source plus the batch's shared fixtures) and
returns one value. Most draws are plausible (a real frame, real keypoints) so that calls reach
deep into the code; the rest are hostile: NaN, infinities, huge and negative numbers, wrong
element types, numpy scalars, arrays of every dtype, shape, ndim and stride, empty and huge
frames, and objects whose conversions raise or empty the list that holds them.
"""
import math
import random

import numpy as np

INTS = [0, 1, -1, 2, 3, 4, 5, 31, 32, 33, 100, 101, 720, 1280, 1920, 10000, 2 ** 31 - 1,
        2 ** 31, -2 ** 31, 2 ** 63, -2 ** 63 - 1, 10 ** 30]
FLOATS = [0.0, -0.0, 0.5, 1.0, -1.0, 1280.5, 1e-300, 1e300, -1e300, math.nan, math.inf,
          -math.inf, 2.0 ** 31, 2.0 ** 63]
DTYPES = [np.uint8, np.int8, np.uint16, np.int16, np.int32, np.uint32, np.int64, np.uint64,
          np.float16, np.float32, np.float64, np.bool_, np.complex64, object]
SIZES = [(0, 0), (0, 5), (5, 0), (1, 1), (1, 10000), (10000, 1), (3, 4), (64, 48),
         (720, 1280), (4320, 7680)]


class Draw:
    """The random source of one call and the fixtures of its batch."""

    def __init__(self, rng: random.Random, fixtures: dict):
        self.rng = rng
        self.np = np.random.default_rng(rng.getrandbits(64))
        self.fx = fixtures

    def chance(self, p):
        return self.rng.random() < p

    def pick(self, seq):
        return seq[self.rng.randrange(len(seq))]


class Evil:
    """An entry whose host protocols misbehave: they raise, or empty the list that holds it
    (`victim`, set once the list is built) before answering."""

    def __init__(self, mode):
        self.mode = mode
        self.victim = None

    def _strike(self):
        if self.victim is not None:
            # Found by identity: `self in victim` would compare the entries, and a numpy
            # entry's comparison asks this object for its length, which strikes again (a
            # recursion numpy swallows and retries, without end).
            mine = [i for i, item in enumerate(self.victim) if item is self]
            if self.mode.endswith("remove") and mine:
                del self.victim[mine[0]]
            else:
                del self.victim[:]
        if self.mode.startswith("raise"):
            raise RuntimeError("evil " + self.mode)

    def __float__(self):
        self._strike()
        return 1.0

    def __int__(self):
        self._strike()
        return 1

    def __index__(self):
        self._strike()
        return 1

    def __eq__(self, other):
        self._strike()
        return False

    def __lt__(self, other):
        self._strike()
        return False

    __gt__ = __le__ = __ge__ = __lt__
    __hash__ = object.__hash__

    def __iter__(self):
        self._strike()
        return iter((1.0, 1.0))

    def __len__(self):
        self._strike()
        return 2

    def __getitem__(self, i):
        self._strike()
        if i in (0, 1):
            return 1.0
        raise IndexError(i)

    def __repr__(self):
        return "Evil(%r)" % self.mode


EVIL_MODES = ["raise", "clear", "raise-remove", "clear-remove"]


def evil(d):
    return Evil(d.pick(EVIL_MODES))


def number(d):
    r = d.rng.random()
    if r < 0.35:
        return d.pick(INTS)
    if r < 0.7:
        return d.pick(FLOATS)
    if r < 0.85:
        return d.pick([np.int64, np.int32, np.uint8, np.float32, np.float64, np.bool_])(
            d.pick([0, 1, 3, 255]))
    return d.pick([True, False, None, "1", b"1", 1j, [1], (1,), evil(d)])


def count(d):
    """The length of a result the caller asks for (n_keypoints): any a caller may ask, and
    odd types; not 2**31 (honouring that takes tens of gigabytes, as the plain host does)."""
    if d.chance(0.7):
        return d.pick([-1, 0, 1, 4, 31, 32, 33, 10000])
    n = number(d)
    return 10001 if isinstance(n, int) and not isinstance(n, bool) and abs(n) > 10000 else n


def size(d):
    """A frame dimension: mostly plausible, sometimes what no frame can have."""
    if d.chance(0.6):
        return d.pick([1, 2, 64, 200, 640, 720, 1080, 1280, 1920])
    return number(d)


def output_size(d):
    """An output side of a warp: as `size`, but not 2**31 (honouring that takes tens of
    gigabytes, as the plain host does): a side past 4000 becomes 4001, keeping its sign."""
    n = size(d)
    if isinstance(n, int) and not isinstance(n, bool) and abs(n) > 4000:
        return 4001 if n > 0 else -4001
    return n


def coordinate(d):
    if d.chance(0.7):
        return d.pick([int, float])(d.rng.uniform(-50, 2000))
    return number(d)


def point(d):
    r = d.rng.random()
    if r < 0.75:
        return (coordinate(d), coordinate(d))
    if r < 0.8:
        return [coordinate(d), coordinate(d)]
    if r < 0.85:
        return np.array([coordinate(d) for _ in range(2)], dtype=d.pick(DTYPES[:11]))
    if r < 0.9:
        return d.pick([(), (1,), (1, 2, 3), None, "ab", 5, {1: 2}])
    return evil(d)


def arm(entries, holder):
    """Points the Evil entries (and the Evil coordinates of pairs) at `holder`."""
    for e in entries:
        if isinstance(e, Evil):
            e.victim = holder
        elif isinstance(e, (tuple, list)):
            for c in e:
                if isinstance(c, Evil):
                    c.victim = holder
    return holder


def keypoints(d):
    """A keypoint list: the rendered frame's true keypoints, perturbed or not, or a list of
    0, 31, 33 or 10000 entries of odd points."""
    r = d.rng.random()
    if r < 0.4:
        kps = list(d.fx["frame_keypoints"])
        for _ in range(d.rng.randrange(4)):
            kps[d.rng.randrange(len(kps))] = point(d)
        return arm(kps, kps)
    if r < 0.5:
        return list(d.fx["template_keypoints"])
    n = d.pick([0, 1, 4, 31, 32, 33, 10000])
    kps = [point(d) if d.chance(0.3) else (d.rng.randrange(-10, 1300), d.rng.randrange(-10, 800))
           for _ in range(n)]
    if d.chance(0.1):
        return tuple(kps)
    return arm(kps, kps)


def array(d, shape=None, dtype=None):
    """An array of any dtype, shape, ndim and stride."""
    if shape is None:
        r = d.rng.random()
        if r < 0.6:
            shape = d.pick(SIZES[:-1] if d.chance(0.95) else SIZES) + (3,)
        elif r < 0.8:
            shape = d.pick(SIZES[:-1])
        else:
            shape = d.pick([(), (0,), (5,), (2, 3, 4, 5), (4, 4, 0), (4, 4, 1), (4, 4, 2),
                            (4, 4, 4), (4, 4, 5), (2, 2, 600)])
    if dtype is None:
        dtype = np.uint8 if d.chance(0.6) else d.pick(DTYPES)
    if dtype is object:
        a = np.empty(shape, dtype=object)
        a.fill(d.pick([None, 1, "x"]))
        return a
    a = d.np.integers(0, 256, size=shape).astype(dtype)
    r = d.rng.random()
    if r < 0.1 and a.ndim >= 2:
        a = a[::-1]
    elif r < 0.2 and a.ndim >= 2:
        a = a.swapaxes(0, 1)
    elif r < 0.3 and a.ndim >= 2 and a.shape[0] > 1:
        a = a[::2]
    elif r < 0.35 and a.ndim >= 1:
        a = np.lib.stride_tricks.as_strided(a, shape=a.shape, strides=(0,) * a.ndim)
    return a


def frame(d):
    r = d.rng.random()
    if r < 0.4:
        return d.fx["frame"].copy() if d.chance(0.5) else d.fx["frame"]
    if r < 0.9:
        return array(d)
    return d.pick([None, [[1, 2, 3]], "frame", 3, evil(d)])


def wide_image(d):
    """An image of more channels than an OpenCV Mat holds (512), around that count, or with
    the channel axis first (3 x H x W: H x W channels): the shapes whose channel count once
    reached a Mat type unchecked."""
    shape = d.pick([(4, 5, 512), (4, 5, 513), (6, 4, 520), (3, 3, 1024), (2, 2, 1500),
                    (3, 68, 105), (3, 680, 1050), (1, 40, 600), (4, 30, 700)])
    dtype = np.uint8 if d.chance(0.7) else d.pick([np.float32, np.float64, np.int16, np.uint16])
    return array(d, shape, dtype)


def small_frame(d):
    """A frame small enough that a warp of a wide image into it stays far below the memory
    limit (the warp's output has the image's channels)."""
    if d.chance(0.7):
        return d.fx["small_frame"]
    return array(d, d.pick([(48, 64, 3), (48, 64), (3, 4, 3), (1, 1, 3)]))


def small_size(d):
    """An output side for a warp of a wide image."""
    return d.pick([0, 1, 2, 16, 48, 64, -1, 64.5, None])


def mask(d):
    r = d.rng.random()
    if r < 0.3:
        return d.fx["ground_mask"]
    if r < 0.8:
        shape = d.pick(SIZES[:-1]) if d.chance(0.8) else d.pick([(0,), (5,), (4, 4, 1), (4, 4, 3)])
        dtype = np.uint8 if d.chance(0.7) else d.pick(DTYPES)
        m = array(d, shape, dtype)
        if m.dtype != object and d.chance(0.7):
            m = (m > 128).astype(m.dtype)
        return m
    return frame(d)


def homography(d):
    r = d.rng.random()
    if r < 0.4:
        return d.fx["homography"]
    if r < 0.7:
        return d.np.normal(size=(3, 3)).astype(d.pick([np.float64, np.float32]))
    if r < 0.8:
        return np.array(d.pick([np.zeros((3, 3)), np.full((3, 3), math.nan),
                                np.full((3, 3), math.inf), np.eye(3) * 1e300]))
    return array(d, d.pick([(3,), (2, 3), (3, 3, 1), (4, 4), (0, 0)]))


def points4(d):
    if d.chance(0.6):
        return d.np.uniform(-100, 1500, size=(4, 1, 2)).astype(d.pick([np.float32, np.float64]))
    return d.pick([array(d, d.pick([(4, 2), (3, 2), (8,), (0,), (4, 1, 2)])), [1, 2, 3], None,
                   keypoints(d)])


def tensor(d):
    import torch
    r = d.rng.random()
    if r < 0.6:
        shape = d.pick([(1, 3, 8, 8), (2, 58, 16, 16), (1, 1, 1, 1), (0, 3, 4, 4), (1, 3, 0, 5),
                        (1, 58, 270, 480)])
    else:
        shape = d.pick([(), (3,), (2, 3), (1, 2, 3), (1, 2, 3, 4, 5)])
    t = torch.rand(shape) if d.chance(0.8) else torch.randint(0, 9, shape)
    if d.chance(0.1):
        t = t.double()
    if d.chance(0.1) and t.dim() == 4:
        t = t.contiguous(memory_format=torch.channels_last)
    if d.chance(0.05) and t.is_floating_point():
        t = t.fill_(math.nan)
    return t


def peaks(d):
    import torch
    if d.chance(0.6):
        b, c = d.pick([(1, 57), (2, 57), (1, 1), (0, 3), (3, 2)])
        t = torch.rand(b, c, d.pick([1, 2]), 3) * torch.tensor([960.0, 540.0, 1.0])
        return t.double() if d.chance(0.2) else t
    return tensor(d)


def frames(d):
    n = d.pick([0, 1, 2, 3, 5])
    items = [frame(d) if d.chance(0.3) else d.fx[d.pick(["small_frame", "frame"])]
             for _ in range(n)]
    r = d.rng.random()
    if r < 0.1:
        return tuple(items)
    if r < 0.15:
        return (f for f in items)
    return arm(items, items)


def model(d):
    if d.chance(0.85):
        return d.fx["network"]()
    return d.pick([None, "model", lambda x: x, frame(d)])


def config(d):
    from tests.fixtures.network_files import tiny_config
    c = tiny_config()
    if d.chance(0.5):
        stage = c["MODEL"]["EXTRA"]["STAGE%d" % d.pick([2, 3, 4])]
        key = d.pick(["NUM_MODULES", "NUM_BRANCHES", "NUM_BLOCKS", "NUM_CHANNELS", "BLOCK",
                      "FUSE_METHOD"])
        stage[key] = d.pick([0, -1, 10 ** 9, [0], [], [4] * 9, "BASIC", "BOTTLENECK", None, 1.5,
                             [10 ** 9], [-4, 8]])
    if d.chance(0.2):
        c["MODEL"]["NUM_JOINTS"] = d.pick([0, -1, 10 ** 9, "58", None])
    if d.chance(0.1):
        return d.pick([{}, None, [], {"MODEL": None}])
    return c


def path(d):
    from pathlib import Path
    return d.pick([Path(d.fx["template_png"]), d.fx["template_png"], Path("/nonexistent.png"),
                   Path("/"), Path("/etc/hostname"), None, 3, b"/tmp"])


def boxes(d):
    n = d.pick([0, 1, 3])
    return [[coordinate(d) for _ in range(4)] for _ in range(n)] if d.chance(0.7) else number(d)


def results(d):
    """A batch's frame results (OskFrameResult), as the post-processing takes them."""
    import mivra
    out = []
    for i in range(d.pick([0, 1, 4, 5])):
        kps = keypoints(d) if d.chance(0.5) else list(d.fx["frame_keypoints"])
        try:
            out.append(mivra.OskFrameResult(frame_id=i, boxes=[], keypoints=kps))
        except Exception:  # the record refuses the entries: a plain list in its place
            out.append(kps)
    return arm(out, out) if d.chance(0.9) else tuple(out)


def frame_results(d):
    """The adjustment pass's (frame_index, score, adjusted_success) per frame."""
    n = d.pick([0, 1, 4, 5])
    out = [(i if d.chance(0.9) else number(d), d.rng.random() if d.chance(0.8) else number(d),
            d.chance(0.5)) for i in range(n)]
    return arm(out, out)


def task_args(d):
    """The argument tuple of a per-frame task: a frame index, keypoints, frame, sizes."""
    items = [d.rng.randrange(-2, 6), keypoints(d), frame(d), size(d), size(d)]
    if d.chance(0.3):
        items = items[:d.rng.randrange(len(items))] + [anything(d)]
    return tuple(items)


def keypoint_sets(d):
    """Candidate keypoint sets of one frame: mostly the true set shifted and scaled a little
    (so that the scorers and the search reach their end), or sets of odd keypoint lists."""
    if d.chance(0.6):
        sets = []
        for _ in range(d.pick([1, 2, 5, 12])):
            dx, dy, s = d.rng.uniform(-15, 15), d.rng.uniform(-15, 15), d.rng.uniform(0.97, 1.03)
            sets.append([(0, 0) if (x, y) == (0, 0) else (640 + (x - 640) * s + dx, y + dy)
                         for x, y in d.fx["frame_keypoints"]])
    else:
        sets = [keypoints(d) for _ in range(d.pick([0, 1, 3]))]
    return arm(sets, sets) if d.chance(0.9) else tuple(sets)


def metadata(d):
    """The candidates' metadata: one tuple per candidate, as the adjustment makes them."""
    n = d.pick([0, 1, 5, 12, 40])
    items = [d.pick([("original",), ("scale", 0.99), ("corner_fix", "swap"), ("nudge", 1, -3, 3),
                     "original", (), None, 3, evil(d)]) for _ in range(n)]
    return arm(items, items)


def device(d):
    return d.pick(["cpu", "cpu", "cpu", "cuda", "cuda:0", "cpu:0", "meta", "mps", "", "nope",
                   None, 3, evil(d)])


def template(d):
    """A pitch template image: the drawn template mostly, else any frame."""
    return d.fx["template_image"] if d.chance(0.6) else frame(d)


def detections(d):
    """A batch's detector results (the stand-in detector's own objects on two frames)."""
    if d.chance(0.7):
        found = d.fx["detections"]()
        if found is not None:
            return list(found) if d.chance(0.8) else list(found)[:1]
    return d.pick([[], [None], [[1, 2, 3]], None, [evil(d)]])


def anything(d):
    return KINDS[d.pick(sorted(k for k in KINDS if k != "any" and k not in UNSWAPPED))](d)


KINDS = {
    "number": number, "count": count, "size": size, "output_size": output_size,
    "coordinate": coordinate, "point": point,
    "keypoints": keypoints, "frame": frame, "mask": mask, "homography": homography,
    "points4": points4, "tensor": tensor, "peaks": peaks, "frames": frames, "model": model,
    "config": config, "path": path, "boxes": boxes, "results": results,
    "frame_results": frame_results, "task_args": task_args, "keypoint_sets": keypoint_sets,
    "metadata": metadata, "device": device, "template": template, "detections": detections,
    "wide_image": wide_image, "small_frame": small_frame, "small_size": small_size,
    "any": anything,
}

# Kinds never swapped for another: a wide image warped into a full-size frame would ask for
# gigabytes (as the plain host would), which is no fault.
UNSWAPPED = {"wide_image", "small_frame", "small_size"}


def generate(d, kind):
    """A value of `kind`; now and then one of another kind (a wrong type)."""
    try:
        if kind not in UNSWAPPED and d.chance(0.12):
            return anything(d)
        return KINDS[kind](d)
    except (OverflowError, ValueError, TypeError):  # a number the drawn dtype cannot hold
        return d.pick(INTS)
