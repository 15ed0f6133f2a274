# Everything comes from Debian's packages (scripts/install-deps.sh).
find_package(Boost 1.74 REQUIRED)
find_package(jsoncpp CONFIG REQUIRED)
if(VARNOK_TESTS)
  find_package(GTest CONFIG REQUIRED)
endif()
