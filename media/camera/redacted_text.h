#pragma once

// Free text that may quote URLs (libavformat's messages do) with every
// password taken out: "rtsp://user:pw@host" becomes "rtsp://user:***@host".

#include <string>

namespace dvr::media {

std::string RedactedText(const std::string& text);

}  // namespace dvr::media
