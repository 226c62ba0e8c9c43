// The CPU device as kernels and launchers see it.
//
// Included (through common/device.h) by every kernel and launcher source that
// the host compiler builds. It takes the types and runtime prototypes from the
// CUDA toolkit's own headers and adds what only nvcc would provide: the
// execution-space keywords, the per-thread builtins (threadIdx, blockIdx,
// blockDim, gridDim, warpSize), block and warp synchronisation, warp
// shuffles and votes, atomics, asynchronous copies, a few device intrinsics,
// half-precision fused multiply-add, and the launch macro.
//
// Each CUDA thread runs as a fiber. A block runs wholly on one OS thread (the
// launching thread or one of the device's helper threads), one block at a
// time per OS thread; the blocks of a grid run in parallel. A launch returns
// when the whole grid has finished, so every stream behaves as synchronous.
#pragma once

#if defined(__CUDACC__)
#error "cpu_device/cuda.h is the host compiler's stand-in for CUDA; nvcc uses the toolkit"
#endif

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <bit>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#ifndef QOR_CPU_API
#define QOR_CPU_API __attribute__((visibility("default")))
#endif

// ---------------------------------------------------------------------------
// Execution-space keywords.
//
// The toolkit's host_defines.h already maps __global__, __device__, __host__,
// __constant__ and __managed__ to nothing for a host compiler, __forceinline__
// to an always-inline function and __align__(n) to an alignment attribute;
// __restrict__ is a g++ keyword. __shared__ also maps to nothing there, which
// would give every thread its own copy: here a static __shared__ variable is
// one object per OS thread, and so one per block, since a block runs wholly
// on one OS thread and an OS thread runs one block at a time. As on a GPU its
// contents at the start of a block are undefined: here they are whatever the
// previous block on that OS thread left.
#undef __shared__
#define __shared__ static thread_local
#undef __launch_bounds__
#define __launch_bounds__(...)
#ifndef __global__
#define __global__
#endif
#ifndef __device__
#define __device__
#endif
#ifndef __host__
#define __host__
#endif

// QOR_LAUNCH(grid, block, smem_bytes, stream, kernel)(args...): see
// common/device.h. The kernel comes last so that a template instance such as
// k<int, float> needs no parentheses.
#define QOR_LAUNCH(grid, block, smem_bytes, stream, ...) \
  ::qor::cpu::detail::make_launch(__VA_ARGS__, grid, block, smem_bytes, stream)

// QOR_DYNAMIC_SMEM(T, name): the block's dynamic shared memory as T*,
// 16-byte aligned, sized by the launch. Every block finds it filled with 0xff
// bytes (NaN as floating point, -1 as integers), as a reminder that shared
// memory starts undefined.
#define QOR_DYNAMIC_SMEM(T, name) \
  T* const name = static_cast<T*>(::qor::cpu::detail::dynamic_smem())

// QOR_ARCH: inside a kernel the configured compute capability
// (major * 100 + minor * 10); 0 in host code, as under nvcc.
#define QOR_ARCH (::qor::cpu::detail::tls_arch)

// ---------------------------------------------------------------------------
// Builtin variables. threadIdx changes with every fiber switch; the others
// are set once per block. All are per OS thread.
extern QOR_CPU_API __thread uint3 threadIdx;
extern QOR_CPU_API __thread uint3 blockIdx;
extern QOR_CPU_API __thread dim3 blockDim;
extern QOR_CPU_API __thread dim3 gridDim;
inline constexpr int warpSize = 32;

namespace qor::cpu::detail {

extern QOR_CPU_API __thread int tls_arch;

QOR_CPU_API void* dynamic_smem() noexcept;

// Block barrier; returns the number of threads that arrived with a non-zero
// predicate.
QOR_CPU_API int block_barrier(int predicate) noexcept;

enum class WarpOp : std::uint8_t {
  kSync,
  kShflIdx,
  kShflUp,
  kShflDown,
  kShflXor,
  kBallot,
  kAny,
  kAll,
};

// One warp-level primitive: waits until every live lane named in `mask` has
// arrived, then returns this lane's result (the shuffled value's bits, or the
// vote).
QOR_CPU_API std::uint64_t warp_op(WarpOp op, unsigned mask, std::uint64_t value,
                                  unsigned value_size, int lane_arg,
                                  int width) noexcept;

// Asynchronous copies of the calling thread (see __pipeline_memcpy_async).
QOR_CPU_API void copy_async(void* dst, const void* src, std::size_t bytes,
                            std::size_t zfill) noexcept;
QOR_CPU_API void pipeline_commit() noexcept;
QOR_CPU_API void pipeline_wait_prior(std::size_t pending_groups) noexcept;

// Reports a kernel programming error with the current block and thread, then
// aborts.
[[noreturn]] QOR_CPU_API void kernel_error(const char* message) noexcept;

// ---------------------------------------------------------------------------
// Launch.
struct KernelLaunch {
  const void* kernel;  // identity, as cudaFuncSetAttribute sees it
  dim3 grid;
  dim3 block;
  std::size_t dynamic_smem_bytes;
  cudaStream_t stream;
  void (*run)(const void* bound);  // runs one thread of the kernel
  const void* bound;               // the kernel and its arguments
};

// Validates like CUDA (recording the error as this OS thread's last error and
// running nothing), then runs the whole grid before returning.
QOR_CPU_API void launch(const KernelLaunch& launch) noexcept;

template <class F>
const void* kernel_key(F* kernel) noexcept {
  static_assert(sizeof(kernel) == sizeof(const void*));
  const void* key;
  std::memcpy(&key, &kernel, sizeof(key));
  return key;
}

template <class... P>
struct BoundKernel {
  void (*kernel)(P...);
  std::tuple<std::decay_t<P>...> args;

  // Every thread gets its own copy of the arguments, as every CUDA thread
  // has its own copy of the kernel's parameters.
  static void run(const void* self) {
    const auto* bound = static_cast<const BoundKernel*>(self);
    std::apply(bound->kernel, bound->args);
  }
};

// Argument passing is copy-initialisation of the parameter, as in a call.
template <class T>
T pass_argument(T value) {
  return value;
}

template <class... P>
class Launch {
 public:
  Launch(void (*kernel)(P...), dim3 grid, dim3 block, std::size_t smem_bytes,
         cudaStream_t stream)
      : kernel_(kernel),
        grid_(grid),
        block_(block),
        smem_bytes_(smem_bytes),
        stream_(stream) {}

  template <class... A>
  void operator()(A&&... args) const {
    static_assert(sizeof...(A) == sizeof...(P),
                  "QOR_LAUNCH: wrong number of kernel arguments");
    const BoundKernel<P...> bound{
        kernel_, {pass_argument<std::decay_t<P>>(std::forward<A>(args))...}};
    launch(KernelLaunch{kernel_key(kernel_), grid_, block_, smem_bytes_,
                        stream_, &BoundKernel<P...>::run, &bound});
  }

 private:
  void (*kernel_)(P...);
  dim3 grid_;
  dim3 block_;
  std::size_t smem_bytes_;
  cudaStream_t stream_;
};

template <class... P>
Launch<P...> make_launch(void (*kernel)(P...), dim3 grid, dim3 block,
                         std::size_t smem_bytes, cudaStream_t stream) {
  return Launch<P...>(kernel, grid, block, smem_bytes, stream);
}

// ---------------------------------------------------------------------------
// Warp shuffles of any trivially copyable value of up to 8 bytes.
// (Bytes are moved through void*: __half2 has a user-provided assignment but
// is a plain pair of 16-bit values.)
template <class T>
T shuffle(WarpOp op, unsigned mask, T var, int lane_arg, int width) noexcept {
  static_assert(sizeof(T) <= 8 && std::is_trivially_destructible_v<T>);
  std::uint64_t bits = 0;
  std::memcpy(&bits, static_cast<const void*>(&var), sizeof(T));
  bits = warp_op(op, mask, bits, sizeof(T), lane_arg, width);
  T result;
  std::memcpy(static_cast<void*>(&result), &bits, sizeof(T));
  return result;
}

template <class T>
std::atomic_ref<T> atomic_at(T* address) noexcept {
  return std::atomic_ref<T>(*address);
}

// Rounds s + e to half precision (round to nearest, ties to even), where s is
// a double and e is smaller than half an ulp of s (for example the error term
// of a TwoSum); e decides the cases where s lies exactly halfway between two
// halves.
inline __half round_to_half(double s, double e) noexcept {
  if (!std::isfinite(s) || s == 0.0) return __double2half(s);
  const double magnitude = std::fabs(s);
  int exponent;
  std::frexp(magnitude, &exponent);  // magnitude in [2^(exponent-1), 2^exponent)
  // The exponent of half's last place at this magnitude (subnormals: 2^-24).
  const int quantum = exponent - 11 > -24 ? exponent - 11 : -24;
  const double scaled = std::ldexp(magnitude, -quantum);  // exact
  double units = std::floor(scaled);
  const double remainder = scaled - units;  // exact
  const double tail = s < 0 ? -e : e;       // towards larger magnitude if > 0
  if (remainder > 0.5 ||
      (remainder == 0.5 &&
       (tail > 0 || (tail == 0 && std::fmod(units, 2.0) != 0.0)))) {
    units += 1.0;
  }
  const double rounded = std::ldexp(units, quantum);
  if (rounded > 65504.0) return __double2half(std::copysign(HUGE_VAL, s));
  return __double2half(std::copysign(rounded, s));  // exact
}

}  // namespace qor::cpu::detail

// cudaFuncSetAttribute for a kernel, as the toolkit declares it for nvcc.
template <class T>
inline cudaError_t cudaFuncSetAttribute(T* entry, cudaFuncAttribute attr, int value) {
  return ::cudaFuncSetAttribute(::qor::cpu::detail::kernel_key(entry), attr, value);
}

// ---------------------------------------------------------------------------
// Synchronisation.
inline void __syncthreads() { ::qor::cpu::detail::block_barrier(0); }
inline int __syncthreads_count(int predicate) {
  return ::qor::cpu::detail::block_barrier(predicate);
}
inline int __syncthreads_and(int predicate) {
  return ::qor::cpu::detail::block_barrier(predicate == 0) == 0;
}
inline int __syncthreads_or(int predicate) {
  return ::qor::cpu::detail::block_barrier(predicate) != 0;
}
inline void __syncwarp(unsigned mask = 0xffffffffu) {
  ::qor::cpu::detail::warp_op(::qor::cpu::detail::WarpOp::kSync, mask, 0, 0, 0,
                              warpSize);
}
inline void __threadfence_block() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
}
inline void __threadfence() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
}
[[noreturn]] inline void __trap() {
  ::qor::cpu::detail::kernel_error("__trap() called");
}

// ---------------------------------------------------------------------------
// Warp votes.
inline unsigned __ballot_sync(unsigned mask, int predicate) {
  return static_cast<unsigned>(::qor::cpu::detail::warp_op(
      ::qor::cpu::detail::WarpOp::kBallot, mask, predicate != 0, 4, 0,
      warpSize));
}
inline int __any_sync(unsigned mask, int predicate) {
  return static_cast<int>(::qor::cpu::detail::warp_op(
      ::qor::cpu::detail::WarpOp::kAny, mask, predicate != 0, 4, 0, warpSize));
}
inline int __all_sync(unsigned mask, int predicate) {
  return static_cast<int>(::qor::cpu::detail::warp_op(
      ::qor::cpu::detail::WarpOp::kAll, mask, predicate != 0, 4, 0, warpSize));
}

// ---------------------------------------------------------------------------
// Warp shuffles, with the toolkit's overload set.
#define QOR_CPU_SHUFFLES(T)                                                   \
  inline T __shfl_sync(unsigned mask, T var, int srcLane,                    \
                       int width = warpSize) {                               \
    return ::qor::cpu::detail::shuffle(::qor::cpu::detail::WarpOp::kShflIdx, \
                                       mask, var, srcLane, width);           \
  }                                                                          \
  inline T __shfl_up_sync(unsigned mask, T var, unsigned delta,              \
                          int width = warpSize) {                            \
    return ::qor::cpu::detail::shuffle(::qor::cpu::detail::WarpOp::kShflUp,  \
                                       mask, var, static_cast<int>(delta),   \
                                       width);                               \
  }                                                                          \
  inline T __shfl_down_sync(unsigned mask, T var, unsigned delta,            \
                            int width = warpSize) {                          \
    return ::qor::cpu::detail::shuffle(                                      \
        ::qor::cpu::detail::WarpOp::kShflDown, mask, var,                    \
        static_cast<int>(delta), width);                                     \
  }                                                                          \
  inline T __shfl_xor_sync(unsigned mask, T var, int laneMask,               \
                           int width = warpSize) {                           \
    return ::qor::cpu::detail::shuffle(::qor::cpu::detail::WarpOp::kShflXor, \
                                       mask, var, laneMask, width);          \
  }
QOR_CPU_SHUFFLES(int)
QOR_CPU_SHUFFLES(unsigned int)
QOR_CPU_SHUFFLES(long)
QOR_CPU_SHUFFLES(unsigned long)
QOR_CPU_SHUFFLES(long long)
QOR_CPU_SHUFFLES(unsigned long long)
QOR_CPU_SHUFFLES(float)
QOR_CPU_SHUFFLES(double)
QOR_CPU_SHUFFLES(__half)
QOR_CPU_SHUFFLES(__half2)
#undef QOR_CPU_SHUFFLES

// ---------------------------------------------------------------------------
// Atomics on global and shared memory. They return the old value, as in
// CUDA, and are real atomics (blocks run in parallel).
//
// In the profiling build (QOR_CPU_PROFILE, see cpu_device/profile.h) each
// atomic is inlined into the kernel and records one atomic access at its call
// site; the accesses that its implementation makes are not counted.
namespace qor::cpu::detail {
extern QOR_CPU_API __thread bool tls_in_atomic;
#if QOR_CPU_PROFILE
// Records the atomic at the caller's return address and keeps the atomic's
// own accesses out of the profile while it lives.
struct AtomicAccess {
  QOR_CPU_API __attribute__((noinline)) AtomicAccess(void* address, std::size_t bytes) noexcept;
  ~AtomicAccess() { tls_in_atomic = false; }
  AtomicAccess(const AtomicAccess&) = delete;
  AtomicAccess& operator=(const AtomicAccess&) = delete;
};
#endif
}  // namespace qor::cpu::detail
#if QOR_CPU_PROFILE
#define QOR_CPU_DEVICE_INLINE inline __attribute__((always_inline))
#define QOR_CPU_ATOMIC_ACCESS(address) \
  const ::qor::cpu::detail::AtomicAccess qor_atomic_access_(address, sizeof(*(address)))
#else
#define QOR_CPU_DEVICE_INLINE inline
#define QOR_CPU_ATOMIC_ACCESS(address) static_cast<void>(0)
#endif

#define QOR_CPU_ATOMIC(name, T, expr)                          \
  QOR_CPU_DEVICE_INLINE T name(T* address, T val) {            \
    QOR_CPU_ATOMIC_ACCESS(address);                            \
    return ::qor::cpu::detail::atomic_at(address).expr;        \
  }
QOR_CPU_ATOMIC(atomicAdd, int, fetch_add(val))
QOR_CPU_ATOMIC(atomicAdd, unsigned int, fetch_add(val))
QOR_CPU_ATOMIC(atomicAdd, unsigned long long, fetch_add(val))
QOR_CPU_ATOMIC(atomicAdd, float, fetch_add(val))
QOR_CPU_ATOMIC(atomicAdd, double, fetch_add(val))
QOR_CPU_ATOMIC(atomicSub, int, fetch_sub(val))
QOR_CPU_ATOMIC(atomicSub, unsigned int, fetch_sub(val))
QOR_CPU_ATOMIC(atomicExch, int, exchange(val))
QOR_CPU_ATOMIC(atomicExch, unsigned int, exchange(val))
QOR_CPU_ATOMIC(atomicExch, unsigned long long, exchange(val))
QOR_CPU_ATOMIC(atomicExch, float, exchange(val))
QOR_CPU_ATOMIC(atomicAnd, int, fetch_and(val))
QOR_CPU_ATOMIC(atomicAnd, unsigned int, fetch_and(val))
QOR_CPU_ATOMIC(atomicAnd, unsigned long long, fetch_and(val))
QOR_CPU_ATOMIC(atomicOr, int, fetch_or(val))
QOR_CPU_ATOMIC(atomicOr, unsigned int, fetch_or(val))
QOR_CPU_ATOMIC(atomicOr, unsigned long long, fetch_or(val))
QOR_CPU_ATOMIC(atomicXor, int, fetch_xor(val))
QOR_CPU_ATOMIC(atomicXor, unsigned int, fetch_xor(val))
QOR_CPU_ATOMIC(atomicXor, unsigned long long, fetch_xor(val))
#undef QOR_CPU_ATOMIC

namespace qor::cpu::detail {
// Read-modify-write through compare-exchange; returns the old value.
template <class T, class F>
T atomic_update(T* address, F update) {
  auto ref = atomic_at(address);
  T old = ref.load();
  while (!ref.compare_exchange_weak(old, update(old))) {
  }
  return old;
}
}  // namespace qor::cpu::detail

#define QOR_CPU_ATOMIC_MINMAX(T)                                             \
  QOR_CPU_DEVICE_INLINE T atomicMin(T* address, T val) {                     \
    QOR_CPU_ATOMIC_ACCESS(address);                                          \
    return ::qor::cpu::detail::atomic_update(                                \
        address, [val](T old) { return val < old ? val : old; });           \
  }                                                                          \
  QOR_CPU_DEVICE_INLINE T atomicMax(T* address, T val) {                     \
    QOR_CPU_ATOMIC_ACCESS(address);                                          \
    return ::qor::cpu::detail::atomic_update(                                \
        address, [val](T old) { return val > old ? val : old; });           \
  }
QOR_CPU_ATOMIC_MINMAX(int)
QOR_CPU_ATOMIC_MINMAX(unsigned int)
QOR_CPU_ATOMIC_MINMAX(long long)
QOR_CPU_ATOMIC_MINMAX(unsigned long long)
#undef QOR_CPU_ATOMIC_MINMAX

QOR_CPU_DEVICE_INLINE __half atomicAdd(__half* address, __half val) {
  QOR_CPU_ATOMIC_ACCESS(address);
  return ::qor::cpu::detail::atomic_update(
      address, [val](__half old) { return __hadd(old, val); });
}
QOR_CPU_DEVICE_INLINE int atomicCAS(int* address, int compare, int val) {
  QOR_CPU_ATOMIC_ACCESS(address);
  ::qor::cpu::detail::atomic_at(address).compare_exchange_strong(compare, val);
  return compare;
}
QOR_CPU_DEVICE_INLINE unsigned int atomicCAS(unsigned int* address, unsigned int compare,
                              unsigned int val) {
  QOR_CPU_ATOMIC_ACCESS(address);
  ::qor::cpu::detail::atomic_at(address).compare_exchange_strong(compare, val);
  return compare;
}
QOR_CPU_DEVICE_INLINE unsigned long long atomicCAS(unsigned long long* address,
                                    unsigned long long compare,
                                    unsigned long long val) {
  QOR_CPU_ATOMIC_ACCESS(address);
  ::qor::cpu::detail::atomic_at(address).compare_exchange_strong(compare, val);
  return compare;
}
QOR_CPU_DEVICE_INLINE unsigned short atomicCAS(unsigned short* address, unsigned short compare,
                                unsigned short val) {
  QOR_CPU_ATOMIC_ACCESS(address);
  ::qor::cpu::detail::atomic_at(address).compare_exchange_strong(compare, val);
  return compare;
}
QOR_CPU_DEVICE_INLINE unsigned int atomicInc(unsigned int* address, unsigned int val) {
  QOR_CPU_ATOMIC_ACCESS(address);
  return ::qor::cpu::detail::atomic_update(
      address, [val](unsigned old) { return old >= val ? 0u : old + 1u; });
}

// ---------------------------------------------------------------------------
// Asynchronous global-to-shared copies (cuda_pipeline_primitives.h), as the
// hardware runs them: a copy is pending in its thread's current batch, which
// __pipeline_commit closes into a group; __pipeline_wait_prior(n) completes
// every committed group but the n most recent. A barrier alone completes
// nothing. Until a copy lands its destination holds the poison pattern (0xff
// bytes); in seeded schedules it lands at a random moment before its wait. A
// thread that ends with a copy pending is a kernel error.
QOR_CPU_DEVICE_INLINE void __pipeline_memcpy_async(void* __restrict__ dst_shared,
                                    const void* __restrict__ src_global,
                                    std::size_t size_and_align,
                                    std::size_t zfill = 0) {
  if (size_and_align != 4 && size_and_align != 8 && size_and_align != 16) {
    ::qor::cpu::detail::kernel_error(
        "__pipeline_memcpy_async: size_and_align must be 4, 8 or 16");
  }
  if (zfill > size_and_align) {
    ::qor::cpu::detail::kernel_error(
        "__pipeline_memcpy_async: zfill exceeds size_and_align");
  }
  if (reinterpret_cast<std::uintptr_t>(dst_shared) % size_and_align != 0 ||
      reinterpret_cast<std::uintptr_t>(src_global) % size_and_align != 0) {
    ::qor::cpu::detail::kernel_error(
        "__pipeline_memcpy_async: pointers must be aligned to size_and_align");
  }
  ::qor::cpu::detail::copy_async(dst_shared, src_global, size_and_align - zfill, zfill);
}
inline void __pipeline_commit() { ::qor::cpu::detail::pipeline_commit(); }
inline void __pipeline_wait_prior(std::size_t prior) {
  ::qor::cpu::detail::pipeline_wait_prior(prior);
}

// ---------------------------------------------------------------------------
// Cache-hinted loads and stores.
template <class T>
T __ldg(const T* ptr) {
  return *ptr;
}
template <class T>
T __ldcg(const T* ptr) {
  return *ptr;
}
template <class T>
T __ldcs(const T* ptr) {
  return *ptr;
}
template <class T>
void __stcg(T* ptr, T value) {
  *ptr = value;
}
template <class T>
void __stcs(T* ptr, T value) {
  *ptr = value;
}

// ---------------------------------------------------------------------------
// min and max with the device overload set (the toolkit declares them for
// device code only).
#define QOR_CPU_MINMAX(R, A, B)                                      \
  inline R min(A a, B b) { return static_cast<R>(a) < static_cast<R>(b) \
                                      ? static_cast<R>(a)             \
                                      : static_cast<R>(b); }          \
  inline R max(A a, B b) { return static_cast<R>(a) > static_cast<R>(b) \
                                      ? static_cast<R>(a)             \
                                      : static_cast<R>(b); }
QOR_CPU_MINMAX(int, int, int)
QOR_CPU_MINMAX(unsigned int, unsigned int, unsigned int)
QOR_CPU_MINMAX(unsigned int, int, unsigned int)
QOR_CPU_MINMAX(unsigned int, unsigned int, int)
QOR_CPU_MINMAX(long, long, long)
QOR_CPU_MINMAX(unsigned long, unsigned long, unsigned long)
QOR_CPU_MINMAX(unsigned long, long, unsigned long)
QOR_CPU_MINMAX(unsigned long, unsigned long, long)
QOR_CPU_MINMAX(long long, long long, long long)
QOR_CPU_MINMAX(unsigned long long, unsigned long long, unsigned long long)
QOR_CPU_MINMAX(unsigned long long, long long, unsigned long long)
QOR_CPU_MINMAX(unsigned long long, unsigned long long, long long)
#undef QOR_CPU_MINMAX
inline float min(float a, float b) { return std::fmin(a, b); }
inline float max(float a, float b) { return std::fmax(a, b); }
inline double min(double a, double b) { return std::fmin(a, b); }
inline double max(double a, double b) { return std::fmax(a, b); }
inline double min(float a, double b) { return std::fmin(a, b); }
inline double max(float a, double b) { return std::fmax(a, b); }
inline double min(double a, float b) { return std::fmin(a, b); }
inline double max(double a, float b) { return std::fmax(a, b); }

// ---------------------------------------------------------------------------
// Exact device intrinsics.
inline float __fadd_rn(float a, float b) { return a + b; }
inline float __fmul_rn(float a, float b) { return a * b; }
inline float __fmaf_rn(float a, float b, float c) { return std::fma(a, b, c); }
inline double __dadd_rn(double a, double b) { return a + b; }
inline double __dmul_rn(double a, double b) { return a * b; }
inline double __fma_rn(double a, double b, double c) {
  return std::fma(a, b, c);
}
inline float __saturatef(float x) {
  return x >= 1.0f ? 1.0f : (x > 0.0f ? x : 0.0f);  // NaN gives 0
}
inline int __float_as_int(float x) { return std::bit_cast<int>(x); }
inline unsigned int __float_as_uint(float x) { return std::bit_cast<unsigned int>(x); }
inline float __int_as_float(int x) { return std::bit_cast<float>(x); }
inline float __uint_as_float(unsigned int x) { return std::bit_cast<float>(x); }
inline long long __double_as_longlong(double x) { return std::bit_cast<long long>(x); }
inline double __longlong_as_double(long long x) { return std::bit_cast<double>(x); }
inline int __popc(unsigned int x) { return __builtin_popcount(x); }
inline int __popcll(unsigned long long x) { return __builtin_popcountll(x); }
inline int __clz(int x) {
  return x == 0 ? 32 : __builtin_clz(static_cast<unsigned>(x));
}
inline int __clzll(long long x) {
  return x == 0 ? 64 : __builtin_clzll(static_cast<unsigned long long>(x));
}
inline int __ffs(int x) { return __builtin_ffs(x); }
inline int __ffsll(long long x) { return __builtin_ffsll(x); }
inline unsigned int __brev(unsigned int x) {
  x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
  x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
  x = ((x >> 4) & 0x0f0f0f0fu) | ((x & 0x0f0f0f0fu) << 4);
  return __builtin_bswap32(x);
}

// ---------------------------------------------------------------------------
// Half precision. The toolkit gives host versions of the conversions, the
// comparisons and __hadd/__hsub/__hmul/__hdiv (computed in float and rounded
// once, which is correctly rounded since float has more than 2 * 11 + 2
// bits), but no host fused multiply-add.
//
// __hfma: a * b is exact in double; TwoSum gives s + e == a * b + c exactly,
// and e settles the one case where rounding s alone could go wrong, s lying
// exactly halfway between two halves.
inline __half __hfma(const __half a, const __half b, const __half c) {
  const double p =
      static_cast<double>(__half2float(a)) * static_cast<double>(__half2float(b));
  const double q = static_cast<double>(__half2float(c));
  const double s = p + q;
  const double q_part = s - p;
  const double e = (p - (s - q_part)) + (q - q_part);
  return ::qor::cpu::detail::round_to_half(s, e);
}
inline __half2 __hfma2(const __half2 a, const __half2 b, const __half2 c) {
  return __halves2half2(__hfma(__low2half(a), __low2half(b), __low2half(c)),
                        __hfma(__high2half(a), __high2half(b), __high2half(c)));
}
