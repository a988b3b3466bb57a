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
#endif

}  // namespace vorblin
