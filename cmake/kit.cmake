# What `cmake --install <build> --prefix P` puts in place:
#   P/bin                    dvrcore, vigild and the users' tools
#   P/lib/dvrcore/plugins    the sample plugins LogPI.so, Camera.so, Recorder.so
#   P/include/dvrcore        plugin_abi.h beside event_records.h,
#                            video_payload.h and camera_status.h: one -I
#                            serves
#   P/share/doc/dvrcore      LICENSE, and media-plugins.md: the media
#                            plugins' GPL
#   P/lib/cmake/dvrkit       find_package(dvrkit): dvrkit::plugin and
#                            dvrkit_add_plugin()
#   P/lib/pkgconfig/dvrkit.pc
# Components: "core" (dvrcore, vigild, plugin-inspect, recording-list and the
# sample plugins) and "kit" (what a plugin is built and checked with: the
# headers, the CMake and pkg-config files, and plugin-inspect). The test
# plugins, tests and benchmarks are never installed.
include(CMakePackageConfigHelpers)

# The kit carries the version of the core it was built with.
set(DVR_KIT_VERSION ${PROJECT_VERSION})

# Relative to the prefix; fixed, so that every kit has the same layout.
set(DVR_KIT_INCLUDE_DIR include/dvrcore)
set(DVR_KIT_PLUGIN_DIR lib/dvrcore/plugins)
set(DVR_KIT_CMAKE_DIR lib/cmake/dvrkit)
set(DVR_KIT_PKGCONFIG_DIR lib/pkgconfig)

install(TARGETS dvrcore vigild RUNTIME DESTINATION bin COMPONENT core)
if(TARGET recording-list)
  install(TARGETS recording-list RUNTIME DESTINATION bin COMPONENT core)
endif()
# A plugin author who installs the kit alone checks a plugin with it, so it
# is in both components (the full install puts it in place once).
if(TARGET plugin-inspect)
  install(TARGETS plugin-inspect RUNTIME DESTINATION bin COMPONENT core)
  install(TARGETS plugin-inspect RUNTIME DESTINATION bin COMPONENT kit)
endif()
install(TARGETS LogPI Camera Recorder NetCamera
        LIBRARY DESTINATION ${DVR_KIT_PLUGIN_DIR} COMPONENT core)

# plugin_abi.h includes "event_records.h" by bare name, which the compiler
# finds beside it here, and through the abi layer's folders in the tree.
install(FILES ${PROJECT_SOURCE_DIR}/pluginhost/plugin_abi.h
              ${PROJECT_SOURCE_DIR}/events/event_records.h
              ${PROJECT_SOURCE_DIR}/media/video_payload.h
              ${PROJECT_SOURCE_DIR}/media/camera_status.h
        DESTINATION ${DVR_KIT_INCLUDE_DIR} COMPONENT kit)
# The licences travel with both: the media plugins link FFmpeg, so they are
# under the GPL, and the kit must say so to whoever ships them.
foreach(component core kit)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
          DESTINATION share/doc/dvrcore COMPONENT ${component})
  install(FILES ${PROJECT_SOURCE_DIR}/media/README.md
          DESTINATION share/doc/dvrcore RENAME media-plugins.md
          COMPONENT ${component})
endforeach()

set(DVR_KIT_STAGE ${CMAKE_BINARY_DIR}/kit)
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/dvrkitConfig.cmake.in
  ${DVR_KIT_STAGE}/dvrkitConfig.cmake
  INSTALL_DESTINATION ${DVR_KIT_CMAKE_DIR}
  PATH_VARS DVR_KIT_INCLUDE_DIR DVR_KIT_PLUGIN_DIR)
# Not ARCH_INDEPENDENT on purpose: the records follow the word size, so a
# plugin built for the other one is refused at find_package.
write_basic_package_version_file(
  ${DVR_KIT_STAGE}/dvrkitConfigVersion.cmake
  VERSION ${DVR_KIT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${DVR_KIT_STAGE}/dvrkitConfig.cmake
              ${DVR_KIT_STAGE}/dvrkitConfigVersion.cmake
        DESTINATION ${DVR_KIT_CMAKE_DIR} COMPONENT kit)

# The pkg-config file names the prefix given at install time, so it is
# written then, straight into its place: installs of one build into several
# prefixes may run at once.
install(CODE "set(DVR_KIT_PC_TEMPLATE \"${CMAKE_CURRENT_LIST_DIR}/dvrkit.pc.in\")
set(DVR_KIT_VERSION \"${DVR_KIT_VERSION}\")
set(DVR_KIT_PC_DIR \"${DVR_KIT_PKGCONFIG_DIR}\")
set(DVR_KIT_PC_PLUGIN_DIR \"${DVR_KIT_PLUGIN_DIR}\")"
        COMPONENT kit)
install(CODE [[
  set(DVR_KIT_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(pcFile "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${DVR_KIT_PC_DIR}/dvrkit.pc")
  message(STATUS "Installing: ${pcFile}")
  configure_file("${DVR_KIT_PC_TEMPLATE}" "${pcFile}" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${pcFile}")
]] COMPONENT kit)
