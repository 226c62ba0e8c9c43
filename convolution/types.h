// The records of the graph convolution that cross from the operation bodies to
// the launchers and kernels: the problem record, the coefficient entry, the
// compressed-sparse-row adjacency, the operand views and the launch plan.
//
// Forward: out[n][k][c] = sum over the slots e of node n whose neighbour
// m = neighbors[e] lies in [0, num_nodes), and over the table entries t with
// key k, of value(t) x x[m][i(t)][c] x y[e][j(t)] x scalars[e][w(t)][c].
// Backward: the three gradients over the transposed adjacency, whose slots name
// their forward edge through `perm` (or are that edge when `perm` is absent).
#pragma once

#include <cuda_fp16.h>

#include <cstddef>
#include <cstdint>

#include "common/array.h"
#include "tensor_product/types.h"

namespace qor::convolution {

// The problem, as an operation body derives it from the buffers and attributes.
struct Params {
  int32_t num_nodes;    // rows of the adjacency, node blocks of the output
  int32_t num_coef;     // entries of the table (of each sub-table in the backward)
  int32_t dim_x;        // components per node in x
  int32_t dim_y;        // components per edge in y
  int32_t dim_out;      // output components per node
  int32_t num_scalars;  // scalar rows per edge
  int32_t channels_x;   // channels of x, scalars and the output
};
static_assert(sizeof(Params) == 28, "Params is seven 32-bit fields");

namespace detail {
template <class IDX, class VAL>
struct PackedCoef4D {
  VAL value;
  IDX idx[4];
};
// 8, 16 or 32: the next power of two of an entry's natural size.
constexpr size_t EntryStride(size_t natural) { return natural <= 8 ? 8 : natural <= 16 ? 16 : 32; }
}  // namespace detail

// One coefficient entry: the value, then four indices at their natural
// alignment; entries follow one another at the next power of two of their
// size, the bytes after idx[3] carrying nothing. idx[0] is the key by which a
// table is grouped: entries with equal keys are adjacent.
//
//   table                 idx[0] (key)  idx[1]  idx[2]  idx[3]
//   forward               k (out)       i (x)   j (y)   w (scalars)
//   backward sub-table 0  i             k       j       w
//   backward sub-table 1  j             k       i       w
//   backward sub-table 2  w             k       j       i
template <class IDX, class VAL>
struct alignas(detail::EntryStride(sizeof(detail::PackedCoef4D<IDX, VAL>))) Coef4D {
  VAL value;
  IDX idx[4];
};

// Index elements per entry: the last extent of a table buffer.
template <class IDX, class VAL>
inline constexpr int kEntryElements = sizeof(Coef4D<IDX, VAL>) / sizeof(IDX);

namespace detail {
template <class IDX, class VAL>
constexpr bool LayoutIs(size_t stride, size_t index_offset) {
  using Entry = Coef4D<IDX, VAL>;
  return sizeof(Entry) == stride && offsetof(Entry, idx) == index_offset;
}
}  // namespace detail
static_assert(detail::LayoutIs<int32_t, float>(32, 4) && detail::LayoutIs<uint8_t, float>(8, 4));
static_assert(detail::LayoutIs<int32_t, double>(32, 8) && detail::LayoutIs<uint8_t, double>(16, 8));
static_assert(detail::LayoutIs<int32_t, __half>(32, 4) && detail::LayoutIs<uint8_t, __half>(8, 2));
static_assert(kEntryElements<uint8_t, double> == 16 && kEntryElements<int32_t, float> == 8);

// Entries of one table or sub-table at most: a thread row's range is kept in
// 16 bits while the table is split among the thread rows.
inline constexpr int kMaxCoefficients = 65536;

// Sub-tables of a backward table, back to back, num_coef entries each.
inline constexpr int kBackwardSubTables = 3;

// The adjacency: node n owns the slots offsets[n] .. offsets[n + 1] - 1, and
// slot e names the neighbour node neighbors[e]. The kernels take only the slots
// below num_slots, the slots that every per-slot array holds; a slot range that
// reaches outside [0, num_slots) is cut to it.
struct AdjacencyCSR {
  const int32_t* neighbors;  // per slot, the neighbour node
  const int32_t* offsets;    // per node, its first slot; num_nodes + 1 entries
  int32_t num_slots;         // slots that neighbors (and every per-slot array) holds
};

// The operand views, one block per node or edge. T is VAL for written
// operands, VAL const for read ones.
template <class T>
CuArray2D<T> x_view(T* x, const Params& p) {  // also grad_x
  return {x, p.dim_x, p.channels_x};
}
template <class T>
CuArray2D<T> y_view(T* y, const Params& p) {  // also grad_y
  return {y, p.dim_y, 1};
}
template <class T>
CuArray2D<T> scalars_view(T* scalars, const Params& p) {  // also grad_scalars
  return {scalars, p.num_scalars, p.channels_x};
}
template <class T>
CuArray2D<T> out_view(T* out, const Params& p) {  // out and grad_out
  return {out, p.dim_out, p.channels_x};
}

// The launch configuration: grid, block, sizeSMEM, status and N, as the tensor
// product plans it.
using LaunchConfig = tensor_product::LaunchConfig;

// A launch plan with the figures that a launch summary prints.
struct Plan {
  LaunchConfig config;  // a refusal of the problem in config.status
  uint64_t size_coef;   // the table's bytes in shared memory
  uint64_t size_load;   // the staged tiles and accumulators behind the table
  int32_t tile;         // channels per chunk: min(N x block.x, channels_x)
  bool opt_in;          // the launch needs more than the default shared memory
};

}  // namespace qor::convolution
