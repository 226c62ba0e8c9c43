// Prints the backward convolution plans of a fixed set of typical problems for
// a device with the given shared-memory limits, one tab-separated line per
// problem and (index, value) pair:
//   problem  idx  val  N  block_x  block_y  grid  smem  status
// Used by resource_report.py, which builds it against convolution/bwd_plan.cc.
//
//   plan_shapes_bwd OPTIN_BYTES DEFAULT_BYTES
#include <cstdio>
#include <cstdlib>

#include "convolution/bwd_plan.h"

namespace conv = qor::convolution;

namespace {

struct Problem {
  const char* name;
  int channels, dim_x, dim_y, dim_out, num_scalars, num_coef;
};

// Node features of low-order irreps (9, 16, 25 components), edge values of a
// few spherical harmonics, 32 to 1024 channels, tables of 100 to 1000 entries
// per sub-table; and channel counts whose tile must shrink to divide them.
constexpr Problem kProblems[] = {
    {"c32 d9", 32, 9, 4, 9, 3, 100},       {"c64 d16", 64, 16, 9, 16, 4, 300},
    {"c128 d9", 128, 9, 4, 9, 3, 100},     {"c256 d25", 256, 25, 9, 25, 10, 400},
    {"c1024 d25", 1024, 25, 9, 25, 10, 1000}, {"c288 d9", 288, 9, 4, 9, 3, 100},
    {"c8192 d1", 8192, 1, 1, 1, 1, 10},
};

struct Pair {
  const char* idx;
  const char* val;
  unsigned value_bytes, entry_bytes;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s OPTIN_BYTES DEFAULT_BYTES\n", argv[0]);
    return 2;
  }
  const conv::DeviceLimits limits{std::atoi(argv[1]), std::atoi(argv[2])};
  const Pair pairs[] = {
      {"int", "float", 4, sizeof(conv::Coef4D<int32_t, float>)},
      {"unsigned char", "float", 4, sizeof(conv::Coef4D<uint8_t, float>)},
      {"int", "double", 8, sizeof(conv::Coef4D<int32_t, double>)},
      {"unsigned char", "double", 8, sizeof(conv::Coef4D<uint8_t, double>)},
      {"int", "__half", 2, sizeof(conv::Coef4D<int32_t, __half>)},
      {"unsigned char", "__half", 2, sizeof(conv::Coef4D<uint8_t, __half>)},
  };
  for (const Problem& pr : kProblems) {
    const conv::Params p{100000,   pr.num_coef,    pr.dim_x,   pr.dim_y,
                         pr.dim_out, pr.num_scalars, pr.channels};
    for (const Pair& pair : pairs) {
      const conv::Plan plan = conv::plan_bwd(p, limits, pair.value_bytes, pair.entry_bytes);
      const auto& c = plan.config;
      std::printf("%s\t%s\t%s\t%d\t%u\t%u\t%u\t%llu\t%s\n", pr.name, pair.idx, pair.val, c.N,
                  c.block.x, c.block.y, c.grid.x, static_cast<unsigned long long>(c.sizeSMEM),
                  c.status.ok() ? "ok" : "refused");
    }
  }
  return 0;
}
