# The HTTP server's own units: web.xml, passwords and sessions, and the
# server on a real socket with handlers of the tests' own.
dvr_test(web_server_unit_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_settings_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/server_credentials_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/server_http_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/http_test_client.cpp
  LIBS dvr_web_server)
# Web.so in the real core, driven over real sockets: who may see what, and
# clients that try to hold the server.
dvr_test(web_server_e2e_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_e2e_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/http_test_client.cpp
  LIBS dvr_test_process dvr_web_server
  LABELS e2e)
add_dependencies(web_server_e2e_tests Web FileCamera)
