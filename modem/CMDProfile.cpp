#include "modem/CMDProfile.h"

#include <strings.h>

#include <cctype>
#include <cstring>

bool CRegistry::Create(const char* subKey, HKEY parent) {
    Close();
    m_parent = parent;
    m_status = RegCreateKeyExA(parent, subKey, 0, nullptr, 0, 0x2001F, nullptr, &m_key, nullptr);
    if (m_status != ERROR_SUCCESS) m_key = nullptr;
    return m_key != nullptr;
}

bool CRegistry::Open(const char* subKey, HKEY parent, REGSAM access) {
    Close();
    m_parent = parent;
    m_status = RegOpenKeyExA(parent, subKey, 0, access, &m_key);
    if (m_status != ERROR_SUCCESS) m_key = nullptr;
    return m_key != nullptr;
}

void CRegistry::Close() {
    if (m_key) RegCloseKey(m_key);
    m_key = nullptr;
}

bool CRegistry::QueryBinary(const char* name, BYTE* buffer, DWORD* size) {
    if (!m_key) return false;
    DWORD type = 0;
    return RegQueryValueExA(m_key, name, nullptr, &type, buffer, size) == ERROR_SUCCESS && type == REG_BINARY;
}

bool CRegistry::QueryString(const char* name, char* buffer, DWORD size) {
    if (!m_key || size == 0) return false;
    DWORD type = 0;
    DWORD n = size;
    if (RegQueryValueExA(m_key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &n) != ERROR_SUCCESS ||
        type != REG_SZ)
        return false;
    buffer[std::min(n, size - 1)] = 0;
    return true;
}

bool CRegistry::GetString(const char* name, std::string& text) {
    char buffer[kTextSize];
    if (!QueryString(name, buffer, sizeof buffer)) return false;
    text = buffer;
    return true;
}

LONG CRegistry::EnumValue(DWORD index, std::string& name, DWORD* type, BYTE* data, DWORD* size) {
    if (!m_key) return ERROR_INVALID_HANDLE;
    char buffer[kNameSize + 1];
    DWORD n = sizeof buffer;
    LONG r = RegEnumValueA(m_key, index, buffer, &n, nullptr, type, data, size);
    if (r == ERROR_SUCCESS) name.assign(buffer, n);
    return r;
}

bool CCMDProfile::Open(const std::string& keyPath) {
    m_keyPath = keyPath;
    if (m_key.Open(keyPath.c_str(), HKEY_LOCAL_MACHINE, KEY_READ)) return true;
    m_error = "Can't open registry profile of the modem";
    return false;
}

bool CCMDProfile::ReadCommandValue(CRegistry& key, const char* name, std::string& text) {
    return key.GetString(name, text);
}

HRESULT CCMDProfile::ReadCommandList(const char* subKey, std::vector<std::string>& list) {
    list.clear();
    CRegistry key;
    if (!key.Open(subKey ? subKey : "", m_key.GetKey() ? m_key.GetKey() : HKEY_LOCAL_MACHINE, KEY_READ) ||
        !m_key.IsOpen())
        return E_FAIL;
    for (int i = 1;; ++i) {
        std::string text;
        if (!ReadCommandValue(key, std::to_string(i).c_str(), text)) break;
        if (strcasecmp(text.c_str(), "none") == 0 || strcasecmp(text.c_str(), "noresponse") == 0) break;
        list.push_back(text);
    }
    return S_OK;
}

namespace {
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

// "AT<cr>"   -> "at\r";   "at#vts=<Digit><cr>" with "5A" -> "at#vts=5A\r";
// "<h10><h03>" with hex tags -> "\x10\x03", without -> "";  "a<x>b" -> "ab";  "a<b" -> "a".
void CCMDProfile::ExpandCommand(std::string& text, bool hexTags, const char* digits) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string out;
    std::string tag;
    bool inTag = false;
    for (char c : text) {
        if (c == '<') {
            inTag = true;
            tag.clear();
        } else if (inTag && c == '>') {
            inTag = false;
            if (tag == "cr") {
                out += '\r';
            } else if (tag == "lf") {
                out += '\n';
            } else if (tag == "digit") {
                if (digits && *digits) out += digits;
            } else if (hexTags && tag.size() == 3 && tag[0] == 'h' && HexDigit(tag[1]) >= 0 && HexDigit(tag[2]) >= 0) {
                out += static_cast<char>(HexDigit(tag[1]) * 16 + HexDigit(tag[2]));
            }
        } else if (inTag) {
            tag += c;
        } else {
            out += c;
        }
    }
    text = out;
}
