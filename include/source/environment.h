#pragma once

#include <functional>
#include <optional>
#include <string>

namespace vintrel {

// A variable of the environment, or nullopt when it is not set. The remote
// sources read their settings through one of these: tests pass their own,
// process_environment() reads the process's.
using environment = std::function<std::optional<std::string>(const std::string&)>;
environment process_environment();

}  // namespace vintrel
