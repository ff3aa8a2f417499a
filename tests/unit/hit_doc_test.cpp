// Hit records and the hit model: how a request becomes a record, which records stand for the
// same target, how they merge, sort and are shown.

#include "hits/hit_doc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "hits/hit_list.h"
#include "http/request.h"
#include "tests/unit/utc_zone.h"

namespace {

constexpr std::uint32_t kFile = 0x80;
constexpr std::uint32_t kFolder = 0x10;
// All 32 bits are set, the kFolder bit among them. A test of that bit alone would take a missing
// path for a folder; the 404 case with this value expects isFolder 0.
constexpr std::uint32_t kMissing = 0xFFFFFFFF;     // what a path that does not exist reports
constexpr platform::TimeValue kDec08 = 881589802;  // 1997-12-08 14:03:22 UTC

struct Releaser {
  void operator()(CRequest* request) const { request->Release(); }
};
using RequestPtr = std::unique_ptr<CRequest, Releaser>;

// Each member has a default, so a case names just what differs from a plain 200 for a document.
// Designated initializers must follow the order of declaration, so moving a member can break the
// cases.
struct RequestSpec {
  int status = 200;
  int runKind = kRunNone;
  std::string filePath = {};
  std::uint32_t attributes = kFile;
  std::string url = {};
  std::string referer = {};
  platform::TimeValue startTime = kDec08;
};

RequestPtr MakeRequest(const RequestSpec& spec) {
  RequestPtr request(new CRequest);
  request->status = spec.status;
  request->runKind = spec.runKind;
  request->filePath = spec.filePath;
  request->fileAttributes = spec.attributes;
  request->url = spec.url.empty() ? spec.filePath : spec.url;
  if (!spec.referer.empty()) request->headers["referer"] = spec.referer;
  request->startTime = spec.startTime;
  return request;
}

// The request is a temporary that is released at the end of this statement, while the record lives
// on. This works only as long as CHitDoc copies what it needs and keeps no reference to the
// request.
std::unique_ptr<CHitDoc> MakeHit(const RequestSpec& spec) {
  return std::make_unique<CHitDoc>(*MakeRequest(spec));
}

std::vector<std::string> Names(const CHitList& list) {
  std::vector<std::string> names;
  for (std::size_t row = 0; row < list.Size(); ++row) names.push_back(list.At(row).hitName);
  return names;
}

// --- Building a record from a request ---------------------------------------------------

struct RecordCase {
  const char* name;
  RequestSpec request;
  const char* hitName;
  const char* folder;
  int isFolder;
};

TEST(HitRecord, IsNamedAfterItsPathOrItsStatus) {
  // A path is cut behind its last slash: "/srv/www/docs/a.html" gives the folder "/srv/www/docs/"
  // and the name "a.html", while "/" gives the folder "/" and an empty name. The path counts for a
  // status of 200 and for a program that has no status yet. Otherwise the status text is the name
  // and the folder is empty; 299 has no text, so both are empty.
  const RecordCase cases[] = {
      {"document", {.filePath = "/srv/www/docs/a.html"}, "a.html", "/srv/www/docs/", 0},
      {"folder listing names the folder itself",
       {.filePath = "/srv/www/docs", .attributes = kFolder},
       "docs",
       "/srv/www/",
       1},
      {"program still running",
       {.status = 0, .runKind = kRunProgram, .filePath = "/srv/cgi/prog.exe"},
       "prog.exe",
       "/srv/cgi/",
       0},
      {"program answered with an error",
       {.status = 501, .runKind = kRunLibrary | kRunQuery, .filePath = "/srv/cgi/ext.dll"},
       "501 Not Implemented",
       "",
       0},
      {"not found, attributes all set",
       {.status = 404, .filePath = "/srv/www/x", .attributes = kMissing},
       "404 Not Found",
       "",
       0},
      {"redirection of a folder",
       {.status = 302, .filePath = "/srv/www/docs", .attributes = kFolder},
       "302 Redirection",
       "",
       0},
      {"no status and no program", {.status = 0, .filePath = "/srv/www/a.html"}, "", "", 0},
      {"status without a text", {.status = 299, .filePath = "/srv/www/a.html"}, "", "", 0},
      {"path without a slash", {.filePath = "a.html"}, "", "", 0},
      {"root folder itself", {.filePath = "/", .attributes = kFolder}, "", "/", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CHitDoc hit(*MakeRequest(c.request));
    EXPECT_EQ(hit.hitName, c.hitName);
    EXPECT_EQ(hit.folder, c.folder);
    // Stays 0 when the name comes from the status, even if the attributes say folder, as in the
    // 302 case.
    EXPECT_EQ(hit.isFolder, c.isFolder);
    EXPECT_EQ(hit.status, c.request.status);
    EXPECT_EQ(hit.runKind, c.request.runKind);
    EXPECT_EQ(hit.hitCount, 1);
  }
}

TEST(HitRecord, CopiesTheLatestRequestsColumns) {
  RequestPtr request = MakeRequest(
      {.filePath = "/srv/www/a.html", .url = "/A.html", .referer = "http://h/index.html"});
  CHitDoc hit(*request);
  request->status = 500;  // a later change to the request does not reach the record
  EXPECT_EQ(hit.lastUrl, "/A.html");
  EXPECT_EQ(hit.lastReferer, "http://h/index.html");
  EXPECT_EQ(hit.lastHitTime, kDec08);
  EXPECT_EQ(hit.status, 200);
}

// A run kind makes it a program hit whatever the status, 404 included. Without one, 200 is a
// document hit, while 304 and the missing status 0 both count as status hits.
TEST(HitRecord, KindFollowsRunKindThenStatus) {
  EXPECT_TRUE(MakeHit({.status = 0, .runKind = kRunProgram})->IsProgramHit());
  EXPECT_TRUE(MakeHit({.status = 404, .runKind = kRunQuery})->IsProgramHit());
  EXPECT_TRUE(MakeHit({.status = 200})->IsDocumentHit());
  EXPECT_TRUE(MakeHit({.status = 304})->IsStatusHit());
  EXPECT_TRUE(MakeHit({.status = 0})->IsStatusHit());
}

TEST(HitRecord, APartOfAFileIsAHitOfTheFile) {
  // A 206 merges with the file's other hits and shows as the document; a 416 is a status item.
  CHitList list;
  list.AddHit(MakeHit({.filePath = "/srv/www/v.webm"}));
  CHitList::Placement merged = list.AddHit(MakeHit({.status = 206, .filePath = "/srv/www/v.webm"}));
  EXPECT_TRUE(merged.merged);
  ASSERT_EQ(list.Size(), 1u);
  const CHitDoc& part = list.At(0);
  EXPECT_EQ(part.hitName, "v.webm");
  EXPECT_EQ(part.hitCount, 2);
  EXPECT_TRUE(part.IsDocumentHit());
  EXPECT_EQ(ImageForHit(part), kImageDocument);

  std::unique_ptr<CHitDoc> refused = MakeHit({.status = 416, .filePath = "/srv/www/v.webm"});
  EXPECT_TRUE(refused->IsStatusHit());
  EXPECT_EQ(refused->hitName, "416 Range Not Satisfiable");
  EXPECT_EQ(refused->folder, "");
  // A program's own 206 stays its status.
  EXPECT_EQ(MakeHit({.status = 206, .runKind = kRunProgram})->status, 206);
}

TEST(HitRecord, IdentityIgnoresCaseButSeparatesNameFromFolder) {
  CHitDoc a, b;
  a.SetFromPath("/Srv/WWW/Index.HTML");
  b.SetFromPath("/srv/www/index.html");
  EXPECT_TRUE(a.SameTarget(b));
  b.SetFromPath("/srv/www/other/index.html");
  EXPECT_FALSE(a.SameTarget(b));
  // The same bytes split differently between name and folder are different targets.
  CHitDoc c, d;
  c.hitName = "a/b";
  d.hitName = "b";
  d.folder = "a/";
  EXPECT_FALSE(c.SameTarget(d));
}

// --- Adding hits to the model -----------------------------------------------------------

TEST(HitList, MergeIgnoresCaseKeepsTheNewerCaseAndTheRow) {
  CHitList list;
  EXPECT_FALSE(list.AddHit(MakeHit({.filePath = "/srv/www/Index.html"})).merged);
  EXPECT_FALSE(list.AddHit(MakeHit({.filePath = "/srv/www/b.html"})).merged);
  ASSERT_EQ(Names(list), (std::vector<std::string>{"b.html", "Index.html"}));

  // A new target enters at row 0, so "Index.html" has moved down to row 1. The merge leaves it
  // there instead of lifting it to the top, and placed reports that row to the caller.
  CHitList::Placement placed = list.AddHit(MakeHit({.filePath = "/srv/www/index.html"}));
  EXPECT_TRUE(placed.merged);
  EXPECT_EQ(placed.row, 1u);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"b.html", "index.html"}));
  EXPECT_EQ(list.At(1).hitCount, 2);
}

TEST(HitList, SameNameInTwoFoldersGivesTwoItems) {
  CHitList list;
  list.AddHit(MakeHit({.filePath = "/srv/www/a.html"}));
  list.AddHit(MakeHit({.filePath = "/srv/www/docs/a.html"}));
  ASSERT_EQ(list.Size(), 2u);
  EXPECT_EQ(list.At(0).folder, "/srv/www/docs/");
}

struct MergeCase {
  const char* name;
  std::vector<RequestSpec> requests;
  const char* hitName;
  const char* folder;
  const char* lastUrl;
};

TEST(HitList, RequestsForOneTargetShareOneItem) {
  // What counts as one target follows from how a record is named: three different URLs with 404
  // all become "404 Not Found" with an empty folder. Paths without a slash leave both texts empty
  // and so share one item, although the paths differ.
  const MergeCase cases[] = {
      {"every 404 is one target",
       {{.status = 404, .url = "/a"}, {.status = 404, .url = "/b"}, {.status = 404, .url = "/c"}},
       "404 Not Found",
       "",
       "/c"},
      {"a running program, whatever the letter case",
       {{.status = 0, .runKind = kRunProgram, .filePath = "/srv/cgi/p.exe", .url = "/cgi/p.exe"},
        {.status = 0,
         .runKind = kRunProgram | kRunQuery,
         .filePath = "/srv/cgi/P.EXE",
         .url = "/cgi/P.EXE"},
        {.status = 0, .runKind = kRunProgram, .filePath = "/srv/cgi/p.exe", .url = "/CGI/p.exe"}},
       "p.exe",
       "/srv/cgi/",
       "/CGI/p.exe"},
      {"no status and no program: one empty name",
       {{.status = 0, .filePath = "/srv/www/a", .url = "/a"},
        {.status = 0, .filePath = "/srv/www/b", .url = "/b"},
        {.status = 0, .filePath = "/srv/www/c", .url = "/c"}},
       "",
       "",
       "/c"},
      {"paths without a slash are counted too",
       {{.filePath = "x", .url = "/1"},
        {.filePath = "y", .url = "/2"},
        {.filePath = "z", .url = "/3"}},
       "",
       "",
       "/3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CHitList list;
    for (const auto& spec : c.requests) list.AddHit(MakeHit(spec));
    ASSERT_EQ(list.Size(), 1u);
    EXPECT_EQ(list.At(0).hitName, c.hitName);
    EXPECT_EQ(list.At(0).folder, c.folder);
    // Holds because every case sends three requests; a case with another number needs its own
    // expected count.
    EXPECT_EQ(list.At(0).hitCount, 3);
    EXPECT_EQ(list.At(0).lastUrl, c.lastUrl);
  }
}

TEST(HitList, MergeTakesEveryColumnFromTheNewerRequest) {
  CHitList list;
  list.AddHit(MakeHit({.filePath = "/srv/www/a.html", .referer = "http://h/"}));
  // Another target in between, which takes row 0. The first hit is thus at row 1, and the merge
  // below has to find it there.
  list.AddHit(MakeHit({.status = 304, .filePath = "/srv/www/x"}));
  list.AddHit(MakeHit({.filePath = "/srv/www/A.html", .url = "/A.html", .startTime = kDec08 + 60}));
  const CHitDoc& hit = list.At(1);
  EXPECT_EQ(hit.hitName, "A.html");
  EXPECT_EQ(hit.lastReferer, "");  // a request without Referer empties the column
  EXPECT_EQ(hit.lastUrl, "/A.html");
  EXPECT_EQ(hit.lastHitTime, kDec08 + 60);
  EXPECT_EQ(hit.hitCount, 2);
}

TEST(HitList, RemovingKeepsTheOtherItemsFindable) {
  CHitList list;
  for (const char* name : {"a", "b", "c", "d"}) {
    list.AddHit(MakeHit({.filePath = std::string("/w/") + name}));
  }
  ASSERT_EQ(Names(list), (std::vector<std::string>{"d", "c", "b", "a"}));
  list.Remove(1);  // "c"
  ASSERT_EQ(Names(list), (std::vector<std::string>{"d", "b", "a"}));
  // After the removal the rows below move up by one: "b" from 2 to 1 and "a" from 3 to 2. A lookup
  // that still held the old rows would merge the next hit into the wrong item.
  for (std::size_t row = 0; row < list.Size(); ++row) {
    SCOPED_TRACE(list.At(row).hitName);
    EXPECT_EQ(list.FindRow(list.At(row)), static_cast<long>(row));
  }
  CHitList::Placement placed = list.AddHit(MakeHit({.filePath = "/w/a"}));
  EXPECT_TRUE(placed.merged);
  EXPECT_EQ(placed.row, 2u);
  EXPECT_EQ(list.At(2).hitCount, 2);

  // The removed target starts again at 1, on top.
  EXPECT_FALSE(list.AddHit(MakeHit({.filePath = "/w/c"})).merged);
  EXPECT_EQ(list.At(0).hitName, "c");
  EXPECT_EQ(list.At(0).hitCount, 1);
}

TEST(HitList, ClearStartsEveryTargetAgain) {
  CHitList list;
  list.AddHit(MakeHit({.filePath = "/w/a"}));
  list.AddHit(MakeHit({.filePath = "/w/a"}));
  list.Clear();
  EXPECT_EQ(list.Size(), 0u);
  EXPECT_EQ(list.FindRow(*MakeHit({.filePath = "/w/a"})), -1);
  list.AddHit(MakeHit({.filePath = "/w/a"}));
  EXPECT_EQ(list.At(0).hitCount, 1);
}

TEST(HitList, SerialGoesStaleWhenItsRecordIsMergedAwayOrRemoved) {
  CHitList list;
  list.AddHit(MakeHit({.filePath = "/w/a"}));
  list.AddHit(MakeHit({.filePath = "/w/b"}));
  std::uint64_t a = list.SerialAt(1);
  std::uint64_t b = list.SerialAt(0);
  EXPECT_EQ(list.RowOfSerial(a), 1);
  // The serial belongs to the record and not to the target. The merge leaves a record with a new
  // serial in the same row, so a caller that kept the old one gets -1 instead of newer data.
  list.AddHit(MakeHit({.filePath = "/w/a"}));
  EXPECT_EQ(list.RowOfSerial(a), -1);
  EXPECT_EQ(list.RowOfSerial(list.SerialAt(1)), 1);
  list.Remove(0);
  EXPECT_EQ(list.RowOfSerial(b), -1);
}

// --- Sorting ------------------------------------------------------------------------------

CHitDoc Hit(const char* name, const char* folder, int status, int isFolder = 0) {
  CHitDoc hit;
  hit.hitName = name;
  hit.folder = folder;
  hit.status = status;
  hit.isFolder = isFolder;
  return hit;
}

struct CompareCase {
  const char* name;
  CHitDoc a;
  CHitDoc b;
  int column;
  int expected;  // sign of the result
};

int SignOf(int value) { return (value > 0) - (value < 0); }

TEST(CompareHits, EachColumnHasItsFixedDirection) {
  CHitDoc few = Hit("a", "/w/", 200), many = few;
  many.hitCount = 5;
  CHitDoc older = few, newer = few;
  newer.lastHitTime = older.lastHitTime + 1;
  CHitDoc refA = few, refB = few;
  refA.lastReferer = "http://A/";
  refB.lastReferer = "http://b/";
  CHitDoc urlA = few, urlB = few;
  // In byte order "/B" (0x42) comes before "/a" (0x61), so the expected -1 can only come from a
  // comparison that ignores case.
  urlA.lastUrl = "/a";
  urlB.lastUrl = "/B";

  // The name column compares in ranks: folders before the rest whatever their status, then 200,
  // then the others by status number. Among the 200s the name decides and then the folder, so "A"
  // in "/w/A/" comes before "a" in "/w/b/". Among the other statuses the name is not compared, and
  // 404 equals 404. A program without a status has 0 and so precedes 302.
  const CompareCase cases[] = {
      {"folder ascending, ignoring case", Hit("x", "/W/a/", 200), Hit("x", "/w/B/", 200), 1, -1},
      {"equal folders", Hit("x", "/w/", 200), Hit("y", "/W/", 404), 1, 0},
      {"larger count first", many, few, 2, -1},
      {"newest first", newer, older, 3, -1},
      {"referer ascending, ignoring case", refA, refB, 4, -1},
      {"url ascending, ignoring case", urlA, urlB, 5, -1},
      {"name: folder before non-folder", Hit("z", "/w/", 404, 1), Hit("a", "/w/", 200), 0, -1},
      {"name: 200 before any other status", Hit("z", "/w/", 200), Hit("a", "/w/", 0), 0, -1},
      {"name: two 200s by name ignoring case", Hit("B", "/w/", 200), Hit("a", "/w/", 200), 0, 1},
      {"name: equal names by folder", Hit("a", "/w/b/", 200), Hit("A", "/w/A/", 200), 0, 1},
      {"name: others by status number", Hit("a", "", 304), Hit("z", "", 302), 0, 1},
      {"name: program hit before status hits", Hit("z.exe", "/c/", 0), Hit("a", "", 302), 0, -1},
      {"name: equal statuses are equal whatever the name", Hit("a", "", 404), Hit("z", "/q/", 404),
       0, 0},
      {"unknown column sorts as the name", Hit("z", "/w/", 200), Hit("a", "/w/", 404), 9, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SignOf(CompareHits(c.a, c.b, c.column)), c.expected);
    // Swapping the sides has to turn the sign around; a comparison that said "less" both ways
    // would break the sort.
    EXPECT_EQ(SignOf(CompareHits(c.b, c.a, c.column)), -c.expected);
  }
}

std::unique_ptr<CHitDoc> Owned(const CHitDoc& hit) { return std::make_unique<CHitDoc>(hit); }

TEST(HitList, SortByNamePutsFoldersThenDocumentsThenStatuses) {
  CHitList list;
  list.AddHit(Owned(Hit("404 Not Found", "", 404)));
  list.AddHit(Owned(Hit("b.html", "/w/", 200)));
  list.AddHit(Owned(Hit("304 Not Modified", "", 304)));
  list.AddHit(Owned(Hit("docs", "/w/", 200, 1)));
  list.AddHit(Owned(Hit("prog.exe", "/w/cgi/", 0)));
  list.AddHit(Owned(Hit("302 Redirection", "", 302)));
  list.AddHit(Owned(Hit("A.html", "/w/", 200)));
  // The hits were added in mixed order, so the result has to come from the sort. "prog.exe" has
  // status 0 and therefore stands between the 200s and 302.
  list.Sort(kColumnHitName);
  EXPECT_EQ(Names(list),
            (std::vector<std::string>{"docs", "A.html", "b.html", "prog.exe", "302 Redirection",
                                      "304 Not Modified", "404 Not Found"}));
}

TEST(HitList, SortKeepsEqualRowsInOrderAndNewTargetsGoOnTop) {
  CHitList list;
  for (const char* name : {"a", "b", "c", "d"}) {
    list.AddHit(MakeHit({.filePath = std::string("/w/") + name}));
  }
  list.AddHit(MakeHit({.filePath = "/w/b"}));
  list.AddHit(MakeHit({.filePath = "/w/b"}));
  list.AddHit(MakeHit({.filePath = "/w/c"}));
  // Before the sort the rows are d, c, b, a with the counts 1, 2, 3, 1. Larger counts go first,
  // which gives b and c, and d stays above a because equal counts keep their order; an unstable
  // sort could swap them.
  list.Sort(kColumnHits);
  ASSERT_EQ(Names(list), (std::vector<std::string>{"b", "c", "d", "a"}));

  // The index follows the sorted rows: a merge lands on the item's new row.
  CHitList::Placement placed = list.AddHit(MakeHit({.filePath = "/w/d"}));
  EXPECT_TRUE(placed.merged);
  EXPECT_EQ(placed.row, 2u);
  EXPECT_EQ(list.At(2).hitCount, 2);

  // Adding does not sort again: "d" kept row 2 although its count rose to 2, and "e" goes on top
  // with a count of 1, above the 3 of "b".
  list.AddHit(MakeHit({.filePath = "/w/e"}));
  EXPECT_EQ(Names(list), (std::vector<std::string>{"e", "b", "c", "d", "a"}));
  EXPECT_EQ(list.At(1).hitCount, 3);
}

// --- Images and column texts --------------------------------------------------------------

struct ImageCase {
  int status;
  int runKind;
  int isFolder;
  int image;
};

TEST(ImageForHit, StatusFirstThenProgramThenFolder) {
  // Only 0 and 200 leave the choice to the other fields, with the run kind before the folder flag.
  // Elsewhere the status alone decides: 101 and 204 are successes, 302 and 304 redirections, and
  // 404 up to 600 errors. 99 gives the program image even with isFolder 1.
  const ImageCase cases[] = {
      {200, 0, 0, kImageDocument},
      {200, 0, 1, kImageFolder},
      {200, kRunProgram, 1, kImageProgram},
      {0, kRunProgram, 0, kImageProgram},
      {0, 0, 0, kImageDocument},
      {0, 0, 1, kImageFolder},
      {99, 0, 1, kImageProgram},
      {101, 0, 0, kImageSuccess},
      {204, 0, 0, kImageSuccess},
      {302, kRunProgram, 0, kImageRedirection},
      {304, 0, 1, kImageRedirection},
      {404, 0, 0, kImageError},
      {501, kRunLibrary, 0, kImageError},
      {503, 0, 0, kImageError},
      {600, 0, 0, kImageError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "status " << c.status << " runKind " << c.runKind
                                    << " isFolder " << c.isFolder);
    CHitDoc hit;
    hit.status = c.status;
    hit.runKind = c.runKind;
    hit.isFolder = c.isFolder;
    EXPECT_EQ(ImageForHit(hit), c.image);
  }
}

TEST(HitColumnText, ShowsEachFieldAndTheTimeOnlyWhenCounted) {
  CHitDoc hit = *MakeHit({.filePath = "/w/a.html", .url = "/a.html", .referer = "http://r/"});
  hit.hitCount = 12;
  // The index is the column number, so the texts have to stand in the order of the column
  // constants. The time has seconds here, unlike in a folder listing: kDec08 gives 14:03:22.
  const std::vector<std::string> expected = {"a.html",    "/w/",    "12", "12/08/97 14:03:22",
                                             "http://r/", "/a.html"};
  for (int column = 0; column < kColumnCount; ++column) {
    SCOPED_TRACE(column);
    EXPECT_EQ(HitColumnText(hit, column), expected[static_cast<std::size_t>(column)]);
  }
  // lastHitTime is still set at this point, so it is the count of 0 alone that empties the text.
  hit.hitCount = 0;
  EXPECT_EQ(HitColumnText(hit, kColumnTimeLastHit), "");
}

}  // namespace
