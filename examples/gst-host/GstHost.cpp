// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// gst-host: a GStreamer pipeline hosted as Dormivo's media-player plug-in.
//
// The player is a real pipeline (a test tone through audioconvert into a synchronised fake
// sink, or the file given as the first argument through playbin with a fake audio sink). The
// host owns the plug-in window and registers with InitDormivo; the library's change-state
// callback drives the pipeline: PAUSE_STATE pauses it if it plays, and UNTOGGLE_STATE resumes
// it only if that pause was the library's (a pipeline the user paused stays paused).
//
// It then plays the device through two sleep cycles, each broadcast through the platform's
// power manager: one while the pipeline plays, one after the user paused it. After each step
// it prints the pipeline's state, and it exits 0 when every state is the one expected.
// glib and GStreamer are included before the SDK on purpose: the two live side by side.
#include <gst/gst.h>

#include <dormivo/Dormivo.h>
#include <dormivo/Kernel.h>
#include <dormivo/Power.h>
#include <dormivo/PowerProtocol.h>
#include <dormivo/Tellix.h>
#include <dormivo/Window.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace {

constexpr DWORD kStepMilliseconds = 5000;

class Player {
  public:
    bool Open(const char* file) {
        GError* error = nullptr;
        if (file != nullptr) {
            pipeline_ = gst_element_factory_make("playbin", "player");
            gchar* uri = pipeline_ != nullptr ? gst_filename_to_uri(file, &error) : nullptr;
            GstElement* sink = gst_element_factory_make("fakesink", "audio-sink");
            if (uri == nullptr || sink == nullptr) return Fail("playbin", error);
            g_object_set(sink, "sync", TRUE, nullptr);
            g_object_set(pipeline_, "uri", uri, "audio-sink", sink, nullptr);
            g_free(uri);
        } else {
            pipeline_ = gst_parse_launch("audiotestsrc is-live=true ! audioconvert ! fakesink sync=true", &error);
            if (pipeline_ == nullptr) return Fail("the test pipeline", error);
        }
        return true;
    }
    ~Player() {
        if (pipeline_ != nullptr) {
            gst_element_set_state(pipeline_, GST_STATE_NULL);
            gst_object_unref(pipeline_);
        }
    }

    // The user's own play and pause.
    bool Play() { return Set(GST_STATE_PLAYING); }
    bool Pause() { return Set(GST_STATE_PAUSED); }

    // The library's callback, on its monitor thread.
    void OnChangeState(DWORD state) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (state == PAUSE_STATE) {
            if (Current() == GST_STATE_PLAYING && Set(GST_STATE_PAUSED)) pausedByLibrary_ = true;
        } else if (state == UNTOGGLE_STATE) {
            if (pausedByLibrary_) Set(GST_STATE_PLAYING);
            pausedByLibrary_ = false;
        }
        std::printf("callback %u\n", state);
        std::fflush(stdout);
        ++callbacks_;
    }

    // How many callbacks have run (each after its pipeline change).
    unsigned Callbacks() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return callbacks_;
    }

    // The state the pipeline has settled in.
    GstState Current() const {
        GstState state = GST_STATE_VOID_PENDING;
        gst_element_get_state(pipeline_, &state, nullptr, 5 * GST_SECOND);
        return state;
    }

    // A pipeline error, if any came up.
    std::string Error() const {
        GstBus* bus = gst_element_get_bus(pipeline_);
        GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
        std::string text;
        if (message != nullptr) {
            GError* error = nullptr;
            gst_message_parse_error(message, &error, nullptr);
            text = error != nullptr ? error->message : "error";
            g_clear_error(&error);
            gst_message_unref(message);
        }
        gst_object_unref(bus);
        return text;
    }

  private:
    bool Set(GstState state) {
        if (gst_element_set_state(pipeline_, state) == GST_STATE_CHANGE_FAILURE) return false;
        return Current() == state;
    }
    static bool Fail(const char* what, GError* error) {
        std::printf("FAIL %s: %s\n", what, error != nullptr ? error->message : "missing element");
        g_clear_error(&error);
        return false;
    }

    GstElement* pipeline_ = nullptr;
    mutable std::mutex mutex_;
    bool pausedByLibrary_ = false;
    unsigned callbacks_ = 0;
};

Player* g_player = nullptr;

void OnChangeState(void* /*pContext*/, DWORD dwChangeState) { g_player->OnChangeState(dwChangeState); }

// Broadcasts one transition and pumps the plug-in window until it has the message for it.
bool Step(HWND window, DWORD flags) {
    DWORD queues = 0;
    for (DWORD waited = 0; (queues = BroadcastPowerTransition(flags)) == 0 && waited < kStepMilliseconds;
         waited += 10) {
        Sleep(10);  // the monitor thread registers its queue as it starts
    }
    const DWORD start = GetTickCount();
    while (queues != 0 && GetTickCount() - start < kStepMilliseconds) {
        if (MsgWaitForMessage(50) != WAIT_OBJECT_0) continue;
        MSG msg{};
        while (PeekMessageW(&msg, window, 0, 0, PM_REMOVE)) {
            if (msg.message == DORMIVO_POWER_MESSAGE && msg.wParam == flags) return true;
        }
    }
    std::printf("FAIL the window did not receive 0x%08X\n", flags);
    return false;
}

const char* Name(GstState state) { return gst_element_state_get_name(state); }

// One sleep cycle; after each step the pipeline must be in the state given.
bool Cycle(HWND window, const char* name, GstState idle, GstState unattended, GstState resumed) {
    const struct {
        const char* Step;
        DWORD Flags;
        GstState Expected;
    } steps[] = {{"idle", POWER_STATE_IDLE, idle},
                 {"unattended", POWER_STATE_UNATTENDED, unattended},
                 {"resume", POWER_STATE_RESUME, resumed}};
    bool ok = true;
    for (const auto& step : steps) {
        const unsigned before = g_player->Callbacks();
        if (!Step(window, step.Flags)) return false;
        // Each step brings one callback, on the library's monitor thread.
        for (DWORD waited = 0; g_player->Callbacks() == before && waited < kStepMilliseconds; waited += 10) Sleep(10);
        if (g_player->Callbacks() == before) {
            std::printf("FAIL %s: no callback after %s\n", name, step.Step);
            return false;
        }
        const GstState state = g_player->Current();
        std::printf("%s: after %s the pipeline is %s\n", name, step.Step, Name(state));
        if (state != step.Expected) {
            std::printf("FAIL %s: expected %s\n", name, Name(step.Expected));
            ok = false;
        }
    }
    std::fflush(stdout);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    gst_init(&argc, &argv);
    Player player;
    g_player = &player;
    if (!player.Open(argc > 1 ? argv[1] : nullptr) || !player.Play()) {
        std::printf("FAIL the pipeline does not play: %s\n", player.Error().c_str());
        return 1;
    }
    HWND window = CreateTopLevelWindowW(DORMIVO_PLUGIN_WINDOW_CLASS, u"gst-host");
    if (window == nullptr) {
        std::printf("FAIL no plug-in window (error %u)\n", GetLastError());
        return 1;
    }
    int word = 1;  // the record's fourth word: never read, must not be null
    PowerStateStruct record{&word, 0, &OnChangeState, &word};
    if (InitDormivo(&record) != window) {
        std::printf("FAIL InitDormivo did not return the plug-in window\n");
        DestroyWindow(window);
        return 1;
    }
    std::printf("playing\n");

    // While it plays: the library pauses it and resumes it.
    bool ok = Cycle(window, "playing", GST_STATE_PLAYING, GST_STATE_PAUSED, GST_STATE_PLAYING);
    // Paused by the user first: the library's resume leaves it paused.
    ok = player.Pause() && ok;
    ok = Cycle(window, "paused by the user", GST_STATE_PAUSED, GST_STATE_PAUSED, GST_STATE_PAUSED) && ok;

    DeInitDormivo();
    DestroyWindow(window);
    if (const std::string error = player.Error(); !error.empty()) {
        std::printf("FAIL the pipeline reported: %s\n", error.c_str());
        ok = false;
    }
    g_player = nullptr;
    if (!ok) return 1;
    std::printf("two sleep cycles done: paused and resumed while playing, left paused by the user\n");
    return 0;
}
