// Launches and the runtime API: validation and errors as CUDA reports them,
// cudaFuncSetAttribute limits, builtins of multi-dimensional launches,
// argument passing, QOR_ARCH, device attributes, the control API.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/device.h"
#include "tests/cpu_device/test_util.h"

namespace {

using LaunchTest = qor::cpu::testing::DeviceTest;

__device__ bool first_thread() {
  return (threadIdx.x | threadIdx.y | threadIdx.z | blockIdx.x | blockIdx.y | blockIdx.z) == 0;
}
__global__ void mark(int* ran) {
  if (first_thread()) *ran = 1;
}
__global__ void other_kernel(int* ran) {
  if (first_thread()) *ran = 2;
}

struct Rejected {
  const char* name;
  dim3 grid;
  dim3 block;
  std::size_t smem;
  cudaError_t error;
  const char* text;
};

TEST_F(LaunchTest, InvalidLaunchesAreRejectedAsCudaDoes) {
  constexpr auto kConfig = cudaErrorInvalidConfiguration;
  constexpr auto kValue = cudaErrorInvalidValue;
  const char* const config_text = "invalid configuration argument";
  const char* const value_text = "invalid argument";
  const Rejected cases[] = {
      {"block x = 0", dim3(1), dim3(0, 1, 1), 0, kConfig, config_text},
      {"block y = 0", dim3(1), dim3(1, 0, 1), 0, kConfig, config_text},
      {"block z = 0", dim3(1), dim3(1, 1, 0), 0, kConfig, config_text},
      {"block x = 1025", dim3(1), dim3(1025), 0, kConfig, config_text},
      {"block y = 1025", dim3(1), dim3(1, 1025), 0, kConfig, config_text},
      {"block z = 65", dim3(1), dim3(1, 1, 65), 0, kConfig, config_text},
      {"1056 threads", dim3(1), dim3(32, 33), 0, kConfig, config_text},
      {"grid x = 0", dim3(0, 1, 1), dim3(32), 0, kConfig, config_text},
      {"grid y = 0", dim3(1, 0, 1), dim3(32), 0, kConfig, config_text},
      {"grid z = 0", dim3(1, 1, 0), dim3(32), 0, kConfig, config_text},
      {"grid x = 2^31", dim3(0x80000000u), dim3(32), 0, kConfig, config_text},
      {"grid y = 65536", dim3(1, 65536), dim3(32), 0, kConfig, config_text},
      {"grid z = 65536", dim3(1, 1, 65536), dim3(32), 0, kConfig, config_text},
      {"smem above the default limit", dim3(1), dim3(32), 49153, kValue, value_text},
      {"bad block and smem", dim3(1), dim3(0), 1 << 20, kConfig, config_text},
  };
  for (const Rejected& c : cases) {
    int ran = 0;
    QOR_LAUNCH(c.grid, c.block, c.smem, nullptr, mark)(&ran);
    EXPECT_EQ(ran, 0) << c.name;
    EXPECT_EQ(cudaPeekAtLastError(), c.error) << c.name;
    const cudaError_t error = cudaGetLastError();
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_STREQ(cudaGetErrorString(error), c.text) << c.name;
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << c.name << ": reading clears it";
  }
  const qor::cpu::LaunchStats stats = qor::cpu::launch_stats();
  EXPECT_EQ(stats.launches, 0u);
  EXPECT_EQ(stats.failed_launches, std::size(cases));
  EXPECT_FALSE(stats.last.has_value());
}

TEST_F(LaunchTest, LimitsThemselvesAreAccepted) {
  qor::cpu::set_count_only(true);  // too many blocks to run
  struct Accepted {
    dim3 grid, block;
    std::size_t smem;
  };
  for (const Accepted& c : {Accepted{dim3(0x7fffffffu), dim3(1024), 49152},
                            Accepted{dim3(1, 65535, 65535), dim3(1, 1024), 0},
                            Accepted{dim3(1), dim3(16, 1, 64), 0},
                            Accepted{dim3(1), dim3(1, 1, 1), 0}}) {
    QOR_LAUNCH(c.grid, c.block, c.smem, nullptr, mark)(nullptr);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  }
  EXPECT_EQ(qor::cpu::launch_stats().launches, 4u);
}

TEST_F(LaunchTest, DynamicSharedMemoryLimitIsRaisedPerKernel) {
  int ran = 0;
  // Above the opt-in maximum (or negative) the attribute is refused.
  EXPECT_EQ(cudaFuncSetAttribute(mark, cudaFuncAttributeMaxDynamicSharedMemorySize, 232449),
            cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFuncSetAttribute(mark, cudaFuncAttributeMaxDynamicSharedMemorySize, -1),
            cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);

  ASSERT_EQ(cudaFuncSetAttribute(mark, cudaFuncAttributeMaxDynamicSharedMemorySize, 100000),
            cudaSuccess);
  QOR_LAUNCH(1, 32, 100000, nullptr, mark)(&ran);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(ran, 1);
  ran = 0;
  QOR_LAUNCH(1, 32, 100001, nullptr, mark)(&ran);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(ran, 0);
  // Another kernel keeps the default limit.
  QOR_LAUNCH(1, 32, 49153, nullptr, other_kernel)(&ran);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(ran, 0);

  // The whole opt-in maximum, which follows the device configuration.
  ASSERT_EQ(cudaFuncSetAttribute(mark, cudaFuncAttributeMaxDynamicSharedMemorySize, 232448),
            cudaSuccess);
  QOR_LAUNCH(1, 32, 232448, nullptr, mark)(&ran);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  qor::cpu::DeviceConfig small;
  small.max_shared_memory_per_block_optin = 101376;
  ASSERT_TRUE(qor::cpu::set_device_config(small));
  EXPECT_EQ(cudaFuncSetAttribute(mark, cudaFuncAttributeMaxDynamicSharedMemorySize, 101377),
            cudaErrorInvalidValue);
  QOR_LAUNCH(1, 32, 101377, nullptr, mark)(&ran);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  small.max_shared_memory_per_block = 1024;
  ASSERT_TRUE(qor::cpu::set_device_config(small));
  QOR_LAUNCH(1, 32, 1025, nullptr, other_kernel)(&ran);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);

  EXPECT_EQ(cudaFuncSetAttribute(nullptr, cudaFuncAttributeMaxDynamicSharedMemorySize, 0),
            cudaErrorInvalidDeviceFunction);
  EXPECT_EQ(cudaFuncSetAttribute(mark, cudaFuncAttributePreferredSharedMemoryCarveout, 50),
            cudaSuccess);
  EXPECT_EQ(cudaFuncSetAttribute(mark, cudaFuncAttributePreferredSharedMemoryCarveout, 101),
            cudaErrorInvalidValue);
  cudaGetLastError();
}

// reset() returns a raised limit to the default, whichever side of it the
// limit lay: a kernel that opted in under a small opt-in maximum launches with
// the default limit afterwards (and one that opted in above it no longer has
// more).
TEST_F(LaunchTest, ResetReturnsKernelLimitsToTheDefault) {
  int ran = 0;
  qor::cpu::DeviceConfig small;
  small.max_shared_memory_per_block_optin = 16384;
  small.max_shared_memory_per_block = 4096;
  ASSERT_TRUE(qor::cpu::set_device_config(small));
  ASSERT_EQ(cudaFuncSetAttribute(mark, cudaFuncAttributeMaxDynamicSharedMemorySize, 16384),
            cudaSuccess);
  QOR_LAUNCH(1, 32, 8192, nullptr, mark)(&ran);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);

  qor::cpu::reset();
  ran = 0;
  QOR_LAUNCH(1, 32, 49152, nullptr, mark)(&ran);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(ran, 1);

  ASSERT_EQ(cudaFuncSetAttribute(other_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize,
                                 100000),
            cudaSuccess);
  qor::cpu::reset();
  ran = 0;
  QOR_LAUNCH(1, 32, 49153, nullptr, other_kernel)(&ran);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(ran, 0);
}

TEST_F(LaunchTest, ErrorStrings) {
  const std::pair<int, const char*> cases[] = {
      {cudaSuccess, "no error"},
      {cudaErrorInvalidValue, "invalid argument"},
      {cudaErrorInvalidConfiguration, "invalid configuration argument"},
      {cudaErrorNoDevice, "no CUDA-capable device is detected"},
      {cudaErrorInsufficientDriver,
       "CUDA driver version is insufficient for CUDA runtime version"},
      {cudaErrorInvalidDevice, "invalid device ordinal"},
      {cudaErrorMemoryAllocation, "out of memory"},
      {cudaErrorInvalidDeviceFunction, "invalid device function"},
      {12345, "unrecognized error code"},
  };
  for (const auto& [code, text] : cases) {
    EXPECT_STREQ(cudaGetErrorString(static_cast<cudaError_t>(code)), text) << code;
  }
  EXPECT_STREQ(cudaGetErrorName(cudaErrorInvalidValue), "cudaErrorInvalidValue");
}

// Builtins of a 3-D grid of 3-D blocks.
__global__ void builtins(unsigned* out) {
  const unsigned block = blockIdx.x + blockIdx.y * gridDim.x + blockIdx.z * gridDim.x * gridDim.y;
  const unsigned threads = blockDim.x * blockDim.y * blockDim.z;
  const unsigned thread = threadIdx.x + threadIdx.y * blockDim.x +
                          threadIdx.z * blockDim.x * blockDim.y;
  unsigned* o = out + 8 * (block * threads + thread);
  o[0] = threadIdx.x;
  o[1] = threadIdx.y;
  o[2] = threadIdx.z;
  o[3] = blockIdx.x;
  o[4] = blockIdx.y;
  o[5] = blockIdx.z;
  o[6] = gridDim.x * 10000 + gridDim.y * 100 + gridDim.z;
  o[7] = blockDim.x * 10000 + blockDim.y * 100 + blockDim.z;
}

TEST_F(LaunchTest, MultiDimensionalGridsAndBlocks) {
  const dim3 grid(3, 2, 2), block(5, 4, 3);
  const unsigned threads = 60, blocks = 12;
  std::vector<unsigned> out(8 * threads * blocks, ~0u);
  QOR_LAUNCH(grid, block, 0, nullptr, builtins)(out.data());
  for (unsigned b = 0; b < blocks; ++b) {
    for (unsigned t = 0; t < threads; ++t) {
      const unsigned* o = &out[8 * (b * threads + t)];
      EXPECT_EQ(o[0], t % 5);
      EXPECT_EQ(o[1], t / 5 % 4);
      EXPECT_EQ(o[2], t / 20);
      EXPECT_EQ(o[3], b % 3);
      EXPECT_EQ(o[4], b / 3 % 2);
      EXPECT_EQ(o[5], b / 6);
      EXPECT_EQ(o[6], 30202u);
      EXPECT_EQ(o[7], 50403u);
    }
  }
}

struct Params {
  int base;
  float scale;
};

// Each thread changes its own copy of the parameters.
__global__ void own_parameters(int n, Params p, int* out) {
  n += static_cast<int>(threadIdx.x);
  p.base *= 2;
  __syncthreads();
  out[threadIdx.x] = n + p.base + static_cast<int>(p.scale);
}

TEST_F(LaunchTest, ArgumentsAreCopiedToEveryThread) {
  std::vector<int> out(64);
  const short n = 100;  // converted to the parameter's type
  QOR_LAUNCH(1, 64, 0, nullptr, own_parameters)(n, Params{5, 3.9f}, out.data());
  for (int t = 0; t < 64; ++t) EXPECT_EQ(out[t], 100 + t + 10 + 3) << t;
}

template <class T, int kScale>
__global__ void scale(const T* in, T* out) {
  out[threadIdx.x] = in[threadIdx.x] * static_cast<T>(kScale);
}

TEST_F(LaunchTest, TemplateKernelsNeedNoParentheses) {
  const double in[2] = {1.5, -2.0};
  double out[2] = {};
  QOR_LAUNCH(1, 2, 0, nullptr, scale<double, 3>)(in, out);
  EXPECT_EQ(out[0], 4.5);
  EXPECT_EQ(out[1], -6.0);
  ASSERT_TRUE(qor::cpu::launch_stats().last.has_value());
  EXPECT_EQ(qor::cpu::launch_stats().last->kernel, (qor::cpu::kernel_id(scale<double, 3>)));
}

__global__ void arch_paths(int* out) {
  if (QOR_ARCH >= 1000) {
    out[threadIdx.x] = 1;
  } else if (QOR_ARCH >= 800) {
    out[threadIdx.x] = 2;
  } else {
    out[threadIdx.x] = QOR_ARCH;
  }
}

TEST_F(LaunchTest, ArchFollowsTheConfiguredComputeCapability) {
  struct Case {
    int major, minor, expected;
  };
  for (const Case c : {Case{9, 0, 2}, Case{10, 0, 1}, Case{12, 1, 1}, Case{8, 6, 2},
                       Case{7, 5, 750}, Case{6, 1, 610}}) {
    qor::cpu::DeviceConfig config;
    config.compute_capability_major = c.major;
    config.compute_capability_minor = c.minor;
    ASSERT_TRUE(qor::cpu::set_device_config(config));
    int out[3] = {};
    QOR_LAUNCH(1, 3, 0, nullptr, arch_paths)(out);
    for (const int o : out) EXPECT_EQ(o, c.expected) << c.major << "." << c.minor;
  }
  EXPECT_EQ(QOR_ARCH, 0) << "host code sees no device architecture";
}

TEST_F(LaunchTest, DeviceAttributesFollowTheConfiguration) {
  int device = -1;
  ASSERT_EQ(cudaGetDevice(&device), cudaSuccess);
  EXPECT_EQ(device, 0);
  const std::pair<cudaDeviceAttr, int> defaults[] = {
      {cudaDevAttrMaxSharedMemoryPerBlockOptin, 232448},
      {cudaDevAttrMaxSharedMemoryPerBlock, 49152},
      {cudaDevAttrComputeCapabilityMajor, 9},
      {cudaDevAttrComputeCapabilityMinor, 0},
      {cudaDevAttrMaxThreadsPerBlock, 1024},
      {cudaDevAttrWarpSize, 32},
      {cudaDevAttrMultiProcessorCount, 132},
  };
  for (const auto& [attr, expected] : defaults) {
    int value = -1;
    EXPECT_EQ(cudaDeviceGetAttribute(&value, attr, 0), cudaSuccess);
    EXPECT_EQ(value, expected) << attr;
  }
  qor::cpu::DeviceConfig config;
  config.max_shared_memory_per_block_optin = 101376;
  config.compute_capability_major = 8;
  config.compute_capability_minor = 6;
  config.multiprocessor_count = 84;
  ASSERT_TRUE(qor::cpu::set_device_config(config));
  EXPECT_EQ(qor::cpu::device_config(), config);
  for (const auto& [attr, expected] :
       {std::pair{cudaDevAttrMaxSharedMemoryPerBlockOptin, 101376},
        std::pair{cudaDevAttrComputeCapabilityMajor, 8},
        std::pair{cudaDevAttrComputeCapabilityMinor, 6},
        std::pair{cudaDevAttrMultiProcessorCount, 84}}) {
    int value = -1;
    EXPECT_EQ(cudaDeviceGetAttribute(&value, attr, 0), cudaSuccess);
    EXPECT_EQ(value, expected) << attr;
  }
  int value = 0;
  EXPECT_EQ(cudaDeviceGetAttribute(&value, cudaDevAttrWarpSize, 1), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
  config.max_shared_memory_per_block = config.max_shared_memory_per_block_optin + 1;
  EXPECT_FALSE(qor::cpu::set_device_config(config));

  qor::cpu::reset();
  EXPECT_EQ(qor::cpu::device_config(), qor::cpu::DeviceConfig{});
}

TEST_F(LaunchTest, InjectedFailures) {
  struct Case {
    qor::cpu::Call call;
    cudaError_t error;
  };
  const auto call = [](qor::cpu::Call c) {
    int value = 0;
    switch (c) {
      case qor::cpu::Call::kGetDevice: return cudaGetDevice(&value);
      case qor::cpu::Call::kDeviceGetAttribute:
        return cudaDeviceGetAttribute(&value, cudaDevAttrMaxSharedMemoryPerBlockOptin, 0);
      case qor::cpu::Call::kDeviceSynchronize: return cudaDeviceSynchronize();
    }
    return cudaErrorUnknown;
  };
  for (const Case c : {Case{qor::cpu::Call::kGetDevice, cudaErrorNoDevice},
                       Case{qor::cpu::Call::kGetDevice, cudaErrorInsufficientDriver},
                       Case{qor::cpu::Call::kDeviceGetAttribute, cudaErrorInvalidDevice},
                       Case{qor::cpu::Call::kDeviceSynchronize, cudaErrorLaunchFailure}}) {
    qor::cpu::set_failure(c.call, c.error);
    EXPECT_EQ(call(c.call), c.error);
    EXPECT_EQ(call(c.call), c.error) << "fails until cleared";
    EXPECT_EQ(cudaGetLastError(), c.error);
    for (const qor::cpu::Call other : {qor::cpu::Call::kGetDevice,
                                       qor::cpu::Call::kDeviceGetAttribute,
                                       qor::cpu::Call::kDeviceSynchronize}) {
      if (other != c.call) {
        EXPECT_EQ(call(other), cudaSuccess);
      }
    }
    qor::cpu::set_failure(c.call, cudaSuccess);
    EXPECT_EQ(call(c.call), cudaSuccess);
  }
  qor::cpu::set_failure(qor::cpu::Call::kGetDevice, cudaErrorNoDevice);
  qor::cpu::clear_failures();
  EXPECT_EQ(call(qor::cpu::Call::kGetDevice), cudaSuccess);
}

TEST_F(LaunchTest, CountOnlyRecordsWithoutRunning) {
  int ran = 0;
  qor::cpu::set_count_only(true);
  cudaStream_t stream = reinterpret_cast<cudaStream_t>(0x1234);
  QOR_LAUNCH(dim3(7, 2), dim3(64, 2), 512, stream, mark)(&ran);
  QOR_LAUNCH(3, 96, 128, nullptr, other_kernel)(&ran);
  EXPECT_EQ(ran, 0);
  qor::cpu::LaunchStats stats = qor::cpu::launch_stats();
  EXPECT_EQ(stats.launches, 2u);
  ASSERT_TRUE(stats.last.has_value());
  EXPECT_EQ(stats.last->kernel, qor::cpu::kernel_id(other_kernel));
  EXPECT_EQ(stats.last->grid.x, 3u);
  EXPECT_EQ(stats.last->block.x, 96u);
  EXPECT_EQ(stats.last->dynamic_smem_bytes, 128u);

  qor::cpu::set_count_only(false);
  QOR_LAUNCH(dim3(7, 2), dim3(64, 2), 512, stream, mark)(&ran);
  EXPECT_EQ(ran, 1);
  stats = qor::cpu::launch_stats();
  EXPECT_EQ(stats.launches, 3u);
  EXPECT_EQ(stats.last->kernel, qor::cpu::kernel_id(mark));
  EXPECT_EQ(stats.last->grid.x * 10 + stats.last->grid.y * 100 + stats.last->grid.z, 271u);
  EXPECT_EQ(stats.last->block.x * 10 + stats.last->block.y * 100 + stats.last->block.z, 841u);
  EXPECT_EQ(stats.last->stream, stream);
  qor::cpu::reset_launch_stats();
  EXPECT_EQ(qor::cpu::launch_stats().launches, 0u);
}

__global__ void add_index(int* data) {
  data[blockIdx.x * blockDim.x + threadIdx.x] += static_cast<int>(blockIdx.x);
}

// Host threads launch at the same time; each has its own last error.
TEST_F(LaunchTest, ConcurrentLaunchesFromHostThreads) {
  for (const int workers : {1, 3}) {
    qor::cpu::set_worker_threads(workers);
    EXPECT_EQ(qor::cpu::worker_threads(), workers);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int h = 0; h < 4; ++h) {
      threads.emplace_back([h, &failures] {
        std::vector<int> data(16 * 64, h);
        for (int round = 0; round < 10; ++round) {
          QOR_LAUNCH(16, 64, 0, nullptr, add_index)(data.data());
          if (h == 0) QOR_LAUNCH(16, 0, 0, nullptr, add_index)(data.data());
          const cudaError_t expected = h == 0 ? cudaErrorInvalidConfiguration : cudaSuccess;
          if (cudaGetLastError() != expected) ++failures;
        }
        for (int i = 0; i < 16 * 64; ++i) {
          if (data[i] != h + 10 * (i / 64)) ++failures;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0) << workers << " workers";
  }
  qor::cpu::set_worker_threads(0);
}

}  // namespace
