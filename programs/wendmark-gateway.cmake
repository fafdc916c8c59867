# wendmark-gateway: the remote queue server, over the local store through the MSMQ-style runtime.
if(TARGET gateway)
  add_executable(wendmark-gateway ${CMAKE_CURRENT_LIST_DIR}/wendmark-gateway.cpp)
  target_link_libraries(wendmark-gateway PRIVATE gateway)
endif()
