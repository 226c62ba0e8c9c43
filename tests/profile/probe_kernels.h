// Kernels of known memory access patterns, for the tests of the CPU device's
// memory-traffic profile (cpu_device/profile.h). Each pattern is one launch
// of fixed shape that reads `src` and writes `dst`; test_profiler.py derives
// the counts that each must give.
#pragma once

#include <cstddef>
#include <vector>

namespace qor::profile_probe {

struct Pattern {
  const char* name;
  std::size_t src_bytes;  // read from src, which must be 16-byte aligned
  std::size_t dst_bytes;  // written to dst
  void (*launch)(const void* src, void* dst);
};

const std::vector<Pattern>& patterns();

}  // namespace qor::profile_probe
