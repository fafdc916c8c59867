# wendmark-queues: the administration program of the local queue manager.
if(TARGET qmgr_admin)
  add_executable(wendmark-queues ${CMAKE_CURRENT_LIST_DIR}/wendmark-queues.cpp)
  target_link_libraries(wendmark-queues PRIVATE qmgr_admin)
endif()
