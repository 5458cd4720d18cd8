# The recordings folder over HTTP: byte ranges as a table, and listing and
# serving on a real folder with real MP4 files, links and FIFOs.
find_package(nlohmann_json 3 REQUIRED)
dvr_test(web_files_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/files_range_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/files_folder_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/files_codec_test.cpp
  LIBS dvr_web_files nlohmann_json::nlohmann_json)
