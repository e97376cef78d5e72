/*
 * Returns an environment lookup that reads process variables through getenv, yielding nullopt for
 * unset names.
 */
#include "source/environment.h"

#include <cstdlib>

namespace vintrel {

environment process_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

}  // namespace vintrel
