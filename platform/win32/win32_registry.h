// The registry store of the platform layer: an in-process tree of keys and values under
// HKEY_LOCAL_MACHINE, with the Win32 registry calls over it.
//
// The tree is filled on first use from a text file a user can edit: the path named by the environment
// variable VESMOR_REGISTRY, or "vesmor_registry.txt" in the current directory when it is not set (a
// missing file leaves the tree empty). Platform services may add keys of their own at run time (the
// virtual telephony service registers its simulated modem); the file is read first, so what it says
// is kept when a service only fills in what is missing (RegCreateKeyExA reports REG_OPENED_EXISTING_KEY).
//
// The file's format (the one the registry editor exports):
//   [HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\Class\{...}\0000]
//   "AttachedTo"="COM5"                 a REG_SZ text (\\ and \" escaped)
//   "DCB"=hex:1c,00,00,00,...           REG_BINARY bytes
//   "Count"=dword:00000004              REG_DWORD
//   @="text"                            the key's default value
// Blank lines and lines starting with ';' or '#' are ignored. Key and value names compare without case.
//
// Handles: the predefined HKEY_LOCAL_MACHINE and the keys opened from it; a closed key handle is never
// valid again. Every call may be made from any thread (one lock guards the tree; no call holds it while
// calling out).
#pragma once

#include <string>

#include "platform/win32/win32_types.h"

#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)0x80000000u)
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)0x80000002u)
#define HKEY_USERS ((HKEY)(ULONG_PTR)0x80000003u)

typedef DWORD REGSAM;
typedef HKEY* PHKEY;

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u
#define KEY_READ 0x20019u
#define KEY_WRITE 0x20006u
#define KEY_ALL_ACCESS 0xF003Fu

#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_MULTI_SZ 7u

#define REG_OPTION_NON_VOLATILE 0u
#define REG_CREATED_NEW_KEY 1u
#define REG_OPENED_EXISTING_KEY 2u

#ifndef ERROR_NO_MORE_ITEMS
#define ERROR_NO_MORE_ITEMS 259L
#endif
#ifndef ERROR_BADKEY
#define ERROR_BADKEY 1010L
#endif

// Each answers ERROR_SUCCESS or a Win32 error code: ERROR_FILE_NOT_FOUND (no such key or value),
// ERROR_INVALID_HANDLE, ERROR_MORE_DATA (the buffer is too small: *dataSize gets the size needed),
// ERROR_ACCESS_DENIED (a key opened without the access the call needs), ERROR_NO_MORE_ITEMS.
LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM desired, PHKEY result);
LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options, REGSAM desired,
                     LPSECURITY_ATTRIBUTES attributes, PHKEY result, LPDWORD disposition);
// A text value's size counts its terminating zero; a text is always handed out terminated when it fits.
LONG RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD dataSize);
LONG RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD dataSize);
// Subkeys and values in the order they were made. nameSize: in the buffer's characters, out the name's
// length without its zero.
LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD reserved, LPSTR keyClass,
                   LPDWORD classSize, void* lastWriteTime);
LONG RegEnumValueA(HKEY key, DWORD index, LPSTR valueName, LPDWORD valueNameSize, LPDWORD reserved, LPDWORD type,
                   LPBYTE data, LPDWORD dataSize);
LONG RegCloseKey(HKEY key);

namespace vesmor_registry {
// The file the store was (or will be) filled from.
std::string StoreFilePath();
// Empties the tree and fills it from the text (the file's format). Answers the number of lines that
// could not be read. For tests and for a host that keeps its settings elsewhere.
int LoadFromText(const std::string& text);
}  // namespace vesmor_registry
