/*
 * Checks that vintrel::printable keeps printable ASCII and well-formed UTF-8 unchanged, and turns
 * control characters, backslashes, a leading byte-order mark and malformed UTF-8 into visible
 * escapes.
 */
#include <gtest/gtest.h>

#include <string>

#include "batch_data/errors.h"

TEST(Printable, EscapesWhatWouldNotShowAsItself) {
  // Each case pairs raw bytes with their exact escaped form; every byte of a cut, overlong,
  // surrogate or out-of-range sequence becomes its own lowercase \xNN.
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"images/cat 01.png", "images/cat 01.png"},
      {"images/a\r.png", "images/a\\r.png"},
      {"line\nbreak\ttab", "line\\nbreak\\ttab"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"bell\x07 del\x7f", "bell\\x07 del\\x7f"},
      {"back\\slash", "back\\\\slash"},
      {"\xEF\xBB\xBF" "first", "\\ufefffirst"},
      {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x90\x88", "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x90\x88"},
      {"latin1 caf\xE9", "latin1 caf\\xe9"},
      {"cut \xE6\x97", "cut \\xe6\\x97"},
      {"overlong \xC0\xAF", "overlong \\xc0\\xaf"},
      {"surrogate \xED\xA0\x80", "surrogate \\xed\\xa0\\x80"},
      {"beyond \xF4\x90\x80\x80", "beyond \\xf4\\x90\\x80\\x80"},
      {"lone \x80", "lone \\x80"},
  };
  // Streaming the expected text names the failing case, since all cases share one test.
  for (const auto& c : cases) EXPECT_EQ(vintrel::printable(c.text), c.shown) << c.shown;
}
