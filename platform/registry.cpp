// Temporary: the store lands with the registry work.
#include "platform/registry.h"
namespace qz::registry {
void overrideHivePaths(std::string, std::string) {}
void closeStore() {}
} // namespace qz::registry
