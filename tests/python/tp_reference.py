"""Tensor product tables as XLA passes them, and references written from the
definition: out[b][k] = the sum over the table entries (value, k, i, j) of
value x lhs[b][i] x rhs[b][j], channel by channel as the mode says."""

import numpy as np

from ops_helpers import aligned

OUTER, INNER, MAP = 0, 1, 2
LEADING, TRAILING = 0, 1


def entry_dtype(idx, val):
    """A table entry: the value, then k, i and j at their natural alignment, padded to the
    next power of two of its size."""
    isz, vsz = np.dtype(idx).itemsize, np.dtype(val).itemsize
    k = -(-vsz // isz) * isz
    size = -(-(k + 3 * isz) // max(isz, vsz)) * max(isz, vsz)
    stride = 1 << (size - 1).bit_length()
    return np.dtype({"names": ["value", "k", "i", "j"], "formats": [val, idx, idx, idx],
                     "offsets": [0, k, k + isz, k + 2 * isz], "itemsize": stride})


def table(entries, idx, val):
    """The table as XLA passes it: an index-typed array of num_idx rows of padded entries."""
    dt = entry_dtype(idx, val)
    raw = aligned(len(entries) * dt.itemsize, np.uint8, 0)
    records = raw.view(dt)
    for n, (value, k, i, j) in enumerate(entries):
        records[n] = (value, k, i, j)
    width = dt.itemsize // np.dtype(idx).itemsize
    return raw.view(idx).reshape(len(entries), width)


def output_channels(mode, c1, c2):
    return c1 * c2 if mode == OUTER else 1 if mode == INNER else c1


def reference(entries, lhs, rhs, num_out, mode, layout, c1, c2):
    """The product in float64, and the same sum over the terms' magnitudes (for tolerances).
    Entries whose k, i or j lie outside the output or the operands contribute nothing."""
    batch = lhs.shape[0]

    def view(a, channels):  # batch x components x channels
        a = a.astype(np.float64).reshape(batch, -1)
        if layout == LEADING:
            return a.reshape(batch, channels, -1).transpose(0, 2, 1)
        return a.reshape(batch, -1, channels)

    L, R = view(lhs, c1), view(rhs, c2)
    d1, d2 = L.shape[1], R.shape[1]
    oc = output_channels(mode, c1, c2)
    out = np.zeros((batch, num_out, oc))
    magnitude = np.zeros_like(out)
    for value, k, i, j in entries:
        if not (0 <= k < num_out and 0 <= i < d1 and 0 <= j < d2):
            continue
        l, r = L[:, i, :], R[:, j, :]
        if mode == OUTER:
            terms = float(value) * r[:, :, None] * l[:, None, :]  # [b, c2, c1]
            if layout == LEADING:  # output channel c1 x channels2 + c2
                terms = terms.transpose(0, 2, 1)
            terms = terms.reshape(batch, -1)
            out[:, k] += terms
            magnitude[:, k] += np.abs(terms)
        elif mode == INNER:
            terms = float(value) * l * r
            out[:, k, 0] += terms.sum(axis=1)
            magnitude[:, k, 0] += np.abs(terms).sum(axis=1)
        else:
            terms = float(value) * l * r
            out[:, k] += terms
            magnitude[:, k] += np.abs(terms)
    if layout == LEADING:
        out, magnitude = out.transpose(0, 2, 1), magnitude.transpose(0, 2, 1)
    return out, magnitude


# --- the trailing-channels kernels bit for bit --------------------------------------------------
#
# The kernels of TRAILING_CHANNELS fix the order of their roundings: each product, then fused
# multiply-adds over a run's entries in table order; INNER then adds a thread's N channels left
# to right, the 32 lanes of a warp in a tree, the chunks in order and the warps in order. In
# half and single precision every step is one rounding of an exact value to the value type. In
# double precision it is too when the products are exact in float64: for values of a few
# significant bits (few_bits).


def few_bits(rng, shape):
    """Doubles of 4 significant bits with exponents spread over 2^-24 .. 2^24: products of a
    value and two operands are exact in float64, while the sums of such products round."""
    mantissa = rng.integers(8, 16, size=shape) * rng.choice([-1, 1], size=shape)
    return np.ldexp(mantissa.astype(np.float64), rng.integers(-24, 25, size=shape))

def rounded_sum(x, y, dtype):
    """x + y rounded once to dtype, for float64 arrays x and y that hold an exact product of
    two dtype values and a dtype value. The float64 sum can itself be rounded; TwoSum gives
    its error, which decides the direction where the float64 sum is a tie of dtype."""
    s = x + y
    b = s - x
    error = (x - (s - b)) + (y - b)
    r = s.astype(dtype)
    near = r.astype(np.float64)
    toward_s = np.where(s > near, np.inf, -np.inf).astype(dtype)
    other = np.nextafter(r, toward_s).astype(np.float64)
    tie = (s != near) & (s == (near + other) / 2) & (error != 0)
    up = np.maximum(near, other)
    down = np.minimum(near, other)
    return np.where(tie, np.where(error > 0, up, down), near).astype(dtype)


def _mul(a, b, dtype):
    return rounded_sum(a.astype(np.float64) * b.astype(np.float64), np.zeros(1), dtype)


def _add(a, b, dtype):
    return rounded_sum(a.astype(np.float64), b.astype(np.float64), dtype)


def _fma(a, b, c, dtype):
    return rounded_sum(a.astype(np.float64) * b.astype(np.float64), c.astype(np.float64), dtype)


def _runs(entries):
    """The runs of adjacent entries with equal k, in table order."""
    runs = []
    for entry in entries:
        if runs and runs[-1][0][1] == entry[1]:
            runs[-1].append(entry)
        else:
            runs.append([entry])
    return runs


def reference_trailing_exact(entries, lhs, rhs, num_out, mode, c1, c2, n, block_x):
    """The TRAILING_CHANNELS result of a half or single precision launch bit for bit, for
    `n` channels per thread and blocks `block_x` threads wide (they shape the INNER sum).
    Entries whose k, i or j lie outside the output or the operands contribute nothing;
    components that no entry names are 0."""
    dtype = lhs.dtype.type
    batch = lhs.shape[0]
    L = lhs.reshape(batch, -1, c1)
    R = rhs.reshape(batch, -1, c2)
    d1, d2 = L.shape[1], R.shape[1]
    out = np.zeros((batch, num_out, output_channels(mode, c1, c2)), dtype)
    chunk = block_x * n
    tile = min(c1, chunk)
    for run in _runs(entries):
        k = int(run[0][1])
        if not 0 <= k < num_out:
            continue
        shape = (batch, c2, c1) if mode == OUTER else (batch, c1)
        acc = np.zeros(shape, dtype)
        for value, _, i, j in run:
            if not (0 <= i < d1 and 0 <= j < d2):
                continue
            value = np.full(1, value, dtype)
            if mode == OUTER:  # (value x rhs) fused with lhs; channel c2 x channels1 + c1
                vr = _mul(value, R[:, j, :], dtype)
                acc = _fma(vr[:, :, None], L[:, i, None, :], acc, dtype)
            else:  # value fused with (lhs x rhs)
                acc = _fma(value, _mul(L[:, i, :], R[:, j, :], dtype), acc, dtype)
        if mode != INNER:
            out[:, k, :] = acc.reshape(batch, -1)
            continue
        # INNER: per chunk, thread x holds channels x n .. x n + n - 1 of the chunk
        # (0 past the tile); lane sums of each warp in a tree; chunks, then warps, in order.
        warps = block_x // 32
        slots = np.zeros((batch, warps), dtype)
        for start in range(0, c1, chunk):
            sums = np.zeros((batch, block_x * n), dtype)
            sums[:, :tile] = acc[:, start:start + tile]
            sums = sums.reshape(batch, block_x, n)
            v = sums[:, :, 0]
            for m in range(1, n):
                v = _add(v, sums[:, :, m], dtype)
            v = v.reshape(batch, warps, 32)
            for d in (1, 2, 4, 8, 16):
                shifted = np.concatenate([v[:, :, d:], v[:, :, 32 - d:]], axis=2)
                v = _add(v, shifted, dtype)
            slots = _add(slots, v[:, :, 0], dtype)
        total = np.zeros(batch, dtype)
        for w in range(warps):
            total = _add(total, slots[:, w], dtype)
        out[:, k, 0] = total
    return out
