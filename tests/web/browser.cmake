# The page: its files as the plugin serves them, and the page in headless
# Chromium against the real core with Web.so and the stand-in camera.
dvr_test(web_page_tests SOURCES page_files_test.cpp LIBS dvr_web_page)
target_compile_definitions(web_page_tests PRIVATE
  DVR_PAGE_DIR="${PROJECT_SOURCE_DIR}/web/page")

# Chromium and the stand-in camera are native only; the script skips (77)
# where Chromium, python3-websocket, the camera or Web.so is missing.
if(CMAKE_SIZEOF_VOID_P EQUAL 8 AND NOT "e2e" IN_LIST DVR_SKIPPED_TEST_LABELS)
  if(TARGET test-camera)
    set(dvr_page_camera $<TARGET_FILE:test-camera>)
  else()
    set(dvr_page_camera ${DVR_TEST_CAMERA})
  endif()
  add_test(NAME WebPageBrowserTest
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/browser/page_test.py
            --core $<TARGET_FILE:dvrcore>
            --plugins ${CMAKE_BINARY_DIR}/sample-plugins
            --camera ${dvr_page_camera}
            --artefacts ${CMAKE_CURRENT_BINARY_DIR}/browser-artefacts)
  set_tests_properties(WebPageBrowserTest PROPERTIES
    LABELS "e2e;browser" SKIP_RETURN_CODE 77 TIMEOUT 400)
endif()
