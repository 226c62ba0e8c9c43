"""Random call frames for every operation.

Each frame is drawn from a seed: mostly a plausible problem, often with one or
more hostile changes (element types, ranks, extents, attribute values, index
data outside its bounds, empty buffers, misaligned buffers, a device with less
shared memory). Every buffer is exactly as large as its shape, and an empty one
has no byte that may be touched, so that AddressSanitizer sees any access
outside a buffer. Every answer must be success or a clear status:

- success launches at most one kernel;
- an error has the XLA code that its prefix says (invalid argument 3 for
  "QOR_ERROR[InvalidArgument]: " and for the binding's decoding failures, 13
  for the other prefixes), a short printable message, and, unless `debug`
  asked for a synchronisation, neither launched a kernel nor wrote a result;
- no crash, no sanitizer report, no hang.

The frames of one operation run in a child process, so that a crash or a hang
is reported with the frame that caused it, its sanitizer reports and a command
that replays it. The seed is fixed (QOR_RANDOM_FRAMES_SEED, default 1; "random"
draws a fresh one) and QOR_RANDOM_FRAMES sets the number of frames per operation.

Generators live in GENERATORS, one per operation. They follow the operands that
each operation's binding declares.

Under the race detector the frames hold only inputs for which an operation
promises a result without a race: the tensor product's tables keep the entries
of a key adjacent, whatever key a hostile index value puts in, and the backward
convolution's `perm` names each edge once. The other runs also draw the inputs
outside those promises, and check that they stay memory safe.
"""

import ctypes
import faulthandler
import json
import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

TESTS = pathlib.Path(__file__).resolve().parents[1]
if str(TESTS) not in sys.path:
    sys.path.insert(0, str(TESTS))
from exact_buffers import Memory  # noqa: E402
from host_build import (HOST_BUILD, RACE_DETECTOR, RANDOM_FRAMES_SEED, TSAN_LOG,  # noqa: E402
                        replay_command)

HANDLERS = ["scatter_add_1", "tensor_product", "tensor_product_bwd", "convolution",
            "convolution_bwd"]
FRAMES = int(os.environ.get("QOR_RANDOM_FRAMES", 300))
SEED = RANDOM_FRAMES_SEED
FRAME_SECONDS = 60  # a frame that runs longer counts as a hang
# The tensor product kernels require the entries of a key to be adjacent and
# leave the sums of any other table undefined: two thread rows may then add
# into one output row at once, which the race detector reports. Such tables
# still go through the other runs, which check that they stay memory safe.
TP_GROUPED = RACE_DETECTOR

INT_MIN, INT_MAX = -2**31, 2**31 - 1
OUTER, INNER, MAP = 0, 1, 2

# --- element types -------------------------------------------------------------------------------

SIZES = {"PRED": 1, "S8": 1, "U8": 1, "S16": 2, "U16": 2, "F16": 2, "BF16": 2, "S32": 4, "U32": 4,
         "F32": 4, "S64": 8, "U64": 8, "F64": 8, "C64": 8, "C128": 16}
NUMPY = {"PRED": np.bool_, "S8": np.int8, "U8": np.uint8, "S16": np.int16, "U16": np.uint16,
         "F16": np.float16, "S32": np.int32, "U32": np.uint32, "F32": np.float32,
         "S64": np.int64, "U64": np.uint64, "F64": np.float64, "C64": np.complex64,
         "C128": np.complex128}
INDEX_TYPES = ["U8", "S32"]
VALUE_TYPES = ["F32", "F64", "F16"]
OTHER_TYPES = ["S8", "S16", "U32", "S64", "BF16", "C64", "PRED"]


def pick(rng, options):
    return options[rng.integers(len(options))]


def chance(rng, p):
    return rng.random() < p


def size(rng, most):
    """An extent: mostly 1 to `most`, sometimes 0."""
    return 0 if chance(rng, 0.06) else int(rng.integers(1, most + 1))


def count_of(dims):
    return int(np.prod(dims, dtype=object))


def reshaped(rng, dims):
    """Hostile ranks and extents for one operand, empty ones often. Extents beyond what the
    operations accept come only beside a 0, so that the buffer stays honest and small."""
    dims = list(dims)
    kind = pick(rng, ["lower", "higher", "empty", "empty", "huge", "odd", "off by one"])
    if kind == "lower":
        return dims[:int(rng.integers(len(dims)))] if dims else dims  # rank 0 included
    if kind == "higher":
        return [int(rng.integers(3))] + dims
    if kind == "empty":  # every other extent kept: only the element count says empty
        if dims and chance(rng, 0.7):
            dims[int(rng.integers(len(dims)))] = 0
            return dims
        return [0] + dims
    if kind == "huge":
        huge = pick(rng, [255, 256, 2**16 + 1, INT_MAX, 2**31, 2**32 + 1, 2**40])
        if len(dims) < 2:
            return [0, huge] if chance(rng, 0.5) else [huge, 0]
        a, b = rng.choice(len(dims), 2, replace=False)
        dims[a], dims[b] = 0, huge
        return dims
    if not dims:
        return [int(rng.integers(3))]
    axis = int(rng.integers(len(dims)))
    dims[axis] = pick(rng, [3, 6, 7]) if kind == "odd" else max(0, dims[axis] + pick(rng, [-1, 1]))
    return dims


# --- frames --------------------------------------------------------------------------------------

class Operand:
    def __init__(self, name, dtype, dims, data=None):
        self.name, self.dtype, self.dims = name, dtype, [int(d) for d in dims]
        self.data, self.offset = data, 0

    @property
    def nbytes(self):
        return count_of(self.dims) * SIZES[self.dtype]

    def describe(self):
        text = f"{self.name}: {self.dtype}{self.dims}"
        if self.offset:
            text += f" at 64-byte boundary + {self.offset}"
        if self.data is not None and self.data.dtype.kind in "iu" and self.data.size <= 64:
            text += f" = {self.data.reshape(-1).tolist()}"
        return text


class Frame:
    """A call frame under construction. Half of the frames are plausible problems; the others
    are hostile in one to three aspects, drawn from the aspects that the generator names: an
    operand's name (its shape), "<operand> type", an attribute's name, "types" (the index and
    value types), "indices" (index data outside its bounds), "device" (too little shared
    memory) or "alignment"."""

    def __init__(self, handler, rng, aspects):
        self.handler, self.rng = handler, rng
        self.args, self.rets, self.attrs = [], [], {}
        self.device = {}  # qor_cpu_device.set_config fields
        self.notes = []   # what a reader needs beyond the operands, e.g. the table entries
        self.hostile = set()
        if chance(rng, 0.5):
            count = pick(rng, [1, 1, 1, 2, 3])
            self.hostile = {str(a) for a in rng.choice(aspects, min(count, len(aspects)),
                                                       replace=False)}
        odd = pick(rng, ["index", "value", "both"]) if "types" in self.hostile else ""
        self.index_type = pick(rng, OTHER_TYPES + ["F32"] if odd in ("index", "both")
                               else INDEX_TYPES)
        self.value_type = pick(rng, OTHER_TYPES + ["S32", "U8"] if odd in ("value", "both")
                               else VALUE_TYPES)

    def __contains__(self, aspect):
        return aspect in self.hostile

    def operand(self, name, dtype, dims, data, random_values=True):
        rng = self.rng
        if name in self:
            dims = reshaped(rng, dims)
        if f"{name} type" in self:
            dtype = pick(rng, [t for t in VALUE_TYPES + ["S32"] if t != dtype])
        count = count_of(dims)
        if data is not None and dtype in NUMPY and data.dtype == NUMPY[dtype]:
            data = np.resize(data.reshape(-1), count)
        elif dtype in VALUE_TYPES and random_values:
            data = rng.uniform(-1, 1, count).astype(NUMPY[dtype])
        else:
            data = None  # zero bytes
        return Operand(name, dtype, dims, data)

    def arg(self, name, dtype, dims, data=None):
        self.args.append(self.operand(name, dtype, dims, data))

    def ret(self, name, dtype, dims):
        self.rets.append(self.operand(name, dtype, dims, None, random_values=False))

    def attr(self, name, plausible):
        self.attrs[name] = pick(self.rng, [INT_MIN, -1, 0, plausible - 1, plausible + 1, 2**16,
                                           INT_MAX]) if name in self else plausible

    def finish(self):
        """Device and alignment, once every operand is there."""
        rng = self.rng
        if "device" in self:
            self.device = pick(rng, [
                dict(max_shared_memory_per_block_optin=1024, max_shared_memory_per_block=1024),
                dict(max_shared_memory_per_block_optin=65536, max_shared_memory_per_block=2048),
            ])
        elif chance(rng, 0.15):
            self.device = pick(rng, [
                dict(max_shared_memory_per_block_optin=65536, max_shared_memory_per_block=49152,
                     compute_capability_major=7, compute_capability_minor=5),
                dict(compute_capability_major=10, compute_capability_minor=0),
            ])
        if "alignment" in self or chance(rng, 0.08):
            # off its 64-byte boundary by a multiple of its element size
            operand = pick(rng, self.args + self.rets)
            operand.offset = SIZES[operand.dtype] * int(rng.integers(1, 4))
        return self

    def describe(self):
        lines = [f"{self.handler} attrs={self.attrs}"]
        lines += [f"  arg {o.describe()}" for o in self.args]
        lines += [f"  result {o.describe()}" for o in self.rets]
        if self.device:
            lines.append(f"  device {self.device}")
        if self.hostile:
            lines.append(f"  hostile in: {', '.join(sorted(self.hostile))}")
        lines += [f"  {note}" for note in self.notes]
        return "\n".join(lines)


def debug_level(rng):
    return pick(rng, [0, 0, 0, 0, 0, 0, 1, 2])


# Coefficient entries: the value, then the indices of the index type at their
# natural alignment; the entry's stride is the next power of two of its size.
def entry_dtype(idx, val, indices):
    isz, vsz = SIZES[idx], SIZES[val]
    first = -(-vsz // isz) * isz
    unit = max(isz, vsz)
    stride = 1 << (-(-(first + indices * isz) // unit) * unit - 1).bit_length()
    names = ["value"] + [f"idx{n}" for n in range(indices)]
    return np.dtype({"names": names, "formats": [NUMPY[val]] + [NUMPY[idx]] * indices,
                     "offsets": [0] + [first + n * isz for n in range(indices)],
                     "itemsize": stride})


def entries(frame, count, bounds):
    """`count` entries whose indices lie below `bounds` (key first), grouped by key; when the
    frame is hostile in "indices", some lie outside their bounds or keys are not grouped."""
    rng = frame.rng
    rows = sorted([int(rng.integers(max(b, 1))) for b in bounds] for _ in range(count))
    if "indices" in frame and rows and chance(rng, 0.7):
        top = 255 if frame.index_type == "U8" else INT_MAX
        for _ in range(int(rng.integers(1, 3))):
            row, col = int(rng.integers(len(rows))), int(rng.integers(len(bounds)))
            rows[row][col] = pick(rng, [bounds[col], bounds[col] + 1, top, -1, INT_MIN])
        if chance(rng, 0.3):
            rng.shuffle(rows)
    if frame.index_type == "U8":
        rows = [[v & 0xFF for v in r] for r in rows]
    return rows


def table(frame, lists, indices, shape, grouped=False):
    """The "coef" operand: equally long lists of entries (a value and `indices` indices),
    shaped by shape(entries per list, index elements per entry). With `grouped`, the entries
    of a key are adjacent in every list as the operation reads the operand, whatever a hostile
    index value or shape (which cuts or repeats entries) made of it."""
    idx, val = frame.index_type, frame.value_type
    per_list = len(lists[0])
    if idx not in INDEX_TYPES or val not in VALUE_TYPES:
        frame.arg("coef", idx, shape(per_list, 8))
        return
    dt = entry_dtype(idx, val, indices)
    records = np.zeros(per_list * len(lists), dt)
    for n, row in enumerate(row for rows in lists for row in rows):
        records[n] = (frame.rng.uniform(-1, 1),) + tuple(row)
    raw = records.view(np.uint8).view(NUMPY[idx])
    frame.arg("coef", idx, shape(per_list, dt.itemsize // SIZES[idx]), raw)
    frame.notes.append(f"coef entries (key first): {lists}")
    data = frame.args[-1].data
    if grouped and data is not None:
        whole = data.reshape(-1).view(np.uint8)
        per_list = whole.size // dt.itemsize // len(lists)
        for n in range(len(lists)):
            part = whole[n * per_list * dt.itemsize:(n + 1) * per_list * dt.itemsize].view(dt)
            part[...] = part[np.argsort(part["idx0"], kind="stable")]
        frame.notes.append("  (regrouped by key as read)")


def s32_vector(frame, name, data):
    """A one-dimensional S32 array; hostile in "<name> type", one that the binding refuses."""
    if f"{name} type" in frame:
        if chance(frame.rng, 0.5):
            frame.args.append(Operand(name, "S64", [len(data)], np.asarray(data, np.int64)))
        else:
            frame.args.append(Operand(name, "S32", [1, len(data)], np.asarray(data, np.int32)))
        return
    frame.arg(name, "S32", [len(data)], np.asarray(data, np.int64).astype(np.int32))


# --- scatter_add_1 -------------------------------------------------------------------------------

def scatter_add_1_frame(rng):
    f = Frame("scatter_add_1", rng, ["types", "indices", "index", "values", "out", "out type",
                                     "num_out", "alignment"])
    width = pick(rng, [1, 3, 31, 32, 33, 64, 255, 256, 257, 300]) if chance(rng, 0.8) \
        else size(rng, 40)
    rows, num_out = size(rng, 4), int(rng.integers(1, 12))
    lengths = rng.multinomial(width, np.ones(num_out) / num_out)
    slots = np.repeat(np.arange(num_out), lengths)  # grouped, in range
    if "indices" in f and width:
        for _ in range(int(rng.integers(1, 4))):
            slots[int(rng.integers(width))] = pick(rng, [-1, num_out, num_out + 1, 255, INT_MAX,
                                                        INT_MIN, int(rng.integers(num_out))])
    idx = f.index_type
    index_dims = [int(rng.integers(1, 3)), width] if chance(rng, 0.3) else [width]
    data = np.resize(slots.astype(np.int64), count_of(index_dims))
    f.arg("index", idx, index_dims, data.astype(NUMPY[idx]) if idx in NUMPY else None)
    f.arg("values", f.value_type, [rows, width])
    f.ret("out", f.value_type, [rows, num_out])
    f.attrs["num_out"] = num_out
    if "num_out" in f:
        # 12288 floats or 6144 doubles fill the default shared memory
        f.attrs["num_out"] = pick(rng, [0, -1, INT_MIN, INT_MAX, num_out - 1, 12288, 12289, 6145])
    return f.finish()


# --- tensor_product ------------------------------------------------------------------------------

def operand_dims(layout, batch, dim, channels, flat):
    if flat:  # rank 2: one channel
        return [batch, dim]
    return [batch, channels, dim] if layout == 0 else [batch, dim, channels]


def output_channels(mode, c1, c2):
    return c1 * c2 if mode == OUTER else 1 if mode == INNER else c1


def tensor_product_frame(rng):
    f = Frame("tensor_product", rng, ["types", "channels", "indices", "coef", "lhs", "rhs", "out",
                                      "rhs type", "out type", "num_out", "mode", "layout",
                                      "device", "alignment"])
    mode, layout = int(rng.integers(3)), int(rng.integers(2))
    batch, d1, d2, num_out = size(rng, 3), size(rng, 6), size(rng, 6), size(rng, 6)
    c1 = pick(rng, [1, 2, 4, 8, 32])
    c2 = pick(rng, [1, 2, 4, 8]) if mode == OUTER else c1
    if "channels" in f:
        c1, c2 = pick(rng, [0, 3, 6, c1]), pick(rng, [0, 2, 3, 2 * c2])
    rows = entries(f, int(rng.integers(13)), [num_out, d1, d2])
    table(f, [rows], 3, lambda n, width: [n, width], grouped=TP_GROUPED)
    f.arg("lhs", f.value_type, operand_dims(layout, batch, d1, c1, c1 == 1 and chance(rng, 0.5)))
    f.arg("rhs", f.value_type, operand_dims(layout, batch, d2, c2, c2 == 1 and chance(rng, 0.5)))
    f.ret("out", f.value_type, [batch, num_out, output_channels(mode, c1, c2)])
    for name, value in (("num_out", num_out), ("mode", mode), ("layout", layout)):
        f.attr(name, value)
    f.attrs["debug"] = debug_level(rng)
    return f.finish()


# --- tensor_product_bwd --------------------------------------------------------------------------

def tensor_product_bwd_frame(rng):
    f = Frame("tensor_product_bwd", rng, ["types", "channels", "indices", "coef", "lhs", "rhs",
                                          "grad_out", "grad_lhs", "grad_rhs", "mode", "layout",
                                          "device", "alignment"])
    mode, layout = int(rng.integers(3)), 1 if chance(rng, 0.8) else 0
    batch, d1, d2, num_out = size(rng, 3), size(rng, 6), size(rng, 6), size(rng, 6)
    c1 = c2 = pick(rng, [1, 2, 4, 8, 32])
    if mode == OUTER and "channels" in f:  # several on both: OUTER has no backward then
        c1, c2 = pick(rng, [2, 4, 8]), pick(rng, [2, 4, 8])
    elif mode == OUTER:  # one of the operands has one channel
        c1, c2 = (1, pick(rng, [1, 2, 4, 8])) if chance(rng, 0.5) else (pick(rng, [2, 4, 8]), 1)
    elif "channels" in f:
        c2 = pick(rng, [0, 3, 2 * c1])
    cg = output_channels(mode, c1, c2)
    n = int(rng.integers(13))
    lists = [entries(f, n, [d1, num_out, d2]),   # keyed by the row of grad_lhs
             entries(f, n, [d2, num_out, d1])]   # keyed by the row of grad_rhs
    table(f, lists, 3, pick(rng, [lambda n, width: [2, n, width],
                                  lambda n, width: [2 * n, width]]), grouped=TP_GROUPED)
    dims = {"lhs": operand_dims(layout, batch, d1, c1, c1 == 1 and chance(rng, 0.5)),
            "rhs": operand_dims(layout, batch, d2, c2, c2 == 1 and chance(rng, 0.5)),
            "grad_out": operand_dims(layout, batch, num_out, cg, cg == 1 and chance(rng, 0.5))}
    for name in ("lhs", "rhs", "grad_out"):
        f.arg(name, f.value_type, dims[name])
    f.ret("grad_lhs", f.value_type, dims["lhs"])
    f.ret("grad_rhs", f.value_type, dims["rhs"])
    f.attr("mode", mode)
    f.attr("layout", layout)
    f.attrs["debug"] = debug_level(rng)
    return f.finish()


# --- convolution and convolution_bwd -------------------------------------------------------------

def adjacency(f, nodes, max_degree):
    """Compressed-sparse-row adjacency: per slot a neighbour, per node its first slot
    (nodes + 1 offsets); hostile in "neighbors", neighbours -1, `nodes` or beyond; in
    "offsets", offsets outside the slots, out of order or too few."""
    rng = f.rng
    degrees = rng.integers(0, max_degree + 1, nodes)
    offsets = np.concatenate([[0], np.cumsum(degrees)]).astype(np.int64)
    slots = int(offsets[-1])
    neighbors = rng.integers(0, max(nodes, 1), slots).astype(np.int64)
    if "neighbors" in f and slots:
        for _ in range(int(rng.integers(1, 3))):
            neighbors[int(rng.integers(slots))] = pick(rng, [-1, nodes, nodes + 1, INT_MAX,
                                                             INT_MIN])
    if "offsets" in f:
        kind = pick(rng, ["outside", "order", "few", "end"])
        if kind == "outside":
            offsets[int(rng.integers(len(offsets)))] = pick(rng, [slots + 1, slots + 100, -1,
                                                                  INT_MAX, INT_MIN])
        elif kind == "order" and len(offsets) > 2:
            offsets[1:-1] = offsets[1:-1][::-1]
        elif kind == "few":
            offsets = offsets[:int(rng.integers(len(offsets)))]
        else:
            offsets[-1] = slots + pick(rng, [1, 5])  # past the last slot
    return neighbors, offsets, slots


CONVOLUTION_ASPECTS = ["types", "channels", "indices", "coef", "x", "y", "scalars", "neighbors",
                       "offsets", "neighbors type", "offsets type", "num_nodes", "device",
                       "alignment"]


def convolution_shapes(f, channel_choices):
    rng = f.rng
    s = dict(nodes=size(rng, 5), dim_x=size(rng, 4), dim_y=size(rng, 4), dim_out=size(rng, 4),
             num_scalars=size(rng, 3), channels=pick(rng, channel_choices))
    if "channels" in f:
        s["channels"] = pick(rng, [0, 3, 6, 16, 48])
    return s


def channel_dims(first, dim, channels, flat):
    return [first, dim] if flat else [first, dim, channels]


def convolution_frame(rng):
    f = Frame("convolution", rng, CONVOLUTION_ASPECTS + ["out"])
    s = convolution_shapes(f, [1, 1, 2, 4, 8, 32])
    neighbors, offsets, slots = adjacency(f, s["nodes"], max_degree=3)
    rows = entries(f, int(rng.integers(13)),
                   [s["dim_out"], s["dim_x"], s["dim_y"], s["num_scalars"]])
    table(f, [rows], 4, lambda n, width: [n, width])
    flat = s["channels"] == 1 and chance(rng, 0.5)
    f.arg("x", f.value_type, channel_dims(s["nodes"], s["dim_x"], s["channels"], flat))
    f.arg("y", f.value_type, [slots, s["dim_y"]])
    f.arg("scalars", f.value_type, channel_dims(slots, s["num_scalars"], s["channels"], flat))
    s32_vector(f, "neighbors", neighbors)
    s32_vector(f, "offsets", offsets)
    f.ret("out", f.value_type, channel_dims(s["nodes"], s["dim_out"], s["channels"], flat))
    f.attr("num_nodes", s["nodes"])
    f.attrs["debug"] = debug_level(rng)
    return f.finish()


def convolution_bwd_frame(rng):
    f = Frame("convolution_bwd", rng, CONVOLUTION_ASPECTS + ["grad_out", "perm", "perm type",
                                                             "grad_x", "grad_y", "grad_scalars"])
    s = convolution_shapes(f, [32, 32, 64])
    neighbors, offsets, slots = adjacency(f, s["nodes"], max_degree=2)
    # the edge of every transposed slot, or none
    perm = rng.permutation(slots).astype(np.int64) if chance(rng, 0.6) else np.zeros(0, np.int64)
    if "perm" in f:
        if perm.size and chance(rng, 0.6):
            perm[int(rng.integers(perm.size))] = pick(rng, [-1, slots, slots + 1, INT_MAX,
                                                            INT_MIN])
        else:  # too short, or one entry where none or all were expected
            perm = perm[:int(rng.integers(perm.size))] if perm.size else np.zeros(1, np.int64)
    n = int(rng.integers(13))
    # sub-tables keyed by x component, y component and scalar row
    lists = [entries(f, n, [s["dim_x"], s["dim_out"], s["dim_y"], s["num_scalars"]]),
             entries(f, n, [s["dim_y"], s["dim_out"], s["dim_x"], s["num_scalars"]]),
             entries(f, n, [s["num_scalars"], s["dim_out"], s["dim_y"], s["dim_x"]])]
    table(f, lists, 4, pick(rng, [lambda n, width: [3, n, width],
                                  lambda n, width: [3 * n, width]]))
    flat = chance(rng, 0.05)
    dims = {"x": channel_dims(s["nodes"], s["dim_x"], s["channels"], flat),
            "y": [slots, s["dim_y"]],
            "scalars": channel_dims(slots, s["num_scalars"], s["channels"], flat),
            "grad_out": channel_dims(s["nodes"], s["dim_out"], s["channels"], flat)}
    for name in ("x", "y", "scalars", "grad_out"):
        f.arg(name, f.value_type, dims[name])
    s32_vector(f, "neighbors", neighbors)
    s32_vector(f, "offsets", offsets)
    s32_vector(f, "perm", perm)
    if RACE_DETECTOR:
        distinct_edges(f.args[-1])
    for name in ("x", "y", "scalars"):
        f.ret("grad_" + name, f.value_type, dims[name])
    f.attr("num_nodes", s["nodes"])
    f.attrs["debug"] = debug_level(rng)
    return f.finish()


def distinct_edges(perm):
    """Keeps each edge id of `perm` once: two slots that name one edge would have its gradients
    written by two blocks, which the operation leaves unspecified (a repeat becomes -1, which
    is skipped)."""
    if perm.data is None:
        return
    seen = set()
    flat = perm.data.reshape(-1)
    for position, edge in enumerate(flat.tolist()):
        if edge in seen:
            flat[position] = -1
        seen.add(edge)


GENERATORS = {
    "scatter_add_1": scatter_add_1_frame,
    "tensor_product": tensor_product_frame,
    "tensor_product_bwd": tensor_product_bwd_frame,
    "convolution": convolution_frame,
    "convolution_bwd": convolution_bwd_frame,
}


def frame_rng(seed, handler, number):
    return np.random.default_rng([seed, HANDLERS.index(handler), number])


# --- judging an answer ---------------------------------------------------------------------------

PREFIXES = {"QOR_ERROR[InvalidArgument]: ": 3, "QOR_ERROR[Internal]: ": 13,
            "QOR_ERROR[CUDA Launch]: ": 13, "QOR_ERROR[CUDA Runtime]: ": 13,
            "QOR_ERROR[Unimplemented]: ": 13, "[execute] ": 3}
RESULT_FILL = 0xA5
# Launches of one successful call: its kernel, and for convolution_bwd before it up to three
# fill kernels that clear what the kernel leaves unwritten.
MOST_LAUNCHES = {"convolution_bwd": 4}


def verdict(frame, code, message, launched, results_changed):
    """What is wrong with the answer, or None."""
    if code == 0:
        most = MOST_LAUNCHES.get(frame.handler, 1)
        return f"{launched} kernel launches for one call" if launched > most else None
    prefix = next((p for p in PREFIXES if message.startswith(p)), None)
    if prefix is None:
        return "the message has none of the prefixes of the operations and the binding"
    if PREFIXES[prefix] != code:
        return f"code {code} with the prefix {prefix!r}"
    if len(message) > 2000 or not re.fullmatch(r"[ -~\n\t]*", message):
        return "the message is not short printable text"
    synchronised = frame.attrs.get("debug", 0) >= 1 and "CUDA" in prefix
    if not synchronised and launched:
        return "refused after launching a kernel"
    if not synchronised and results_changed:
        return "refused after writing " + ", ".join(results_changed)
    return None


def show(progress, text):
    progress.seek(0)
    progress.truncate()
    progress.write(text)
    progress.flush()


def run_frames(handler, seed, count, progress_path, failures_path):
    """Runs the frames of one operation (in the child process); writes the frame that runs
    to `progress_path` before each call and the list of failures to `failures_path`."""
    import qor_cpu_device as device
    import qor_ffi_harness as harness
    import qor_ops

    entry = qor_ops.get_registrations()[handler]
    failures = []
    memory = Memory()
    races = pathlib.Path(f"{TSAN_LOG}.{os.getpid()}") if TSAN_LOG else None
    with open(progress_path, "w") as progress:
        for number in range(count):
            text = f"frame {number} of seed {seed}:\n"
            show(progress, text + "(being generated)")
            frame = GENERATORS[handler](frame_rng(seed, handler, number))
            text += frame.describe()
            show(progress, text)
            device.reset()
            if frame.device:
                device.set_config(**frame.device)
            raced = races.stat().st_size if races and races.exists() else 0
            try:
                args = [harness.Buffer(memory.place(o, 0), o.dtype, o.dims) for o in frame.args]
                addresses = [memory.place(o, RESULT_FILL) for o in frame.rets]
                rets = [harness.Buffer(a, o.dtype, o.dims) for a, o in zip(addresses, frame.rets)]
                faulthandler.dump_traceback_later(FRAME_SECONDS, exit=True)
                try:
                    code, message = harness.call(entry, args, rets, frame.attrs)
                except harness.ProtocolError as error:
                    code, message = -1, str(error)
                finally:
                    faulthandler.cancel_dump_traceback_later()
                changed = [o.name for a, o in zip(addresses, frame.rets)
                           if ctypes.string_at(a, o.nbytes).strip(bytes([RESULT_FILL]))]
                problem = ("the handler broke the XLA FFI contract" if code == -1 else
                           verdict(frame, code, message, device.launch_count(), changed))
            finally:
                memory.release()
            if races and races.exists() and races.stat().st_size > raced:
                with open(races, errors="replace") as reports:
                    reports.seek(raced)
                    problem = "ThreadSanitizer reported:\n" + shortened(reports.read())
            if problem:
                failures.append(f"{text}\n-> answer {code} {message!r}: {problem}")
    with open(failures_path, "w") as out:
        json.dump(failures, out)


# --- the tests -----------------------------------------------------------------------------------

def sanitizer_reports(pid):
    """Reports that the sanitizers wrote to log files for the process `pid`."""
    reports = []
    for variable in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
        match = re.search(r"(?:^|[\s:])log_path=([^\s:]+)", os.environ.get(variable, ""))
        if match:
            path = pathlib.Path(match.group(1))
            for log in sorted(path.parent.glob(f"{path.name}.{pid}*")):
                reports.append(log.read_text(errors="replace"))
    return reports


def shortened(text, limit=6000):
    """The text, or its beginning and end."""
    if len(text) <= limit:
        return text
    return text[:limit * 2 // 3] + "\n...\n" + text[-limit // 3:]


@pytest.mark.parametrize("handler", HANDLERS)
def test_frames(handler, tmp_path):
    print(f"{handler}: {FRAMES} frames of seed {SEED}")  # shown when the test fails
    progress, failures = tmp_path / "frame.txt", tmp_path / "failures.json"
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [str(TESTS), str(HOST_BUILD / "python"), str(HOST_BUILD / "harness")]
        + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
    child = subprocess.Popen(
        [sys.executable, __file__, handler, str(SEED), str(FRAMES), str(progress), str(failures)],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace")
    try:
        stdout, stderr = child.communicate(timeout=20 * FRAME_SECONDS)
        how = (f"signal {-child.returncode}" if child.returncode < 0 else
               f"status {child.returncode}")
        if child.returncode == 1 and "Timeout (" in stderr:
            how = f"no answer within {FRAME_SECONDS} s"
    except subprocess.TimeoutExpired:
        child.kill()
        stdout, stderr = child.communicate()
        how = f"no answer after {20 * FRAME_SECONDS} s"
    replay = (f"seed {SEED}; replay: "
              + replay_command(f"tests/python/test_random_frames.py::test_frames[{handler}]"))
    found = json.loads(failures.read_text()) if failures.exists() else []
    if child.returncode != 0 and not found:
        frame = progress.read_text() if progress.exists() else "(before the first frame)"
        reports = "\n".join(sanitizer_reports(child.pid))
        pytest.fail(f"{handler}: the process ended with {how} in this frame, {replay}\n{frame}\n"
                    f"--- stderr\n{shortened(stderr)}\n{reports}\n"
                    f"--- stdout\n{shortened(stdout, 2000)}", pytrace=False)
    if found:
        pytest.fail(f"{handler}: {len(found)} of {FRAMES} frames answered badly, {replay}\n\n"
                    + "\n\n".join(found[:5]), pytrace=False)
    if child.returncode != 0:
        pytest.fail(f"{handler}: the process ended with {how} after its last frame, {replay}\n"
                    f"--- stderr\n{shortened(stderr)}\n" + "\n".join(sanitizer_reports(child.pid)),
                    pytrace=False)


if __name__ == "__main__":
    run_frames(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5])
