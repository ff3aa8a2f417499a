#include "http/engine.h"

#include <utility>

#include "http/request.h"
#include "http/request_cgi.h"
#include "platform/async_socket.h"
#include "platform/event_loop.h"

Engine::Engine(platform::EventLoop& eventLoop, BodyBudget& budget)
    : loop(eventLoop), bodies(budget), drainer(eventLoop), reaper(eventLoop), timeouts(eventLoop) {
  reaper.counter = &shared_->programs;
  // Bytes may be given back on any thread (a record released by the document, another
  // loop's connection): the readers waiting here are resumed on this loop.
  bodies.SetRoomListener(this, [this] {
    if (roomWanted_.exchange(false)) ResumeSoon();
  });
}

Engine::~Engine() {
  Shutdown();
  reaper.counter = nullptr;  // the count may go before the reaper
  bodies.SetRoomListener(this, nullptr);
  if (countListened_) shared_->connections.SetRoomListener(this, nullptr);
  if (acceptHeld_.exchange(false)) shared_->connections.StopWaiting();
}

void Engine::SharePrograms(const Engine& with) {
  shared_ = with.shared_;
  reaper.counter = &shared_->programs;
  liveStreams_.ShareCount(with.liveStreams_);
}

void Engine::Remove(EngineConnection& connection) {
  waitingForRoom_.erase(&connection);
  connections_.erase(&connection);
}

bool Engine::TakeProgramSlot(int limit) { return TakeBelow(Shared().programs, limit); }

std::uint64_t Engine::AddRun(EngineConnection& connection) {
  const std::uint64_t id = nextRunId_++;
  waitingRuns_[id] = &connection;
  return id;
}

EngineConnection* Engine::TakeRun(std::uint64_t id) {
  auto it = waitingRuns_.find(id);
  if (it == waitingRuns_.end()) return nullptr;
  EngineConnection* connection = it->second;
  waitingRuns_.erase(it);
  return connection;
}

void Engine::OnCgiDone(const CgiDoneMessage& message) {
  if (EngineConnection* connection = TakeRun(message.runId)) connection->OnProgramNotice(message);
}

void Engine::AddListener(platform::CAsyncSocket& listener) {
  listeners_.insert(&listener);
  // A listener made while the others are held (a restart at the limit) waits with them.
  if (acceptHeld_.load()) listener.HoldAccepting(true);
}

bool Engine::TakeConnectionSlot(int limit) { return Shared().connections.TryTake(limit); }

void Engine::GiveConnectionSlot() { Shared().connections.Give(); }

void Engine::HoldAccepting(int limit) {
  heldLimit_ = limit;
  for (platform::CAsyncSocket* listener : listeners_) listener->HoldAccepting(true);
  ConnectionCount& count = Shared().connections;
  if (!countListened_) {
    countListened_ = true;
    count.SetRoomListener(this, [this] {
      if (acceptHeld_.load())
        loop.Post([engine = std::weak_ptr<Engine*>(self_)] {
          if (auto alive = engine.lock()) (*alive)->ResumeAccepting();
        });
    });
  }
  if (!acceptHeld_.exchange(true)) count.Wait();
  // A socket that closed before the wait was seen would wake nobody.
  if (count.open() < limit) ResumeAccepting();
}

void Engine::ResumeAccepting() {
  if (!acceptHeld_.load()) return;
  if (Shared().connections.open() >= heldLimit_ && heldLimit_ > 0) return;  // taken again
  acceptHeld_ = false;
  Shared().connections.StopWaiting();
  for (platform::CAsyncSocket* listener : listeners_) listener->HoldAccepting(false);
}

void Engine::WaitForRoom(EngineConnection& connection) {
  waitingForRoom_.insert(&connection);
  roomWanted_ = true;
  // Room that came back before the wish was seen would wake nobody.
  if (bodies.Room() > 0 && roomWanted_.exchange(false)) ResumeSoon();
}

void Engine::ResumeSoon() {
  loop.Post([engine = std::weak_ptr<Engine*>(self_)] {
    if (auto alive = engine.lock()) (*alive)->ResumeWaitingForRoom();
  });
}

void Engine::ResumeWaitingForRoom() {
  if (waitingForRoom_.empty()) return;
  // All of them read again; those that find the room taken by the first ones stop again.
  std::unordered_set<EngineConnection*> waiting;
  waiting.swap(waitingForRoom_);
  for (EngineConnection* connection : waiting) connection->ResumeReading();
}

char* Engine::ReceiveBuffer(std::size_t size) {
  if (receiveBuffer_.size() < size) receiveBuffer_.resize(size);
  return receiveBuffer_.data();
}

void Engine::Shutdown() {
  std::vector<EngineConnection*> all(connections_.begin(), connections_.end());
  for (EngineConnection* connection : all)
    if (connections_.count(connection)) connection->EndAtShutdown();
  for (const auto& [id, connection] : waitingRuns_) connection->CancelProgram();
  while (!waitingRuns_.empty())
    OnCgiDone({waitingRuns_.begin()->first, platform::ChildOutcome::kCancelled});
  reaper.CloseAll();
  drainer.CloseAll();
  if (records_) std::exchange(records_, nullptr)->Close();
}

CRequest* Engine::NewRecord() {
  if (!records_) return new CRequest;
  records_->FreeReturned();
  return new CRequest(records_);
}
