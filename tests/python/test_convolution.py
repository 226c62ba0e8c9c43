"""convolution from an XLA call frame to its result, on the CPU device.

Results are checked against the float64 reference of conv_helpers, written from the
definition, on random graphs (empty rows, neighbours -1 and num_nodes, one neighbour in several
slots), with the result filled with a sentinel beforehand; half results also bit for bit against
the prescribed order of rounding.
"""

import re

import numpy as np
import pytest
import qor_cpu_device as device
import qor_ffi_harness as harness

import conv_helpers as h
from ops_helpers import aligned, call, misaligned

OK, INVALID, INTERNAL = 0, 3, 13
SENTINEL = -777.0
ARCHS = [pytest.param((7, 5), id="sm75"), pytest.param((10, 0), id="sm100")]

rng = np.random.default_rng(4101)


def set_limits(optin, default):
    device.set_config(max_shared_memory_per_block_optin=optin,
                      max_shared_memory_per_block=default)


def set_arch(arch):
    device.set_config(compute_capability_major=arch[0], compute_capability_minor=arch[1])


def node_operand(blocks, rows, channels, val, rank3=True):
    shape = (blocks, rows, channels) if rank3 else (blocks, rows)
    return aligned(shape, val, rng.uniform(-1, 1, size=shape))


class Problem:
    """A forward call: table entries, graph, operands and a result filled with the sentinel."""

    def __init__(self, pair, channels, dims, runs, num_nodes, max_degree=4, rank3=True,
                 extra_nodes=0, entries=None, graph=None):
        idx, val = pair
        dim_x, dim_y, dim_out, num_scalars = dims
        self.pair, self.num_nodes, self.dim_out = pair, num_nodes, dim_out
        self.entries = entries if entries is not None else h.random_entries(
            rng, runs, dim_out, (dim_x, dim_y, num_scalars), val)
        self.neighbors, self.offsets = graph if graph is not None else h.random_graph(
            rng, num_nodes, max_degree)
        edges = self.neighbors.size
        self.coef = h.table(self.entries, idx, val)
        self.x = node_operand(num_nodes + extra_nodes, dim_x, channels, val, rank3)
        self.y = node_operand(edges, dim_y, 1, val, rank3=False)
        self.scalars = node_operand(edges, num_scalars, channels, val, rank3)
        self.out = aligned(self.x.shape[:1] + (dim_out,) + self.x.shape[2:], val, SENTINEL)

    def args(self):
        return [self.coef, self.x, self.y, self.scalars, self.neighbors, self.offsets]

    def call(self, debug=0, num_nodes=None):
        num_nodes = self.num_nodes if num_nodes is None else num_nodes
        return call("convolution", self.args(), [self.out], num_nodes=num_nodes, debug=debug)

    def check(self):
        want, magnitude = h.forward_reference(self.entries, self.x, self.y, self.scalars,
                                              self.neighbors, self.offsets, self.num_nodes,
                                              self.dim_out)
        h.assert_close(self.out[:self.num_nodes], want, magnitude)
        assert (self.out[self.num_nodes:] == SENTINEL).all()  # blocks beyond num_nodes


def plan_of(capfd):
    """N, block and the number of chunks of the last launch, from its summary."""
    summary = capfd.readouterr().out
    n = int(re.search(r"N=(\d)", summary).group(1))
    channels = int(re.search(r"channels_x: (\d+)", summary).group(1))
    block_x, block_y, _ = device.last_launch()["block"]
    return n, block_y, -(-channels // (block_x * n))


# --- results --------------------------------------------------------------------------------

# (name, channels, (dim_x, dim_y, dim_out, num_scalars), run lengths, nodes, shared memory limits
#  (opt-in, default) for float values or None, what the plan must choose: N, block rows above 1
#  (None: either), chunks). The limits scale with the value size, so that every value type gets the same plan.
RESULT_CASES = [
    ("one channel, rank 2", 1, (3, 4, 5, 2), [2, 3, 1, 4], 9, None, (1, False, 1)),
    ("8 channels, thread rows", 8, (3, 4, 8, 2), [3, 1, 4, 2, 5, 1], 9, (4096, 4096),
     (1, True, 1)),
    ("64 channels", 64, (2, 3, 4, 2), [2, 5, 3], 7, None, (2, None, 1)),
    ("128 channels, thread rows", 128, (2, 2, 6, 2), [4, 2, 6, 1, 3], 6, (16384, 16384),
     (4, True, 1)),
    ("256 channels, several chunks", 256, (2, 2, 4, 2), [3, 5, 2, 4], 5, (4096, 4096),
     (2, True, 4)),
    ("512 channels, chunks of four per thread", 512, (2, 2, 4, 2), [3, 5, 2, 4], 5,
     (16384, 16384), (4, True, 2)),
]


@pytest.mark.parametrize("arch", ARCHS)
@pytest.mark.parametrize("pair", h.PAIRS, ids=h.pair_id)
@pytest.mark.parametrize("name,channels,dims,runs,nodes,limits,expect", RESULT_CASES,
                         ids=[c[0] for c in RESULT_CASES])
def test_matches_reference(capfd, arch, pair, name, channels, dims, runs, nodes, limits,
                           expect):
    set_arch(arch)
    if limits:
        scale = np.dtype(pair[1]).itemsize / 4
        set_limits(int(limits[0] * scale), int(limits[1] * scale))
    problem = Problem(pair, channels, dims, runs, nodes, rank3=channels > 1, extra_nodes=2)
    capfd.readouterr()
    assert problem.call(debug=2) == (OK, "")
    problem.check()
    n, block_y, chunks = plan_of(capfd)
    rows = block_y > 1 if expect[1] is not None else None
    assert (n, rows, chunks) == expect


# 256 channels: N = 4 and blocks 64 threads wide, so that each thread row is two warps, each
# with its own 128 channels of the tile. One output component keeps a single thread row; four
# components and a small opt-in maximum (few resident blocks) give four thread rows of two
# warps each. (name, (dim_x, dim_y, dim_out, num_scalars), run lengths, shared memory limits
# (opt-in, default) for float values or None, the block the plan must choose)
WARP_CASES = [
    ("two warps, one thread row", (2, 3, 1, 2), [5], None, (64, 1, 1)),
    ("two warps, four thread rows", (2, 3, 4, 2), [3, 2, 4, 1], (32768, 32768), (64, 4, 1)),
]


@pytest.mark.parametrize("pair", h.PAIRS, ids=h.pair_id)
@pytest.mark.parametrize("name,dims,runs,limits,block", WARP_CASES,
                         ids=[c[0] for c in WARP_CASES])
def test_several_warps_per_thread_row(capfd, pair, name, dims, runs, limits, block):
    if limits:
        scale = np.dtype(pair[1]).itemsize / 4
        set_limits(int(limits[0] * scale), int(limits[1] * scale))
    problem = Problem(pair, 256, dims, runs, 6, extra_nodes=1)
    capfd.readouterr()
    assert problem.call(debug=2) == (OK, "")
    problem.check()
    n, _, chunks = plan_of(capfd)
    assert (n, chunks, device.last_launch()["block"]) == (4, 1, block)


@pytest.mark.parametrize("pair", h.PAIRS, ids=h.pair_id)
def test_index_255(pair):
    """Components 255, the largest byte index, in every role; components without an entry are
    zero."""
    keys = [7, 0, 254, 100, 255]
    entries = h.random_entries(rng, [3, 4, 1, 2, 3], 256, (256, 256, 256), pair[1], keys=keys)
    entries[-1] = (entries[-1][0], 255, 255, 255, 255)
    problem = Problem(pair, 2, (256, 256, 256, 256), None, 5, entries=entries)
    assert problem.call() == (OK, "")
    problem.check()
    assert (problem.out[:5, 1] == 0).all()


@pytest.mark.parametrize("arch", ARCHS)
def test_empty_rows_and_empty_table(arch):
    """Nodes without slots, or whose slots all name neighbours outside the graph, and every node
    with an empty table, get zeros."""
    set_arch(arch)
    pair = (np.int32, np.float32)
    neighbors = np.array([-1, 4, 3, 3, 0], np.int32)
    offsets = np.array([0, 0, 2, 2, 5], np.int32)  # nodes 0 and 2 empty, node 1 only strays
    problem = Problem(pair, 4, (2, 2, 3, 2), [2, 1], 4, graph=(neighbors, offsets))
    assert problem.call() == (OK, "")
    problem.check()
    assert (problem.out[[0, 1, 2]] == 0).all() and (problem.out[3] != 0).any()
    empty = Problem(pair, 4, (2, 2, 3, 2), [], 4, graph=(neighbors, offsets))
    assert empty.call() == (OK, "")
    assert (empty.out == 0).all()


def test_more_nodes_than_blocks():
    """The grid stops at 8192 blocks; the blocks stride over the nodes beyond."""
    pair = (np.uint8, np.float32)
    problem = Problem(pair, 1, (1, 1, 1, 1), [2], 8200, max_degree=1)
    assert problem.call() == (OK, "")
    assert device.last_launch()["grid"] == (8192, 1, 1)
    problem.check()


def test_thread_rows_with_empty_ranges():
    """All keys equal, or fewer key changes than thread rows: the earlier thread rows get no
    entries, and the result is that of one thread row."""
    set_limits(4096, 4096)
    pair = (np.int32, np.float64)
    for runs in ([12], [1, 1, 1]):
        problem = Problem(pair, 8, (2, 2, 16, 2), runs, 5)
        assert problem.call() == (OK, "")
        assert device.last_launch()["block"][1] > 2
        problem.check()


@pytest.mark.parametrize("pair", [(np.int32, np.float32), (np.uint8, np.float16)],
                         ids=h.pair_id)
def test_keys_not_adjacent(pair):
    """A table in which the entries of a key form several runs is summed whole: one thread row
    takes it, so that no key has two owners."""
    set_limits(4096, 4096)
    entries = h.random_entries(rng, [3, 2, 4, 2, 1], 8, (3, 3, 2), pair[1], keys=[1, 5, 1, 5, 7])
    problem = Problem(pair, 8, (3, 3, 8, 2), None, 6, entries=entries)
    assert problem.call() == (OK, "")
    assert device.last_launch()["block"][1] > 1
    problem.check()


# --- half precision: the prescribed order of rounding -------------------------------------

def half_reference(problem):
    """out in half precision, rounded as the kernel rounds: per slot and run of equal keys,
    f = (value x y[j]) x scalars[w][c], then the first entry f x x[i][c] and each further one
    a fused multiply-add; each run's sum is added to the output row once, slots in order."""
    f16 = np.float16
    X = h.as_channels(problem.x)
    S = h.as_channels(problem.scalars)
    Y = problem.y.reshape(problem.y.shape[0], -1)
    out = np.zeros((problem.num_nodes, problem.dim_out, X.shape[2]), f16)
    runs = []
    for entry in problem.entries:
        if runs and runs[-1][0][1] == entry[1]:
            runs[-1].append(entry)
        else:
            runs.append([entry])
    num_slots = min(problem.neighbors.size, Y.shape[0], S.shape[0])
    for n, e, m in h.node_slots(problem.neighbors, problem.offsets, problem.num_nodes,
                                num_slots):
        for run in runs:
            total = None
            for value, k, i, j, w in run:
                f = (f16(value) * Y[e, j]) * S[e, w]
                if total is None:
                    total = f * X[m, i]
                else:  # one rounding: the product of two halves is exact in float64
                    total = (f.astype(np.float64) * X[m, i] + total).astype(f16)
            out[n, run[0][1]] += total
    return out


@pytest.mark.parametrize("arch", ARCHS)
@pytest.mark.parametrize("idx", [np.uint8, np.int32], ids=["uint8", "int32"])
@pytest.mark.parametrize("channels,limits", [(8, (2048, 2048)), (256, (2048, 2048))],
                         ids=["one chunk", "chunks"])
def test_half_bit_for_bit(arch, idx, channels, limits):
    set_arch(arch)
    set_limits(*limits)
    problem = Problem((idx, np.float16), channels, (3, 3, 6, 2), [3, 1, 4, 2, 5], 6)
    assert problem.call() == (OK, "")
    assert device.last_launch()["block"][1] > 1
    np.testing.assert_array_equal(problem.out[:6].view(np.uint16),
                                  half_reference(problem).reshape(problem.out[:6].shape)
                                  .view(np.uint16))


# --- data that only the device can check ----------------------------------------------------

@pytest.mark.parametrize("arch", ARCHS)
@pytest.mark.parametrize("pair", [(np.int32, np.float32), (np.uint8, np.float16)],
                         ids=h.pair_id)
def test_hostile_offsets_and_entries(arch, pair):
    """Slot ranges that reach before slot 0 or past the slots, ranges that run backwards, and
    entries whose indices lie outside out, x, y or scalars (negative, or 255 past a bound) are
    cut or skipped; nothing outside the buffers is touched."""
    set_arch(arch)
    set_limits(4096, 4096)  # several thread rows
    num_nodes = 6
    neighbors = rng.integers(-1, num_nodes + 1, size=10).astype(np.int32)
    offsets = np.array([-5, 2, 9, 4, 7, 10, 40], np.int32)
    dims = (3, 3, 8, 2)
    entries = h.random_entries(rng, [3, 2, 4, 1], 8, dims[:1] + dims[1:2] + dims[3:], pair[1])
    bad = -1 if pair[0] == np.int32 else 255
    entries.insert(1, (entries[0][0], entries[0][1], bad, 0, 0))
    entries.insert(4, (entries[3][0], entries[3][1], 0, 3, 0))
    entries.insert(6, (entries[5][0], entries[5][1], 0, 0, bad))
    entries.append((entries[0][0], bad, 0, 0, 0))
    problem = Problem(pair, 8, dims, None, num_nodes, entries=entries, graph=(neighbors, offsets))
    problem.y = aligned((8, dims[1]), pair[1], problem.y[:8])  # slots 8 and 9 are cut
    assert problem.call() == (OK, "")
    assert device.last_launch()["block"][1] > 1
    problem.check()


# --- refusals -------------------------------------------------------------------------------

IA = "QOR_ERROR[InvalidArgument]: "
CONV = IA + "qor_ops.convolution: "
CHANNELS = "QOR_ERROR[Unimplemented]: Convolution requires power of 2 as LHS channels for now. Got "


def base(pair=(np.int32, np.float32), channels=4, nodes=5, **kwargs):
    problem = Problem(pair, channels, (2, 3, 4, 2), [2, 3], nodes, **kwargs)
    return dict(args=problem.args(), out=problem.out, num_nodes=nodes)


def with_arg(case, position, array):
    case = dict(case, args=list(case["args"]))
    case["args"][position] = array
    return case


COEF, X, Y, SCALARS, NEIGHBORS, OFFSETS = range(6)


def refusal_cases():
    b = base()
    f32 = np.float32
    odd = base(channels=1)
    odd = with_arg(odd, X, aligned((5, 2, 3), f32, 0))
    return [
        ("3 channels", odd, INTERNAL, CHANNELS + "3.\n"),
        ("0 channels", with_arg(b, X, aligned((5, 2, 0), f32)), INTERNAL, CHANNELS + "0.\n"),
        ("channels past 32 bits read low", with_arg(
            b, X, harness.Buffer(None, dtype="F32", dims=[5, 2, (1 << 32) + 3])),
         INTERNAL, CHANNELS + "3.\n"),
        ("channel rule before the types", with_arg(odd, COEF, aligned((2, 8), f32, 0)),
         INTERNAL, CHANNELS + "3.\n"),
        ("coef F32", with_arg(b, COEF, aligned((2, 8), f32, 0)), INVALID,
         IA + "unsupported (IDX, VAL) dtype pair"),
        ("x S32", with_arg(b, X, aligned((5, 2, 4), np.int32, 0)), INVALID,
         IA + "unsupported (IDX, VAL) dtype pair"),
        ("types before the ranks", with_arg(with_arg(b, COEF, aligned((), np.int16, 0)), Y,
                                            aligned((3,), f32)),
         INVALID, IA + "unsupported (IDX, VAL) dtype pair"),
        ("coef of rank 0", with_arg(b, COEF, aligned((), np.int32, 0)), INVALID,
         CONV + "coef needs rank 1 or more, got rank 0"),
        ("x of rank 1", with_arg(base(channels=1), X, aligned((5,), f32)), INVALID,
         CONV + "x needs rank 2 or 3, got rank 1"),
        ("y of rank 3", with_arg(b, Y, aligned((10, 3, 1), f32)), INVALID,
         CONV + "y needs rank 2, got rank 3"),
        ("scalars of rank 4", with_arg(b, SCALARS, aligned((10, 2, 1, 4), f32)), INVALID,
         CONV + "scalars needs rank 2 or 3, got rank 4"),
        ("out of rank 1", dict(b, out=aligned((20,), f32)), INVALID,
         CONV + "out needs rank 2 or 3, got rank 1"),
        ("y F64", with_arg(b, Y, b["args"][Y].astype(np.float64)), INVALID,
         CONV + "y, scalars and out must have the element type of x"),
        ("out F16", dict(b, out=b["out"].astype(np.float16)), INVALID,
         CONV + "y, scalars and out must have the element type of x"),
        ("negative num_nodes", dict(b, num_nodes=-1), INVALID,
         CONV + "num_nodes must not be negative, got -1"),
        ("table of the wrong width", with_arg(b, COEF, b["args"][COEF][:, :4].copy()), INVALID,
         CONV + "the coefficient table must hold 5 entries of 8 index elements each, got 20 "
                "elements"),
        ("byte table of the wrong width", with_arg(base(pair=(np.uint8, np.float64)), COEF,
                                                   aligned((5, 8), np.uint8, 0)),
         INVALID, CONV + "the coefficient table must hold 5 entries of 16 index elements each, "
                         "got 40 elements"),
        ("one-dimensional table", with_arg(b, COEF, aligned((40,), np.int32, 0)), INVALID,
         CONV + "the coefficient table must hold 40 entries of 8 index elements each, got 40 "
                "elements"),
        ("entries of no elements", with_arg(b, COEF, aligned((3, 0), np.int32)), INVALID,
         CONV + "the coefficient table must hold 3 entries of 8 index elements each, got 0 "
                "elements"),
        ("scalars channels", with_arg(b, SCALARS, aligned((10, 2, 2), f32)), INVALID,
         CONV + "scalars must have the 4 channels of x, got 2"),
        ("out channels", dict(b, out=aligned((5, 4), f32)), INVALID,
         CONV + "out must have the 4 channels of x, got 1"),
        ("x block beyond 32 bits", with_arg(
            base(channels=1), X, harness.Buffer(None, dtype="F32", dims=[5, 1 << 31])),
         INVALID, CONV + "a node or edge block of x must hold fewer than 2^31 elements"),
        ("x with fewer nodes", dict(b, num_nodes=6, args=b["args"][:OFFSETS] +
                                    [np.zeros(7, np.int32)], out=aligned((6, 4, 4), f32)),
         INVALID, CONV + "x holds 5 node blocks, fewer than num_nodes = 6"),
        ("out with fewer nodes", dict(b, out=aligned((4, 4, 4), f32)), INVALID,
         CONV + "out holds 4 node blocks, fewer than num_nodes = 5"),
        ("offsets too short", with_arg(b, OFFSETS, np.zeros(5, np.int32)), INVALID,
         CONV + "offsets holds 5 entries, fewer than num_nodes + 1 = 6"),
        ("misaligned x", with_arg(b, X, misaligned(b["args"][X])), INVALID,
         CONV + "coef, x, y, scalars and out must start on 16-byte boundaries"),
        ("overflow before the buffers", dict(
            with_arg(base(), COEF, aligned((8000, 8), np.int32, 0)), out=aligned((4, 4), f32)),
         INVALID, CONV + "SMEM overflow (256144 B >= 232448 B max)"),
    ]


@pytest.mark.parametrize("name,case,code,message", refusal_cases(),
                         ids=[c[0] for c in refusal_cases()])
def test_refusals(name, case, code, message):
    device.reset_launch_stats()
    before = case["out"].copy()
    assert call("convolution", case["args"], [case["out"]], num_nodes=case["num_nodes"],
                debug=0) == (code, message)
    assert device.launch_count() == 0
    np.testing.assert_array_equal(case["out"], before)


def test_no_nodes_launches_nothing():
    problem = Problem((np.int32, np.float32), 4, (2, 2, 3, 2), [2], 3, graph=(
        np.array([0, 1], np.int32), np.zeros(1, np.int32)))
    device.reset_launch_stats()
    assert problem.call(num_nodes=0, debug=1) == (OK, "")
    assert device.launch_count() == 0
    assert (problem.out == SENTINEL).all()


def test_failed_device_query_is_a_runtime_error():
    problem = Problem((np.int32, np.float32), 4, (2, 2, 3, 2), [2], 3)
    error = device.errors["cudaErrorNoDevice"]
    for failing in ("get_device", "device_get_attribute"):
        device.set_failure(failing, error)
        assert problem.call() == (INTERNAL, "QOR_ERROR[CUDA Runtime]: " +
                                  device.error_string(error))
        assert (problem.out == SENTINEL).all()
        device.clear_failures()
    assert problem.call() == (OK, "")  # nothing left pending


def test_failed_synchronisation_is_a_launch_error():
    problem = Problem((np.int32, np.float32), 4, (2, 2, 3, 2), [2], 3)
    error = device.errors["cudaErrorLaunchFailure"]
    device.set_failure("device_synchronize", error)
    assert problem.call(debug=1) == (INTERNAL, "QOR_ERROR[CUDA Launch]: " +
                                     device.error_string(error))
    assert problem.call(debug=0) == (OK, "")  # no wait, nothing left behind


# --- shared memory above the default -------------------------------------------------------

def test_opt_in_up_to_the_last_bytes():
    """A launch whose shared memory lies within 16 bytes of the opt-in maximum fits: the kernel's
    limit is raised to the maximum itself, never past it."""
    pair = (np.int32, np.float32)
    # 4 channels, dims 1: 64 bytes of tiles behind 32 x 1500 bytes of table = 48064.
    set_limits(48070, 16384)
    problem = Problem(pair, 4, (1, 1, 1, 1), [1500], 3)
    assert problem.call() == (OK, "")
    assert device.last_launch()["dynamic_smem_bytes"] == 48064
    problem.check()


def test_opt_in_under_small_limits_ends_with_the_reset():
    """A launch that opted in under a 16 KB maximum leaves no 16 KB limit behind once the device
    is reset: the next launch of the same kernel, with 32 KB and the default limits, needs no
    opt-in and runs."""
    pair = (np.int32, np.float32)
    set_limits(16384, 4096)
    small = Problem(pair, 512, (1, 1, 2, 1), [3, 5], 5)
    assert small.call() == (OK, "")
    opted_in = device.last_launch()
    assert opted_in["dynamic_smem_bytes"] == 8464
    small.check()
    device.reset()
    large = Problem(pair, 2048, (1, 1, 2, 1), [3, 5], 5)
    assert large.call() == (OK, "")
    assert device.last_launch()["kernel"] == opted_in["kernel"]
    assert 16384 < device.last_launch()["dynamic_smem_bytes"] <= 49152
    large.check()


# --- what debug prints ----------------------------------------------------------------------

def summary(grid, block_x, block_y, n, smem, coef, load, num_coef, nodes, dims, channels,
            num_scalars):
    return (f"> qor::convolution::kernel<<<{grid}x1,{block_x}x{block_y}>>> N={n}\n"
            f"\t sizeSMEM: {smem} B\n\t sizeCoef: {coef} B\n\t sizeLoad: {load} B\n"
            f"\t num_coef: {num_coef}\n\t num_nodes: {nodes}\n"
            f"\t dims: ({dims[0]}, {dims[1]}) -> {dims[2]}\n"
            f"\t channels_x: {channels}\n\t num_scalars: {num_scalars}\n")


def debug_problem(num_coef, pair=(np.uint8, np.float16), channels=8):
    """The worked example of 8 channels and 3 components; its plan needs 304 bytes with 20
    byte entries."""
    return Problem(pair, channels, (3, 3, 3, 2), [num_coef], 4)


SMALL = summary(4, 32, 1, 1, 304, 160, 144, 20, 4, (3, 3, 3), 8, 2)
BIG = summary(4, 32, 2, 1, 96144, 96000, 144, 12000, 4, (3, 3, 3), 8, 2)
WARNING = "WARNING: opting in to 96144 B > 49152 B shared memory"
REFUSED = summary(4, 32, 2, 1, 240144, 240000, 144, 30000, 4, (3, 3, 3), 8, 2)
DEBUG_CASES = [
    ("summary", 20, 2, SMALL, OK),
    ("quiet", 20, 1, "", OK),
    ("opt-in with summary", 12000, 2, BIG + WARNING, OK),
    ("opt-in warning alone", 12000, 1, WARNING, OK),
    ("opt-in silent", 12000, 0, "", OK),
    ("refused launch is summarised", 30000, 2, REFUSED, INVALID),
    ("refused launch, debug 1", 30000, 1, "", INVALID),
]


@pytest.mark.parametrize("name,num_coef,debug,printed,code", DEBUG_CASES,
                         ids=[c[0] for c in DEBUG_CASES])
def test_debug_output(capfd, name, num_coef, debug, printed, code):
    device.set_count_only(True)  # the texts do not need the kernel to run
    problem = debug_problem(num_coef)
    capfd.readouterr()
    assert problem.call(debug=debug)[0] == code
    assert capfd.readouterr().out == printed
