#include "cgi/cgi_process.h"

#include <unistd.h>

#include <filesystem>
#include <utility>

#include "platform/ascii.h"

namespace {

constexpr const char* kShell = "/bin/sh";

}  // namespace

std::vector<std::string> SplitCgiArguments(std::string_view decodedQuery) {
  std::vector<std::string> arguments;
  std::size_t at = 0;
  while (at < decodedQuery.size()) {
    while (at < decodedQuery.size() && platform::IsBlank(decodedQuery[at])) ++at;
    std::size_t start = at;
    while (at < decodedQuery.size() && !platform::IsBlank(decodedQuery[at])) ++at;
    if (at > start) arguments.emplace_back(decodedQuery.substr(start, at - start));
  }
  return arguments;
}

std::string ProgramFolder(const std::string& programPath) {
  std::string folder = std::filesystem::path(programPath).parent_path().string();
  if (folder.empty()) return "./";
  if (folder.back() != '/') folder += '/';
  return folder;
}

bool MakeProcessSpec(CgiCommand&& command, platform::ProcessSpec& spec) {
  // Checked before anything is moved, so a false return leaves both command and spec unchanged.
  if (command.runByShell && access(command.programPath.c_str(), R_OK) != 0) return false;
  spec.path = command.runByShell ? kShell : command.programPath;
  spec.arguments.clear();
  spec.arguments.reserve(command.arguments.size() + 2);
  // The shell takes the first entry as its own name, so the script's path has to come second.
  if (command.runByShell) spec.arguments.push_back(kShell);
  spec.arguments.push_back(std::move(command.programPath));
  for (std::string& argument : command.arguments) spec.arguments.push_back(std::move(argument));
  spec.folder = std::move(command.workingFolder);
  spec.environment = std::move(command.environment);
  return true;
}
