# Configuration records: devices, account, server token and the configuration itself.
target_sources(quorvel_server PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/device.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/account.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/server_token.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/configuration.cpp)
