#pragma once
// What the processor offers beyond the baseline the program is built for,
// asked once at run time, so that code compiled for a wider instruction set
// is entered only where it runs.

namespace vorblin {

#if defined(__GNUC__) && defined(__x86_64__)
inline bool processorHasAvx2() {
  static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  return has;
}
// AVX2 and the fused multiply-add that comes with it on every processor
// that has both (the transform's widest lanes use the two together).
inline bool processorHasAvx2Fma() {
  static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
  return has;
}
#endif

}  // namespace vorblin
