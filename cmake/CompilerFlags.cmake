# Flags that keep the arithmetic exactly as written: every float and double
# operation is rounded where the source says, never fused or reassociated.
add_compile_options(-ffp-contract=off -fno-fast-math)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-Wall -Wextra -Wpedantic)
endif()
foreach(flag IN ITEMS -ffast-math -Ofast -march=native)
  if(CMAKE_CXX_FLAGS MATCHES "${flag}")
    message(FATAL_ERROR "${flag} changes the results of the analysis; remove it from CMAKE_CXX_FLAGS")
  endif()
endforeach()

if(VORBLIN_SANITIZE)
  string(REPLACE ";" "," _san "${VORBLIN_SANITIZE}")
  add_compile_options(-fsanitize=${_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_san})
  # -O1, after the build type's -O2: the level the sanitizers' manuals
  # recommend, and about half the compile time of -O2 with sanitizers on
  # (35 s against 17 s for the main window's source). The arithmetic gives
  # the same bits at any level (-ffp-contract=off, no fast math).
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-O1>)
  # Line tables only (-g1, after the build type's -g): the sanitizers' reports
  # name every frame's file and line as before, and the compile and the link
  # are faster without the types' and variables' descriptions.
  add_compile_options($<$<CONFIG:RelWithDebInfo>:-g1>)
endif()

# The arithmetic needs IEEE 754 float and double evaluated in their own
# precision and 64-bit integers; no particular long double. Say so at
# configure time rather than with a wrong picture later.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_QUIET ON)
check_cxx_source_compiles([=[
#include <cfloat>
#include <cstdint>
#include <limits>
static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559, "");
static_assert(FLT_EVAL_METHOD == 0, "");
static_assert(sizeof(std::uint64_t) == 8, "");
int main() { return 0; }
]=] VORBLIN_ARITHMETIC_SUPPORTED)
unset(CMAKE_REQUIRED_QUIET)
if(NOT VORBLIN_ARITHMETIC_SUPPORTED)
  message(FATAL_ERROR
    "This compiler cannot give Vorblin's exact results: it needs IEEE 754 float and double, "
    "evaluated in their own precision (FLT_EVAL_METHOD 0; on 32-bit x86 add -msse2 -mfpmath=sse), "
    "and 64-bit integers.")
endif()

# vorblin_pch_flags(target): for a target that uses a precompiled header.
# -Winvalid-pch says when GCC cannot use it (and parses the headers instead);
# with -fpch-preprocess ccache can cache the compilations that use it
# (ccache also needs sloppiness pch_defines,time_macros: scripts/lib/build.sh).
function(vorblin_pch_flags target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Winvalid-pch -fpch-preprocess)
  endif()
endfunction()
