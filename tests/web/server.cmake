# The HTTP server's own units: web.xml, passwords and sessions.
dvr_test(web_server_unit_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_settings_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/server_credentials_test.cpp
  LIBS dvr_web_server)
