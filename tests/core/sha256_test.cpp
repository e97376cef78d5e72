// SHA-256 against the FIPS 180-4 examples, fed whole and in pieces.

#include "core/sha256.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace {

// Feeds consecutive substrings of at most piece bytes to one hasher in order, the last possibly
// shorter; an empty text makes no update call at all, so its digest comes from finishing alone.
std::string digest_in_pieces(const std::string& text, std::size_t piece) {
  vintrel::sha256 hasher;
  for (std::size_t at = 0; at < text.size(); at += piece) hasher.update(std::string_view(text).substr(at, piece));
  return hasher.hex_digest();
}

TEST(Sha256, GivesTheStandardsDigestsWhateverThePieces) {
  const struct {
    std::string text;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // Python's hashlib: the padding fills the block exactly, and spills over.
      {std::string(55, 'x'), "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
      {std::string(64, 'x'), "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c"},
  };
  for (const auto& c : cases) {
    // 64 is the block length, so pieces of 1 and 7 cross block edges between updates, and 1 << 20
    // is more than the million-byte text, so every text also goes in through a single call.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{1} << 20}) {
      EXPECT_EQ(digest_in_pieces(c.text, piece), c.digest) << c.text.size() << " bytes in pieces of " << piece;
    }
  }
  // The first hex_digest finishes a hasher: any later update or digest throws std::logic_error.
  vintrel::sha256 spent;
  spent.hex_digest();
  EXPECT_THROW(spent.update("x"), std::logic_error);
  EXPECT_THROW(spent.hex_digest(), std::logic_error);
}

}  // namespace
