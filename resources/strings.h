#pragma once

// The program's string table: every user-visible text and every fixed list, keyed by its
// number. Status texts are keyed by the status code itself ("404 Not Found" is text 404).

#include <string>
#include <vector>

namespace resources {

enum StringId : int {
  kAppTitle = 57344,             // "Tolvan Personal Web Server"
  kDefaultDocuments = 61450,     // list of default documents
  kDefaultApplications = 61451,  // list of default applications
  kProgramExtensions = 61452,    // "bat\nexe"
  kLibraryExtensions = 61453,    // "dll"
  kCantStartServer = 1000,
  kNotListeningTitle = 1001,
  kPortInUse = 1002,
  kCantListen = 1003,
  kTitleWithPort = 57356,
  kTitleNoPort = 57359,
  kListingDateFormat = 57349,
  kServerToken = 57353,
  kVersionPrefix = 61403,
};

// The text with that number, or nullptr when the table has none.
const char* FindString(int id);

// The text with that number, or an empty string when the table has none.
std::string LoadString(int id);

// The text with that number as a printf format, filled in with the arguments that follow.
std::string FormatString(int id, ...);

// A list text split at its newlines, in order.
std::vector<std::string> LoadList(int id);

}  // namespace resources
