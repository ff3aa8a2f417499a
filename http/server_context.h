#pragma once

// What a connection sees of the server: the settings it reads at the moment it needs them
// (so that a change applies to the next request) and the hand-over of dispatched requests.
// The server document implements it; tests can stand in for it.

#include <string>

class CRequest;
class ContentTypes;

class ServerContext {
 public:
  std::string rootFolder;
  std::string serverName = "localhost";
  int port = 80;
  bool allowListing = true;
  bool showListingIcons = true;
  bool logHits = false;
  // Bounds of a CGI program, for this run only; 0 turns one off.
  int cgiTimeoutSeconds = 300;
  unsigned long long cgiOutputLimit = 1ULL << 30;

  // Takes its own reference on the request, queues it and shows it as a hit.
  virtual void AddRequest(CRequest* request) = 0;
  // The extension-to-type table, or null when there is none.
  virtual const ContentTypes* GetContentTypes() const { return nullptr; }

 protected:
  ~ServerContext() = default;
};
