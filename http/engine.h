#pragma once

// What the connections served by one event loop share: the loop, the connections that exist,
// the CGI runs whose completion notice is still due, the sockets closing by draining, the
// programs left running after a cancel, the connections' time-outs and the connections that
// wait for room in the body budget. One per loop, owned by whoever owns the listener (the
// server document); nothing of it is shared with another loop. The CGI completion notice is
// handled here, on this loop, whether or not there is a window.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_set>

#include "http/body_budget.h"
#include "http/live_reload.h"
#include "platform/child_reaper.h"
#include "platform/deadline_list.h"
#include "platform/drain.h"
#include "platform/worker_pool.h"

class CRequestSocket;
namespace platform {
class EventLoop;
}

class Engine {
 public:
  // The budget counts the bodies of this engine's requests; it must outlive every request
  // record the engine's connections made.
  Engine(platform::EventLoop& loop, BodyBudget& bodies);
  ~Engine();  // Shutdown()
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The end of everything the engine holds, once its loop has stopped: every connection ends,
  // every CGI worker is cancelled and joined and its reference on the connection dropped,
  // watched programs and draining sockets are let go. Programs still running run on; the
  // system reaps them once the server has exited.
  void Shutdown();

  // Connections that exist now.
  int LiveCount() const { return static_cast<int>(connections.size()); }
  // Programs running now: those whose run is under way and those left to end after a cancel.
  // With several loops the count is of all of them: their engines share `programs`.
  int ProgramCount() const { return programs->load(); }
  // Shares the count of running programs with the engines of other loops (the first one's),
  // and the workers that run them, so that a worker kept by one loop serves them all.
  void SharePrograms(const Engine& with);
  // Lets every connection that stopped reading for want of room in the body budget read again.
  void ResumeWaitingForRoom();
  // A connection of this loop waits for room (it is in waitingForRoom): it is resumed once
  // some is given back, on whatever thread.
  void WantRoom();

  platform::EventLoop& loop;
  BodyBudget& bodies;
  platform::Drainer drainer;
  platform::ChildReaper reaper;
  // The event streams of live reload on this loop.
  LiveReloadStreams liveStreams{loop};
  // The threads that run the CGI programs, kept from one run to the next; shared with the
  // other loops' engines like `programs`.
  std::shared_ptr<platform::WorkerPool> workers = std::make_shared<platform::WorkerPool>();
  // The connections' time-outs, ordered by when they are due.
  platform::DeadlineList timeouts;
  std::unordered_set<CRequestSocket*> connections;
  // Connections with a body under way that stopped reading because the budget was spent.
  std::unordered_set<CRequestSocket*> waitingForRoom;
  // Set while a connection waits for room; the budget's listener clears it and posts the
  // resume to this loop.
  std::atomic<bool> roomWanted = false;
  // The runs whose notice is still due, each holding a reference on its connection. A notice
  // names its run by number, so one that arrives after Shutdown has dealt with its run finds
  // nothing.
  std::map<std::uint64_t, CRequestSocket*> waitingRuns;
  // Runs under way and programs left to end after a cancel, counted where they start and end.
  std::shared_ptr<std::atomic<int>> programs = std::make_shared<std::atomic<int>>(0);
  std::uint64_t nextRunId = 1;
  // Posted notices hold this weakly: one that is handled after the engine has gone finds it
  // expired and does nothing.
  std::shared_ptr<Engine*> self = std::make_shared<Engine*>(this);

 private:
  void ResumeSoon();
};
