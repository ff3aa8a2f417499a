#pragma once

// A shared module loaded at run time (dlopen), for a part of the program that must not be
// mapped unless it is used.

#include <string>

namespace platform {

// Loads the file with every symbol bound at once, so that a missing library or symbol shows
// here and not later in the run. Null when it cannot be loaded; `error` then says why.
void* LoadSharedModule(const std::string& path, std::string& error);
// The address of an exported symbol of a loaded module, or null.
void* FindModuleSymbol(void* module, const char* name);
void UnloadSharedModule(void* module);

}  // namespace platform
