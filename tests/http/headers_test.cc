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
  for (const auto& [name, values] : map) {
    EXPECT_TRUE(first || previous < name) << "iteration out of byte order at " << name;
    first = false;
    previous = name;
    out[name].assign(values.begin(), values.end());
  }
  return out;
}

// Random operations against a std::map model, with Clear() in between so
// that reused entries and values are exercised, and copies and moves.
TEST(HeaderMapTest, BehavesLikeAnOrderedMapAcrossReuse) {
  const std::vector<std::string> names = {"Host", "Accept", "Content-Length", "Etag", "X-A", "X-B", "Date",
                                          "Last-Modified", "A", "Zz"};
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
