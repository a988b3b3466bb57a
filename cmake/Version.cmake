# The project's version as a generated header, so that the renderer's --version
# and the About window show the number given to project() and nothing else.
#
#   target_link_libraries(<target> PRIVATE vorblin_version)
#   #include "vorblin_version.h"      // VORBLIN_VERSION, e.g. "1.0.0"
#
# Must be included after project() and before the targets that use it.
configure_file(${CMAKE_CURRENT_LIST_DIR}/vorblin_version.h.in
               ${PROJECT_BINARY_DIR}/generated/vorblin_version.h @ONLY)
add_library(vorblin_version INTERFACE)
target_include_directories(vorblin_version INTERFACE ${PROJECT_BINARY_DIR}/generated)
