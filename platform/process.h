#pragma once

// Child processes: the start of a program with given standard descriptors, working folder
// and environment, and private temporary files for what it writes.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct ProcessSpec {
  std::string path;                    // the file to execute
  std::vector<std::string> arguments;  // argv, the program's name first
  std::string folder;                  // the working folder
  std::vector<char> environment;       // NUL-terminated NAME=value entries, then one more NUL
  // The largest file the program may write (RLIMIT_FSIZE), so that its output cannot fill the
  // disk; 0 leaves the limit the server has.
  unsigned long long fileSizeLimit = 0;
};

// Starts the program with standard input on inputFd and standard output and error on
// outputFd. It gets descriptors 0, 1 and 2 and no other, an empty signal mask, every signal at
// its default action, the working folder and exactly the environment it names. It leads a
// process group of its own (its id is the program's), so that it can be stopped together with
// whatever it starts; and it gets the descriptor limit the server was started with (see
// RaiseDescriptorLimit) and, when ProcessSpec::fileSizeLimit is set, that file size limit.
// The result is the process id, or -1 with errno set when it could not be started (a missing or
// non-executable program, a folder, a working folder that cannot be entered).
pid_t StartProcess(const ProcessSpec& spec, int inputFd, int outputFd);

// Raises the soft limit of open descriptors to the hard limit, so that many idle connections
// cannot lock new clients out; call it once at start, before any thread. The soft limit found
// is kept, and StartProcess hands that one on: programs expect the usual limit (a larger one
// makes some of them loop over every possible descriptor, or fail on select()).
void RaiseDescriptorLimit();

// Ignores the signals the server does not want to end it (SIGPIPE, SIGXFSZ), and notes every
// signal then ignored, so that StartProcess sets back exactly those in a program. Call it once
// at start, before any thread.
void IgnoreServerSignals();

// The processors this process may run on (its affinity mask), at least 1.
int UsableProcessorCount();

// Fixes the size from which the allocator maps a block of its own (128 KiB) instead of
// letting it grow with every large block freed: a large listing's arrays then go back to the
// system when it is done, instead of staying in a thread's heap as the next large block's
// room. Call it once at start, before any thread.
void KeepLargeBlocksApart();
// Gives the system back the pages of memory freed during the start (the settings read and
// parsed, the type table's text): they would otherwise stay in the heap, below its top,
// until something reused them. Call it once the server is serving.
void ReleaseFreedMemory();
// Starts the program at `path` (a full path; nothing searches $PATH) with `arguments` after
// its name, in `folder` (empty: the current folder), and does not wait for it: it runs in a
// session of its own, is no child of the caller, and keeps the caller's environment; its
// standard input, output and error are /dev/null. Its signals and descriptor limit are set as
// StartProcess sets them.
// False, with errno set, when it could not be started.
bool StartDetachedProgram(const std::string& path, const std::vector<std::string>& arguments,
                          const std::string& folder);

// A new, private file: created in $TMPDIR (else /tmp) with no name (O_TMPFILE), or where that
// is not supported as prefix + "XXXXXX" with mode 0600 and removed from the folder at once. It
// goes when its last descriptor closes and is never opened by name. The descriptor
// (close-on-exec, read and write), or -1.
int CreatePrivateTempFile(const char* prefix);

// Waits until the child has ended and reaps it.
void WaitForChild(pid_t pid);

// The entries of an environment block, in order; an unterminated tail is no entry.
std::vector<std::string_view> EnvironmentEntries(const std::vector<char>& block);

}  // namespace platform
