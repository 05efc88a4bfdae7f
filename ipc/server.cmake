# The serving end: the pipe worker (ServerBackground2), the agent (ServerAgent2), the server
# channel calls and the handler-side helpers.
add_library(velto_ipc_server STATIC
  ${CMAKE_CURRENT_LIST_DIR}/server_background.cc
  ${CMAKE_CURRENT_LIST_DIR}/server_agent.cc
  ${CMAKE_CURRENT_LIST_DIR}/server_response.cc
  ${CMAKE_CURRENT_LIST_DIR}/server_channel.cc)
target_link_libraries(velto_ipc_server PUBLIC velto_ipc_core)
