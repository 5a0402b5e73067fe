#include "http/headers.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace http {
namespace {

using Model = std::map<std::string, std::vector<std::string>>;

// The map's whole observable content, in iteration order.
Model Contents(const HeaderMap& map) {
  Model out;
  std::string previous;
  bool first = true;
  for (const auto& entry : map) {
    const auto& [name, values] = entry;
    EXPECT_TRUE(first || previous < name) << "iteration out of byte order at " << name;
    bool token = !name.empty();
    for (unsigned char c : name) token = token && IsTokenChar(c);
    EXPECT_EQ(HeaderMap::TokenName(entry), token) << name;
    first = false;
    previous = name;
    out[name].assign(values.begin(), values.end());
  }
  return out;
}

// Random operations against a std::map model, with Clear() in between so
// that reused entries and values are exercised, and copies and moves. With
// a few names the map scans; with many it crosses the index mark both ways
// (by Remove() and Clear()) and looks names up through the index.
class HeaderMapModelTest : public testing::TestWithParam<size_t> {};

TEST_P(HeaderMapModelTest, BehavesLikeAnOrderedMapAcrossReuse) {
  std::vector<std::string> names = {"Host", "Accept", "Content-Length", "Etag", "X-A", "X-B", "Date",
                                    "Last-Modified", "A", "Zz"};
  for (size_t i = names.size(); i < GetParam(); ++i) names.push_back("X-" + std::to_string(i * 7919));
  const std::vector<std::string> values = {"", "x", "a longer value that does not fit a small string",
                                           "text/plain; charset=utf-8"};
  std::mt19937 rng(7);
  HeaderMap map;
  Model model;
  for (int step = 0; step < 20000; ++step) {
    const std::string& name = names[rng() % names.size()];
    const std::string& value = values[rng() % values.size()];
    switch (rng() % 9) {
      case 0: case 1:
        map.Add(name, value);
        model[name].push_back(value);
        break;
      case 2:
        map.Set(name, value);
        model[name] = {value};
        break;
      case 3:
        map.Remove(name);
        model.erase(name);
        break;
      case 4:
        map.Entry(name);
        model[name];
        break;
      case 5:
        if (rng() % 20 == 0) {
          map.Clear();
          model.clear();
        }
        break;
      case 6: {
        HeaderMap copy(map);
        map.Clear();
        map = copy;
        break;
      }
      case 7: {
        HeaderMap moved(std::move(map));
        map = std::move(moved);
        EXPECT_TRUE(moved.Empty());
        break;
      }
      default:
        break;
    }
    ASSERT_EQ(map.Has(name), model.count(name) == 1) << "step " << step;
    auto it = model.find(name);
    std::string_view first = it == model.end() || it->second.empty() ? "" : std::string_view(it->second[0]);
    ASSERT_EQ(map.Get(name), first) << "step " << step;
    ASSERT_EQ(map.Size(), model.size()) << "step " << step;
    if (step % 50 == 0) {
      ASSERT_EQ(Contents(map), model) << "step " << step;
    }
  }
}

// A map cleared and refilled keeps the names it already had in place, and
// its order when they are the same names in the same places: every refill
// here must still iterate in byte order, with each name judged as it is.
// Each round starts with Clear(); "-X" removes X, "?" checks the contents
// then and there, and every round ends with a check.
struct RefillCase {
  std::string description;
  std::vector<std::vector<std::string>> rounds;
};

void PrintTo(const RefillCase& c, std::ostream* os) { *os << c.description; }

class HeaderMapRefillTest : public testing::TestWithParam<RefillCase> {};

TEST_P(HeaderMapRefillTest, IteratesTheCurrentNamesInOrder) {
  HeaderMap map;
  int round_number = 0;
  for (const std::vector<std::string>& round : GetParam().rounds) {
    SCOPED_TRACE("round " + std::to_string(++round_number));
    map.Clear();
    Model model;
    for (const std::string& step : round) {
      if (step == "?") {
        ASSERT_EQ(Contents(map), model);
      } else if (!step.empty() && step[0] == '-') {
        map.Remove(step.substr(1));
        model.erase(step.substr(1));
      } else {
        map.Add(step, "v");
        model[step].push_back("v");
      }
    }
    ASSERT_EQ(Contents(map), model);
  }
}

const RefillCase kRefillCases[] = {
    {"SameNamesSamePlaces", {{"B", "A"}, {"B", "A"}, {"B", "A"}}},
    {"SameNamesOtherPlaces", {{"B", "A"}, {"A", "B"}, {"B", "A"}}},
    {"FewerThenMore", {{"C", "B", "A"}, {"C"}, {"C", "B", "A"}}},
    {"OneRenamed", {{"C", "B", "A"}, {"C", "D", "A"}, {"C", "B", "A"}}},
    {"Grows", {{"B"}, {"B", "A"}, {"B", "A", "C"}, {"B", "A", "C", "0"}}},
    {"RemoveMovesEntries", {{"C", "B", "A"}, {"C", "B", "A", "?", "-C", "?", "D"}, {"C", "B", "A"}}},
    {"AddAfterIterating", {{"B", "?", "A", "?", "C"}, {"B", "?", "A"}}},
    {"NamesJudgedWhereTheyLand", {{"Good", "Bad Name"}, {"Bad Name", "Good"}, {"", "X(Y)"}, {"Good", ""}}},
};

INSTANTIATE_TEST_SUITE_P(Rounds, HeaderMapRefillTest, testing::ValuesIn(kRefillCases),
                         [](const testing::TestParamInfo<RefillCase>& info) { return info.param.description; });

INSTANTIATE_TEST_SUITE_P(NamePools, HeaderMapModelTest, testing::Values(size_t{10}, size_t{80}),
                         [](const testing::TestParamInfo<size_t>& info) {
                           return std::to_string(info.param) + "Names";
                         });

// A head's worth of distinct names: every one is found with its values,
// also after removals and a copy, and iteration stays in byte order; a
// cleared map refilled with a few names forgets the many.
TEST(HeaderMapTest, TensOfThousandsOfDistinctNames) {
  constexpr int kNames = 43000;
  auto name = [](int i) { return "h" + std::to_string(i * 37 % kNames) + "-x"; };
  auto canonical = [](int i) { return "H" + std::to_string(i * 37 % kNames) + "-X"; };
  HeaderMap map;
  for (int i = 0; i < kNames; ++i) map.AddCanonical(name(i), "v" + std::to_string(i));
  for (int i = 0; i < kNames; i += 2) map.AddCanonical(name(i), "second");
  ASSERT_EQ(map.Size(), static_cast<size_t>(kNames));
  for (int i : {0, 5, 8191}) map.Remove(canonical(i));
  HeaderMap copy(map);
  for (const HeaderMap* m : {&map, &copy}) {
    ASSERT_EQ(m->Size(), static_cast<size_t>(kNames - 3));
    for (int i = 0; i < kNames; ++i) {
      const HeaderMap::Values* values = m->GetValues(canonical(i));
      if (i == 0 || i == 5 || i == 8191) {
        ASSERT_EQ(values, nullptr) << i;
        continue;
      }
      ASSERT_NE(values, nullptr) << i;
      ASSERT_EQ(values->front(), "v" + std::to_string(i)) << i;
      ASSERT_EQ(values->size(), i % 2 == 0 ? 2u : 1u) << i;
    }
    EXPECT_FALSE(m->Has("H" + std::to_string(kNames) + "-X"));
    size_t seen = 0;
    std::string previous;
    for (const auto& [n, values] : *m) {
      ASSERT_LT(previous, n);
      previous = n;
      ++seen;
    }
    EXPECT_EQ(seen, m->Size());
  }
  map.Clear();
  map.Add("Host", "a");
  EXPECT_EQ(map.Get("Host"), "a");
  EXPECT_FALSE(map.Has(canonical(1)));
  for (int i = 1; i <= 40; ++i) map.Add(canonical(i), "again");
  EXPECT_EQ(map.Get(canonical(40)), "again");
  EXPECT_FALSE(map.Has(canonical(41)));
  EXPECT_EQ(map.Size(), 41u);
}

TEST(HeaderMapTest, AddCanonicalWritesTheCanonicalName) {
  struct Case {
    std::string sent;
    std::string stored;
  } cases[] = {
      {"content-length", "Content-Length"},
      {"HOST", "Host"},
      {"x-FORWARDED-for", "X-Forwarded-For"},
      {"bad name", "bad name"},  // not a token: kept as sent
      {std::string(100, 'a'), "A" + std::string(99, 'a')},
  };
  for (const Case& c : cases) {
    HeaderMap map;
    map.AddCanonical(c.sent, "v");
    EXPECT_EQ(map.Get(c.stored), "v") << c.sent;
    EXPECT_EQ(map.Size(), 1u);
  }
}

}  // namespace
}  // namespace http
