# Install layout and package. A host looks for plug-ins in lib/smd/plugins;
# libsmdhost.so goes beside the host programs that link it. The package
# (cpack, tar.gz) is named after the target, e.g. varnok-1.0.0-Linux-mipsel.
install(TARGETS varnok LIBRARY DESTINATION lib/smd/plugins)
install(TARGETS smdhost LIBRARY DESTINATION lib)

set(CPACK_PACKAGE_NAME varnok)
set(CPACK_PACKAGE_VENDOR "varnok plug-in team")
set(CPACK_SYSTEM_NAME ${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR})
set(CPACK_GENERATOR TGZ)
set(CPACK_STRIP_FILES ON)
include(CPack)
