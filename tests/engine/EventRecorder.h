// Records the events a control fires, for the tests.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "control/EventProxy.h"
#include "platform/win32/win32_text.h"

struct RecordedEvent {
    int32_t number;
    void* object;
    uint64_t a;
    int64_t b;
    std::string text;  // the event's text, when it carries one
};

class EventRecorder {
public:
    static EventRecorder& Instance() {
        static EventRecorder recorder;
        return recorder;
    }
    static void Callback(int32_t number, void* object, uint64_t a, int64_t b) {
        Instance().Add(number, object, a, b);
    }

    void Clear() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_events.clear();
    }
    std::vector<RecordedEvent> Events() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_events;
    }
    std::vector<RecordedEvent> Of(int32_t number) {
        std::vector<RecordedEvent> out;
        for (const RecordedEvent& e : Events())
            if (e.number == number) out.push_back(e);
        return out;
    }

private:
    static std::string Text(const void* p) {
        if (!p) return "";
        auto* w = static_cast<const char16_t*>(p);
        size_t n = 0;
        while (w[n]) ++n;
        return Utf16ToUtf8(std::u16string_view(w, n));
    }
    void Add(int32_t number, void* object, uint64_t a, int64_t b) {
        RecordedEvent e{number, object, a, b, ""};
        if (number == EVT_OnDebug) e.text = Text(reinterpret_cast<const void*>(a));
        if (number == EVT_OnError || number == EVT_OnInfo) e.text = Text(reinterpret_cast<const void*>(b));
        std::lock_guard<std::mutex> guard(m_lock);
        m_events.push_back(e);
    }

    std::mutex m_lock;
    std::vector<RecordedEvent> m_events;
};
