#pragma once

// The command line: tpws [options] [configuration-file].

#include <optional>
#include <string>
#include <vector>

struct CommandLine {
  bool headless = false;
  bool help = false;
  bool version = false;
  // "/I" anywhere (also inside another argument that is no option): a failed start is silent.
  bool silent = false;
  // Pages reload when their files change, for this run (the stored setting is kept).
  bool liveReload = false;
  std::optional<std::string> root;
  std::optional<int> port;
  std::optional<std::string> registry;
  // Where the hit logs go for this run (else the current folder).
  std::optional<std::string> logFolder;
  std::optional<std::string> configFile;
  // The I/O loops serving connections; unset: one per processor the process may run on.
  std::optional<int> threads;
  // Bounds of a CGI program for this run; 0 turns one off.
  int cgiTimeoutSeconds = 300;
  unsigned long long cgiOutputLimit = 1ULL << 30;
  // Bounds of the connections for this run; 0 turns one off.
  int requestTimeoutSeconds = 60;
  int sendTimeoutSeconds = 60;
  int cgiMax = 100;
  int maxConnections = 10000;  // client sockets open at once
  long long bodyBudget = 512LL * 1024 * 1024;
  long long cacheSize = 64LL << 20;  // bytes of small files answered from memory; 0: none
  // Persistent connections for this run, whatever the stored setting says, and how long a
  // kept connection may wait idle for its next request (0: no limit).
  bool keepAlive = false;
  int keepAliveTimeoutSeconds = 5;
  std::string listenAddress;  // empty: every local address
  std::string error;          // a usage error, when not empty
};

CommandLine ParseCommandLine(const std::vector<std::string>& args);
std::string UsageText();
