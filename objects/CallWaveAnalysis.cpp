// The settings of a call's signal analysis: the frequency analyser's window, its level thresholds, the
// shortest silence it reports and whether it reports its running spectrum. A recording reads them when
// it starts; a running recording keeps what it read.
#include "objects/Call.h"

namespace {
constexpr VARIANT_BOOL_T kTrue = -1;
}

HRESULT CCall::get_FFT_Window(LONG* window) {
    if (!window) return E_INVALIDARG;
    *window = static_cast<LONG>(m_fftWindow);
    return S_OK;
}
HRESULT CCall::set_FFT_Window(LONG window) {
    m_fftWindow = static_cast<DWORD>(window);
    return S_OK;
}
HRESULT CCall::get_AmplitudeThreshold(float* dB) {
    if (!dB) return E_INVALIDARG;
    *dB = m_amplitudeThreshold;
    return S_OK;
}
HRESULT CCall::set_AmplitudeThreshold(float dB) {
    m_amplitudeThreshold = dB;
    return S_OK;
}
HRESULT CCall::get_SilenceThreshold(float* dB) {
    if (!dB) return E_INVALIDARG;
    *dB = m_silenceThreshold;
    return S_OK;
}
HRESULT CCall::set_SilenceThreshold(float dB) {
    m_silenceThreshold = dB;
    return S_OK;
}
HRESULT CCall::get_minSilenceDuration(LONG* ms) {
    if (!ms) return E_INVALIDARG;
    *ms = static_cast<LONG>(m_minSilenceDuration);
    return S_OK;
}
HRESULT CCall::set_minSilenceDuration(LONG ms) {
    m_minSilenceDuration = static_cast<DWORD>(ms);
    return S_OK;
}
HRESULT CCall::get_ReportFrequencyData(VARIANT_BOOL_T* on) {
    if (!on) return E_INVALIDARG;
    *on = m_reportFrequencyData ? kTrue : 0;
    return S_OK;
}
HRESULT CCall::set_ReportFrequencyData(VARIANT_BOOL_T on) {
    m_reportFrequencyData = on != 0;
    return S_OK;
}
HRESULT CCall::get_FrequencySegmentLimit(LONG* ms) {
    if (!ms) return E_INVALIDARG;
    *ms = static_cast<LONG>(m_frequencySegmentLimit);
    return S_OK;
}
HRESULT CCall::set_FrequencySegmentLimit(LONG ms) {
    if (ms < 1) return E_INVALIDARG;
    m_frequencySegmentLimit = static_cast<DWORD>(ms);
    return S_OK;
}
