// The layering of src/: every include points down, and no units include each
// other in a circle.
//
// The order of the layers is written once, in src/LAYERS.  A unit is a
// source directory and a file stem (link/lkrloc for lkrloc.h and lkrloc.cpp);
// an include of "dir/name.h" by any file of a unit is an edge to the unit
// dir/name.  The test fails naming the including file and the header for an
// include of a higher layer, and naming the units of the first circle it
// finds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const fs::path SRC = fs::path(NORVEL_SOURCE_DIR) / "src";

std::vector<std::string> read_layers() {
  std::ifstream in(SRC / "LAYERS");
  std::vector<std::string> layers;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') layers.push_back(line);
  return layers;
}

struct Include {
  std::string file;    // relative to src/
  std::string header;  // as written
};

std::vector<Include> src_includes() {
  std::vector<Include> result;
  const std::regex include_re(R"re(^\s*#\s*include\s*"([^"]+)")re");
  for (const auto& entry : fs::recursive_directory_iterator(SRC)) {
    if (!entry.is_regular_file()) continue;
    auto ext = entry.path().extension();
    if (ext != ".h" && ext != ".cpp") continue;
    std::ifstream in(entry.path());
    std::string rel = fs::relative(entry.path(), SRC).generic_string();
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (std::regex_search(line, m, include_re)) result.push_back({rel, m[1]});
    }
  }
  return result;
}

std::string unit_of(const std::string& path) {
  fs::path p(path);
  return (p.parent_path() / p.stem()).generic_string();
}

std::string layer_of(const std::string& path) {
  return fs::path(path).begin()->generic_string();
}

}  // namespace

TEST(Layers, EveryDirectoryOfSrcIsALayer) {
  std::vector<std::string> layers = read_layers();
  ASSERT_FALSE(layers.empty());
  for (const auto& entry : fs::directory_iterator(SRC)) {
    if (!entry.is_directory()) continue;
    std::string name = entry.path().filename().string();
    EXPECT_NE(std::find(layers.begin(), layers.end(), name), layers.end())
        << "src/" << name << " is missing from src/LAYERS";
  }
}

TEST(Layers, EveryIncludePointsDown) {
  std::vector<std::string> layers = read_layers();
  auto rank = [&](const std::string& layer) {
    return static_cast<int>(std::find(layers.begin(), layers.end(), layer) - layers.begin());
  };
  for (const Include& inc : src_includes()) {
    int from = rank(layer_of(inc.file));
    int to = rank(layer_of(inc.header));
    EXPECT_LE(to, from) << "src/" << inc.file << " includes " << inc.header
                        << ", which belongs to a higher layer";
    EXPECT_LT(to, static_cast<int>(layers.size()))
        << "src/" << inc.file << " includes " << inc.header << ", which belongs to no layer";
  }
}

TEST(Layers, NoUnitsIncludeEachOtherInACircle) {
  std::map<std::string, std::set<std::string>> edges;
  for (const Include& inc : src_includes()) {
    std::string from = unit_of(inc.file), to = unit_of(inc.header);
    if (from != to) edges[from].insert(to);
  }
  std::map<std::string, int> colour;  // 0 unseen, 1 on the path, 2 done
  std::vector<std::string> path;
  std::string circle;
  std::function<bool(const std::string&)> visit = [&](const std::string& u) {
    colour[u] = 1;
    path.push_back(u);
    for (const std::string& v : edges[u]) {
      if (colour[v] == 1) {
        auto at = std::find(path.begin(), path.end(), v);
        for (; at != path.end(); ++at) circle += *at + " -> ";
        circle += v;
        return true;
      }
      if (colour[v] == 0 && visit(v)) return true;
    }
    path.pop_back();
    colour[u] = 2;
    return false;
  };
  std::vector<std::string> units;
  for (const auto& [u, _] : edges) units.push_back(u);
  for (const std::string& u : units)
    if (colour[u] == 0 && visit(u)) break;
  EXPECT_TRUE(circle.empty()) << "include circle: " << circle;
}
