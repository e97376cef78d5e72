// A chain as a saved state writes it, and back: every chain a caller can
// make reads back as itself, and a text no loader wrote is refused naming
// the piece.

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/chain_text.h"

using namespace vintrel;  // the texts under test

namespace {

// A named list of steps; the name is shown when its text fails to read back.
struct chain_case {
  const char* name;
  std::vector<chain_step> steps;
};

// Each chain is written with steps_text and read back with steps_from_text, and the result must
// compare equal step for step. So values such as 1e-300 and 3/4 must survive the text form
// exactly, and a repeated step stays as two steps.
TEST(ChainText, EveryKindOfStepReadsBackAsItself) {
  const chain_case cases[] = {
      {"none", {}},
      {"the producer's chain", producer_steps()},
      {"sizes and thresholds", {make_step("random_blur", 3.0), make_step("random_crop", 0.3),
                                make_step("center_crop", 0.0)}},
      {"ranges", {make_step("random_resized_crop", {{"scale", {0.08, 1.0}}, {"ratio", {3.0 / 4.0, 4.0 / 3.0}}})}},
      {"amounts", {make_step("color_jitter", {{"brightness", 0.4}, {"hue", 0.1}}), make_step("random_hsv"),
                   make_step("random_hsv", {{"h", 0.0}, {"s", 1e-300}})}},
      {"steps twice", {make_step("random_horizontal_flip"), make_step("random_horizontal_flip")}},
  };
  for (const chain_case& c : cases) {
    const std::string text = steps_text(c.steps);
    EXPECT_EQ(steps_from_text(text), c.steps) << c.name << ": " << text;
  }
}

// The message is matched as a substring of what(), since full messages also quote the whole chain
// or step around it.
struct refused_case {
  const char* text;
  const char* message;  // a part of it
};

TEST(ChainText, ATextNoLoaderWroteIsRefusedNamingThePiece) {
  // Refused texts include ones that parse but are not how a loader writes the step, as
  // "random_blur(7.0)" against the written "random_blur(7)".
  const refused_case cases[] = {
      {"random_blur(7", "the chain \"random_blur(7\" cannot be read: a \"(\" without its \")\""},
      {"random_blur(7))", "a \")\" without its \"(\""},
      {"random_blur", "step \"random_blur\" cannot be read: it is no name(...)"},
      {"random_blur(7),", "step \"\" cannot be read: it is empty"},
      {"random_twirl(0)", "unknown augmentation step \"random_twirl\""},
      {"random_blur(seven)", "\"seven\" is not a number"},
      {"random_blur(7.0)", "it does not read back as random_blur(7)"},
      {"random_blur(0)", "size 0.000000 is not a whole number"},
      {"random_horizontal_flip(1)", "takes no parameter"},
      {"color_jitter(brightness=-1,contrast=0,saturation=0,hue=0)", "brightness -1 must be"},
      {"color_jitter(glow=1)", "unknown key \"glow\""},
      {"random_resized_crop(scale=0.5,ratio=1:1)", "\"0.5\" is no low:high range"},
      {"random_hsv(h=0:1,s=0.7,v=0.4)", "\"0:1\" is not a number"},
      {"random_resized_crop(scale=0.5:2,ratio=1:1)", "step \"random_resized_crop(scale=0.5:2,ratio=1:1)\""},
      {"random_hsv(h=0.015,s=0.7,v=0.4", "without its \")\""},
  };
  // Each text must make steps_from_text throw std::invalid_argument. Any other exception type
  // escapes and fails the test, and a normal return is recorded as a failure.
  for (const refused_case& c : cases) {
    try {
      steps_from_text(c.text);
      ADD_FAILURE() << c.text << " was read";
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << c.text << ": " << error.what();
    }
  }
}

TEST(ChainText, ALongPieceIsShownCutShort) {
  // "random_blur(" is 12 characters; with 86 digits and ")" the piece is 99 characters long. The
  // message shows its first 80 characters followed by "... (99 characters)".
  const std::string piece = "random_blur(" + std::string(86, '7') + ")";
  try {
    steps_from_text("random_blur(7)," + piece);
    ADD_FAILURE() << "read";
  } catch (const std::invalid_argument& error) {
    const std::string expected = "step \"" + piece.substr(0, 80) + "... (99 characters)\" cannot be read";
    // rfind at position 0 tests that what() begins with expected, so the message names the second,
    // long step and not the valid first one.
    EXPECT_EQ(std::string(error.what()).rfind(expected, 0), 0u) << error.what();
  }
}

}  // namespace
