# The live view's hub against real libavformat, fed frames of an H.264
# stream that ffmpeg makes at test time, its streams read back by ffprobe.
dvr_test(web_live_tests
  SOURCES live_hub_test.cpp
  LIBS dvr_web_live dvr_video_payload)
