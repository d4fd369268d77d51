// RecordName: a copy of the characters, zero-terminated, with its length, that
// compares and converts like the std::string it replaces.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/lkdiag.h"
#include "model/recname.h"

namespace {

class RecordNameTest : public testing::Test {
 protected:
  void SetUp() override { diag_reset(); }
  void TearDown() override { diag_reset(); }
};

TEST_F(RecordNameTest, EmptyUntilAssigned) {
  RecordName n;
  EXPECT_TRUE(n.empty());
  EXPECT_EQ(n.size(), 0u);
  EXPECT_STREQ(n.c_str(), "");
  EXPECT_EQ(n, "");
  EXPECT_EQ(n.str(), "");
}

TEST_F(RecordNameTest, KeepsItsOwnCopyOfEveryLength) {
  // Short and long names, and one that is a piece of a longer text: the
  // copy ends where the view ends, whatever follows it.
  const std::string text = "alpha beta", long_name(300, 'n');
  for (std::string_view v : {std::string_view("x"), std::string_view(text).substr(0, 5),
                             std::string_view(long_name)}) {
    std::string original(v);
    RecordName n;
    n = v;
    EXPECT_EQ(n.size(), original.size());
    EXPECT_EQ(std::string(n.c_str()), original);
    EXPECT_EQ(n.view(), original);
    EXPECT_EQ(n[0], original[0]);
    EXPECT_EQ(std::string(n.begin(), n.end()), original);
  }
  // Assigning again makes a new copy; the first stays readable.
  RecordName n;
  n = "first";
  const char* first = n.c_str();
  n = std::string("second");
  EXPECT_STREQ(first, "first");
  EXPECT_EQ(n, "second");
  n.assign("thirdxx", 5);
  EXPECT_EQ(n, std::string("third"));
}

TEST_F(RecordNameTest, CopiesEveryShortLengthExactly) {
  // Each length of the copy's paths (byte loop, two four-byte, two
  // eight-byte and two sixteen-byte moves that overlap, memcpy beyond
  // thirty-two), every byte different, taken from the middle of a text: the
  // copy holds exactly those bytes and its zero, nothing of the neighbours.
  std::string text;
  for (int i = 0; i < 64; ++i) text.push_back(static_cast<char>('!' + i));
  for (size_t length = 0; length <= 40; ++length) {
    const std::string_view v = std::string_view(text).substr(7, length);
    RecordName n;
    n = v;
    EXPECT_EQ(n.size(), length);
    EXPECT_EQ(n.view(), v) << length;
    EXPECT_EQ(n.c_str()[length], '\0') << length;
  }
}

TEST_F(RecordNameTest, ComparesAndConvertsLikeAString) {
  RecordName a, b, c;
  a = "abc";
  b = "abd";
  c = "abc";
  EXPECT_EQ(a, c);
  EXPECT_FALSE(a == b);
  EXPECT_LT(a, b);
  EXPECT_EQ(a, std::string_view("abc"));
  EXPECT_EQ(std::string("[") + a + "]", "[abc]");
  EXPECT_EQ("x" + a, "xabc");
  const std::string as_string = a;
  EXPECT_EQ(as_string, "abc");
  // A copy of the record shares the characters.
  RecordName copy = a;
  EXPECT_EQ(copy.c_str(), a.c_str());
}

}  // namespace
