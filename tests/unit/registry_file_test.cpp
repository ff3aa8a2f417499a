/*
 * Runs RegistryFile, a store kept in a REGEDIT4 text file, against real files; the fixture gives
 * each of its tests a fresh temporary folder. A typical test writes raw bytes, has a store Load
 * them, changes it through SetString and CreateKey, calls Save, then compares the bytes on disk or
 * loads them with a second store. Load has three outcomes: kLoaded, kMissing, which still allows
 * saving, and kFailed, which blocks Save. Save reads the file again and applies the store's own
 * changes to it, so the merge shows only when both writers load before either saves.
 */
#include "platform/registry_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform::RegistryFile;
using LoadResult = RegistryFile::LoadResult;

const std::string kServerKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Brannic\\Server";

// Binary mode keeps CR LF and other bytes as they are on disk, so comparisons are exact. A file
// that can't be opened reads as an empty string, not as an error.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Rewrites the file in place, unlike Save, so an existing file keeps its inode and mode. The
// stream closes when the function returns, so the bytes are there for a following Load.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The text passed in must hold LF alone: a CR already before an LF is copied, and with CR LF as
// lineEnd it would become CR CR LF.
std::string WithLineEnd(const std::string& text, const std::string& lineEnd) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += lineEnd;
    } else {
      out += c;
    }
  }
  return out;
}

class RegistryFileTest : public ::testing::Test {
 protected:
  // Each test gets its own folder, since Save leaves a lock file beside the registry file and one
  // test checks the folder's exact content. An empty TPWS_TEST_TMP counts as unset.
  void SetUp() override {
    const char* base = std::getenv("TPWS_TEST_TMP");
    const fs::path parent = (base != nullptr && *base) ? fs::path(base) : fs::path("/tmp");
    fs::create_directories(parent);
    // mkdtemp overwrites the six X in this buffer with the name it created, so the string must be
    // writable and dir_ is taken from it only afterwards.
    std::string pattern = (parent / "registry_file.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    file_ = dir_ + "/registry.reg";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir_;
  std::string file_;
};

// Keys and names match without regard to case; typed data, including hex continued over
// lines, is read as missing without disturbing the values after it.
const char* const kReadFile =
    "REGEDIT4\n"
    "\n"
    "; written by hand\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brannic\\Server]\n"
    "\"ServerName\"=\"www.example.com\"\n"
    "\"WebPagesRoot\"=\"C:\\\\Web \\\"Root\\\"\"\n"
    "@=\"the default\"\n"
    "\"Empty\"=\"\"\n"
    "\"Port\"=dword:00000050\n"
    "\"Blob\"=hex(2):43,00,3a,00,\\\n"
    "  5c,00,00,00\n"
    "\"AfterBlob\"=\"still read\"\n"
    "\"Lone\"=\"a\\b\"\n"
    "  \"Indented\" = \"spaced\"  \n"
    "\n"
    "[hkey_current_user\\Other]\n"
    "\"X\"=\"1\"\n";

// An expected nullopt means that GetString finds no string, which is not the same as finding an
// empty one: Empty gives "" while Port gives nullopt.
struct ReadCase {
  const char* name;
  std::string key;
  std::string value;
  std::optional<std::string> expected;
};

// Each case runs against four files: LF and CR LF, both with and without a byte order mark. The
// second line of Blob would be stray text on its own and fail the whole load, so it has to be
// joined to the first. WebPagesRoot stands in the file as C:\\Web \"Root\" and comes back as
// C:\Web "Root", while the single backslash in a\b escapes nothing and stays.
TEST_F(RegistryFileTest, ReadsValuesWithEitherLineEnd) {
  const std::vector<ReadCase> cases = {
      {"as written", kServerKey, "ServerName", "www.example.com"},
      {"key in other case", "hkey_local_machine\\software\\BRANNIC\\server", "ServerName",
       "www.example.com"},
      {"name in other case", kServerKey, "SERVERNAME", "www.example.com"},
      {"escaped backslash and quote", kServerKey, "WebPagesRoot", "C:\\Web \"Root\""},
      {"default value", kServerKey, "", "the default"},
      {"empty string", kServerKey, "Empty", ""},
      {"dword reads as missing", kServerKey, "Port", std::nullopt},
      {"continued hex reads as missing", kServerKey, "Blob", std::nullopt},
      {"value after continued hex", kServerKey, "AfterBlob", "still read"},
      {"lone backslash stands for itself", kServerKey, "Lone", "a\\b"},
      {"blanks around the line and '='", kServerKey, "Indented", "spaced"},
      {"missing value", kServerKey, "Nope", std::nullopt},
      {"parent of a key is not a key", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Brannic", "ServerName",
       std::nullopt},
      {"second key", "HKEY_CURRENT_USER\\other", "x", "1"},
  };
  for (const std::string prefix : {"", "\xEF\xBB\xBF"}) {
    for (const std::string lineEnd : {"\n", "\r\n"}) {
      WriteBytes(file_, prefix + WithLineEnd(kReadFile, lineEnd));
      RegistryFile store(file_);
      SCOPED_TRACE(std::string(lineEnd.size() == 1 ? "LF" : "CRLF") +
                   (prefix.empty() ? "" : " with byte order mark"));
      ASSERT_EQ(store.Load(), LoadResult::kLoaded) << store.error();
      EXPECT_TRUE(store.KeyExists("HKEY_CURRENT_USER\\OTHER"));
      // A key exists through its own bracketed line, not because a longer key begins with it.
      EXPECT_FALSE(store.KeyExists("HKEY_CURRENT_USER"));
      for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(store.GetString(c.key, c.value), c.expected);
      }
    }
  }
}

TEST_F(RegistryFileTest, WritesRegeditLayoutWithCrLf) {
  RegistryFile store(file_);
  ASSERT_EQ(store.Load(), LoadResult::kMissing);
  store.CreateKey("HKEY_LOCAL_MACHINE\\A");
  // A was created first, so its section comes before B although V is set later and under a lower
  // case key. Setting path replaces the value of Path where it stands, which keeps the first
  // spelling and the place ahead of the default value, written as @.
  ASSERT_TRUE(store.SetString("HKEY_LOCAL_MACHINE\\B", "Path", "C:\\x \"y\""));
  ASSERT_TRUE(store.SetString("HKEY_LOCAL_MACHINE\\B", "", "default"));
  ASSERT_TRUE(store.SetString("hkey_local_machine\\a", "V", "1"));
  ASSERT_TRUE(store.SetString("HKEY_LOCAL_MACHINE\\B", "path", "C:\\x \"z\""));
  ASSERT_TRUE(store.Save()) << store.error();

  EXPECT_EQ(ReadBytes(file_),
            "REGEDIT4\r\n"
            "\r\n"
            "[HKEY_LOCAL_MACHINE\\A]\r\n"
            "\"V\"=\"1\"\r\n"
            "\r\n"
            "[HKEY_LOCAL_MACHINE\\B]\r\n"
            "\"Path\"=\"C:\\\\x \\\"z\\\"\"\r\n"
            "@=\"default\"\r\n"
            "\r\n");
  RegistryFile reread(file_);
  ASSERT_EQ(reread.Load(), LoadResult::kLoaded) << reread.error();
  EXPECT_EQ(reread.GetString("HKEY_LOCAL_MACHINE\\B", "Path"), "C:\\x \"z\"");
  EXPECT_EQ(reread.GetString("HKEY_LOCAL_MACHINE\\B", ""), "default");
}

// Content this program does not understand goes back byte for byte (with CR LF line ends);
// a set value keeps its place and the name as written; new values and keys go last.
TEST_F(RegistryFileTest, SaveKeepsUnknownContentAndOrder) {
  // The ServerName line loses the blanks around its '=' because it is set and so written anew,
  // while the untouched hex lines keep even the two spaces that start the second one. LoggingOn
  // lands before the blank line that closes its section, not after it.
  WriteBytes(file_,
             "REGEDIT4\n"
             "\n"
             "; kept comment\n"
             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brannic\\Server]\n"
             "\"ServerName\" = \"old\"\n"
             "\"Port\"=dword:00000050\n"
             "\"Blob\"=hex:01,02,\\\n"
             "  03,04\n"
             "\n"
             "[HKEY_CURRENT_USER\\Unknown]\n"
             "\"Keep\"=\"me\"\n");
  RegistryFile store(file_);
  ASSERT_EQ(store.Load(), LoadResult::kLoaded) << store.error();
  ASSERT_TRUE(
      store.SetString("hkey_local_machine\\software\\brannic\\server", "servername", "new"));
  ASSERT_TRUE(store.SetString(kServerKey, "LoggingOn", "1"));
  store.CreateKey("HKEY_LOCAL_MACHINE\\SOFTWARE\\Added");
  ASSERT_TRUE(store.Save()) << store.error();

  EXPECT_EQ(ReadBytes(file_),
            "REGEDIT4\r\n"
            "\r\n"
            "; kept comment\r\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brannic\\Server]\r\n"
            "\"ServerName\"=\"new\"\r\n"
            "\"Port\"=dword:00000050\r\n"
            "\"Blob\"=hex:01,02,\\\r\n"
            "  03,04\r\n"
            "\"LoggingOn\"=\"1\"\r\n"
            "\r\n"
            "[HKEY_CURRENT_USER\\Unknown]\r\n"
            "\"Keep\"=\"me\"\r\n"
            "\r\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Added]\r\n"
            "\r\n");
  // Being kept in the file does not make a dword readable as a string.
  EXPECT_EQ(store.GetString(kServerKey, "Port"), std::nullopt);
  EXPECT_EQ(store.GetString("HKEY_CURRENT_USER\\Unknown", "Keep"), "me");
}

// Two writers that loaded the same file: each one's value survives the other's save, and a
// value one of them did not set is not put back to the stale copy it loaded.
TEST_F(RegistryFileTest, ConcurrentSavesMergeInsteadOfOverwriting) {
  WriteBytes(file_,
             "REGEDIT4\r\n\r\n"
             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brannic\\Server]\r\n\"Shared\"=\"old\"\r\n\r\n"
             "[HKEY_CURRENT_USER\\Unknown]\r\n\"Keep\"=\"me\"\r\n\r\n");
  RegistryFile first(file_);
  RegistryFile second(file_);
  // Both must load before either saves: second then holds the old Shared and knows nothing of
  // FirstOnly.
  ASSERT_EQ(first.Load(), LoadResult::kLoaded);
  ASSERT_EQ(second.Load(), LoadResult::kLoaded);

  ASSERT_TRUE(first.SetString(kServerKey, "Shared", "from first"));
  ASSERT_TRUE(first.SetString(kServerKey, "FirstOnly", "1"));
  ASSERT_TRUE(first.Save()) << first.error();
  // second never sets Shared, so its save has to take that value from the file. Writing out its
  // whole loaded copy would bring back "old" and drop FirstOnly.
  ASSERT_TRUE(second.SetString(kServerKey, "SecondOnly", "2"));
  second.CreateKey("HKEY_LOCAL_MACHINE\\SOFTWARE\\SecondKey");
  ASSERT_TRUE(second.Save()) << second.error();

  RegistryFile reread(file_);
  ASSERT_EQ(reread.Load(), LoadResult::kLoaded) << reread.error();
  // A save also brings the other writer's values into the saving store, so second's memory is
  // checked along with the file. first is left out, as it has not read the file since SecondOnly
  // was added.
  for (const RegistryFile* store : {&reread, &second}) {
    SCOPED_TRACE(store == &second ? "the second writer after its save" : "the file");
    EXPECT_EQ(store->GetString(kServerKey, "Shared"), "from first");
    EXPECT_EQ(store->GetString(kServerKey, "FirstOnly"), "1");
    EXPECT_EQ(store->GetString(kServerKey, "SecondOnly"), "2");
    EXPECT_EQ(store->GetString("HKEY_CURRENT_USER\\Unknown", "Keep"), "me");
    EXPECT_TRUE(store->KeyExists("HKEY_LOCAL_MACHINE\\SOFTWARE\\SecondKey"));
  }
}

// Dot files are listed too, so a leftover temporary file would show up. directory_iterator
// promises no order, hence the sort.
std::vector<std::string> FolderEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The folder handle opened for counting is itself in the number, so compare two results with each
// other and don't take one as an absolute count.
std::size_t OpenDescriptors() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// A reader that opened the old file still sees it whole: the new file was renamed into place,
// not written over the old one. Nothing but the file and its lock file is left behind.
TEST_F(RegistryFileTest, SaveReplacesTheFileByRename) {
  const std::string before = "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\A]\r\n\"V\"=\"old\"\r\n\r\n";
  WriteBytes(file_, before);
  // 0640 is neither the 0600 that mkstemp gives nor the 0644 that a umask of 022 gives, so finding
  // it on the new file means the mode was carried over.
  ASSERT_EQ(::chmod(file_.c_str(), 0640), 0);
  struct stat oldInfo {};
  ASSERT_EQ(::stat(file_.c_str(), &oldInfo), 0);
  const int reader = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  // Taken once reader is open, so reader is in both counts. The second count comes while store is
  // still alive, so Load and Save must close what they open and can't leave it to the destructor.
  const std::size_t descriptors = OpenDescriptors();
  RegistryFile store(file_);
  ASSERT_EQ(store.Load(), LoadResult::kLoaded);
  ASSERT_TRUE(store.SetString("HKEY_LOCAL_MACHINE\\A", "V", "new"));
  ASSERT_TRUE(store.Save()) << store.error();
  EXPECT_EQ(OpenDescriptors(), descriptors);

  struct stat newInfo {};
  ASSERT_EQ(::stat(file_.c_str(), &newInfo), 0);
  EXPECT_NE(newInfo.st_ino, oldInfo.st_ino);
  EXPECT_EQ(newInfo.st_mode & 07777, 0640u);
  // The 16 spare bytes let pread return more than before.size() if the old file had grown; without
  // them a longer file would be cut to the same length and pass as unchanged.
  std::string seen(before.size() + 16, '\0');
  const ssize_t got = ::pread(reader, seen.data(), seen.size(), 0);
  ::close(reader);
  ASSERT_GE(got, 0);
  seen.resize(static_cast<std::size_t>(got));
  EXPECT_EQ(seen, before);
  EXPECT_NE(ReadBytes(file_).find("\"V\"=\"new\""), std::string::npos);
  EXPECT_EQ(FolderEntries(dir_), (std::vector<std::string>{"registry.reg", "registry.reg.lock"}));
}

struct MalformedCase {
  const char* name;
  std::string content;
  int line;
  const char* what;
};

TEST_F(RegistryFileTest, MalformedFileFailsAndIsNeverWritten) {
  const std::vector<MalformedCase> cases = {
      {"empty file", "", 1, "REGEDIT4"},
      {"version 5 header", "Windows Registry Editor Version 5.00\r\n\r\n[A]\r\n", 1, "REGEDIT4"},
      {"value outside a key", "REGEDIT4\n\n\"A\"=\"1\"\n[A]\n", 3, "outside a key"},
      {"stray text", "REGEDIT4\n\n[A]\n\"A\"=\"1\"\nnot a line\n", 5, "not a key"},
      {"unterminated value", "REGEDIT4\n\n[A]\n\"A\"=\"1\n", 4, "unterminated"},
      {"escaped closing quote", "REGEDIT4\n\n[A]\n\"A\"=\"ends in \\\"\n", 4, "unterminated"},
      {"unterminated name", "REGEDIT4\n\n[A]\n\"Name\n", 4, "unterminated"},
      {"text after the value", "REGEDIT4\n\n[A]\n\"A\"=\"1\"x\n", 4, "after the closing quote"},
      {"value without '='", "REGEDIT4\n\n[A]\n\"A\" \"1\"\n", 4, "'='"},
      {"key without bracket", "REGEDIT4\n\n[A\n", 3, "key"},
      {"lines counted with CR LF", "REGEDIT4\r\n\r\n[A]\r\n\"A\"=\"1\"\r\n?\r\n", 5, "not a key"},
  };
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(file_, c.content);
    RegistryFile store(file_);
    EXPECT_EQ(store.Load(), LoadResult::kFailed);
    EXPECT_NE(store.error().find(file_ + ", line " + std::to_string(c.line) + ": "),
              std::string::npos)
        << store.error();
    EXPECT_NE(store.error().find(c.what), std::string::npos) << store.error();
    EXPECT_TRUE(store.saveBlocked());
    // In some cases [A] was read before the fault, yet a failed load must not leave half-read keys
    // behind.
    EXPECT_FALSE(store.KeyExists("A"));
    // Gives Save a change to write, so its refusal can't come from having nothing to do.
    store.SetString("A", "A", "2");
    EXPECT_FALSE(store.Save());
    EXPECT_EQ(ReadBytes(file_), c.content);
  }
}

// The block belongs to the store, not to the present state of the file: SetString still works in
// memory, but mending the file does not make Save possible again.
TEST_F(RegistryFileTest, FailedLoadBlocksSavingEvenAfterTheFileIsRepaired) {
  WriteBytes(file_, "garbage\n");
  RegistryFile store(file_);
  ASSERT_EQ(store.Load(), LoadResult::kFailed);
  const std::string repaired = "REGEDIT4\r\n\r\n[A]\r\n\"A\"=\"1\"\r\n\r\n";
  WriteBytes(file_, repaired);
  ASSERT_TRUE(store.SetString("A", "A", "2"));
  EXPECT_FALSE(store.Save());
  EXPECT_EQ(ReadBytes(file_), repaired);
}

// Load succeeded here, so the refusal comes from Save itself, which parses the file again before
// merging and names the bad line in its error as Load would.
TEST_F(RegistryFileTest, FileBrokenAfterLoadIsNotOverwritten) {
  WriteBytes(file_, "REGEDIT4\r\n\r\n[A]\r\n\"A\"=\"1\"\r\n\r\n");
  RegistryFile store(file_);
  ASSERT_EQ(store.Load(), LoadResult::kLoaded);
  const std::string broken = "REGEDIT4\r\n\r\n[A]\r\n\"A\"=\"half\r\n";
  WriteBytes(file_, broken);
  ASSERT_TRUE(store.SetString("A", "A", "2"));
  EXPECT_FALSE(store.Save());
  EXPECT_NE(store.error().find(file_ + ", line 4"), std::string::npos) << store.error();
  EXPECT_EQ(ReadBytes(file_), broken);
}

// Tests run as root, so an unreadable file is made by putting a folder where the file goes.
TEST_F(RegistryFileTest, FolderInPlaceOfTheFileFailsToLoad) {
  // A path that exists but can't be read as a file must give kFailed, since kMissing would leave
  // saving allowed.
  fs::create_directory(file_);
  RegistryFile store(file_);
  EXPECT_EQ(store.Load(), LoadResult::kFailed);
  EXPECT_NE(store.error().find(file_), std::string::npos) << store.error();
  ASSERT_TRUE(store.SetString("A", "A", "1"));
  EXPECT_FALSE(store.Save());
  EXPECT_TRUE(fs::is_directory(file_));
}

TEST_F(RegistryFileTest, ValueWithControlByteIsRefused) {
  struct Case {
    const char* name;
    std::string value;
    bool accepted;
  };
  // The border lies at 0x20: \x1f is refused and the space accepted. The NUL case passes its
  // length, as the bare literal would end after "a". The UTF-8 case would fail if bytes were
  // compared as signed char, where those from 0x80 up are negative and look smaller than a space.
  const std::vector<Case> cases = {
      {"line feed", "a\nb", false},
      {"carriage return", "a\rb", false},
      {"tab", "a\tb", false},
      {"NUL", std::string("a\0b", 3), false},
      {"unit separator", "\x1f", false},
      {"space", " ", true},
      {"DEL", "\x7f", true},
      {"UTF-8 letters", "K\xC3\xA4se \xE2\x82\xAC", true},
  };
  WriteBytes(file_, "REGEDIT4\r\n\r\n[A]\r\n\"V\"=\"old\"\r\n\r\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegistryFile store(file_);
    ASSERT_EQ(store.Load(), LoadResult::kLoaded) << store.error();
    EXPECT_EQ(store.SetString("A", "V", c.value), c.accepted);
    EXPECT_EQ(store.SetString("A", "Name " + c.value, "x"), c.accepted);
    // Save works after a refusal too: the refused set leaves no trace in the file and does not
    // block the store.
    ASSERT_TRUE(store.Save()) << store.error();
    RegistryFile reread(file_);
    ASSERT_EQ(reread.Load(), LoadResult::kLoaded) << reread.error();
    EXPECT_EQ(reread.GetString("A", "V"), c.accepted ? c.value : "old");
    // Puts the start content back, since an accepted case leaves its value and an extra name in
    // the file.
    WriteBytes(file_, "REGEDIT4\r\n\r\n[A]\r\n\"V\"=\"old\"\r\n\r\n");
  }
}

TEST_F(RegistryFileTest, MissingFileIsCreatedWithItsFolders) {
  const std::string nested = dir_ + "/config/tpws/registry.reg";
  RegistryFile store(nested);
  EXPECT_EQ(store.Load(), LoadResult::kMissing);
  EXPECT_EQ(store.error(), "");
  EXPECT_FALSE(store.saveBlocked());
  EXPECT_FALSE(store.KeyExists(kServerKey));
  ASSERT_TRUE(store.SetString(kServerKey, "WebPort", "8080"));
  ASSERT_TRUE(store.Save()) << store.error();

  EXPECT_TRUE(fs::is_directory(dir_ + "/config/tpws"));
  RegistryFile reread(nested);
  ASSERT_EQ(reread.Load(), LoadResult::kLoaded) << reread.error();
  EXPECT_EQ(reread.GetString(kServerKey, "WebPort"), "8080");
}

TEST(RegistryFileDefaultPath, FollowsEnvironment) {
  struct Case {
    const char* name;
    const char* registry;
    const char* config;
    const char* home;
    std::string expected;
  };
  // nullptr stands for an unset variable and "" for one set to nothing; for the first two
  // variables both pass the choice on to the next. TPWS_REGISTRY is the whole path, while the
  // other two only give the folder it is built on.
  const std::vector<Case> cases = {
      {"TPWS_REGISTRY first", "/r/x.reg", "/xdg", "/home/u", "/r/x.reg"},
      {"empty TPWS_REGISTRY", "", "/xdg", "/home/u", "/xdg/tpws/registry.reg"},
      {"XDG_CONFIG_HOME", nullptr, "/xdg", "/home/u", "/xdg/tpws/registry.reg"},
      {"empty XDG_CONFIG_HOME", nullptr, "", "/home/u", "/home/u/.config/tpws/registry.reg"},
      {"HOME only", nullptr, nullptr, "/home/u", "/home/u/.config/tpws/registry.reg"},
  };
  const char* names[] = {"TPWS_REGISTRY", "XDG_CONFIG_HOME", "HOME"};
  // Copied into strings, because a pointer from getenv may go stale once setenv or unsetenv
  // changes the variable.
  std::vector<std::optional<std::string>> saved;
  for (const char* name : names) {
    const char* value = std::getenv(name);
    saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const char* values[] = {c.registry, c.config, c.home};
    for (int i = 0; i < 3; ++i) {
      if (values[i]) {
        ::setenv(names[i], values[i], 1);
      } else {
        ::unsetenv(names[i]);
      }
    }
    // EXPECT, not ASSERT: a failed ASSERT would return here and leave the changed variables to
    // later tests in this process.
    EXPECT_EQ(RegistryFile::DefaultPath(), c.expected);
  }
  for (int i = 0; i < 3; ++i) {
    if (saved[i]) {
      ::setenv(names[i], saved[i]->c_str(), 1);
    } else {
      ::unsetenv(names[i]);
    }
  }
}

}  // namespace
