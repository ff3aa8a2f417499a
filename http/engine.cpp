#include "http/engine.h"

#include "http/request_cgi.h"
#include "http/request_socket.h"

Engine::Engine(platform::EventLoop& eventLoop, BodyBudget& budget)
    : loop(eventLoop), bodies(budget), drainer(eventLoop), reaper(eventLoop), timeouts(eventLoop) {
  bodies.SetRoomListener([this] { ResumeWaitingForRoom(); });
}

Engine::~Engine() {
  Shutdown();
  bodies.SetRoomListener(nullptr);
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
