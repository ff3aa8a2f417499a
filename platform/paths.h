#pragma once

// Paths and file attributes. Paths use '/'; a full path is absolute and lexically
// normalised: ".", ".." and repeated '/' are resolved against the current folder and links
// are not followed, so that the containment test of a URL under the root folder sees exactly
// the path that will be opened.

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

constexpr std::uint32_t FILE_ATTRIBUTE_HIDDEN = 0x02;
constexpr std::uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr std::uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr std::uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
constexpr std::size_t kMaxPath = 4096;  // PATH_MAX

std::string CurrentFolder();

// The full form of a path; false when the result would not fit in kMaxPath characters.
// A path that ends in '/' keeps one trailing '/' (except "/" itself, which is the top).
bool GetFullPathName(std::string_view path, std::string& out);

// The attribute bits of a path (links followed): FILE_ATTRIBUTE_DIRECTORY for a folder,
// FILE_ATTRIBUTE_HIDDEN for a name beginning with "." (not "." or "..") and for everything
// below such a folder, counting only the components after `root` (the root folder's own name
// never counts); FILE_ATTRIBUTE_NORMAL when no other bit is set; INVALID_FILE_ATTRIBUTES when
// the path does not exist.
std::uint32_t GetFileAttributes(const std::string& path, std::string_view root = {});
// FILE_ATTRIBUTE_HIDDEN when GetFileAttributes would set it, else 0: the name alone tells.
std::uint32_t HiddenAttribute(std::string_view path, std::string_view root = {});

bool FolderExists(const std::string& path);

// Joins a name to a folder path with exactly one '/'.
void AppendToPath(std::string& path, std::string_view name);

}  // namespace platform
