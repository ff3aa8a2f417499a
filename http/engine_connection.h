#pragma once

struct CgiDoneMessage;

// What a loop's engine asks of the connections it serves (CRequestSocket is the one kind). The
// engine knows its connections only by this, so that it builds, and can be read, without them,
// and the connection may use the engine without the two including each other.
class EngineConnection {
 public:
  // Reads again after a stop for want of room in the body budget.
  virtual void ResumeReading() = 0;
  // The end at shutdown, of a connection that has not ended yet.
  virtual void EndAtShutdown() = 0;
  // Tells the worker of the connection's program run, if any, to give up at once.
  virtual void CancelProgram() = 0;
  // The run's notice came: it is over, and the reference it held on the connection goes.
  virtual void OnProgramNotice(const CgiDoneMessage& message) = 0;

 protected:
  ~EngineConnection() = default;
};
