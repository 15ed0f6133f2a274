# Everything comes from Debian's packages (scripts/install-deps.sh).
find_package(Boost 1.74 REQUIRED)
find_package(jsoncpp CONFIG REQUIRED)
if(VARNOK_TESTS)
  find_package(GTest CONFIG REQUIRED)
endif()

# 64-bit atomics (the host's manual test clock) are calls into libatomic on
# 32-bit MIPS, instructions on x86-64; the host links it only where needed.
include(CheckCXXSourceCompiles)
check_cxx_source_compiles("
#include <atomic>
#include <cstdint>
std::atomic<std::int64_t> ticks{0};
int main() { return static_cast<int>(ticks.fetch_add(1) + ticks.load()); }"
  VARNOK_ATOMIC64_BUILTIN)

# Compiler caching where ccache is installed: a rebuild of an unchanged file
# (another preset, a fresh clone, a file moved back) costs a lookup.
find_program(VARNOK_CCACHE ccache)
if(VARNOK_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${VARNOK_CCACHE})
endif()
