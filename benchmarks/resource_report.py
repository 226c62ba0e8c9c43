#!/usr/bin/env python3
"""Resources of the tensor product (forward and backward) and convolution kernels in the product
build, and the occupancy of the block shapes that the launch planners choose for typical problems.

For every kernel instance and every machine-code target of the product module it reads the
registers per thread, the stack frame and local memory (a spill needs one of them) and the
static shared memory from `cuobjdump --dump-resource-usage`. It then plans a set of typical
problems with each target's shared-memory limits (benchmarks/plan_shapes.cc, built here
against the planners of tensor_product/ and convolution/) and estimates the resident blocks and
warps per multiprocessor for the instance that each plan launches.

    python3 benchmarks/resource_report.py [--module PATH]

Needs the product module (build/product*/qor_ops*.so, or the installed one), cuobjdump and
g++ with the CUDA toolkit's headers and static runtime.
"""

import argparse
import collections
import glob
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
CUDA = pathlib.Path(os.environ.get("CUDA_HOME", "/usr/local/cuda"))

# Per target: opt-in and default shared memory per block, shared memory per multiprocessor,
# shared memory that the driver reserves per block, threads, blocks and registers per
# multiprocessor (CUDA programming guide, compute capabilities table).
DEVICES = {
    "sm_75": dict(optin=65536, default=49152, smem_sm=65536, reserved=0, threads=1024,
                  blocks=16),
    "sm_80": dict(optin=166912, default=49152, smem_sm=167936, reserved=1024, threads=2048,
                  blocks=32),
    "sm_86": dict(optin=101376, default=49152, smem_sm=102400, reserved=1024, threads=1536,
                  blocks=16),
    "sm_89": dict(optin=101376, default=49152, smem_sm=102400, reserved=1024, threads=1536,
                  blocks=24),
    "sm_90": dict(optin=232448, default=49152, smem_sm=233472, reserved=1024, threads=2048,
                  blocks=32),
    "sm_90a": dict(optin=232448, default=49152, smem_sm=233472, reserved=1024, threads=2048,
                   blocks=32),
    "sm_100": dict(optin=232448, default=49152, smem_sm=233472, reserved=1024, threads=2048,
                   blocks=32),
}
REGISTERS_PER_SM = 65536
REGISTER_UNIT = 256  # registers are allocated per warp in units of 256

MODES = {"0": "OUTER", "1": "INNER", "2": "MAP"}
KERNEL = re.compile(r"qor::tensor_product::(trailing|leading)_channels::kernel<"
                    r"(unsigned char|int), (float|double|__half), "
                    r"\(qor::tensor_product::Mode\)(\d), (\d+)(?:, (true|false), false)?>")
KERNEL_BWD = re.compile(r"qor::tensor_product::trailing_channels::kernel_bwd<"
                        r"(unsigned char|int), (float|double|__half), "
                        r"\(qor::tensor_product::Mode\)(\d), \(qor::tensor_product::Mode\)(\d), "
                        r"(\d+), true>")


CONV_KERNEL = re.compile(r"qor::convolution::kernel<(unsigned char|int), (float|double|__half), "
                         r"(\d+)>")
CONV_BWD_KERNEL = re.compile(r"qor::convolution::kernel_bwd<(unsigned char|int), "
                             r"(float|double|__half), (\d+)>")


def gradient_modes(lhs, rhs):
    return f"{MODES[lhs]},{MODES[rhs]}"


def find_module(path=None):
    """`path`, or the newest product module in build/product*; None when there is none."""
    if path:
        return path
    candidates = sorted(glob.glob(str(ROOT / "build" / "product*" / "qor_ops*.so")),
                        key=os.path.getmtime)
    return candidates[-1] if candidates else None


def find_cuobjdump():
    """cuobjdump from the PATH, or from the nvidia-cuda-cuobjdump package; None when neither."""
    found = shutil.which("cuobjdump")
    if found:
        return found
    try:
        import nvidia.cu13
        found = pathlib.Path(nvidia.cu13.__path__[0]) / "bin" / "cuobjdump"
        if found.exists():
            return str(found)
    except ImportError:
        pass
    return None


def demangle(names):
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True,
                         check=True).stdout.splitlines()
    return dict(zip(names, out))


def function_usage(module, cuobjdump):
    """[(arch, mangled name, usage)] for every function of the machine code of the product
    module `module` (the `Fatbin elf` sections of `cuobjdump --dump-resource-usage`;
    intermediate code has no resource figures); usage maps reg, stack, shared, local,
    constant[0], ... to numbers (bytes, except registers per thread). The report reads the
    kernels' figures from it, and tests/test_product_resources.py every function's."""
    text = subprocess.run([cuobjdump, "--dump-resource-usage", module], capture_output=True,
                          text=True, check=True).stdout
    arch, in_elf, found = None, False, []
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("Fatbin"):
            in_elf = line.startswith("Fatbin elf")
        elif line.startswith("arch = "):
            arch = line.split("=")[1].strip()
        elif in_elf and line.startswith("Function "):
            found.append((arch, line[len("Function "):].rstrip(":"), None))
        elif in_elf and line.startswith("REG:") and found and found[-1][2] is None:
            usage = re.findall(r"(\w+(?:\[\d+\])?):(\d+)", line)
            found[-1] = found[-1][:2] + ({k.lower(): int(v) for k, v in usage},)
    return found


def resources(module, cuobjdump):
    """{(arch, instance): dict(reg, stack, shared, local)} for the tensor product and
    convolution kernels; an instance is (family, idx, val, mode, N, B1)."""
    found = function_usage(module, cuobjdump)
    names = demangle(sorted({name for _, name, _ in found}))
    table = {}
    for arch, name, usage in found:
        match = KERNEL.search(names[name])
        backward = KERNEL_BWD.search(names[name])
        conv = CONV_KERNEL.search(names[name])
        conv_bwd = CONV_BWD_KERNEL.search(names[name])
        if match:
            layout, idx, val, mode, n, b1 = match.groups()
            key = (layout, idx, val, MODES[mode], int(n), b1 == "true")
        elif backward:
            idx, val, lhs_mode, rhs_mode, n = backward.groups()
            key = ("backward", idx, val, gradient_modes(lhs_mode, rhs_mode), int(n), True)
        elif conv:
            idx, val, n = conv.groups()
            key = ("convolution", idx, val, "", int(n), False)
        elif conv_bwd:
            idx, val, n = conv_bwd.groups()
            key = ("convolution_bwd", idx, val, "", int(n), False)
        else:
            continue
        table[(arch, key)] = usage
    return table


def build_planner(workdir):
    exe = os.path.join(workdir, "plan_shapes")
    subprocess.run(["g++", "-std=c++20", "-O1", f"-I{ROOT}", f"-I{CUDA / 'include'}",
                    str(ROOT / "benchmarks" / "plan_shapes.cc"),
                    str(ROOT / "tensor_product" / "plan.cc"),
                    str(ROOT / "tensor_product" / "plan_bwd.cc"),
                    str(ROOT / "convolution" / "plan.cc"),
                    str(ROOT / "convolution" / "bwd_plan.cc"), f"-L{CUDA / 'lib64'}",
                    "-lcudart_static", "-ldl", "-lrt", "-pthread", "-o", exe], check=True)
    return exe


def plans(exe, device):
    out = subprocess.run([exe, str(device["optin"]), str(device["default"])],
                         capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        name, idx, val, mode, n, b1, bx, by, grid, smem, status = line.split("\t")
        if mode in ("conv", "bwd"):
            layout, mode = {"conv": "convolution", "bwd": "convolution_bwd"}[mode], ""
        elif mode.startswith("b"):
            layout, mode = "backward", gradient_modes(mode[1], mode[2])
        else:
            layout, mode = "trailing", MODES[mode]
        yield dict(problem=name, layout=layout, idx=idx, val=val, mode=mode, n=int(n),
                   b1=b1 == "1", block=(int(bx), int(by)), grid=int(grid), smem=int(smem),
                   status=status)


def occupancy(device, regs, threads, smem):
    """Resident blocks per multiprocessor and the fraction of its warps that they fill."""
    warps = -(-threads // 32)
    per_warp = -(-regs * 32 // REGISTER_UNIT) * REGISTER_UNIT
    by_regs = (REGISTERS_PER_SM // per_warp) // warps if per_warp else device["blocks"]
    by_smem = device["smem_sm"] // (smem + device["reserved"])
    by_threads = device["threads"] // threads
    blocks = min(by_regs, by_smem, by_threads, device["blocks"])
    limit = min((by_regs, "registers"), (by_smem, "shared memory"), (by_threads, "threads"),
                (device["blocks"], "blocks"))[1]
    return blocks, blocks * warps / (device["threads"] // 32), limit


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--module", help="the product module (qor_ops*.so)")
    args = parser.parse_args()
    module = find_module(args.module)
    if module is None:
        sys.exit("no product module found: build it, or pass --module")
    cuobjdump = find_cuobjdump()
    if cuobjdump is None:
        sys.exit("cuobjdump not found (pip install nvidia-cuda-cuobjdump, or put it on PATH)")
    table = resources(module, cuobjdump)
    print(f"module: {module}")

    instances = sorted({key for _, key in table})
    archs = sorted({arch for arch, _ in table}, key=lambda a: (len(a), a))
    spills = [(arch, key) for (arch, key), u in table.items() if u["stack"] or u["local"]]
    print(f"\n{len(instances)} kernel instances x {len(archs)} targets "
          f"({', '.join(archs)}): {len(table)} functions")
    print(f"functions with a stack frame or local memory (spills): {len(spills)}")
    for arch, key in spills:
        print(f"  {arch} {key}: {table[(arch, key)]}")
    for arch in archs:
        shared = sorted({u["shared"] for (a, _), u in table.items() if a == arch})
        print(f"static shared memory on {arch}: {shared} bytes"
              + (" (the 1 KB that the system reserves per block)" if shared == [1024] else ""))

    print("\nregisters per thread, by instance (targets " + " ".join(archs) + "):")
    by_family = collections.defaultdict(list)
    for key in instances:
        regs = [table.get((arch, key), {}).get("reg", "-") for arch in archs]
        layout, idx, val, mode, n, b1 = key
        label = f"{layout:15} {idx:13} {val:6} {mode:11} N={n}" + (f" B1={b1}" if layout ==
                                                                     "trailing" else "")
        by_family[layout].append((label, regs))
    for layout in ("trailing", "backward", "leading", "convolution", "convolution_bwd"):
        for label, regs in by_family[layout]:
            print(f"  {label:52} " + " ".join(f"{r:>3}" for r in regs))

    with tempfile.TemporaryDirectory() as workdir:
        exe = build_planner(workdir)
        print("\noccupancy of planned launches (blocks per SM / share of the SM's warps, "
              "limited by):")
        for arch in archs:
            device = DEVICES[arch]
            print(f"\n  {arch}: opt-in {device['optin']} B, {device['threads']} threads and "
                  f"{device['smem_sm']} B shared memory per SM")
            for plan in plans(exe, device):
                head = (f"    {plan['problem']:21} {plan['idx']:13} {plan['val']:6} "
                        f"N={plan['n']} B1={int(plan['b1'])} block {plan['block'][0]:4}x"
                        f"{plan['block'][1]} smem {plan['smem']:6}")
                if plan["status"] != "ok":
                    print(f"{head}  refused (shared memory)")
                    continue
                key = (plan["layout"], plan["idx"], plan["val"], plan["mode"], plan["n"],
                       plan["b1"])
                usage = table.get((arch, key))
                if usage is None:
                    print(f"{head}  NO INSTANCE")
                    continue
                threads = plan["block"][0] * plan["block"][1]
                blocks, share, limit = occupancy(device, usage["reg"], threads, plan["smem"])
                print(f"{head}  regs {usage['reg']:3}  {blocks:2} blocks  {share:4.0%}  "
                      f"({limit})")
        lead = DEVICES["sm_90"]
        print("\n  leading-channels kernels (128 threads, one block per batch row), sm_90, "
              "shared memory 1 KB / 48 KB:")
        for key in instances:
            if key[0] != "leading":
                continue
            usage = table[("sm_90", key)]
            for smem in (1024, 49152):
                blocks, share, limit = occupancy(lead, usage["reg"], 128, smem)
                print(f"    {key[1]:13} {key[2]:6} {key[3]:5} smem {smem:5}: regs "
                      f"{usage['reg']:3}  {blocks:2} blocks  {share:4.0%}  ({limit})")


if __name__ == "__main__":
    main()
