// The recording stream's further detectors. The MF, ZVEI and SIT tone detectors each own a private
// tone monitor in group mode and take its result for every analysis window through CEventBase; each
// listens only to the tone record with its own private id. No tone record is ever given to these
// private monitors, so a registered detector (only the MF detector is ever registered, for
// "MONITOR:MF") forwards its blocks and decides nothing. CDecSAME and CDecFSKData are built on the
// correlation demodulator CDecAFSK, whose reference tables nothing sets; they are bound to the pump
// and never registered.
//
// MF decision, per window of record 0x8F909090 (frequencies 0-5 = 700, 900, 1100, 1300, 1500, 1700 Hz):
//   best and second strongest averages, both >= -26 dB (kMFMinLevel), the others' mean at most twice
//   either (dB); the pair (lower, higher) gives the digit; a digit seen repeatedly is reported once.
#pragma once

#include <memory>

#include "media/MonitorTones.h"

namespace Vesmor {
namespace Orvanel {

class CEventBase {
public:
    virtual void OnToneWindow(MonitorTone* tone, bool quiet) = 0;
    virtual ~CEventBase() = default;
    virtual void OnResult(INT value, INT position, INT reserved) { (void)value, (void)position, (void)reserved; }
};

// The shared design of the three tone detectors.
class CToneDetectorBase : public CEventBase, public CSampleEvent {
public:
    explicit CToneDetectorBase(DWORD privateId);
    void SetSample(CSample* sample) override {
        m_sample = sample;
        m_monitor.SetSample(sample);
    }
    void OnSamples(const FLOAT* block, INT count, double activity, double energy) override {
        m_monitor.OnSamples(block, count, activity, energy);
    }
    CMonitorTones& GetMonitor() { return m_monitor; }
    DWORD GetPrivateId() const { return m_privateId; }

protected:
    CMonitorTones m_monitor;
    DWORD m_privateId;
    INT m_current = 0;  // current digit or index, 0 = none
    INT m_state = 0;
    INT m_minCount = 2;  // repeats before a result
};

class CMFDetector : public CToneDetectorBase {
public:
    static constexpr DWORD kPrivateId = 0x8F909090;
    CMFDetector() : CToneDetectorBase(kPrivateId) {}
    void OnToneWindow(MonitorTone* tone, bool quiet) override;
};

class CZVEIDetector : public CToneDetectorBase {
public:
    static constexpr DWORD kPrivateId = 0x8F909091;
    CZVEIDetector() : CToneDetectorBase(kPrivateId) {}
    void OnToneWindow(MonitorTone* tone, bool quiet) override { (void)tone, (void)quiet; }
};

class CSITDetector : public CToneDetectorBase {
public:
    static constexpr DWORD kPrivateId = 0x8F9090A0;
    CSITDetector() : CToneDetectorBase(kPrivateId) {}
    void OnToneWindow(MonitorTone* tone, bool quiet) override { (void)tone, (void)quiet; }
};

// The correlation demodulator: no reference tables are ever set, so it never locks.
class CDecAFSK {
public:
    virtual ~CDecAFSK() = default;
    virtual void OnBit(INT bit, INT position) { (void)bit, (void)position; }

protected:
    INT m_position = 0;
    BYTE m_stop = 0;
    INT m_toneState = -1;
    std::unique_ptr<FLOAT[]> m_ring, m_ref[4];
    INT m_ringIndex = -1;
    INT m_ringLength = 0;
    FLOAT m_samplesPerBit = 0.0f;
    INT m_runCount = 0;
};

class CDecSAME : public CDecAFSK, public CSampleEvent {
public:
    void OnSamples(const FLOAT*, INT, double, double) override {}

private:
    ULONGLONG m_preamble = 0;
    bool m_synchronised = false;
    BYTE m_assembler = 0;
    INT m_charCount = 0;
    char m_text[200] = {};
    char m_firstHeader[200] = {};
    INT m_headerCount = 0;
};

class CDecFSKData : public CDecAFSK, public CSampleEvent {
public:
    void OnSamples(const FLOAT*, INT, double, double) override {}

private:
    DWORD m_frame = 0;
    INT m_frameBits = 0;
};

}  // namespace Orvanel
}  // namespace Vesmor
