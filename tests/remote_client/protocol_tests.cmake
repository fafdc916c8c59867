# Tests of the remote protocol layer (byte array, reports, messages, tables), which need no
# socket, and of the client's TCP transport, which links the transport on top of it.
add_executable(remote_protocol_tests
  bytearray_errors_test.cpp
  msg_test.cpp
  code_tables_test.cpp)
target_link_libraries(remote_protocol_tests PRIVATE remote_protocol test_support GTest::gtest_main)
# GCC 12 warns falsely inside std::regex when built with the sanitizers.
target_compile_options(remote_protocol_tests PRIVATE -Wno-maybe-uninitialized)
gtest_discover_tests(remote_protocol_tests PROPERTIES LABELS unit)

add_executable(remote_transport_tests transport_test.cpp)
target_link_libraries(remote_transport_tests PRIVATE remote_transport test_support GTest::gtest_main)
target_compile_options(remote_transport_tests PRIVATE -Wno-maybe-uninitialized)
discover_threads_tests(remote_transport_tests unit)
