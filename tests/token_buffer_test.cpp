/*
 * Checks a token buffer that holds each token packed in 32 bits until one does not fit, then holds
 * all of them in wide form. The tests fill buffers by pushing batches and read them back through
 * one helper, so the same comparisons serve both forms. Promotion, growth, joining two buffers and
 * bringing a list of buffers to one common form are each tested, with empty input among the cases.
 */
#include "lossless/token_buffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace trovex {
namespace {

// Reads by index through at(), which works in either form, so an expected list of tokens can be
// compared without knowing whether the buffer was promoted.
std::vector<Token> contents(const TokenBuffer& b) {
  std::vector<Token> out;
  for (size_t i = 0; i < b.size(); ++i) out.push_back(b.at(i));
  return out;
}

TEST(TokenBuffer, PackingLayout) {
  // The first number takes the top 10 bits and the second the low 22. 1023 and 0x3FFFFF are the
  // largest that fit, so together they set all 32 bits.
  EXPECT_EQ(pack_modular_token(1023, 0x3FFFFF), 0xFFFFFFFFu);
  EXPECT_EQ(pack_modular_token(5, 7), (5u << 22) | 7u);
  EXPECT_EQ(unpack_modular_token(pack_modular_token(700, 123456)), Token(700, 123456));
}

TEST(TokenBuffer, EmptyPushChangesNothing) {
  TokenBuffer b = token_buffer_with_capacity(4);
  token_buffer_push(b, {});
  EXPECT_FALSE(b.is_wide());
  EXPECT_EQ(b.size(), 0u);
}

TEST(TokenBuffer, BatchAtTheLimitsStaysPacked) {
  TokenBuffer b = token_buffer_with_capacity(8);
  // Both limits are inclusive: 1023 and 0x3FFFFF each appear here and must not cause a promotion.
  const std::vector<Token> batch{{1023, 0}, {0, 0x3FFFFF}, {512, 1}};
  token_buffer_push(b, batch);
  EXPECT_FALSE(b.is_wide());
  EXPECT_EQ(contents(b), batch);
}

TEST(TokenBuffer, OversizedTokenPromotesTheWholeBatch) {
  // The first two tokens are one past a single limit, 1024 = 2^10 and 0x400000 = 2^22, so each
  // limit is tested alone. The third exceeds both.
  const Token oversized[] = {{1024, 0}, {3, 0x400000}, {0xFFFFFFFF, 0xFFFFFFFF}};
  for (const Token& big : oversized) {
    TokenBuffer b = token_buffer_with_capacity(100);
    const std::vector<Token> first{{1, 2}, {3, 4}};
    token_buffer_push(b, first);
    ASSERT_FALSE(b.is_wide());
    // The oversized token sits between two small ones, so tokens of the same batch on either side
    // of it must also arrive intact and in order.
    const std::vector<Token> second{{5, 6}, big, {7, 8}};
    token_buffer_push(b, second);
    ASSERT_TRUE(b.is_wide());
    // Capacity is kept across the switch, and every token is as pushed.
    EXPECT_GE(b.wide().capacity(), 100u);
    std::vector<Token> expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(contents(b), expected);
    // A wide buffer stays wide for small tokens.
    token_buffer_push(b, std::vector<Token>{{0, 0}});
    EXPECT_TRUE(b.is_wide());
    // Two tokens from the first batch, three from the second and the one just pushed.
    EXPECT_EQ(b.size(), 6u);
  }
}

TEST(TokenBuffer, PromotingAnEmptyBufferKeepsCapacity) {
  TokenBuffer b = token_buffer_with_capacity(37);
  promote_token_buffer(b);
  EXPECT_TRUE(b.is_wide());
  EXPECT_EQ(b.size(), 0u);
  EXPECT_GE(b.wide().capacity(), 37u);
}

TEST(TokenBuffer, AppendWideGrowsOnceByTheMissingRoom) {
  std::vector<Token> v;
  v.reserve(2);
  v.push_back({1, 1});
  const std::vector<Token> more{{2, 2}, {3, 3}, {4, 4}};
  append_wide_tokens(v, more);
  // One token is held and three are added, so 1 + 3 = 4 is the exact room needed. The standard
  // lets reserve() give more than asked, so this equality also relies on the library allocating
  // exactly.
  EXPECT_EQ(v.capacity(), 4u);
  EXPECT_EQ(v, (std::vector<Token>{{1, 1}, {2, 2}, {3, 3}, {4, 4}}));
}

TEST(TokenBuffer, UnifyEmptyList) {
  const UnifiedTokenStreams u = unify_token_buffers({});
  EXPECT_FALSE(u.wide);
  EXPECT_EQ(u.stream_count(), 0u);
}

TEST(TokenBuffer, UnifyAllPackedMovesTheVectors) {
  std::vector<TokenBuffer> list;
  list.push_back(token_buffer_with_capacity(4));
  list.push_back(token_buffer_with_capacity(0));
  token_buffer_push(list[0], std::vector<Token>{{1, 5}, {2, 6}});
  // Taken before the list is moved away. Finding the same address afterwards shows that the
  // storage was handed over, not copied.
  const PackedModularToken* data = list[0].packed().data();
  const UnifiedTokenStreams u = unify_token_buffers(std::move(list));
  ASSERT_FALSE(u.wide);
  ASSERT_EQ(u.packed.size(), 2u);
  EXPECT_EQ(u.packed[0].data(), data);
  EXPECT_EQ(u.packed[0], (std::vector<PackedModularToken>{pack_modular_token(1, 5), pack_modular_token(2, 6)}));
  EXPECT_TRUE(u.packed[1].empty());
}

TEST(TokenBuffer, UnifyWithOneWideMakesAllWideInOrder) {
  std::vector<TokenBuffer> list;
  std::vector<std::vector<Token>> pushed;
  for (uint32_t i = 0; i < 5; ++i) {
    list.push_back(token_buffer_with_capacity(3));
    std::vector<Token> batch{{i, i * 10}, {i + 1, i * 10 + 1}};
    // 2000 is above 1023, so only stream 3 is wide. The packed streams on both sides of it have to
    // be converted.
    if (i == 3) batch.push_back({2000, 1});  // this stream turns wide
    token_buffer_push(list.back(), batch);
    pushed.push_back(batch);
  }
  list.push_back(token_buffer_with_capacity(0));  // empty stream stays in place
  pushed.emplace_back();
  const UnifiedTokenStreams u = unify_token_buffers(std::move(list));
  ASSERT_TRUE(u.wide);
  EXPECT_EQ(u.wide_streams, pushed);
}

// Joining the buffers of consecutive batches must give what pushing every
// batch into one buffer gives: the same tokens in order and the same form, for
// every mix of packed, wide and empty buffers.
TEST(TokenBuffer, AppendJoinsLikePushingIntoOneBuffer) {
  const std::vector<Token> small1{{1, 2}, {3, 4}};
  const std::vector<Token> small2{{1023, 0x3FFFFF}};
  const std::vector<Token> big{{5, 6}, {1024, 7}};
  // A batch with no tokens still makes a push call, unlike an empty list of batches, which makes
  // none. The cases use both kinds of empty buffer.
  const std::vector<Token> none;
  struct Case {
    const char* name;
    std::vector<std::vector<Token>> first, second;
  };
  const Case cases[] = {
      {"packed+packed", {small1}, {small2, small1}},
      {"packed+wide", {small1, small2}, {small1, big}},
      {"wide+packed", {big, small1}, {small2}},
      {"wide+wide", {big}, {big, small2}},
      {"empty+packed", {}, {small1}},
      {"empty+wide", {none}, {big}},
      {"packed+empty", {small1}, {}},
      {"wide+empty", {big}, {none}},
  };
  for (const Case& c : cases) {
    TokenBuffer whole = token_buffer_with_capacity(0);
    TokenBuffer first = token_buffer_with_capacity(0);
    TokenBuffer second = token_buffer_with_capacity(0);
    for (const auto& batch : c.first) {
      token_buffer_push(whole, batch);
      token_buffer_push(first, batch);
    }
    for (const auto& batch : c.second) {
      token_buffer_push(whole, batch);
      token_buffer_push(second, batch);
    }
    token_buffer_append(first, std::move(second));
    // The form is compared as well as the tokens: in "packed+wide" the first buffer starts packed
    // and must end wide, because 1024 in the second does not fit.
    EXPECT_EQ(first.is_wide(), whole.is_wide()) << c.name;
    EXPECT_EQ(contents(first), contents(whole)) << c.name;
    // Reading the buffer after std::move is deliberate: the append is expected to leave its source
    // empty.
    EXPECT_EQ(second.size(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace trovex
