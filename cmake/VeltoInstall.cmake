# cmake --install: what a UI developer needs, laid out so that everything finds everything.
#
#   bin/      velto (windows: also the DLLs, TidewellSvc.exe)
#   lib/      libVeltoStore.so, the emulation and the suite's stand-ins, and TidewellSvc beside
#             them: the library starts the service from its own folder
#   include/velto/...          the public headers (include the VeltoStore headers as
#                              "store/store_mgr.h" with include/velto on the path)
#   lib/cmake/VeltoStore/      find_package(VeltoStore) -> VeltoStore::VeltoStore
#   lib/pkgconfig/VeltoStore.pc
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VELTO_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/velto)
if(WIN32)
  set(VELTO_INSTALL_RUNTIMEDIR ${CMAKE_INSTALL_BINDIR})
  set(VELTO_SERVICE_DIR ${CMAKE_INSTALL_BINDIR})
else()
  set(VELTO_INSTALL_RUNTIMEDIR ${CMAKE_INSTALL_LIBDIR})
  set(VELTO_SERVICE_DIR ${CMAKE_INSTALL_LIBDIR})
  # Installed programs and libraries find the libraries beside them or in ../lib.
  set_target_properties(velto PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  set_target_properties(TidewellSvc VeltoStore log DataReport PROPERTIES INSTALL_RPATH "$ORIGIN")
  if(TARGET velto_platform)
    get_target_property(VELTO_PLATFORM_TYPE velto_platform TYPE)
    if(VELTO_PLATFORM_TYPE STREQUAL "SHARED_LIBRARY")
      set_target_properties(velto_platform PROPERTIES INSTALL_RPATH "$ORIGIN")
      install(TARGETS velto_platform EXPORT VeltoStoreTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
    else()
      install(TARGETS velto_platform EXPORT VeltoStoreTargets)
    endif()
  endif()
endif()
if(WIN32)
  install(TARGETS velto_platform EXPORT VeltoStoreTargets)
endif()

# The include folder of the installed headers, for whoever links the library.
target_include_directories(VeltoStore INTERFACE $<INSTALL_INTERFACE:${VELTO_INSTALL_INCLUDEDIR}>)
install(TARGETS VeltoStore log DataReport EXPORT VeltoStoreTargets
        RUNTIME DESTINATION ${VELTO_INSTALL_RUNTIMEDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS TidewellSvc RUNTIME DESTINATION ${VELTO_SERVICE_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/suite/kernel_service/LeakRepairCatalogue.xml DESTINATION ${VELTO_SERVICE_DIR})
install(TARGETS velto RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The headers a host compiles against, and nothing more.
set(VELTO_PUBLIC_HEADERS
    common/export.h common/lock.h common/text.h ipc/cmsg.h settings/vt_config.h store/plugin_config.h
    store/store_mgr.h store/listen_data.h platform/win32.h suite/log/log.h suite/report/data_report.h)
if(WIN32)
  list(APPEND VELTO_PUBLIC_HEADERS platform/windows/win32_api.h)
else()
  list(APPEND VELTO_PUBLIC_HEADERS platform/posix/win32_api.h)
endif()
foreach(header ${VELTO_PUBLIC_HEADERS})
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${CMAKE_SOURCE_DIR}/${header} DESTINATION ${VELTO_INSTALL_INCLUDEDIR}/${folder})
endforeach()

install(EXPORT VeltoStoreTargets NAMESPACE VeltoStore:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/VeltoStore)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/VeltoStoreConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/VeltoStoreConfig.cmake
                              INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/VeltoStore)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/VeltoStoreConfigVersion.cmake VERSION 3.7.0
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/VeltoStoreConfig.cmake ${CMAKE_BINARY_DIR}/VeltoStoreConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/VeltoStore)

if(WIN32)
  set(VELTO_PC_LIBS "-lVeltoStore -llog -lDataReport")
else()
  set(VELTO_PC_LIBS "-lVeltoStore -llog -lDataReport -lvelto_platform -Wl,-rpath,\${libdir}")
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/VeltoStore.pc.in ${CMAKE_BINARY_DIR}/VeltoStore.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/VeltoStore.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
