#include "media/AudioCodec.h"

#include <algorithm>
#include <cstring>

namespace {
const WAVEFORMATEX kModemPcm = {WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
// The least source block the ACM stage is prepared for.
constexpr DWORD kPrepareBytes = 4096;
}

CAudioCodec::CAudioCodec(DWORD transformId) {
    if (GetXformInfo(transformId, &m_record, &m_play) == 0) {
        m_recordState.assign(m_record.dwObjectSize, 0);
        m_playState.assign(m_play.dwObjectSize, 0);
        m_record.Init(m_recordState.data(), 0);
        m_play.Init(m_playState.data(), 0);
        m_xformResult = 0;
    }
}

CAudioCodec::~CAudioCodec() = default;

LONG CAudioCodec::SetFormat(int direction, const WAVEFORMATEX* format) {
    m_direction = direction;
    if (!format) return MMSYSERR_INVALPARAM;
    if (std::memcmp(format, &kModemPcm, 16) == 0 && (format->cbSize == 0)) {
        m_passThrough = true;
        return 0;
    }
    m_passThrough = false;
    std::vector<BYTE> call(18 + format->cbSize), pcm(sizeof kModemPcm);
    std::memcpy(call.data(), format, call.size());
    std::memcpy(pcm.data(), &kModemPcm, sizeof kModemPcm);
    m_acmSource = direction == CODEC_PLAY ? call : pcm;
    m_acmDestination = direction == CODEC_PLAY ? pcm : call;
    m_acm.SetSource(reinterpret_cast<const WAVEFORMATEX*>(m_acmSource.data()));
    return static_cast<LONG>(m_acm.Open(reinterpret_cast<const WAVEFORMATEX*>(m_acmDestination.data())));
}

DWORD CAudioCodec::GetSizes(int direction, DWORD bytes, DWORD* first) {
    const XFORM_INFO& x = direction == CODEC_PLAY ? m_play : m_record;
    DWORD a = 0, b = 0;
    if (x.GetBufferSizes) x.GetBufferSizes(direction == CODEC_PLAY ? m_playState.data() : m_recordState.data(), bytes, &a, &b);
    if (first) *first = a;
    return b >= 1 ? b : a;
}

HRESULT CAudioCodec::Transform(int direction, const BYTE* data, DWORD bytes, std::vector<BYTE>& out, DWORD extra) {
    const XFORM_INFO& x = direction == CODEC_PLAY ? m_play : m_record;
    void* state = direction == CODEC_PLAY ? m_playState.data() : m_recordState.data();
    if (!x.TransformA) return E_FAIL;
    DWORD a = 0, b = 0;
    x.GetBufferSizes(state, bytes, &a, &b);
    out.resize(a);
    const DWORD n = x.TransformA(state, data, bytes, out.data(), extra);
    out.resize(n);
    return S_OK;
}

void CAudioCodec::TakeAcmOutput(std::vector<BYTE>& out) {
    BYTE* data = nullptr;
    DWORD bytes = 0;
    while (m_acm.GetOutput(&data, &bytes) == 0) out.insert(out.end(), data, data + bytes);
}

HRESULT CAudioCodec::Acm(const BYTE* data, DWORD bytes, std::vector<BYTE>& out) {
    out.clear();
    if (!m_acm.IsOpen()) return E_FAIL;
    // Prepared once, for the first block; a larger one goes in pieces.
    if (!m_acm.IsPrepared() && m_acm.Prepare(std::max(bytes, kPrepareBytes), 0) <= 0) return E_FAIL;
    while (bytes > 0) {
        const DWORD piece = std::min(bytes, std::max<DWORD>(m_acm.Accepts(), 1));
        if (m_acm.Convert(data, piece) != MMSYSERR_NOERROR) return E_FAIL;
        data += piece;
        bytes -= piece;
        TakeAcmOutput(out);
    }
    return S_OK;
}

HRESULT CAudioCodec::AcmEnd(std::vector<BYTE>& out) {
    out.clear();
    if (!m_acm.IsPrepared()) return S_OK;  // never given anything: it holds nothing
    if (m_acm.Flush() != MMSYSERR_NOERROR) return E_FAIL;
    TakeAcmOutput(out);
    return S_OK;
}

void CAudioCodec::EscapeDLE(const BYTE* data, DWORD bytes, std::vector<BYTE>& out) {
    out.clear();
    out.reserve(static_cast<size_t>(bytes) * 2);
    for (DWORD i = 0; i < bytes; ++i) {
        out.push_back(data[i]);
        if (data[i] == 0x10) out.push_back(0x10);
    }
}

HRESULT CAudioCodec::Output(const BYTE* data, DWORD bytes) {
    if (!bytes) return S_OK;
    m_produced += bytes;
    if (m_sink) m_sink->OnConverted(data, bytes, m_produced);
    return S_OK;
}

HRESULT CAudioCodec::Process(const BYTE* data, DWORD bytes) {
    if (m_xformResult != 0) return E_FAIL;
    std::vector<BYTE> pcm, converted;
    if (m_direction == CODEC_RECORD) {
        if (FAILED(Transform(CODEC_RECORD, data, bytes, pcm))) return E_FAIL;
        if (m_passThrough) return Output(pcm.data(), static_cast<DWORD>(pcm.size()));
        if (FAILED(Acm(pcm.data(), static_cast<DWORD>(pcm.size()), converted))) return E_FAIL;
        return Output(converted.data(), static_cast<DWORD>(converted.size()));
    }
    if (m_passThrough) return Play(data, bytes, 0);
    if (FAILED(Acm(data, bytes, pcm))) return E_FAIL;
    return Play(pcm.data(), static_cast<DWORD>(pcm.size()), 0);
}

HRESULT CAudioCodec::Play(const BYTE* pcm, DWORD bytes, DWORD extra) {
    std::vector<BYTE> coded, escaped;
    if (FAILED(Transform(CODEC_PLAY, pcm, bytes, coded, extra)) || coded.empty()) return S_OK;
    EscapeDLE(coded.data(), static_cast<DWORD>(coded.size()), escaped);
    return Output(escaped.data(), static_cast<DWORD>(escaped.size()));
}

HRESULT CAudioCodec::Flush() {
    if (m_xformResult != 0) return E_FAIL;
    std::vector<BYTE> pcm, converted;
    if (m_direction == CODEC_RECORD) {
        // What a record transform still holds is less than a sample; the ACM stage may hold a partial
        // block and the resampler's tail.
        if (FAILED(Transform(CODEC_RECORD, nullptr, 0, pcm, kXformEnd))) return E_FAIL;
        if (m_passThrough) return Output(pcm.data(), static_cast<DWORD>(pcm.size()));
        if (!pcm.empty() && FAILED(Acm(pcm.data(), static_cast<DWORD>(pcm.size()), converted))) return E_FAIL;
        if (FAILED(Output(converted.data(), static_cast<DWORD>(converted.size())))) return E_FAIL;
        if (FAILED(AcmEnd(converted))) return E_FAIL;
        return Output(converted.data(), static_cast<DWORD>(converted.size()));
    }
    if (!m_passThrough && FAILED(AcmEnd(pcm))) return E_FAIL;
    return Play(pcm.data(), static_cast<DWORD>(pcm.size()), kXformEnd);
}
