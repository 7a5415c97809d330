#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <zelk/errors.hpp>
#include "clients/constants.hpp"
#include "clients/utils.hpp"

namespace zelk_memory::clients::utils {
namespace {

TEST(HashTextTest, KeyedDigestIsStableAndSensitiveToEveryCharacter) {
  // Reference digests computed independently from the key rule (salt of the text and pepper).
  struct Case {
    std::string text;
    std::string digest;
  };
  const std::vector<Case> cases = {
      {"hello", "2b943e5957ad3682f69e456029cba3c9596d1130fc1e8d880a15382b3456ab2d"},
      {"Hello", "5de60cf9a3297a63ac2b4316c70e3b172945b7c4d20e63d7be71d7b5a01b03d1"},
      {"hello ", "e8f377367583aafa3bad840b44c37ef008c1b86acfb3c55c1e2dd22c9f5eacda"},
      {"", "ee247a9c1966a18f24d9941c3cd2d19895ba4dbdc82913a8f1897a45ccce75c8"},
      {"h\u00e9llo", "e8917b9f006206ea780ac2ece6590c2745f7ba45c5acfac165a5062a1b025290"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hash_text(c.text), c.digest) << c.text;
    EXPECT_EQ(hash_text(c.text), hash_text(c.text));
  }
  EXPECT_EQ(constants::PEPPER.size(), 29u);
}

TEST(HashTextTest, TextThatIsNotUtf8IsARuntimeError) {
  for (const std::string text : {"\xed\xa0\x80", "ok\xff"}) {  // a surrogate; a stray byte
    try {
      hash_text(text);
      ADD_FAILURE() << "hashed";
    } catch (const zelk::RuntimeError& error) {
      EXPECT_TRUE(std::string(error.what()).starts_with("Failed to hash text: encoding error: "))
          << error.what();
    }
  }
}

}  // namespace
}  // namespace zelk_memory::clients::utils
