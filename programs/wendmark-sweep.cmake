# wendmark-sweep: sender and receiver pairs of the three programs over sizes, threads and
# transaction types, with CSV, JSON and PNG plots.
if(TARGET sweep)
  add_executable(wendmark-sweep ${CMAKE_CURRENT_LIST_DIR}/wendmark-sweep.cpp)
  target_link_libraries(wendmark-sweep PRIVATE sweep)
endif()
