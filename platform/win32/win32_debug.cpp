#include "platform/win32/win32_debug.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Listener {
    uint64_t id = 0;
    DebugListener function = nullptr;
    void* context = nullptr;
    std::atomic<int> users{0};  // threads inside the listener now
};

struct Listeners {
    std::mutex lock;
    std::vector<std::shared_ptr<Listener>> items;
    uint64_t next = 0;
};

Listeners& TheListeners() {
    static Listeners* listeners = new Listeners();  // outlives every static holder
    return *listeners;
}

std::atomic<DebugOutputSink> g_debugSink{nullptr};

// The listeners this thread is inside, innermost first (a removal does not wait for its own thread):
// a chain of records on the thread's stack, so that the thread-local is a plain pointer (one with a
// destructor would keep the module loaded while the thread lives).
struct Inside {
    const Listener* listener;
    const Inside* outer;
};
thread_local const Inside* t_inside = nullptr;

void Deliver(const char* text) {
    std::vector<std::shared_ptr<Listener>> now;
    {
        Listeners& all = TheListeners();
        std::lock_guard<std::mutex> guard(all.lock);
        now = all.items;
        for (const auto& l : now) ++l->users;  // under the lock: a removed listener gets no new user
    }
    for (const auto& l : now) {
        const Inside inside{l.get(), t_inside};
        t_inside = &inside;
        l->function(l->context, text);
        t_inside = inside.outer;
        --l->users;
    }
    if (DebugOutputSink sink = g_debugSink.load()) sink(text);
    // A control that took the text shows it on standard error as an entry of its log; a text that no
    // control took goes there as it is.
    if (now.empty() && DebugOutputToStderr()) std::fputs(text, stderr);
}

}  // namespace

bool DebugOutputToStderr() {
    static const bool on = [] {
        const char* value = std::getenv("VESMOR_DEBUG_STDERR");
        return value && *value && std::strcmp(value, "0") != 0;
    }();
    return on;
}

uint64_t AddDebugListener(DebugListener listener, void* context) {
    if (!listener) return 0;
    auto l = std::make_shared<Listener>();
    l->function = listener;
    l->context = context;
    Listeners& all = TheListeners();
    std::lock_guard<std::mutex> guard(all.lock);
    l->id = ++all.next;
    all.items.push_back(l);
    return l->id;
}

void RemoveDebugListener(uint64_t id) {
    std::shared_ptr<Listener> removed;
    {
        Listeners& all = TheListeners();
        std::lock_guard<std::mutex> guard(all.lock);
        for (auto it = all.items.begin(); it != all.items.end(); ++it) {
            if ((*it)->id != id) continue;
            removed = *it;
            all.items.erase(it);
            break;
        }
    }
    if (!removed) return;
    int own = 0;
    for (const Inside* i = t_inside; i; i = i->outer) own += i->listener == removed.get() ? 1 : 0;
    while (removed->users.load() > own) std::this_thread::yield();
}

void SetDebugOutputSink(DebugOutputSink sink) { g_debugSink.store(sink); }

void OutputDebugStringA(LPCSTR text) {
    if (text) Deliver(text);
}

int MessageBoxA(HWND, LPCSTR text, LPCSTR caption, UINT type) {
    std::string line = "[message box] ";
    line += caption ? caption : "Error";
    line += ": ";
    line += text ? text : "";
    line += "\n";
    Deliver(line.c_str());
    switch (type & 0x0Fu) {
    case MB_YESNO:
        return IDYES;
    default:
        return IDOK;
    }
}
