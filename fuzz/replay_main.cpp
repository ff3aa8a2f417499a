// Replays a fuzz target's kept inputs without libFuzzer, so that every build (gcc too, and the
// sanitizer builds) runs the corpus as regression inputs. Each argument is a file or a folder
// of files; every file is given to LLVMFuzzerTestOneInput once, in name order. A target that
// aborts fails the test; an empty or missing corpus fails it too, since a replay that reads
// nothing would pass without checking anything.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// Collects the regular files an argument names, sorted so that runs are repeatable.
bool CollectInputs(const fs::path& where, std::vector<fs::path>& inputs) {
  std::error_code error;
  if (fs::is_regular_file(where, error)) {
    inputs.push_back(where);
    return true;
  }
  if (!fs::is_directory(where, error)) {
    std::fprintf(stderr, "replay: %s is neither a file nor a folder\n", where.c_str());
    return false;
  }
  std::vector<fs::path> found;
  for (fs::directory_iterator it(where, error), end; !error && it != end; it.increment(error)) {
    if (it->is_regular_file(error)) found.push_back(it->path());
  }
  if (error) {
    std::fprintf(stderr, "replay: cannot list %s: %s\n", where.c_str(), error.message().c_str());
    return false;
  }
  std::sort(found.begin(), found.end());
  inputs.insert(inputs.end(), found.begin(), found.end());
  return true;
}

bool ReadWhole(const fs::path& file, std::string& bytes) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    if (!CollectInputs(argv[i], inputs)) return 1;
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "replay: no inputs given\n");
    return 1;
  }
  for (const fs::path& file : inputs) {
    std::string bytes;
    if (!ReadWhole(file, bytes)) {
      std::fprintf(stderr, "replay: cannot read %s\n", file.c_str());
      return 1;
    }
    // Named before the call, so that the input which aborts the target is the last line seen.
    std::fprintf(stderr, "replay: %s (%zu bytes)\n", file.c_str(), bytes.size());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("replayed %zu inputs\n", inputs.size());
  return 0;
}
