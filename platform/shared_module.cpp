#include "platform/shared_module.h"

#include <dlfcn.h>

namespace platform {

void* LoadSharedModule(const std::string& path, std::string& error) {
  // RTLD_LOCAL: the module's own symbols stay its own; it binds to the program's exported
  // symbols, which come first in the lookup order.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* text = dlerror();
    error = text ? text : path + ": cannot be loaded";
  }
  return module;
}

void* FindModuleSymbol(void* module, const char* name) { return dlsym(module, name); }

void UnloadSharedModule(void* module) { dlclose(module); }

}  // namespace platform
