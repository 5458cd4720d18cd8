/*
 * Turns web.xml into checked settings, and makes a first login when the file is missing or lists
 * no user. Load reads and parses the text, and ReadDocument copies attributes over the defaults
 * and stops at the first fault. If that leaves no user, AddFirstUser extends the same parsed
 * document and saves the password file, then the document. Parse runs the same checks on text
 * alone. Each failure comes back as a result with `ok` false and a message in `problem`.
 */
#include "web_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <set>

#include <tinyxml.h>

#include "base/error_text.h"
#include "base/small_file.h"
#include "password_hash.h"

namespace dvr::web {
namespace {

constexpr std::size_t kFirstPasswordLength = 20;
constexpr const char* kFirstUser = "admin";

// write() may take only part of the text, so the loop goes on from the bytes already accepted, and
// a signal before any byte went out just repeats the call. Empty text succeeds without a write.
bool WriteAll(int fd, const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

// Replaces `path` with `text` (mode 0600) so that a crash leaves the old
// file or the new one whole: a temporary file, synced, then renamed, and
// the directory synced so the rename itself survives.
bool SaveDurably(const std::string& directory, const std::string& path,
                 const std::string& text, int& error) {
  const std::string temporary = path + ".tmp";
  // O_TRUNC clears what a crashed run may have left under this name. O_NOFOLLOW makes the open
  // fail if the name is a symbolic link, instead of writing through to its target.
  const int fd =
      open(temporary.c_str(),
           O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = errno;
    return false;
  }
  // An earlier file of that name may have had a wider mode.
  bool ok = fchmod(fd, 0600) == 0 && WriteAll(fd, text) && fsync(fd) == 0;
  // Taken at once, since the close and unlink below may overwrite errno.
  if (!ok) error = errno;
  // The descriptor is closed in every case, but a close error is recorded only when nothing failed
  // before it, so the caller sees the first cause.
  if (close(fd) != 0 && ok) {
    error = errno;
    ok = false;
  }
  if (ok && rename(temporary.c_str(), path.c_str()) != 0) {
    error = errno;
    ok = false;
  }
  if (!ok) {
    unlink(temporary.c_str());
    return false;
  }
  // The new file is already in place here, so trouble with the directory does not turn the result
  // into a failure.
  const int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

// Digits only, within [low, high].
bool ReadNumber(const char* text, unsigned long low, unsigned long high,
                unsigned long& value) {
  // Six digits give at most 999999, so the sum below cannot overflow. Leading zeros count towards
  // the six: "008480" reads as 8480, while "0008480" is refused.
  if (text == nullptr || *text == '\0' || std::strlen(text) > 6) return false;
  value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
    // "8480" builds up as 8, 84, 848, 8480.
    value = value * 10 + static_cast<unsigned long>(*c - '0');
  }
  return value >= low && value <= high;
}

// inet_pton does no name lookup, so a host name such as "localhost" is refused. The buffer has the
// size of an IPv6 address, which also holds the shorter IPv4 one.
bool IsAddress(const std::string& text) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// Reads the document into `settings`; false with `problem` (without the
// file's name) on the first fault.
bool ReadDocument(const TiXmlDocument& document, WebSettings& settings,
                  std::string& problem) {
  const TiXmlElement* root = document.RootElement();
  if (root == nullptr || std::strcmp(root->Value(), "Web") != 0) {
    problem = "the root element is not <Web>";
    return false;
  }
  // An absent attribute leaves the default from WebSettings in place; one that is present but
  // empty is a fault. The same holds for port and maxClients.
  if (const char* address = root->Attribute("address")) {
    if (!IsAddress(address)) {
      problem = "address \"" + std::string(address) +
                "\" is not an IPv4 or IPv6 address";
      return false;
    }
    settings.address = address;
  }
  unsigned long value = 0;
  if (const char* port = root->Attribute("port")) {
    if (!ReadNumber(port, 1, 65535, value)) {
      problem = "port \"" + std::string(port) + "\" is not 1 to 65535";
      return false;
    }
    settings.port = static_cast<uint16_t>(value);
  }
  if (const char* clients = root->Attribute("maxClients")) {
    if (!ReadNumber(clients, 1, 256, value)) {
      problem = "maxClients \"" + std::string(clients) + "\" is not 1 to 256";
      return false;
    }
    settings.maxClients = static_cast<unsigned>(value);
  }
  // Names are compared byte by byte, so "admin" and "Admin" count as two users.
  std::set<std::string> names;
  for (const TiXmlElement* user = root->FirstChildElement("User");
       user != nullptr; user = user->NextSiblingElement("User")) {
    const char* name = user->Attribute("name");
    const char* hash = user->Attribute("hash");
    // Checked before anything else about the user, because the messages below quote the name.
    if (name == nullptr || !IsUserName(name)) {
      problem = "a User's name is missing or not [A-Za-z0-9._-]{1,32}";
      return false;
    }
    if (!names.insert(name).second) {
      problem = "user \"" + std::string(name) + "\" is listed twice";
      return false;
    }
    // The hash itself is not quoted: it is as good as the password to an
    // offline guesser.
    if (hash == nullptr || !IsWholeHash(hash)) {
      problem = "user \"" + std::string(name) +
                "\" has no hash that crypt(3) can verify";
      return false;
    }
    settings.users.push_back({name, hash});
  }
  return true;
}

// Starts from fresh settings, so users or addresses read before the fault do not reach the caller.
WebSettings Failed(std::string problem) {
  WebSettings settings;
  settings.ok = false;
  settings.problem = std::move(problem);
  return settings;
}

// Adds the first user to `document` (a new one when null), writes its
// password file and then the document.
WebSettings AddFirstUser(const std::string& coreDirectory,
                         TiXmlDocument& document, WebSettings settings) {
  const std::string path = coreDirectory + "/" + WebSettings::kFileName;
  const std::string passwordPath =
      coreDirectory + "/" + WebSettings::kPasswordFileName;
  const std::string password = RandomPassword(kFirstPasswordLength);
  // A failed password gives an empty hash too, so the one check below covers both steps.
  const std::string hash = password.empty() ? "" : HashPassword(password);
  if (hash.empty()) {
    return Failed(path + ": no first password could be made");
  }
  // A document that was read already has its <Web> root and keeps its other content; only the user
  // is appended. Without a root, one is built from the settings passed in, which are then the
  // defaults.
  TiXmlElement* root = document.RootElement();
  if (root == nullptr) {
    // LinkEndChild takes ownership of the node, so nothing made with new here is deleted by hand.
    document.LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", ""));
    auto* web = new TiXmlElement("Web");
    web->SetAttribute("address", settings.address);
    web->SetAttribute("port", settings.port);
    web->SetAttribute("maxClients", static_cast<int>(settings.maxClients));
    root = web;
    document.LinkEndChild(web);
  }
  auto* user = new TiXmlElement("User");
  user->SetAttribute("name", kFirstUser);
  user->SetAttribute("hash", hash);
  root->LinkEndChild(user);
  TiXmlPrinter printer;
  printer.SetIndent("  ");
  document.Accept(&printer);

  int error = 0;
  // The password first: a crash between the two leaves no user, and the
  // next start makes one again.
  if (!SaveDurably(coreDirectory, passwordPath, password + "\n", error)) {
    return Failed(passwordPath + ": cannot be written: " + ErrorText(error));
  }
  // If this fails, the password file stays behind without a matching user; the next start that
  // gets this far replaces it.
  if (!SaveDurably(coreDirectory, path, printer.Str(), error)) {
    return Failed(path + ": cannot be written: " + ErrorText(error));
  }
  settings.users.push_back({kFirstUser, hash});
  settings.firstPasswordFile = passwordPath;
  settings.firstUser = kFirstUser;
  settings.ok = true;
  return settings;
}

}  // namespace

// Explicit ranges keep the result independent of the locale and refuse every byte outside ASCII.
bool IsUserName(const std::string& name) {
  if (name.empty() || name.size() > 32) return false;
  for (const char c : name) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                        c == '-';
    if (!letter) return false;
  }
  return true;
}

// Unlike Load, this accepts a document without users: `ok` is then true and `users` empty.
WebSettings WebSettings::Parse(const std::string& text) {
  TiXmlDocument document;
  document.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
  if (document.Error()) {
    return Failed(std::string("does not parse: ") + document.ErrorDesc());
  }
  WebSettings settings;
  if (!ReadDocument(document, settings, settings.problem)) {
    return Failed(settings.problem);
  }
  settings.ok = true;
  return settings;
}

WebSettings WebSettings::Load(const std::string& coreDirectory) {
  const std::string path = coreDirectory + "/" + kFileName;
  std::string text;
  int error = 0;
  if (!ReadSmallFile(path, WebSettings::kLargestFile, text, error)) {
    // Only a missing file may lead to a new one. After any other error a web.xml may well exist,
    // and creating one would replace its users and settings.
    if (error != ENOENT) {
      return Failed(path + ": cannot be read: " + ErrorText(error));
    }
    TiXmlDocument document;
    return AddFirstUser(coreDirectory, document, WebSettings{});
  }
  TiXmlDocument document;
  document.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
  // TinyXML reports empty text as an error, so an empty web.xml fails here and is not treated as
  // missing.
  if (document.Error()) {
    return Failed(path + ": does not parse: " + document.ErrorDesc());
  }
  WebSettings settings;
  std::string problem;
  if (!ReadDocument(document, settings, problem)) {
    return Failed(path + ": " + problem);
  }
  // Passes on the parsed document and the settings read from it, so a configured address, port and
  // client limit survive the rewrite.
  if (settings.users.empty()) {
    return AddFirstUser(coreDirectory, document, std::move(settings));
  }
  settings.ok = true;
  return settings;
}

}  // namespace dvr::web
