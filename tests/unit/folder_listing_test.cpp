/*
 * Pins down the HTML that a folder listing sends, byte by byte where the layout matters. Folder
 * and File build entries in memory for WriteListingEntry, which appends one line, and for
 * WriteFolderListing, which returns a whole page. The reading tests go through the file system
 * instead: TempFolder makes real files, ReadFolder takes in their names, and repeated calls of
 * Read then deliver the page in pieces until one returns 0. Changes made between ReadFolder and
 * the first Read show up in the page.
 */
#include "http/folder_listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/unit/utc_zone.h"

namespace {

constexpr platform::TimeValue k19971208_1405 = 881589900;   // 1997-12-08 14:05:00 UTC
// At 59 seconds past the minute, the expected text 09:30 holds only if the listing drops the
// seconds instead of rounding to 09:31.
constexpr platform::TimeValue k20240229_0930 = 1709199059;  // 2024-02-29 09:30:59 UTC

const std::string kBlankImage =
    "<img src=\"/TolvanGraphics/Blank.gif\" align=bottom alt=\"     \" border=0 width=16 "
    "height=16>";
const std::string kFileImage =
    "<img src=\"/TolvanGraphics/File.gif\" align=bottom alt=\"     \" border=0 width=16 height=16>";
const std::string kFolderImage =
    "<img src=\"/TolvanGraphics/Folder.gif\" align=bottom alt=\"     \" border=0 width=16 "
    "height=16>";
const std::string kPrevImage =
    "<img src=\"/TolvanGraphics/Prev.gif\" align=bottom alt=\"     \" border=0 width=16 height=16>";
const std::string kRootExplanation =
    "The URL specified is a folder that does not contain a default document or application. The "
    "following is a listing of what documents and subfolders it does have; please select "
    "one:<p>\n";

ListingEntry Folder(std::string name, platform::TimeValue modified = k19971208_1405) {
  ListingEntry entry;
  entry.name = std::move(name);
  entry.isFolder = true;
  // Neither "." nor ".." is marked hidden, so the tests that expect them to be skipped show that
  // the writer knows them by name and does not rely on this flag.
  entry.isHidden = entry.name.size() > 1 && entry.name[0] == '.' && entry.name != "..";
  entry.modified = modified;
  return entry;
}

ListingEntry File(std::string name, unsigned long long size = 0,
                  platform::TimeValue modified = k20240229_0930) {
  ListingEntry entry;
  entry.name = std::move(name);
  entry.isHidden = entry.name[0] == '.';
  entry.size = size;
  entry.modified = modified;
  return entry;
}

// Writes one line without icons into an empty string, so the result is that line alone. The return
// value 1 means that a line was written, so only visible entries belong here.
std::string EntryLine(const ListingEntry& entry, const std::string& folderUrl) {
  std::string out;
  EXPECT_EQ(WriteListingEntry(out, entry, folderUrl, false), 1) << entry.name;
  return out;
}

// --- The whole page ---------------------------------------------------------------------

struct PageCase {
  const char* label;
  const char* url;
  bool icons;
  std::string expected;
};

// A folder line has 15 characters of time, 2 blanks, 8 of size and 1 blank, which makes 26, the
// width of the heading up to "Name". With icons the heading gets the blank image, as wide as those
// in the lines. The root page has the explanation and no parent link; a subfolder has it the other
// way round.
std::vector<PageCase> PageCases() {
  // The time is padded to 15 characters and every size text shows 8 wide, so the anchors line
  // up under "Name" in the heading.
  return {
      {"root without icons", "/", false,
       "<html><h1>http://localhost/</h1><p>\n" + kRootExplanation +
           "<pre> Last Modified       Size Name\n<hr>\n"
           " 12/08/97 14:05    Folder <a href=\"/docs\">docs</a>\n"
           " 02/29/24 09:30        2K <a href=\"/readme.txt\">readme.txt</a>\n"
           "</pre>\n\r\n"},
      {"root with icons", "/", true,
       "<html><h1>http://localhost/</h1><p>\n" + kRootExplanation +
           "<pre> Last Modified       Size " + kBlankImage + "Name\n<hr>\n" +
           " 12/08/97 14:05    Folder <a href=\"/docs\">" + kFolderImage + "docs</a>\n" +
           " 02/29/24 09:30        2K <a href=\"/readme.txt\">" + kFileImage + "readme.txt</a>\n" +
           "</pre>\n\r\n"},
      {"subfolder without icons", "/pub", false,
       "<html><h1>http://localhost/pub</h1><p>\n"
       "<pre> Last Modified       Size Name\n<hr>\n"
       " 12/08/97 14:05    Folder <a href=\"/pub/docs\">docs</a>\n"
       " 02/29/24 09:30        2K <a href=\"/pub/readme.txt\">readme.txt</a>\n"
       "</pre>\n"
       "<hr><h3><a href=\".\"> Parent Folder</a></h3>\n\r\n"},
      {"subfolder with icons", "/pub/", true,
       "<html><h1>http://localhost/pub/</h1><p>\n<pre> Last Modified       Size " + kBlankImage +
           "Name\n<hr>\n" + " 12/08/97 14:05    Folder <a href=\"/pub/docs\">" + kFolderImage +
           "docs</a>\n" + " 02/29/24 09:30        2K <a href=\"/pub/readme.txt\">" + kFileImage +
           "readme.txt</a>\n" + "</pre>\n<hr><h3><a href=\".\">" + kPrevImage +
           " Parent Folder</a></h3>\n\r\n"},
  };
}

TEST(FolderListingPage, MatchesTheExactBytesForRootAndSubfolderWithAndWithoutIcons) {
  const std::vector<ListingEntry> entries = {Folder("docs"), File("readme.txt", 2048)};
  for (const PageCase& c : PageCases()) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(WriteFolderListing(c.url, "localhost", c.icons, entries), c.expected);
  }
}

TEST(FolderListingPage, ShowsEmptyWhenNoEntryIsVisible) {
  const std::string expected =
      "<html><h1>http://localhost/pub</h1><p>\n"
      "<pre> Last Modified       Size Name\n<hr>\n"
      "<strong>empty</strong>\n"
      "</pre>\n"
      "<hr><h3><a href=\".\"> Parent Folder</a></h3>\n\r\n";
  // The list itself is empty only in the first case. In the other two every entry is skipped while
  // the page is written, so "empty" has to depend on the lines written and not on the number of
  // entries.
  struct {
    const char* label;
    std::vector<ListingEntry> entries;
  } cases[] = {
      {"folder that could not be read", {}},
      {"only hidden entries", {Folder(".git"), File(".profile", 10)}},
      {"only dot entries", {Folder("."), Folder("..")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(WriteFolderListing("/pub", "localhost", false, c.entries), expected);
  }
}

TEST(FolderListingPage, SkipsHiddenEntriesAndListsTheOthers) {
  const std::vector<ListingEntry> entries = {Folder(".cache"), Folder("src"), File(".env", 5),
                                             File("main.c", 5)};
  std::string page = WriteFolderListing("/", "localhost", false, entries);
  EXPECT_EQ(page.find(".cache"), std::string::npos);
  EXPECT_EQ(page.find(".env"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"/src\">src</a>"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"/main.c\">main.c</a>"), std::string::npos);
  EXPECT_EQ(page.find("<strong>empty</strong>"), std::string::npos);
}

TEST(FolderListingPage, EscapesServerNameAndUrlInTheTitle) {
  std::string page = WriteFolderListing("/<i>\"x'&/", "a&b", false, {});
  // Searching backwards from position 0 can match only at the start, which makes this a test for a
  // prefix. In the title the URL is HTML-escaped but not percent-encoded: a less-than sign becomes
  // &lt;, where a link would carry %3C.
  EXPECT_EQ(page.rfind("<html><h1>http://a&amp;b/&lt;i&gt;&quot;x&#39;&amp;/</h1><p>\n", 0), 0u)
      << page;
}

// --- One entry --------------------------------------------------------------------------

TEST(FolderListingEntry, SkipsDotEntriesAndHiddenEntries) {
  const ListingEntry skipped[] = {Folder("."), Folder(".."), Folder(".git"), File(".profile")};
  for (const ListingEntry& entry : skipped) {
    SCOPED_TRACE(entry.name);
    // The text is not empty beforehand, so the test also notices a writer that clears it or adds
    // part of a line before it decides to skip the entry.
    std::string out = "before";
    EXPECT_EQ(WriteListingEntry(out, entry, "/", true), 0);
    EXPECT_EQ(out, "before");
  }
}

struct LinkCase {
  const char* label;
  std::string folderUrl;
  std::string name;
  std::string href;   // as it stands in the attribute
  std::string shown;  // as it stands in the anchor's content
};

// RFC 3986 section 3.3 decides which bytes a path may carry as they are; the rest are
// percent-encoded, and the result is HTML-escaped for the attribute.
TEST(FolderListingEntry, EncodesLinksAndEscapesNames) {
  // Each href goes through two steps in a fixed order. In "Tom & Jerry's" the blanks become %20,
  // while & and ' may stand in a path and pass; the HTML step then turns them into &amp; and
  // &#39;. In the other order the # of &#39; would itself become %23 and spoil the link.
  const LinkCase cases[] = {
      {"blanks in folder and name", "/my docs/", "a b.txt", "/my%20docs/a%20b.txt", "a b.txt"},
      {"markup in name", "/docs/", "<b>x</b>.txt", "/docs/%3Cb%3Ex%3C/b%3E.txt",
       "&lt;b&gt;x&lt;/b&gt;.txt"},
      {"fragment, query and percent", "/docs/", "a#b?c%d.txt", "/docs/a%23b%3Fc%25d.txt",
       "a#b?c%d.txt"},
      {"quote, ampersand and apostrophe", "/docs/", "\"Tom & Jerry's\".txt",
       "/docs/%22Tom%20&amp;%20Jerry&#39;s%22.txt", "&quot;Tom &amp; Jerry&#39;s&quot;.txt"},
      {"sub-delims and pchar kept", "/docs/", "a(1)+b=c;d,e!f$g*h:i@j~k-_.txt",
       "/docs/a(1)+b=c;d,e!f$g*h:i@j~k-_.txt", "a(1)+b=c;d,e!f$g*h:i@j~k-_.txt"},
      {"bytes of 0x80 and above", "/docs/", "caf\xC3\xA9.txt", "/docs/caf%C3%A9.txt",
       "caf\xC3\xA9.txt"},
      {"control bytes and backslash", "/docs/", "a\tb\\c", "/docs/a%09b%5Cc", "a\tb\\c"},
      {"percent in folder url", "/100%/", "x", "/100%25/x", "x"},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(EntryLine(File(c.name, 0, k19971208_1405), c.folderUrl),
              " 12/08/97 14:05      &lt; 1K <a href=\"" + c.href + "\">" + c.shown + "</a>\n");
  }
}

// "//host/.." names the root folder, but a link "//host/x" would lead a browser to another host.
TEST(FolderListingPage, LeadingSlashesOfTheUrlDoNotMakeLinksToAnotherHost) {
  const std::vector<ListingEntry> entries = {File("a.txt", 1)};
  for (const std::string url : {"//evil.example/..", "///evil.example/..", "//"}) {
    SCOPED_TRACE(url);
    const std::string page = WriteFolderListing(url, "h", false, entries);
    EXPECT_EQ(page.find("href=\"//"), std::string::npos) << page;
    // Without this check, a page with no link at all would pass the one above.
    EXPECT_NE(page.find("<a href=\"/"), std::string::npos) << page;
  }
}

TEST(FolderListingPage, LinksTheSameWithOrWithoutTrailingSlash) {
  const std::vector<ListingEntry> entries = {Folder("sub"), File("a.txt", 1)};
  std::string withoutSlash = WriteFolderListing("/docs", "h", false, entries);
  std::string withSlash = WriteFolderListing("/docs/", "h", false, entries);
  for (const std::string& page : {withoutSlash, withSlash}) {
    EXPECT_NE(page.find("<a href=\"/docs/sub\">sub</a>"), std::string::npos) << page;
    EXPECT_NE(page.find("<a href=\"/docs/a.txt\">a.txt</a>"), std::string::npos) << page;
  }
  // Only the title shows the URL as it was asked for.
  std::size_t titleEnd = withSlash.find("</h1>");
  EXPECT_EQ(withoutSlash.substr(withoutSlash.find("</h1>")), withSlash.substr(titleEnd));
}

TEST(FolderListingEntry, SizeTexts) {
  // Sizes are cut down to whole K: 2047 / 1024 gives 1K, and 4294967295 / 1024 gives 4194303K,
  // which fills the 8 columns exactly. One byte more switches to a fixed text. The width counts
  // characters as shown, so &lt; takes 4 bytes but only one column.
  const struct {
    const char* label;
    ListingEntry entry;
    const char* text;
  } cases[] = {
      {"empty file", File("f", 0), "    &lt; 1K"},
      {"1023 bytes", File("f", 1023), "    &lt; 1K"},
      {"1024 bytes", File("f", 1024), "      1K"},
      {"2047 bytes", File("f", 2047), "      1K"},
      {"1 MiB", File("f", 1048576), "   1024K"},
      {"just under 4 GiB", File("f", 4294967295ULL), "4194303K"},
      {"4 GiB", File("f", 4294967296ULL), "   &gt; 4GB"},
      {"far above 4 GiB", File("f", 1ULL << 40), "   &gt; 4GB"},
      {"folder", Folder("d"), "  Folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ListingSizeText(c.entry), c.text);
    // Looks for the same text in a real line, with a blank on either side, so that ListingSizeText
    // and WriteListingEntry cannot drift apart.
    EXPECT_NE(EntryLine(c.entry, "/").find(std::string(" ") + c.text + " <a "), std::string::npos);
  }
}

// --- Reading a folder -------------------------------------------------------------------

class TempFolder {
 public:
  // Makes a new folder under TPWS_TEST_TMP, or under /tmp if that is unset or empty. mkdtemp
  // replaces the X's in place, so it needs the writable buffer of pattern. On failure path stays
  // empty, which the tests check before they add anything.
  TempFolder() {
    const char* base = std::getenv("TPWS_TEST_TMP");
    std::filesystem::path parent = base && *base ? base : "/tmp";
    std::filesystem::create_directories(parent);
    std::string pattern = (parent / "listing-XXXXXX").string();
    path = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempFolder() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
  // Creates the file or replaces its content, and then sets both of its times. The stream is a
  // temporary that closes at the end of its statement; were it still open, its last write could
  // come after utimensat and put the current time back.
  void AddFile(const std::string& name, std::size_t size, platform::TimeValue modified) {
    std::string full = path + "/" + name;
    std::ofstream(full, std::ios::binary) << std::string(size, 'x');
    timespec times[2] = {{static_cast<time_t>(modified), 0}, {static_cast<time_t>(modified), 0}};
    utimensat(AT_FDCWD, full.c_str(), times, 0);
  }
  void AddFolder(const std::string& name) { std::filesystem::create_directory(path + "/" + name); }

  std::string path;
};

// The entries a page links to, in the order it shows them (the parent link is relative).
std::vector<std::string> LinkedNames(const std::string& page) {
  std::vector<std::string> names;
  const std::string anchor = "<a href=\"/";
  for (std::size_t at = page.find(anchor); at != std::string::npos; at = page.find(anchor, at)) {
    // A quote inside an href is written as %22, so the first quote followed by a greater-than sign
    // really ends the attribute. The name behind it is still HTML-escaped, and on a page with
    // icons it would include the image.
    at = page.find("\">", at) + 2;
    names.push_back(page.substr(at, page.find("</a>", at) - at));
  }
  return names;
}

void ExpectHolds(const std::string& page, const std::string& text) {
  EXPECT_NE(page.find(text), std::string::npos) << text << "\n in \n" << page;
}

std::string ReadWhole(CFolderListing& listing) {
  std::string page;
  char piece[256];
  while (std::size_t n = listing.Read(piece, sizeof piece)) page.append(piece, n);
  return page;
}

TEST(FolderListingRead, ListsFoldersFirstThenFilesByNameIgnoringCase) {
  TempFolder folder;
  ASSERT_FALSE(folder.path.empty());
  folder.AddFile("beta.txt", 3000, k20240229_0930);
  // This name and the next differ only in case, so the test needs a file system that tells them
  // apart. The page has to show "Alpha.txt" first although it was added later, while "beta.txt"
  // before "Zed.txt" shows that case is otherwise ignored.
  folder.AddFile("alpha.txt", 1, k20240229_0930);
  folder.AddFile("Alpha.txt", 2, k20240229_0930);
  folder.AddFile("Zed.txt", 0, k20240229_0930);
  folder.AddFile(".profile", 4, k20240229_0930);
  folder.AddFolder("zeta");
  folder.AddFolder("Docs");
  folder.AddFolder(".git");
  // Links are followed: a link to a folder lists as a folder, a dangling one is left out.
  ASSERT_EQ(symlink("zeta", (folder.path + "/Link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (folder.path + "/broken").c_str()), 0);

  CFolderListing listing("/d/", "h", false);
  ASSERT_TRUE(listing.ReadFolder(folder.path));
  const std::string page = ReadWhole(listing);
  EXPECT_EQ(LinkedNames(page), (std::vector<std::string>{"Docs", "Link", "zeta", "Alpha.txt",
                                                         "alpha.txt", "beta.txt", "Zed.txt"}))
      << page;
  ExpectHolds(page, " 02/29/24 09:30        2K <a href=\"/d/beta.txt\">beta.txt</a>\n");
  ExpectHolds(page, "    Folder <a href=\"/d/Link\">Link</a>\n");
}

TEST(FolderListingRead, LeavesOutWhatVanishesAndShowsWhatChangedBeforeItsLineIsWritten) {
  TempFolder folder;
  ASSERT_FALSE(folder.path.empty());
  folder.AddFile("gone.txt", 1, k20240229_0930);
  folder.AddFile("grown.txt", 1, k20240229_0930);
  folder.AddFile("kept.txt", 1, k20240229_0930);
  CFolderListing listing("/", "h", false);
  // The names are taken in here, so the changes below have to come after this call and before the
  // first Read. Each entry is looked up again when its line is written: "gone.txt" gets no line,
  // and "grown.txt" shows its new time and 5000 / 1024 = 4K.
  ASSERT_TRUE(listing.ReadFolder(folder.path));
  std::filesystem::remove(folder.path + "/gone.txt");
  folder.AddFile("grown.txt", 5000, k19971208_1405);
  const std::string page = ReadWhole(listing);
  EXPECT_EQ(page.find("gone.txt"), std::string::npos) << page;
  ExpectHolds(page, " 12/08/97 14:05        4K <a href=\"/grown.txt\">");
  ExpectHolds(page, "<a href=\"/kept.txt\">");
}

TEST(FolderListingRead, FailsForAFolderThatCannotBeRead) {
  TempFolder folder;
  ASSERT_FALSE(folder.path.empty());
  folder.AddFile("plain.txt", 1, k20240229_0930);
  for (const std::string& path : {folder.path + "/missing", folder.path + "/plain.txt"}) {
    SCOPED_TRACE(path);
    CFolderListing listing("/", "h", false);
    EXPECT_FALSE(listing.ReadFolder(path));
  }
}

// A client that reads slowly holds the sorted names and the piece in its send buffer, never
// the page: whatever the room, no piece is larger, and the listing keeps back at most the
// rest of one line.
TEST(FolderListingPieces, NoPieceExceedsItsRoomAndNothingMoreThanALineIsHeldBack) {
  TempFolder folder;
  ASSERT_FALSE(folder.path.empty());
  // The name stands twice in its line, in the href and as the text, so the line is longer than 400
  // bytes and has to be split for rooms of 1 to 300.
  const std::string longName(200, 'n');
  for (const std::string name : {"a.txt", "b b.txt", "c&d.txt", "e.txt"})
    folder.AddFile(name, 10, k20240229_0930);
  folder.AddFile(longName, 10, k20240229_0930);
  folder.AddFolder("sub");
  CFolderListing whole("/pub/", "h", true);
  ASSERT_TRUE(whole.ReadFolder(folder.path));
  const std::string page = ReadWhole(whole);
  std::size_t longestLine = 0;
  for (std::size_t start = 0, end; start < page.size(); start = end + 1) {
    end = std::min(page.find('\n', start), page.size());
    longestLine = std::max(longestLine, end - start + 1);
  }

  for (std::size_t room : {1u, 7u, 64u, 300u, 1000u, 65536u}) {
    SCOPED_TRACE(room);
    // Read uses a listing up, so each room needs a new one. The folder does not change in between,
    // and so the pieces must join to the same page.
    CFolderListing listing("/pub/", "h", true);
    ASSERT_TRUE(listing.ReadFolder(folder.path));
    std::string joined;
    std::vector<char> piece(room);
    while (std::size_t n = listing.Read(piece.data(), room)) {
      ASSERT_LE(n, room);
      ASSERT_LE(listing.heldBack(), longestLine);
      joined.append(piece.data(), n);
    }
    EXPECT_EQ(joined, page);
    // The end is lasting: a further call gives 0 again and does not start the page over.
    EXPECT_EQ(listing.Read(piece.data(), room), 0u);
  }
}

}  // namespace
