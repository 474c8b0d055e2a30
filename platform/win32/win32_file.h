// The file layer: Windows path spelling, the CRT's fopen_s with text mode, and the file calls of
// the Win32 API that the engine makes. Every call here maps its paths with MapPath.
#pragma once

#include <cstdio>
#include <string>

#include "platform/win32/win32_types.h"

typedef int errno_t;

// Windows spelling to a Linux path: every '\' becomes '/'; a leading drive prefix ("C:") is
// dropped, so "C:\x" maps to "/x" and "C:x" to "x"; ".\x" stays relative ("./x"). Device names
// such as "\\.\COM3" are not resolved here (they come out as "//./COM3"). Null gives "".
std::string MapPath(const char* path);

// The CRT call. The mode is the CRT's: "r", "w", "a", optionally "+", and 'b' (binary) or 't'
// (text, the default); other CRT mode letters are accepted and ignored.
// A text-mode stream writes every "\n" as "\r\n" and reads "\r\n" as "\n" (a lone '\r' is kept).
// Text-mode streams are unbuffered at the stdio level, so ftell/fseek always report and take real
// byte positions in the file (after appends: the file's size).
// Returns 0 and the stream, or the errno value (EINVAL for bad arguments) with *pFile null.
errno_t fopen_s(FILE** pFile, const char* filename, const char* mode);

// The errno value mapped to the nearest Win32 error code (ENOENT -> ERROR_FILE_NOT_FOUND, ...).
DWORD Win32ErrorFromErrno(int err);

#define MOVEFILE_REPLACE_EXISTING 0x00000001
#define MOVEFILE_COPY_ALLOWED 0x00000002
#define MOVEFILE_WRITE_THROUGH 0x00000008

#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_NORMAL 0x00000080

#ifndef ERROR_NOT_SAME_DEVICE
#define ERROR_NOT_SAME_DEVICE 17L
#endif
#ifndef ERROR_SHARING_VIOLATION
#define ERROR_SHARING_VIOLATION 32L
#endif
#ifndef ERROR_FILE_EXISTS
#define ERROR_FILE_EXISTS 80L
#endif
#ifndef ERROR_DISK_FULL
#define ERROR_DISK_FULL 112L
#endif
#ifndef ERROR_INVALID_NAME
#define ERROR_INVALID_NAME 123L
#endif
#ifndef ERROR_DIR_NOT_EMPTY
#define ERROR_DIR_NOT_EMPTY 145L
#endif
#ifndef ERROR_FILENAME_EXCED_RANGE
#define ERROR_FILENAME_EXCED_RANGE 206L
#endif
#ifndef ERROR_DIRECTORY
#define ERROR_DIRECTORY 267L
#endif

// Each returns TRUE/FALSE (or the documented value) and sets the last error on failure.
// Without MOVEFILE_REPLACE_EXISTING an existing target fails with ERROR_ALREADY_EXISTS. With
// MOVEFILE_COPY_ALLOWED a move across file systems copies and deletes.
BOOL MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags);
BOOL MoveFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName);  // MoveFileExA(.., 0)
BOOL CopyFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists);
BOOL DeleteFileA(LPCSTR lpFileName);  // a directory fails with ERROR_ACCESS_DENIED
// FILE_ATTRIBUTE_DIRECTORY for directories; FILE_ATTRIBUTE_NORMAL for a file with a write
// permission bit, FILE_ATTRIBUTE_READONLY for one without; INVALID_FILE_ATTRIBUTES when it does not exist.
DWORD GetFileAttributesA(LPCSTR lpFileName);
BOOL CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
BOOL RemoveDirectoryA(LPCSTR lpPathName);
// The current directory as a Linux path. Returns its length without the NUL, or, when the buffer
// is too small (or null), the size needed including the NUL; 0 on failure.
DWORD GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer);
BOOL SetCurrentDirectoryA(LPCSTR lpPathName);
