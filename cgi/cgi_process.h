#pragma once

// The start of one CGI program. An "exe" target is executed directly (a binary, or a script
// with "#!", with its execute bit); a "bat" target is run by /bin/sh with the file as its
// script. The query only ever becomes arguments: no shell reads it.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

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

// Starts the program with standard input on inputFd and standard output and error on
// outputFd. The program gets descriptors 0, 1 and 2 and no other, an empty signal mask, every
// signal at its default action, the working folder and exactly the environment of the
// command. The result is the process id, or -1 with errno set when it could not be started
// (a missing or non-executable program, a folder, a working folder that cannot be entered).
pid_t StartCgiProcess(const CgiCommand& command, int inputFd, int outputFd);

// A new, private output file for a program: created in $TMPDIR (else /tmp) with no name
// (O_TMPFILE), or where that is not supported as "CGIxxxxxx" with mode 0600 and removed from
// the folder at once. It goes when its last descriptor closes and is never opened by name.
// The descriptor (close-on-exec, read and write), or -1.
int CreateCgiOutputFile();
