#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

#include "core/errors.h"

TEST(Printable, EscapesWhatWouldNotShowAsItself) {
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
  for (const auto& c : cases) EXPECT_EQ(vintrel::printable(c.text), c.shown) << c.shown;
}

// The one UTF-8 check behind printable and the COCO syntax scan: each
// boundary of the well-formed ranges, read at an offset inside the text.
TEST(Utf8SequenceLength, AcceptsExactlyTheWellFormedSequences) {
  const struct {
    std::string bytes;
    std::size_t length;
  } cases[] = {
      {"a", 1},
      {std::string("\0", 1), 1},
      {"\x7F", 1},
      {"\x80", 0},                  // a continuation byte cannot lead
      {"\xC1\xBF", 0},              // overlong two-byte form
      {"\xC2\x80", 2},
      {"\xDF\xBF", 2},
      {"\xC3", 0},                  // cut short by the end of the text
      {"\xC3\x41", 0},
      {"\xE0\x9F\xBF", 0},          // overlong three-byte form
      {"\xE0\xA0\x80", 3},
      {"\xED\x9F\xBF", 3},
      {"\xED\xA0\x80", 0},          // a surrogate
      {"\xEF\xBF\xBF", 3},
      {"\xE6\x97", 0},              // cut short
      {"\xF0\x8F\xBF\xBF", 0},      // overlong four-byte form
      {"\xF0\x90\x80\x80", 4},
      {"\xF4\x8F\xBF\xBF", 4},
      {"\xF4\x90\x80\x80", 0},      // past U+10FFFF
      {"\xF5\x80\x80\x80", 0},
      {"\xF0\x9F\x90\x41", 0},
  };
  for (const auto& c : cases) {
    const std::string text = "x" + c.bytes;  // the sequence ends the text
    EXPECT_EQ(vintrel::utf8_sequence_length(text, 1), c.length) << vintrel::printable(c.bytes);
  }
}

// Every collector of sample problems goes through problem_of: a bad file is
// a problem line, memory exhaustion never is.
TEST(ProblemOf, TurnsFailuresIntoLinesButPassesMemoryExhaustionOn) {
  EXPECT_EQ(vintrel::problem_of([] {}, "a.png"), "");
  EXPECT_EQ(vintrel::problem_of([] { throw vintrel::data_error("b.png: truncated"); }, "a.png"), "b.png: truncated");
  EXPECT_EQ(vintrel::problem_of([] { throw std::runtime_error("bad header"); }, "a\n.png"), "a\\n.png: bad header");
  EXPECT_EQ(vintrel::problem_of([] { throw std::runtime_error("bad header"); }), "bad header");
  EXPECT_EQ(vintrel::problem_of([] { throw 3; }, "a.png"), "a.png: unknown error");
  EXPECT_NE(vintrel::problem_of([] { throw cv::Exception(cv::Error::StsBadArg, "odd", "f", "x.cpp", 1); }).find("odd"),
            std::string::npos);
  const std::function<void()> out_of_memory[] = {
      [] { throw std::bad_alloc(); },
      [] { throw cv::Exception(cv::Error::StsNoMem, "Failed to allocate 9 bytes", "f", "x.cpp", 1); },
  };
  for (const auto& step : out_of_memory) {
    EXPECT_THROW(vintrel::problem_of(step, "a.png"), vintrel::memory_exhausted);
  }
  try {
    vintrel::problem_of([] { throw cv::Exception(cv::Error::StsNoMem, "Failed to allocate 9 bytes", "f", "x.cpp", 1); });
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::bad_alloc& e) {
    EXPECT_NE(std::string(e.what()).find("Failed to allocate 9 bytes"), std::string::npos) << e.what();
  }
}
