# WendmarkMqi: the core with the MQI driver, linked with the MQI library.
if(TARGET core AND TARGET mqi_driver AND TARGET mqi)
  add_executable(WendmarkMqi ${CMAKE_CURRENT_LIST_DIR}/WendmarkMqi.cpp)
  target_link_libraries(WendmarkMqi PRIVATE core mqi_driver mqi_names mqi)
endif()
