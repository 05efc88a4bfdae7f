# The client end: the background pipe worker, the client agent and the public channel calls.
add_library(velto_ipc_client STATIC
  ${CMAKE_CURRENT_LIST_DIR}/client_agent.cc
  ${CMAKE_CURRENT_LIST_DIR}/client_background.cc
  ${CMAKE_CURRENT_LIST_DIR}/client_channel.cc)
target_link_libraries(velto_ipc_client PUBLIC velto_ipc_core)
