# Install layout and package. A host looks for plug-ins in lib/smd/plugins;
# libsmdhost.so goes beside the host programs that link it. The package
# (cpack, tar.gz) is named after the target, e.g. varnok-1.0.0-Linux-mipsel.
# The host, where it is built, goes in bin/ and finds
# libsmdhost.so through its RUNPATH; jsoncpp, SQLite and libmosquitto are
# the board's own.
install(TARGETS varnok LIBRARY DESTINATION lib/smd/plugins)
install(TARGETS smdhost_runtime LIBRARY DESTINATION lib)
if(TARGET smd-host)
  set_target_properties(smd-host PROPERTIES INSTALL_RPATH "$ORIGIN/../lib")
  install(TARGETS smd-host RUNTIME DESTINATION bin)
endif()

set(CPACK_PACKAGE_NAME varnok)
set(CPACK_PACKAGE_VENDOR "varnok plug-in team")
set(CPACK_SYSTEM_NAME ${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR})
set(CPACK_GENERATOR TGZ)
set(CPACK_STRIP_FILES ON)
include(CPack)
