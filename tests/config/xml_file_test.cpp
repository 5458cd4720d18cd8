// The core's XML document: loads through the nesting guard with the core's
// error codes, recovery from the backup, and saves that survive a crash.
#include "config/xml_file.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "config/crash_consistency.h"
#include "support/temp_dir.h"
#include "support/user_parent.h"
#include "support/xml_tree.h"

namespace dvr {
namespace {

using test::Nested;
using test::ReadFile;
using test::Repeat;
using test::TempDir;
using test::WriteFile;

// Compared as a whole with ErrorText wherever code 17 is expected, so any change to the wording
// has to be made here too.
const char* const kTooDeep =
    "Elements nested too deeply (exceeds the configured maximum parse "
    "depth).";

// Uses the printer's default layout, so "<b/>" comes back as "<b />" and a line break. Expected
// texts in the tables are written in that form.
std::string Printed(const TiXmlDocument& document) {
  TiXmlPrinter printer;
  document.Accept(&printer);
  return printer.Str();
}

// Text that does not parse marks the test as failed but lets it run on with the broken document.
XmlDocument Parsed(const std::string& text) {
  XmlDocument document;
  document.Parse(text.c_str());
  EXPECT_EQ(document.ErrorCode(), 0) << text;
  return document;
}

// Looks at the entry and not at what it points to, so a planted link counts as present even when
// its target is missing.
bool Exists(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

// Levels of markup TinyXML reached (CDATA counts, plain text does not).
int MarkupDepth(const TiXmlNode* node) {
  // A node without markup children gives 0 and each level adds one: a document holding
  // "<a><b/>text</a>" gives 2. Skipping plain text loses nothing, as text nodes have no children.
  int deepest = 0;
  for (const TiXmlNode* child = node->FirstChild(); child != nullptr;
       child = child->NextSibling()) {
    const TiXmlText* text = child->ToText();
    if (text == nullptr || text->CDATA()) {
      deepest = std::max(deepest, 1 + MarkupDepth(child));
    }
  }
  return deepest;
}

// Goes back to the test's working directory however the test ends.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& path) {
    char buffer[PATH_MAX];
    // Must come before the chdir, or the destructor would return to the new directory.
    if (getcwd(buffer, sizeof buffer) != nullptr) saved = buffer;
    EXPECT_EQ(chdir(path.c_str()), 0);
  }
  ~WorkingDirectory() { EXPECT_EQ(chdir(saved.c_str()), 0); }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::string saved;
};

TEST(XmlFileTest, SavesReplaceTheFileAndLeaveNoBackup) {
  // A bare name has no directory part, so the save has to find the directory of the file without
  // one.
  for (const bool relative : {false, true}) {
    SCOPED_TRACE(relative ? "relative name" : "absolute name");
    const TempDir dir;
    // Declared after `dir` and so destroyed before it: the process has left the directory by the
    // time the destructor of `dir` runs.
    std::optional<WorkingDirectory> inside;
    if (relative) inside.emplace(dir.path());
    const std::string file = relative ? "settings.xml" : dir / "settings.xml";

    XmlDocument first = Parsed("<a>1</a>");
    ASSERT_TRUE(first.SaveDurably(file)) << first.ErrorText();
    EXPECT_EQ(ReadFile(file), "<a>1</a>\n");
    EXPECT_FALSE(Exists(file + ".bak"));
    EXPECT_FALSE(Exists(file + ".pending"));

    XmlDocument second = Parsed("<b x='1'><c/><d>t</d></b>");
    ASSERT_TRUE(second.SaveDurably(file)) << second.ErrorText();
    // The file holds TinyXML's layout and not the source text: single quotes become double, an
    // empty element gets a space before its slash, and a lone text stays on the line of its
    // element.
    EXPECT_EQ(ReadFile(file), "<b x=\"1\">\n    <c />\n    <d>t</d>\n</b>\n");
    EXPECT_FALSE(Exists(file + ".bak"));
    EXPECT_FALSE(Exists(file + ".pending"));
    EXPECT_EQ(second.ErrorCode(), 0);
  }
}

// A default-made value has `ran` false, which is how SaveNewAsNobody reports that the child could
// not do its work. The other fields mean something only when `ran` is true.
struct SaveOutcome {
  bool ran = false;  // false: the user could not be changed
  bool saved = false;
  int code = -1;
  std::string text;
};

// Copies everything worth checking out of the document, which is gone on return. It runs either in
// the test process or in a forked child.
SaveOutcome SaveNew(const std::string& file) {
  XmlDocument document = Parsed("<new/>");
  SaveOutcome outcome;
  outcome.ran = true;
  outcome.saved = document.SaveDurably(file);
  outcome.code = document.ErrorCode();
  outcome.text = document.ErrorText();
  return outcome;
}

// Root writes anywhere, so the save runs in a child that has become
// "nobody" and reports back through a pipe.
SaveOutcome SaveNewAsNobody(const std::string& file) {
  int report[2];
  if (pipe(report) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    test::BecomeUser(test::TestUser{});
    const SaveOutcome outcome = SaveNew(file);
    // A failed save is sent as "0 2 create error 13": the saved flag, the code, then the text,
    // which may itself contain spaces.
    const std::string line = std::to_string(outcome.saved ? 1 : 0) + " " +
                             std::to_string(outcome.code) + " " + outcome.text;
    const bool sent = write(report[1], line.data(), line.size()) ==
                      static_cast<ssize_t>(line.size());
    // _exit skips the exit handlers and the buffered output that the child inherited from the test
    // process.
    _exit(sent ? 0 : 1);
  }
  // The loop below ends only when no write end is left open, the parent's own included.
  close(report[1]);
  std::string line;
  char buffer[256];
  ssize_t got = 0;
  // Read to the end before waiting: a child blocked on a full pipe would never exit, and waitpid
  // would never return.
  while ((got = read(report[0], buffer, sizeof buffer)) > 0) {
    line.append(buffer, static_cast<std::size_t>(got));
  }
  close(report[0]);
  int status = 0;
  // A failed fork is caught only here. By then the loop above has met end-of-file at once, because
  // no writer existed.
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return {};
  }
  SaveOutcome outcome;
  outcome.ran = true;
  std::istringstream in(line);
  int saved = 0;
  in >> saved >> outcome.code;
  // Drops the single space after the code, so that getline returns "create error 13" without a
  // leading blank.
  in.get();
  std::getline(in, outcome.text);
  outcome.saved = saved != 0;
  return outcome;
}

// What `run` returns when run by "nobody" in a child; nullopt when the
// child could not run it.
std::optional<std::string> AsNobody(const std::function<std::string()>& run) {
  // Works as SaveNewAsNobody does, but hands the child's bytes back unparsed. `run` has to put all
  // its results into the string, since nothing else it changes in the child's memory reaches the
  // parent.
  int report[2];
  if (pipe(report) != 0) return std::nullopt;
  const pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    test::BecomeUser(test::TestUser{});
    const std::string line = run();
    const bool sent = write(report[1], line.data(), line.size()) ==
                      static_cast<ssize_t>(line.size());
    _exit(sent ? 0 : 1);
  }
  close(report[1]);
  std::string line;
  char buffer[256];
  ssize_t got = 0;
  while ((got = read(report[0], buffer, sizeof buffer)) > 0) {
    line.append(buffer, static_cast<std::size_t>(got));
  }
  close(report[0]);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    // Also the answer when the child exited with 1 because its result could not be written in
    // full.
    return std::nullopt;
  }
  return line;
}

TEST(XmlFileTest, UnwritableDirectoryFailsToCreateThePendingFile) {
  const TempDir dir;
  const std::string locked = dir / "locked";
  const std::string file = locked + "/settings.xml";
  ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
  WriteFile(file, "<old/>\n");
  // Mode 0555 still lets anyone enter and read the directory but lets no one without privileges
  // add an entry, so the save already fails at creating its new file.
  ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
  // "nobody" has to pass through the temporary directory to reach `locked`; otherwise the error
  // would come from the wrong directory.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);

  // Permission bits do not hold root back. Any other user is refused directly and needs no child.
  const SaveOutcome outcome =
      geteuid() == 0 ? SaveNewAsNobody(file) : SaveNew(file);
  // Restored before the skip below can leave the test, so that the directory's content can be
  // deleted again.
  static_cast<void>(chmod(locked.c_str(), 0755));
  if (!outcome.ran) GTEST_SKIP() << "cannot run the save as another user";

  EXPECT_FALSE(outcome.saved);
  EXPECT_EQ(outcome.code, 2);
  // 13 is EACCES, the errno of the refused creation.
  EXPECT_EQ(outcome.text, "create error 13");
  EXPECT_EQ(ReadFile(file), "<old/>\n");
  EXPECT_FALSE(Exists(file + ".pending"));
  EXPECT_FALSE(Exists(file + ".bak"));
}

TEST(XmlFileTest, BackupThatCannotBeDeletedFailsTheSwap) {
  const TempDir dir;
  const std::string file = dir / "settings.xml";
  WriteFile(file, "<old/>\n");
  // A directory that is not empty can be removed neither by unlink nor by rmdir, so it blocks the
  // backup's name for good.
  ASSERT_EQ(mkdir((file + ".bak").c_str(), 0755), 0);
  WriteFile(file + ".bak/kept", "x");

  XmlDocument document = Parsed("<new/>");
  EXPECT_FALSE(document.SaveDurably(file));
  EXPECT_EQ(document.ErrorCode(), 2);
  EXPECT_EQ(document.ErrorText(), "xml file swap failed");
  // The failure comes after the new text was written, so the save has to take its pending file
  // away again and leave the old document in place.
  EXPECT_FALSE(Exists(file + ".pending"));
  EXPECT_EQ(ReadFile(file), "<old/>\n");
  EXPECT_EQ(ReadFile(file + ".bak/kept"), "x");
}

// An absent file and an empty one are different cases: nullopt creates nothing, "" creates a file
// of zero bytes. The same holds for the expected state afterwards.
struct RecoveryCase {
  const char* what;
  std::optional<std::string> file;  // nullopt: absent
  std::optional<std::string> backup;
  bool recovered;
  std::string loaded;  // the document recovered, as printed
  std::optional<std::string> fileAfter;
  std::optional<std::string> backupAfter;
  int code;
};

// A recovered backup ends up under the file's name with its own bytes, "<b/>" and not the printed
// "<b />", so it is moved and not saved anew. When both are broken, both stay, and the code is the
// backup's: 13 for its empty text, where "<a>" alone would give 6. A good file wins over its
// backup, which is then removed.
TEST(XmlFileTest, LoadWithRecoveryFallsBackOnTheBackup) {
  const RecoveryCase cases[] = {
      {"broken file, good backup", "<a>", "<b/>", true, "<b />\n", "<b/>",
       std::nullopt, 0},
      {"file too deep, good backup", Nested(101, ""), "<b/>", true, "<b />\n",
       "<b/>", std::nullopt, 0},
      {"only the backup", std::nullopt, "<b/>", true, "<b />\n", "<b/>",
       std::nullopt, 0},
      {"good file, stale backup", "<a/>", "<b/>", true, "<a />\n", "<a/>",
       std::nullopt, 0},
      {"both broken", "<a>", "", false, "", "<a>", "", 13},
      {"neither there", std::nullopt, std::nullopt, false, "", std::nullopt,
       std::nullopt, 2},
  };
  for (const RecoveryCase& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir dir;
    const std::string file = dir / "settings.xml";
    const std::string backup = file + ".bak";
    if (c.file) WriteFile(file, *c.file);
    if (c.backup) WriteFile(backup, *c.backup);

    XmlDocument document;
    EXPECT_EQ(document.LoadWithRecovery(file), c.recovered);
    EXPECT_EQ(document.ErrorCode(), c.code);
    if (c.recovered) {
      EXPECT_EQ(Printed(document), c.loaded);
      // The document carries the name of the file even when its content came from the backup.
      EXPECT_EQ(document.ValueStr(), file);
    }
    EXPECT_EQ(Exists(file), c.fileAfter.has_value());
    if (c.fileAfter) {
      EXPECT_EQ(ReadFile(file), *c.fileAfter);
    }
    EXPECT_EQ(Exists(backup), c.backupAfter.has_value());
    if (c.backupAfter) {
      EXPECT_EQ(ReadFile(backup), *c.backupAfter);
    }
  }
}

struct DepthCase {
  const char* what;
  std::string text;
  int code;
};

// The limit is 100 levels of markup. Text inside the hundredth element adds none, a comment there
// is level 101. Each text goes through both Load and Parse, which have to agree on code, error
// text and tree.
TEST(XmlFileTest, NestingBeyondTheLimitFailsWithItsOwnCode) {
  const DepthCase cases[] = {
      {"100 levels with text", Nested(100, "text"), 0},
      {"100 levels and a comment", Nested(100, "<!-- c -->"), 17},
      {"101 levels", Nested(101, ""), 17},
      {"a million levels", Nested(1000000, ""), 17},
      {"a million levels, never closed", Repeat("<a>", 1000000), 17},
  };
  for (const DepthCase& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir dir;
    const std::string file = dir / "deep.xml";
    WriteFile(file, c.text);
    XmlDocument loaded;
    EXPECT_EQ(loaded.Load(file), c.code == 0);
    XmlDocument parsed;
    parsed.Parse(c.text.c_str());
    for (const XmlDocument* document : {&loaded, &parsed}) {
      EXPECT_EQ(document->ErrorCode(), c.code);
      EXPECT_EQ(document->Error(), c.code != 0);
      if (c.code == 17) {
        EXPECT_EQ(document->ErrorText(), kTooDeep);
        // Nothing of a refused text may remain, not even the levels within the limit.
        EXPECT_EQ(document->FirstChild(), nullptr);
      } else {
        // Plain TinyXML parses only the texts within the limit. It recurses once per level, so the
        // million-level cases must not reach this branch.
        TiXmlDocument reference;
        reference.Parse(c.text.c_str());
        EXPECT_EQ(Printed(*document), Printed(reference));
      }
    }
  }
}

// Copy, assignment and Clone each have to carry the limit along. One that missed it would fall
// back to the default of 100 and accept the three-level text at the end.
TEST(XmlFileTest, TheLimitBelongsToTheDocumentAndItsCopies) {
  EXPECT_EQ(XmlDocument().MaxParseDepth(), 100);
  EXPECT_EQ(XmlDocument("name").MaxParseDepth(), 100);
  EXPECT_EQ(XmlDocument(std::string("name")).MaxParseDepth(), 100);

  XmlDocument original;
  original.SetMaxParseDepth(2);
  const XmlDocument copied(original);
  XmlDocument assigned;
  assigned = original;
  // Called through the base class, where Clone is public, as code that knows only TiXmlNode would
  // do it.
  const std::unique_ptr<TiXmlNode> clone(
      static_cast<const TiXmlNode&>(original).Clone());
  // Null if Clone made a plain TiXmlDocument, which has no limit to keep.
  const auto* cloned = dynamic_cast<const XmlDocument*>(clone.get());
  ASSERT_NE(cloned, nullptr);

  const XmlDocument* const sources[] = {&original, &copied, &assigned, cloned};
  for (const XmlDocument* source : sources) {
    // The sources are const and parsing changes a document, so a further copy is parsed; the limit
    // has to survive that copy as well.
    XmlDocument document(*source);
    EXPECT_EQ(document.MaxParseDepth(), 2);
    document.Parse("<a><b>text</b></a>");
    EXPECT_EQ(document.ErrorCode(), 0);
    // Three levels against a limit of 2. Parsing the same document a second time also shows that
    // the first parse did not reset the limit.
    document.Parse("<a><b><c/></b></a>");
    EXPECT_EQ(document.ErrorCode(), 17);
  }
}

// An empty string stands for an existing file of zero bytes, which gives code 13, while a missing
// file gives 2.
struct ErrorCase {
  const char* what;
  std::optional<std::string> content;  // nullopt: no such file
  int code;
  const char* text;
};

TEST(XmlFileTest, LoadReportsTheCoreCodesAndTexts) {
  const ErrorCase cases[] = {
      {"well formed", "<a>x</a>", 0, "No error"},
      {"missing file", std::nullopt, 2, "Failed to open file"},
      {"empty file", "", 13, "Error document empty."},
      {"only white space", " \r\n\t", 13, "Error document empty."},
      {"unterminated element", "<a>", 6, "Error reading Element value."},
      {"name cut by the end", "<a", 5, "Failed to read Element name"},
      {"duplicate attribute", "<a x='1' x='2'/>", 4, "Error parsing Element."},
      {"wrong end tag", "<a></b>", 9, "Error reading end tag."},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir dir;
    const std::string file = dir / "settings.xml";
    if (c.content) WriteFile(file, *c.content);
    // A document that failed before must not keep that error.
    XmlDocument document;
    // Leaves an error in the document on purpose, which the "well formed" case then has to clear.
    document.Parse("");
    EXPECT_EQ(document.Load(file), c.code == 0);
    EXPECT_EQ(document.ErrorCode(), c.code);
    EXPECT_EQ(document.ErrorText(), c.text);
    EXPECT_EQ(document.Error(), c.code != 0);
  }
}

// Whatever TinyXML's LoadFile makes of a file within the limit, the load
// makes of it too, by name and through an open file read from elsewhere.
TEST(XmlFileTest, LoadParsesAsTinyXmlLoadFile) {
  // The texts cover the places where loading could differ from TinyXML: CR and CRLF line ends, a
  // NUL, a byte-order mark, a legacy encoding, text after the root and a broken end. The text with
  // the NUL gives its length of 13 (8 + 1 + 4), since a plain literal would stop at the NUL.
  const std::string contents[] = {
      "<a>one\r\ntwo\rthree\n\r\n</a>",
      std::string("<a>x</a>\0<b/>", 13),
      "\xEF\xBB\xBF<a k='\xC3\xA9'>\xC3\xA9</a>",
      "<?xml version='1.0' encoding='ISO-8859-1'?><a>\xE9</a>",
      "<!-- c -->\r\n<a b='1'\r/>trailing",
      "<a>\r",
      "\r\n",
  };
  for (const std::string& content : contents) {
    SCOPED_TRACE(content);
    const TempDir dir;
    const std::string file = dir / "settings.xml";
    WriteFile(file, content);
    TiXmlDocument reference;
    // The result is not checked: some of the texts are broken, and the load has to fail on them in
    // the same way.
    reference.LoadFile(file.c_str());

    XmlDocument byName;
    byName.Load(file);
    XmlDocument byFile;
    FILE* open = std::fopen(file.c_str(), "rb");
    ASSERT_NE(open, nullptr);
    // Moves the position past the first byte. The load has to start from the beginning again, or
    // it would miss the opening '<' or the first byte of the mark.
    static_cast<void>(std::fgetc(open));
    byFile.Load(open);
    // The file still belongs to the caller after Load, which must not close it.
    std::fclose(open);

    for (const XmlDocument* document : {&byName, &byFile}) {
      EXPECT_EQ(Printed(*document), Printed(reference));
      EXPECT_EQ(document->Error(), reference.Error());
      EXPECT_EQ(document->ErrorId(), reference.ErrorId());
      EXPECT_EQ(document->ErrorRow(), reference.ErrorRow());
      EXPECT_EQ(document->ErrorCol(), reference.ErrorCol());
      // Only success or failure is compared here; ErrorId above already covers TinyXML's own
      // number.
      EXPECT_EQ(document->ErrorCode() == 0, !reference.Error());
    }
    EXPECT_EQ(byName.ValueStr(), file);
  }
}

TEST(XmlFileTest, FailedReadKeepsItsErrno) {
  const TempDir dir;
  // Linux lets a directory be opened for reading; only the read itself fails, with EISDIR.
  FILE* directory = std::fopen(dir.path().c_str(), "rb");
  ASSERT_NE(directory, nullptr);
  XmlDocument document;
  // Cleared so that a value left by an earlier call cannot pass for the one Load should leave
  // behind.
  errno = 0;
  EXPECT_FALSE(document.Load(directory));
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(document.ErrorCode(), 2);
  EXPECT_EQ(document.ErrorText(), "Failed to open file");
  std::fclose(directory);
}

// A named encoding changes how TinyXML steps over bytes, and so how deep a
// text goes; the limit follows it, and a parse within it stops where
// TinyXML's does.
TEST(XmlFileTest, ParseFollowsTheEncodingItIsGiven) {
  const std::string texts[] = {
      "<r>\xE0&#<c><c><c/></c></c>;</r>",
      "\xEF\xBB\xBF<a><b/></a>",
      "<?xml encoding='latin1'?><a>\xC2<b/></a>",
      "<a><b/></a>tail",
  };
  for (const std::string& text : texts) {
    for (const TiXmlEncoding encoding :
         {TIXML_ENCODING_UNKNOWN, TIXML_ENCODING_UTF8, TIXML_ENCODING_LEGACY}) {
      SCOPED_TRACE(text + ", encoding " + std::to_string(encoding));
      std::string padded = text;
      // A lead byte near the end can make TinyXML step past the terminator; the extra zeros keep
      // the reference parse inside its buffer.
      padded.append(8, '\0');
      TiXmlDocument reference;
      const char* referenceEnd =
          reference.Parse(padded.c_str(), nullptr, encoding);
      const int depth = MarkupDepth(&reference);

      XmlDocument within;
      // The reference depth is exactly the smallest limit that may pass. "<a><b/></a>tail" has
      // depth 2: with a limit of 2 it parses and stops where the reference stops, with a limit of
      // 1 it fails with code 17.
      within.SetMaxParseDepth(depth);
      const char* end = within.Parse(text.c_str(), nullptr, encoding);
      EXPECT_EQ(Printed(within), Printed(reference));
      EXPECT_EQ(within.ErrorId(), reference.ErrorId());
      // Has to hold before the offsets are compared, since either parse may return null.
      ASSERT_EQ(end == nullptr, referenceEnd == nullptr);
      if (end != nullptr) {
        // The two parses ran over different buffers, so only the distances from their starts can
        // be compared.
        EXPECT_EQ(end - text.c_str(), referenceEnd - padded.c_str());
      }
      // Where TinyXML found no markup at all, there is no smaller limit to try.
      if (depth > 0) {
        XmlDocument below;
        below.SetMaxParseDepth(depth - 1);
        EXPECT_EQ(below.Parse(text.c_str(), nullptr, encoding), nullptr);
        EXPECT_EQ(below.ErrorCode(), 17);
      }
    }
  }
}

// A file that is there but cannot be read now is not replaced by its
// backup, which may be older: both stay, and the state says why. Root
// reads anything, so the denied file is tried by "nobody" in a child.
TEST(XmlFileTest, FileThatCannotBeReadNowKeepsItsBackup) {
  const struct {
    const char* what;
    bool denied;  // else a pipe stands in the file's place
    const char* problem;
  } cases[] = {
      {"pipe", false, "not a regular file"},
      {"denied", true, "13 - Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir dir;
    // Lets "nobody" enter the directory, so that the refusal comes from the file's own mode and
    // not from the path to it.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string file = dir / "settings.xml";
    WriteFile(file + ".bak", "<older/>");
    if (c.denied) {
      WriteFile(file, "<newer/>");
      ASSERT_EQ(chmod(file.c_str(), 0), 0);
    } else {
      // Opening a pipe for reading normally waits for a writer, and none ever comes here; the load
      // has to refuse it without hanging.
      ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    }
    // Packs the outcome into one string because it may have to cross the pipe of AsNobody:
    // recovered, code, state and problem, separated by spaces.
    const auto recover = [&] {
      XmlDocument document;
      const bool recovered = document.LoadWithRecovery(file);
      return std::to_string(recovered ? 1 : 0) + " " +
             std::to_string(document.ErrorCode()) + " " +
             std::to_string(static_cast<int>(document.FileState())) + " " +
             document.FileProblem();
    };
    // Only the denied file needs another user, and only under root. In all other cases the test
    // process meets the obstacle itself.
    const std::optional<std::string> outcome =
        c.denied && geteuid() == 0 ? AsNobody(recover) : recover();
    if (!outcome) GTEST_SKIP() << "cannot load as another user";
    EXPECT_EQ(*outcome,
              "0 2 " +
                  std::to_string(static_cast<int>(XmlFileState::kUnreadable)) +
                  " " + c.problem);
    EXPECT_TRUE(Exists(file));
    // Unchanged bytes under the backup's own name show that it was neither moved into place nor
    // deleted.
    EXPECT_EQ(ReadFile(file + ".bak"), "<older/>");
  }
}

// Only regular files are read, and none beyond the largest configuration
// file: a sparse terabyte fails at once, by name and when handed over.
TEST(XmlFileTest, LoadRefusesWhatIsNoDocumentFile) {
  const TempDir dir;
  const std::string pipe = dir / "pipe.xml";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const std::string huge = dir / "huge.xml";
  WriteFile(huge, "<a/>");
  // Truncating upwards adds a hole that reads as zeros, so the file has a size of 2^40 bytes
  // without taking that space on disk.
  ASSERT_EQ(truncate64(huge.c_str(), off64_t{1} << 40), 0);
  const std::string over = dir / "over.xml";
  WriteFile(over, "<a/>");
  // The limit is 16 << 20, or 16777216 bytes: this file is one byte over it, and the next one,
  // exactly at it, still loads. The zeros after "<a/>" do not disturb that load, as the parse ends
  // at the first NUL.
  ASSERT_EQ(truncate(over.c_str(), (off_t{16} << 20) + 1), 0);
  const std::string limit = dir / "limit.xml";
  WriteFile(limit, "<a/>");
  ASSERT_EQ(truncate(limit.c_str(), off_t{16} << 20), 0);
  const struct {
    std::string file;
    int code;
    XmlFileState state;
  } cases[] = {
      {pipe, 2, XmlFileState::kUnreadable},
      {dir.path(), 2, XmlFileState::kUnreadable},
      {huge, 3, XmlFileState::kRead},
      {over, 3, XmlFileState::kRead},
      {limit, 0, XmlFileState::kRead},
      {dir / "absent.xml", 2, XmlFileState::kMissing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    XmlDocument document;
    EXPECT_EQ(document.Load(c.file), c.code == 0);
    EXPECT_EQ(document.ErrorCode(), c.code);
    // A file that is too large still counts as read and fails with code 3. Code 2 with kUnreadable
    // is for what is no regular file, and kMissing for a name that does not exist.
    EXPECT_EQ(document.FileState(), c.state);
  }
  for (const std::string& file : {huge, over}) {
    // The 64-bit open: a 32-bit build's plain one refuses the terabyte.
    FILE* open = fopen64(file.c_str(), "rb");
    ASSERT_NE(open, nullptr);
    XmlDocument document;
    EXPECT_FALSE(document.Load(open));
    EXPECT_EQ(document.ErrorCode(), 3);
    EXPECT_EQ(document.ErrorText(), "Memory allocation failed.");
    std::fclose(open);
  }
}

// Both saves make their new file anew: a link or a pipe planted under its
// name is replaced, never written through.
TEST(XmlFileTest, SavesReplacePlantedEntriesWithoutFollowingThem) {
  for (const bool durable : {true, false}) {
    for (const bool pipe : {false, true}) {
      SCOPED_TRACE(std::string(durable ? "durable" : "replacing") +
                   (pipe ? ", pipe" : ", links"));
      const TempDir dir;
      const std::string file = dir / "settings.xml";
      const std::string victim = dir / "victim";
      const std::string nowhere = dir / "nowhere";
      WriteFile(victim, "precious");
      // Each kind of save writes its new text under its own name before renaming it, so the trap
      // has to be planted there as well as under the final name.
      const std::string fresh = file + (durable ? ".pending" : ".new");
      if (pipe) {
        // Opened for writing as it stands, a pipe without a reader would block the save or make it
        // fail.
        ASSERT_EQ(mkfifo(fresh.c_str(), 0600), 0);
        ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
      } else {
        // A save that followed this link would create `nowhere`; one that followed the link below
        // would overwrite `victim`. The checks at the end look for both.
        ASSERT_EQ(symlink(nowhere.c_str(), fresh.c_str()), 0);
        ASSERT_EQ(symlink(victim.c_str(), file.c_str()), 0);
      }
      XmlDocument document = Parsed("<new/>");
      EXPECT_TRUE(durable ? document.SaveDurably(file)
                          : document.SaveReplacing(file))
          << document.ErrorText();
      struct stat status {};
      // lstat shows the entry itself: a link still in place would be seen as a link and not as the
      // regular file behind it.
      ASSERT_EQ(lstat(file.c_str(), &status), 0);
      EXPECT_TRUE(S_ISREG(status.st_mode));
      EXPECT_EQ(ReadFile(file), "<new />\n");
      EXPECT_EQ(ReadFile(victim), "precious");
      EXPECT_FALSE(Exists(nowhere));
      EXPECT_FALSE(Exists(fresh));
    }
  }
}

TEST(XmlFileTest, ReplacingSaveThatFailsLeavesTheFile) {
  const TempDir dir;
  const std::string file = dir / "settings.xml";
  // A regular file cannot be renamed over a directory, so the save gets as far as its last step
  // and fails there with EISDIR.
  ASSERT_EQ(mkdir(file.c_str(), 0755), 0);
  XmlDocument document = Parsed("<new/>");
  EXPECT_FALSE(document.SaveReplacing(file));
  EXPECT_EQ(document.ErrorCode(), 2);
  EXPECT_EQ(document.ErrorText(), "rename error " + std::to_string(EISDIR));
  // The new text was already written under this name, so the failed save has to remove it.
  EXPECT_FALSE(Exists(file + ".new"));
  struct stat status {};
  ASSERT_EQ(lstat(file.c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
}

// A saving process killed at any moment leaves the old or the new document;
// ./dev crash-test runs the same rounds by the thousand.
TEST(XmlFileCrashTest, EveryKillLeavesTheOldOrTheNewDocument) {
  constexpr int kKills = 300;
  const TempDir dir;
  // A fresh seed for each run tries other moments; it is printed on failure, so that the same
  // delays can be drawn again.
  const uint32_t seed = std::random_device()();
  const test::CrashFigures figures =
      test::RunCrashRounds(dir.path(), kKills, seed);
  // Needed beside the check below: the rounds stop early when a pipe, a fork or the first save
  // fails, and then `survived` could equal `kills` after few kills or none.
  EXPECT_EQ(figures.kills, kKills);
  EXPECT_EQ(figures.survived, figures.kills)
      << test::DescribeCrashFigures(figures, seed);
}

}  // namespace
}  // namespace dvr
