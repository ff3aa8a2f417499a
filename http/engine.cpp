#include "http/engine.h"

#include "http/request_cgi.h"
#include "http/request_socket.h"

Engine::Engine(platform::EventLoop& eventLoop, BodyBudget& budget)
    : loop(eventLoop), bodies(budget), drainer(eventLoop), reaper(eventLoop), timeouts(eventLoop) {
  reaper.counter = programs.get();
  // Bytes may be given back on any thread (a record released by the document, or by another
  // loop's connection): the readers waiting here are resumed on this loop.
  bodies.SetRoomListener(this, [this] {
    if (roomWanted.exchange(false)) ResumeSoon();
  });
}

Engine::~Engine() {
  Shutdown();
  reaper.counter = nullptr;  // the count may go before the reaper
  bodies.SetRoomListener(this, nullptr);
}

void Engine::SharePrograms(const Engine& with) {
  programs = with.programs;
  workers = with.workers;
  reaper.counter = programs.get();
}

void Engine::WantRoom() {
  roomWanted = true;
  // Room that came back before the wish was seen would wake nobody.
  if (bodies.Room() > 0 && roomWanted.exchange(false)) ResumeSoon();
}

void Engine::ResumeSoon() {
  loop.Post([engine = std::weak_ptr<Engine*>(self)] {
    if (auto alive = engine.lock()) (*alive)->ResumeWaitingForRoom();
  });
}

void Engine::ResumeWaitingForRoom() {
  if (waitingForRoom.empty()) return;
  // All of them read again; those that find the room taken by the first ones stop again.
  std::unordered_set<CRequestSocket*> waiting;
  waiting.swap(waitingForRoom);
  for (CRequestSocket* connection : waiting) connection->ResumeReading();
}

void Engine::Shutdown() {
  CRequestSocket::CloseAll(*this);
  ShutdownCgi(*this);
  reaper.CloseAll();
  drainer.CloseAll();
}
