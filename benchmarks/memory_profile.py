#!/usr/bin/env python3
"""Global and shared memory traffic of every operation, measured on the CPU device of the
profiling host build (build/host-profile, or QOR_HOST_BUILD_DIR), whose kernels report every
load and store.

Each case runs one operation on a realistic shape through an XLA call frame, with its operand
and result buffers (256-byte aligned) registered as the device's global memory, in the fixed
schedule on one worker thread. For every launch it prints

  - a table per source line of the kernel (file:line of the innermost inlined location, the
    function there, and the line it was inlined into): space, kind, requests, units per
    request (global: 32-byte sectors; shared: wavefronts), the fewest units per request that
    the requests' bytes need (shared: those of each phase of the request), their ratio, and for global memory the sectors requested
    against the distinct sectors that the line's sites touched (summed over its sites), the
    difference being re-reads;
  - the distinct sectors read and written, the call's lower bound (every input byte read once
    and every output byte written once, in 32-byte sectors), their ratio, the sectors
    requested in all (what the caches serve), and every re-read by name: the sites that
    request more sectors than they touch, and the sectors that several sites read;

and per case a summary line: the bytes moved (distinct sectors of all launches) over the lower
bound, the worst units/fewest ratio of a global site in a loop (more requests than the launch
has warps) and the worst of a shared site.

    tools/profile [--quick] [--only NAME] [--jobs J] [--json FILE]
    tools/profile --compare BEFORE.json AFTER.json

The default cases take a few minutes on 3 cores (one process per case); --quick runs tiny
shapes in seconds. --json writes the results, and --compare sets two such files side by side.
"""

import argparse
import collections
import concurrent.futures
import json
import multiprocessing
import os
import pathlib
import subprocess
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(os.environ.get("QOR_HOST_BUILD_DIR", ROOT / "build" / "host-profile"))
SECTOR = 32
ALIGNMENT = 256  # what XLA's allocator gives every buffer
OUTER, INNER, MAP = 0, 1, 2
LEADING, TRAILING = 0, 1
READS = ("load", "atomic", "async")
WRITES = ("store", "atomic")


# --- the lower bound ----------------------------------------------------------------------------

def sectors(address, nbytes):
    """The 32-byte sectors that the bytes [address, address + nbytes) lie in."""
    if nbytes <= 0:
        return 0
    return (address + nbytes - 1) // SECTOR - address // SECTOR + 1


def lower_bound(buffers):
    """(sectors read, sectors written) when every input byte is read once and every output byte
    written once; `buffers` as registered: (address, nbytes, output)."""
    read = sum(sectors(a, n) for a, n, output in buffers if not output)
    written = sum(sectors(a, n) for a, n, output in buffers if output)
    return read, written


# --- the cases ----------------------------------------------------------------------------------
#
# Each builder returns (operation, operands, results, attributes) for the quick or the full
# shape; arrays come from the helpers of the operations' tests and are copied into 256-byte
# aligned buffers. Operands are uniform in [-1, 1); traffic does not depend on the values.

def _test_helpers():
    for path in (ROOT / "tests", ROOT / "tests" / "python", BUILD / "python", BUILD / "harness"):
        if str(path) not in sys.path:
            sys.path.insert(0, str(path))


def device_array(array):
    """A copy of `array` whose data starts on a 256-byte boundary."""
    raw = np.empty(array.nbytes + ALIGNMENT, np.uint8)
    start = -raw.ctypes.data % ALIGNMENT
    copy = raw[start:start + array.nbytes].view(array.dtype).reshape(array.shape)
    copy[...] = array
    return copy


def _operand(rng, shape, val):
    return device_array(rng.uniform(-1, 1, size=shape).astype(val))


def _result(shape, val):
    return device_array(np.zeros(shape, val))


def _runs(entries, keys):
    """`entries` split into `keys` runs of nearly equal length."""
    return [entries // keys + (n < entries % keys) for n in range(keys)]


def scatter_add_1(rng, quick):
    rows, slots, run = (40, 10, 4) if quick else (10_000, 64, 4)
    index = device_array(np.repeat(np.arange(slots, dtype=np.int32), run))
    values = _operand(rng, (rows, index.size), np.float32)
    return "scatter_add_1", [index, values], [_result((rows, slots), np.float32)], {
        "num_out": slots}


def tensor_product(mode, layout, c1, c2, dim, entries, batch, quick_batch=16):
    """A forward product of `dim` components per operand and output (9: degrees up to 2; 49:
    up to 6), float32 values, u8 indices."""
    def build(rng, quick):
        from conv_helpers import random_entries
        from tp_reference import output_channels, table
        rows = quick_batch if quick else batch
        count = min(entries, 40) if quick else entries
        coef = device_array(table(random_entries(rng, _runs(count, dim), dim, (dim, dim),
                                                 np.float32), np.uint8, np.float32))
        oc = output_channels(mode, c1, c2)
        if layout == LEADING:
            shapes = (rows, c1, dim), (rows, c2, dim), (rows, oc, dim)
        else:
            shapes = (rows, dim, c1), (rows, dim, c2), (rows, dim, oc)
        lhs, rhs = (_operand(rng, s, np.float32) for s in shapes[:2])
        return "tensor_product", [coef, lhs, rhs], [_result(shapes[2], np.float32)], {
            "num_out": dim, "mode": mode, "layout": layout, "debug": 0}
    return build


def tensor_product_bwd(mode, c1, c2, dim, entries, batch, quick_batch=16):
    def build(rng, quick):
        from conv_helpers import random_entries
        from test_tensor_product_bwd import backward_lists, backward_table
        from tp_reference import output_channels
        rows = quick_batch if quick else batch
        count = min(entries, 40) if quick else entries
        forward = random_entries(rng, _runs(count, dim), dim, (dim, dim), np.float32)
        coef = device_array(backward_table(*backward_lists(forward), np.uint8, np.float32))
        lhs = _operand(rng, (rows, dim, c1), np.float32)
        rhs = _operand(rng, (rows, dim, c2), np.float32)
        grad_out = _operand(rng, (rows, dim, output_channels(mode, c1, c2)), np.float32)
        return "tensor_product_bwd", [coef, lhs, rhs, grad_out], [
            _result(lhs.shape, np.float32), _result(rhs.shape, np.float32)], {
            "mode": mode, "layout": TRAILING, "debug": 0}
    return build


# A graph convolution: features of 9 components (degrees up to 2) per node, 9 edge components
# (the edge direction's harmonics), 8 per-edge scalar rows per channel (a radial network's
# weights), entries spread over the 9 output components.
CONV_DIMS = 9, 9, 9, 8  # dim_x, dim_y, dim_out, num_scalars


def _graph_problem(rng, quick, channels, nodes, degree, entries):
    """The forward entries (value, k, i, j, w), a random graph of `nodes` nodes with `degree`
    neighbours on average (forward slots are its edges), and x, y and scalars."""
    from conv_helpers import random_entries, random_graph
    num_nodes, count, degree = (24, 30, 4) if quick else (nodes, entries, degree)
    dim_x, dim_y, dim_out, num_scalars = CONV_DIMS
    neighbors, offsets = random_graph(rng, num_nodes, 2 * degree, stray=False)
    forward = random_entries(rng, _runs(count, dim_out), dim_out, (dim_x, dim_y, num_scalars),
                             np.float32)
    x = _operand(rng, (num_nodes, dim_x, channels), np.float32)
    y = _operand(rng, (neighbors.size, dim_y), np.float32)
    scalars = _operand(rng, (neighbors.size, num_scalars, channels), np.float32)
    return forward, neighbors, offsets, x, y, scalars


def convolution(channels, nodes, degree, entries):
    def build(rng, quick):
        from conv_helpers import table
        forward, neighbors, offsets, x, y, scalars = _graph_problem(rng, quick, channels, nodes,
                                                                    degree, entries)
        num_nodes = offsets.size - 1
        args = [device_array(table(forward, np.uint8, np.float32)), x, y, scalars,
                device_array(neighbors), device_array(offsets)]
        return "convolution", args, [_result((num_nodes, CONV_DIMS[2], channels), np.float32)], {
            "num_nodes": num_nodes, "debug": 0}
    return build


def convolution_bwd(channels, nodes, degree, entries):
    def build(rng, quick):
        from conv_helpers import table, transpose
        from test_convolution_bwd import sub_tables
        forward, neighbors, offsets, x, y, scalars = _graph_problem(rng, quick, channels, nodes,
                                                                    degree, entries)
        num_nodes = offsets.size - 1
        t_neighbors, t_offsets, perm = transpose(neighbors, offsets, num_nodes)
        grad_out = _operand(rng, (num_nodes, CONV_DIMS[2], channels), np.float32)
        args = [device_array(table(sub_tables(forward), np.uint8, np.float32)), x, y, scalars,
                grad_out, device_array(t_neighbors), device_array(t_offsets), device_array(perm)]
        return "convolution_bwd", args, [_result(a.shape, np.float32) for a in (x, y, scalars)], {
            "num_nodes": num_nodes, "debug": 0}
    return build


# (name, what the shape stands for, builder)
CASES = [
    ("scatter_add_1", "10 000 rows of 256 positions summed in runs of 4 into 64 slots, f32",
     scatter_add_1),
    ("tensor_product/map", "trailing MAP, batch 10 000, 9 x 64-channel operands, "
     "100 entries, f32", tensor_product(MAP, TRAILING, 64, 64, 9, 100, 10_000)),
    ("tensor_product/inner", "trailing INNER, batch 10 000, 9 x 64-channel operands, "
     "100 entries, f32", tensor_product(INNER, TRAILING, 64, 64, 9, 100, 10_000)),
    ("tensor_product/outer", "trailing OUTER, batch 10 000, 32-channel features x 1-channel "
     "harmonics (9 components each), 100 entries, f32",
     tensor_product(OUTER, TRAILING, 32, 1, 9, 100, 10_000)),
    ("tensor_product/map-large-table", "trailing MAP, 10 000 entries over 49 components "
     "(degrees up to 6), 32 channels; batch only 256 for the large table, f32",
     tensor_product(MAP, TRAILING, 32, 32, 49, 10_000, 256)),
    ("tensor_product/leading", "leading OUTER, batch 10 000, 32-channel features x 1-channel "
     "harmonics (9 components each), 100 entries, f32",
     tensor_product(OUTER, LEADING, 32, 1, 9, 100, 10_000)),
    ("tensor_product_bwd/map", "gradients of trailing MAP, batch 10 000, 9 x 64-channel "
     "operands, 100 entries, f32", tensor_product_bwd(MAP, 64, 64, 9, 100, 10_000)),
    ("tensor_product_bwd/outer", "gradients of trailing OUTER, batch 10 000, 32-channel "
     "features x 1-channel harmonics, 100 entries, f32",
     tensor_product_bwd(OUTER, 32, 1, 9, 100, 10_000)),
    ("convolution", "1 000 nodes, 24 random neighbours on average (24 000 edges), 32 channels, "
     "9-component features, 60 entries, f32", convolution(32, 1_000, 24, 60)),
    ("convolution_bwd", "gradients of the same convolution over the transposed graph, with "
     "the slot-to-edge map, f32", convolution_bwd(32, 1_000, 24, 60)),
]


def run_case(name, quick):
    """Runs one case on the profiling CPU device; returns its results as plain data."""
    _test_helpers()
    import qor_cpu_device as device
    import qor_ffi_harness as harness
    import qor_ops

    if not getattr(device, "memory_profile_available", lambda: False)():
        raise RuntimeError(f"the host build in {BUILD} has no memory profiler: "
                           "tools/profile builds it")
    label, build = next((label, build) for n, label, build in CASES if n == name)
    op, args, results, attrs = build(np.random.default_rng(2024), quick)
    buffers = [(a.ctypes.data, a.nbytes, False) for a in args] + [
        (r.ctypes.data, r.nbytes, True) for r in results]
    device.reset()
    device.set_schedule("fixed")
    device.set_worker_threads(1)
    start = time.monotonic()
    device.begin_memory_profile(buffers)
    code, message = harness.call(qor_ops.get_registrations()[op], args, results, attrs)
    launches = device.end_memory_profile()
    seconds = time.monotonic() - start
    if code != 0:
        raise RuntimeError(f"{name}: the call failed with {code}: {message}")
    for launch in launches:
        launch.update(kernel=function_name(launch["kernel"]), grid=list(launch["grid"]),
                      block=list(launch["block"]))
    read, written = lower_bound(buffers)
    return {"name": name, "label": "quick shape" if quick else label, "operation": op,
            "buffers": [{"shape": list(a.shape), "dtype": a.dtype.name, "output": output}
                        for a, output in [(a, False) for a in args] + [(r, True) for r in results]],
            "seconds": round(seconds, 1),
            "bound": {"read_sectors": read, "written_sectors": written}, "launches": launches}


# --- symbolization ------------------------------------------------------------------------------

def _relative(path):
    try:
        return str(pathlib.Path(path).resolve().relative_to(ROOT))
    except (ValueError, OSError):
        return path


def function_name(name, templates=True):
    """A demangled function name without its return type and parameter list, and without
    template arguments unless `templates`."""
    depth, first, kept = 0, 0, []
    for n, ch in enumerate(name):
        if ch in "<({[":
            if ch == "(" and depth == 0:
                name = name[:n]
                break
            depth += 1
        elif ch in ">)}]":
            depth -= 1
        elif ch == " " and depth == 0:
            first = n + 1  # what came before is the return type
    name = name[first:]
    if templates:
        return name
    depth = 0
    for ch in name:
        depth += ch == "<"
        if depth == 0:
            kept.append(ch)
        depth -= ch == ">"
    return "".join(kept)


def parse_addr2line(text):
    """`addr2line -a -i -f -C` output as {address: [(function, file, line), ...]}, innermost
    inlined frame first."""
    frames, current = {}, None
    lines = text.splitlines()
    n = 0
    while n < len(lines):
        line = lines[n]
        if line.startswith("0x") and all(c in "0123456789abcdefABCDEF" for c in line[2:]):
            current = frames.setdefault(int(line, 16), [])
            n += 1
            continue
        location = lines[n + 1] if n + 1 < len(lines) else "??:0"
        file, _, number = location.split(" (discriminator")[0].rpartition(":")
        current.append((line, _relative(file) if file != "??" else "??",
                        int(number) if number.isdigit() else 0))
        n += 2
    return frames


def symbolize(cases):
    """Names every site by its source line, with one addr2line call per module: `where`, the
    innermost location outside the CPU device (whose functions stand for the instructions
    that make the access), `function`, the function there, and `via`, the line it was
    inlined into (empty when it was not inlined)."""
    offsets = collections.defaultdict(set)
    for case in cases:
        for launch in case["launches"]:
            for site in launch["sites"]:
                offsets[site["module"]].add(site["offset"])
    frames = {}
    for module, wanted in offsets.items():
        out = subprocess.run(["addr2line", "-a", "-i", "-f", "-C", "-e", module],
                             input="".join(f"{o:#x}\n" for o in sorted(wanted)),
                             capture_output=True, text=True, check=True).stdout
        for offset, chain in parse_addr2line(out).items():
            frames[module, offset] = chain
    unknown = [("??", "??", 0)]
    for case in cases:
        for launch in case["launches"]:
            for site in launch["sites"]:
                chain = frames.get((site["module"], site["offset"]), unknown)
                own = [n for n, f in enumerate(chain) if not f[1].startswith("cpu_device/")]
                n = own[0] if own else 0
                function, file, line = chain[n]
                site.update(where=f"{file}:{line}",
                            function=function_name(function, templates=False).removeprefix(
                                "qor::"),
                            via=f"{chain[n + 1][1]}:{chain[n + 1][2]}" if n + 1 < len(chain)
                            else "")


# --- analysis -----------------------------------------------------------------------------------

def warps(launch):
    gx, gy, gz = launch["grid"]
    bx, by, bz = launch["block"]
    return gx * gy * gz * -(-(bx * by * bz) // 32)


def ratio(units, fewest):
    return units / fewest if fewest else 1.0


def line_rows(launch):
    """The launch's sites summed per source line, space and kind, in order of requested
    units."""
    rows = {}
    for site in launch["sites"]:
        key = (site["where"], site["via"], site["function"], site["space"], site["kind"])
        row = rows.setdefault(key, dict(zip(("where", "via", "function", "space", "kind"), key),
                                        requests=0, units=0, fewest=0, distinct=0, rereads=0))
        row["requests"] += site["requests"]
        row["units"] += site["units"]
        row["fewest"] += site["fewest"]
        row["distinct"] += site["distinct_sectors"]
        if site["space"] == "global":
            row["rereads"] += max(site["units"] - site["distinct_sectors"], 0)
    for row in rows.values():
        row["loop"] = row["requests"] > warps(launch)
    return sorted(rows.values(), key=lambda r: (r["space"], -r["units"]))


def launch_summary(launch, bound):
    rows = line_rows(launch)
    glob = [r for r in rows if r["space"] == "global"]
    requested = collections.Counter()
    for r in glob:
        requested[r["kind"]] += r["units"]
    site_reads = sum(s["distinct_sectors"] for s in launch["sites"]
                     if s["space"] == "global" and s["kind"] in READS)
    site_writes = sum(s["distinct_sectors"] for s in launch["sites"]
                      if s["space"] == "global" and s["kind"] in WRITES)
    moved = launch["read_sectors"] + launch["written_sectors"]
    return {"rows": rows, "requested": dict(requested), "moved": moved,
            "ratio": moved / max(sum(bound), 1),
            "overlap_reads": max(site_reads - launch["read_sectors"], 0),
            "overlap_writes": max(site_writes - launch["written_sectors"], 0)}


def _worst(rows, pick):
    """The picked row of the highest units/fewest ratio."""
    best = max((r for r in rows if pick(r)), key=lambda r: ratio(r["units"], r["fewest"]),
               default=None)
    if best is None:
        return None
    return {"ratio": round(ratio(best["units"], best["fewest"]), 3), "where": place(best),
            "function": best["function"]}


def case_summary(case):
    bound = case["bound"]["read_sectors"], case["bound"]["written_sectors"]
    rows = [r for launch in case["launches"] for r in line_rows(launch)]
    moved = sum(launch["read_sectors"] + launch["written_sectors"]
                for launch in case["launches"])
    requested = sum(r["units"] for r in rows if r["space"] == "global")
    return {"moved_sectors": moved, "bound_sectors": sum(bound),
            "moved_ratio": round(moved / max(sum(bound), 1), 3),
            "requested_sectors": requested,
            "requested_ratio": round(requested / max(sum(bound), 1), 3),
            "worst_global_loop": _worst(rows, lambda r: r["space"] == "global" and r["loop"]),
            "worst_shared": _worst(rows, lambda r: r["space"] == "shared")}


# --- printing -----------------------------------------------------------------------------------

def _n(value):
    return f"{value:,}".replace(",", " ")


def _clip(text, width):
    return text if len(text) <= width else text[:width - 1] + "~"


def _table(header, rows, left=(0,)):
    """Columns aligned: those numbered in `left` to the left, the others to the right."""
    widths = [max(len(str(x)) for x in column) for column in zip(header, *rows)]
    lines = []
    for row in [header] + rows:
        cells = [str(x).ljust(w) if n in left else str(x).rjust(w)
                 for n, (x, w) in enumerate(zip(row, widths))]
        lines.append("   " + "  ".join(cells).rstrip())
    return "\n".join(lines)


def place(row):
    """A row's line, and the line it was inlined into."""
    return row["where"] + (f" from {row['via']}" if row["via"] else "")


def _worst_cells(worst):
    return [f"{worst['ratio']:.2f}", worst["where"]] if worst else ["-", "-"]


LEGEND = """\
Per launch, one row per source line and kind of access; units are 32-byte sectors in global
memory and wavefronts in shared memory; fewest: the units that the bytes of each request need
at least (in shared memory, of each of its phases: 16 lanes of 8-byte accesses, 8 lanes of
16-byte ones; cpu_device/profile.h); requested: the sectors that the line's requests touch (what the caches serve);
distinct: the sectors that each of its sites touches, summed over its sites; repeats: the
requested sectors beyond them (re-reads, re-writes); *: in a loop (more requests than the
launch has warps). The lower bound reads every input byte and writes every output byte once.
"""


def _buffers(case):
    def text(b):
        return "x".join(map(str, b["shape"])) + " " + b["dtype"]
    return (", ".join(text(b) for b in case["buffers"] if not b["output"]) + " -> " +
            ", ".join(text(b) for b in case["buffers"] if b["output"]))


def print_case(case, out):
    bound = case["bound"]["read_sectors"], case["bound"]["written_sectors"]
    print(f"== {case['name']}: {case['label']} ({case['seconds']} s)", file=out)
    print(f"   buffers: {_buffers(case)}", file=out)
    print(f"   lower bound: {_n(bound[0])} sectors read, {_n(bound[1])} written "
          f"({_n(sum(bound) * SECTOR)} B)", file=out)
    for number, launch in enumerate(case["launches"], 1):
        s = launch_summary(launch, bound)
        grid, block = ("x".join(map(str, launch[k])) for k in ("grid", "block"))
        print(f"-- launch {number}: {launch['kernel']}  grid {grid}  block "
              f"{block}  smem {_n(launch['smem'])} B", file=out)
        header = ["line", "function", "inlined at", "space", "kind", "requests", "units/req",
                  "fewest/req", "ratio", "requested", "distinct", "repeats"]
        table = []
        for r in s["rows"]:
            shared = r["space"] == "shared"
            table.append([r["where"], _clip(r["function"], 48), r["via"] or "-",
                          r["space"] + ("*" if r["loop"] else ""), r["kind"],
                          _n(r["requests"]), f"{r['units'] / max(r['requests'], 1):.2f}",
                          f"{r['fewest'] / max(r['requests'], 1):.2f}",
                          f"{ratio(r['units'], r['fewest']):.2f}",
                          "-" if shared else _n(r["units"]), "-" if shared else _n(r["distinct"]),
                          "-" if shared else _n(r["rereads"])])
        print(_table(header, table, left=range(5)), file=out)
        requested = ", ".join(f"{_n(v)} {k}" for k, v in sorted(s["requested"].items()))
        print(f"   distinct sectors: {_n(launch['read_sectors'])} read, "
              f"{_n(launch['written_sectors'])} written; lower bound {_n(bound[0])} + "
              f"{_n(bound[1])}; ratio {s['ratio']:.2f}; "
              f"requested in all: {_n(sum(s['requested'].values()))}"
              + (f" ({requested})" if requested else ""), file=out)
        rereads = [r for r in s["rows"] if r["rereads"]]
        for r in sorted(rereads, key=lambda r: -r["rereads"]):
            what = "re-written" if r["kind"] == "store" else "re-read"
            print(f"   {what}: {place(r)} ({_clip(r['function'], 48)}, {r['kind']}) requests "
                  f"{_n(r['units'])} sectors of {_n(r['distinct'])} distinct", file=out)
        for what, count, kinds in (("read", s["overlap_reads"], READS),
                                   ("written", s["overlap_writes"], WRITES)):
            if count:
                sites = [r for r in s["rows"] if r["space"] == "global" and r["kind"] in kinds]
                names = ", ".join(f"{place(r)} ({_n(r['distinct'])})" for r in sites)
                print(f"   {_n(count)} sectors {what} by several sites; the sites (distinct "
                      f"sectors): {names}", file=out)
    print(file=out)


def print_summary(cases, out):
    rows = []
    for case in cases:
        s = case["summary"]
        rows.append([case["name"], f"{s['moved_ratio']:.2f}", _n(s["moved_sectors"] * SECTOR),
                     _n(s["bound_sectors"] * SECTOR), f"{s['requested_ratio']:.2f}",
                     *_worst_cells(s["worst_global_loop"]), *_worst_cells(s["worst_shared"])])
    print("== summary: bytes moved and requested over the lower bound; worst units/fewest of a "
          "global site in a loop and of a shared site", file=out)
    print(_table(["case", "moved/bound", "moved B", "bound B", "requested/bound", "global", "at",
                  "shared", "at"], rows, left=(0, 6, 8)), file=out)


# --- comparing two runs -------------------------------------------------------------------------

def compare(before, after, out):
    """Sets the summaries of two --json files side by side, case by case."""
    a = {c["name"]: c for c in before["cases"]}
    b = {c["name"]: c for c in after["cases"]}
    rows = []

    def ratio_of(worst):
        return worst["ratio"] if worst else None

    def cell(x, y, fmt):
        if x is None and y is None:
            return "-"
        text = f"{fmt(x) if x is not None else '-'} -> {fmt(y) if y is not None else '-'}"
        if x and y is not None:
            change = (y - x) / x
            text += f" ({change if abs(change) >= 0.005 else 0:+.0%})"
        return text

    for name in [n for n in a if n in b]:
        x, y = a[name]["summary"], b[name]["summary"]
        rows.append([name,
                     cell(x["moved_ratio"], y["moved_ratio"], "{:.2f}".format),
                     cell(x["moved_sectors"], y["moved_sectors"], _n),
                     cell(x["requested_sectors"], y["requested_sectors"], _n),
                     cell(ratio_of(x["worst_global_loop"]), ratio_of(y["worst_global_loop"]),
                          "{:.2f}".format),
                     cell(ratio_of(x["worst_shared"]), ratio_of(y["worst_shared"]),
                          "{:.2f}".format)])
    print(_table(["case", "moved/bound", "sectors moved", "sectors requested",
                  "worst global (loop)", "worst shared"], rows), file=out)
    for name in [n for n in a if n in b]:
        if a[name].get("buffers") != b[name].get("buffers"):
            print(f"   shapes differ: {name}", file=out)
    for name in a:
        if name not in b:
            print(f"   only in the first: {name}", file=out)
    for name in b:
        if name not in a:
            print(f"   only in the second: {name}", file=out)


# --- the command --------------------------------------------------------------------------------

def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="tiny shapes, for tests")
    parser.add_argument("--only", metavar="NAME",
                        help="one case (or an operation's cases): " +
                             ", ".join(name for name, _, _ in CASES))
    parser.add_argument("--jobs", type=int, default=3, help="cases run at once (default 3)")
    parser.add_argument("--json", metavar="FILE", help="also write the results to FILE")
    parser.add_argument("--compare", nargs=2, metavar=("A.json", "B.json"),
                        help="compare two --json files and run nothing")
    args = parser.parse_args(argv)

    if args.compare:
        files = [json.loads(pathlib.Path(f).read_text()) for f in args.compare]
        compare(*files, sys.stdout)
        return 0

    names = [n for n, _, _ in CASES
             if args.only is None or n == args.only or n.split("/")[0] == args.only]
    if not names:
        parser.error(f"no case named {args.only}")
    try:
        # one process per case: the CPU device runs it on one thread
        with concurrent.futures.ProcessPoolExecutor(
                min(args.jobs, len(names)),
                mp_context=multiprocessing.get_context("spawn")) as pool:
            # the backward cases, last, are the slowest: start them first
            futures = {name: pool.submit(run_case, name, args.quick) for name in names[::-1]}
            for done in concurrent.futures.as_completed(futures.values()):
                case = done.result()
                print(f"memory_profile: {case['name']} profiled in {case['seconds']} s",
                      file=sys.stderr)
            cases = [futures[name].result() for name in names]
    except RuntimeError as error:
        print(f"memory_profile: {error}", file=sys.stderr)
        return 1

    symbolize(cases)
    print(LEGEND, file=sys.stdout)
    for case in cases:
        case["summary"] = case_summary(case)
        print_case(case, sys.stdout)
    print_summary(cases, sys.stdout)
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(
            {"quick": args.quick, "cases": cases}, indent=1) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
