#include "platform/win32/win32_registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

const char* const kStore = R"(; a modem and its responses
[HKEY_LOCAL_MACHINE\SYSTEM\Modem\0000]
"AttachedTo"="COM5"
"DCB"=hex:1c,00,00,00,\
  00,c2,01,00
"Count"=dword:0000002a
@="default"
"Quoted"="say \"hi\" \\ bye"

[HKEY_LOCAL_MACHINE\SYSTEM\Modem\0000\Init]
"1"="AT&F<cr>"
"2"="ATE0<cr>"
[HKEY_CURRENT_USER\Other]
broken line
)";

struct Query {
    const char* name;
    DWORD type;
    std::string bytes;  // expected data
};

TEST(RegistryStore, TextFileValuesReadBack) {
    EXPECT_EQ(2, vesmor_registry::LoadFromText(kStore));  // the foreign hive and the broken line
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "system\\MODEM\\0000", 0, KEY_READ, &key));
    const Query rows[] = {
        {"AttachedTo", REG_SZ, std::string("COM5", 5)},
        {"dcb", REG_BINARY, std::string("\x1c\0\0\0\0\xc2\x01\0", 8)},
        {"Count", REG_DWORD, std::string("\x2a\0\0\0", 4)},
        {"", REG_SZ, std::string("default", 8)},
        {"Quoted", REG_SZ, std::string("say \"hi\" \\ bye", 15)},
    };
    for (const auto& row : rows) {
        BYTE data[64];
        DWORD size = sizeof data;
        DWORD type = 0;
        ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, row.name, nullptr, &type, data, &size)) << row.name;
        EXPECT_EQ(row.type, type) << row.name;
        EXPECT_EQ(row.bytes, std::string(reinterpret_cast<char*>(data), size)) << row.name;
    }
    BYTE small[3];
    DWORD size = sizeof small;
    EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExA(key, "AttachedTo", nullptr, nullptr, small, &size));
    EXPECT_EQ(5u, size);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExA(key, "Missing", nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegSetValueExA(key, "x", 0, REG_SZ, reinterpret_cast<const BYTE*>("y"), 2));

    char name[32];
    DWORD nameSize = sizeof name;
    ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyExA(key, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr));
    EXPECT_STREQ("Init", name);
    nameSize = sizeof name;
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumKeyExA(key, 1, name, &nameSize, nullptr, nullptr, nullptr, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, RegCloseKey(key));
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(key));
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegQueryValueExA(key, "AttachedTo", nullptr, nullptr, nullptr, nullptr));

    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Modem\\0000\\Init", 0, KEY_READ, &key));
    std::string seen;
    for (DWORD i = 0;; ++i) {
        char vn[8];
        DWORD vnSize = sizeof vn;
        BYTE data[32];
        DWORD dataSize = sizeof data;
        DWORD type = 0;
        if (RegEnumValueA(key, i, vn, &vnSize, nullptr, &type, data, &dataSize) != ERROR_SUCCESS) break;
        seen += std::string(vn) + "=" + reinterpret_cast<char*>(data) + ";";
    }
    EXPECT_EQ("1=AT&F<cr>;2=ATE0<cr>;", seen);
    RegCloseKey(key);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Nothing", 0, KEY_READ, &key));
}

TEST(RegistryStore, CreateKeepsWhatTheFileSays) {
    vesmor_registry::LoadFromText(kStore);
    HKEY key = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Modem\\0000", 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &key, &disposition));
    EXPECT_EQ(DWORD(REG_OPENED_EXISTING_KEY), disposition);
    RegCloseKey(key);
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\New\\Deep", 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &key, &disposition));
    EXPECT_EQ(DWORD(REG_CREATED_NEW_KEY), disposition);
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "T", 0, REG_SZ, reinterpret_cast<const BYTE*>("abc"), 3));
    char text[8];
    DWORD size = sizeof text;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "t", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size));
    EXPECT_EQ(4u, size);  // terminated although the caller gave none
    EXPECT_STREQ("abc", text);
    RegCloseKey(key);
}

}  // namespace
