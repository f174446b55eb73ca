// How a processor's kernels are chosen, for every file that has them: each
// kernel is written per tier, and the best tier this processor runs is
// picked once, at load, into a function pointer, so no call tests it again.
#pragma once

namespace qv::cpu {

enum class Tier { base, avx2, avx512 };

// Callable from other files' load-time picks, which may run before the
// runtime library has read the processor's features itself.
inline Tier tier() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return Tier::avx512;
  if (__builtin_cpu_supports("avx2")) return Tier::avx2;
#endif
  return Tier::base;
}

// The kernel of the best tier this processor runs among those given.
template <class F>
F pick(F avx2, F base) noexcept {
  return tier() >= Tier::avx2 ? avx2 : base;
}
template <class F>
F pick(F avx512, F avx2, F base) noexcept {
  const Tier t = tier();
  return t == Tier::avx512 ? avx512 : t == Tier::avx2 ? avx2 : base;
}

}  // namespace qv::cpu

#if defined(__x86_64__) || defined(__i386__)
#define QV_HAS_AVX2_KERNELS 1
// A kernel's tier: the instructions it may use.
#define QV_AVX2 __attribute__((target("avx2")))
#define QV_AVX512 __attribute__((target("avx512f")))
#endif
