// The component's version resource and the two texts read from it.
#include <mutex>
#include <string>
#include <vector>

#include "control/VersionInfo.h"
#include "platform/win32/win32_version.h"

#ifndef VESMOR_VERSION_TEXT
// Used when the build does not define the version; both version entries of the resource take it.
#define VESMOR_VERSION_TEXT "1.0.0.0"
#endif

VESMOR_VERSION_RESOURCE("040904e4", {{"CompanyName", "Vesmor"},
                                     {"FileDescription", "Vesmor.net"},
                                     {"FileVersion", VESMOR_VERSION_TEXT},
                                     {"ProductName", "Vesmor telephony component"},
                                     {"ProductVersion", VESMOR_VERSION_TEXT}});

namespace {

// Longest text kept, in characters without the end zero; longer values are cut.
constexpr size_t kVersionTextMax = 23;

struct ModuleTexts {
    std::string version;
    std::string description;
};

// The query names the block 040904e4, which must stay the same as in the resource above or the
// lookup finds nothing. An empty block or an absent name gives the empty text.
std::string ReadVersionString(const std::vector<BYTE>& block, const char* name) {
    if (block.empty()) return "";
    std::string query = std::string("\\StringFileInfo\\040904e4\\") + name;
    char* text = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(block.data(), query.c_str(), reinterpret_cast<void**>(&text), &length) || !text) return "";
    // VerQueryValueA returns a pointer into block, so the text is copied before the block goes.
    std::string value(text);
    if (value.size() > kVersionTextMax) value.resize(kVersionTextMax);
    return value;
}

const ModuleTexts& Texts() {
    // Filled once and then left alone, so the c_str() pointers handed out below stay valid. If a
    // step fails the texts stay empty and are not read again.
    static ModuleTexts texts;
    static std::once_flag once;
    std::call_once(once, [] {
        char path[MAX_PATH] = {};
        // The address of a function in this module finds the module itself, even when it is a
        // library loaded by another program.
        HMODULE self = GetCurrentModuleHandle(reinterpret_cast<const void*>(&GetModuleVersion));
        if (!GetModuleFileNameA(self, path, MAX_PATH)) return;
        DWORD handle = 0;
        DWORD size = GetFileVersionInfoSizeA(path, &handle);
        if (size == 0) return;
        std::vector<BYTE> block(size);
        if (!GetFileVersionInfoA(path, handle, size, block.data())) return;
        texts.version = ReadVersionString(block, "FileVersion");
        texts.description = ReadVersionString(block, "FileDescription");
    });
    return texts;
}

}  // namespace

const char* GetModuleVersion() { return Texts().version.c_str(); }

const char* GetModuleDescription() { return Texts().description.c_str(); }
