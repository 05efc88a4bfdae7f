# cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DCXX=... -P install_test.cmake
file(REMOVE_RECURSE ${WORK_DIR})
set(PREFIX ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "failed (${code}): ${ARGN}\n${out}\n${err}")
  endif()
  set(LAST_OUTPUT "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
# Only what a host needs: the library's headers, not the library's inside.
foreach(expected include/velto/store/store_mgr.h include/velto/store/listen_data.h
                 lib/cmake/VeltoStore/VeltoStoreConfig.cmake lib/pkgconfig/VeltoStore.pc bin/velto lib/TidewellSvc)
  if(NOT EXISTS ${PREFIX}/${expected})
    message(FATAL_ERROR "not installed: ${expected}")
  endif()
endforeach()
foreach(unexpected include/velto/ipc/client_channel.h include/velto/store/kernel_gate.h)
  if(EXISTS ${PREFIX}/${unexpected})
    message(FATAL_ERROR "installed although no host needs it: ${unexpected}")
  endif()
endforeach()

run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/minimal_ui -B ${WORK_DIR}/example -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_BUILD_TYPE=RelWithDebInfo
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/example)
# The example must not reach into the source tree.
file(READ ${WORK_DIR}/example/compile_commands.json commands)
if(commands MATCHES "${SOURCE_DIR}/(store|ipc|common|platform)")
  message(FATAL_ERROR "the example was compiled against the source tree")
endif()
run(${WORK_DIR}/example/minimal_ui)
message(STATUS "${LAST_OUTPUT}")
if(NOT LAST_OUTPUT MATCHES "answered: 1, pushed messages heard: 1")
  message(FATAL_ERROR "unexpected output: ${LAST_OUTPUT}")
endif()

# pkg-config describes the same library.
find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  set(ENV{PKG_CONFIG_PATH} ${PREFIX}/lib/pkgconfig)
  run(${PKG_CONFIG} --cflags --libs VeltoStore)
  if(NOT LAST_OUTPUT MATCHES "-I${PREFIX}/lib/pkgconfig/../../include/velto" OR NOT LAST_OUTPUT MATCHES "-lVeltoStore")
    message(FATAL_ERROR "pkg-config gives: ${LAST_OUTPUT}")
  endif()
endif()
