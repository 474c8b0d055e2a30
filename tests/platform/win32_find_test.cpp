#include "platform/win32/win32_find.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#if __has_include("platform/win32/win32_thread.h")
#include "platform/win32/win32_thread.h"
#define FIND_TEST_HAS_LAST_ERROR 1
#endif

namespace {

namespace fs = std::filesystem;

class FindFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vesmor-find-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    void WriteFile(const std::string& rel, const std::string& content) {
        std::ofstream(root_ + "/" + rel, std::ios::binary) << content;
    }
    void MakeDir(const std::string& rel) { fs::create_directories(root_ + "/" + rel); }
    void Link(const std::string& target, const std::string& rel) { fs::create_symlink(target, root_ + "/" + rel); }

    // Every entry FindFirstFileA/FindNextFileA report for the pattern, in order.
    static std::vector<WIN32_FIND_DATAA> List(const std::string& pattern) {
        std::vector<WIN32_FIND_DATAA> out;
        WIN32_FIND_DATAA data;
        HANDLE h = FindFirstFileA(pattern.c_str(), &data);
        if (h == INVALID_HANDLE_VALUE) return out;
        do
            out.push_back(data);
        while (FindNextFileA(h, &data));
        EXPECT_TRUE(FindClose(h));
        return out;
    }
    static std::vector<std::string> Names(const std::vector<WIN32_FIND_DATAA>& entries) {
        std::vector<std::string> names;
        for (const auto& e : entries) names.push_back(e.cFileName);
        return names;
    }
    static std::map<std::string, WIN32_FIND_DATAA> ByName(const std::vector<WIN32_FIND_DATAA>& entries) {
        std::map<std::string, WIN32_FIND_DATAA> map;
        for (const auto& e : entries) map[e.cFileName] = e;
        return map;
    }

    std::string root_;
};

TEST_F(FindFileTest, ListsDotEntriesFirstThenEveryEntryWithItsAttributes) {
    WriteFile("plain.txt", "hello");
    WriteFile("locked.txt", "x");
    fs::permissions(root_ + "/locked.txt", fs::perms::owner_read | fs::perms::group_read);
    MakeDir("folder");
    Link(root_ + "/folder", "folder-link");
    Link(root_ + "/plain.txt", "file-link");
    Link(root_ + "/nowhere", "dangling-link");

    auto entries = List(root_ + "\\*.*");
    auto names = Names(entries);
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[0], ".");
    EXPECT_EQ(names[1], "..");
    auto map = ByName(entries);
    EXPECT_EQ(map.size(), 8u);

    struct Expected {
        const char* name;
        DWORD attributes;
        DWORD size;
    };
    const Expected table[] = {
        {".", FILE_ATTRIBUTE_DIRECTORY, 0},
        {"..", FILE_ATTRIBUTE_DIRECTORY, 0},
        {"plain.txt", FILE_ATTRIBUTE_NORMAL, 5},
        {"locked.txt", FILE_ATTRIBUTE_READONLY, 1},
        {"folder", FILE_ATTRIBUTE_DIRECTORY, 0},
        {"folder-link", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY, 0},
        {"file-link", FILE_ATTRIBUTE_REPARSE_POINT, 0},
        {"dangling-link", FILE_ATTRIBUTE_REPARSE_POINT, 0},
    };
    for (const auto& want : table) {
        SCOPED_TRACE(want.name);
        ASSERT_EQ(map.count(want.name), 1u);
        const WIN32_FIND_DATAA& e = map[want.name];
        EXPECT_EQ(e.dwFileAttributes, want.attributes);
        EXPECT_EQ(e.nFileSizeHigh, 0u);
        EXPECT_EQ(e.nFileSizeLow, want.size);
        EXPECT_STREQ(e.cAlternateFileName, "");
        EXPECT_EQ(e.dwReserved0, (want.attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? IO_REPARSE_TAG_SYMLINK : 0u);
    }
}

TEST_F(FindFileTest, ReportsTimesAsFileTimes) {
    WriteFile("dated.bin", "abc");
    // 2001-09-09 01:46:40 UTC, 0.5 s.
    struct timespec times[2] = {{1000000000, 500000000}, {1000000000, 500000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, (root_ + "/dated.bin").c_str(), times, 0), 0);
    auto map = ByName(List(root_ + "/*"));
    ASSERT_EQ(map.count("dated.bin"), 1u);
    uint64_t expected = (1000000000ULL + 11644473600ULL) * 10000000ULL + 5000000ULL;
    for (const FILETIME& ft : {map["dated.bin"].ftLastWriteTime, map["dated.bin"].ftLastAccessTime}) {
        EXPECT_EQ(ft.dwLowDateTime, static_cast<DWORD>(expected & 0xFFFFFFFFu));
        EXPECT_EQ(ft.dwHighDateTime, static_cast<DWORD>(expected >> 32));
    }
    const FILETIME& created = map["dated.bin"].ftCreationTime;
    EXPECT_NE(created.dwHighDateTime | created.dwLowDateTime, 0u);
}

TEST_F(FindFileTest, MatchesPatternsCaseInsensitively) {
    for (const char* name : {"a.txt", "B.TXT", "ab.txt", "c.log", "noext"}) WriteFile(name, "");
    struct Case {
        const char* pattern;
        std::vector<std::string> names;  // sorted
    };
    const Case cases[] = {
        {"*", {".", "..", "B.TXT", "a.txt", "ab.txt", "c.log", "noext"}},
        {"*.*", {".", "..", "B.TXT", "a.txt", "ab.txt", "c.log", "noext"}},
        {"*.txt", {"B.TXT", "a.txt", "ab.txt"}},
        {"?.TxT", {"B.TXT", "a.txt"}},
        {"A.TXT", {"a.txt"}},
        {"*o*", {"c.log", "noext"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        auto names = Names(List(root_ + "/" + c.pattern));
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.names);
    }
}

TEST_F(FindFileTest, FailsForMissingFolderNoMatchAndBadArguments) {
    WriteFile("only.txt", "");
    WIN32_FIND_DATAA data;
    struct Case {
        std::string pattern;
        DWORD error;
    };
    const Case cases[] = {
        {root_ + "\\missing\\*.*", ERROR_PATH_NOT_FOUND},
        {root_ + "\\only.txt\\*.*", ERROR_PATH_NOT_FOUND},
        {root_ + "\\*.none", ERROR_FILE_NOT_FOUND},
        {"", ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(FindFirstFileA(c.pattern.c_str(), &data), INVALID_HANDLE_VALUE);
#ifdef FIND_TEST_HAS_LAST_ERROR
        EXPECT_EQ(GetLastError(), c.error);
#endif
    }
    EXPECT_EQ(FindFirstFileA(nullptr, &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(FindFirstFileA((root_ + "/*").c_str(), nullptr), INVALID_HANDLE_VALUE);
}

TEST_F(FindFileTest, HandlesEndAreCheckedAndNeverReused) {
    WIN32_FIND_DATAA data;
    HANDLE first = FindFirstFileA((root_ + "/*").c_str(), &data);  // an empty folder: "." and ".."
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    EXPECT_STREQ(data.cFileName, ".");
    EXPECT_TRUE(FindNextFileA(first, &data));
    EXPECT_STREQ(data.cFileName, "..");
    EXPECT_FALSE(FindNextFileA(first, &data));
#ifdef FIND_TEST_HAS_LAST_ERROR
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
#endif
    EXPECT_FALSE(FindNextFileA(first, &data));
    EXPECT_TRUE(FindClose(first));

    EXPECT_FALSE(FindClose(first));
    EXPECT_FALSE(FindNextFileA(first, &data));
#ifdef FIND_TEST_HAS_LAST_ERROR
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
#endif
    EXPECT_FALSE(FindNextFileA(INVALID_HANDLE_VALUE, &data));
    EXPECT_FALSE(FindClose(nullptr));

    HANDLE second = FindFirstFileA((root_ + "/*").c_str(), &data);
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    EXPECT_NE(second, first);
    EXPECT_TRUE(FindClose(second));
}

TEST_F(FindFileTest, RootHasNoDotEntries) {
    auto names = Names(List("\\*.*"));
    EXPECT_FALSE(names.empty());
    for (const auto& name : names) {
        EXPECT_NE(name, ".");
        EXPECT_NE(name, "..");
    }
}

}  // namespace
