quorvel_add_gtest(config_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/configuration_test.cpp LIBS quorvel_server)
# The tests load every shipped example configuration.
target_compile_definitions(config_test PRIVATE QUORVEL_EXAMPLES_DIR="${PROJECT_SOURCE_DIR}/examples")
