#pragma once

// The start of one CGI program. An "exe" target is executed directly (a binary, or a script
// with "#!", with its execute bit); a "bat" target is run by /bin/sh with the file as its
// script. The query only ever becomes arguments: no shell reads it.

#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

struct CgiCommand {
  std::string programPath;             // full path of the program
  bool runByShell = false;             // a "bat" target
  std::vector<std::string> arguments;  // what follows the program path
  std::string workingFolder;           // the program's own folder
  std::vector<char> environment;       // a block made by CCgiEnvironment::BuildBlock
};

// The decoded query as arguments: split at runs of blanks (space or tab), with no empty
// argument, so that a query of blanks alone gives none.
std::vector<std::string> SplitCgiArguments(std::string_view decodedQuery);

// The working folder of a program: its path up to and including the last "/".
std::string ProgramFolder(const std::string& programPath);

// What the platform starts for the command: the program itself, or /bin/sh with the batch
// file as its script; the arguments behind. False when a batch file cannot be read: the shell
// would report that on standard output, where it would pass for the program's answer. The
// command's arguments, folder and environment are moved into the record it fills, not copied.
bool MakeProcessSpec(CgiCommand&& command, platform::ProcessSpec& spec);
