/*
 * Checks the basic value types that formulas, steps and operators are made of: interned names,
 * durations, text forms, the variable store and the small vector. Names live in a table shared by
 * the whole process, so the ownership tests compare its size with the size at their start instead
 * of with a fixed number. Durations are tested in both directions, from double seconds to seconds
 * and nanoseconds and back, with an exact integer check as the judge of the second. The text tests
 * pin exact strings, and the larger forms are built from the smaller ones, such as a number inside
 * an interval inside a step. Variables are tested as handles that share one store.
 */
#include "core.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace pelko::core {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// 2^64 is the first whole number of seconds that 64 bits cannot hold, and it is exact as a double.
// It serves both as a rejected input and as the rounded value of the longest durations.
constexpr double kTwoTo64 = 18446744073709551616.0;

// ---------------------------------------------------------------------------
// Names

TEST(Name, InterningMakesEqualTextEqualNames) {
  std::string temporary = "speed";
  const Name a = Name::intern(temporary);
  temporary.assign("clobbered");  // the name keeps its own characters
  EXPECT_EQ(a, Name::intern("speed"));
  EXPECT_EQ(a.view(), "speed");
  EXPECT_EQ(a.id(), Name::intern(std::string("speed")).id());
  // Texts are compared as they stand: neither case nor a trailing blank is folded away.
  EXPECT_NE(a, Name::intern("Speed"));
  EXPECT_NE(a, Name::intern("speed "));
}

TEST(Name, EmptyAndUnusualTexts) {
  // A default-constructed name is the interned empty text, not a separate "no name" value, and it
  // differs from a single blank.
  EXPECT_EQ(Name(), Name::intern(""));
  EXPECT_TRUE(Name().view().empty());
  EXPECT_NE(Name(), Name::intern(" "));

  // The length is given explicitly because a view made from the bare literal would end at the NUL
  // character.
  const std::string_view with_nul("a\0b", 3);
  EXPECT_EQ(Name::intern(with_nul).view(), with_nul);
  // A name cut off at the NUL would be equal to "a", so this fails if characters after it are
  // ignored.
  EXPECT_NE(Name::intern(with_nul), Name::intern("a"));
  EXPECT_EQ(Name::intern("θ ≥ 1").view(), "θ ≥ 1");

  // The predefined output name and one interned from the text "output" are the same name.
  EXPECT_EQ(Name::output(), Name::intern("output"));
  EXPECT_EQ(Name::output().view(), "output");
}

TEST(Name, UsableAsHashKey) {
  // Four names go in and three stay: "a" is there twice, and the empty name counts as a key like
  // the others.
  NameSet set{Name::intern("a"), Name::intern("b"), Name::intern("a"), Name()};
  EXPECT_EQ(set.size(), 3u);
  EXPECT_TRUE(set.contains(Name::intern(std::string("b"))));
  EXPECT_FALSE(set.contains(Name::intern("c")));

  std::unordered_map<Name, int, NameHash> counts;
  for (std::string_view text : {"x", "y", "x", "x"}) ++counts[Name::intern(text)];
  EXPECT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[Name::intern("x")], 3);
}

// ---------------------------------------------------------------------------
// Duration: seconds to duration

struct FromSecsCase {
  double secs;
  std::uint64_t want_secs;
  std::uint32_t want_nanos;
};

class DurationFromSecs : public ::testing::TestWithParam<FromSecsCase> {};

// A value between two nanoseconds goes to the nearer one, and an exact tie to the even one:
// 976562.5 becomes 976562, while 2929687.5 becomes 2929688. Rounding may carry into the seconds,
// as 0.9999999999 s becomes 1 s and 0 ns, which keeps the nanoseconds below a billion.
TEST_P(DurationFromSecs, RoundsToNearestNanosecond) {
  const auto& c = GetParam();
  auto d = Duration::from_secs_f64(c.secs);
  // Must hold before the value is read below; the input is printed because the parameter index
  // alone says little.
  ASSERT_TRUE(d.has_value()) << c.secs;
  EXPECT_EQ(d->secs, c.want_secs) << c.secs;
  EXPECT_EQ(d->nanos, c.want_nanos) << c.secs;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DurationFromSecs,
    ::testing::Values(
        FromSecsCase{0.0, 0, 0}, FromSecsCase{-0.0, 0, 0},
        FromSecsCase{0.1, 0, 100'000'000},
        // The nearest double lies just above the half nanosecond.
        FromSecsCase{1.0000000005, 1, 1},
        // Below half a nanosecond, and just above it.
        FromSecsCase{4e-10, 0, 0}, FromSecsCase{6e-10, 0, 1},
        FromSecsCase{5e-324, 0, 0}, FromSecsCase{1e-9, 0, 1},
        // Rounds up to a full second and carries.
        FromSecsCase{0.9999999999, 1, 0}, FromSecsCase{2.9999999999, 3, 0},
        // Exact ties: 2^-10 s is 976562.5 ns, 3 * 2^-10 s is 2929687.5 ns.
        FromSecsCase{0.0009765625, 0, 976'562}, FromSecsCase{0.0029296875, 0, 2'929'688},
        FromSecsCase{7.0009765625, 7, 976'562},
        FromSecsCase{1.5, 1, 500'000'000}, FromSecsCase{3600.25, 3600, 250'000'000},
        // 2^52 - 0.5: the largest exponent with a fractional part.
        FromSecsCase{4503599627370495.5, 4503599627370495, 500'000'000},
        FromSecsCase{1e19, 10'000'000'000'000'000'000u, 0},
        FromSecsCase{9223372036854775808.0, 9'223'372'036'854'775'808u, 0},
        // The largest double below 2^64.
        FromSecsCase{18446744073709549568.0, 18'446'744'073'709'549'568u, 0}));

struct RejectCase {
  double secs;
  DurationError error;
};

class DurationRejects : public ::testing::TestWithParam<RejectCase> {};

// The sign decides before the size does: minus infinity is Negative, not too big. Even -5e-324 is
// refused although it would round to zero nanoseconds, while -0.0 is accepted in the cases above.
TEST_P(DurationRejects, WithTheMatchingError) {
  auto d = Duration::from_secs_f64(GetParam().secs);
  ASSERT_FALSE(d.has_value()) << GetParam().secs;
  EXPECT_EQ(d.error(), GetParam().error) << GetParam().secs;
}

// The upper limit is sharp. 2^64 is refused here, while the next double below it,
// 18446744073709549568, converts in the suite above.
INSTANTIATE_TEST_SUITE_P(
    Cases, DurationRejects,
    ::testing::Values(RejectCase{-1e-300, DurationError::Negative},
                      RejectCase{-5e-324, DurationError::Negative},
                      RejectCase{-1.0, DurationError::Negative},
                      RejectCase{-kInf, DurationError::Negative},
                      RejectCase{kNaN, DurationError::TooBigOrNaN},
                      RejectCase{kInf, DurationError::TooBigOrNaN},
                      RejectCase{kTwoTo64, DurationError::TooBigOrNaN},
                      RejectCase{1e20, DurationError::TooBigOrNaN},
                      RejectCase{std::numeric_limits<double>::max(),
                                 DurationError::TooBigOrNaN}));

TEST(Duration, RejectionMessages) {
  EXPECT_EQ(message(DurationError::Negative),
            "cannot convert float seconds to Duration: value is negative");
  EXPECT_EQ(message(DurationError::TooBigOrNaN),
            "cannot convert float seconds to Duration: value is either too big or NaN");
}

// Names that callers bring are owned: the table keeps an entry only while
// some OwnedName of it lives, and a lookup never adds one.
TEST(OwnedName, EntryLivesWhileAnOwnerDoes) {
  // Other tests in this process intern names too, so only the difference from this count means
  // anything.
  const std::size_t before = name_table_size();
  {
    OwnedName a = OwnedName::intern("owned-name-test");
    EXPECT_EQ(name_table_size(), before + 1);
    OwnedName b = OwnedName::intern("owned-name-test");
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.view(), "owned-name-test");
    OwnedName c = a;             // copy: one more owner
    OwnedName d = std::move(b);  // move: the same owner
    // Before these two assignments a, c and d own the entry, since b gave its share to d.
    // Afterwards c is the only one of them left.
    a = OwnedName();
    d = OwnedName();
    // c still owns it: a lookup finds the same entry.
    auto found = OwnedName::find("owned-name-test");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->id(), c.id());
    EXPECT_EQ(name_table_size(), before + 1);
  }
  // All owners, including the one returned by the lookup, have gone out of scope, so the entry
  // must be gone as well.
  EXPECT_EQ(name_table_size(), before);
  EXPECT_FALSE(OwnedName::find("owned-name-test").has_value());
}

TEST(OwnedName, LookupsNeverAdd) {
  const std::size_t before = name_table_size();
  for (int i = 0; i < 1000; ++i) {
    // The texts are all different, so a lookup that inserted what it did not find would leave 1000
    // entries behind.
    EXPECT_FALSE(OwnedName::find("never-made-" + std::to_string(i)).has_value());
  }
  EXPECT_EQ(name_table_size(), before);
  // The fixed names are always there and never counted down.
  EXPECT_EQ(OwnedName::find("output")->name(), Name::output());
  EXPECT_EQ(OwnedName::find("")->name(), Name());
  { OwnedName copies[3] = {OwnedName(Name::output()), OwnedName(), OwnedName(Name())}; }
  // Three owners of fixed names have just been destroyed, and neither the entry nor its text may
  // go with them.
  EXPECT_EQ(Name::output().view(), "output");
  EXPECT_EQ(name_table_size(), before);
}

TEST(OwnedName, TableShrinksBackAfterManyNames) {
  const std::size_t before = name_table_size();
  {
    std::vector<OwnedName> many;
    for (int i = 0; i < 100'000; ++i)
      many.push_back(OwnedName::intern("burst-" + std::to_string(i)));
    EXPECT_EQ(name_table_size(), before + 100'000);
    // Plain handles compare and hash like their owners.
    NameSet set(many.begin(), many.end());
    // The set is declared after the vector and is therefore destroyed first, so its plain names do
    // not outlive their owners.
    EXPECT_EQ(set.size(), many.size());
    EXPECT_TRUE(set.contains(many[123]));
  }
  EXPECT_EQ(name_table_size(), before);
}

TEST(OwnedName, ConcurrentOwnersOnManyThreads) {
  // Threads intern, copy and drop the same few names at once; every count
  // must end at zero and no entry may be freed while owned (the sanitizer
  // build catches a use after free).
  const std::size_t before = name_table_size();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Takes t by value, because the loop changes the variable while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < 20'000; ++i) {
        // The offset t makes the threads start on neighbouring names: at i = 0 they use shared-0
        // to shared-3. With only seven texts they keep meeting on the same entries, which are
        // dropped and made again all the time.
        const std::string text = "shared-" + std::to_string((i + t) % 7);
        OwnedName a = OwnedName::intern(text);
        OwnedName b = a;
        auto c = OwnedName::find(text);
        // The lookup has to succeed whatever the other threads drop, because a still owns the
        // entry. On failure, ASSERT leaves only this thread's lambda.
        ASSERT_TRUE(c.has_value());
        ASSERT_EQ(c->view(), text);
        ASSERT_EQ(b, *c);
      }
    });
  }
  // The size may be read only after all threads have ended, when none of their owners is left.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(name_table_size(), before);
}

TEST(OwnedName, StoreKeysOwnTheirNames) {
  const std::size_t before = name_table_size();
  {
    Variables vars;
    {
      OwnedName key = OwnedName::intern("store-key");
      vars.set(key, 1.0);
      vars.set(key, 2.0);  // replacing takes no second owner
    }
    // The local key is gone, so the one entry left is held by the store.
    EXPECT_EQ(name_table_size(), before + 1);
    auto found = OwnedName::find("store-key");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(vars.get(*found), 2.0);
    Variables shared = vars;
    EXPECT_EQ(vars.remove(*found), 2.0);
    // Removing the variable drops the store's share, but the lookup result still owns the name. It
    // has to be released before the table can be back at its first size.
    found.reset();
    EXPECT_EQ(name_table_size(), before);
    {
      OwnedName key = OwnedName::intern("store-key-2");
      shared.set(key, 3.0);
    }
    // Set through the second handle, the new key belongs to the common store and stays until both
    // handles are destroyed at the end of the block.
    EXPECT_EQ(name_table_size(), before + 1);
  }
  EXPECT_EQ(name_table_size(), before);
}

// ---------------------------------------------------------------------------
// Duration: back to seconds, arithmetic, ordering

TEST(Duration, ToSecondsIsTheNearestDouble) {
  // Compared with exact equality throughout: a result one representable step away from the nearest
  // double counts as wrong.
  EXPECT_EQ((Duration{1, 500'000'000}.as_secs_f64()), 1.5);
  EXPECT_EQ((Duration{0, 1}.as_secs_f64()), 1e-9);
  EXPECT_EQ((Duration{0, 3}.as_secs_f64()), 3e-9);
  EXPECT_EQ((Duration{0, 7}.as_secs_f64()), 7e-9);
  // Adding 0.14 to 1.0 in double arithmetic gives 1.1400000000000001.
  EXPECT_EQ((Duration{1, 140'000'000}.as_secs_f64()), 1.14);
  EXPECT_EQ((Duration{3, 300'000'000}.as_secs_f64()), 3.3);
  EXPECT_EQ((Duration{123456, 789'012'345}.as_secs_f64()), 123456.789012345);
  EXPECT_EQ(Duration::zero().as_secs_f64(), 0.0);
  // The longest duration is one nanosecond short of 2^64 s and rounds up to it. from_secs_f64
  // refuses that value, so this duration cannot make the round trip.
  EXPECT_EQ(Duration::max().as_secs_f64(), kTwoTo64);
  // Around 2^53 ns (9007199.254740992 s) and the largest seconds, checked
  // against values Python's float(Fraction(n, 10**9)) gives.
  EXPECT_EQ((Duration{9'007'199, 254'740'991}.as_secs_f64()), 9007199.254740991);
  EXPECT_EQ((Duration{9'007'199, 254'740'993}.as_secs_f64()), 9007199.254740993);
  EXPECT_EQ((Duration{9'007'199, 254'740'992}.as_secs_f64()), 9007199.254740992);
  EXPECT_EQ((Duration{UINT64_MAX, 0}.as_secs_f64()), kTwoTo64);
  // Doubles are 2 apart here: 2^53 + 1 is a tie that goes to the even
  // neighbour, one nanosecond more goes up.
  EXPECT_EQ((Duration{(std::uint64_t{1} << 53) + 1, 0}.as_secs_f64()), 9007199254740992.0);
  EXPECT_EQ((Duration{(std::uint64_t{1} << 53) + 1, 1}.as_secs_f64()), 9007199254740994.0);
  // 2^53 + 3 lies midway between 2^53 + 2 and 2^53 + 4. The tie goes to the upper one here,
  // because its significand is the even one.
  EXPECT_EQ((Duration{(std::uint64_t{1} << 53) + 3, 0}.as_secs_f64()), 9007199254740996.0);
}

// Wide enough for the longest duration in nanoseconds, about 2^94, and for the scaled products
// below. __extension__ keeps pedantic builds from warning about the non-standard type.
__extension__ typedef unsigned __int128 u128;

// Whether v is the double nearest to n / 1e9 (ties to even), decided with
// exact integer arithmetic: v = m * 2^e, both sides scaled to integers.
bool is_nearest(u128 n, double v) {
  // Zero has no leading bit to scale, so it cannot go through the steps below; only a zero result
  // is right for it.
  if (n == 0) return v == 0.0;
  int e = 0;
  const double fraction = std::frexp(v, &e);
  // frexp gives a fraction from 0.5 up to but not including 1, so m is a whole number from 2^52 up
  // to 2^53 and nothing is lost. The exponent is lowered by 53 to make up for it. For v = 1.5 the
  // fraction is 0.75 and e is 1, which gives m = 1.5 * 2^52 and e = -52.
  const auto m = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  e -= 53;
  // Only one of the two shifts is not zero. A negative exponent moves to the other side of the
  // comparison as a left shift, so no bits are dropped.
  const int up = std::max(e, 0);
  const int down = std::max(-e, 0);
  const u128 a = (u128{m} * 1'000'000'000) << up;  // v, scaled
  const u128 b = n << down;                        // n / 1e9, scaled
  // Raising m by one changes the scaled v by this much, so it is the distance between neighbouring
  // doubles in the same scale as a and b.
  const u128 ulp = u128{1'000'000'000} << up;
  const u128 diff = a > b ? a - b : b - a;
  // Just above a power of two the next double down is half an ulp away.
  const u128 gap = (a > b && m == (std::uint64_t{1} << 52)) ? ulp / 2 : ulp;
  // Doubles the difference instead of halving the gap, which stays exact in integers. A tie counts
  // as right only if m is even.
  return 2 * diff < gap || (2 * diff == gap && (m & 1) == 0);
}

TEST(Duration, ToSecondsRoundsCorrectlyOverTheWholeRange) {
  // A fixed seed, so a failing duration comes up again on the next run.
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<std::uint32_t> nanos(0, Duration::kNanosPerSec - 1);
  // 9'007'199 and 9'007'300 lie on either side of 2^53 ns, which is about 9007199.25 s.
  const std::uint64_t ranges[] = {
      1u << 20, 9'007'199, 9'007'300, std::uint64_t{1} << 40, std::uint64_t{1} << 53, UINT64_MAX};
  for (std::uint64_t top : ranges) {
    // Draws from the upper half of each range, so the values have the size the range stands for:
    // 2^20 gives seconds from 2^19 to 2^20.
    std::uniform_int_distribution<std::uint64_t> secs(top > 200 ? top - top / 2 : 0, top);
    for (int i = 0; i < 20'000; ++i) {
      const Duration d{secs(rng), nanos(rng)};
      // Widened before the multiplication, since the nanosecond count of the longer durations does
      // not fit in 64 bits.
      const u128 n = u128{d.secs} * Duration::kNanosPerSec + d.nanos;
      ASSERT_TRUE(is_nearest(n, d.as_secs_f64())) << d.secs << "s " << d.nanos << "ns";
    }
  }
  // Every duration within a few nanoseconds of 2^53 ns, where the exact
  // path takes over.
  const std::uint64_t two53 = std::uint64_t{1} << 53;
  for (std::uint64_t n = two53 - 2000; n < two53 + 2000; ++n) {
    const Duration d = Duration::from_nanos(n);
    ASSERT_TRUE(is_nearest(n, d.as_secs_f64())) << n;
  }
  ASSERT_TRUE(is_nearest(u128{UINT64_MAX} * Duration::kNanosPerSec + 999'999'999,
                         Duration::max().as_secs_f64()));
}

// In this range neighbouring doubles are at most 2^-32 s apart, about 0.23 ns. The error of
// as_secs_f64 is therefore well under half a nanosecond, and rounding to the nearest one gives
// back the same duration.
TEST(Duration, RoundTripsThroughSecondsBelowAMillionSeconds) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<std::uint64_t> secs(0, 1u << 20);
  std::uniform_int_distribution<std::uint32_t> nanos(0, Duration::kNanosPerSec - 1);
  for (int i = 0; i < 20'000; ++i) {
    const Duration d{secs(rng), nanos(rng)};
    auto back = Duration::from_secs_f64(d.as_secs_f64());
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(*back, d) << d.secs << "s " << d.nanos << "ns";
  }
}

struct AddCase {
  Duration a;
  Duration b;
  // Empty where the sum does not fit, which is where the saturating form must give the maximum
  // instead.
  std::optional<Duration> sum;
};

TEST(Duration, CheckedAndSaturatingAdd) {
  constexpr auto kMax = Duration::max();
  const AddCase cases[] = {
      {{1, 600'000'000}, {2, 500'000'000}, Duration{4, 100'000'000}},
      {{0, 999'999'999}, {0, 1}, Duration{1, 0}},
      {kMax, Duration::zero(), kMax},
      {{UINT64_MAX, 0}, {0, 999'999'999}, kMax},
      {kMax, {0, 1}, std::nullopt},
      {{UINT64_MAX, 1}, {0, 999'999'999}, std::nullopt},  // the nanosecond carry overflows
      {{UINT64_MAX, 0}, {1, 0}, std::nullopt},
      {kMax, kMax, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(format_duration(c.a) + " + " + format_duration(c.b));
    EXPECT_EQ(c.a.checked_add(c.b), c.sum);
    // Both orders are tried, so a carry or overflow check that looks at one operand only would
    // show.
    EXPECT_EQ(c.b.checked_add(c.a), c.sum);
    EXPECT_EQ(c.a.saturating_add(c.b), c.sum.value_or(kMax));
  }
}

// When the nanoseconds do not suffice, a second is borrowed: 5 s 200 ns less 2 s 300 ns is 2 s and
// 1,000,000,200 - 300 = 999,999,900 ns. A result below zero becomes zero instead of wrapping
// around.
TEST(Duration, SaturatingSubStopsAtZero) {
  struct Case {
    Duration a, b, want;
  };
  const Case cases[] = {
      {{1, 0}, {0, 1}, {0, 999'999'999}},
      {{5, 200}, {2, 300}, {2, 999'999'900}},
      {{0, 5}, {0, 7}, Duration::zero()},
      {{3, 0}, {3, 0}, Duration::zero()},
      {{2, 0}, {3, 0}, Duration::zero()},
      {Duration::max(), Duration::zero(), Duration::max()},
      {Duration::max(), Duration::max(), Duration::zero()},
      {Duration::zero(), Duration::max(), Duration::zero()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(format_duration(c.a) + " - " + format_duration(c.b));
    EXPECT_EQ(c.a.saturating_sub(c.b), c.want);
  }
}

// Nanoseconds count only when the seconds are equal. This is the order of the times themselves as
// long as the nanoseconds stay below one full second.
TEST(Duration, OrdersBySecondsThenNanoseconds) {
  EXPECT_LT((Duration{0, 999'999'999}), (Duration{1, 0}));
  EXPECT_LT((Duration{1, 1}), (Duration{1, 2}));
  EXPECT_GT((Duration{2, 0}), (Duration{1, 999'999'999}));
  EXPECT_EQ((Duration{1, 2}), (Duration{1, 2}));
  EXPECT_NE((Duration{1, 2}), (Duration{2, 1}));
}

// ---------------------------------------------------------------------------
// Text forms

struct NumberCase {
  double value;
  std::string plain;
  std::string debug;
};

// The plain form writes all digits and never an exponent. The debug form adds ".0" to whole
// numbers and changes to an exponent below 1e-4 and from 1e16 on, as the rows on both sides of
// these limits show: 0.0001 against 9.999e-5, and 9999999999999998.0 against 1e16. Zero keeps its
// sign in both forms, NaN does not.
TEST(TextForm, PlainAndDebugNumbers) {
  const std::string zeros300(300, '0');
  const NumberCase cases[] = {
      {5.0, "5", "5.0"},
      {3.0, "3", "3.0"},
      {0.5, "0.5", "0.5"},
      {0.25, "0.25", "0.25"},
      {-1.5, "-1.5", "-1.5"},
      {0.0, "0", "0.0"},
      {-0.0, "-0", "-0.0"},
      {kNaN, "NaN", "NaN"},
      {-kNaN, "NaN", "NaN"},
      {kInf, "inf", "inf"},
      {-kInf, "-inf", "-inf"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {0.0001, "0.0001", "0.0001"},
      {1e-5, "0.00001", "1e-5"},
      {-1e-5, "-0.00001", "-1e-5"},
      {1e-7, "0.0000001", "1e-7"},
      {1.5e-7, "0.00000015", "1.5e-7"},
      {9.999e-5, "0.00009999", "9.999e-5"},
      {123456789.125, "123456789.125", "123456789.125"},
      {1e15, "1000000000000000", "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998", "9999999999999998.0"},
      {1e16, "10000000000000000", "1e16"},
      {-1e16, "-10000000000000000", "-1e16"},
      {1e20, "100000000000000000000", "1e20"},
      // Shortest digits padded with zeros, not the exact binary value.
      {1e23, "100000000000000000000000", "1e23"},
      {1.2345678901234568e20, "123456789012345680000", "1.2345678901234568e20"},
      {1e300, "1" + zeros300, "1e300"},
      {std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0'),
       "1.7976931348623157e308"},
      {5e-324, "0." + std::string(323, '0') + "5", "5e-324"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(format_plain(c.value), c.plain);
    EXPECT_EQ(format_debug(c.value), c.debug);
  }
}

TEST(TextForm, AppendKeepsWhatIsThere) {
  std::string out = "v=";
  append_plain(out, 2.5);
  out += ';';
  append_debug(out, 2.0);
  EXPECT_EQ(out, "v=2.5;2.0");
}

// The unit is the largest of s, ms, µs and ns that leaves at least one whole unit, and zero is
// written in ns. Zeros at the end of the fraction are dropped: 1,500 ns is 1.5µs and 1,000,001 ns
// is 1.000001ms. Seconds are the largest unit, so an hour is 3600s.
TEST(TextForm, Durations) {
  const std::pair<Duration, std::string> cases[] = {
      {{0, 0}, "0ns"},
      {{0, 1}, "1ns"},
      {{0, 999}, "999ns"},
      {{0, 1'000}, "1µs"},
      {{0, 1'500}, "1.5µs"},
      {{0, 999'999}, "999.999µs"},
      {{0, 1'000'000}, "1ms"},
      {{0, 1'500'000}, "1.5ms"},
      {{0, 1'000'001}, "1.000001ms"},
      {{0, 250'000'000}, "250ms"},
      {{0, 999'999'999}, "999.999999ms"},
      {{1, 0}, "1s"},
      {{1, 1}, "1.000000001s"},
      {{1, 500'000'000}, "1.5s"},
      {{59, 999'999'999}, "59.999999999s"},
      {{3600, 0}, "3600s"},
      {Duration::max(), "18446744073709551615.999999999s"},
  };
  for (const auto& [d, text] : cases) {
    EXPECT_EQ(format_duration(d), text);
    EXPECT_EQ(format_debug_value(d), text);
  }
  // The micro sign is U+00B5, not the Greek letter mu.
  EXPECT_EQ(format_duration({0, 2'000}), "2\xc2\xb5s");
}

TEST(TextForm, DebugStrings) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"x", R"("x")"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"it's", R"("it's")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\t\r\n", R"("\t\r\n")"},
      {std::string_view("a\0b", 3), R"("a\0b")"},
      {"\x01", R"("\u{1}")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x1f\x7f", R"("\u{1f}\u{7f}")"},
      {"\x0b\x0c", R"("\u{b}\u{c}")"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(format_debug_string(text), want);
    // A name prints exactly like its text, with quotes and escapes, which the step records rely
    // on.
    EXPECT_EQ(format_debug_value(Name::intern(text)), want);
  }
}

TEST(TextForm, BoolAndRobustnessInterval) {
  EXPECT_EQ(format_debug_value(true), "true");
  EXPECT_EQ(format_debug_value(false), "false");
  EXPECT_EQ(format_debug_value(RobustnessInterval{-kInf, 1.5}),
            "RobustnessInterval(-inf, 1.5)");
  EXPECT_EQ(format_debug_value(RobustnessInterval{1.0, 2.0}),
            "RobustnessInterval(1.0, 2.0)");
  // The bounds use the debug form of numbers, so the sign of zero and the exponent are kept.
  EXPECT_EQ(format_debug_value(RobustnessInterval{-0.0, 1e-5}),
            "RobustnessInterval(-0.0, 1e-5)");
  EXPECT_EQ(format_debug_value(RobustnessInterval{kNaN, kInf}),
            "RobustnessInterval(NaN, inf)");
}

TEST(TextForm, StepRecords) {
  const Name x = Name::intern("x");
  EXPECT_EQ(format_debug_value(Step<double>{x, 1.0, {1, 500'000'000}}),
            R"(Step { signal: "x", value: 1.0, timestamp: 1.5s })");
  EXPECT_EQ(format_debug_value(Step<bool>{Name::output(), false, {0, 250'000'000}}),
            R"(Step { signal: "output", value: false, timestamp: 250ms })");
  // The quote in the signal name must come out escaped inside the record. The empty braces give a
  // timestamp of zero, written as 0ns.
  EXPECT_EQ(format_debug_value(Step<RobustnessInterval>{Name::intern("a\"b"),
                                                        {-kInf, 0.5}, {}}),
            R"(Step { signal: "a\"b", value: RobustnessInterval(-inf, 0.5), timestamp: 0ns })");
}

TEST(TextForm, Lists) {
  EXPECT_EQ(format_debug_value(std::vector<double>{}), "[]");
  EXPECT_EQ(format_debug_value(std::vector<double>{1.0}), "[1.0]");
  EXPECT_EQ(format_debug_value(std::vector<double>{1.0, -kInf, 1e20}), "[1.0, -inf, 1e20]");
  // The two raw strings join into one expected line, with the list separator at the end of the
  // first.
  EXPECT_EQ(format_debug_value(std::vector<Step<bool>>{
                {Name::output(), true, {1, 0}}, {Name::output(), false, {2, 0}}}),
            R"([Step { signal: "output", value: true, timestamp: 1s }, )"
            R"(Step { signal: "output", value: false, timestamp: 2s }])");
}

TEST(TextForm, SemanticsAndAlgorithm) {
  const std::pair<Semantics, std::string_view> semantics[] = {
      {Semantics::RobustnessInterval, "RobustnessInterval"},
      {Semantics::DelayedQuantitative, "DelayedQuantitative"},
      {Semantics::DelayedQualitative, "DelayedQualitative"},
      {Semantics::EagerQualitative, "EagerQualitative"},
  };
  for (int i = 0; i < 4; ++i) {
    // Pins the numeric values as well as the names, so reordering the enumerators fails here.
    EXPECT_EQ(static_cast<int>(semantics[i].first), i);
    EXPECT_EQ(to_string(semantics[i].first), semantics[i].second);
  }
  EXPECT_EQ(static_cast<int>(Algorithm::Naive), 0);
  EXPECT_EQ(static_cast<int>(Algorithm::Incremental), 1);
  EXPECT_EQ(to_string(Algorithm::Naive), "Naive");
  EXPECT_EQ(to_string(Algorithm::Incremental), "Incremental");
}

// ---------------------------------------------------------------------------
// Variables

class VariablesTest : public ::testing::Test {
 protected:
  const Name th = Name::intern("th");
  const Name limit = Name::intern("limit");
};

TEST_F(VariablesTest, CopiesShareOneStore) {
  Variables original;
  Variables copy = original;  // e.g. the handle a monitor keeps
  EXPECT_TRUE(copy.shares_store_with(original));
  original.set(th, 1.5);
  EXPECT_EQ(copy.get(th), 1.5);
  copy.set(th, -2.0);  // replaces, visible through the other handle
  EXPECT_EQ(original.get(th), -2.0);

  // Two default-constructed handles do not share anything; only copying or assigning joins them to
  // the same store.
  Variables unrelated;
  EXPECT_FALSE(unrelated.shares_store_with(original));
  EXPECT_FALSE(unrelated.contains(th));
  EXPECT_TRUE(unrelated.is_empty());

  unrelated = copy;  // now shares, and its own empty store is released
  EXPECT_EQ(unrelated.get(th), -2.0);
  // Assigning a handle to itself must not let go of the store it holds, as the read below shows.
  unrelated = unrelated;
  EXPECT_EQ(unrelated.get(th), -2.0);
}

TEST_F(VariablesTest, RemoveGetContainsClear) {
  Variables vars;
  EXPECT_EQ(vars.get(th), std::nullopt);
  EXPECT_EQ(vars.remove(th), std::nullopt);  // absent: no failure, no change
  EXPECT_TRUE(vars.is_empty());

  vars.set(th, 3.0);
  // NaN is stored like any other value, which keeps "set to NaN" apart from "not set".
  vars.set(limit, kNaN);
  EXPECT_TRUE(vars.contains(th));
  EXPECT_FALSE(vars.contains(Name::intern("other")));
  EXPECT_EQ(vars.remove(th), 3.0);
  EXPECT_EQ(vars.get(th), std::nullopt);
  EXPECT_FALSE(vars.contains(th));
  // Tested with isnan because NaN is not equal to itself, so an equality check would fail even on
  // the right value.
  EXPECT_TRUE(std::isnan(vars.get(limit).value()));
  EXPECT_FALSE(vars.is_empty());

  vars.clear();
  EXPECT_TRUE(vars.is_empty());
  EXPECT_EQ(vars.get(limit), std::nullopt);
}

TEST_F(VariablesTest, NamesAndIterListEveryEntryOnce) {
  Variables vars;
  vars.set(th, 1.0);
  vars.set(limit, 2.0);
  // Replaces the first value, so th is expected once, with 5.0.
  vars.set(th, 5.0);
  auto names = vars.names();
  // Sorted by text first, so the comparison does not depend on the order in which the store lists
  // its entries.
  std::ranges::sort(names, {}, &Name::view);
  EXPECT_EQ(names, (std::vector<Name>{limit, th}));

  auto entries = vars.iter();
  std::ranges::sort(entries, {}, [](const auto& e) { return e.first.view(); });
  EXPECT_EQ(entries, (std::vector<std::pair<Name, double>>{{limit, 2.0}, {th, 5.0}}));

  // A snapshot: later changes do not reach it.
  vars.clear();
  EXPECT_EQ(entries.size(), 2u);
}

TEST_F(VariablesTest, StoreLivesUntilTheLastHandle) {
  auto first = std::make_unique<Variables>();
  first->set(th, 4.0);
  Variables second = *first;
  Variables third = std::move(second);
  // With the first handle gone and the second moved from, the third alone keeps the store alive.
  first.reset();
  EXPECT_EQ(third.get(th), 4.0);
  third.set(limit, 1.0);
  {
    std::vector<Variables> many(5, third);
    // Removes through one of five short-lived handles. The change must still show in the third
    // handle after all five are destroyed.
    many.back().remove(th);
  }
  EXPECT_EQ(third.get(th), std::nullopt);
  EXPECT_EQ(third.get(limit), 1.0);
}

// The inline-first vector against std::vector under random edits, with an
// element type that owns heap memory so that a lost destructor, a double
// destruction or a stale inline pointer shows under the sanitizers.
TEST(SmallVector, BehavesLikeStdVectorUnderRandomEdits) {
  using Small = SmallVector<std::string, 2>;
  // The fixed seed makes every run take the same sequence of edits, so a failure can be repeated.
  std::mt19937 rng(7);
  Small small;
  std::vector<std::string> model;
  // The asserts return from this lambda only, so the loop goes on after a mismatch and later
  // iterations may report it again.
  auto check = [](const Small& s, const std::vector<std::string>& m) {
    ASSERT_EQ(s.size(), m.size());
    ASSERT_TRUE(std::equal(s.begin(), s.end(), m.begin(), m.end()));
  };
  for (int i = 0; i < 4000; ++i) {
    // Long enough to live on the heap, so a leak or double free is visible.
    const std::string item = "element number " + std::to_string(i) + " with some padding";
    // Three of eight draws append a new item and one more repeats the first element, so the vector
    // mostly grows. The other draws copy, move, clear or compare, and must leave the contents
    // equal to the model.
    switch (rng() % 8) {
      case 0: case 1: case 2:
        small.push_back(item);
        model.push_back(item);
        break;
      case 3:
        if (!model.empty()) {
          // An argument that refers into the vector itself, across a regrowth.
          small.push_back(small[0]);
          model.push_back(model[0]);
        }
        break;
      case 4: {
        Small copy(small);
        check(copy, model);
        // Assigns over a vector that already holds the same elements, so the old ones have to be
        // destroyed and replaced without a leak.
        small = copy;
        break;
      }
      case 5: {
        Small moved(std::move(small));
        check(moved, model);
        // A moved-from vector must be empty, not merely valid. It is then filled again by moving
        // the elements back.
        EXPECT_TRUE(small.empty());
        small = std::move(moved);
        break;
      }
      case 6:
        // Clears on about one draw in 64. With half of the draws appending, some 32 elements come
        // together in between, so the vector is seen both within its two inline places and far
        // beyond them.
        if (rng() % 8 == 0) {
          small.clear();
          model.clear();
        }
        break;
      case 7: {
        // Starts with three elements, more than fit inline, so the assignment has to replace
        // existing heap storage by contents that may be shorter or longer.
        Small other{"a", "b", "c"};
        other = small;
        EXPECT_TRUE(other == small);
        break;
      }
    }
    // Runs after each edit, so the first mismatch points to the edit that caused it.
    check(small, model);
  }
}

}  // namespace
}  // namespace pelko::core
