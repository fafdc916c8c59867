# WendmarkNative: the core with the native driver, linked with the MSMQ-style runtime.
if(TARGET core AND TARGET native_driver AND TARGET msmq)
  add_executable(WendmarkNative ${CMAKE_CURRENT_LIST_DIR}/WendmarkNative.cpp)
  target_link_libraries(WendmarkNative PRIVATE core native_driver native_names msmq)
endif()
