#pragma once

// What the connections served by one event loop share: the loop, the connections that exist,
// the CGI runs whose completion notice is still due, the sockets closing by draining, the
// program groups still being stopped, the connections' time-outs, the connections that wait
// for room in the body budget, the listeners that take its connections, the receive buffer
// and the event streams of live reload. One per loop, owned by whoever owns the listener (the
// server document). The counts that bound every loop together (programs running, sockets
// open, event streams) are shared with the other loops' engines (SharePrograms). The CGI completion
// notice is handled here, on this loop, whether or not there is a window.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "http/body_budget.h"
#include "http/connection_count.h"
#include "http/engine_connection.h"
#include "http/live_reload.h"
#include "http/request.h"
#include "platform/child_reaper.h"
#include "platform/deadline_list.h"
#include "platform/drain.h"

struct CgiDoneMessage;

namespace platform {
class CAsyncSocket;
class EventLoop;
}  // namespace platform

class Engine {
 public:
  // The budget counts the bodies of this engine's requests; it must outlive every request
  // record the engine's connections made.
  Engine(platform::EventLoop& loop, BodyBudget& bodies);
  ~Engine();  // Shutdown()
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The end of everything the engine holds, once its loop has stopped: every connection ends,
  // every CGI run is cancelled and its reference on the connection dropped,
  // program groups still being stopped are stopped at once, draining sockets are closed.
  void Shutdown();

  // The engine's loop runs on the calling thread from now on (an I/O loop's own thread), before
  // any request is read: the records its connections make are freed there.
  void MoveToThisThread() { records_->MoveToThisThread(); }
  // A new request record (one reference), which goes back to this loop to be freed wherever
  // its last reference goes; the records given back so far are freed first.
  CRequest* NewRecord();
  // On the loop's thread: frees the records given back (the loop's idle step calls it).
  void FreeReturnedRecords() {
    if (records_) records_->FreeReturned();
  }

  // Connections that exist now.
  int LiveCount() const { return static_cast<int>(connections_.size()); }
  // Shares the counts of running programs and open sockets with the engines of other loops
  // (the first one's). Before this engine serves anything.
  void SharePrograms(const Engine& with);

  // The connections of the engine, as they are made and destroyed.
  void Add(EngineConnection& connection) { connections_.insert(&connection); }
  void Remove(EngineConnection& connection);

  // A place among the programs running at once, reserved in one step; false when `limit`
  // (0: none) run already. Given back by EndRun, or by the group's end once the reaper has it.
  bool TakeProgramSlot(int limit);
  // A run that has its slot and whose program is under way: its notice finds the connection
  // by the number returned. The run holds a reference on the connection until then.
  std::uint64_t AddRun(EngineConnection& connection);
  // The connection of the run whose notice came, or null when Shutdown dealt with it.
  EngineConnection* TakeRun(std::uint64_t id);
  // A run's notice, handled on this loop: its connection, if it is still waiting, hears it.
  void OnCgiDone(const CgiDoneMessage& message);
  // Gives back the slot of a run that is over (its program, if any, is with the reaper).
  void EndRun() { --Shared().programs; }
  // Posted notices hold this weakly: one handled after the engine has gone does nothing.
  std::weak_ptr<Engine*> self() const { return self_; }

  // A place among the sockets open at once, reserved before an accept; false when `limit`
  // (0: none) are open. Each place taken is given back once, by GiveConnectionSlot.
  bool TakeConnectionSlot(int limit);
  void GiveConnectionSlot();
  // The listeners that accept for this engine. At the limit of open sockets every one of
  // them stops watching the socket until one closes, on any loop.
  void AddListener(platform::CAsyncSocket& listener);
  void RemoveListener(platform::CAsyncSocket& listener) { listeners_.erase(&listener); }
  void HoldAccepting(int limit);

  // A connection with a body under way stopped reading because the budget was spent; it is
  // resumed once some is given back, on whatever thread.
  void WaitForRoom(EngineConnection& connection);
  void StopWaitingForRoom(EngineConnection& connection) { waitingForRoom_.erase(&connection); }

  // The buffer every connection of the loop receives into, at least `size` bytes: what a
  // connection keeps of its input is copied out of it at once, so none holds one of its own.
  char* ReceiveBuffer(std::size_t size);

  // The event streams of live reload on this loop; their count is shared with the engines
  // SharePrograms shares with, so that its bound holds for the server as a whole. False from
  // AdmitStream, and nothing counted, when the bound is reached.
  bool AdmitStream(LiveReloadStream& stream) { return liveStreams_.Admit(&stream); }
  void LeaveStream(LiveReloadStream& stream) { liveStreams_.Leave(&stream); }
  // Sends the event to every stream of this loop, on its thread.
  void BroadcastLiveReload(std::string_view event) { liveStreams_.Broadcast(event); }
  // Ends every stream of this loop: live reload has been turned off.
  void EndLiveReload() { liveStreams_.EndAll(); }

  platform::EventLoop& loop;
  BodyBudget& bodies;
  platform::Drainer drainer;
  platform::ChildReaper reaper;
  // The connections' time-outs, ordered by when they are due.
  platform::DeadlineList timeouts;

 private:
  // What the engines of several loops share.
  struct Counts {
    // Runs under way and program groups not yet empty, counted where they start and end.
    std::atomic<int> programs = 0;
    ConnectionCount connections;
  };
  Counts& Shared() const { return *shared_; }
  void ResumeWaitingForRoom();
  void ResumeSoon();
  void ResumeAccepting();

  std::shared_ptr<Counts> shared_ = std::make_shared<Counts>();
  std::unordered_set<EngineConnection*> connections_;
  std::unordered_set<EngineConnection*> waitingForRoom_;
  // Set while a connection waits for room; the budget's listener clears it and posts the
  // resume to this loop.
  std::atomic<bool> roomWanted_ = false;
  std::map<std::uint64_t, EngineConnection*> waitingRuns_;
  std::uint64_t nextRunId_ = 1;
  std::unordered_set<platform::CAsyncSocket*> listeners_;
  // Set while the listeners are held at the limit of open sockets; the count's listener posts
  // the resume to this loop.
  std::atomic<bool> acceptHeld_ = false;
  bool countListened_ = false;
  int heldLimit_ = 0;
  std::vector<char> receiveBuffer_;
  LiveReloadStreams liveStreams_{loop};
  std::shared_ptr<Engine*> self_ = std::make_shared<Engine*>(this);
  // Where the records go back to; null once Shutdown has closed it.
  RecordHome* records_ = RecordHome::Open();
};
