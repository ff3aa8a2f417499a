#pragma once

// The record of one hit target: a document or folder that was served, a program that was run,
// or the response status that ended a request. The hit list holds one record per target and
// merges each newer request's record into it.

#include <string>

#include "platform/clock.h"

class CRequest;

class CHitDoc {
 public:
  CHitDoc() = default;

  // Captures the request as dispatch left it; no reference to the request is kept, so later
  // changes to it (a CGI status written afterwards) do not reach the record.
  explicit CHitDoc(const CRequest& request);

  // Sets folder (up to and including the last '/') and hitName (what follows it) from a full
  // path. A path without any '/' sets nothing.
  void SetFromPath(const std::string& path);

  // Two records stand for the same target when hitName and folder are equal without regard
  // to letter case. The key is equal exactly for such records.
  std::string IdentityKey() const;
  bool SameTarget(const CHitDoc& other) const { return IdentityKey() == other.IdentityKey(); }

  bool IsProgramHit() const { return runKind != 0; }
  bool IsDocumentHit() const { return runKind == 0 && status == 200; }
  bool IsStatusHit() const { return runKind == 0 && status != 200; }

  std::string hitName;
  std::string folder;
  std::string lastReferer;
  std::string lastUrl;
  platform::TimeValue lastHitTime = 0;
  int isFolder = 0;
  int runKind = 0;
  int hitCount = 1;
  int status = 0;
};
