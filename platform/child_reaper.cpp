#include "platform/child_reaper.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "platform/event_loop.h"
#include "platform/files.h"
#include "platform/process.h"

namespace platform {

namespace {

// True when the child has been reaped now, or cannot be waited for at all.
bool Reap(pid_t pid) {
  pid_t result;
  do {
    result = waitpid(pid, nullptr, WNOHANG);
  } while (result < 0 && errno == EINTR);
  return result == pid || (result < 0 && errno == ECHILD);
}

// Whether any process of the group is left (a zombie counts). Every member, a zombie too, keeps
// the group's id taken; only once all are gone could a new group take that id before the
// grace period's SIGKILL, and since the kernel hands out process ids in turn that would take
// the whole id space within the grace period. It is not guarded against further.
bool GroupAlive(pid_t group) { return kill(-group, 0) == 0 || errno == EPERM; }

// Of the groups given, those with a member that has not ended. A zombie has: one whose parent
// is gone waits for the system's init to reap it, which may take seconds, and holds nothing
// but its process id. One pass over /proc answers for all of them.
std::set<pid_t> GroupsWithRunningMembers(const std::set<pid_t>& groups) {
  std::set<pid_t> running;
  DIR* folder = opendir("/proc");
  if (!folder) return groups;  // nothing can be told apart: all of them count
  while (dirent* entry = readdir(folder)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::string stat;
    const std::string path = std::string("/proc/") + entry->d_name + "/stat";
    if (ReadWholeFile(path, stat) != ReadResult::kRead) continue;
    // "pid (name) state ppid pgrp ...": the name may hold anything but ends at the last ')'.
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long parent = 0, group = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &parent, &group) != 3)
      continue;
    if (state != 'Z' && groups.count(static_cast<pid_t>(group)))
      running.insert(static_cast<pid_t>(group));
  }
  closedir(folder);
  return running;
}

// Of the groups given, those that still hold a program that runs: a group nobody is left in
// holds none, and neither does one left with zombies only. The cheap question comes first, so
// that /proc is read only while some group is not empty.
std::set<pid_t> GroupsStillRunning(const std::set<pid_t>& groups) {
  std::set<pid_t> occupied;
  for (pid_t group : groups)
    if (GroupAlive(group)) occupied.insert(group);
  if (occupied.empty()) return occupied;
  return GroupsWithRunningMembers(occupied);
}

}  // namespace

class ChildReaper::Orphan : public EventHandler {
 public:
  Orphan(ChildReaper& owner, pid_t pid, UniqueFd pidfd)
      : owner_(owner), pid_(pid), pidfd_(std::move(pidfd)) {}
  ~Orphan() override {
    if (watching_) owner_.loop_.Remove(*this);
    if (graceTimer_) owner_.loop_.CancelTimer(graceTimer_);
  }

  // The group gets SIGTERM now and SIGKILL after the grace period. False when nothing is left
  // to wait for.
  bool Stop() {
    kill(-pid_, SIGTERM);
    if (!Reaped()) {
      watching_ = owner_.loop_.Add(*this, pidfd_.get(), EPOLLIN);
      if (!watching_) {
        Kill();  // its end could not be watched: it is stopped at once
        return false;
      }
    } else if (!GroupAlive(pid_)) {
      return false;
    } else {
      LookAgainSoon();
    }
    graceTimer_ = owner_.loop_.AddTimer(ChildReaper::kStopGrace, [this] { OnGraceOver(); });
    return true;
  }

  // The pidfd becomes readable once the child has ended.
  void OnEvents(std::uint32_t) override {
    if (!Reaped()) return;
    // What the program started in its group may still run; the group is looked at again
    // until it is empty, or the timer kills it.
    if (killed_ || !GroupAlive(pid_))
      owner_.Forget(this);  // destroys this object
    else
      LookAgainSoon();
  }

  // Once the program is reaped its pidfd is of no more use; only the group's timer is left.
  bool Reaped() {
    if (!reaped_ && Reap(pid_)) {
      reaped_ = true;
      if (watching_) owner_.loop_.Remove(*this);
      watching_ = false;
      pidfd_.reset();
    }
    return reaped_;
  }
  void Kill() {
    kill(-pid_, SIGKILL);
    if (!reaped_) WaitForChild(pid_);
    reaped_ = true;
  }
  int pidfd() const { return pidfd_.get(); }
  pid_t group() const { return pid_; }

 private:
  // Nothing tells when the last member of a group whose leader is reaped ends, so the reaper
  // looks at the group again every kLookAgain: its place among the programs running is free
  // soon after it is empty, not only when the grace period is over.
  void LookAgainSoon() { owner_.LookAgain(this); }

  void OnGraceOver() {
    graceTimer_ = 0;
    killed_ = true;
    kill(-pid_, SIGKILL);
    // A program that was still running ends at once now, and its pidfd reaps it.
    if (reaped_) owner_.Forget(this);  // destroys this object
  }

  ChildReaper& owner_;
  pid_t pid_;
  UniqueFd pidfd_;
  bool watching_ = false;
  bool reaped_ = false;
  bool killed_ = false;
  EventLoop::TimerId graceTimer_ = 0;
};

ChildReaper::ChildReaper(EventLoop& loop) : loop_(loop) {}

ChildReaper::~ChildReaper() { CloseAll(); }

void ChildReaper::Adopt(pid_t pid, UniqueFd pidfd) {
  auto orphan = std::make_unique<Orphan>(*this, pid, std::move(pidfd));
  if (!orphan->Stop()) return;
  Orphan* key = orphan.get();
  orphans_.emplace(key, std::move(orphan));
  if (counter) ++*counter;
}

void ChildReaper::Forget(Orphan* orphan) {
  looking_.erase(orphan);
  if (looking_.empty() && lookTimer_) {
    loop_.CancelTimer(lookTimer_);
    lookTimer_ = 0;
  }
  if (orphans_.erase(orphan) && counter) --*counter;
}

void ChildReaper::LookAgain(Orphan* orphan) {
  looking_.insert(orphan);
  if (!lookTimer_)
    lookTimer_ = loop_.AddTimer(
        kLookAgain, [this] { LookAtGroups(); }, true);
}

void ChildReaper::LookAtGroups() {
  std::set<pid_t> groups;
  for (Orphan* orphan : looking_) groups.insert(orphan->group());
  const std::set<pid_t> running = GroupsStillRunning(groups);
  std::vector<Orphan*> ended;
  for (Orphan* orphan : looking_)
    if (!running.count(orphan->group())) ended.push_back(orphan);
  for (Orphan* orphan : ended) Forget(orphan);  // destroys it
}

void ChildReaper::CloseAll() {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + kExitGrace;
  for (;;) {
    // As on the running path, a group left with zombies only has ended: their parent is gone
    // and the system's init reaps them in its own time, which the exit need not wait for.
    std::vector<pollfd> running;
    std::set<pid_t> reaped;
    bool left = false;
    for (auto& [key, orphan] : orphans_) {
      if (orphan->Reaped()) {
        reaped.insert(orphan->group());
        continue;
      }
      left = true;
      if (orphan->pidfd() >= 0) running.push_back({orphan->pidfd(), POLLIN, 0});
    }
    left = left || !GroupsStillRunning(reaped).empty();
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (!left || wait.count() <= 0) break;
    // A group whose leader is gone has nothing to wake on, so it is looked at again shortly.
    poll(running.data(), running.size(), static_cast<int>(std::min<long long>(wait.count(), 20)));
  }
  for (auto& [key, orphan] : orphans_) orphan->Kill();
  if (counter) *counter -= static_cast<int>(orphans_.size());
  looking_.clear();
  if (lookTimer_) loop_.CancelTimer(lookTimer_);
  lookTimer_ = 0;
  orphans_.clear();
}

}  // namespace platform
