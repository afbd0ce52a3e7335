// Monitor snapshots: a monitor restored from a snapshot taken between any two
// calls goes on exactly as the original, and bytes that are no snapshot are
// refused with a message.
#include "snapshot.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "formula_definition.hpp"
#include "monitor.hpp"

namespace pelko::monitor {
namespace {

namespace fd = formula_definition;
using core::RobustnessInterval;

// The conversion result is dereferenced unchecked, so callers must pass seconds that Duration can
// hold; random_trace clamps its times at zero for this.
Duration secs(double s) { return *Duration::from_secs_f64(s); }

// Draws both bounds in tenths of a second up to 1.5 s and swaps them if needed, so the lower never
// exceeds the upper. Draws of 12 and 3 give 0.3 s to 1.2 s, and equal draws give a single point.
fd::TimeInterval interval(std::mt19937_64& rng) {
  std::uniform_int_distribution<int> tenths(0, 15);
  int a = tenths(rng);
  int b = tenths(rng);
  if (b < a) std::swap(a, b);
  return {secs(a / 10.0), secs(b / 10.0)};
}

// A random formula over x and y (and $th when `variables`), every node kind.
fd::FormulaDefinition random_formula(std::mt19937_64& rng, int depth, bool variables) {
  // At depth 0 only the leaves 0 to 3 can be drawn, which ends the recursion. A call with depth 3
  // nests at most three operators above a leaf.
  std::uniform_int_distribution<int> pick(0, depth <= 0 ? 3 : 11);
  std::uniform_real_distribution<double> threshold(-1.0, 1.0);
  const char* signal = rng() % 2 == 0 ? "x" : "y";
  switch (pick(rng)) {
    case 0: return fd::gt(signal, threshold(rng));
    case 1: return fd::lt(signal, threshold(rng));
    // Without variables this falls back to a constant threshold, so the formula does not refer to
    // th.
    case 2: return variables ? fd::gt_var(signal, "th") : fd::gt(signal, 0.0);
    case 3: return rng() % 8 == 0 ? fd::true_() : fd::lt(signal, 0.25);
    case 4: return fd::and_(random_formula(rng, depth - 1, variables),
                            random_formula(rng, depth - 1, variables));
    case 5: return fd::or_(random_formula(rng, depth - 1, variables),
                           random_formula(rng, depth - 1, variables));
    case 6: return fd::not_(random_formula(rng, depth - 1, variables));
    case 7: return fd::implies(random_formula(rng, depth - 1, variables),
                               random_formula(rng, depth - 1, variables));
    case 8:
    // Two of the twelve numbers lead to globally, so it is drawn twice as often as eventually or
    // until.
    case 9: return fd::globally(interval(rng), random_formula(rng, depth - 1, variables));
    case 10: return fd::eventually(interval(rng), random_formula(rng, depth - 1, variables));
    default:
      return fd::until(interval(rng), random_formula(rng, depth - 1, variables),
                       random_formula(rng, depth - 1, variables));
  }
}

// One call: a sample, or a new value of the variable th.
struct Event {
  // When this is set, only sample.value is used, as the new value of th; the name and the time are
  // placeholders.
  bool set_variable = false;
  Step<double> sample;
};

std::vector<Event> random_trace(std::mt19937_64& rng, int length, bool variables) {
  std::vector<Event> events;
  // One clock each for x and y, so one signal can run ahead of the other.
  double time[2] = {0.0, 0.0};
  std::uniform_real_distribution<double> value(-1.5, 1.5);
  for (int i = 0; i < length; ++i) {
    if (variables && rng() % 10 == 0) {
      events.push_back({true, {Name(), value(rng), Duration()}});
      continue;
    }
    const int s = static_cast<int>(rng() % 2);
    // Mostly forward; sometimes a repeated or older time (refused), and now
    // and then a third signal the formula does not read.
    const int move = static_cast<int>(rng() % 10);
    // From time 1.0, move 0 gives 0.8, move 1 repeats 1.0, and the other moves give 1.1, 1.2 or
    // 1.3. Only those forward moves advance the clock, so later samples continue from the latest
    // time and not from the older one.
    double t = time[s] + (move == 0 ? -0.2 : move == 1 ? 0.0 : 0.1 * (1 + rng() % 3));
    if (t < 0) t = 0;
    if (move > 1) time[s] = t;
    const char* name = rng() % 20 == 0 ? "z" : s == 0 ? "x" : "y";
    events.push_back({false, {Name::intern(name), value(rng), secs(t)}});
  }
  return events;
}

// Turns the outcome of a call into text, so that two monitors can be compared by string. A refused
// sample is included with its message and partial output, which makes errors part of the
// comparison.
template <class T>
std::string run(StlMonitor<T>& monitor, const Event& event) {
  if (event.set_variable) {
    // The value is set through a local handle, so it reaches the monitor only if the handle shares
    // the monitor's store.
    Variables store = monitor.variables();
    store.set(Name::intern("th"), event.sample.value);
    return "set";
  }
  auto result = monitor.process_step(event.sample);
  if (!result) {
    return "error " + result.error().message + " " + result.error().partial.to_debug_string();
  }
  return result->to_debug_string() + " rejected: " + result->rejected;
}

// Passed by reference through the runs for the different output types. A case counts only once its
// replays have finished, since a fatal assertion returns earlier.
struct Reach {
  int cases = 0;
  int snapshots = 0;
};

// Runs the trace on one monitor, and from each of a few random points on a
// monitor restored from a snapshot taken there; every later output matches.
template <class T>
void check_round_trips(std::mt19937_64& rng, Semantics semantics, Reach& reach) {
  const bool eager_or_interval =
      semantics == Semantics::EagerQualitative || semantics == Semantics::RobustnessInterval;
  const bool variables = rng() % 3 == 0;
  // The naive algorithm is drawn only for delayed semantics without variables, and then in one
  // case out of three.
  const Algorithm algorithm =
      eager_or_interval || variables || rng() % 3 != 0 ? Algorithm::Incremental : Algorithm::Naive;
  // Relies on the three strategies having the enum values 0 to 2.
  const auto strategy = static_cast<SynchronizationStrategy>(rng() % 3);
  const fd::FormulaDefinition formula = random_formula(rng, 3, variables);
  Variables store;
  // In half of the cases with variables th starts unset, so the trace may begin before it has a
  // value.
  if (variables && rng() % 2 == 0) store.set(Name::intern("th"), 0.1);
  auto built = StlMonitor<T>::builder()
                   .formula(formula)
                   .semantics(semantics)
                   .algorithm(algorithm)
                   .synchronization_strategy(strategy)
                   .variables(store)
                   .build();
  ASSERT_TRUE(built) << built.error();
  StlMonitor<T> original = std::move(*built);
  const std::vector<Event> trace = random_trace(rng, 60, variables);
  std::vector<std::string> expected;
  std::vector<std::string> snapshots;
  for (const Event& event : trace) {
    // Taken before the call, so snapshots[i] holds the state in which call i ran and expected[i]
    // holds its outcome. The original is saved before every call and the restored monitors are
    // not, so a snapshot that disturbed its monitor could show up as a difference.
    auto bytes = original.snapshot();
    ASSERT_TRUE(bytes) << bytes.error();
    snapshots.push_back(std::move(*bytes));
    expected.push_back(run(original, event));
  }
  const std::string context = formula.to_string() + " under " +
                              std::string(core::to_string(semantics)) + "/" +
                              std::string(core::to_string(algorithm)) + "/" +
                              std::string(synchronizer::to_string(strategy));
  for (int k = 0; k < 4; ++k) {
    // Index 0 restores a monitor that has seen nothing; index 59 leaves a single call to replay.
    const std::size_t from = rng() % trace.size();
    auto restored = StlMonitor<T>::restore(snapshots[from]);
    ASSERT_TRUE(restored) << restored.error() << " for " << context;
    EXPECT_EQ(restored->specification(), original.specification());
    // No store was passed to restore, so the monitor must have its own. With a shared one, the
    // replay's changes to th would reach the original.
    EXPECT_FALSE(restored->variables().shares_store_with(original.variables()));
    for (std::size_t i = from; i < trace.size(); ++i) {
      ASSERT_EQ(run(*restored, trace[i]), expected[i])
          << "call " << i << " after a snapshot before call " << from << " of " << context;
    }
    ++reach.snapshots;
  }
  ++reach.cases;
}

TEST(SnapshotTest, RestoredMonitorsContinueAsTheOriginal) {
  // A fixed seed repeats the same sequence of random numbers in each run.
  std::mt19937_64 rng(20261218);
  Reach reach;
  for (int i = 0; i < 150; ++i) {
    check_round_trips<bool>(rng, Semantics::DelayedQualitative, reach);
    check_round_trips<bool>(rng, Semantics::EagerQualitative, reach);
    check_round_trips<double>(rng, Semantics::DelayedQuantitative, reach);
    check_round_trips<RobustnessInterval>(rng, Semantics::RobustnessInterval, reach);
    // A fatal assertion inside check_round_trips leaves only that function, so the loop has to
    // look at the failure state itself to stop.
    if (HasFatalFailure() || HasFailure()) break;
  }
  RecordProperty("cases", reach.cases);
  std::printf("%d random cases, %d restored snapshots\n", reach.cases, reach.snapshots);
}

StlMonitor<double> window_monitor() {
  auto built = StlMonitor<double>::builder().formula(fd::globally({secs(0), secs(2)},
                                                                  fd::gt("x", 0.5))).build();
  return std::move(*built);
}

TEST(SnapshotTest, SizeFollowsTheWindowNotTheSamplesSeen) {
  StlMonitor<double> monitor = window_monitor();
  std::size_t after_100 = 0;
  for (int i = 0; i < 10000; ++i) {
    // A falling signal keeps every sample of the window in the deque.
    (void)monitor.process_step({Name::intern("x"), -i * 1.0, secs(i * 0.1)});
    // Reached after 100 samples, at 9.9 s, when the 2 s window has long been full. The final size
    // must be equal and not just close, so larger times and values must not take more bytes
    // either.
    if (i == 99) after_100 = monitor.snapshot()->size();
  }
  EXPECT_EQ(monitor.snapshot()->size(), after_100);
}

TEST(SnapshotTest, DamagedOrForeignBytesAreRefusedWithAMessage) {
  StlMonitor<double> monitor = window_monitor();
  for (int i = 0; i < 30; ++i) {
    (void)monitor.process_step({Name::intern("x"), i % 3 * 1.0, secs(i * 0.1)});
  }
  const std::string good = *monitor.snapshot();
  // Without this check the refusals below would prove nothing, since a snapshot that is bad from
  // the start would be refused too.
  ASSERT_TRUE(StlMonitor<double>::restore(good));

  // Every truncation, and every single flipped bit.
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(StlMonitor<double>::restore(good.substr(0, n))) << "truncated to " << n;
  }
  // Bit 13, for example, is bit 5 of byte 1.
  for (std::size_t bit = 0; bit < good.size() * 8; ++bit) {
    std::string bad = good;
    bad[bit / 8] = static_cast<char>(bad[bit / 8] ^ (1 << (bit % 8)));
    EXPECT_FALSE(StlMonitor<double>::restore(bad)) << "bit " << bit;
  }

  struct Case {
    std::string bytes;
    std::string message;
  };
  std::string other_version = good;
  // Byte 8 belongs to the format version, as the expected message shows by naming 7.
  other_version[8] = 7;
  std::string flipped = good;
  flipped.back() = static_cast<char>(flipped.back() ^ 1);
  // The messages also pin the order of the checks. A missing or extra last byte is reported as a
  // wrong length and not as a checksum mismatch, and input shorter than the header is not taken
  // for a snapshot at all.
  const std::vector<Case> cases = {
      {"", "Not a monitor snapshot"},
      {"definitely not a snapshot", "Not a monitor snapshot"},
      {other_version,
       "Monitor snapshot has format version 7; this version of pelko reads version 3 only"},
      {flipped, "Monitor snapshot is damaged: checksum mismatch"},
      {good + "x", "Monitor snapshot is damaged: bytes follow its end"},
      {good.substr(0, good.size() - 1), "Monitor snapshot is damaged: it is cut short"},
      {good.substr(0, snapshot::kHeaderSize - 1), "Not a monitor snapshot"},
  };
  for (const Case& c : cases) {
    auto restored = StlMonitor<double>::restore(c.bytes);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error(), c.message);
  }

  // Of another output domain: the builder's message.
  auto as_bool = StlMonitor<bool>::restore(good);
  ASSERT_FALSE(as_bool);
  EXPECT_EQ(as_bool.error(),
            "Monitor snapshot does not describe a monitor: Semantics DelayedQuantitative "
            "produces double values, but the monitor's output type is bool");
  // Reads the semantics without restoring a monitor, so a caller can find out which output type to
  // ask for.
  EXPECT_EQ(snapshot_semantics(good), Semantics::DelayedQuantitative);
}

// A consistent checksum over altered contents: the reader's own checks.
// The realistic requirement over two signals sampled together (or
// `formula`), in one flat program under zero-order hold (`fast`), or on the
// operator tree.
StlMonitor<double> synchronized_monitor(
    SynchronizationStrategy strategy, bool fast,
    fd::FormulaDefinition formula = fd::globally(
        {secs(0), secs(3)},
        fd::implies(fd::gt("x", 0.5), fd::eventually({secs(0), secs(1)}, fd::gt("y", 0.2))))) {
  // The default formula looks 4 s ahead, 3 s for globally and 1 s for eventually. Thirty rows of
  // feed_rows end at 2.9 s, before the first window closes; rows 30 to 59 reach 5.9 s and take it
  // past that point.
  auto built = StlMonitor<double>::builder()
                   .formula(std::move(formula))
                   .synchronization_strategy(strategy)
                   .fast_subprograms(fast)
                   .build();
  return std::move(*built);
}

// Covers rows from up to but not including to, so a second call can continue where the first
// stopped without repeating a time. Row 3 sends y = -0.3 and then x = 0.9, both at 0.3 s. The x
// values cycle through 0 to 1.2 and so cross the threshold 0.5 of the default formula.
void feed_rows(StlMonitor<double>& monitor, int from, int to) {
  for (int i = from; i < to; ++i) {
    // y starts late, and then comes every other row.
    if (i >= 3 && i % 2 == 1) (void)monitor.process_step({Name::intern("y"), -i * 0.1, secs(i * 0.1)});
    (void)monitor.process_step({Name::intern("x"), (i % 5) * 0.3, secs(i * 0.1)});
  }
}

TEST(SnapshotTest, ForgedContentsAreRefused) {
  // One window over one signal, an until over one signal, and a flat
  // program over two.
  struct Case {
    std::function<StlMonitor<double>()> make;
    // Takes a range, so the same function fills the original and later continues a restored
    // monitor.
    std::function<void(StlMonitor<double>&, int, int)> feed;
  };
  const Case cases[] = {
      {window_monitor,
       [](StlMonitor<double>& m, int from, int to) {
         for (int i = from; i < to; ++i) {
           (void)m.process_step({Name::intern("x"), -i * 1.0, secs(i * 0.1)});
         }
       }},
      {[] {
         return std::move(*StlMonitor<double>::builder()
                               .formula(fd::until({secs(0.2), secs(1)}, fd::gt("x", -1.5),
                                                  fd::lt("x", -2.5)))
                               .build());
       },
       [](StlMonitor<double>& m, int from, int to) {
         for (int i = from; i < to; ++i) {
           (void)m.process_step({Name::intern("x"), -i * 0.1, secs(i * 0.1)});
         }
       }},
      {[] { return synchronized_monitor(SynchronizationStrategy::ZeroOrderHold, true); },
       feed_rows},
  };
  for (const Case& c : cases) {
    StlMonitor<double> monitor = c.make();
    c.feed(monitor, 0, 30);
    const std::string good = *monitor.snapshot();
    // Computes the checksum over everything from byte 28 on and stores it in bytes 20 to 27,
    // lowest byte first. Altered contents then pass the checksum and reach the checks behind it.
    auto reseal = [](std::string bytes) {
      const std::uint64_t sum = snapshot::checksum(std::string_view(bytes).substr(28));
      for (int i = 0; i < 8; ++i) bytes[20 + i] = static_cast<char>((sum >> (8 * i)) & 0xff);
      return bytes;
    };
    int refused = 0;
    for (std::size_t at = snapshot::kHeaderSize; at < good.size(); ++at) {
      // Changes the lowest bit, the highest bit or the whole byte: 0x05 becomes 0x04, 0x85 or
      // 0xfa.
      for (const int flip : {0x01, 0x80, 0xff}) {
        std::string bad = good;
        bad[at] = static_cast<char>(bad[at] ^ flip);
        auto restored = StlMonitor<double>::restore(reseal(bad));
        if (!restored) {
          ++refused;
          continue;
        }
        // Whatever was accepted is a working monitor.
        c.feed(*restored, 30, 60);
      }
    }
    // How many changes are refused depends on the contents, so the test asks only for at least
    // one.
    EXPECT_GT(refused, 0);
    // An extended count: refused before anything is allocated for it.
    std::string huge = good;
    // Fills the first eight bytes after the header with ones, which the expected message shows are
    // read as a count.
    for (int i = 0; i < 8; ++i) huge[snapshot::kHeaderSize + i] = static_cast<char>(0xff);
    auto restored = StlMonitor<double>::restore(reseal(huge));
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error(), "Monitor snapshot is damaged: a count exceeds the bytes left");
  }
}

TEST(SnapshotTest, TreeStateIsNotReadIntoAFlatProgram) {
  // A formula over two signals runs on the tree without synchronization and
  // in one flat program with it; the tree's state (what a monitor without
  // flat programs saves) is refused there, never misread.
  const fd::FormulaDefinition formula =
      fd::globally({secs(0), secs(3)}, fd::or_(fd::gt("x", 0.5), fd::gt("y", 0.2)));
  for (const auto strategy : {SynchronizationStrategy::None, SynchronizationStrategy::ZeroOrderHold,
                              SynchronizationStrategy::Linear}) {
    SCOPED_TRACE(synchronizer::to_string(strategy));
    StlMonitor<double> tree = synchronized_monitor(strategy, false, formula);
    feed_rows(tree, 0, 30);
    auto restored = StlMonitor<double>::restore(*tree.snapshot());
    // Without synchronization the restored monitor runs on the tree as well, so the state fits.
    // This also shows that turning flat programs off does not by itself make a snapshot
    // unreadable.
    if (strategy == SynchronizationStrategy::None) {
      ASSERT_TRUE(restored) << restored.error();
      continue;
    }
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error(),
              "Monitor snapshot is damaged: its state does not match the formula's evaluation "
              "tree");
  }
}

TEST(SnapshotTest, SharedStoreIsReadAndLeftAlone) {
  Variables store;
  store.set(Name::intern("th"), 0.5);
  auto built = StlMonitor<bool>::builder()
                   .formula(fd::gt_var("x", "th"))
                   .semantics(Semantics::DelayedQualitative)
                   .variables(store)
                   .build();
  ASSERT_TRUE(built);
  const std::string bytes = *built->snapshot();
  // Changed after the snapshot, so a restored monitor with its own store must still see 0.5.
  store.set(Name::intern("th"), 2.0);

  auto own = StlMonitor<bool>::restore(bytes);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->variables().get(Name::intern("th")), 0.5);
  Variables other;
  other.set(Name::intern("th"), 3.0);
  // Given a store, restore uses it and must not write the saved 0.5 into it.
  auto shared = StlMonitor<bool>::restore(bytes, &other);
  ASSERT_TRUE(shared);
  EXPECT_TRUE(shared->variables().shares_store_with(other));
  EXPECT_EQ(other.get(Name::intern("th")), 3.0);
  // The formula has no temporal operator, so the first sample already yields a verdict. With the
  // saved 0.5 it would be true, so false shows that the value 3 of the passed store is in use.
  auto out = shared->process_step({Name::intern("x"), 1.0, secs(0)});
  ASSERT_TRUE(out);
  ASSERT_EQ(out->verdicts().size(), 1u);
  EXPECT_FALSE(out->verdicts()[0].value);  // 1 > 3 is false
}

}  // namespace
}  // namespace pelko::monitor
