#include "http/engine.h"

#include "http/request_cgi.h"
#include "http/request_socket.h"

Engine::Engine(platform::EventLoop& eventLoop, BodyBudget& budget)
    : loop(eventLoop), bodies(budget), drainer(eventLoop), reaper(eventLoop) {}

Engine::~Engine() { Shutdown(); }

void Engine::Shutdown() {
  CRequestSocket::CloseAll(*this);
  ShutdownCgi(*this);
  reaper.CloseAll();
  drainer.CloseAll();
}
