"""Building convolution calls: random graphs, coefficient tables as XLA passes them, and the
float64 reference of the forward operation written from its definition:

    out[n][k][c] = sum over the slots e of node n whose neighbour m = neighbors[e] lies in
                   [0, num_nodes), and over the table entries t with key k, of
                   value(t) x x[m][i(t)][c] x y[e][j(t)] x scalars[e][w(t)][c].

An entry is (value, idx0, idx1, idx2, idx3); in the forward table idx0 is the output
component k (the key), idx1 the x component i, idx2 the y component j and idx3 the scalar
row w.
"""

import numpy as np

from ops_helpers import ABSOLUTE, TOLERANCE, aligned

PAIRS = [(np.uint8, np.float32), (np.int32, np.float32), (np.uint8, np.float64),
         (np.int32, np.float64), (np.uint8, np.float16), (np.int32, np.float16)]


def pair_id(pair):
    return f"{np.dtype(pair[0]).name}-{np.dtype(pair[1]).name}"


def entry_dtype(idx, val):
    """A Coef4D entry: the value, then four indices at their natural alignment, padded to
    the next power of two of its size (8, 16 or 32 bytes)."""
    isz, vsz = np.dtype(idx).itemsize, np.dtype(val).itemsize
    first = -(-vsz // isz) * isz
    size = -(-(first + 4 * isz) // max(isz, vsz)) * max(isz, vsz)
    stride = 1 << (size - 1).bit_length()
    return np.dtype({"names": ["value", "i0", "i1", "i2", "i3"],
                     "formats": [val, idx, idx, idx, idx],
                     "offsets": [0] + [first + n * isz for n in range(4)],
                     "itemsize": stride})


def entry_elements(idx, val):
    """Index elements per entry: the last extent of a table buffer (E)."""
    return entry_dtype(idx, val).itemsize // np.dtype(idx).itemsize


def table(entries, idx, val, shape=None):
    """The table as XLA passes it: an index-typed array of len(entries) rows of E elements
    (or `shape`, of the same element count), starting on a 64-byte boundary."""
    dt = entry_dtype(idx, val)
    raw = aligned(len(entries) * dt.itemsize, np.uint8, 0)
    records = raw.view(dt)
    for n, entry in enumerate(entries):
        records[n] = tuple(entry)
    array = raw.view(idx).reshape(len(entries), dt.itemsize // np.dtype(idx).itemsize)
    return array.reshape(shape) if shape is not None else array


def random_entries(rng, runs, key_bound, bounds, val, keys=None):
    """Runs of equal keys with the given run lengths, keys drawn without repeats below
    key_bound unless given (so some keys have no entry); the other three indices drawn below
    `bounds` (three numbers). Values are standard normal, in the value type."""
    if keys is None:
        keys = rng.choice(key_bound, size=len(runs), replace=False)
    entries = []
    for key, length in zip(keys, runs):
        for _ in range(length):
            entries.append((np.dtype(val).type(rng.standard_normal()), int(key),
                            *(int(rng.integers(b)) for b in bounds)))
    return entries


def random_graph(rng, num_nodes, max_degree=4, stray=True):
    """A random adjacency (neighbors, offsets) of int32, some rows empty and some neighbours
    repeated within a row. With `stray`, some slots name the neighbours -1 and num_nodes,
    which lie outside the graph."""
    degrees = rng.integers(0, max_degree + 1, size=num_nodes)
    if num_nodes > 1:
        degrees[rng.integers(num_nodes)] = 0
    offsets = np.zeros(num_nodes + 1, np.int32)
    offsets[1:] = np.cumsum(degrees)
    neighbors = rng.integers(0, max(num_nodes, 1), size=int(offsets[-1])).astype(np.int32)
    for n in range(num_nodes):  # one neighbour twice in some rows
        if degrees[n] >= 2 and rng.random() < 0.5:
            neighbors[offsets[n] + 1] = neighbors[offsets[n]]
    if stray and neighbors.size >= 2:
        picks = rng.choice(neighbors.size, size=2, replace=False)
        neighbors[picks[0]] = -1
        neighbors[picks[1]] = num_nodes
    return neighbors, offsets


def transpose(neighbors, offsets, num_nodes):
    """The transposed adjacency of a forward graph and the map from each transposed slot to
    its forward edge: forward slot f of node d with neighbour n becomes a slot of node n
    that names d, with perm = f. Slots whose neighbour lies outside the graph are dropped."""
    pairs = []
    for d in range(num_nodes):
        for f in range(offsets[d], offsets[d + 1]):
            n = int(neighbors[f])
            if 0 <= n < num_nodes:
                pairs.append((n, d, f))
    pairs.sort(key=lambda p: p[0])  # stable: slots of a row in forward order
    t_offsets = np.zeros(num_nodes + 1, np.int32)
    for n, _, _ in pairs:
        t_offsets[n + 1] += 1
    t_offsets = np.cumsum(t_offsets).astype(np.int32)
    t_neighbors = np.array([d for _, d, _ in pairs], np.int32)
    perm = np.array([f for _, _, f in pairs], np.int32)
    return t_neighbors, t_offsets, perm


def as_channels(a):
    """A node or edge operand as blocks x rows x channels (rank 2: one channel), also when it
    has no blocks."""
    return a.reshape(a.shape[0], a.shape[1], a.shape[2] if a.ndim == 3 else 1)


def node_slots(neighbors, offsets, num_nodes, num_slots):
    """(node, slot, neighbour) of every slot that contributes: slots inside [0, num_slots)
    whose neighbour lies in [0, num_nodes), in node and slot order."""
    triples = []
    for n in range(num_nodes):
        for e in range(max(int(offsets[n]), 0), min(int(offsets[n + 1]), num_slots)):
            m = int(neighbors[e])
            if 0 <= m < num_nodes:
                triples.append((n, e, m))
    return triples


def valid_entries(entries, key_bound, bounds):
    """The entries whose four indices lie below their bounds; the others contribute
    nothing."""
    limits = (key_bound, *bounds)
    return [t for t in entries if all(0 <= int(v) < b for v, b in zip(t[1:], limits))]


def forward_reference(entries, x, y, scalars, neighbors, offsets, num_nodes, dim_out):
    """out (num_nodes x dim_out x channels) in float64, and the same sums over the terms'
    magnitudes, for tolerances. A slot counts when it lies inside neighbors, y and scalars;
    an entry when its indices lie inside out, x, y and scalars."""
    X, S = as_channels(x).astype(np.float64), as_channels(scalars).astype(np.float64)
    Y = y.astype(np.float64).reshape(y.shape[0], y.shape[1])
    channels = X.shape[2]
    out = np.zeros((num_nodes, dim_out, channels))
    magnitude = np.zeros_like(out)
    num_slots = min(neighbors.size, Y.shape[0], S.shape[0])
    triples = node_slots(neighbors, offsets, num_nodes, num_slots)
    if not triples:
        return out, magnitude
    nodes, slots, nbs = (np.array(v) for v in zip(*triples))
    for value, k, i, j, w in valid_entries(entries, dim_out, (X.shape[1], Y.shape[1],
                                                              S.shape[1])):
        terms = float(value) * X[nbs, i, :] * Y[slots, j][:, None] * S[slots, w, :]
        np.add.at(out[:, k, :], nodes, terms)
        np.add.at(magnitude[:, k, :], nodes, np.abs(terms))
    return out, magnitude


def assert_close(got, want, magnitude):
    kind = got.dtype.type
    got = got.astype(np.float64).reshape(want.shape)
    bound = TOLERANCE[kind] * magnitude + ABSOLUTE[kind]
    bad = ~(np.abs(got - want) <= bound)
    assert not bad.any(), (
        f"{bad.sum()} of {bad.size} elements differ, first at {np.argwhere(bad)[0]}: "
        f"got {got[bad][0]}, want {want[bad][0]}")
