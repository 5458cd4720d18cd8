#include "config/xml_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <utility>

#include "base/error_text.h"
#include "config/config_limits.h"
#include "config/document_files.h"

namespace dvr {
namespace {

// Zero bytes after the text TinyXML parses: stepping over a multi-byte
// sequence cut by the terminator, it reads up to three bytes past it.
constexpr std::size_t kParserPadding = 8;

constexpr const char kTopOnlyText[] =
    "Error when TiXmlDocument added to document, because TiXmlDocument can "
    "only be at the root.";
constexpr const char kTooDeepText[] =
    "Elements nested too deeply (exceeds the configured maximum parse "
    "depth).";

// Indexed by our codes: TinyXML's texts with the allocation failure at 3,
// and the nesting limit at 17.
constexpr const char* kErrorTexts[] = {
    "No error",
    "Error",
    "Failed to open file",
    "Memory allocation failed.",
    "Error parsing Element.",
    "Failed to read Element name",
    "Error reading Element value.",
    "Error reading Attributes.",
    "Error: empty tag.",
    "Error reading end tag.",
    "Error parsing Unknown.",
    "Error parsing Comment.",
    "Error parsing Declaration.",
    "Error document empty.",
    "Error null (0) or unexpected EOF found in input stream.",
    "Error parsing CDATA.",
    kTopOnlyText,
    kTooDeepText,
};
constexpr int kErrorCount = static_cast<int>(std::size(kErrorTexts));

// TinyXML's numbering lacks our code 3: its codes from 3 on are ours less
// one.
int FromTinyXml(int id) {
  if (id < 0 || id >= TiXmlBase::TIXML_ERROR_STRING_COUNT) return kXmlError;
  return id < kXmlOutOfMemoryError ? id : id + 1;
}

// TinyXML's code for one of ours; the codes it has no text for read as
// its plain "Error".
int ToTinyXml(int code) {
  if (code < kXmlOutOfMemoryError) return code;
  if (code > kXmlOutOfMemoryError &&
      code <= TiXmlBase::TIXML_ERROR_STRING_COUNT) {
    return code - 1;
  }
  return TiXmlBase::TIXML_ERROR;
}

XmlParseEncoding ScanEncoding(TiXmlEncoding encoding) {
  switch (encoding) {
    case TIXML_ENCODING_UTF8:
      return XmlParseEncoding::kUtf8;
    case TIXML_ENCODING_LEGACY:
      return XmlParseEncoding::kLegacy;
    case TIXML_ENCODING_UNKNOWN:
      break;
  }
  return XmlParseEncoding::kDetect;
}

std::string NumberAndText(int error) {
  return std::to_string(error) + " - " + ErrorText(error);
}

enum class ReadOutcome { kRead, kFailed, kTooLarge };

// The whole content behind `file`, from its start when it can seek (as
// TinyXML reads it), else from where it stands, up to kLargestConfigFile.
// kFailed on a read error, with errno as the read left it.
ReadOutcome ReadWhole(FILE* file, std::string& text) {
  const int before = errno;
  std::clearerr(file);
  if (std::fseek(file, 0, SEEK_SET) != 0) errno = before;
  char chunk[16384];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    if (text.size() + got > kLargestConfigFile) return ReadOutcome::kTooLarge;
    text.append(chunk, got);
  }
  return std::ferror(file) == 0 ? ReadOutcome::kRead : ReadOutcome::kFailed;
}

// A regular file the size tells to be too large is refused before a byte
// of it is read: a sparse terabyte costs its owner nothing.
bool TooLargeToRead(FILE* file) {
  const int before = errno;
  uint64_t size = 0;
  const bool tooLarge =
      RegularFileSize(fileno(file), size) && size > kLargestConfigFile;
  errno = before;
  return tooLarge;
}

// A new file for a save to write: whatever lay under `path` (a planted
// link, a pipe, a stale file) is removed first, never opened, and the file
// is made anew so that a link put there meanwhile fails the creation
// instead of being followed. Mode 0666 lets the umask decide, as fopen
// does. Null with errno set on failure.
FILE* CreateAnew(const std::string& path) {
  static_cast<void>(unlink(path.c_str()));
  const int fd = open(
      path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, "wb");
  if (file == nullptr) {
    const int error = errno;
    static_cast<void>(close(fd));
    errno = error;
  }
  return file;
}

// TinyXML's LoadFile reads to the first NUL and turns CR LF and a lone CR
// into LF before it parses.
void NormaliseLineEnds(std::string& text) {
  const std::size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  std::size_t out = 0;
  for (std::size_t in = 0; in < text.size(); ++in) {
    char c = text[in];
    if (c == '\r') {
      c = '\n';
      if (in + 1 < text.size() && text[in + 1] == '\n') ++in;
    }
    text[out++] = c;
  }
  text.resize(out);
}

std::string DirectoryOf(const std::string& fileName) {
  const std::size_t slash = fileName.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return fileName.substr(0, slash);
}

// The renames only last once the directory's entries reach the disk. By
// then the file already holds the new content, so a failure is ignored.
void SyncDirectoryOf(const std::string& fileName) {
  const int fd =
      open(DirectoryOf(fileName).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  static_cast<void>(fsync(fd));
  static_cast<void>(close(fd));
}

// Writes `content` to `pending` and forces it to the disk; the failure
// text, empty on success.
std::string WritePending(const std::string& pending,
                         const std::string& content) {
  FILE* file = CreateAnew(pending);
  if (file == nullptr) {
    const int error = errno;
    return "create error " + std::to_string(error);
  }
  std::string failure;
  const std::size_t written =
      std::fwrite(content.data(), 1, content.size(), file);
  if (std::ferror(file) != 0) {
    const int error = errno;
    failure = "write error " + std::to_string(error);
  }
  // Without this a power loss after the renames below could leave the
  // file empty or short: the rename reaches the disk before the data.
  if (failure.empty() && (std::fflush(file) != 0 || fsync(fileno(file)) != 0)) {
    const int error = errno;
    failure = "write error " + std::to_string(error);
  }
  if (std::fclose(file) != 0 && failure.empty()) {
    const int error = errno;
    failure = "close error " + std::to_string(error);
  }
  if (failure.empty() && written != content.size()) {
    failure = "only wrote " + std::to_string(written) + " of " +
              std::to_string(content.size()) + " bytes";
  }
  return failure;
}

// Writes `document` to the new file `fresh` as TinyXML's SaveFile prints
// it; the failure text, empty on success.
std::string WriteFresh(const TiXmlDocument& document,
                       const std::string& fresh) {
  FILE* file = CreateAnew(fresh);
  if (file == nullptr) {
    const int error = errno;
    return "create error " + std::to_string(error);
  }
  std::string failure;
  if (!document.SaveFile(file)) {
    const int error = errno;
    failure = "write error " + std::to_string(error);
  }
  if (std::fclose(file) != 0 && failure.empty()) {
    const int error = errno;
    failure = "close error " + std::to_string(error);
  }
  return failure;
}

// Puts `pending` in the place of `fileName`, whose old content stays in
// `backup` until the new one is in place.
bool SwapIn(const std::string& fileName, const std::string& pending,
            const std::string& backup) {
  if (unlink(backup.c_str()) != 0 && errno != ENOENT) return false;
  // ENOENT: there is no current file yet, as on a first save.
  if (rename(fileName.c_str(), backup.c_str()) != 0 && errno != ENOENT) {
    return false;
  }
  if (rename(pending.c_str(), fileName.c_str()) != 0) {
    static_cast<void>(unlink(pending.c_str()));
    static_cast<void>(rename(backup.c_str(), fileName.c_str()));
    return false;
  }
  SyncDirectoryOf(fileName);
  static_cast<void>(unlink(backup.c_str()));
  return true;
}

}  // namespace

const char* XmlErrorText(int code) {
  return code >= 0 && code < kErrorCount ? kErrorTexts[code]
                                         : kErrorTexts[kXmlError];
}

XmlDocument::XmlDocument() = default;

XmlDocument::XmlDocument(const char* documentName)
    : TiXmlDocument(documentName) {}

XmlDocument::XmlDocument(const std::string& documentName)
    : TiXmlDocument(documentName) {}

XmlDocument::XmlDocument(const XmlDocument& other)
    : TiXmlDocument(other),
      errorCode(other.errorCode),
      errorText(other.errorText),
      maxParseDepth(other.maxParseDepth),
      fileState(other.fileState),
      fileProblem(other.fileProblem) {}

XmlDocument& XmlDocument::operator=(const XmlDocument& other) {
  // TinyXML's assignment empties the target before it copies, and so
  // would empty a document assigned to itself.
  if (this != &other) {
    TiXmlDocument::operator=(other);
    errorCode = other.errorCode;
    errorText = other.errorText;
    maxParseDepth = other.maxParseDepth;
    fileState = other.fileState;
    fileProblem = other.fileProblem;
  }
  return *this;
}

XmlDocument::~XmlDocument() = default;

TiXmlNode* XmlDocument::Clone() const { return new XmlDocument(*this); }

const char* XmlDocument::Parse(const char* text, TiXmlParsingData* data,
                               TiXmlEncoding encoding) {
  if (text == nullptr) {
    // Nothing to scan; TinyXML reports an empty document.
    const char* end = TiXmlDocument::Parse(text, data, encoding);
    TakeParserError();
    return end;
  }
  return ParseText(text, std::strlen(text), data, encoding);
}

const char* XmlDocument::ParseText(const char* text, std::size_t length,
                                   TiXmlParsingData* data,
                                   TiXmlEncoding encoding) {
  // The parser recurses once per level: a text that would go too deep
  // never reaches it.
  if (XmlNestingExceeds(text, length, maxParseDepth, ScanEncoding(encoding))) {
    FailLoad(kXmlNestedTooDeepError);
    return nullptr;
  }
  try {
    std::string padded(text, length);
    padded.append(kParserPadding, '\0');
    const char* end = TiXmlDocument::Parse(padded.c_str(), data, encoding);
    TakeParserError();
    if (end == nullptr) return nullptr;
    const auto offset = static_cast<std::size_t>(end - padded.c_str());
    return text + std::min(offset, length);
  } catch (const std::bad_alloc&) {
    FailLoad(kXmlOutOfMemoryError);
    return nullptr;
  }
}

bool XmlDocument::Load(const std::string& fileName) {
  SetValue(fileName);
  fileState = XmlFileState::kRead;
  fileProblem.clear();
  const int fd = OpenDocument(fileName);
  if (fd < 0) {
    const int number = errno;
    fileState =
        number == ENOENT ? XmlFileState::kMissing : XmlFileState::kUnreadable;
    if (number != ENOENT) fileProblem = NumberAndText(number);
    FailLoad(kXmlOpeningFileError);
    return false;
  }
  uint64_t size = 0;
  FILE* file = RegularFileSize(fd, size) ? fdopen(fd, "rb") : nullptr;
  if (file == nullptr) {
    const int number = errno;
    static_cast<void>(close(fd));
    fileState = XmlFileState::kUnreadable;
    fileProblem = number != 0 ? NumberAndText(number) : "not a regular file";
    FailLoad(kXmlOpeningFileError);
    return false;
  }
  const bool loaded = Load(file);
  if (!loaded && errorCode == kXmlOpeningFileError) {
    // The file is there and may be sound: a read that failed says nothing
    // of its content.
    const int number = errno;
    fileState = XmlFileState::kUnreadable;
    fileProblem = NumberAndText(number);
  }
  // Only read from: closing it cannot lose anything.
  static_cast<void>(std::fclose(file));
  return loaded;
}

bool XmlDocument::Load(FILE* file) {
  if (file == nullptr) {
    FailLoad(kXmlOpeningFileError);
    return false;
  }
  Clear();
  if (TooLargeToRead(file)) {
    FailLoad(kXmlOutOfMemoryError);
    return false;
  }
  std::string text;
  try {
    const ReadOutcome outcome = ReadWhole(file, text);
    if (outcome == ReadOutcome::kFailed) {
      const int readError = errno;
      FailLoad(kXmlOpeningFileError);
      errno = readError;  // for the caller that reports why
      return false;
    }
    if (outcome == ReadOutcome::kTooLarge) {
      FailLoad(kXmlOutOfMemoryError);
      return false;
    }
  } catch (const std::bad_alloc&) {
    FailLoad(kXmlOutOfMemoryError);
    return false;
  }
  NormaliseLineEnds(text);
  ParseText(text.data(), text.size(), nullptr, TIXML_DEFAULT_ENCODING);
  return errorCode == kXmlNoError;
}

bool XmlDocument::LoadWithRecovery(const std::string& fileName) {
  const std::string backup = fileName + ".bak";
  if (Load(fileName)) {
    static_cast<void>(unlink(backup.c_str()));
    return true;
  }
  // A file that is there but cannot be read just now (denied, out of
  // descriptors, a pipe) may be newer than its backup: putting the backup
  // in its place could bring older settings back and lose the newer.
  if (fileState == XmlFileState::kUnreadable) return false;
  // A save that stopped between its renames leaves only the backup.
  const XmlFileState state = fileState;
  const std::string problem = fileProblem;
  const bool recovered = Load(backup);
  fileState = state;
  fileProblem = problem;
  if (!recovered) return false;
  static_cast<void>(unlink(fileName.c_str()));
  static_cast<void>(rename(backup.c_str(), fileName.c_str()));
  SetValue(fileName);
  return true;
}

bool XmlDocument::SaveDurably(const std::string& fileName) {
  TiXmlPrinter printer;
  printer.SetIndent("    ");
  printer.SetLineBreak("\n");
  Accept(&printer);

  const std::string pending = fileName + ".pending";
  std::string failure = WritePending(pending, printer.Str());
  if (failure.empty() && !SwapIn(fileName, pending, fileName + ".bak")) {
    failure = "xml file swap failed";
  }
  if (!failure.empty()) {
    static_cast<void>(unlink(pending.c_str()));
    SetErrorState(kXmlOpeningFileError, std::move(failure));
    return false;
  }
  return true;
}

bool XmlDocument::SaveReplacing(const std::string& fileName) {
  const std::string fresh = fileName + ".new";
  std::string failure = WriteFresh(*this, fresh);
  if (failure.empty() && rename(fresh.c_str(), fileName.c_str()) != 0) {
    const int number = errno;
    failure = "rename error " + std::to_string(number);
  }
  if (!failure.empty()) {
    static_cast<void>(unlink(fresh.c_str()));
    SetErrorState(kXmlOpeningFileError, std::move(failure));
    return false;
  }
  return true;
}

void XmlDocument::TakeParserError() {
  const int code = Error() ? FromTinyXml(ErrorId()) : kXmlNoError;
  SetErrorState(code, XmlErrorText(code));
}

void XmlDocument::FailLoad(int code) {
  // TinyXML keeps the first error it is told of: clear it so that its
  // Error() and ErrorId() describe this load.
  ClearError();
  SetError(ToTinyXml(code), nullptr, nullptr, TIXML_ENCODING_UNKNOWN);
  SetErrorState(code, XmlErrorText(code));
}

void XmlDocument::SetErrorState(int code, std::string text) {
  errorCode = code;
  errorText = std::move(text);
}

}  // namespace dvr
