# Flags that keep the arithmetic exactly as written: every float and long double
# operation is rounded where the source says, never fused or reassociated.
add_compile_options(-ffp-contract=off -fno-fast-math)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-Wall -Wextra -Wpedantic)
  # x87 extended arithmetic is only exact with the SSE/x87 split GCC uses by
  # default on x86-64; -ffloat-store is not needed because every narrowing
  # to float is an explicit store.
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
endif()
