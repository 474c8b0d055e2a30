// The control's properties as the engine reads them: a read-only view that a line, call or phone is
// handed at Init. The host sets them on the control; the getters may be called from any thread and
// answer the value at that moment.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win32/win32_types.h"

typedef int16_t VARIANT_BOOL_T;  // 16-bit boolean of the object surface: 0 false, anything else true

class IEngineSettings {
public:
    // Call and media behaviour.
    virtual HRESULT get_CrossThreadEvents(VARIANT_BOOL_T* value) = 0;
    virtual HRESULT get_FullDuplexVoice(VARIANT_BOOL_T* value) = 0;
    virtual HRESULT get_AutoDropOnDisconnect(VARIANT_BOOL_T* value) = 0;
    virtual HRESULT get_BaudotRate(LONG* value) = 0;
    virtual HRESULT get_GenerateAmplitude(double* value) = 0;
    virtual HRESULT get_RecordTimeOut(LONG* value) = 0;
    virtual HRESULT get_RTWaveConvert(VARIANT_BOOL_T* value) = 0;
    virtual HRESULT get_RecordRemoveDTMFs(VARIANT_BOOL_T* value) = 0;
    virtual HRESULT get_RecordBufferLength(LONG* value) = 0;
    virtual LONG GetPlayBufferLength() const = 0;
    virtual std::string GetRecordFormatID() = 0;

    // Wave devices: the classes the call asks TAPI for, and a device by name (-1 the mapper, -2 let TAPI
    // name the call's device, or a device number).
    virtual HRESULT get_WavePlayDeviceClass(std::string& value) = 0;
    virtual HRESULT get_WaveRecordDeviceClass(std::string& value) = 0;
    virtual LONG GetWaveDeviceID(const char* name, DWORD number, bool record) = 0;

    // Speech.
    virtual const std::string& GetTTSEngineText() const = 0;
    virtual const std::string& GetSREngineText() const = 0;
    virtual bool UsesSAPI5ForTTS() const = 0;
    virtual bool UsesSAPI5ForSR() const = 0;
    virtual bool UsesNativeAudioObject() const = 0;
    virtual LONG GetTTSSpeed() const = 0;
    virtual LONG GetTTSVolume() const = 0;

protected:
    ~IEngineSettings() = default;
};
