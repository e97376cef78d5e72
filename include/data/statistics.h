#pragma once

#include <string>
#include <vector>

namespace vintrel {

// Refuses normalisation statistics that cannot normalise `channels` planes:
// fewer entries than channels, a mean that is not finite, a std that is 0,
// not finite or denormal (its reciprocal would overflow). Throws
// std::invalid_argument whose message starts with `caller` ("normalize: ";
// "" for none) and names the entry and its value (shown_number), in the
// order the entries are given: "mean[0] nan is not finite", "std[1] is 0",
// "std[2] 1.40129846e-45 is not a finite, normal number".
void check_statistics(const std::vector<float>& mean, const std::vector<float>& std_dev, int channels,
                      const std::string& caller);

}  // namespace vintrel
