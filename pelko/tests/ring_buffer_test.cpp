/*
 * Exercises RingBuffer as a double-ended queue of timestamped steps: access, insertion, copying,
 * searching and pruning. Small helpers build buffers from lists of milliseconds and flatten them
 * back into vectors, so a check compares contents in logical order, whatever the physical layout.
 * Expected results come from literal tables or from a standard container or algorithm run beside
 * the buffer. Several tests first push and then remove steps at the front, so that the head no
 * longer sits at the start of the storage. The tests share no state and can run in any order.
 */
#include "ring_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

namespace pelko::ring_buffer {
namespace {

using core::Name;
using core::RobustnessInterval;

// Timestamps in milliseconds keep the tables short and exact.
Duration ms(std::uint64_t millis) { return Duration::from_nanos(millis * 1'000'000); }

// The default value serves tests that look only at timestamps.
Step<double> step_at(std::uint64_t millis, double value = 0.0) {
  return {Name::intern("x"), value, ms(millis)};
}

// Pushes in list order without sorting. The value repeats the time, so the step at 2000 ms carries
// 2000.0.
RingBuffer<double> buffer_of(std::initializer_list<std::uint64_t> millis) {
  RingBuffer<double> buffer;
  for (auto m : millis) buffer.push_back(step_at(m, static_cast<double>(m)));
  return buffer;
}

// Reads through the iterators, whereas values_of goes through len and get, so the two helpers
// cover both ways of walking the buffer. Fractions of a millisecond are cut off; 6 s and
// 500'000'000 ns gives 6500.
std::vector<std::uint64_t> millis_of(const RingBuffer<double>& buffer) {
  std::vector<std::uint64_t> out;
  for (const auto& s : buffer) {
    out.push_back(s.timestamp.secs * 1000 + s.timestamp.nanos / 1'000'000);
  }
  return out;
}

// The result of get is dereferenced unchecked, which holds because i stays below len.
std::vector<double> values_of(const RingBuffer<double>& buffer) {
  std::vector<double> out;
  for (std::size_t i = 0; i < buffer.len(); ++i) out.push_back(buffer.get(i)->value);
  return out;
}

// A buffer whose storage has wrapped: steps 5..11 s, head in the middle of the
// array, so physical order differs from logical order.
RingBuffer<double> wrapped_buffer() {
  // Eight pushes and five pops leave 5, 6 and 7; four more pushes make seven steps. If the storage
  // holds exactly eight, steps 8 to 11 go into slots 0 to 3, which the pops freed, and nothing has
  // to grow.
  RingBuffer<double> buffer;
  for (std::uint64_t s = 0; s < 8; ++s) buffer.push_back(step_at(s * 1000, double(s)));
  for (int i = 0; i < 5; ++i) (void)buffer.pop_front();
  for (std::uint64_t s = 8; s < 12; ++s) buffer.push_back(step_at(s * 1000, double(s)));
  return buffer;
}

// ---------------------------------------------------------------------------
// Access at both ends and by index

TEST(RingBuffer, EmptyBufferAccessReturnsNothing) {
  RingBuffer<double> buffer;
  EXPECT_TRUE(buffer.is_empty());
  EXPECT_EQ(buffer.pop_back(), std::nullopt);
  EXPECT_EQ(buffer.pop_front(), std::nullopt);
  EXPECT_EQ(buffer.front(), std::nullopt);
  EXPECT_EQ(buffer.back(), std::nullopt);
  EXPECT_EQ(buffer.get(0), std::nullopt);
  // Pruning measures age from the newest step. An empty buffer has none, so both forms must do
  // nothing here.
  buffer.prune(ms(0));
  RingBuffer<double>::guarded_prune(buffer, ms(0), ms(0));
  EXPECT_EQ(buffer.len(), 0u);
  EXPECT_EQ(buffer.begin(), buffer.end());
}

TEST(RingBuffer, EndsAndIndexedAccess) {
  auto buffer = buffer_of({1000, 2000, 3000});
  EXPECT_EQ(buffer.len(), 3u);
  EXPECT_EQ(buffer.front()->timestamp, ms(1000));
  EXPECT_EQ(buffer.back()->timestamp, ms(3000));
  EXPECT_EQ(buffer.get(1)->timestamp, ms(2000));
  // Index 3 equals the length, the first index out of range.
  EXPECT_EQ(buffer.get(3), std::nullopt);

  EXPECT_EQ(buffer.pop_back()->timestamp, ms(3000));
  EXPECT_EQ(buffer.pop_front()->timestamp, ms(1000));
  EXPECT_EQ(millis_of(buffer), (std::vector<std::uint64_t>{2000}));
  EXPECT_EQ(buffer.pop_front()->timestamp, ms(2000));
  EXPECT_TRUE(buffer.is_empty());

  // Reuses a buffer emptied by pops at both ends. With a single step, front and back must be the
  // same one.
  buffer.push_back(step_at(7000));
  EXPECT_EQ(buffer.front(), buffer.back());
  buffer.clear();
  EXPECT_TRUE(buffer.is_empty());
  EXPECT_EQ(buffer.front(), std::nullopt);
}

TEST(RingBuffer, MatchesADequeThroughGrowthAndWrapAround) {
  // Interleave pushes at both ends with pops at both ends so that the buffer
  // grows several times while its head sits anywhere in the array.
  RingBuffer<double> buffer;
  // Reference model: it gets the same operations, and the results are compared. Timestamps are all
  // 0 here, so the values alone tell the steps apart.
  std::deque<double> model;
  for (int i = 0; i < 5000; ++i) {
    const double v = i;
    if (i % 7 == 3) {
      buffer.push_front(step_at(0, v));
      model.push_front(v);
    } else {
      buffer.push_back(step_at(0, v));
      model.push_back(v);
    }
    // The guards follow the model. At i = 0 the pop at the front empties both containers, so the
    // pop at the back is skipped. Over the whole loop 2121 pops meet 5000 pushes, which leaves
    // 2879 steps to drain.
    if (i % 3 == 0 && !model.empty()) {
      ASSERT_EQ(buffer.pop_front()->value, model.front());
      model.pop_front();
    }
    if (i % 11 == 0 && !model.empty()) {
      ASSERT_EQ(buffer.pop_back()->value, model.back());
      model.pop_back();
    }
    // A full comparison walks the whole buffer, so it runs only every 97th round and after the
    // last one. The pops check the ends in between.
    if (i % 97 == 0 || i == 4999) {
      ASSERT_EQ(values_of(buffer), std::vector<double>(model.begin(), model.end())) << i;
    }
  }
  // Drain from the front: every step comes back in order.
  while (!model.empty()) {
    ASSERT_EQ(buffer.pop_front()->value, model.front());
    model.pop_front();
  }
  EXPECT_TRUE(buffer.is_empty());
}

TEST(RingBuffer, IteratesInStoredOrderAfterWrapping) {
  auto buffer = wrapped_buffer();
  EXPECT_EQ(millis_of(buffer),
            (std::vector<std::uint64_t>{5000, 6000, 7000, 8000, 9000, 10000, 11000}));
  // The vector's range constructor drives the iterators itself, so its size also shows that begin
  // and end span exactly len steps across the wrap.
  std::vector<Step<double>> copied(buffer.begin(), buffer.end());
  ASSERT_EQ(copied.size(), buffer.len());
  EXPECT_EQ(copied.front(), *buffer.front());
  EXPECT_EQ(copied.back(), *buffer.back());
}

TEST(RingBuffer, InsertAndDrop) {
  auto buffer = wrapped_buffer();
  // Index 2 is the place of 7000, which moves back to make room for 6500. The insert at 0 then
  // shifts every step by one, and an index equal to the length appends.
  buffer.insert(2, step_at(6500, 6.5));
  buffer.insert(0, step_at(100, 0.1));
  buffer.insert(buffer.len(), step_at(12000, 12));
  buffer.insert(100, step_at(13000, 13));  // beyond the back: appends
  EXPECT_EQ(millis_of(buffer),
            (std::vector<std::uint64_t>{100, 5000, 6000, 6500, 7000, 8000, 9000, 10000,
                                        11000, 12000, 13000}));

  // Takes 100 and 5000 from the front, then 11000, 12000 and 13000 from the back, which leaves six
  // of the eleven steps.
  buffer.drop_front(2);
  buffer.drop_back(3);
  EXPECT_EQ(millis_of(buffer),
            (std::vector<std::uint64_t>{6000, 6500, 7000, 8000, 9000, 10000}));
  buffer.drop_back(100);  // more than there is: empties, no wrap-around
  EXPECT_TRUE(buffer.is_empty());
  buffer = wrapped_buffer();
  buffer.drop_front(100);
  EXPECT_TRUE(buffer.is_empty());
  // A push after the oversized drop shows that head and length are still consistent.
  buffer.push_back(step_at(1));
  EXPECT_EQ(millis_of(buffer), (std::vector<std::uint64_t>{1}));
}

// ---------------------------------------------------------------------------
// Copies

TEST(RingBuffer, CopiesAreIndependent) {
  auto original = wrapped_buffer();
  const auto before = values_of(original);

  RingBuffer<double> copy(original);
  EXPECT_EQ(values_of(copy), before);
  // Overwrites, appends and removes on the copy, so that shared storage would show up in the
  // original's values.
  ASSERT_TRUE(copy.replace(0, step_at(5000, -1.0)).has_value());
  copy.push_back(step_at(20000));
  (void)copy.pop_front();
  EXPECT_EQ(values_of(original), before);

  RingBuffer<double> assigned = buffer_of({1});
  // The target already holds a step at 1 ms, which the assignment must discard. Clearing the
  // source afterwards must not reach the target.
  assigned = original;
  original.clear();
  EXPECT_EQ(values_of(assigned), before);

  RingBuffer<double> moved(std::move(assigned));
  EXPECT_EQ(values_of(moved), before);
}

TEST(RingBuffer, HoldsEveryOutputDomain) {
  RingBuffer<RobustnessInterval> intervals;
  intervals.push_back({Name::output(), {-1.0, 2.0}, ms(1)});
  auto intervals_copy = intervals;
  // Clearing the source before reading the copy shows that the copy holds its own interval.
  intervals.clear();
  EXPECT_EQ(intervals_copy.front()->value, (RobustnessInterval{-1.0, 2.0}));

  RingBuffer<bool> verdicts;
  verdicts.push_back({Name::output(), true, ms(1)});
  verdicts.push_back({Name::output(), false, ms(2)});
  // With age 0 the cutoff is the newest time, 2 ms, so the step at 1 ms goes and the false verdict
  // stays.
  verdicts.prune(ms(0));
  EXPECT_EQ(verdicts.len(), 1u);
  EXPECT_FALSE(verdicts.front()->value);
}

// ---------------------------------------------------------------------------
// Search and replace

TEST(RingBuffer, FindTimestamp) {
  // The wanted result pairs whether the time was found with an index. For a missing time the index
  // is where it would be inserted: 2500 among 1000, 2000, 3000 gives 2, and a time past the end
  // gives the length.
  struct Case {
    std::vector<std::uint64_t> steps;
    std::uint64_t t;
    FindResult want;
  };
  const Case cases[] = {
      {{1000, 2000, 3000}, 2000, {true, 1}},
      {{1000, 2000, 3000}, 1000, {true, 0}},
      {{1000, 2000, 3000}, 3000, {true, 2}},
      {{1000, 2000, 3000}, 2500, {false, 2}},
      {{1000, 2000, 3000}, 500, {false, 0}},
      {{1000, 2000, 3000}, 3500, {false, 3}},
      {{}, 1000, {false, 0}},
      {{1000}, 1000, {true, 0}},
      {{1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008}, 1007, {true, 7}},
  };
  for (const auto& c : cases) {
    RingBuffer<double> buffer;
    for (auto m : c.steps) buffer.push_back(step_at(m));
    EXPECT_EQ(buffer.find_timestamp(ms(c.t)), c.want) << c.t;
  }
}

TEST(RingBuffer, FindTimestampComparesNanosecondsAndFollowsWrapping) {
  // The three steps lie in the same second, so only the nanoseconds separate them. The probe at 0
  // s and 999'999'999 ns must still sort before them, because seconds count first.
  RingBuffer<double> buffer;
  buffer.push_back({Name::intern("x"), 0, {1, 0}});
  buffer.push_back({Name::intern("x"), 0, {1, 1}});
  buffer.push_back({Name::intern("x"), 0, {1, 3}});
  EXPECT_EQ(buffer.find_timestamp({1, 1}), (FindResult{true, 1}));
  EXPECT_EQ(buffer.find_timestamp({1, 2}), (FindResult{false, 2}));
  EXPECT_EQ(buffer.find_timestamp({0, 999'999'999}), (FindResult{false, 0}));

  auto wrapped = wrapped_buffer();
  for (std::size_t i = 0; i < wrapped.len(); ++i) {
    EXPECT_EQ(wrapped.find_timestamp(wrapped[i].timestamp), (FindResult{true, i}));
  }
  // 9000 is at index 4 and 10000 at index 5, so 9500 belongs at 5.
  EXPECT_EQ(wrapped.find_timestamp(ms(9500)), (FindResult{false, 5}));
}

TEST(RingBuffer, GallopingSearchesMatchTheStandardBounds) {
  // Every length up to 40 (past several galloping steps), after wrapping,
  // probed at, between and beyond every timestamp.
  for (std::uint64_t len = 0; len <= 40; ++len) {
    RingBuffer<double> buffer;
    for (int i = 0; i < 13; ++i) buffer.push_back(step_at(0));
    buffer.drop_front(13);  // the head now sits inside the storage
    std::vector<Duration> times;
    for (std::uint64_t i = 0; i < len; ++i) {
      times.push_back(ms(10 * i + 10));
      buffer.push_back(step_at(10 * i + 10));
    }
    // Steps lie at 10, 20 and so on, so probes 5 apart fall on and between them. With three steps,
    // probe 20 gives lower bound 1 and upper bound 2, while probe 25 gives 2 for both.
    for (std::uint64_t probe = 0; probe <= 10 * len + 20; probe += 5) {
      const Duration t = ms(probe);
      const auto lower = std::lower_bound(times.begin(), times.end(), t) - times.begin();
      const auto upper = std::upper_bound(times.begin(), times.end(), t) - times.begin();
      // Any start below the answer gives the answer.
      for (std::size_t from = 0; from <= static_cast<std::size_t>(lower); ++from) {
        ASSERT_EQ(buffer.lower_bound_from(from, t), static_cast<std::size_t>(lower))
            << "len " << len << ", probe " << probe << ", from " << from;
      }
      ASSERT_EQ(buffer.upper_bound_from_back(t), static_cast<std::size_t>(upper))
          << "len " << len << ", probe " << probe;
    }
  }
}

TEST(RingBuffer, ReplaceOverwritesInPlaceOrReportsOutOfBounds) {
  auto buffer = wrapped_buffer();
  ASSERT_TRUE(buffer.replace(6, step_at(11000, 42.0)).has_value());
  EXPECT_EQ(buffer.back()->value, 42.0);
  EXPECT_EQ(buffer.len(), 7u);

  const auto before = values_of(buffer);
  // Index 7 equals the length and may still name a slot in the storage, so the bound has to be the
  // length and not the capacity.
  for (std::size_t index : {std::size_t{7}, std::size_t{8}, std::size_t{1000}}) {
    auto result = buffer.replace(index, step_at(0, -1.0));
    ASSERT_FALSE(result.has_value()) << index;
    EXPECT_EQ(result.error(), "Out of bounds access");
  }
  EXPECT_EQ(values_of(buffer), before);

  RingBuffer<double> empty;
  // Replacing at index 0 of an empty buffer is an error and must not append.
  EXPECT_EQ(empty.replace(0, step_at(0)).error(), "Out of bounds access");
  EXPECT_TRUE(empty.is_empty());
}

// ---------------------------------------------------------------------------
// Pruning

TEST(RingBuffer, Prune) {
  struct Case {
    std::vector<std::uint64_t> steps;
    std::uint64_t max_age;
    std::vector<std::uint64_t> kept;
  };
  // The cutoff is the last step's time minus the maximum age, and steps leave from the front while
  // they are older. An age of 1999 after 3000 puts the cutoff at 1001. An age of 10000 after 4000
  // reaches back past zero and removes nothing. For 5000, 1000 the last step sets the cutoff at
  // 1000, so 5000 stays.
  const Case cases[] = {
      // cutoff 2 s; the step exactly at the cutoff stays
      {{1000, 2000, 3000, 4000}, 2000, {2000, 3000, 4000}},
      {{1000, 2000, 3000, 4000}, 10000, {1000, 2000, 3000, 4000}},
      {{1000, 2000, 3000, 4000}, 0, {4000}},
      {{1000, 4000, 4000}, 0, {4000, 4000}},
      {{1500, 2000, 2500}, 500, {2000, 2500}},
      {{1000, 2000, 3000}, 1999, {2000, 3000}},
      {{7000}, 0, {7000}},
      // out of order: stops at 5 s although the step at 2 s is older
      {{1000, 5000, 2000, 6000}, 3000, {5000, 2000, 6000}},
      {{5000, 1000}, 0, {5000, 1000}},
  };
  for (const auto& c : cases) {
    auto buffer = buffer_of({});
    for (auto m : c.steps) buffer.push_back(step_at(m));
    buffer.prune(ms(c.max_age));
    EXPECT_EQ(millis_of(buffer), c.kept) << "max age " << c.max_age;
  }
}

TEST(RingBuffer, PruneThroughTheTraitInterface) {
  auto buffer = wrapped_buffer();
  RingBufferTrait& trait = buffer;
  // Called through the base reference, with the cutoff at 11000 - 2000 = 9000.
  trait.prune(ms(2000));
  EXPECT_EQ(millis_of(buffer), (std::vector<std::uint64_t>{9000, 10000, 11000}));
}

TEST(RingBuffer, GuardedPrune) {
  struct Case {
    std::vector<std::uint64_t> steps;
    std::uint64_t max_age;
    std::uint64_t protected_time;
    std::vector<std::uint64_t> kept;
  };
  // The cutoff is the earlier of the newest time minus the maximum age and the protected time.
  // With newest 4000, age 2500 and protected 3500 that is min(1500, 3500) = 1500, so 2000 is the
  // first step kept. A step exactly at the protected time stays.
  const Case cases[] = {
      // newest 4 s, protected time 2.5 s old: cutoff 1.5 s
      {{1000, 2000, 3000, 4000}, 1000, 1500, {2000, 3000, 4000}},
      // protected time after the newest step: plain prune with 1 s
      {{1000, 2000, 3000, 4000}, 1000, 5000, {3000, 4000}},
      {{1000, 2000, 3000, 4000}, 1000, 0, {1000, 2000, 3000, 4000}},
      {{1000, 2000, 3000, 4000}, 0, 3000, {3000, 4000}},
      {{1000, 2000, 3000, 4000}, 0, 2000, {2000, 3000, 4000}},
      // max age reaches further back than the protected time
      {{1000, 2000, 3000, 4000}, 3000, 3500, {1000, 2000, 3000, 4000}},
      {{1000, 2000, 3000, 4000}, 2500, 3500, {2000, 3000, 4000}},
      {{1000, 5000, 2000, 6000}, 0, 4000, {5000, 2000, 6000}},
  };
  for (const auto& c : cases) {
    RingBuffer<double> buffer;
    for (auto m : c.steps) buffer.push_back(step_at(m));
    RingBuffer<double>::guarded_prune(buffer, ms(c.max_age), ms(c.protected_time));
    EXPECT_EQ(millis_of(buffer), c.kept)
        << "max age " << c.max_age << ", protected " << c.protected_time;
  }
}

TEST(RingBuffer, PruneAtTheEndsOfTheDurationRange) {
  RingBuffer<double> buffer;
  buffer.push_back({Name::intern("x"), 0, Duration::zero()});
  buffer.push_back({Name::intern("x"), 0, Duration::max()});
  // The newest time minus the age is zero, so the step at zero lies exactly on the cutoff and
  // stays. Adding this age to the newest timestamp instead would leave the range of Duration.
  buffer.prune(Duration::max());
  EXPECT_EQ(buffer.len(), 2u);
  RingBuffer<double>::guarded_prune(buffer, Duration::max(), Duration::zero());
  EXPECT_EQ(buffer.len(), 2u);
  // Age zero moves the cutoff to the maximum, and only the newest step remains.
  buffer.prune(Duration::zero());
  EXPECT_EQ(buffer.len(), 1u);
  EXPECT_EQ(buffer.front()->timestamp, Duration::max());
}

}  // namespace
}  // namespace pelko::ring_buffer
