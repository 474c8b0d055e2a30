// Directory listing: FindFirstFileA / FindNextFileA / FindClose over the Linux file system.
//
// The pattern is a path in Windows spelling whose last component is the name pattern; its '\'
// map to '/' as everywhere in the file layer. "*" and "*.*" match every name; any other pattern
// matches case-insensitively with '*' (any run of characters) and '?' (one character), and a
// pattern without wildcards names one entry. "." and ".." come first, as Windows lists them (not
// at the root "/", which has none on Windows either); the other entries follow in the order the
// file system returns them.
//
// A symbolic link is reported as Windows reports one: FILE_ATTRIBUTE_REPARSE_POINT with the
// reparse tag IO_REPARSE_TAG_SYMLINK in dwReserved0, plus FILE_ATTRIBUTE_DIRECTORY when it points
// at a folder; its times and size are the link's own (size 0). A plain file is
// FILE_ATTRIBUTE_NORMAL, or FILE_ATTRIBUTE_READONLY when its owner may not write it. There are no
// short names: cAlternateFileName is empty. A name that does not fit cFileName is not listed.
//
// The entries are read when FindFirstFileA opens the folder; the handle holds no descriptor.
// Handles are never reused while the process runs; an unknown or closed handle fails with
// ERROR_INVALID_HANDLE.
#pragma once

#include "platform/win32/win32_file.h"
#include "platform/win32/win32_types.h"

#ifndef VESMOR_FILETIME_DEFINED
#define VESMOR_FILETIME_DEFINED
// 100-nanosecond intervals since 1 January 1601 (UTC).
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
typedef FILETIME* PFILETIME;
typedef FILETIME* LPFILETIME;
#endif

#ifndef FILE_ATTRIBUTE_REPARSE_POINT
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400
#endif
#ifndef IO_REPARSE_TAG_SYMLINK
#define IO_REPARSE_TAG_SYMLINK 0xA000000Cu
#endif

struct WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    CHAR cFileName[MAX_PATH];
    CHAR cAlternateFileName[14];
};
typedef WIN32_FIND_DATAA* PWIN32_FIND_DATAA;
typedef WIN32_FIND_DATAA* LPWIN32_FIND_DATAA;

// INVALID_HANDLE_VALUE on failure, with the last error: ERROR_PATH_NOT_FOUND (no such folder),
// ERROR_FILE_NOT_FOUND (the folder has no matching entry), ERROR_ACCESS_DENIED (it cannot be
// listed), ERROR_INVALID_PARAMETER (null arguments or an empty pattern). A folder part that names
// a file counts as a missing folder.
HANDLE FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData);
// FALSE with ERROR_NO_MORE_FILES after the last entry.
BOOL FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData);
BOOL FindClose(HANDLE hFindFile);
