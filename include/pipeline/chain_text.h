#pragma once

#include <string>
#include <vector>

#include "pipeline/sample_chain.h"

// A chain of steps as a saved configuration writes it, and back: a state
// carries the chain in effect as text, and a loader restoring it takes that
// chain again.

namespace vintrel {

// The steps as one text, as a saved configuration and messages show them:
// each step "name(parameter)", "name(scale=low:high,ratio=low:high)" or
// "name(key=value,...)", every number exact, joined by ",".
std::string steps_text(const std::vector<chain_step>& steps);

// The steps `text` names, as steps_text() wrote them: every step made by
// make_step (so checked as a caller's steps are) and written back to the
// very same text. Throws std::invalid_argument naming the piece that is no
// step (unbalanced brackets, an unknown name, a number that does not read
// back, a value make_step refuses). "" is no step at all.
std::vector<chain_step> steps_from_text(const std::string& text);

}  // namespace vintrel
