// The device routines that several kernels share: the table copy, the split
// of a key-sorted list among thread rows, tile staging and tile write-back,
// and the run sums of a warp. Each runs in a small kernel on the CPU device, for compute
// capability 7.5 (ordinary copies) and 10.0 (asynchronous copies), under
// shuffled schedules so that a missing barrier shows as a wrong result.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/array.h"
#include "common/block_copy.cuh"
#include "common/block_partition.cuh"
#include "common/warp_runs.cuh"
#include "common/device.h"
#include "cpu_device/control.h"
#include "tensor_product/types.h"

namespace qor::device {
namespace {

using tensor_product::Coef;

constexpr unsigned char kUntouched = 0xa5;
constexpr float kUntouchedValue = -1.0f;

struct Arch {
  int major, minor;
};
constexpr Arch kArchs[] = {{7, 5}, {10, 0}};
constexpr uint64_t kSeeds[] = {1, 2, 3};

class BlockRoutinesTest : public ::testing::Test {
 protected:
  void SetUp() override { cpu::reset(); }
  void TearDown() override { cpu::reset(); }

  // Runs `check` on every architecture path under several schedules.
  template <class Check>
  void ForEachSchedule(Check check) {
    for (const Arch arch : kArchs) {
      cpu::DeviceConfig config = cpu::device_config();
      config.compute_capability_major = arch.major;
      config.compute_capability_minor = arch.minor;
      ASSERT_TRUE(cpu::set_device_config(config));
      for (const uint64_t seed : kSeeds) {
        cpu::set_shuffle(true, seed);
        SCOPED_TRACE("sm" + std::to_string(arch.major * 10 + arch.minor) + ", schedule " +
                     std::to_string(seed));
        check();
      }
    }
  }
};

template <class VAL>
VAL FromFloat(float f) {
  if constexpr (std::is_same_v<VAL, __half>) {
    return __float2half(f);
  } else {
    return static_cast<VAL>(f);
  }
}
template <class VAL>
float ToFloat(VAL v) {
  if constexpr (std::is_same_v<VAL, __half>) {
    return __half2float(v);
  } else {
    return static_cast<float>(v);
  }
}

// ---------------------------------------------------------------------------
// LoadTable

// Marks the shared memory, copies the table, and has every thread write out
// bytes that other threads copied.
template <class Entry>
__global__ void load_table(const Entry* table, int count, unsigned smem_bytes, unsigned char* dump,
                           unsigned* end) {
  QOR_DYNAMIC_SMEM(unsigned char, smem);
  const unsigned tid = threadIdx.y * blockDim.x + threadIdx.x;
  const unsigned nthreads = blockDim.x * blockDim.y;
  for (unsigned b = tid; b < smem_bytes; b += nthreads) smem[b] = kUntouched;
  __syncthreads();
  const unsigned r = LoadTable(smem, table, count);
  for (unsigned b = tid; b < smem_bytes; b += nthreads) {
    const unsigned other = smem_bytes - 1 - b;
    dump[other] = smem[other];
  }
  if (tid == 0) *end = r;
}

template <class Entry>
void CheckLoadTable(int count, unsigned expected_end) {
  SCOPED_TRACE(std::to_string(count) + " entries of " + std::to_string(sizeof(Entry)) + " bytes");
  std::vector<Entry> table(count);
  std::vector<unsigned char> bytes(count * sizeof(Entry));
  for (size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<unsigned char>(b * 7 % 251 + 1);
  if (count > 0) std::memcpy(table.data(), bytes.data(), bytes.size());
  const unsigned smem_bytes = expected_end + 32;
  std::vector<unsigned char> dump(smem_bytes);
  unsigned end = 0;
  QOR_LAUNCH(2, dim3(4, 3), smem_bytes, nullptr, load_table<Entry>)(table.data(), count, smem_bytes,
                                                                   dump.data(), &end);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(end, expected_end);
  for (unsigned b = 0; b < smem_bytes; ++b) {
    ASSERT_EQ(dump[b], b < bytes.size() ? bytes[b] : kUntouched) << "byte " << b;
  }
}

TEST_F(BlockRoutinesTest, LoadTableCopiesEveryByteAndRoundsTheEndTo16) {
  ForEachSchedule([] {
    CheckLoadTable<Coef<int32_t, float>>(0, 0);      // nothing copied, R = 0
    CheckLoadTable<Coef<uint8_t, float>>(3, 32);     // three 8-byte pieces, R rounded up
    CheckLoadTable<Coef<uint8_t, __half>>(4, 32);    // 8-byte pieces, no rounding
    CheckLoadTable<Coef<int32_t, double>>(15, 480);  // 30 pieces of 16 bytes (3 lists of 5)
    CheckLoadTable<Coef<uint8_t, double>>(13, 208);  // more pieces than threads
    CheckLoadTable<Coef<int32_t, __half>>(1, 16);
  });
}

// ---------------------------------------------------------------------------
// PartitionAtKeyChanges

// Copies the table, then splits the lists that start at `firsts` (n entries
// each), in that order, with the key bounds `key_bounds`; every thread writes
// out its range of each list.
template <class Entry>
__global__ void partition(const Entry* table, int entries, const int* firsts,
                          const int* key_bounds, int lists, int n, KeyRange* ranges) {
  QOR_DYNAMIC_SMEM(unsigned char, smem);
  const unsigned tid = threadIdx.y * blockDim.x + threadIdx.x;
  const unsigned nthreads = blockDim.x * blockDim.y;
  const unsigned r = LoadTable(smem, table, entries);
  const Entry* const copy = reinterpret_cast<const Entry*>(smem);
  for (int l = 0; l < lists; ++l) {
    const KeyRange range =
        PartitionAtKeyChanges(copy + firsts[l], n, key_bounds[l], reinterpret_cast<int*>(smem + r),
                              [](const Entry& e) { return e.k; });
    ranges[(blockIdx.x * lists + l) * nthreads + tid] = range;
  }
}

struct PartitionCase {
  const char* name;
  std::vector<int> keys;
  int rows;  // blockDim.y
  int key_bound;
  std::vector<int> bounds;  // expected: thread row y gets [bounds[y], bounds[y + 1])
};

std::vector<int> Runs(std::initializer_list<std::pair<int, int>> key_counts) {
  std::vector<int> keys;
  for (const auto& [key, count] : key_counts) keys.insert(keys.end(), count, key);
  return keys;
}

// Splits several lists laid end to end, in the order `order`, as a kernel
// with several key-sorted sub-tables does, and checks every thread's range.
template <class Entry>
void CheckPartition(const std::vector<PartitionCase>& lists, const std::vector<int>& order) {
  const int rows = lists[0].rows;
  const int n = static_cast<int>(lists[0].keys.size());
  std::vector<Entry> table;
  for (const PartitionCase& list : lists) {
    for (const int key : list.keys) {
      Entry e{};
      e.k = static_cast<decltype(e.k)>(key);
      table.push_back(e);
    }
  }
  std::vector<int> firsts, key_bounds;
  for (const int l : order) {
    firsts.push_back(l * n);
    key_bounds.push_back(lists[l].key_bound);
  }
  constexpr unsigned kWidth = 4;  // fewer threads than entries in most cases
  constexpr unsigned kBlocks = 2;
  const unsigned nthreads = kWidth * rows;
  const unsigned smem_bytes = static_cast<unsigned>(table.size() * sizeof(Entry) + 16 + 4 * (rows + 1));
  std::vector<KeyRange> ranges(kBlocks * order.size() * nthreads, KeyRange{-7, -7});
  QOR_LAUNCH(kBlocks, dim3(kWidth, rows), smem_bytes, nullptr, partition<Entry>)(
      table.data(), static_cast<int>(table.size()), firsts.data(), key_bounds.data(),
      static_cast<int>(order.size()), n, ranges.data());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  for (unsigned block = 0; block < kBlocks; ++block) {
    for (size_t o = 0; o < order.size(); ++o) {
      const PartitionCase& list = lists[order[o]];
      SCOPED_TRACE(list.name);
      for (unsigned t = 0; t < nthreads; ++t) {
        const KeyRange range = ranges[(block * order.size() + o) * nthreads + t];
        const unsigned y = t / kWidth;
        EXPECT_EQ(range.begin, list.bounds[y]) << "thread row " << y << ", block " << block;
        EXPECT_EQ(range.end, list.bounds[y + 1]) << "thread row " << y << ", block " << block;
      }
    }
  }
}

const std::vector<PartitionCase> kPartitionCases = {
    {"one thread row takes the whole list", {0, 0, 1, 2, 2}, 1, 3, {0, 5}},
    {"empty list", {}, 4, 8, {0, 0, 0, 0, 0}},
    {"one entry", {0}, 4, 8, {0, 0, 0, 0, 1}},
    {"all keys equal", Runs({{3, 10}}), 4, 8, {0, 0, 0, 0, 10}},
    {"more thread rows than entries", {0, 1, 2}, 8, 16, {0, 1, 2, 2, 2, 2, 2, 2, 3}},
    {"balanced", Runs({{0, 2}, {1, 2}, {2, 2}, {3, 2}, {4, 2}, {5, 2}, {6, 2}, {7, 2}}), 4, 8,
     {0, 4, 8, 12, 16}},
    {"key bound refuses every change", Runs({{0, 2}, {1, 2}, {2, 2}, {3, 2}}), 4, 4,
     {0, 0, 0, 0, 8}},
    {"tie goes to the earlier change", Runs({{0, 3}, {1, 2}, {2, 3}}), 2, 8, {0, 3, 8}},
    {"half-way change belongs to the later bound", Runs({{0, 2}, {1, 6}}), 2, 8, {0, 2, 8}},
    {"half-way change outside the inner bounds", Runs({{0, 6}, {1, 2}}), 2, 8, {0, 0, 8}},
    {"changes nearest to the outer bounds", Runs({{0, 2}, {1, 6}, {2, 2}}), 2, 8, {0, 0, 10}},
    {"worked split, 4 output rows", Runs({{0, 3}, {1, 4}, {2, 3}}), 2, 4, {0, 3, 10}},
    {"worked split, 3 output rows", Runs({{0, 3}, {1, 4}, {2, 3}}), 2, 3, {0, 3, 10}},
    {"changes far from the nominal bounds", Runs({{0, 5}, {1, 90}, {2, 5}}), 4, 100,
     {0, 0, 0, 0, 100}},
    {"8-bit keys are zero-extended", Runs({{200, 2}, {255, 2}}), 2, 300, {0, 2, 4}},
    {"8-bit key against the bound", Runs({{200, 2}, {255, 2}}), 2, 256, {0, 0, 4}},
};

TEST_F(BlockRoutinesTest, PartitionCutsAtTheKeyChangeNearestToEachNominalBound) {
  ForEachSchedule([] {
    for (const PartitionCase& c : kPartitionCases) {
      CheckPartition<Coef<uint8_t, __half>>({c}, {0});
      CheckPartition<Coef<int32_t, double>>({c}, {0});
    }
  });
}

TEST_F(BlockRoutinesTest, PartitionOfListsLaidEndToEndReusesTheBounds) {
  // Three sub-tables of 16 entries, split in the order 2, 0, 1 on the same
  // bounds memory.
  const std::vector<PartitionCase> lists = {
      {"sub-table 0", Runs({{0, 2}, {1, 2}, {2, 2}, {3, 2}, {4, 2}, {5, 2}, {6, 2}, {7, 2}}), 4, 8,
       {0, 4, 8, 12, 16}},
      {"sub-table 1", Runs({{5, 16}}), 4, 8, {0, 0, 0, 0, 16}},
      {"sub-table 2", Runs({{0, 3}, {1, 3}, {2, 3}, {3, 7}}), 4, 9, {0, 3, 9, 9, 16}},
  };
  ForEachSchedule([&] {
    CheckPartition<Coef<int32_t, float>>(lists, {2, 0, 1});
    CheckPartition<Coef<uint8_t, float>>(lists, {2, 0, 1});
  });
}

// ---------------------------------------------------------------------------
// LoadTile

// Marks the shared memory, stages one tile, waits, and has every thread write
// out values that other threads staged.
template <int V, class VAL>
__global__ void load_tile(CuArray2D<const VAL> src, uint64_t block, unsigned c0, unsigned w,
                          unsigned smem_values, VAL* dump) {
  QOR_DYNAMIC_SMEM(VAL, tile);
  const unsigned tid = threadIdx.y * blockDim.x + threadIdx.x;
  const unsigned nthreads = blockDim.x * blockDim.y;
  for (unsigned e = tid; e < smem_values; e += nthreads) tile[e] = FromFloat<VAL>(kUntouchedValue);
  __syncthreads();
  LoadTile<V>(tile, src, block, c0, w);
  CopyWait();
  __syncthreads();
  for (unsigned e = tid; e < smem_values; e += nthreads) {
    const unsigned other = smem_values - 1 - e;
    dump[other] = tile[other];
  }
}

struct TileCase {
  const char* name;
  unsigned rows, cols, block, c0, w;
};

template <int V, class VAL>
void CheckLoadTile(const TileCase& c) {
  SCOPED_TRACE(std::string(c.name) + ", V " + std::to_string(V) + ", " +
               std::to_string(sizeof(VAL)) + "-byte values");
  constexpr unsigned kBlocks = 3;
  const unsigned block_values = c.rows * c.cols;
  std::vector<VAL, std::allocator<VAL>> data(kBlocks * block_values + 16);
  for (size_t e = 0; e < data.size(); ++e) data[e] = FromFloat<VAL>(static_cast<float>(e % 2000));
  ASSERT_EQ(reinterpret_cast<uintptr_t>(data.data()) % 16, 0u);
  const unsigned tile_values = c.rows * c.w;
  const unsigned smem_values = tile_values + 16;
  std::vector<VAL> dump(smem_values);
  const CuArray2D<const VAL> src{data.data(), static_cast<int32_t>(c.rows),
                                 static_cast<int32_t>(c.cols)};
  QOR_LAUNCH(1, dim3(4, 2), smem_values * sizeof(VAL), nullptr, load_tile<V, VAL>)(
      src, c.block, c.c0, c.w, smem_values, dump.data());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  for (unsigned e = 0; e < smem_values; ++e) {
    float expected = kUntouchedValue;
    if (e < tile_values) {
      const unsigned row = e / c.w;
      const unsigned col = e % c.w;
      expected = ToFloat(data[c.block * block_values + row * c.cols + c.c0 + col]);
    }
    ASSERT_EQ(ToFloat(dump[e]), expected) << "tile element " << e;
  }
}

const TileCase kLoadTileCases[] = {
    {"whole rows", 3, 8, 2, 0, 8},
    {"whole rows with a remainder after the last piece", 1, 10, 0, 0, 10},
    {"narrow tile, chunk 0", 3, 128, 1, 0, 32},
    {"narrow tile, chunk 3", 3, 128, 1, 96, 32},
    {"narrow tile wider than the threads", 2, 256, 2, 128, 64},
    {"narrow tile, group cut by the row end", 1, 16, 1, 8, 6},
    {"narrow tile, a single value after the groups", 1, 16, 1, 8, 5},
    {"no rows", 0, 8, 1, 0, 8},
    {"no columns", 4, 0, 1, 0, 0},
};

// Blocks that start on a boundary of two values only: whole rows copied with
// V = 2 or 1 (a channel count that is a multiple of 2 but not of 4).
const TileCase kLoadTileCasesBy2[] = {
    {"whole rows, block aligned to two values", 1, 6, 1, 0, 6},
    {"whole rows, block aligned to two values, several rows", 3, 2, 3, 0, 2},
};

template <class VAL>
void CheckLoadTileAllWidths() {
  for (const TileCase& c : kLoadTileCases) {
    CheckLoadTile<4, VAL>(c);
    CheckLoadTile<2, VAL>(c);
    CheckLoadTile<1, VAL>(c);
  }
  for (const TileCase& c : kLoadTileCasesBy2) {
    CheckLoadTile<2, VAL>(c);
    CheckLoadTile<1, VAL>(c);
  }
}

TEST_F(BlockRoutinesTest, LoadTileStagesWholeRowsAndNarrowTiles) {
  ForEachSchedule([] {
    CheckLoadTileAllWidths<float>();
    CheckLoadTileAllWidths<double>();
    CheckLoadTileAllWidths<__half>();
  });
}

// ---------------------------------------------------------------------------
// StoreTile

template <class VAL>
__global__ void store_tile(const VAL* values, unsigned count, CuArray2D<VAL> dst, uint64_t block,
                           unsigned c0, unsigned w) {
  QOR_DYNAMIC_SMEM(VAL, tile);
  const unsigned tid = threadIdx.y * blockDim.x + threadIdx.x;
  for (unsigned e = tid; e < count; e += blockDim.x * blockDim.y) tile[e] = values[e];
  __syncthreads();
  StoreTile(tile, dst, block, c0, w);
}

template <class VAL>
void CheckStoreTile(const TileCase& c) {
  SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(sizeof(VAL)) + "-byte values");
  constexpr unsigned kBlocks = 3;
  const unsigned block_values = c.rows * c.cols;
  std::vector<VAL> data(kBlocks * block_values, FromFloat<VAL>(kUntouchedValue));
  const unsigned tile_values = c.rows * c.w;
  std::vector<VAL> values(tile_values + 1);
  for (unsigned e = 0; e < tile_values; ++e) values[e] = FromFloat<VAL>(static_cast<float>(e + 1));
  const CuArray2D<VAL> dst{data.data(), static_cast<int32_t>(c.rows), static_cast<int32_t>(c.cols)};
  QOR_LAUNCH(1, dim3(8, 3), values.size() * sizeof(VAL), nullptr, store_tile<VAL>)(
      values.data(), tile_values, dst, c.block, c.c0, c.w);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  for (unsigned e = 0; e < data.size(); ++e) {
    const unsigned block = e / block_values;
    const unsigned row = e % block_values / c.cols;
    const unsigned col = e % c.cols;
    const bool in_tile = block == c.block && col >= c.c0 && col < c.c0 + c.w;
    const float expected =
        in_tile ? ToFloat(values[row * c.w + col - c.c0]) : kUntouchedValue;
    ASSERT_EQ(ToFloat(data[e]), expected) << "element " << e;
  }
}

TEST_F(BlockRoutinesTest, StoreTileWritesTheTileAndNothingElse) {
  const TileCase cases[] = {
      {"whole rows", 3, 8, 1, 0, 8},
      {"whole rows, more values than threads of a row", 5, 12, 2, 0, 12},
      {"narrow tile", 5, 64, 2, 32, 16},
      {"narrow tile wider than a thread row", 4, 64, 0, 16, 24},
      {"no rows", 0, 8, 1, 0, 8},
  };
  ForEachSchedule([&] {
    for (const TileCase& c : cases) {
      CheckStoreTile<float>(c);
      CheckStoreTile<double>(c);
      CheckStoreTile<__half>(c);
    }
  });
}

// ---------------------------------------------------------------------------
// Warp run sums

struct LaneRuns {
  int head, length;
  float full, cut;  // the run sum of all steps, and of the steps of the longest run
};

// One warp: each lane's run structure, its SumRuns result, and SumFoundRuns
// stopped after the steps that the warp's longest run needs.
template <int W>
__global__ void warp_runs(const int* keys, const float* values, LaneRuns* lanes) {
  const int lane = threadIdx.x;
  const WarpRun run = FindRuns<W>(keys[lane], lane);
  int steps = RunSteps(run.length);
  for (int o = 16; o > 0; o /= 2) steps = max(steps, __shfl_xor_sync(0xffffffffu, steps, o));
  const float full = SumRuns<W>(values[lane], keys[lane], lane).sum;
  lanes[lane] = {run.head, run.length, full, SumFoundRuns<W>(values[lane], run.length, steps)};
}

template <int W>
void CheckWarpRuns(const std::string& name, const std::vector<int>& keys) {
  SCOPED_TRACE(name + ", W " + std::to_string(W));
  std::vector<float> values(32);
  for (int l = 0; l < 32; ++l) values[l] = static_cast<float>(l + 1);  // sums stay exact
  std::vector<LaneRuns> lanes(32);
  QOR_LAUNCH(1, 32, 0, nullptr, warp_runs<W>)(keys.data(), values.data(), lanes.data());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  for (int l = 0; l < 32; ++l) {
    const bool head = l % W == 0 || keys[l - 1] != keys[l];
    int end = l + 1;
    while (end % W != 0 && keys[end] == keys[l]) ++end;
    EXPECT_EQ(lanes[l].head, head) << "lane " << l;
    EXPECT_EQ(lanes[l].length, end - l) << "lane " << l;
    if (!head) continue;
    float sum = 0;
    for (int m = l; m < end; ++m) sum += values[m];
    EXPECT_EQ(lanes[l].full, sum) << "lane " << l;
    EXPECT_EQ(lanes[l].cut, sum) << "lane " << l;
  }
}

TEST_F(BlockRoutinesTest, WarpRunsFindEveryRunAndSumItInTheStepsOfTheLongest) {
  std::vector<int> distinct(32), equal(32, 5), returning(32), long_run(32), straddling(32);
  for (int l = 0; l < 32; ++l) {
    distinct[l] = l;
    returning[l] = l % 3 == 2 ? 1 : 0;  // 0 0 1 0 0 1 ...: a key comes back as a run of its own
    long_run[l] = l >= 7 && l < 24 ? 9 : l;  // 17 lanes: all five steps
    straddling[l] = l >= 5 && l < 12 ? -1 : l / 4;  // across the border of 8-lane segments
  }
  const std::pair<std::string, std::vector<int>> cases[] = {
      {"distinct keys", distinct},         {"one key", equal},
      {"returning keys", returning},       {"a run of 17", long_run},
      {"a run across segments", straddling}};
  ForEachSchedule([&] {
    for (const auto& [name, keys] : cases) {
      CheckWarpRuns<32>(name, keys);
      CheckWarpRuns<8>(name, keys);
    }
  });
}

}  // namespace
}  // namespace qor::device
