// The voice modem's registry profile: the modem's driver key (port name, serial settings, voice
// command lists, the name of its response table) read through a small key wrapper, with the built-in
// defaults and the expansion of the command templates ("<cr>", "<lf>", "<Digit>", "<hXX>").
#pragma once

#include <string>
#include <vector>

#include "platform/win32/win32_registry.h"

class CRegistry {
public:
    static constexpr DWORD kTextSize = 260;
    static constexpr DWORD kNameSize = 200;

    CRegistry() = default;
    CRegistry(const CRegistry&) = delete;
    CRegistry& operator=(const CRegistry&) = delete;
    virtual ~CRegistry() { Close(); }
    // Create or open with access 0x2001F.
    virtual bool Create(const char* subKey, HKEY parent);
    // Closes any key held first.
    virtual bool Open(const char* subKey, HKEY parent, REGSAM access);
    void Close();

    bool QueryBinary(const char* name, BYTE* buffer, DWORD* size);
    bool QueryString(const char* name, char* buffer, DWORD size);
    // A REG_SZ text of up to 260 bytes; false (text unchanged) when missing or of another type.
    bool GetString(const char* name, std::string& text);
    // ERROR_SUCCESS or the registry's code; name up to 200 characters.
    LONG EnumValue(DWORD index, std::string& name, DWORD* type, BYTE* data, DWORD* size);
    HKEY GetKey() const { return m_key; }
    bool IsOpen() const { return m_key != nullptr; }

private:
    HKEY m_key = nullptr;
    HKEY m_parent = nullptr;
    LONG m_status = 0;
};

class CCMDProfile {
public:
    CCMDProfile() = default;
    virtual ~CCMDProfile() = default;

    // Opens HKEY_LOCAL_MACHINE\<path> for reading; false with "Can't open registry profile of the modem".
    bool Open(const std::string& keyPath);
    // Values "1", "2", ... of the subkey (or of the modem key itself for an empty name) until one is
    // missing, "none" or "noresponse". E_FAIL and an empty list when the subkey does not open.
    HRESULT ReadCommandList(const char* subKey, std::vector<std::string>& list);
    bool ReadCommandValue(CRegistry& key, const char* name, std::string& text);
    // Template expansion: lower case, then the tags; a digit text for "<digit>" (null: none).
    static void ExpandCommand(std::string& text, bool hexTags, const char* digits);

    CRegistry& Key() { return m_key; }
    const std::string& GetKeyPath() const { return m_keyPath; }
    const std::string& GetErrorText() const { return m_error; }

private:
    std::string m_keyPath;
    CRegistry m_key;
    std::string m_error;
};
