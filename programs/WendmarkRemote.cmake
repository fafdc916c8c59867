# WendmarkRemote: the core with the Remote driver, linked with the Remote queue client.
if(TARGET core AND TARGET remote_driver AND TARGET remote_client)
  add_executable(WendmarkRemote ${CMAKE_CURRENT_LIST_DIR}/WendmarkRemote.cpp)
  target_link_libraries(WendmarkRemote PRIVATE core remote_driver remote_names remote_client)
endif()
