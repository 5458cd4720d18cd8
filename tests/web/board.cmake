# The tests read the JSON back with the library the board writes it with.
find_package(nlohmann_json 3 REQUIRED)
# The board: cameras from their records and frames, and the metrics text
# read back by the Prometheus client's parser.
dvr_test(web_board_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/board_camera_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/board_metrics_test.cpp
  LIBS dvr_web_board nlohmann_json::nlohmann_json)
# The plugin status table on the report of the real core.
dvr_test(web_board_status_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/board_status_test.cpp
  LIBS dvr_test_process dvr_web_board nlohmann_json::nlohmann_json
  LABELS e2e)
