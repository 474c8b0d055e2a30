// A host that loads the component as a plugin: after its last dlclose the module is gone from the
// process and no thread of it is left, round after round, in both delivery modes. The plugin runs on a
// thread of the host that lives on past the dlclose (so a thread that used the module and ends later
// must not run any of the module's code).
//
// Under AddressSanitizer what the threads that call into the module allocate while they do, and what the
// module's own threads allocate, is not counted as a leak: the module's process-wide records that are
// never freed by design (they outlive every static holder) are unreachable once it is unmapped. This
// program starts no thread of its own but the one that runs the plugin.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define VESMOR_LSAN_DISABLE() __lsan_disable()
#define VESMOR_LSAN_ENABLE() __lsan_enable()
extern "C" const char* __lsan_default_suppressions() { return "leak:start_thread\n"; }
#else
#define VESMOR_LSAN_DISABLE()
#define VESMOR_LSAN_ENABLE()
#endif

namespace {

int ThreadCount() {
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks))
            if (entry->d_name[0] != '.') ++count;
        closedir(tasks);
    }
    return count;
}

// The count once the threads that have ended are gone from it: a joined thread's entry can stay listed
// for a moment after the join returns (the kernel clears the joiner's wait before it reaps the thread),
// the more so on a loaded machine. A thread that is still running stays counted, and the count differs.
int SettledThreadCount(int expected) {
    int count = ThreadCount();
    for (int i = 0; i < 5000 && count != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        count = ThreadCount();
    }
    return count;
}

bool ModuleLoaded() {
    bool found = false;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            if (info->dlpi_name && std::strstr(info->dlpi_name, "Vesmor.net.x64")) *static_cast<bool*>(data) = true;
            return 0;
        },
        &found);
    return found;
}

class UnloadTest : public ::testing::TestWithParam<bool> {};

TEST_P(UnloadTest, TheModuleGoesWithItsLastDlcloseAndLeavesNoThread) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vesmor-unload-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const std::string folder = pattern;
    ASSERT_FALSE(ModuleLoaded());
    // A thread started and joined first, so that a sanitizer's own helper thread (started with the
    // process's second thread) is counted before the rounds.
    std::thread([] {}).join();
    int threadsBefore = ThreadCount();
    for (int i = 0; i < 50; ++i) {  // that thread may still be listed for a moment
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        threadsBefore = std::min(threadsBefore, ThreadCount());
    }
    for (int round = 0; round < 20; ++round) {
        VESMOR_LSAN_DISABLE();
        void* plugin = dlopen(VESMOR_UNLOAD_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        VESMOR_LSAN_ENABLE();
        ASSERT_NE(plugin, nullptr) << dlerror();
        ASSERT_TRUE(ModuleLoaded());
        auto run = reinterpret_cast<int (*)(const char*, int)>(dlsym(plugin, "VesmorPluginRun"));
        ASSERT_NE(run, nullptr);
        int result = -1;
        std::promise<void> ran, unloaded;
        std::thread host([&] {
            VESMOR_LSAN_DISABLE();
            result = run(folder.c_str(), GetParam() ? 1 : 0);
            VESMOR_LSAN_ENABLE();
            ran.set_value();
            unloaded.get_future().wait();
        });
        ran.get_future().wait();
        EXPECT_EQ(result, 0) << "round " << round;
        VESMOR_LSAN_DISABLE();
        const int closed = dlclose(plugin);
        VESMOR_LSAN_ENABLE();
        ASSERT_EQ(closed, 0);
        const bool loaded = ModuleLoaded();
        const int threads = SettledThreadCount(threadsBefore + 1);
        unloaded.set_value();
        host.join();
        ASSERT_FALSE(loaded) << "round " << round;
        EXPECT_EQ(threads, threadsBefore + 1) << "round " << round;  // the host's own thread
        EXPECT_EQ(SettledThreadCount(threadsBefore), threadsBefore) << "round " << round;
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

INSTANTIATE_TEST_SUITE_P(DeliveryModes, UnloadTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("CrossThread") : std::string("HiddenWindow");
                         });

}  // namespace
