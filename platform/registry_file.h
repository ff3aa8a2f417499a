#pragma once

// The settings store: one text file in the REGEDIT4 format that stands in for the registry.
//
//   REGEDIT4
//   <blank line>
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Vendor\Key]
//   "Name"="value"
//   @="default value"
//   <blank line>
//
// Key paths and value names match without regard to case. Keys and values this program does
// not know are kept as they are when it saves; values of other types ("dword:", "hex:") are
// kept and read as missing. Lines are written with CR LF; either line end is read.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class RegistryFile {
 public:
  enum class LoadResult { kLoaded, kMissing, kFailed };

  explicit RegistryFile(std::string path);

  // Reads the file. kMissing: no such file, the store is empty (silently). kFailed: the file
  // is unreadable or malformed; error() names the file and the line, the store is empty, and
  // Save() refuses to write for the rest of this object's life.
  LoadResult Load();

  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }
  bool saveBlocked() const { return saveBlocked_; }

  // Key paths are given with their hive, e.g. "HKEY_LOCAL_MACHINE\\SOFTWARE\\Brannic".
  bool KeyExists(std::string_view key) const;
  void CreateKey(std::string_view key);

  // A string value; an empty name is the key's default value ("@"). Missing keys, missing
  // values and values of other types give nullopt.
  std::optional<std::string> GetString(std::string_view key, std::string_view name) const;

  // Stores a string value, creating the key. A value holding a byte below 32 is never written
  // (false is returned and the old value stays).
  bool SetString(std::string_view key, std::string_view name, std::string_view value);

  // Writes the store back: locks the file, reads it again, merges the keys and values this
  // object created or set into what it finds, writes a temporary file beside it and renames
  // it into place. A lock that another program holds is tried for at most 5 seconds; the
  // temporary files a killed save left beside the file are removed. False, with error()
  // naming the file, when saving is blocked or an operating-system call failed.
  bool Save();

  // --registry FILE is handled by the caller; this is TPWS_REGISTRY, else
  // $XDG_CONFIG_HOME/tpws/registry.reg, else ~/.config/tpws/registry.reg.
  static std::string DefaultPath();

 private:
  // One entry of a key as it stands in the file: a value, or a comment line between values.
  struct Value {
    std::string name;  // as written, case kept; "" for "@"
    std::string raw;   // the text after '=' exactly as in the file, e.g. "\"x\"" or "dword:1"
    std::string text;  // the whole entry as written; continued lines are joined by '\n'
    bool comment = false;
  };
  struct Key {
    std::string path;  // as written, case kept
    std::string text;  // the "[...]" line as written
    std::vector<std::string> leadingComments;
    std::vector<Value> values;
  };
  struct Content {
    bool bom = false;  // the file began with a UTF-8 byte order mark; it is written back
    std::vector<Key> keys;
    std::vector<std::string> trailingComments;
  };
  // A key created (no name) or a string value set by this object.
  struct Change {
    std::string key;
    std::optional<std::string> name;
    std::string value;
  };

  static bool Parse(std::string_view text, Content& out, std::size_t& line, std::string& what);
  static std::string Serialize(const Content& content);
  static void AddComments(Key& key, std::vector<std::string>& comments);
  static void AddValue(Key& key, Value value);
  static const Key* FindKey(const Content& content, std::string_view key);
  static Key* FindKey(Content& content, std::string_view key);
  static Key& EnsureKey(Content& content, std::string_view key);
  static void Apply(Content& content, const Change& change);
  static LoadResult Read(const std::string& file, Content& out, std::string& error);
  void Record(Change change);

  std::string path_;
  std::string error_;
  bool saveBlocked_ = false;
  Content content_;
  // Keys created and values set since the last save, replayed in order onto the file's
  // content at Save() so that a second writer's changes survive.
  std::vector<Change> changes_;

  friend struct RegistryFileAccess;
};

}  // namespace platform
