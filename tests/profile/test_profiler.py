"""The memory-traffic profile of the CPU device, on kernels of known access
patterns (probe_kernels.cu) and on one operation called as XLA calls it.

Buffers start on 64-byte boundaries, so sectors (32 bytes) and shared-memory
wavefronts (128 bytes, 32 banks of 4-byte words) follow from the patterns alone."""

import pathlib
import re
import shutil
import subprocess

import numpy as np
import pytest

PROBE_SOURCE = pathlib.Path(__file__).with_name("probe_kernels.cu")


def aligned(nbytes):
    """Zeroed bytes starting on a 64-byte boundary."""
    raw = np.zeros(nbytes + 64, np.uint8)
    start = -raw.ctypes.data % 64
    return raw[start:start + nbytes]


def buffer(array, output=False):
    return (array.ctypes.data, array.nbytes, output)


def profile(device, probe, pattern, register=("src", "dst")):
    """Runs one pattern under a profile; returns its launch."""
    src_bytes, dst_bytes = probe.patterns()[pattern]
    src, dst = aligned(max(src_bytes, 16)), aligned(dst_bytes)
    buffers = {"src": buffer(src), "dst": buffer(dst, output=True)}
    device.begin_memory_profile([buffers[name] for name in register])
    probe.run(pattern, src, dst)
    (launch,) = device.end_memory_profile()
    return launch


SITE_FIELDS = ("space", "kind", "requests", "accesses", "bytes", "units", "fewest",
               "distinct_sectors")


def sites(launch):
    """The launch's sites as sorted tuples of SITE_FIELDS (addresses left out)."""
    return sorted(tuple(site[f] for f in SITE_FIELDS) for site in launch["sites"])


def G(kind, requests, accesses, nbytes, sectors, fewest, distinct):
    return ("global", kind, requests, accesses, nbytes, sectors, fewest, distinct)


def S(kind, requests, accesses, nbytes, wavefronts, fewest):
    return ("shared", kind, requests, accesses, nbytes, wavefronts, fewest, 0)


# pattern: (sites, read sectors, written sectors). A request is one warp's
# execution of one instruction; one warp unless said.
EXPECTED = {
    # 2 blocks of 2 warps; each warp's 32 floats are 128 contiguous bytes: 4 sectors,
    # 4 at least; 4 requests, 16 sectors in all.
    "coalesced": ([G("load", 4, 128, 512, 16, 16, 16), G("store", 4, 128, 512, 16, 16, 16)],
                  16, 16),
    # lane l loads 4 bytes at 128 l: 32 sectors for 128 bytes, which need 4.
    "stride_128": ([G("load", 1, 32, 128, 32, 4, 32), G("store", 1, 32, 128, 4, 4, 4)], 32, 4),
    # every lane the same float: 4 distinct bytes, 1 sector.
    "broadcast": ([G("load", 1, 32, 4, 1, 1, 1), G("store", 1, 32, 128, 4, 4, 4)], 1, 4),
    # 32 x 8 bytes = 256 bytes, 8 sectors; 32 x 16 = 512 bytes, 16 sectors.
    "vector8": ([G("load", 1, 32, 256, 8, 8, 8), G("store", 1, 32, 256, 8, 8, 8)], 8, 8),
    "vector16": ([G("load", 1, 32, 512, 16, 16, 16), G("store", 1, 32, 512, 16, 16, 16)],
                 16, 16),
    # s[l]: one word per bank, 1 wavefront; s[2 l]: the even banks hold two words
    # each, 2; s[32 l]: 32 words of bank 0, 32; s[0]: one word for all lanes, 1.
    # 128 bytes need one wavefront, and so do 4.
    "shared_banks": ([S("store", 1, 32, 128, 1, 1), S("load", 1, 32, 128, 2, 1),
                      S("load", 1, 32, 128, 32, 1), S("load", 1, 32, 4, 1, 1),
                      G("store", 1, 32, 128, 4, 4, 4)], 0, 4),
    # Shared memory of 8-byte accesses in 2 phases of 16 lanes, of 16-byte accesses
    # in 4 phases of 8; each phase takes the most words of one bank and needs
    # ceil(its bytes / 128). 8 stores of 128 bytes: 8. Vectors 0-31, bits 3 and 4
    # of the lane swapped: each half-warp's 128 bytes fill banks 0-15 or 16-31
    # twice, 2 + 2 wavefronts where 1 + 1 would do (over the 32 lanes each bank
    # holds 2 words of the 256 bytes, no conflict). One vector for all lanes: 1
    # per phase. Lanes 0-7 and 16-23: bytes 0-63 and 128-191, banks 0-15 once in
    # each phase, 1 + 1 (over the active lanes at once, 2 words in a bank for 128
    # bytes). Lanes 8-15 at 16 bytes: one phase, 1; the other phases have no
    # active lane. Pieces by lane bit 3: each phase's 8 lanes fill 16 banks
    # twice, 4 x 2 for 4 x 1 (over the warp, 4 words in each bank for 512 bytes);
    # by lane bit 2: 4 x 1. The stores to dst: 8 or 16 bytes per lane, each load's
    # in its own 512 bytes.
    "shared_phases": ([S("store", 8, 256, 1024, 8, 8), S("load", 1, 32, 256, 4, 2),
                       S("load", 1, 32, 8, 2, 2), S("load", 1, 16, 128, 2, 2),
                       S("load", 1, 8, 128, 1, 1), S("load", 1, 32, 512, 8, 4),
                       S("load", 1, 32, 512, 4, 4)]
                      + 2 * [G("store", 1, 32, 256, 8, 8, 8)]
                      + [G("store", 1, 16, 128, 4, 4, 4), G("store", 1, 8, 128, 4, 4, 4)]
                      + 2 * [G("store", 1, 32, 512, 16, 16, 16)], 0, 8 + 8 + 4 + 4 + 16 + 16),
    # one global float for all lanes: 1 sector; one shared word for all lanes: 32
    # lanes in turn; words 1 to 32, one per bank: 1. No other accesses: those of
    # the atomics' own implementation are not counted.
    "atomics": ([G("atomic", 1, 32, 4, 1, 1, 1), S("atomic", 1, 32, 4, 32, 1),
                 S("atomic", 1, 32, 128, 1, 1)], 0, 1),
    # 16 bytes per lane: 512 bytes read, 16 sectors, and written to shared memory
    # in 4 phases of 8 lanes, each 128 contiguous bytes, one word per bank. With the upper 8 zero-filled: 8 bytes per 16 read
    # (256 bytes, 8 sectors at least) still touch all 16 sectors; all 16 bytes
    # are written. With odd lanes wholly zero-filled: 16 lanes read 16 bytes in
    # each sector, and all 32 write, in one request. Then s[l] and dst[l].
    "async_copy": ([G("async", 1, 32, 512, 16, 16, 16), G("async", 1, 32, 256, 16, 8, 16),
                    G("async", 1, 16, 256, 16, 8, 16)] + 3 * [S("async", 1, 32, 512, 4, 4)]
                   + [S("load", 1, 32, 128, 1, 1), G("store", 1, 32, 128, 4, 4, 4)], 16, 4),
    # lane l runs its load l % 4 + 1 times: the k-th runs in 32, 24, 16 and 8
    # lanes, 4 requests (the longest trip) of 80 accesses; each spans the 4
    # sectors of the row, and 128 + 96 + 64 + 32 bytes need 4 + 3 + 2 + 1.
    "trip_counts": ([G("load", 4, 80, 320, 16, 10, 16), G("store", 1, 32, 128, 4, 4, 4)],
                    16, 4),
    # two loads of the same 4 sectors: 8 requested, 4 distinct.
    "read_twice": ([G("load", 1, 32, 128, 4, 4, 4), G("load", 1, 32, 128, 4, 4, 4),
                    G("store", 1, 32, 128, 4, 4, 4)], 4, 4),
    # one load instruction, half the lanes on each side of a barrier: two
    # requests of 64 bytes, 2 sectors each.
    "barrier_phases": ([G("load", 2, 32, 128, 4, 4, 4), G("store", 1, 32, 128, 4, 4, 4)],
                       4, 4),
}

GRID_BLOCK_SMEM = {"coalesced": ((2, 1, 1), (64, 1, 1), 0),
                   "shared_banks": ((1, 1, 1), (32, 1, 1), 4096)}


@pytest.mark.parametrize("pattern", EXPECTED)
def test_counts_of_known_patterns(device, probe, pattern):
    launch = profile(device, probe, pattern)
    expected_sites, read, written = EXPECTED[pattern]
    assert sites(launch) == sorted(expected_sites)
    assert (launch["read_sectors"], launch["written_sectors"]) == (read, written)
    assert pattern in launch["kernel"]
    if pattern in GRID_BLOCK_SMEM:
        assert (launch["grid"], launch["block"], launch["smem"]) == GRID_BLOCK_SMEM[pattern]


def test_counts_do_not_depend_on_the_schedule(device, probe):
    device.set_worker_threads(1)
    fixed = {p: profile(device, probe, p) for p in EXPECTED}
    device.set_worker_threads(4)
    for seed in (1, 2, 3):
        device.set_schedule("shuffled", seed)
        for pattern, launch in fixed.items():
            assert profile(device, probe, pattern) == launch, (pattern, seed)


@pytest.mark.parametrize("register,kinds", [(("src",), {"load"}), (("dst",), {"store"}),
                                           ((), set())])
def test_accesses_outside_the_buffers_are_not_counted(device, probe, register, kinds):
    launch = profile(device, probe, "coalesced", register)
    assert {site["kind"] for site in launch["sites"]} == kinds
    assert launch["read_sectors"] == (16 if "src" in register else 0)
    assert launch["written_sectors"] == (16 if "dst" in register else 0)


@pytest.mark.skipif(shutil.which("addr2line") is None, reason="needs addr2line")
def test_a_site_names_its_source_line(device, probe):
    launch = profile(device, probe, "shared_banks")
    (site,) = [s for s in launch["sites"] if s["units"] == 32]
    line = next(n for n, text in enumerate(PROBE_SOURCE.read_text().splitlines(), 1)
                if "s[32 * lane]" in text)
    where = subprocess.run(["addr2line", "-e", site["module"], hex(site["offset"])],
                           capture_output=True, text=True, check=True).stdout
    assert re.search(rf"probe_kernels\.cu:{line}\b", where), where


def test_refusals_and_what_is_recorded_when(device, probe):
    src, dst = aligned(512), aligned(512)
    probe.run("coalesced", src, dst)  # before any profile: not recorded
    assert device.end_memory_profile() == []
    device.begin_memory_profile([buffer(src)])
    with pytest.raises(RuntimeError, match="already recording"):
        device.begin_memory_profile([buffer(src)])
    probe.run("coalesced", src, dst)
    probe.run("read_twice", src, dst)
    assert [launch["kernel"] for launch in device.end_memory_profile()] == [
        "qor::profile_probe::coalesced(float const*, float*)",
        "qor::profile_probe::read_twice(float const*, float*)"]
    probe.run("coalesced", src, dst)  # after the profile ended
    assert device.end_memory_profile() == []


def test_an_operation_reads_its_inputs_and_writes_its_outputs_once_each(device):
    """scatter_add_1 reads the index row in every block and each row of values in
    its own, and writes every output slot: the distinct sectors are exactly those
    of the buffers, whatever the kernel requests."""
    import qor_ffi_harness as harness
    import qor_ops

    rows, width, num_out = 3, 64, 16
    index = aligned(width * 4).view(np.int32)
    index[:] = np.arange(width) % num_out
    values = aligned(rows * width * 4).view(np.float32).reshape(rows, width)
    values[...] = 1
    out = aligned(rows * num_out * 4).view(np.float32).reshape(rows, num_out)
    device.begin_memory_profile([buffer(index), buffer(values), buffer(out, output=True)])
    code, message = harness.call(qor_ops.get_registrations()["scatter_add_1"], [index, values],
                                 [out], {"num_out": num_out})
    launches = device.end_memory_profile()
    assert (code, message) == (0, "")
    np.testing.assert_array_equal(out, np.full((rows, num_out), width // num_out))

    (launch,) = [l for l in launches if "scatter_add_1" in l["kernel"]]
    assert launch["read_sectors"] == (index.nbytes + values.nbytes) // 32
    assert launch["written_sectors"] == out.nbytes // 32
    global_loads = [s for s in launch["sites"] if (s["space"], s["kind"]) == ("global", "load")]
    assert sum(s["units"] for s in global_loads) >= rows * index.nbytes // 32 + values.nbytes // 32
    for site in launch["sites"]:
        assert "qor_ops" in pathlib.Path(site["module"]).name
        assert 0 < site["fewest"] <= site["units"]
