// The registry store's side of the object tokens (see sapi.h): each token is a key of its category's
// "Tokens" key under HKEY_LOCAL_MACHINE, its description the key's default value and its value named by
// the language ("409"), its engine's class in "CLSID", its attributes the values of its "Attributes" key.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/speech/sapi.h"
#include "platform/win32/win32_com.h"
#include "platform/win32/win32_registry.h"
#include "platform/win32/win32_text.h"

namespace sapi {

namespace {

// Reads and writes speech object tokens as registry keys, so that a token is addressed by one
// identifier string that doubles as its full key path. Callers first register a token, which fills
// a key only when it is new, then enumerate a category's subkeys and read values back by
// identifier. Reads go through one helper that opens the key, fetches a string and closes it
// again. No state is held between calls; the registry carries it all.
constexpr const char* kRoot = "HKEY_LOCAL_MACHINE\\";

// The key path under HKEY_LOCAL_MACHINE of a token or category identifier; empty for another root.
std::string KeyPath(const std::u16string& id) {
    std::string path = Utf16ToUtf8(id);
    // The comparison is case-sensitive and includes the trailing backslash:
    // "HKEY_LOCAL_MACHINE\SOFTWARE\X" gives "SOFTWARE\X", while the bare root gives an empty path,
    // which callers treat as not found.
    if (path.compare(0, std::strlen(kRoot), kRoot) != 0) return "";
    return path.substr(std::strlen(kRoot));
}

// Asks for the type and size first, then for the data. A value of a type other than REG_SZ counts
// as absent, and the output is left untouched on failure.
bool ReadString(HKEY key, const char* name, std::string* value) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ) return false;
    // The registry may hold a string without its terminator; the extra zero byte ends it in that
    // case.
    std::vector<char> buffer(size + 1, 0);
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(buffer.data()), &size) != ERROR_SUCCESS)
        return false;
    *value = buffer.data();
    return true;
}

void FillString(HKEY key, const char* name, const std::string& value) {
    // REG_SZ data is stored with its terminator, hence the one added: "Adult" is written as 6
    // bytes.
    RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), static_cast<DWORD>(value.size() + 1));
}

// A null subKey reads from the token's own key. A foreign root, a missing key and a missing value
// all come back as SPERR_NOT_FOUND.
HRESULT ReadTokenValue(const std::u16string& tokenId, const char* subKey, const char* name, std::string* value) {
    std::string path = KeyPath(tokenId);
    if (path.empty()) return SPERR_NOT_FOUND;
    if (subKey) path += std::string("\\") + subKey;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return SPERR_NOT_FOUND;
    bool found = ReadString(key, name, value);
    RegCloseKey(key);
    return found ? S_OK : SPERR_NOT_FOUND;
}

}  // namespace

void RegisterToken(const std::u16string& tokenId, const TokenValues& values) {
    std::string path = KeyPath(tokenId);
    if (path.empty()) return;
    HKEY key = nullptr;
    DWORD disposition = 0;
    // Creates missing parent keys too, and the disposition tells a new key from one that was
    // already there.
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                        &disposition) != ERROR_SUCCESS)
        return;
    if (disposition == REG_OPENED_EXISTING_KEY) {
        RegCloseKey(key);  // the store's own key for the token says everything
        return;
    }
    FillString(key, "", values.description);
    FillString(key, "409", values.description);
    FillString(key, "CLSID", values.clsid);
    HKEY attributes = nullptr;
    if (RegCreateKeyExA(key, "Attributes", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &attributes,
                        nullptr) == ERROR_SUCCESS) {
        for (const auto& [name, value] : values.attributes) FillString(attributes, name.c_str(), value);
        RegCloseKey(attributes);
    }
    RegCloseKey(key);
}

// On success the caller owns the string and frees it with CoTaskMemFree; on failure it gets null.
// A null valueName reads the key's default value, the description.
HRESULT TokenStringValue(const std::u16string& tokenId, const char16_t* valueName, char16_t** value) {
    if (!value) return E_POINTER;
    *value = nullptr;
    std::string text;
    HRESULT hr = ReadTokenValue(tokenId, nullptr, Utf16ToUtf8(valueName ? valueName : u"").c_str(), &text);
    if (FAILED(hr)) return hr;
    std::u16string wide = Utf8ToUtf16(text);
    auto* out = static_cast<char16_t*>(CoTaskMemAlloc((wide.size() + 1) * sizeof(char16_t)));
    if (!out) return E_OUTOFMEMORY;
    std::memcpy(out, wide.data(), wide.size() * sizeof(char16_t));
    out[wide.size()] = 0;
    *value = out;
    return S_OK;
}

HRESULT TokenAttribute(const std::u16string& tokenId, const char* name, std::string* value) {
    if (!name || !value) return E_POINTER;
    // The engine's class is a value of the token's own key.
    if (std::strcmp(name, "CLSID") == 0) return ReadTokenValue(tokenId, nullptr, name, value);
    return ReadTokenValue(tokenId, "Attributes", name, value);
}

std::vector<std::u16string> CategoryTokenIds(const char16_t* category) {
    std::vector<std::u16string> ids;
    // A null category leaves just "\Tokens", which KeyPath rejects, so the list comes back empty.
    const std::u16string base = std::u16string(category ? category : u"") + u"\\Tokens";
    std::string path = KeyPath(base);
    HKEY key = nullptr;
    if (path.empty() || RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return ids;
    for (DWORD i = 0;; ++i) {
        char name[256];
        // RegEnumKeyExA overwrites size with the name's length, so it must be set to the full
        // buffer again each round.
        DWORD size = sizeof(name);
        LONG rc = RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS) continue;
        // The full identifier is rebuilt, so it can be handed straight back to the readers above
        // or compared with a token's own.
        ids.push_back(base + u"\\" + Utf8ToUtf16(std::string(name, size)));
    }
    RegCloseKey(key);
    return ids;
}

}  // namespace sapi
