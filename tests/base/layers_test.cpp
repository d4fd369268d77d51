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

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const fs::path SRC = fs::path(NORVEL_SOURCE_DIR) / "src";

std::vector<std::string> read_layers(const fs::path& root = SRC) {
  std::ifstream in(root / "LAYERS");
  std::vector<std::string> layers;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') layers.push_back(line);
  return layers;
}

struct Include {
  std::string file;    // relative to src/
  std::string header;  // as written
};

std::vector<Include> src_includes(const fs::path& root = SRC) {
  std::vector<Include> result;
  const std::regex include_re(R"re(^\s*#\s*include\s*"([^"]+)")re");
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    auto ext = entry.path().extension();
    if (ext != ".h" && ext != ".cpp") continue;
    std::ifstream in(entry.path());
    std::string rel = fs::relative(entry.path(), root).generic_string();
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

// Every include of a higher layer, or of no layer, as "file includes header".
std::vector<std::string> upward_includes(const fs::path& root) {
  std::vector<std::string> layers = read_layers(root);
  auto rank = [&](const std::string& layer) {
    return static_cast<int>(std::find(layers.begin(), layers.end(), layer) - layers.begin());
  };
  std::vector<std::string> found;
  for (const Include& inc : src_includes(root)) {
    int to = rank(layer_of(inc.header));
    if (to > rank(layer_of(inc.file)) || to == static_cast<int>(layers.size()))
      found.push_back(inc.file + " includes " + inc.header);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The first circle of units found, as "a -> b -> a", or "".
std::string include_circle(const fs::path& root) {
  std::map<std::string, std::set<std::string>> edges;
  for (const Include& inc : src_includes(root)) {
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
        for (auto at = std::find(path.begin(), path.end(), v); at != path.end(); ++at)
          circle += *at + " -> ";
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
  return circle;
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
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
  for (const std::string& inc : upward_includes(SRC))
    ADD_FAILURE() << "src/" << inc << ", which belongs to a higher layer or to none";
}

TEST(Layers, NoUnitsIncludeEachOtherInACircle) {
  EXPECT_EQ(include_circle(SRC), "");
}

// The checks themselves, on a small tree with one fault of each kind: low/a
// includes a header of the higher layer, and two units of one layer include
// each other through their .cpp files.
TEST(Layers, TheChecksSeeAnUpwardIncludeAndACircle) {
  fs::path root = fs::temp_directory_path() / ("norvel_layers_" + std::to_string(::getpid()));
  fs::remove_all(root);
  write_file(root / "LAYERS", "# lowest first\nlow\nhigh\n");
  write_file(root / "low/a.h", "#pragma once\n");
  write_file(root / "low/a.cpp", "#include \"low/a.h\"\n#include \"high/b.h\"\n");
  write_file(root / "high/b.h", "#pragma once\n");
  write_file(root / "high/c.h", "#pragma once\n");
  write_file(root / "high/c.cpp", "#include \"high/c.h\"\n#include \"high/d.h\"\n");
  write_file(root / "high/d.h", "#pragma once\n");
  write_file(root / "high/d.cpp", "#include \"high/d.h\"\n#include \"high/c.h\"\n");
  write_file(root / "high/e.cpp", "#include \"nowhere/x.h\"\n");
  EXPECT_EQ(upward_includes(root),
            (std::vector<std::string>{"high/e.cpp includes nowhere/x.h", "low/a.cpp includes high/b.h"}));
  EXPECT_EQ(include_circle(root), "high/c -> high/d -> high/c");
  fs::remove_all(root);
}
