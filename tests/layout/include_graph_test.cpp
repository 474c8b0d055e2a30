// The engine's layering, read from the #include lines of the tree: no include cycle, the control's
// children reach it only through its small shared headers, those include nothing above the platform,
// every cycle of units (a header with the sources that implement it) stays inside one layer, and the
// platform includes nothing of the engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kEngineFolders = {"control", "objects", "tapi", "media", "speech", "modem"};
const std::vector<std::string> kChildFolders = {"objects", "tapi", "media", "speech", "modem"};

// The pieces of control/ that sit below the engine: everything may include them.
const std::set<std::string> kSharedPieces = {
    "control/MyIUnknown",  "control/StringTable",   "control/NameTables",     "control/ErrorText",
    "control/InvisibleWindow", "control/EventProxy", "control/EngineLog",     "control/EngineSettings",
    "control/EngineSeams", "control/VersionInfo",
};

std::string Folder(const std::string& path) { return path.substr(0, path.find('/')); }
std::string Stem(const std::string& path) { return path.substr(0, path.rfind('.')); }
bool IsEngine(const std::string& path) {
    return std::find(kEngineFolders.begin(), kEngineFolders.end(), Folder(path)) != kEngineFolders.end();
}

// The name in `#include "name"` (blanks allowed around the '#'), or empty for any other line.
std::string QuotedInclude(const std::string& line) {
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line[i] != '#') return {};
    i = line.find_first_not_of(" \t", i + 1);
    if (i == std::string::npos || line.compare(i, 7, "include") != 0) return {};
    const size_t open = line.find_first_not_of(" \t", i + 7);
    if (open == std::string::npos || line[open] != '"') return {};
    const size_t close = line.find('"', open + 1);
    return close == std::string::npos ? std::string() : line.substr(open + 1, close - open - 1);
}

// file (relative to the tree) -> the quoted includes it names, in order.
using Includes = std::map<std::string, std::vector<std::string>>;

Includes ReadIncludes(const fs::path& root, const std::vector<std::string>& folders) {
    Includes result;
    for (const std::string& folder : folders) {
        if (!fs::is_directory(root / folder)) continue;
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(root / folder)) {
            const std::string ext = e.path().extension().string();
            if (!e.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
            const std::string name = fs::relative(e.path(), root).generic_string();
            std::vector<std::string>& names = result[name];
            std::ifstream in(e.path());
            for (std::string line; std::getline(in, line);)
                if (std::string name = QuotedInclude(line); !name.empty()) names.push_back(name);
        }
    }
    return result;
}

const Includes& Tree() {
    static const Includes tree = ReadIncludes(VESMOR_SOURCE_DIR, kEngineFolders);
    return tree;
}

using Graph = std::map<std::string, std::set<std::string>>;

// The strongly connected parts of more than one node (Tarjan).
std::vector<std::vector<std::string>> Cycles(const Graph& graph) {
    std::map<std::string, int> index, low;
    std::vector<std::string> stack;
    std::set<std::string> onStack;
    std::vector<std::vector<std::string>> found;
    int next = 0;
    std::function<void(const std::string&)> visit = [&](const std::string& v) {
        index[v] = low[v] = next++;
        stack.push_back(v);
        onStack.insert(v);
        if (auto it = graph.find(v); it != graph.end()) {
            for (const std::string& w : it->second) {
                if (!index.count(w)) {
                    visit(w);
                    low[v] = std::min(low[v], low[w]);
                } else if (onStack.count(w)) {
                    low[v] = std::min(low[v], index[w]);
                }
            }
        }
        if (low[v] != index[v]) return;
        std::vector<std::string> part;
        std::string w;
        do {
            w = stack.back();
            stack.pop_back();
            onStack.erase(w);
            part.push_back(w);
        } while (w != v);
        if (part.size() > 1) found.push_back(part);
    };
    for (const auto& [v, _] : graph)
        if (!index.count(v)) visit(v);
    return found;
}

std::string Join(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string& n : names) text += (text.empty() ? "" : " ") + n;
    return text;
}

// The unit a file belongs to: a header and its own source; a source without a header of its own
// (LineEvents.cpp, VesmorDialing.cpp) belongs to the longest header name it starts with.
std::string UnitOf(const std::string& file, const std::set<std::string>& headerStems) {
    const std::string stem = Stem(file);
    if (headerStems.count(stem)) return stem;
    std::string best = stem;
    for (const std::string& h : headerStems)
        if (Folder(h) == Folder(stem) && stem.compare(0, h.size(), h) == 0 && h.size() < stem.size() &&
            (best == stem || h.size() > best.size()))
            best = h;
    return best;
}

TEST(IncludeGraph, ReadsTheEngine) {
    // A tree that could not be read would pass every other check.
    ASSERT_TRUE(Tree().count("control/Vesmor.h"));
    ASSERT_TRUE(Tree().count("objects/Line.cpp"));
}

TEST(IncludeGraph, NoFileIncludesItselfAgainThroughOthers) {
    Graph files;
    for (const auto& [file, names] : Tree())
        for (const std::string& n : names)
            if (IsEngine(n)) files[file].insert(n);
    for (const std::vector<std::string>& cycle : Cycles(files)) ADD_FAILURE() << "include cycle: " << Join(cycle);
}

TEST(IncludeGraph, ChildrenReachTheControlOnlyThroughItsSharedPieces) {
    for (const auto& [file, names] : Tree()) {
        if (Folder(file) == "control") continue;
        for (const std::string& n : names)
            if (Folder(n) == "control" && !kSharedPieces.count(Stem(n)))
                ADD_FAILURE() << file << " includes " << n;
    }
}

TEST(IncludeGraph, SharedPiecesIncludeOnlyThePlatformAndEachOther) {
    for (const auto& [file, names] : Tree()) {
        if (!kSharedPieces.count(Stem(file))) continue;
        for (const std::string& n : names)
            if (Folder(n) != "platform" && !kSharedPieces.count(Stem(n)))
                ADD_FAILURE() << file << " includes " << n;
    }
}

// The layer of a unit: its folder, except for the AT-command call, a call object that lives beside the
// modem engine it drives.
std::string LayerOf(const std::string& unit) { return unit == "modem/AtCmdCall" ? "objects" : Folder(unit); }

// Units of one layer may lean on each other (a line and its calls, the media worker and its streams);
// a cycle that leaves its layer means a layer leans on one above it.
TEST(IncludeGraph, EveryCycleOfUnitsStaysInOneLayer) {
    std::set<std::string> headerStems;
    for (const auto& [file, _] : Tree())
        if (file.size() > 2 && file.compare(file.size() - 2, 2, ".h") == 0) headerStems.insert(Stem(file));
    Graph units;
    for (const auto& [file, names] : Tree()) {
        const std::string from = UnitOf(file, headerStems);
        units[from];
        for (const std::string& n : names)
            if (IsEngine(n) && Stem(n) != from) units[from].insert(Stem(n));
    }
    for (const std::vector<std::string>& cycle : Cycles(units)) {
        const std::string layer = LayerOf(cycle.front());
        if (std::any_of(cycle.begin(), cycle.end(), [&](const std::string& u) { return LayerOf(u) != layer; }))
            ADD_FAILURE() << "cycle across layers: " << Join(cycle);
    }
}

TEST(IncludeGraph, ThePlatformIncludesNothingOfTheEngine) {
    for (const auto& [file, names] : ReadIncludes(VESMOR_SOURCE_DIR, {"platform"}))
        for (const std::string& n : names)
            if (IsEngine(n)) ADD_FAILURE() << file << " includes " << n;
}

}  // namespace
