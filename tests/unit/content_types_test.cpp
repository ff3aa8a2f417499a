// Content types: the store's HKEY_CLASSES_ROOT overrides the system's mime.types table.

#include "http/content_types.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

// The rows tell apart a type that is set, one that is set but empty, a key with only a default
// value, and a "Content Type" that is not a string.
const char kStore[] =
    "REGEDIT4\r\n"
    "\r\n"
    "[HKEY_CLASSES_ROOT\\.html]\r\n"
    "\"Content Type\"=\"text/x-store-html\"\r\n"
    "\r\n"
    "[HKEY_CLASSES_ROOT\\.htm]\r\n"
    "\"Content Type\"=\"text/x-store-htm\"\r\n"
    "\r\n"
    "[HKEY_CLASSES_ROOT\\.empty]\r\n"
    "\"Content Type\"=\"\"\r\n"
    "\r\n"
    "[HKEY_CLASSES_ROOT\\.novalue]\r\n"
    "@=\"novaluefile\"\r\n"
    "\r\n"
    "[HKEY_CLASSES_ROOT\\.dword]\r\n"
    "\"Content Type\"=dword:00000001\r\n"
    "\r\n";

// The novalue line shows that a store key without a type still hides this table. The docs line
// would match a folder named old.docs if the extension were cut at the folder's dot and the slash
// ignored.
const char kMimeTypes[] =
    "# The system's type table.\n"
    "text/html\t\thtml htm\n"
    "text/plain txt TEXT\n"
    "image/png png # a comment after the extensions\n"
    "application/x-novalue novalue\n"
    "application/x-docs docs\n"
    "application/x-first dup\n"
    "application/x-second dup\n"
    "application/x-no-extensions\n"
    "\n";

// Gives each test its own folder with both sources written to it and the store already loaded, so
// a test may delete a file without disturbing another.
class ContentTypesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TPWS_TEST_TMP");
    fs::path root = base ? fs::path(base) : fs::temp_directory_path();
    fs::create_directories(root);
    std::string pattern = (root / "content_types_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    Write(dir_ / "registry.reg", kStore);
    Write(dir_ / "mime.types", kMimeTypes);
    // Built only here because its path is not known until the folder exists, hence the optional.
    store_.emplace((dir_ / "registry.reg").string());
    ASSERT_EQ(store_->Load(), platform::RegistryFile::LoadResult::kLoaded) << store_->error();
  }
  void TearDown() override {
    // With an error code the removal does not throw, so a failed clean-up cannot fail the test.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  static void Write(const fs::path& path, const char* text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string MimeTypes() const { return (dir_ / "mime.types").string(); }

  fs::path dir_;
  std::optional<platform::RegistryFile> store_;
};

struct LookupCase {
  const char* name;
  const char* path;
  // An empty string is a type that is registered as empty; nullopt means no type was found.
  std::optional<std::string> expected;
};

TEST_F(ContentTypesTest, StoreFirstThenSystemTable) {
  const LookupCase cases[] = {
      {"store overrides the system table", "/web/index.html", "text/x-store-html"},
      {"store key matches without regard to case", "/web/INDEX.HTM", "text/x-store-htm"},
      {"registered empty value is an empty type", "/web/a.empty", ""},
      {"key without Content Type has no type, though the system table has one", "/web/a.novalue",
       std::nullopt},
      {"value of another type is missing", "/web/a.dword", std::nullopt},
      {"system table", "/web/readme.txt", "text/plain"},
      {"system table without regard to the given case", "/web/README.TXT", "text/plain"},
      {"system table without regard to its own case", "/web/notes.text", "text/plain"},
      {"comment after the extensions", "/web/pic.png", "image/png"},
      {"first line naming an extension wins", "/web/a.dup", "application/x-first"},
      {"last dot counts", "/web/archive.tar.png", "image/png"},
      {"unknown extension", "/web/a.xyz", std::nullopt},
      {"no dot in the path", "/web/README", std::nullopt},
      {"dot in a folder name", "/web/old.docs/README", std::nullopt},
      {"bare dot", "/web/file.", std::nullopt},
  };
  const ContentTypes types(&*store_, MimeTypes());
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.path);
    // Goes through ExtensionOf as well, so a path without a dot is looked up whole and finds
    // nothing.
    EXPECT_EQ(types.Lookup(ContentTypes::ExtensionOf(c.path)), c.expected);
  }
}

// A null store and a missing table file are both allowed, and the other source then answers alone.
// The .empty extension, an empty type with the store, has no type here because the table does not
// name it.
TEST_F(ContentTypesTest, EachSourceWorksAlone) {
  const ContentTypes systemOnly(nullptr, MimeTypes());
  EXPECT_EQ(systemOnly.Lookup(".html"), "text/html");
  EXPECT_EQ(systemOnly.Lookup(".empty"), std::nullopt);

  const ContentTypes storeOnly(&*store_, (dir_ / "no-such-file").string());
  EXPECT_EQ(storeOnly.Lookup(".html"), "text/x-store-html");
  EXPECT_EQ(storeOnly.Lookup(".txt"), std::nullopt);
}

TEST_F(ContentTypesTest, SystemTableIsReadOnce) {
  const ContentTypes types(nullptr, MimeTypes());
  // Removed after construction but before the first lookup, so the table must have been read by
  // the constructor; reading it on demand would find no file.
  fs::remove(dir_ / "mime.types");
  EXPECT_EQ(types.Lookup(".png"), "image/png");
}

// The cut takes no notice of slashes: a dot in a folder name yields ".docs/README", and a path
// without a dot comes back whole. Neither matches a registered extension, which is how such files
// end up without a type.
TEST(ContentTypesExtension, CutFromTheLastDotOfTheWholePath) {
  struct Case {
    const char* path;
    const char* expected;
  } const cases[] = {
      {"/web/index.html", ".html"},
      {"/web/archive.tar.gz", ".gz"},
      {"/web/old.docs/README", ".docs/README"},
      {"/web/README", "/web/README"},
      {"/web/.profile", ".profile"},
      {"/web/file.", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ContentTypes::ExtensionOf(c.path), c.expected);
  }
}

}  // namespace
