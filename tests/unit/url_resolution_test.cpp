// URL resolution as the connection calls it: the target record for a URL under a real root
// folder, the containment rule, and a folder's default file.

#include "http/url_resolution.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "http/request.h"
#include "platform/paths.h"
#include "resources/strings.h"

namespace {

namespace fs = std::filesystem;

// Gives each test its own folder tree on disk, so that URLs are resolved against files and folders
// that really exist. The root's name has no trailing slash; expected paths are therefore formed by
// appending text that starts with one.
class UrlResolution : public ::testing::Test {
 protected:
  void SetUp() override {
    // An unset and an empty variable both fall back to /tmp.
    const char* base = std::getenv("TPWS_TEST_TMP");
    fs::path parent = base && *base ? base : "/tmp";
    fs::create_directories(parent);
    std::string pattern = (parent / "urls-XXXXXX").string();
    // mkdtemp writes the unique name over the X's in place, so it needs a writable buffer, and the
    // string holds the real folder name afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    for (const char* folder : {"/cgi", "/docs", "/apps", "/empty", "/docs/default.html"})
      fs::create_directories(root_ + folder);
    // Opening a stream creates no folders, so these files can only be written once the loop above
    // has run.
    for (const char* file : {"/a.html", "/cgi/p.exe", "/cgi/run.BAT", "/cgi/lib.dll",
                             "/cgi/notes.txt", "/docs/index.htm", "/apps/default.bat"})
      std::ofstream(root_ + file) << "x";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string root_;
};

// Each row checks the complete record, failures included. A path that escapes the root gives 400
// with no path and attributes 0, while a missing one gives 404 with no path but the directory
// attribute. A query for a file that is no program also gives 400, yet keeps the path it found.
TEST_F(UrlResolution, TargetRecordForEachKindOfUrl) {
  constexpr std::uint32_t kDir = platform::FILE_ATTRIBUTE_DIRECTORY;
  constexpr std::uint32_t kFile = platform::FILE_ATTRIBUTE_NORMAL;
  struct {
    const char* name;
    // A std::string because one row holds a NUL: its length of 9 counts the seven characters of
    // "/a.html", the NUL and the "x", which a plain C string would cut off.
    std::string url;
    int runKind;
    int status;
    const char* filePath;  // under the root; null for none
    std::uint32_t attributes;
    const char* pathInfo;
    int runKindAfter;
  } cases[] = {
      {"a file", "/a.html", kRunNone, 0, "/a.html", kFile, "", kRunNone},
      {"dot segments inside", "/cgi/../a.html", kRunNone, 0, "/a.html", kFile, "", kRunNone},
      {"a folder loses its slash", "/docs/", kRunNone, 0, "/docs", kDir, "", kRunNone},
      {"the root itself", "/", kRunNone, 0, "", kDir, "", kRunNone},
      {"path info after a file", "/cgi/p.exe/x/y", kRunQuery, 0, "/cgi/p.exe", kFile, "/x/y",
       kRunProgram},
      {"program by extension, any case", "/cgi/run.BAT", kRunQuery, 0, "/cgi/run.BAT", kFile, "",
       kRunProgram},
      {"library", "/cgi/lib.dll", kRunQuery, 0, "/cgi/lib.dll", kFile, "", kRunLibrary},
      {"a query for no program", "/cgi/notes.txt", kRunQuery, 400, "/cgi/notes.txt", kFile, "",
       kRunQuery},
      {"a query for a folder stays a query", "/empty", kRunQuery, 0, "/empty", kDir, "", kRunQuery},
      {"missing", "/missing.html", kRunNone, 404, nullptr, kDir, "", kRunNone},
      {"missing below a folder", "/empty/a/b", kRunNone, 404, nullptr, kDir, "", kRunNone},
      {"leaves the root", "/../a.html", kRunNone, 400, nullptr, 0, "", kRunNone},
      {"beside the root", "x.html", kRunNone, 400, nullptr, 0, "", kRunNone},
      {"a decoded NUL", std::string("/a.html\0x", 9), kRunNone, 400, nullptr, 0, "", kRunNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UrlTarget target = ResolveUrl(root_, c.url, c.runKind);
    EXPECT_EQ(target.status, c.status);
    EXPECT_EQ(target.filePath, c.filePath ? root_ + c.filePath : "");
    EXPECT_EQ(target.fileAttributes, c.attributes);
    EXPECT_EQ(target.pathInfo, c.pathInfo);
    // The translated path is the root plus the path info, so "/x/y" gives root_ + "/x/y"; without
    // path info it stays empty.
    EXPECT_EQ(target.pathTranslated, *c.pathInfo ? root_ + c.pathInfo : "");
    EXPECT_EQ(target.runKind, c.runKindAfter);
  }
}

// The path is appended to the root as plain text before it is normalised, so "2/x" under
// "/srv/www" becomes "/srv/www2/x", which shares the root's letters but lies outside it.
TEST(MakeFullPath, InsideOnlyWhenTheNormalisedPathStartsWithTheRootAsAFolder) {
  struct {
    const char* root;
    const char* path;
    bool inside;
    const char* full;
  } cases[] = {
      {"/srv/www", "/a/../b", true, "/srv/www/b"},
      {"/srv/www", "", true, "/srv/www"},
      {"/srv/www", "/..", false, "/srv"},
      {"/srv/www", "/../www2/x", false, "/srv/www2/x"},
      {"/srv/www", "2/x", false, "/srv/www2/x"},
      {"/srv/Www", "/../www/x", false, "/srv/www/x"},  // bytes compare, not letters
      {"/", "/etc/../x", true, "/x"},
      {"/", "/../../x", true, "/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " + " + c.path);
    // MakeFullPath replaces its argument with the normalised path, also when it returns false, so
    // it gets a copy.
    std::string path = c.path;
    EXPECT_EQ(MakeFullPath(c.root, path), c.inside);
    EXPECT_EQ(path, c.full);
  }
}

TEST_F(UrlResolution, DefaultFileIsTheFirstOfTheListThatIsAFile) {
  // "default.html" in docs is a folder, so "index.htm" is next in line.
  EXPECT_EQ(FindDefaultFile(root_, root_ + "/docs", resources::kDefaultDocuments),
            root_ + "/docs/index.htm");
  EXPECT_EQ(FindDefaultFile(root_, root_ + "/apps", resources::kDefaultDocuments), "");
  // The same folder gave nothing above: default.bat is found through the application list but not
  // through the document list.
  EXPECT_EQ(FindDefaultFile(root_, root_ + "/apps", resources::kDefaultApplications),
            root_ + "/apps/default.bat");
  EXPECT_EQ(FindDefaultFile(root_, root_ + "/empty", resources::kDefaultApplications), "");
}

}  // namespace
