// The layers of src/ as a rule: the README's "Source layout" table lists the
// folders from the lowest layer up, and a folder includes and links only
// folders above it. These tests read that table, every `#include "..."` line
// under src/ and the vorblin_* libraries each folder's CMakeLists.txt links.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace vorblin {
namespace {

namespace fs = std::filesystem;

// One file under src/: its path relative to src/ ("capture/capture.cpp") and
// its text.
struct SourceFile {
  std::string path;
  std::string text;
};

// The folders of the README's source-layout table (`src/NAME` rows), from the
// lowest layer up. Rows outside src/ (tests/, bench/) are not layers.
std::vector<std::string> ReadLayerTable(const std::string& readme) {
  std::vector<std::string> folders;
  std::istringstream in(readme);
  std::string line;
  bool inSection = false;
  const std::regex row(R"(^\|\s*`src/([A-Za-z0-9_]+)/?`\s*\|)");
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) {
      if (inSection) break;
      inSection = line == "## Source layout";
      continue;
    }
    std::smatch m;
    if (inSection && std::regex_search(line, m, row)) folders.push_back(m[1]);
  }
  return folders;
}

std::string FolderOf(const std::string& path) { return path.substr(0, path.find('/')); }

// Every break of the rule, one line each ("capture/x.cpp:3: includes app/y.h,
// a lower layer"); none when the files keep to the table.
std::vector<std::string> LayerViolations(const std::vector<std::string>& order, const std::vector<SourceFile>& files) {
  const auto rank = [&](const std::string& folder) {
    const auto it = std::find(order.begin(), order.end(), folder);
    return it == order.end() ? -1 : static_cast<int>(it - order.begin());
  };
  std::vector<std::string> found;
  std::vector<std::string> unlisted;
  const std::regex include(R"(^\s*#\s*include\s*"([^"]+)\")");
  const std::regex library(R"(\bvorblin_([a-z0-9]+)(_[a-z0-9_]+)?\b)");
  for (const SourceFile& file : files) {
    const std::string folder = FolderOf(file.path);
    const int own = rank(folder);
    if (own < 0) {
      if (std::find(unlisted.begin(), unlisted.end(), folder) == unlisted.end()) {
        unlisted.push_back(folder);
        found.push_back("src/" + folder + " has no row in the README's layer table");
      }
      continue;
    }
    const bool cmake = fs::path(file.path).filename() == "CMakeLists.txt";
    std::istringstream in(file.text);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      const std::string where = file.path + ":" + std::to_string(number) + ": ";
      if (cmake) {
        const std::string code = line.substr(0, line.find('#'));
        for (auto it = std::sregex_iterator(code.begin(), code.end(), library); it != std::sregex_iterator(); ++it) {
          // vorblin_render_lib is folder render's; names of no folder
          // (vorblin_version, vorblin_subsystem) are not layers.
          const std::string target = (*it)[1];
          const int other = rank(target);
          if (other > own) found.push_back(where + "links " + it->str() + ", a lower layer");
        }
        continue;
      }
      std::smatch m;
      if (!std::regex_search(line, m, include)) continue;
      const std::string header = m[1];
      const auto slash = header.find('/');
      if (slash == std::string::npos) continue;  // beside the file, or generated into the build
      const std::string target = header.substr(0, slash);
      const int other = rank(target);
      if (other < 0) found.push_back(where + "includes " + header + ", from a folder the table does not list");
      else if (other > own) found.push_back(where + "includes " + header + ", a lower layer");
    }
  }
  return found;
}

const std::string kReadme = R"(# Project

## Source layout

From the lowest layer up.

| folder | what |
|---|---|
| `src/core` | the types |
| `src/analysis` | the transform |
| `src/app` | the window |
| `tests/` | the suites |

## Architecture

| `src/elsewhere` | not a layer |
)";

TEST(LayerTable, ListsTheSourceFoldersOfItsSectionInOrder) {
  EXPECT_EQ(ReadLayerTable(kReadme), (std::vector<std::string>{"core", "analysis", "app"}));
  EXPECT_TRUE(ReadLayerTable("# Project\n| `src/core` | outside the section |\n").empty());
}

TEST(LayerTable, FindsEveryIncludeAndLinkOfALowerOrUnlistedLayer) {
  const std::vector<std::string> order = ReadLayerTable(kReadme);
  struct Case {
    const char* what;
    SourceFile file;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"own folder", {"analysis/fft.cpp", "#include \"analysis/fft.h\"\n"}, {}},
      {"higher layer", {"app/main.cpp", "#include <vector>\n#include \"core/block.h\"\n"}, {}},
      {"beside the file or generated", {"app/about.cpp", "#include \"vorblin_version.h\"\n"}, {}},
      {"lower layer",
       {"analysis/fft.cpp", "// the transform\n#include \"core/block.h\"\n  #  include \"app/window.h\"\n"},
       {"analysis/fft.cpp:3: includes app/window.h, a lower layer"}},
      {"commented out", {"analysis/fft.cpp", "// #include \"app/window.h\"\n"}, {}},
      {"unlisted folder",
       {"app/main.cpp", "#include \"web/server.h\"\n"},
       {"app/main.cpp:1: includes web/server.h, from a folder the table does not list"}},
      {"folder without a row",
       {"web/server.cpp", "#include \"app/window.h\"\n"},
       {"src/web has no row in the README's layer table"}},
      {"links a higher layer", {"app/CMakeLists.txt", "vorblin_subsystem(app vorblin_analysis vorblin_version)\n"}, {}},
      {"links a lower layer",
       {"analysis/CMakeLists.txt",
        "vorblin_subsystem(analysis vorblin_core)\n# vorblin_app in a comment\n"
        "target_link_libraries(vorblin_analysis PRIVATE\n  vorblin_app_lib)\n"},
       {"analysis/CMakeLists.txt:4: links vorblin_app_lib, a lower layer"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LayerViolations(order, {c.file}), c.expected) << c.what;
  }
}

std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(LayerTable, TheSourceTreeKeepsToTheReadmesTable) {
  const fs::path root = VORBLIN_SOURCE_DIR;
  const std::vector<std::string> order = ReadLayerTable(ReadWhole(root / "README.md"));
  ASSERT_GE(order.size(), 5u) << "no layer table found in README.md";
  std::vector<SourceFile> files;
  for (const auto& entry : fs::recursive_directory_iterator(root / "src")) {
    if (!entry.is_regular_file()) continue;
    const fs::path relative = fs::relative(entry.path(), root / "src");
    const std::string ext = entry.path().extension().string();
    const bool code = ext == ".h" || ext == ".cpp" || entry.path().filename() == "CMakeLists.txt";
    // src/CMakeLists.txt itself names every layer.
    if (!code || relative.parent_path().empty()) continue;
    files.push_back({relative.generic_string(), ReadWhole(entry.path())});
  }
  ASSERT_GT(files.size(), 50u);
  std::string report;
  for (const std::string& v : LayerViolations(order, files)) report += v + "\n";
  EXPECT_EQ(report, "");
}

}  // namespace
}  // namespace vorblin
