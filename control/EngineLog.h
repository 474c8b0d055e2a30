// The log as the control's children see it: the control writes every entry (file, OnDebug, OnError) and
// keeps ErrCode; a line, call, phone, modem line or the telephony connection only hands it entries.
// Any thread may write.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/win32/win32_types.h"

enum log_level_t : int32_t {
    LOG_TRACE = 0,
    LOG_DEBUG = 1,
    LOG_INFO = 2,
    LOG_WARN = 3,
    LOG_ERROR = 4,
};

class IEngineLog {
public:
    // The format may be null: then the message of the string table whose identifier is the code is the
    // format of the arguments.
    virtual LONG WriteLogV(log_level_t level, LONG code, const char* lineName, const char* format,
                           va_list args) = 0;
    LONG WriteLog(log_level_t level, LONG code, const char* lineName, const char* format, ...) {
        va_list args;
        va_start(args, format);
        LONG r = WriteLogV(level, code, lineName, format, args);
        va_end(args);
        return r;
    }
    LONG LogError(LONG code, const char* lineName, const char* format, ...) {
        va_list args;
        va_start(args, format);
        LONG r = WriteLogV(LOG_ERROR, code, lineName, format, args);
        va_end(args);
        return r;
    }

    // Texts of telephony line and phone error codes (they also keep the code in ErrCode).
    virtual const char* LineErrorText(LONG code, char* buffer, size_t size) = 0;
    virtual const char* PhoneErrorText(LONG code, char* buffer, size_t size) = 0;

    // Where the log goes and how far OnDebug reaches (the AT log sits beside the log file).
    virtual HRESULT get_LogFile(std::string& path) = 0;
    virtual HRESULT get_LogFileMaxSize(LONG* size) = 0;
    virtual HRESULT get_DebugLevel(log_level_t* level) = 0;

protected:
    ~IEngineLog() = default;
};
