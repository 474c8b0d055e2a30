#include "platform/win32/win32_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#if __has_include("platform/win32/win32_thread.h")
#include "platform/win32/win32_thread.h"
#define EXPECT_LAST_ERROR(code) EXPECT_EQ(DWORD(code), DWORD(GetLastError()))
#else
#define EXPECT_LAST_ERROR(code) (void)0
#endif

namespace {

class Win32File : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vesmor_file_test_XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    // The same file in Windows spelling.
    std::string WinPath(const std::string& name) const {
        std::string p = "C:" + dir_ + "\\" + name;
        for (char& c : p)
            if (c == '/') c = '\\';
        return p;
    }
    static std::string ReadRaw(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void WriteRaw(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    static std::string ReadAll(FILE* f) {
        std::string out;
        char buf[1000];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        return out;
    }

    std::string dir_;
};

TEST(Win32FilePath, MapPath) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {".\\Vesmor_log.txt", "./Vesmor_log.txt"},
        {"C:\\logs\\a.txt", "/logs/a.txt"},
        {"d:relative\\x", "relative/x"},
        {"\\\\.\\COM3", "//./COM3"},
        {"dir/already/linux", "dir/already/linux"},
        {"name", "name"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.out, MapPath(c.in)) << c.in;
    EXPECT_EQ("", MapPath(nullptr));
}

TEST_F(Win32File, TextModeWritesCarriageReturnLineFeed) {
    for (const char* mode : {"w", "wt"}) {
        FILE* f = nullptr;
        ASSERT_EQ(0, fopen_s(&f, WinPath("text.txt").c_str(), mode));
        ASSERT_NE(nullptr, f);
        std::fputs("one\ntwo\n", f);
        std::fputc('\n', f);
        std::fprintf(f, "%s\n", "three");
        std::fclose(f);
        EXPECT_EQ("one\r\ntwo\r\n\r\nthree\r\n", ReadRaw(Path("text.txt"))) << mode;
    }
    FILE* f = nullptr;
    ASSERT_EQ(0, fopen_s(&f, Path("bin.txt").c_str(), "wb"));
    std::fputs("one\ntwo\n", f);
    std::fclose(f);
    EXPECT_EQ("one\ntwo\n", ReadRaw(Path("bin.txt")));
}

TEST_F(Win32File, TextModeReadsLineEnds) {
    WriteRaw(Path("in.txt"), "a\r\nb\rc\n\r\nend\r");
    FILE* f = nullptr;
    ASSERT_EQ(0, fopen_s(&f, Path("in.txt").c_str(), "r"));
    EXPECT_EQ("a\nb\rc\n\nend\r", ReadAll(f));
    std::fclose(f);
    ASSERT_EQ(0, fopen_s(&f, Path("in.txt").c_str(), "rb"));
    EXPECT_EQ("a\r\nb\rc\n\r\nend\r", ReadAll(f));
    std::fclose(f);
}

TEST_F(Win32File, TextModeReadsLineEndAcrossInternalBuffer) {
    // The cookie reads 4096 bytes at a time: put the "\r\n" pair across that boundary.
    const std::string first(4095, 'x');
    WriteRaw(Path("long.txt"), first + "\r\n" + "tail\r\n");
    FILE* f = nullptr;
    ASSERT_EQ(0, fopen_s(&f, Path("long.txt").c_str(), "rt"));
    EXPECT_EQ(first + "\ntail\n", ReadAll(f));
    std::fclose(f);
}

TEST_F(Win32File, TextModePositionsAreFileBytes) {
    WriteRaw(Path("pos.txt"), "ab\r\ncd\r\n");
    FILE* f = nullptr;
    ASSERT_EQ(0, fopen_s(&f, Path("pos.txt").c_str(), "r"));
    char line[16];
    ASSERT_NE(nullptr, std::fgets(line, sizeof line, f));
    EXPECT_STREQ("ab\n", line);
    EXPECT_EQ(4, std::ftell(f));
    ASSERT_EQ(0, std::fseek(f, 0, SEEK_SET));
    ASSERT_EQ(0, std::fseek(f, 4, SEEK_SET));
    ASSERT_NE(nullptr, std::fgets(line, sizeof line, f));
    EXPECT_STREQ("cd\n", line);
    EXPECT_EQ(8, std::ftell(f));
    ASSERT_EQ(0, std::fseek(f, -4, SEEK_END));
    EXPECT_EQ(4, std::ftell(f));
    ASSERT_EQ(0, std::fseek(f, 1, SEEK_CUR));
    EXPECT_EQ('d', std::fgetc(f));
    std::fclose(f);
}

TEST_F(Win32File, TextAppendReportsFileSize) {
    WriteRaw(Path("log.txt"), "old\r\n");
    FILE* f = nullptr;
    ASSERT_EQ(0, fopen_s(&f, WinPath("log.txt").c_str(), "a"));
    for (int i = 0; i < 5; ++i) {
        std::fprintf(f, "entry %d\n", i);
        if (i % 2 == 0) std::fflush(f);  // exact with and without a flush
        struct stat st;
        ASSERT_EQ(0, ::stat(Path("log.txt").c_str(), &st));
        EXPECT_EQ(long(st.st_size), std::ftell(f)) << i;
    }
    std::fclose(f);
    EXPECT_EQ("old\r\nentry 0\r\nentry 1\r\nentry 2\r\nentry 3\r\nentry 4\r\n", ReadRaw(Path("log.txt")));
}

TEST_F(Win32File, TextReadWriteMix) {
    WriteRaw(Path("rw.txt"), "first\r\nsecond\r\n");
    FILE* f = nullptr;
    ASSERT_EQ(0, fopen_s(&f, Path("rw.txt").c_str(), "r+"));
    char line[16];
    ASSERT_NE(nullptr, std::fgets(line, sizeof line, f));
    ASSERT_EQ(0, std::fseek(f, 0, SEEK_CUR));
    std::fputs("SECOND\n", f);
    std::fclose(f);
    EXPECT_EQ("first\r\nSECOND\r\n", ReadRaw(Path("rw.txt")));
}

TEST_F(Win32File, FopenFailures) {
    FILE* f = reinterpret_cast<FILE*>(1);
    EXPECT_EQ(ENOENT, fopen_s(&f, Path("missing.txt").c_str(), "r"));
    EXPECT_EQ(nullptr, f);
    f = reinterpret_cast<FILE*>(1);
    EXPECT_EQ(EINVAL, fopen_s(&f, Path("x.txt").c_str(), "q"));
    EXPECT_EQ(nullptr, f);
    EXPECT_EQ(EINVAL, fopen_s(&f, nullptr, "r"));
    EXPECT_EQ(EINVAL, fopen_s(nullptr, Path("x.txt").c_str(), "r"));
    EXPECT_EQ(ENOENT, fopen_s(&f, Path("no/dir/x.txt").c_str(), "w"));
    ASSERT_EQ(0, fopen_s(&f, Path("x.txt").c_str(), "wx"));
    std::fclose(f);
    EXPECT_EQ(EEXIST, fopen_s(&f, Path("x.txt").c_str(), "wx"));
}

TEST_F(Win32File, MoveFileEx) {
    WriteRaw(Path("log.txt"), "new");
    WriteRaw(Path("log.txt.backup"), "old");
    EXPECT_FALSE(MoveFileExA(WinPath("log.txt").c_str(), WinPath("log.txt.backup").c_str(), 0));
    EXPECT_LAST_ERROR(ERROR_ALREADY_EXISTS);
    EXPECT_EQ("new", ReadRaw(Path("log.txt")));
    EXPECT_EQ("old", ReadRaw(Path("log.txt.backup")));

    EXPECT_TRUE(MoveFileExA(WinPath("log.txt").c_str(), WinPath("log.txt.backup").c_str(),
                            MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(Path("log.txt").c_str()));
    EXPECT_EQ("new", ReadRaw(Path("log.txt.backup")));

    EXPECT_TRUE(MoveFileA(Path("log.txt.backup").c_str(), Path("moved.txt").c_str()));
    EXPECT_EQ("new", ReadRaw(Path("moved.txt")));

    EXPECT_FALSE(MoveFileExA(Path("missing").c_str(), Path("x").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_LAST_ERROR(ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(MoveFileExA(Path("moved.txt").c_str(), Path("no/dir/x").c_str(), 0));
    EXPECT_LAST_ERROR(ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(MoveFileExA(nullptr, Path("x").c_str(), 0));
    EXPECT_LAST_ERROR(ERROR_INVALID_PARAMETER);
}

TEST_F(Win32File, DeleteAttributesAndDirectories) {
    WriteRaw(Path("f.txt"), "x");
    EXPECT_EQ(DWORD(FILE_ATTRIBUTE_NORMAL), GetFileAttributesA(WinPath("f.txt").c_str()));
    EXPECT_EQ(DWORD(FILE_ATTRIBUTE_DIRECTORY), GetFileAttributesA(dir_.c_str()));
    ::chmod(Path("f.txt").c_str(), 0444);
    EXPECT_EQ(DWORD(FILE_ATTRIBUTE_READONLY), GetFileAttributesA(Path("f.txt").c_str()));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(Path("missing").c_str()));
    EXPECT_LAST_ERROR(ERROR_FILE_NOT_FOUND);

    EXPECT_TRUE(DeleteFileA(WinPath("f.txt").c_str()));
    EXPECT_FALSE(DeleteFileA(Path("f.txt").c_str()));
    EXPECT_LAST_ERROR(ERROR_FILE_NOT_FOUND);

    EXPECT_TRUE(CreateDirectoryA(WinPath("sub").c_str(), nullptr));
    EXPECT_EQ(DWORD(FILE_ATTRIBUTE_DIRECTORY), GetFileAttributesA(Path("sub").c_str()));
    EXPECT_FALSE(CreateDirectoryA(Path("sub").c_str(), nullptr));
    EXPECT_LAST_ERROR(ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(CreateDirectoryA(Path("no/sub").c_str(), nullptr));
    EXPECT_LAST_ERROR(ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(DeleteFileA(Path("sub").c_str()));
    EXPECT_LAST_ERROR(ERROR_ACCESS_DENIED);
    EXPECT_TRUE(RemoveDirectoryA(Path("sub").c_str()));
}

TEST_F(Win32File, CopyFile) {
    WriteRaw(Path("a"), "content");
    EXPECT_TRUE(CopyFileA(Path("a").c_str(), Path("b").c_str(), TRUE));
    EXPECT_EQ("content", ReadRaw(Path("b")));
    EXPECT_FALSE(CopyFileA(Path("a").c_str(), Path("b").c_str(), TRUE));
    EXPECT_LAST_ERROR(ERROR_FILE_EXISTS);
    WriteRaw(Path("a"), "changed");
    EXPECT_TRUE(CopyFileA(Path("a").c_str(), Path("b").c_str(), FALSE));
    EXPECT_EQ("changed", ReadRaw(Path("b")));
}

TEST(Win32FileDirectory, CurrentDirectory) {
    const std::string cwd = std::filesystem::current_path().string();
    EXPECT_EQ(DWORD(cwd.size() + 1), GetCurrentDirectoryA(0, nullptr));
    char small[2];
    EXPECT_EQ(DWORD(cwd.size() + 1), GetCurrentDirectoryA(sizeof small, small));
    std::string buf(cwd.size() + 1, '\0');
    EXPECT_EQ(DWORD(cwd.size()), GetCurrentDirectoryA(DWORD(buf.size()), buf.data()));
    EXPECT_EQ(cwd, buf.c_str());
}

}  // namespace
