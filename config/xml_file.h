#pragma once

#include <cstdio>
#include <string>

#include <tinyxml.h>

#include "config/xml_depth.h"

namespace dvr {

// The error codes the core reports for its XML documents. TinyXML numbers
// its own from 0 to 15 without a code for a failed allocation; ours keep
// its order with that code at 3, and add 17 for the nesting limit.
constexpr int kXmlNoError = 0;
constexpr int kXmlError = 1;
constexpr int kXmlOpeningFileError = 2;
constexpr int kXmlOutOfMemoryError = 3;
constexpr int kXmlDocumentEmptyError = 13;
constexpr int kXmlNestedTooDeepError = 17;

// The text the core reports for one of the codes above ("Error" for a code
// outside them).
const char* XmlErrorText(int code);

// What the last load of a named file found under that name.
enum class XmlFileState {
  kRead,        // opened and read: a failure lies in its content or size
  kMissing,     // no such file
  kUnreadable,  // there, but not to be read now: denied, not a regular
                // file, a read error
};

// A TinyXML document that every parse and load puts through the nesting
// guard first, with the core's error codes and texts, and files that
// survive a crash during a save. It touches no shared state: any thread
// may use a document it owns.
class XmlDocument : public TiXmlDocument {
 public:
  XmlDocument();
  explicit XmlDocument(const char* documentName);
  explicit XmlDocument(const std::string& documentName);
  XmlDocument(const XmlDocument& other);
  XmlDocument& operator=(const XmlDocument& other);
  ~XmlDocument() override;

  // TinyXML's parse of a NUL-terminated text, refused with code 17 when it
  // would nest markup deeper than MaxParseDepth(); a refused text leaves
  // the document's nodes as they were. TinyXML's own Error() is set as
  // well. Returns where the parse stopped in `text`, null on an error.
  const char* Parse(const char* text, TiXmlParsingData* data = nullptr,
                    TiXmlEncoding encoding = TIXML_DEFAULT_ENCODING) override;

  // TinyXML's LoadFile through the guard: the file opened for reading and
  // read whole (from its start when it can seek), CR LF and lone CR read
  // as LF, the text ending at the first NUL, the encoding detected. Only a
  // regular file is read, and the open never waits (a pipe fails as a
  // file that cannot be opened, code 2); one beyond kLargestConfigFile
  // fails unread with code 3. The document is emptied first unless the
  // file cannot be opened. The name becomes the document's value, as with
  // TinyXML. FileState() tells what was found under the name.
  bool Load(const std::string& fileName);
  // The same on a file the caller opened and still owns, read no further
  // than kLargestConfigFile (code 3 beyond it). A failed read (code 2)
  // leaves errno as the read set it.
  bool Load(FILE* file);

  // Loads `fileName`, or else its backup `fileName`.bak, which then takes
  // the file's place; true when either loaded. The backup is tried only
  // when the file is missing or was read and found damaged: one that is
  // there but cannot be read now may be newer than its backup, and both
  // are left alone. With the file loaded, a stale backup is deleted. The
  // error state is that of the last load; FileState() and FileProblem()
  // describe `fileName` itself, not its backup.
  bool LoadWithRecovery(const std::string& fileName);

  // Writes the document to `fileName` so that a crash or a power loss at
  // any moment leaves the old or the new content under `fileName` or
  // `fileName`.bak: the new text goes to `fileName`.pending, reaches the
  // disk, and is renamed into place. True when `fileName` holds the new
  // content. On false the error code is 2 and the text says what failed
  // ("create error 13", "xml file swap failed", ...), and `fileName` and
  // its backup are as they were. A save that succeeds keeps the error
  // state as it was.
  bool SaveDurably(const std::string& fileName);

  // TinyXML's plain save, without its guarantees but without writing
  // through what lies under `fileName`: the document goes to a new file
  // `fileName`.new and is renamed over `fileName`, so a link or pipe there
  // is replaced. On false the error code is 2 and the text says what
  // failed ("create error 17", "rename error 21", ...), and `fileName` is
  // as it was.
  bool SaveReplacing(const std::string& fileName);

  // What the last load by name found there, and for kUnreadable why:
  // the error number with its text ("13 - Permission denied") or "not a
  // regular file". Empty otherwise.
  XmlFileState FileState() const { return fileState; }
  const std::string& FileProblem() const { return fileProblem; }

  // The outcome of the last parse or load, or of a failed save.
  int ErrorCode() const { return errorCode; }
  const std::string& ErrorText() const { return errorText; }

  // The deepest element level a parse accepts, the root being at level 1:
  // kMaxXmlDepth unless set, and copied with the document.
  int MaxParseDepth() const { return maxParseDepth; }
  void SetMaxParseDepth(int depth) { maxParseDepth = depth; }

 protected:
  // TinyXML clones a document it is asked to insert; the clone keeps the
  // limit and the error state.
  TiXmlNode* Clone() const override;

 private:
  // The guarded parse of `length` bytes at `text`, which need not be
  // terminated.
  const char* ParseText(const char* text, std::size_t length,
                        TiXmlParsingData* data, TiXmlEncoding encoding);
  // Takes TinyXML's error, or its success, into the core's codes.
  void TakeParserError();
  // A load that failed before or outside TinyXML's parse.
  void FailLoad(int code);
  void SetErrorState(int code, std::string text);

  int errorCode = kXmlNoError;
  std::string errorText = XmlErrorText(kXmlNoError);
  int maxParseDepth = kMaxXmlDepth;
  XmlFileState fileState = XmlFileState::kRead;
  std::string fileProblem;
};

}  // namespace dvr
