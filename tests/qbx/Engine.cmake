# Engine tests, and the peer program that runs an engine in a process of its
# own for the tests that need two processes.
find_package(Threads REQUIRED)

set(QBX_ENGINE_TESTS_DIR ${CMAKE_CURRENT_LIST_DIR})

add_executable(qbx_test_peer ${QBX_ENGINE_TESTS_DIR}/QBXTestPeer.cpp)
target_link_libraries(qbx_test_peer PRIVATE qbx)
target_include_directories(qbx_test_peer PRIVATE $<TARGET_PROPERTY:qbx_test_support,INTERFACE_INCLUDE_DIRECTORIES>)

qbx_add_test(qbx_server_engine_tests
    SOURCES ${QBX_ENGINE_TESTS_DIR}/ServerEngineTest.cpp
    LIBS qbx LABELS engine)
qbx_add_test(qbx_client_engine_tests
    SOURCES ${QBX_ENGINE_TESTS_DIR}/ClientEngineTest.cpp
    LIBS qbx LABELS engine)
qbx_add_test(qbx_engine_fault_tests
    SOURCES ${QBX_ENGINE_TESTS_DIR}/EngineFaultTest.cpp
    LIBS qbx Threads::Threads LABELS engine)
qbx_add_test(qbx_engine_process_tests
    SOURCES ${QBX_ENGINE_TESTS_DIR}/EngineProcessTest.cpp
    LIBS qbx LABELS engine)
target_compile_definitions(qbx_engine_process_tests
    PRIVATE QBX_TEST_PEER_PATH="$<TARGET_FILE:qbx_test_peer>")
add_dependencies(qbx_engine_process_tests qbx_test_peer)
