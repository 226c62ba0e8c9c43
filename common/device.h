// The one header that kernels and launchers include for CUDA.
//
// Under nvcc it is the CUDA toolkit. In the host build it is the CPU device,
// which runs the same kernels on the CPU so that they can be tested on
// machines without a GPU.
//
//   QOR_LAUNCH(grid, block, smem_bytes, stream, kernel)(args...)
//       launches a kernel (the <<<>>> launch under nvcc); the kernel comes last
//       so that a template instance with commas needs no parentheses;
//   QOR_DYNAMIC_SMEM(T, name);
//       inside a kernel: declares `name`, a pointer of type T* to the block's
//       dynamic shared memory, which is aligned to 16 bytes;
//   QOR_ARCH
//       the compute capability that device code is compiled for (major * 100 +
//       minor * 10, for example 750 or 1000), 0 in host code. Device code selects
//       architecture-specific paths with it; the host build makes it a run-time
//       value so that tests can run every path.
#pragma once

#if defined(__CUDACC__)

#include <cuda_fp16.h>
#include <cuda_pipeline_primitives.h>
#include <cuda_runtime.h>

#define QOR_LAUNCH(grid, block, smem_bytes, stream, ...) \
  __VA_ARGS__<<<(grid), (block), (smem_bytes), (stream)>>>
#define QOR_DYNAMIC_SMEM(T, name)                                    \
  extern __shared__ __align__(16) unsigned char qor_dynamic_smem_[]; \
  T* const name = reinterpret_cast<T*>(qor_dynamic_smem_)
#if defined(__CUDA_ARCH__)
#define QOR_ARCH __CUDA_ARCH__
#else
#define QOR_ARCH 0
#endif

#else

#include "cpu_device/cuda.h"

#endif
