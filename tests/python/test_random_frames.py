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
is reported with the frame that caused it. The seed is drawn afresh for every
run; QOR_RANDOM_FRAMES_SEED replays a run and QOR_RANDOM_FRAMES sets the number
of frames per operation.

Generators live in GENERATORS, one per operation. They follow the operands that
each operation's binding declares; the conditions under which the backward
tensor product ends the process (a layout other than 0 and 1, a mode outside 0
to 2, OUTER with several channels on both operands) are left out.
"""

import ctypes
import faulthandler
import json
import os
import pathlib
import re
import secrets
import subprocess
import sys

import numpy as np
import pytest

TESTS = pathlib.Path(__file__).resolve().parents[1]
if str(TESTS) not in sys.path:
    sys.path.insert(0, str(TESTS))
from host_build import HOST_BUILD  # noqa: E402

HANDLERS = ["scatter_add_1", "tensor_product", "tensor_product_bwd", "convolution",
            "convolution_bwd"]
FRAMES = int(os.environ.get("QOR_RANDOM_FRAMES", 300))
SEED = int(os.environ.get("QOR_RANDOM_FRAMES_SEED") or secrets.randbits(32))
FRAME_SECONDS = 60  # a frame that runs longer counts as a hang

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


def pick(rng, options, p=None):
    return options[rng.choice(len(options), p=p)]


def chance(rng, p):
    return rng.random() < p


def index_type(rng):
    return pick(rng, OTHER_TYPES + ["F32"]) if chance(rng, 0.05) else pick(rng, INDEX_TYPES)


def value_type(rng):
    return pick(rng, OTHER_TYPES + ["S32", "U8"]) if chance(rng, 0.06) else pick(rng, VALUE_TYPES)


def size(rng, most):
    """An extent: mostly 1 to `most`, sometimes 0."""
    return 0 if chance(rng, 0.06) else int(rng.integers(1, most + 1))


def huge(rng):
    return pick(rng, [255, 256, 2**16 + 1, INT_MAX, 2**31, 2**32 + 1, 2**40])


def emptied(rng, dims):
    """The dims with one extent 0 and another beyond what the operations accept: still an
    honest empty buffer."""
    dims = list(dims)
    if len(dims) >= 2:
        a, b = rng.choice(len(dims), 2, replace=False)
        dims[a], dims[b] = 0, huge(rng)
    elif dims:
        dims[0] = 0
    return dims


def reshaped(rng, dims):
    """Hostile ranks and extents for one operand."""
    dims = list(dims)
    kind = rng.integers(5)
    if kind == 0:
        return dims[:int(rng.integers(len(dims)))]  # lower rank, rank 0 included
    if kind == 1:
        return dims + [int(rng.integers(1, 3))]  # higher rank
    if kind == 2:
        return emptied(rng, dims)
    if kind == 3 and dims:
        dims[int(rng.integers(len(dims)))] = pick(rng, [0, 3, 6, 7])
        return dims
    if dims:
        axis = int(rng.integers(len(dims)))
        dims[axis] = max(0, dims[axis] + pick(rng, [-1, 1]))
    return dims


def attribute(rng, plausible):
    """A hostile value for an S32 attribute whose plausible value is given."""
    return pick(rng, [INT_MIN, -1, 0, plausible - 1, plausible + 1, 2**16, INT_MAX])


# --- frames --------------------------------------------------------------------------------------

class Operand:
    def __init__(self, name, dtype, dims, data=None, offset=0):
        self.name, self.dtype, self.dims = name, dtype, [int(d) for d in dims]
        self.data, self.offset = data, offset

    @property
    def nbytes(self):
        return int(np.prod(self.dims, dtype=object)) * SIZES[self.dtype]

    def describe(self):
        text = f"{self.name}: {self.dtype}{self.dims}"
        if self.offset:
            text += f" at 64-byte boundary + {self.offset}"
        if self.data is not None and self.data.dtype.kind in "iu" and self.data.size <= 64:
            text += f" = {self.data.reshape(-1).tolist()}"
        return text


class Frame:
    def __init__(self, handler):
        self.handler = handler
        self.args, self.rets, self.attrs = [], [], {}
        self.device = {}  # qor_cpu_device.set_config fields
        self.notes = []   # what a reader needs beyond the operands, e.g. the table entries

    def arg(self, name, dtype, dims, data=None):
        self.args.append(Operand(name, dtype, dims, data))
        return self.args[-1]

    def ret(self, name, dtype, dims):
        self.rets.append(Operand(name, dtype, dims))
        return self.rets[-1]

    def operand(self, name):
        return next(o for o in self.args + self.rets if o.name == name)

    def describe(self):
        lines = [f"{self.handler} attrs={self.attrs}"]
        lines += [f"  arg {o.describe()}" for o in self.args]
        lines += [f"  result {o.describe()}" for o in self.rets]
        if self.device:
            lines.append(f"  device {self.device}")
        lines += [f"  {note}" for note in self.notes]
        return "\n".join(lines)


def values(rng, dtype, count):
    if dtype in ("F16", "F32", "F64"):
        return rng.uniform(-1, 1, count).astype(NUMPY[dtype])
    return None  # random bytes


def plausible_or_hostile_device(rng, frame):
    if chance(rng, 0.15):
        frame.device = pick(rng, [
            # a compute capability 7.5 device
            dict(max_shared_memory_per_block_optin=65536, max_shared_memory_per_block=49152,
                 compute_capability_major=7, compute_capability_minor=5),
            dict(compute_capability_major=10, compute_capability_minor=0),
            # too little shared memory for most launches
            dict(max_shared_memory_per_block_optin=1024, max_shared_memory_per_block=1024),
            dict(max_shared_memory_per_block_optin=65536, max_shared_memory_per_block=2048),
        ])


def misalign(rng, frame):
    """Moves one buffer off its 64-byte boundary by a multiple of its element size."""
    if chance(rng, 0.05):
        operand = pick(rng, frame.args + frame.rets)
        operand.offset = SIZES[operand.dtype] * int(rng.integers(1, 4))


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


def entries(rng, count, bounds, idx, hostile):
    """`count` entries whose indices lie below `bounds` (key first), grouped by key; with
    `hostile`, some indices lie outside their bounds or keys are not grouped."""
    top = 255 if idx == "U8" else INT_MAX
    rows = [[int(rng.integers(max(b, 1))) for b in bounds] for _ in range(count)]
    rows.sort(key=lambda r: r[0])
    if hostile and rows:
        for _ in range(int(rng.integers(1, 3))):
            row, col = int(rng.integers(len(rows))), int(rng.integers(len(bounds)))
            rows[row][col] = pick(rng, [bounds[col], bounds[col] + 1, top, -1, INT_MIN])
        if chance(rng, 0.3):
            rng.shuffle(rows)
    if idx == "U8":
        rows = [[v & 0xFF for v in r] for r in rows]
    return rows


def table(rng, frame, name, idx, val, lists, indices, shape, hostile):
    """A coefficient table of equally long lists of entries (value and `indices` indices),
    shaped by shape(entries per list, index elements per entry); for unsupported element
    types, zero bytes of a plausible shape."""
    per_list = len(lists[0])
    if idx not in INDEX_TYPES or val not in VALUE_TYPES:
        frame.arg(name, idx, shape(per_list, 8))
        return
    dt = entry_dtype(idx, val, indices)
    records = np.zeros(per_list * len(lists), dt)
    for n, row in enumerate(row for rows in lists for row in rows):
        records[n] = (rng.uniform(-1, 1),) + tuple(row)
    raw = records.view(np.uint8).view(NUMPY[idx])
    dims = shape(per_list, dt.itemsize // SIZES[idx])
    if hostile and chance(rng, 0.3):
        dims = reshaped(rng, dims)
    frame.arg(name, idx, dims, np.resize(raw, int(np.prod(dims, dtype=object))))
    frame.notes.append(f"{name} entries (key first): {lists}")


def s32_vector(rng, frame, name, data, hostile):
    """A one-dimensional S32 array, or rarely one that the binding refuses."""
    if hostile and chance(rng, 0.1):
        if chance(rng, 0.5):
            frame.arg(name, "S64", [len(data)], np.asarray(data, np.int64))
        else:
            frame.arg(name, "S32", [1, len(data)], np.asarray(data, np.int32))
        return
    frame.arg(name, "S32", [len(data)], np.asarray(data, np.int64).astype(np.int32))


def hostile_attrs(rng, frame, **plausible):
    """The attributes, each with some chance of a hostile value."""
    for name, value in plausible.items():
        frame.attrs[name] = attribute(rng, value) if chance(rng, 0.08) else value


def debug_level(rng):
    return pick(rng, [0, 0, 0, 0, 0, 0, 1, 2])


# --- scatter_add_1 -------------------------------------------------------------------------------

def scatter_add_1_frame(rng):
    f = Frame("scatter_add_1")
    hostile = chance(rng, 0.5)
    idx, val = index_type(rng), value_type(rng)
    width = pick(rng, [1, 3, 31, 32, 33, 64, 255, 256, 257, 300]) if chance(rng, 0.8) \
        else size(rng, 40)
    rows = size(rng, 4)
    num_out = int(rng.integers(1, 12))
    lengths = rng.multinomial(width, np.ones(num_out) / num_out)
    slots = np.repeat(np.arange(num_out), lengths)  # grouped, in range
    if hostile and width and chance(rng, 0.5):
        for _ in range(int(rng.integers(1, 4))):
            slots[int(rng.integers(width))] = pick(rng, [-1, num_out, num_out + 1, 255, INT_MAX,
                                                        INT_MIN, int(rng.integers(num_out))])
    index_dims = [width]
    if chance(rng, 0.3):
        index_dims = [int(rng.integers(1, 3))] + index_dims
    if hostile and chance(rng, 0.4):
        index_dims = reshaped(rng, index_dims)
    count = int(np.prod(index_dims, dtype=object))
    data = None
    if idx in NUMPY and count <= 1 << 16:
        data = np.resize(slots.astype(np.int64), count).astype(NUMPY[idx])
    f.arg("index", idx, index_dims, data)

    value_dims = [rows, width]
    if hostile and chance(rng, 0.4):
        value_dims = reshaped(rng, value_dims)
    n = int(np.prod(value_dims, dtype=object))
    f.arg("values", val, value_dims, values(rng, val, n) if n <= 1 << 16 else None)
    out_type = pick(rng, ["F32", "F64", "F16", "S32"]) if hostile and chance(rng, 0.1) else val
    out_dims = [rows, num_out]
    if hostile and chance(rng, 0.3):
        out_dims = reshaped(rng, out_dims)
    f.ret("out", out_type, out_dims)
    f.attrs["num_out"] = num_out
    if hostile and chance(rng, 0.3):
        # 12289 floats or 6145 doubles pass the default shared memory
        f.attrs["num_out"] = pick(rng, [0, -1, INT_MIN, INT_MAX, num_out - 1, 12288, 12289, 6145])
    misalign(rng, f)
    return f


# --- tensor_product ------------------------------------------------------------------------------

def operand_dims(layout, batch, dim, channels, flat):
    if flat:  # rank 2: one channel
        return [batch, dim]
    return [batch, channels, dim] if layout == 0 else [batch, dim, channels]


def output_channels(mode, c1, c2):
    return c1 * c2 if mode == OUTER else 1 if mode == INNER else c1


def tensor_product_frame(rng):
    f = Frame("tensor_product")
    hostile = chance(rng, 0.5)
    idx, val = index_type(rng), value_type(rng)
    mode, layout = int(rng.integers(3)), int(rng.integers(2))
    batch, d1, d2, num_out = size(rng, 3), size(rng, 6), size(rng, 6), size(rng, 6)
    c1 = pick(rng, [1, 2, 4, 8, 32])
    c2 = pick(rng, [1, 2, 4, 8]) if mode == OUTER else c1
    if hostile and chance(rng, 0.2):
        c1, c2 = pick(rng, [0, 3, 6]), pick(rng, [0, 2, 3])
    flat1, flat2 = c1 == 1 and chance(rng, 0.5), c2 == 1 and chance(rng, 0.5)
    rows = entries(rng, int(rng.integers(0, 13)), [num_out, d1, d2], idx, hostile)
    table(rng, f, "coef", idx, val, [rows], 3, lambda n, width: [n, width], hostile)
    lhs_dims = operand_dims(layout, batch, d1, c1, flat1)
    rhs_dims = operand_dims(layout, batch, d2, c2, flat2)
    out_dims = [batch, num_out, output_channels(mode, c1, c2)]
    if hostile:
        for dims in (lhs_dims, rhs_dims, out_dims):
            if chance(rng, 0.15):
                dims[:] = reshaped(rng, dims)
    other = pick(rng, VALUE_TYPES) if hostile and chance(rng, 0.1) else val
    for name, dims, dtype in (("lhs", lhs_dims, val), ("rhs", rhs_dims, other)):
        n = int(np.prod(dims, dtype=object))
        f.arg(name, dtype, dims, values(rng, dtype, n))
    f.ret("out", pick(rng, VALUE_TYPES) if hostile and chance(rng, 0.1) else val, out_dims)
    hostile_attrs(rng, f, num_out=num_out, mode=mode, layout=layout, debug=debug_level(rng))
    plausible_or_hostile_device(rng, f)
    misalign(rng, f)
    return f


# --- tensor_product_bwd --------------------------------------------------------------------------

def tensor_product_bwd_frame(rng):
    f = Frame("tensor_product_bwd")
    hostile = chance(rng, 0.5)
    idx, val = index_type(rng), value_type(rng)
    mode, layout = int(rng.integers(3)), 1 if chance(rng, 0.8) else 0
    batch, d1, d2, num_out = size(rng, 3), size(rng, 6), size(rng, 6), size(rng, 6)
    c1 = pick(rng, [1, 2, 4, 8, 32])
    c2 = c1
    if mode == OUTER:  # one of the operands has one channel
        c1, c2 = (1, pick(rng, [1, 2, 4, 8])) if chance(rng, 0.5) else (pick(rng, [2, 4, 8]), 1)
    elif hostile and chance(rng, 0.15):
        c2 = pick(rng, [0, 3, 2 * c1])
    cg = output_channels(mode, c1, c2)
    n = int(rng.integers(0, 13))
    lhs_rows = entries(rng, n, [d1, num_out, d2], idx, hostile)  # key: row of grad_lhs
    rhs_rows = entries(rng, n, [d2, num_out, d1], idx, hostile)  # key: row of grad_rhs
    shape = pick(rng, [lambda n, width: [2, n, width], lambda n, width: [2 * n, width]])
    table(rng, f, "coef", idx, val, [lhs_rows, rhs_rows], 3, shape, hostile)
    dims = {"lhs": operand_dims(layout, batch, d1, c1, c1 == 1 and chance(rng, 0.5)),
            "rhs": operand_dims(layout, batch, d2, c2, c2 == 1 and chance(rng, 0.5)),
            "grad_out": operand_dims(layout, batch, num_out, cg, cg == 1 and chance(rng, 0.5))}
    if hostile:
        for name in dims:
            if chance(rng, 0.15):
                dims[name] = reshaped(rng, dims[name])
    for name in ("lhs", "rhs", "grad_out"):
        count = int(np.prod(dims[name], dtype=object))
        f.arg(name, val, dims[name], values(rng, val, count))
    f.ret("grad_lhs", val, dims["lhs"])
    f.ret("grad_rhs", val, dims["rhs"])
    f.attrs = {"mode": mode, "layout": layout, "debug": debug_level(rng)}
    plausible_or_hostile_device(rng, f)
    misalign(rng, f)
    return f


# --- convolution and convolution_bwd -------------------------------------------------------------

def adjacency(rng, nodes, hostile, max_degree=3):
    """Compressed-sparse-row adjacency: per slot a neighbour, per node its first slot
    (nodes + 1 offsets); with `hostile`, neighbours -1 or `nodes`, or offsets outside the
    slots, out of order or too few."""
    degrees = rng.integers(0, max_degree + 1, nodes)
    offsets = np.concatenate([[0], np.cumsum(degrees)]).astype(np.int64)
    slots = int(offsets[-1])
    neighbors = rng.integers(0, max(nodes, 1), slots).astype(np.int64)
    if hostile and chance(rng, 0.5) and slots:
        for _ in range(int(rng.integers(1, 3))):
            neighbors[int(rng.integers(slots))] = pick(rng, [-1, nodes, nodes + 1, INT_MAX,
                                                             INT_MIN])
    if hostile and chance(rng, 0.4):
        kind = rng.integers(4)
        if kind == 0:
            offsets[int(rng.integers(len(offsets)))] = pick(rng, [slots + 1, slots + 100, -1,
                                                                  INT_MAX, INT_MIN])
        elif kind == 1 and len(offsets) > 2:
            offsets[1:-1] = offsets[1:-1][::-1]  # out of order
        elif kind == 2:
            offsets = offsets[:int(rng.integers(len(offsets)))]  # too few
        else:
            offsets[-1] = slots + pick(rng, [1, 5])  # past the last slot
    return neighbors, offsets, slots


def convolution_shapes(rng, hostile, channel_choices):
    s = dict(nodes=size(rng, 5), dim_x=size(rng, 4), dim_y=size(rng, 4), dim_out=size(rng, 4),
             num_scalars=size(rng, 3), channels=pick(rng, channel_choices))
    if hostile and chance(rng, 0.15):
        s["channels"] = pick(rng, [0, 3, 6, 16, 48])
    return s


def channel_dims(first, dim, channels, flat):
    return [first, dim] if flat else [first, dim, channels]


def convolution_frame(rng):
    f = Frame("convolution")
    hostile = chance(rng, 0.5)
    idx, val = index_type(rng), value_type(rng)
    s = convolution_shapes(rng, hostile, [1, 1, 2, 4, 8, 32])
    neighbors, offsets, slots = adjacency(rng, s["nodes"], hostile)
    rows = entries(rng, int(rng.integers(0, 13)),
                   [s["dim_out"], s["dim_x"], s["dim_y"], s["num_scalars"]], idx, hostile)
    table(rng, f, "coef", idx, val, [rows], 4, lambda n, width: [n, width], hostile)
    flat = s["channels"] == 1 and chance(rng, 0.5)
    dims = {"x": channel_dims(s["nodes"], s["dim_x"], s["channels"], flat),
            "y": [slots, s["dim_y"]],
            "scalars": channel_dims(slots, s["num_scalars"], s["channels"], flat),
            "out": channel_dims(s["nodes"], s["dim_out"], s["channels"], flat)}
    if hostile:
        for name in dims:
            if chance(rng, 0.12):
                dims[name] = reshaped(rng, dims[name])
    for name in ("x", "y", "scalars"):
        count = int(np.prod(dims[name], dtype=object))
        f.arg(name, val, dims[name], values(rng, val, count))
    s32_vector(rng, f, "neighbors", neighbors, hostile)
    s32_vector(rng, f, "offsets", offsets, hostile)
    f.ret("out", val, dims["out"])
    hostile_attrs(rng, f, num_nodes=s["nodes"], debug=debug_level(rng))
    plausible_or_hostile_device(rng, f)
    misalign(rng, f)
    return f


def convolution_bwd_frame(rng):
    f = Frame("convolution_bwd")
    hostile = chance(rng, 0.5)
    idx, val = index_type(rng), value_type(rng)
    s = convolution_shapes(rng, hostile, [32, 32, 64])
    neighbors, offsets, slots = adjacency(rng, s["nodes"], hostile, max_degree=2)
    # the edge of every transposed slot, or none
    perm = rng.permutation(slots).astype(np.int64) if chance(rng, 0.6) else np.zeros(0, np.int64)
    if hostile and chance(rng, 0.4) and slots:
        if chance(rng, 0.5) and perm.size:
            perm[int(rng.integers(perm.size))] = pick(rng, [-1, slots, slots + 1, INT_MAX,
                                                            INT_MIN])
        else:
            perm = perm[:int(rng.integers(slots))] if perm.size else rng.integers(0, 2, 1)
    n = int(rng.integers(0, 13))
    # sub-tables keyed by x component, y component and scalar row
    sub = [entries(rng, n, [s["dim_x"], s["dim_out"], s["dim_y"], s["num_scalars"]], idx, hostile),
           entries(rng, n, [s["dim_y"], s["dim_out"], s["dim_x"], s["num_scalars"]], idx, hostile),
           entries(rng, n, [s["num_scalars"], s["dim_out"], s["dim_y"], s["dim_x"]], idx, hostile)]
    shape = pick(rng, [lambda n, width: [3, n, width], lambda n, width: [3 * n, width]])
    table(rng, f, "coef", idx, val, sub, 4, shape, hostile)
    flat = chance(rng, 0.05)
    dims = {"x": channel_dims(s["nodes"], s["dim_x"], s["channels"], flat),
            "y": [slots, s["dim_y"]],
            "scalars": channel_dims(slots, s["num_scalars"], s["channels"], flat),
            "grad_out": channel_dims(s["nodes"], s["dim_out"], s["channels"], flat)}
    if hostile:
        for name in dims:
            if chance(rng, 0.12):
                dims[name] = reshaped(rng, dims[name])
    for name in ("x", "y", "scalars", "grad_out"):
        count = int(np.prod(dims[name], dtype=object))
        f.arg(name, val, dims[name], values(rng, val, count))
    s32_vector(rng, f, "neighbors", neighbors, hostile)
    s32_vector(rng, f, "offsets", offsets, hostile)
    s32_vector(rng, f, "perm", perm, hostile)
    for name in ("x", "y", "scalars"):
        f.ret("grad_" + name, val, dims[name])
    hostile_attrs(rng, f, num_nodes=s["nodes"], debug=debug_level(rng))
    plausible_or_hostile_device(rng, f)
    misalign(rng, f)
    return f


GENERATORS = {
    "scatter_add_1": scatter_add_1_frame,
    "tensor_product": tensor_product_frame,
    "tensor_product_bwd": tensor_product_bwd_frame,
    "convolution": convolution_frame,
    "convolution_bwd": convolution_bwd_frame,
}


def frame_rng(seed, handler, number):
    return np.random.default_rng([seed, HANDLERS.index(handler), number])


# --- buffers of exactly their size ---------------------------------------------------------------

class Memory:
    """Buffers from the C allocator, each exactly as large as its operand (on a 64-byte
    boundary plus the operand's offset). Under AddressSanitizer the bytes before an offset
    buffer and the one byte that an empty allocation holds are poisoned."""

    _libc = ctypes.CDLL(None)
    _libc.posix_memalign.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_size_t,
                                     ctypes.c_size_t]
    _libc.free.argtypes = [ctypes.c_void_p]
    try:
        _poison = _libc["__asan_poison_memory_region"]
        _unpoison = _libc["__asan_unpoison_memory_region"]
        _poison.argtypes = _unpoison.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    except AttributeError:
        _poison = _unpoison = None

    def __init__(self):
        self.blocks = []

    def place(self, operand, fill):
        """Allocates the operand's buffer; writes its data, or `fill` bytes."""
        total = operand.offset + operand.nbytes
        block = ctypes.c_void_p()
        if self._libc.posix_memalign(ctypes.byref(block), 64, max(total, 1)) != 0:
            raise MemoryError(f"cannot allocate {total} bytes")
        self.blocks.append((block.value, max(total, 1)))
        address = block.value + operand.offset
        if operand.data is not None and operand.data.nbytes == operand.nbytes:
            data = np.ascontiguousarray(operand.data)
            ctypes.memmove(address, data.ctypes.data, operand.nbytes)
        else:
            ctypes.memset(address, fill, operand.nbytes)
        if self._poison:
            if operand.offset:
                self._poison(block.value, operand.offset)
            if total == 0:
                self._poison(block.value, 1)
        return address

    def release(self):
        for address, length in self.blocks:
            if self._unpoison:
                self._unpoison(address, length)
            self._libc.free(address)
        self.blocks.clear()


# --- judging an answer ---------------------------------------------------------------------------

PREFIXES = {"QOR_ERROR[InvalidArgument]: ": 3, "QOR_ERROR[Internal]: ": 13,
            "QOR_ERROR[CUDA Launch]: ": 13, "QOR_ERROR[CUDA Runtime]: ": 13,
            "QOR_ERROR[Unimplemented]: ": 13, "[execute] ": 3}
RESULT_FILL = 0xA5


def verdict(frame, code, message, launched, results_changed):
    """What is wrong with the answer, or None."""
    if code == 0:
        return f"{launched} kernel launches for one call" if launched > 1 else None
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
                problem = (f"the handler broke the XLA FFI contract" if code == -1 else
                           verdict(frame, code, message, device.launch_count(), changed))
            finally:
                memory.release()
            if problem:
                failures.append(f"{text}\n-> answer {code} {message!r}: {problem}")
    with open(failures_path, "w") as out:
        json.dump(failures, out)


# --- the tests -----------------------------------------------------------------------------------

def sanitizer_reports(pid):
    """Reports that the sanitizers wrote to log files for the process `pid`."""
    reports = []
    for variable in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        match = re.search(r"(?:^|:)log_path=([^:]+)", os.environ.get(variable, ""))
        if match:
            for path in pathlib.Path(match.group(1)).parent.glob(
                    pathlib.Path(match.group(1)).name + f".{pid}*"):
                reports.append(path.read_text(errors="replace"))
    return reports


def tail(text, limit=6000):
    return text if len(text) <= limit else "...\n" + text[-limit:]


@pytest.mark.parametrize("handler", HANDLERS)
def test_frames(handler, tmp_path):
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
    except subprocess.TimeoutExpired:
        child.kill()
        stdout, stderr = child.communicate()
        how = f"no answer after {20 * FRAME_SECONDS} s"
    replay = (f"seed {SEED} (replay: QOR_RANDOM_FRAMES_SEED={SEED} pytest "
              f"tests/python/test_random_frames.py -k {handler})")
    if child.returncode != 0:
        frame = progress.read_text() if progress.exists() else "(before the first frame)"
        reports = "\n".join(sanitizer_reports(child.pid))
        raise AssertionError(
            f"{handler}: the process ended with {how} in this frame, {replay}\n{frame}\n"
            f"--- stderr\n{tail(stderr)}\n{reports}\n--- stdout\n{tail(stdout, 2000)}")
    found = json.loads(failures.read_text())
    assert not found, (f"{handler}: {len(found)} of {FRAMES} frames answered badly, {replay}\n\n"
                       + "\n\n".join(found[:5]))


if __name__ == "__main__":
    run_frames(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5])
