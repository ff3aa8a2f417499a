#include "platform/registry_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/ascii.h"
#include "platform/files.h"

// Reading rules beyond the plain format, chosen so that files written by hand still load:
// - A UTF-8 byte order mark before "REGEDIT4" is accepted and written back.
// - Blank lines may stand anywhere; leading and trailing blanks of a line are ignored when
//   telling keys, values and comments apart, and the line is kept as written.
// - Comment lines (';') are kept and written back before the entry that follows them.
// - In quoted text, a backslash before anything but '\' or '"' stands for itself.
// - A key that appears twice is one key: the later lines join the first, and a value named
//   twice keeps the later data in the first place.

namespace platform {
namespace {

constexpr std::string_view kHeader = "REGEDIT4";
constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kBlanks = " \t";

// Registry names compare without regard to case (SameIgnoringCase).

bool HasControlByte(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 32) return true;
  }
  return false;
}

std::string_view Trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + '"';
}

// Reads the quoted text that starts at text[pos]; pos ends just past the closing quote.
// False when the closing quote is missing.
bool Unquote(std::string_view text, std::size_t& pos, std::string& out) {
  out.clear();
  for (++pos; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c == '"') {
      ++pos;
      return true;
    }
    if (c == '\\' && pos + 1 < text.size() && (text[pos + 1] == '\\' || text[pos + 1] == '"')) {
      ++pos;
    }
    out += text[pos];
  }
  return false;
}

// A value line split into its name and the text after '='; what says why it does not split.
struct ValueLine {
  std::string name;
  std::string data;
  const char* what = nullptr;
};

ValueLine SplitValueLine(std::string_view line) {
  ValueLine result;
  std::size_t pos = line[0] == '@' ? 1 : 0;
  if (pos == 0 && !Unquote(line, pos, result.name)) {
    result.what = "unterminated quote in a value name";
    return result;
  }
  const std::string_view rest = Trim(line.substr(pos));
  if (rest.empty() || rest[0] != '=') {
    result.what = "a value name without '='";
    return result;
  }
  result.data = std::string(Trim(rest.substr(1)));
  if (result.data.empty()) {
    result.what = "a value without data";
  } else if (result.data[0] == '"') {
    std::size_t end = 0;
    std::string ignored;
    if (!Unquote(result.data, end, ignored)) {
      result.what = "unterminated quote in a value";
    } else if (end != result.data.size()) {
      result.what = "text after the closing quote of a value";
    }
  }
  return result;
}

// Typed data ("hex:01,02,\") continues on the next line while a line ends with a backslash.
bool Continues(std::string_view line) {
  const std::string_view trimmed = Trim(line);
  return !trimmed.empty() && trimmed.back() == '\\';
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string SystemError(const std::string& file, int error) {
  return file + ": " + std::strerror(error);
}

std::string ParentFolder(const std::string& file) {
  const std::size_t slash = file.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return file.substr(0, slash);
}

// mkdir -p for the folder that holds the file. Folders made here are private to the user,
// since the settings are nobody else's business.
bool MakeParentFolders(const std::string& file, std::string& error) {
  const std::string folder = ParentFolder(file);
  std::size_t slash = 0;
  do {
    slash = folder.find('/', slash + 1);
    const std::string prefix = folder.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      error = SystemError(prefix, errno);
      return false;
    }
  } while (slash != std::string::npos);
  return true;
}

// An exclusive lock on "<file>.lock". The lock is on a file of its own because the settings
// file is replaced by rename, and a lock on the replaced file would guard nothing. Another
// save holds it for milliseconds; a program that keeps it longer than kLockWait costs this
// save, never the program's exit.
class SaveLock {
 public:
  static constexpr std::chrono::seconds kLockWait{5};
  static constexpr std::chrono::milliseconds kLockPause{10};

  explicit SaveLock(const std::string& file) {
    const std::string name = file + ".lock";
    fd_ = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      error_ = SystemError(name, errno);
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      const int code = errno;
      if (code == EINTR) continue;
      if (code == EWOULDBLOCK && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kLockPause);
        continue;
      }
      error_ = code == EWOULDBLOCK ? name + ": another program has held this lock for more than " +
                                         std::to_string(kLockWait.count()) + " seconds"
                                   : SystemError(name, code);
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  ~SaveLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  SaveLock(const SaveLock&) = delete;
  SaveLock& operator=(const SaveLock&) = delete;

  bool held() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

// The temporary files of a save are "<file>.tmp." and six characters of mkstemp's alphabet.
constexpr std::string_view kTemporaryInfix = ".tmp.";
constexpr std::size_t kTemporaryTail = 6;

bool IsTemporaryOf(std::string_view name, std::string_view base) {
  if (name.size() != base.size() + kTemporaryInfix.size() + kTemporaryTail) return false;
  if (name.substr(0, base.size()) != base ||
      name.substr(base.size(), kTemporaryInfix.size()) != kTemporaryInfix)
    return false;
  for (char c : name.substr(base.size() + kTemporaryInfix.size())) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Removes what a save that was killed between its mkstemp and its rename left behind. Called
// under the save lock: every save takes it first, so no temporary file of a save still
// running can match. Only regular files of this user are removed; a failure is no reason
// not to save.
void RemoveStaleTemporaries(const std::string& file) {
  const std::string folder = ParentFolder(file);
  const std::size_t slash = file.rfind('/');
  const std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return;
  const int folderFd = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    if (!IsTemporaryOf(entry->d_name, base)) continue;
    struct stat info {};
    if (::fstatat(folderFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(info.st_mode) && info.st_uid == ::geteuid())
      ::unlinkat(folderFd, entry->d_name, 0);
  }
  ::closedir(listing);
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

// Writes a temporary file beside the target and renames it over the target, so that a reader
// sees the old file or the new one and a crash leaves no torn file behind.
bool ReplaceFile(const std::string& file, std::string_view bytes, std::string& error) {
  std::string temporary = file + std::string(kTemporaryInfix) + std::string(kTemporaryTail, 'X');
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    error = SystemError(temporary, errno);
    return false;
  }
  struct stat old {};
  const mode_t mode = ::stat(file.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0600;
  bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, bytes) && ::fsync(fd) == 0;
  int failure = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    failure = errno;
  }
  if (ok && ::rename(temporary.c_str(), file.c_str()) != 0) {
    ok = false;
    failure = errno;
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    error = SystemError(file, failure);
    return false;
  }
  // The rename itself is made durable by syncing the folder; failing that is not an error of
  // the save, which has already taken place.
  const int folder = ::open(ParentFolder(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return true;
}

// A settings file kept as a symbolic link (to a dotfiles folder, say) stays a link: the file
// it points at is the one replaced.
std::string SaveTarget(const std::string& file) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return file;
  char resolved[PATH_MAX];
  if (::realpath(file.c_str(), resolved) == nullptr) return file;
  return resolved;
}

}  // namespace

RegistryFile::RegistryFile(std::string path) : path_(std::move(path)) {}

bool RegistryFile::Parse(std::string_view text, Content& out, std::size_t& line,
                         std::string& what) {
  out = Content{};
  if (text.substr(0, kBom.size()) == kBom) {
    out.bom = true;
    text.remove_prefix(kBom.size());
  }
  const std::vector<std::string_view> lines = SplitLines(text);
  line = 1;
  if (lines.empty() || Trim(lines[0]) != kHeader) {
    what = "the file does not begin with REGEDIT4";
    return false;
  }
  Key* current = nullptr;
  std::vector<std::string> comments;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    line = i + 1;
    const std::string_view trimmed = Trim(lines[i]);
    if (trimmed.empty()) continue;
    if (trimmed[0] == ';') {
      comments.emplace_back(lines[i]);
    } else if (trimmed[0] == '[') {
      if (trimmed.size() < 3 || trimmed.back() != ']') {
        what = "a key line that is not \"[key]\"";
        return false;
      }
      const std::string_view path = trimmed.substr(1, trimmed.size() - 2);
      current = FindKey(out, path);
      if (current == nullptr) {
        current = &out.keys.emplace_back(Key{std::string(path), std::string(lines[i]), {}, {}});
        current->leadingComments.swap(comments);
      }
      AddComments(*current, comments);
    } else if (trimmed[0] == '"' || trimmed[0] == '@') {
      if (current == nullptr) {
        what = "a value outside a key";
        return false;
      }
      ValueLine parts = SplitValueLine(trimmed);
      if (parts.what != nullptr) {
        what = parts.what;
        return false;
      }
      Value value{std::move(parts.name), std::move(parts.data), std::string(lines[i]), false};
      while (Continues(lines[i]) && i + 1 < lines.size()) {
        ++i;
        value.raw += '\n';
        value.raw += lines[i];
        value.text += '\n';
        value.text += lines[i];
      }
      AddComments(*current, comments);
      AddValue(*current, std::move(value));
    } else {
      what = "a line that is not a key, a value or a comment";
      return false;
    }
  }
  out.trailingComments = std::move(comments);
  return true;
}

std::string RegistryFile::Serialize(const Content& content) {
  auto addLines = [](std::string& out, std::string_view text) {
    for (char c : text) {
      if (c == '\n') out += '\r';
      out += c;
    }
    out += "\r\n";
  };
  std::string out = content.bom ? std::string(kBom) : std::string();
  out += kHeader;
  out += "\r\n\r\n";
  for (const Key& key : content.keys) {
    for (const std::string& comment : key.leadingComments) addLines(out, comment);
    addLines(out, key.text);
    for (const Value& value : key.values) addLines(out, value.text);
    out += "\r\n";
  }
  for (const std::string& comment : content.trailingComments) addLines(out, comment);
  return out;
}

void RegistryFile::AddComments(Key& key, std::vector<std::string>& comments) {
  for (std::string& comment : comments) key.values.push_back({"", "", std::move(comment), true});
  comments.clear();
}

void RegistryFile::AddValue(Key& key, Value value) {
  for (Value& old : key.values) {
    if (!old.comment && SameIgnoringCase(old.name, value.name)) {
      old.raw = std::move(value.raw);
      old.text = std::move(value.text);
      return;
    }
  }
  key.values.push_back(std::move(value));
}

const RegistryFile::Key* RegistryFile::FindKey(const Content& content, std::string_view key) {
  for (const Key& candidate : content.keys) {
    if (SameIgnoringCase(candidate.path, key)) return &candidate;
  }
  return nullptr;
}

RegistryFile::Key* RegistryFile::FindKey(Content& content, std::string_view key) {
  return const_cast<Key*>(FindKey(std::as_const(content), key));
}

RegistryFile::Key& RegistryFile::EnsureKey(Content& content, std::string_view key) {
  if (Key* found = FindKey(content, key)) return *found;
  std::string line;
  line.reserve(key.size() + 2);
  line.append(1, '[').append(key).append(1, ']');
  return content.keys.emplace_back(Key{std::string(key), std::move(line), {}, {}});
}

void RegistryFile::Apply(Content& content, const Change& change) {
  Key& key = EnsureKey(content, change.key);
  if (!change.name) return;
  auto nameText = [](const std::string& name) { return name.empty() ? "@" : Quote(name); };
  const std::string raw = Quote(change.value);
  // A value that is already there keeps its name as written, whatever case the caller used.
  for (Value& value : key.values) {
    if (!value.comment && SameIgnoringCase(value.name, *change.name)) {
      value.raw = raw;
      value.text = nameText(value.name) + "=" + raw;
      return;
    }
  }
  key.values.push_back({*change.name, raw, nameText(*change.name) + "=" + raw, false});
}

RegistryFile::LoadResult RegistryFile::Read(const std::string& file, Content& out,
                                            std::string& error) {
  out = Content{};
  std::string bytes;
  switch (ReadWholeFile(file, bytes)) {
    case ReadResult::kMissing:
      return LoadResult::kMissing;
    case ReadResult::kFailed:
      error =
          errno == EISDIR ? file + ": is a folder, not a settings file" : SystemError(file, errno);
      return LoadResult::kFailed;
    case ReadResult::kRead:
      break;
  }
  std::size_t line = 0;
  std::string what;
  if (!Parse(bytes, out, line, what)) {
    out = Content{};
    error = file + ", line " + std::to_string(line) + ": " + what;
    return LoadResult::kFailed;
  }
  return LoadResult::kLoaded;
}

RegistryFile::LoadResult RegistryFile::Load() {
  changes_.clear();
  error_.clear();
  const LoadResult result = Read(path_, content_, error_);
  if (result == LoadResult::kFailed) saveBlocked_ = true;
  return result;
}

bool RegistryFile::KeyExists(std::string_view key) const {
  return FindKey(content_, key) != nullptr;
}

// A path with a control byte (a line break, say) could not be written as one key line, so it
// is never created; an empty path names no key.
void RegistryFile::CreateKey(std::string_view key) {
  if (key.empty() || HasControlByte(key)) return;
  Change change{std::string(key), std::nullopt, {}};
  Apply(content_, change);
  Record(std::move(change));
}

std::optional<std::string> RegistryFile::GetString(std::string_view key,
                                                   std::string_view name) const {
  const Key* found = FindKey(content_, key);
  if (found == nullptr) return std::nullopt;
  for (const Value& value : found->values) {
    if (value.comment || !SameIgnoringCase(value.name, name)) continue;
    if (value.raw.empty() || value.raw[0] != '"') return std::nullopt;
    std::size_t pos = 0;
    std::string text;
    Unquote(value.raw, pos, text);
    return text;
  }
  return std::nullopt;
}

bool RegistryFile::SetString(std::string_view key, std::string_view name, std::string_view value) {
  if (key.empty() || HasControlByte(key) || HasControlByte(name) || HasControlByte(value)) {
    return false;
  }
  Change change{std::string(key), std::string(name), std::string(value)};
  Apply(content_, change);
  Record(std::move(change));
  return true;
}

// Only the latest change to a key or value needs replaying; it keeps the place of the first,
// which is the order the in-memory store already has.
void RegistryFile::Record(Change change) {
  for (Change& old : changes_) {
    if (!SameIgnoringCase(old.key, change.key)) continue;
    if (!change.name) return;
    if (old.name && SameIgnoringCase(*old.name, *change.name)) {
      old.value = std::move(change.value);
      return;
    }
  }
  changes_.push_back(std::move(change));
}

bool RegistryFile::Save() {
  if (saveBlocked_) return false;
  const std::string target = SaveTarget(path_);
  if (!MakeParentFolders(target, error_)) return false;
  SaveLock lock(target);
  if (!lock.held()) {
    error_ = lock.error();
    return false;
  }
  RemoveStaleTemporaries(target);
  // Another process may have saved since this one loaded: its keys and values are kept, and
  // only what this object changed is laid over them.
  Content fresh;
  if (Read(target, fresh, error_) == LoadResult::kFailed) {
    saveBlocked_ = true;
    return false;
  }
  for (const Change& change : changes_) Apply(fresh, change);
  if (!ReplaceFile(target, Serialize(fresh), error_)) return false;
  content_ = std::move(fresh);
  changes_.clear();
  error_.clear();
  return true;
}

std::string RegistryFile::DefaultPath() {
  auto variable = [](const char* name) -> std::string {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
  };
  if (std::string explicitPath = variable("TPWS_REGISTRY"); !explicitPath.empty()) {
    return explicitPath;
  }
  if (std::string config = variable("XDG_CONFIG_HOME"); !config.empty()) {
    return config + "/tpws/registry.reg";
  }
  std::string home = variable("HOME");
  if (home.empty()) {
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir) {
      home = entry->pw_dir;
    }
  }
  return home + "/.config/tpws/registry.reg";
}

}  // namespace platform
