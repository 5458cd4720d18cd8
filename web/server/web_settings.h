#pragma once

// "web.xml" in the core directory: where the web page listens, how many
// clients it takes at once, and who may log in.
//
//   <Web address="127.0.0.1" port="8480" maxClients="32">
//     <User name="admin" hash="$y$j9T$..."/>
//   </Web>
//
// A missing file, or one without a user, gets the user "admin" with a
// random password written beside it in "web-password" (both mode 0600), so
// that a first start needs no editing. Plain data; nothing here logs:
// the plugin logs what `problem` and `firstPasswordFile` say.

#include <cstdint>
#include <string>
#include <vector>

namespace dvr::web {

struct WebUser {
  std::string name;  // [A-Za-z0-9._-]{1,32}
  std::string hash;  // crypt(3)
};

struct WebSettings {
  static constexpr const char* kFileName = "web.xml";
  static constexpr const char* kPasswordFileName = "web-password";
  static constexpr std::size_t kLargestFile = std::size_t{64} << 10;

  // False with `problem` set (the file named, the fault said): the plugin
  // then serves nothing.
  bool ok = false;
  std::string problem;
  std::string address = "127.0.0.1";
  uint16_t port = 8480;
  unsigned maxClients = 32;
  std::vector<WebUser> users;
  // Set when this start made the first user: the password file's path.
  std::string firstPasswordFile;
  std::string firstUser;

  // Reads `coreDirectory`/web.xml, creating it or adding a user as above.
  static WebSettings Load(const std::string& coreDirectory);
  // The same checks on a document's text, without touching any file.
  static WebSettings Parse(const std::string& text);
};

// Whether `name` may name a web user.
bool IsUserName(const std::string& name);

}  // namespace dvr::web
