#include "http/headers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <utility>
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

// A string refilled with values of every length up to past four words,
// from every length it had before (the copy in place when it is at least
// as long), and refilled from a view of its own bytes.
TEST(CopyIntoTest, HoldsEachValueWhateverItHeldBefore) {
  std::string source(48, '\0');
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>('A' + i);
  for (size_t before = 0; before <= 40; ++before) {
    for (size_t n = 0; n <= 40; ++n) {
      std::string to(before, '.');
      const std::string_view value = std::string_view(source).substr(n % 7, n);
      CopyInto(to, value);
      ASSERT_EQ(to, value) << before << " then " << n;
    }
    for (size_t from = 0; from <= before; ++from) {
      std::string to = source.substr(0, before);
      const std::string want = to.substr(from);
      CopyInto(to, std::string_view(to).substr(from));
      ASSERT_EQ(to, want) << before << " from " << from;
    }
  }
}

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


// Request header lines against a model of (canonical name, value) pairs in
// arrival order: random names from a pool, in random letter case, added,
// removed, collapsed and cleared, the object copied and moved on the way.
// The pool holds names that differ only in bytes that OR-ing 0x20 would
// confuse ("^" and "~"), and names of one length and first letter.
TEST(RequestHeadersTest, LooksUpLikeCanonicalNamesAcrossReuse) {
  const std::vector<std::string> pool = {"Accept", "Accept-Ranges", "Content-Length", "Connection", "X-A^",
                                         "X-A~", "X-Ab", "If-Range", "If-Match", "Range", "A", "Etag"};
  std::mt19937 rng(7);
  auto random_case = [&rng](std::string name) {
    for (char& c : name) {
      if (rng() % 2 == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      if (rng() % 2 == 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return name;
  };
  std::vector<std::pair<std::string, std::string>> model;
  RequestHeaders headers;
  for (int step = 0; step < 20000; ++step) {
    const std::string& name = pool[rng() % pool.size()];
    switch (rng() % 12) {
      case 0: {
        headers.Remove(name);
        std::erase_if(model, [&](const auto& line) { return line.first == name; });
        break;
      }
      case 1: {
        // The new value may be a view of the headers' own storage.
        const std::string value = "one" + std::string(headers.Get(name));
        headers.KeepOne(name, value);
        auto first = std::find_if(model.begin(), model.end(), [&](const auto& l) { return l.first == name; });
        if (first != model.end()) {
          first->second = value;
          const size_t at = static_cast<size_t>(first - model.begin());
          size_t i = 0;
          std::erase_if(model, [&](const auto& l) { return i++ > at && l.first == name; });
        }
        const std::string_view own = headers.Get(name);
        headers.KeepOne(name, own.substr(own.empty() ? 0 : 1));
        if (first != model.end()) first->second.erase(0, 1);
        break;
      }
      case 2:
        if (rng() % 20 == 0) {
          headers.Clear();
          model.clear();
        }
        break;
      case 3: {
        RequestHeaders copy(headers);
        headers.Clear();
        headers = rng() % 2 == 0 ? copy : std::move(copy);
        break;
      }
      default: {
        const std::string value = "v" + std::to_string(step) + std::string(rng() % 40, 'x');
        headers.Add(random_case(name), value);
        model.emplace_back(name, value);
      }
    }
    for (const std::string& n : pool) {
      std::vector<std::string> want;
      for (const auto& [m, v] : model) {
        if (m == n) want.push_back(v);
      }
      std::vector<std::string> got;
      headers.ForEach(n, [&](std::string_view v) { got.emplace_back(v); });
      ASSERT_EQ(got, want) << n << " at step " << step;
      ASSERT_EQ(headers.Count(n), want.size());
      ASSERT_EQ(headers.Has(n), !want.empty());
      ASSERT_EQ(headers.Get(n), want.empty() ? "" : want.front());
    }
  }
  Model want;
  for (const auto& [n, v] : model) want[n].push_back(v);
  EXPECT_EQ(Contents(headers.Canonical()), want);
  EXPECT_EQ(headers.Lines(), model.size());
}

// Lines added from a head are read from the copy the headers take of it,
// whatever becomes of the bytes they were read from.
TEST(RequestHeadersTest, HeadLinesReadFromTheirOwnCopy) {
  std::string buffer = "GET / HTTP/1.1\r\nuser-AGENT: agent\r\nX: 1\r\nx:  2\r\n\r\n";
  RequestHeaders headers;
  auto add = [&](size_t at, size_t colon, size_t value_at, size_t end) {
    headers.AddHeadLine(std::string_view(buffer).substr(at, colon - at), at,
                        std::string_view(buffer).substr(value_at, end - value_at), value_at);
  };
  add(16, 26, 28, 33);  // user-AGENT: agent
  add(35, 36, 38, 39);  // X: 1
  add(41, 42, 45, 46);  // x:  2
  headers.AdoptHead(buffer);
  buffer.assign(buffer.size(), '#');
  RequestHeaders copy = headers;
  headers.Clear();
  headers.Add("Later", "text");
  EXPECT_EQ(copy.Get("User-Agent"), "agent");
  EXPECT_EQ(Contents(copy.Canonical()), (Model{{"User-Agent", {"agent"}}, {"X", {"1", "2"}}}));
  EXPECT_EQ(headers.Get("User-Agent"), "");
  EXPECT_EQ(headers.Get("Later"), "text");
}

}  // namespace
}  // namespace http
