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
