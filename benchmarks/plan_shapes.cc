// Prints the trailing-channels tensor product and forward convolution plans of
// a fixed set of typical problems for a device with the given shared-memory
// limits, one tab-separated line per problem and (index, value) pair:
//   problem  idx  val  mode  N  B1  block_x  block_y  grid  smem  status
// (mode "conv", or "bwd" for the backward convolution, and B1 0 for both),
// then the backward tensor product plans of typical forward problems, with the
// mode column "b" followed by the two gradient modes (for example b10 for
// INNER, OUTER). Used by resource_report.py, which builds it against the
// planners of tensor_product/ and convolution/.
//
//   plan_shapes OPTIN_BYTES DEFAULT_BYTES
#include <cstdio>
#include <cstdlib>

#include "convolution/bwd_plan.h"
#include "convolution/plan.h"
#include "tensor_product/plan_bwd.h"
#include "tensor_product/trailing_plan.h"

namespace tp = qor::tensor_product;

namespace {

struct Problem {
  const char* name;
  tp::Mode mode;
  int channels1, channels2, dim1, dim2, num_out, num_idx;
};

// Shapes of the kind the operation sees: components of low-order irreps (9,
// 16, 25 of them), 1 to 1024 channels, tables of 100 to 1000 entries; and a few
// with many components, which the planner narrows to fit shared memory.
constexpr Problem kProblems[] = {
    {"outer 1x1 d9", tp::OUTER, 1, 1, 9, 9, 9, 100},
    {"outer 8x8 d9", tp::OUTER, 8, 8, 9, 9, 9, 100},
    {"outer 32x32 d16", tp::OUTER, 32, 32, 16, 16, 16, 300},
    {"outer 64x64 d100", tp::OUTER, 64, 64, 100, 100, 100, 1000},
    {"outer 1x128 d25", tp::OUTER, 1, 128, 25, 25, 25, 400},
    {"inner 16 d9", tp::INNER, 16, 16, 9, 9, 9, 100},
    {"inner 64 d9", tp::INNER, 64, 64, 9, 9, 9, 100},
    {"inner 128 d9", tp::INNER, 128, 128, 9, 9, 9, 100},
    {"inner 256 d150", tp::INNER, 256, 256, 150, 150, 150, 500},
    {"inner 512 d300", tp::INNER, 512, 512, 300, 300, 100, 500},
    {"inner 1024 d100", tp::INNER, 1024, 1024, 100, 100, 100, 1000},
    {"map 8 d9", tp::MAP, 8, 8, 9, 9, 9, 100},
    {"map 64 d9", tp::MAP, 64, 64, 9, 9, 9, 100},
    {"map 128 d9", tp::MAP, 128, 128, 9, 9, 9, 100},
    {"map 1024 d100", tp::MAP, 1024, 1024, 100, 100, 100, 1000},
};

// Graph convolutions: 9, 16 or 25 components per node, a few per edge, 8 to
// 1024 channels, tables of 100 to 4000 entries.
struct ConvProblem {
  const char* name;
  int channels, dim_x, dim_y, dim_out, num_scalars, num_coef;
};

constexpr ConvProblem kConvProblems[] = {
    {"conv 8 d9", 8, 9, 3, 9, 2, 100},
    {"conv 32 d16", 32, 16, 4, 16, 4, 300},
    {"conv 64 d9", 64, 9, 3, 9, 3, 200},
    {"conv 128 d16", 128, 16, 4, 16, 4, 500},
    {"conv 256 d25", 256, 25, 9, 25, 10, 1000},
    {"conv 1024 d25", 1024, 25, 9, 25, 10, 4000},
};

// Backward convolutions: channel counts that are multiples of 32, including
// some whose tile must shrink to divide them (288), and one wide enough to meet
// the thread limit.
constexpr ConvProblem kBwdProblems[] = {
    {"bwd 32 d9", 32, 9, 4, 9, 3, 100},       {"bwd 64 d16", 64, 16, 9, 16, 4, 300},
    {"bwd 128 d9", 128, 9, 4, 9, 3, 100},     {"bwd 256 d25", 256, 25, 9, 25, 10, 400},
    {"bwd 1024 d25", 1024, 25, 9, 25, 10, 1000}, {"bwd 288 d9", 288, 9, 4, 9, 3, 100},
    {"bwd 8192 d1", 8192, 1, 1, 1, 1, 10},
};

// Forward problems whose gradients the backward computes: every gradient mode
// pair, with the shapes above.
constexpr Problem kBackwardProblems[] = {
    {"bwd outer 1x1 d9", tp::OUTER, 1, 1, 9, 9, 9, 100},
    {"bwd outer 1x128 d25", tp::OUTER, 1, 128, 25, 25, 25, 400},
    {"bwd outer 128x1 d25", tp::OUTER, 128, 1, 25, 25, 25, 400},
    {"bwd outer 1x1024 d100", tp::OUTER, 1, 1024, 100, 100, 100, 1000},
    {"bwd inner 64 d9", tp::INNER, 64, 64, 9, 9, 9, 100},
    {"bwd inner 256 d150", tp::INNER, 256, 256, 150, 150, 150, 500},
    {"bwd map 64 d9", tp::MAP, 64, 64, 9, 9, 9, 100},
    {"bwd map 128 d9", tp::MAP, 128, 128, 9, 9, 9, 100},
    {"bwd map 1024 d100", tp::MAP, 1024, 1024, 100, 100, 100, 1000},
};

struct Pair {
  const char* idx;
  const char* val;
  tp::TableSizes sizes;
  uint32_t coef4d_bytes;  // a convolution table entry
};

template <class IDX, class VAL>
constexpr Pair MakePair(const char* idx, const char* val) {
  return {idx, val, tp::kTableSizes<IDX, VAL>, sizeof(qor::convolution::Coef4D<IDX, VAL>)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s OPTIN_BYTES DEFAULT_BYTES\n", argv[0]);
    return 2;
  }
  const qor::DeviceLimits limits{std::atoi(argv[1]), std::atoi(argv[2])};
  const Pair pairs[] = {
      MakePair<int32_t, float>("int", "float"),
      MakePair<uint8_t, float>("unsigned char", "float"),
      MakePair<int32_t, double>("int", "double"),
      MakePair<uint8_t, double>("unsigned char", "double"),
      MakePair<int32_t, __half>("int", "__half"),
      MakePair<uint8_t, __half>("unsigned char", "__half"),
  };
  for (const ConvProblem& pr : kConvProblems) {
    const qor::convolution::Params p{1000, pr.num_coef, pr.dim_x, pr.dim_y,
                                     pr.dim_out, pr.num_scalars, pr.channels};
    for (const Pair& pair : pairs) {
      const auto plan =
          qor::convolution::plan(p, limits, pair.sizes.value_bytes, pair.coef4d_bytes);
      const auto& c = plan.config;
      std::printf("%s\t%s\t%s\tconv\t%d\t0\t%u\t%u\t%u\t%llu\t%s\n", pr.name, pair.idx,
                  pair.val, c.N, c.block.x, c.block.y, c.grid.x,
                  static_cast<unsigned long long>(c.sizeSMEM), c.status.ok() ? "ok" : "refused");
    }
  }
  for (const ConvProblem& pr : kBwdProblems) {
    const qor::convolution::Params p{1000, pr.num_coef, pr.dim_x, pr.dim_y,
                                     pr.dim_out, pr.num_scalars, pr.channels};
    for (const Pair& pair : pairs) {
      const auto plan =
          qor::convolution::plan_bwd(p, limits, pair.sizes.value_bytes, pair.coef4d_bytes);
      const auto& c = plan.config;
      std::printf("%s\t%s\t%s\tbwd\t%d\t0\t%u\t%u\t%u\t%llu\t%s\n", pr.name, pair.idx,
                  pair.val, c.N, c.block.x, c.block.y, c.grid.x,
                  static_cast<unsigned long long>(c.sizeSMEM), c.status.ok() ? "ok" : "refused");
    }
  }
  const auto params = [](const Problem& pr) {
    return tp::Params{1,           pr.num_idx,   pr.dim1, pr.dim2,  pr.num_out,
                      pr.channels1, pr.channels2, pr.mode, {0, 0, 0}, tp::TRAILING_CHANNELS};
  };
  for (const Problem& pr : kProblems) {
    const tp::Params p = params(pr);
    for (const Pair& pair : pairs) {
      const auto plan = tp::trailing_channels::plan(p, pr.mode, -1, limits, pair.sizes);
      const auto& c = plan.config;
      const auto shape = tp::trailing_channels::kernel_shape(p, c);
      std::printf("%s\t%s\t%s\t%d\t%d\t%d\t%u\t%u\t%u\t%llu\t%s\n", pr.name, pair.idx, pair.val,
                  static_cast<int>(pr.mode), c.N, pr.mode == tp::INNER && shape.B1, c.block.x,
                  c.block.y, c.grid.x, static_cast<unsigned long long>(c.sizeSMEM),
                  c.status.ok() ? "ok" : "refused");
    }
  }
  for (const Problem& pr : kBackwardProblems) {
    const tp::Params p = params(pr);
    tp::BackwardModes modes{};
    if (!tp::parse_backward_mode(p.mode, p.channels1, p.channels2, &modes).ok()) return 1;
    for (const Pair& pair : pairs) {
      const auto plan = tp::trailing_channels::plan_bwd(p, modes, limits, pair.sizes);
      const auto& c = plan.config;
      std::printf("%s\t%s\t%s\tb%d%d\t%d\t1\t%u\t%u\t%u\t%llu\t%s\n", pr.name, pair.idx,
                  pair.val, static_cast<int>(modes.grad_lhs), static_cast<int>(modes.grad_rhs),
                  c.N, c.block.x, c.block.y, c.grid.x,
                  static_cast<unsigned long long>(c.sizeSMEM), c.status.ok() ? "ok" : "refused");
    }
  }
  return 0;
}
