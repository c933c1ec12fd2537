// The meeting capture's lifecycle on the in-memory facilities: the system audio and the microphone are
// scripted sources, the files are real ones in the test's private home. The pieces of the system-audio
// path (the channel, the conversion, the level) are tested on their own first.

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "core/service_client.hpp"
#include "meetings/capture_macos.hpp"
#include "meetings/deepgram_ws.hpp"
#include "app/lib.hpp"
#include "meetings/meeting_capture.hpp"
#include "core/platform.hpp"
#include "meetings/session_mic.hpp"
#include "testing_hooks.hpp"
#include "support/eventually.hpp"
#include "support/drive_clock.hpp"
#include "support/fake_service.hpp"
#include "support/headless_shell.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/ws_server.hpp"
#include "support/os_memory.hpp"
#include "core/timing.hpp"
#include "core/wav.hpp"
#include "meetings/config_meetings.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using capture_macos::SampleChannel;

// ---- the pieces of the system-audio path ---------------------------------------------------------------

TEST(SystemAudioPath, SamplesAreClampedScaledAndTruncated) {
  const std::vector<float> in = {1.5f, -1.5f, 0.5f, -0.5f, 1.0f, -1.0f, 0.0f, 0.99999f};
  EXPECT_EQ(capture_macos::copy_samples(in), (std::vector<std::int16_t>{32767, -32767, 16383, -16383, 32767, -32767, 0, 32766}));
}

// The callback never waits: a full channel refuses the buffer and the failure slot says so; a buffer
// over 5 s is an error message of its own; an empty one is an empty message.
TEST(SystemAudioPath, TheBoundedChannelRefusesRatherThanWaits) {
  SampleChannel channel;
  capture_macos::FailureSlot failure;
  for (std::size_t i = 0; i < SampleChannel::CAPACITY; ++i) capture_macos::receive(std::vector<float>(160, 0.1f), channel, failure);
  EXPECT_FALSE(failure.take());
  capture_macos::receive(std::vector<float>(160, 0.1f), channel, failure);
  EXPECT_EQ(failure.take(), "Audio processing could not keep up: the sample channel is full");
  EXPECT_FALSE(failure.take());  // taken: the slot is empty again

  for (std::size_t i = 0; i < SampleChannel::CAPACITY; ++i) ASSERT_TRUE(channel.poll(0ms));
  EXPECT_FALSE(channel.poll(1ms));
  capture_macos::receive({}, channel, failure);
  capture_macos::receive(std::vector<float>(80'000, 0.0f), channel, failure);
  capture_macos::receive(std::vector<float>(80'001, 0.0f), channel, failure);
  EXPECT_EQ(std::get<std::vector<std::int16_t>>(*channel.poll(0ms)).size(), 0u);
  EXPECT_EQ(std::get<std::vector<std::int16_t>>(*channel.poll(0ms)).size(), 80'000u);
  EXPECT_EQ(std::get<std::string>(*channel.poll(0ms)), "Unexpected system audio buffer size");

  channel.close();
  capture_macos::receive(std::vector<float>(1, 0.0f), channel, failure);
  EXPECT_EQ(failure.take(), "Audio processing could not keep up: the sample channel is closed");
}

TEST(SystemAudioPath, AnOfferWakesAPollAndTheReadyChannelCarriesOneValue) {
  SampleChannel channel;
  auto polled = std::async(std::launch::async, [&] { return channel.poll(60s); });
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(channel.offer(std::string("late")), SampleChannel::Offer::taken);
  ASSERT_EQ(polled.wait_for(10s), std::future_status::ready);  // long before the minute
  EXPECT_EQ(std::get<std::string>(*polled.get()), "late");

  capture_macos::ReadyChannel ready;
  EXPECT_TRUE(ready.send({}));
  EXPECT_FALSE(ready.send(std::unexpected(std::string("second"))));  // nobody reads a second value
  auto got = ready.wait_for(60s);
  ASSERT_TRUE(got && *got);

  capture_macos::ReadyChannel gone;
  gone.close_sender();
  EXPECT_FALSE(gone.wait_for(60s));  // the sender went away: nothing, at once
  capture_macos::ReadyChannel deaf;
  deaf.close_receiver();
  EXPECT_FALSE(deaf.send({}));
}

// ---- the lifecycle ----------------------------------------------------------------------------------------

using testing_support::eventually;

std::atomic<int> interview_told{0};
void count_interview() { ++interview_told; }

// A block of 16 kHz mono frames all equal to v.
std::vector<float> block(std::size_t n, float v) { return std::vector<float>(n, v); }

// The capture is ready once sound flows from both sources: their next streams start with a buffer.
void arm(os::MemoryBackend& m) {
  m.system_audio.script({{}});
  m.mic.script({{}});
}

class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    // a capture's live stream asks a service of the test's own, which knows no key: it ends at once
    service_client::configure(service.origin());
    deepgram_ws::configure(deepgram_ws::Settings{"ws://127.0.0.1:1"});
    mem = &os::install_memory_backend();
    arm(*mem);
    interview_told = 0;
    meeting_capture::set_interview_capture_failed(&count_interview);
  }
  void TearDown() override {
    (void)meeting_capture::stop_capture_matching(std::nullopt);
    // the stop after a failure, or a wake, may still be on its way
    EXPECT_TRUE(eventually([] {
      return !meeting_capture::current_capture_id() && !meeting_capture::is_meeting_capturing() &&
             !session_mic::is_session_mic_recording() && !platform::get_capture_activity();
    }));
    meeting_capture::set_interview_capture_failed(nullptr);
    timing::install(nullptr);
    os::install_memory_backend();
    service_client::configure(std::nullopt);
    deepgram_ws::configure(std::nullopt);
  }

  std::string start() {
    auto id = meeting_capture::start_capture(std::nullopt, "ana@example.com", "token");
    EXPECT_TRUE(id) << id.error();
    EXPECT_TRUE(mem->system_audio.wait_until_streaming());
    EXPECT_TRUE(mem->mic.wait_until_streaming());
    return id.value_or("");
  }
  // Pushes system audio and waits until the capture thread has put it into the shared buffer.
  void play(std::vector<float> samples) {
    auto buffer = meeting_capture::get_sample_buffer();
    ASSERT_TRUE(buffer);
    const std::size_t want = buffer->size() + samples.size();
    ASSERT_TRUE(mem->system_audio.push(std::move(samples)));
    ASSERT_TRUE(eventually([&] { return buffer->size() == want; }));
  }
  std::vector<testing_support::EmittedEvent> capture_errors() { return shell.events_named("capture-error"); }

  testing_support::FakeService service;
  os::MemoryBackend* mem = nullptr;
  testing_support::HeadlessShell shell;
};

TEST_F(Capture, RecordsBothTracksAndAnswersWhatItRecorded) {
  const std::string id = start();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_TRUE(meeting_capture::is_meeting_capturing());
  EXPECT_TRUE(platform::get_capture_activity());
  EXPECT_EQ(meeting_capture::current_capture_id(), id);
  EXPECT_TRUE(meeting_capture::verify_capture_ready(id));

  play(block(8000, 0.5f));
  EXPECT_NEAR(meeting_capture::meeting_volume_level(), 0.5f, 1e-4f);
  ASSERT_TRUE(mem->system_audio.push({}));  // an empty buffer sets the level to 0
  EXPECT_TRUE(eventually([] { return meeting_capture::meeting_volume_level() == 0.0f; }));
  play(block(8000, -0.25f));
  mem->mic.push(block(48000, 0.1f));  // one second at the microphone's 48 kHz
  mem->mic.flush();
  auto buffer = meeting_capture::get_sample_buffer();
  EXPECT_EQ(buffer->last(2).value(), (std::vector<std::int16_t>{-8191, -8191}));

  auto r = meeting_capture::stop_capture_matching(id);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->meeting_id, id);
  EXPECT_EQ(r->wav_path, *session_mic::meetings_dir() / (id + ".wav"));
  EXPECT_DOUBLE_EQ(r->duration_secs, 1.0);
  ASSERT_TRUE(r->candidate_wav_path);
  EXPECT_FALSE(meeting_capture::is_meeting_capturing());
  EXPECT_EQ(meeting_capture::meeting_volume_level(), 0.0f);
  EXPECT_FALSE(meeting_capture::get_sample_buffer());
  EXPECT_FALSE(meeting_capture::current_capture_id());
  EXPECT_FALSE(session_mic::is_session_mic_recording());
  EXPECT_EQ(buffer->size(), 16000u);  // readers that hold the buffer keep it

  auto system = wav::read_file(r->wav_path);
  ASSERT_TRUE(system) << system.error();
  EXPECT_EQ(system->format, (wav::Format{.channels = 1, .rate = 16000, .bits = 16}));
  ASSERT_EQ(system->samples.size(), 16000u);
  EXPECT_EQ(system->samples.front(), 16383);
  EXPECT_EQ(system->samples.back(), -8191);
  auto mic = wav::read_file(*r->candidate_wav_path);
  ASSERT_TRUE(mic) << mic.error();
  EXPECT_EQ(mic->samples.size(), 16000u);

  const auto j = meeting_capture::to_json(*r).dump();
  EXPECT_EQ(j, "{\"meeting_id\":\"" + id + "\",\"wav_path\":\"" + r->wav_path.string() +
                   "\",\"duration_secs\":1.0,\"candidate_wav_path\":\"" + r->candidate_wav_path->string() + "\"}");
  r->candidate_wav_path.reset();
  EXPECT_NE(meeting_capture::to_json(*r).dump().find("\"candidate_wav_path\":null"), std::string::npos);
  EXPECT_TRUE(capture_errors().empty());
  EXPECT_EQ(interview_told.load(), 0);
}

// What the system audio handed over before the stop is all in the recording, though the capture thread
// had not taken it yet when the stop came.
TEST_F(Capture, TheStopKeepsWhatArrivedBeforeIt) {
  const std::string id = start();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(mem->system_audio.push(block(160, 0.25f)));
  mem->system_audio.flush();
  auto r = meeting_capture::stop_capture_matching(id);
  ASSERT_TRUE(r) << r.error();
  EXPECT_DOUBLE_EQ(r->duration_secs, 1.0);
  auto system = wav::read_file(r->wav_path);
  ASSERT_TRUE(system) << system.error();
  EXPECT_EQ(system->samples.size(), 16000u);
  EXPECT_TRUE(capture_errors().empty());
}

// The meeting meter sends the capture's level every 100 ms while it runs; once it stops the meter waits on
// the capture's flag again, where nothing but the next capture wakes it.
TEST_F(Capture, TheMeetingMeterSendsTheLevelWhileItRunsAndNothingAfter) {
  lib::start_meters();
  ASSERT_TRUE(eventually([] { return meeting_capture::capturing_waiters() == 1; }));
  const std::string id = start();
  play(block(8000, 0.25f));
  auto volumes = [&] { return shell.events_named("meeting-volume"); };
  const auto level = lib::meter_value(meeting_capture::meeting_volume_level());
  EXPECT_NEAR(level, 0.825f, 1e-3f);
  ASSERT_TRUE(eventually([&] {
    auto seen = volumes();
    return std::count_if(seen.begin(), seen.end(), [&](auto& e) { return e.payload.template get<float>() == level; }) >= 3;
  }));
  ASSERT_TRUE(meeting_capture::stop_capture_matching(id));
  ASSERT_TRUE(eventually([] { return meeting_capture::capturing_waiters() == 1; }));
  const auto sent = volumes().size();
  EXPECT_FALSE(meeting_capture::is_meeting_capturing());
  lib::stop_meters();
  EXPECT_EQ(volumes().size(), sent);
  EXPECT_TRUE(shell.events_named("overlay-volume").empty());
}

TEST_F(Capture, StopsThatFindNothingToStop) {
  const std::string id = start();
  struct Case {
    std::optional<std::string> id;
    std::string error;
  };
  auto wrong = meeting_capture::stop_capture_matching("00000000-0000-4000-8000-000000000000");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "This capture has already ended");
  EXPECT_EQ(meeting_capture::current_capture_id(), id);  // untouched

  ASSERT_TRUE(meeting_capture::stop_capture_matching(std::nullopt));  // whatever runs
  const Case after[] = {{id, "This capture has already ended"}, {std::nullopt, "No active meeting capture"}};
  for (const auto& c : after) {
    auto r = meeting_capture::stop_capture_matching(c.id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(meeting_capture::verify_capture_ready(id).error(), meeting_capture::STOPPED_DURING_STARTUP);
  EXPECT_EQ(meeting_capture::verify_capture_ready("never-started").error(), meeting_capture::STOPPED_DURING_STARTUP);
}

TEST_F(Capture, ASecondStartIsRefusedAndTheFirstGoesOn) {
  const std::string id = start();
  auto second = meeting_capture::start_capture(std::nullopt, "ana@example.com", "token");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Meeting capture already in progress");
  EXPECT_EQ(meeting_capture::current_capture_id(), id);
  play(block(1600, 0.1f));
  auto r = meeting_capture::stop_capture_matching(id);
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(r->duration_secs, 0.1);
}

// Two starts at the same moment (a double click that reached the back end twice): one capture runs, the
// other start is refused and touches it not.
TEST_F(Capture, TwoStartsAtOnceMakeOneCapture) {
  auto first = std::async(std::launch::async, [] { return meeting_capture::start_capture(std::nullopt, "ana@example.com", "token"); });
  auto second = std::async(std::launch::async, [] { return meeting_capture::start_capture(std::nullopt, "ana@example.com", "token"); });
  auto a = first.get();
  auto b = second.get();
  ASSERT_NE(a.has_value(), b.has_value());
  const auto& won = a ? a : b;
  const auto& lost = a ? b : a;
  EXPECT_EQ(lost.error(), "Meeting capture already in progress");
  EXPECT_EQ(meeting_capture::current_capture_id(), *won);
  EXPECT_TRUE(meeting_capture::verify_capture_ready(*won));
  ASSERT_TRUE(mem->system_audio.wait_until_streaming());
  play(block(1600, 0.1f));
  auto r = meeting_capture::stop_capture_matching(*won);
  ASSERT_TRUE(r) << r.error();
  EXPECT_DOUBLE_EQ(r->duration_secs, 0.1);
}

TEST_F(Capture, AStartRefusedByTheGateChangesNothing) {
  ASSERT_TRUE(platform::begin_update_install());
  auto r = meeting_capture::start_capture(std::nullopt, "ana@example.com", "token");
  ASSERT_TRUE(platform::end_update_install());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), platform::UPDATE_IN_PROGRESS);
  EXPECT_FALSE(meeting_capture::is_meeting_capturing());
  EXPECT_EQ(mem->system_audio.opened(), 0u);
  EXPECT_EQ(mem->mic.opened(), 0u);
  EXPECT_TRUE(capture_errors().empty());
}

// A capture that fails before it is ready: the start answers its error after cleaning up, no system
// track is left behind, and "capture-error" still goes out (for an id the caller never received).
TEST_F(Capture, AStartWhoseCaptureFailsAtOnce) {
  struct Case {
    const char* what;
    std::optional<std::uint64_t> device;
    std::function<void(os::MemoryBackend&)> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"another output", 1, [](os::MemoryBackend&) {}, "Choose System audio"},
      {"no system audio", std::nullopt, [](os::MemoryBackend& m) { m.system_audio.fail_open("no monitor"); },
       "Cannot access system audio: no monitor"},
      {"refused to start", std::nullopt, [](os::MemoryBackend& m) { m.system_audio.fail_start("corked for good"); },
       "System audio could not start: corked for good"},
      {"no microphone", std::nullopt, [](os::MemoryBackend& m) { m.mic.set_devices({}); },
       "No default input device found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    os::install_memory_backend();
    arm(*mem);
    c.arrange(*mem);
    const std::size_t errors_before = capture_errors().size();
    auto r = meeting_capture::start_capture(c.device, "ana@example.com", "token");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(meeting_capture::is_meeting_capturing());
    EXPECT_FALSE(session_mic::is_session_mic_recording());
    EXPECT_FALSE(meeting_capture::current_capture_id());
    auto errors = capture_errors();
    ASSERT_EQ(errors.size(), errors_before + 1);
    const auto& e = errors.back().payload;
    EXPECT_EQ(e["code"], "system_audio_failed");
    EXPECT_EQ(e["message"], c.error);
    const std::string id = e["capture_id"];
    EXPECT_EQ(id.size(), 36u);
    EXPECT_FALSE(fs::exists(*session_mic::meetings_dir() / (id + ".wav")));
  }
  EXPECT_EQ(interview_told.load(), 4);
}

// A source that sends nothing within 10 s of its start is not recording: the capture says so rather than
// record nothing.
TEST_F(Capture, ASourceThatSendsNothingIsNotReady) {
  struct Case {
    const char* what;
    bool system_sends, mic_sends;
    std::string error;
  };
  const Case cases[] = {
      {"system audio", false, true, "System audio startup timed out"},
      {"microphone", true, false, "Microphone startup timed out"},
  };
  timing::ManualClock clock;
  timing::install(&clock);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    os::install_memory_backend();
    if (c.system_sends) mem->system_audio.script({{}});
    if (c.mic_sends) mem->mic.script({{}});
    auto r = testing_support::drive_clock(
        clock, [] { return meeting_capture::start_capture(std::nullopt, "ana@example.com", "token"); }, 100ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(capture_errors().back().payload["message"], c.error);
    EXPECT_FALSE(meeting_capture::is_meeting_capturing());
    EXPECT_FALSE(session_mic::is_session_mic_recording());
  }
}

// Nothing arrives within 25 s (the microphone takes its time to open): the start gives up, cleans up
// and answers the time-out; the capture thread, once the device opens, finds the stop flag and ends.
TEST_F(Capture, TheReadyWaitTimesOut) {
  std::set<fs::path> before;
  for (const auto& f : fs::directory_iterator(*session_mic::meetings_dir())) before.insert(f.path());
  timing::ManualClock clock;
  timing::install(&clock);
  const int base = clock.sleepers();
  mem->mic.hold_opens(true);
  auto started = std::async(std::launch::async,
                            [] { return meeting_capture::start_capture(std::nullopt, "ana@example.com", "token"); });
  // the capture thread sleeps a little on the clock before it opens the microphone
  ASSERT_TRUE(eventually([&] {
    if (mem->mic.opens_waiting() == 1) return true;
    if (clock.sleepers() > base + 1) clock.advance(5ms);
    return false;
  }));
  ASSERT_TRUE(eventually([&] { return clock.sleepers() > base; }));
  clock.advance(24s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(started.wait_for(0ms), std::future_status::timeout);  // still waiting at 24 s
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == base; }));  // the start stopped waiting
  mem->mic.hold_opens(false);
  // the capture thread, once the device opened, waits for it on the clock too
  while (started.wait_for(1ms) != std::future_status::ready) {
    if (clock.sleepers() > base) clock.advance(10ms);
  }
  auto r = started.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Audio capture startup timed out");
  EXPECT_FALSE(meeting_capture::is_meeting_capturing());
  EXPECT_FALSE(session_mic::is_session_mic_recording());
  for (const auto& f : fs::directory_iterator(*session_mic::meetings_dir())) {
    if (before.contains(f.path())) continue;
    EXPECT_TRUE(f.path().filename().string().starts_with("candidate-")) << f.path();  // no system track left
  }
}

// The capture thread falls behind (it is still opening the microphone) while the system audio delivers
// more buffers than the channel holds: the capture ends with the overflow, loudly, once it is ready, and
// since it recorded nothing the stop answers the error.
TEST_F(Capture, AnOverflowingChannelEndsTheCapture) {
  mem->mic.hold_opens(true);
  auto started = std::async(std::launch::async,
                            [] { return meeting_capture::start_capture(std::nullopt, "ana@example.com", "token"); });
  ASSERT_TRUE(eventually([&] { return mem->mic.opens_waiting() == 1 && mem->system_audio.streaming(); }));
  for (std::size_t i = 0; i < SampleChannel::CAPACITY + 50; ++i) ASSERT_TRUE(mem->system_audio.push(block(320, 0.1f)));
  mem->system_audio.flush();
  mem->mic.hold_opens(false);
  auto r = started.get();
  ASSERT_TRUE(eventually([&] { return !capture_errors().empty(); }));
  const auto e = capture_errors().front().payload;
  EXPECT_EQ(e["code"], "system_audio_failed");
  EXPECT_EQ(e["message"], "Audio processing could not keep up: the sample channel is full");
  // Ready came first; whether the start saw the end already is a race it answers either way.
  if (r) {
    EXPECT_EQ(e["capture_id"], *r);
    auto stopped = meeting_capture::stop_capture_matching(*r);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "Audio processing could not keep up: the sample channel is full");
  } else {
    EXPECT_EQ(r.error(), "Audio capture stopped during startup. Please retry.");
  }
  EXPECT_EQ(interview_told.load(), 1);
}

// A microphone that fails mid-capture ends the capture ("capture-error"), and the screen's stop that
// follows answers what was recorded: the system track, finished and readable, and the microphone track.
TEST_F(Capture, AFailureWhileRunningLeavesItsRecordingsToTheStop) {
  const std::string id = start();
  play(block(4800, 0.25f));
  mem->mic.push(block(4800, 0.1f));
  mem->mic.flush();
  mem->mic.disconnect();
  ASSERT_TRUE(eventually([&] { return !capture_errors().empty(); }));
  const std::string message = std::string("Microphone disconnected or permission was revoked. Check Settings and retry: ") +
                              std::string(os::kDeviceGone);
  const auto e = capture_errors().front().payload;
  EXPECT_EQ(e, (nlohmann::json{{"capture_id", id}, {"code", "system_audio_failed"}, {"message", message}}));
  EXPECT_FALSE(meeting_capture::is_meeting_capturing());
  EXPECT_EQ(interview_told.load(), 1);

  auto r = meeting_capture::stop_capture_matching(id);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->meeting_id, id);
  EXPECT_DOUBLE_EQ(r->duration_secs, 0.3);
  auto system = wav::read_file(r->wav_path);
  ASSERT_TRUE(system) << system.error();
  EXPECT_EQ(system->samples, std::vector<std::int16_t>(4800, 8191));
  ASSERT_TRUE(r->candidate_wav_path);
  auto mic = wav::read_file(*r->candidate_wav_path);
  ASSERT_TRUE(mic) << mic.error();
  EXPECT_EQ(mic->samples.size(), 1600u);

  auto again = meeting_capture::stop_capture_matching(id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "This capture has already ended");
  EXPECT_EQ(capture_errors().size(), 1u);
}

// The microphone track cannot be finished (the file may not grow any more): the stop still answers the
// system audio, without the track.
TEST_F(Capture, AMicrophoneTrackThatCannotBeFinishedLeavesTheSystemAudio) {
  const std::string id = start();
  play(block(160, 0.25f));
  mem->mic.push(block(3 * 20000, 0.1f));  // 20,000 samples at 16 kHz, in the writer's buffer still
  mem->mic.flush();

  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 20000;  // bytes: the system track fits, the microphone's 40,000 do not
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = meeting_capture::stop_capture_matching(id);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);

  ASSERT_TRUE(r) << r.error();
  EXPECT_DOUBLE_EQ(r->duration_secs, 0.01);
  EXPECT_FALSE(r->candidate_wav_path);
  auto system = wav::read_file(r->wav_path);
  ASSERT_TRUE(system) << system.error();
  EXPECT_EQ(system->samples.size(), 160u);
}

// A wake stops the capture as a failure does: the screen's stop that follows the "capture-error" answers
// both recordings, so they can be processed.
TEST_F(Capture, AWakeStopsTheCaptureSaysSoOnceAndLeavesItsRecordingsToTheStop) {
  const std::string id = start();
  play(block(1600, 0.1f));
  mem->mic.push(block(4800, 0.1f));
  mem->mic.flush();
  meeting_capture::recover_after_wake();
  ASSERT_TRUE(eventually([&] { return !capture_errors().empty(); }));
  EXPECT_FALSE(meeting_capture::current_capture_id());
  EXPECT_FALSE(meeting_capture::is_meeting_capturing());
  const auto errors = capture_errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload, (nlohmann::json{{"capture_id", id},
                                               {"code", "system_woke"},
                                               {"message", meeting_capture::WOKE_MESSAGE}}));
  EXPECT_EQ(interview_told.load(), 1);
  auto r = meeting_capture::stop_capture_matching(id);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->meeting_id, id);
  EXPECT_EQ(r->wav_path, *session_mic::meetings_dir() / (id + ".wav"));
  EXPECT_DOUBLE_EQ(r->duration_secs, 0.1);
  auto system = wav::read_file(r->wav_path);
  ASSERT_TRUE(system) << system.error();
  EXPECT_EQ(system->samples.size(), 1600u);
  ASSERT_TRUE(r->candidate_wav_path);
  auto mic = wav::read_file(*r->candidate_wav_path);
  ASSERT_TRUE(mic) << mic.error();
  EXPECT_EQ(mic->samples.size(), 1600u);
  EXPECT_EQ(meeting_capture::stop_capture_matching(id).error(), "This capture has already ended");  // once

  meeting_capture::recover_after_wake();  // nothing runs: nothing to say
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(capture_errors().size(), 1u);
}

// The stop never waits on the live stream: whatever the stream is doing against a service that never
// answers, never reads, or trickles, the stop answers what was recorded. (The figures it prints are for
// the record; what is checked is only that the stop came back.)
TEST_F(Capture, AStopNeverWaitsOnTheLiveStream) {
  enum class Case { key_never_answers, handshake_never_answered, never_reads, never_answers, trickles, retry_pause };
  const std::pair<Case, const char*> cases[] = {
      {Case::key_never_answers, "credential request never answered"},
      {Case::handshake_never_answered, "handshake never answered"},
      {Case::never_reads, "peer never reads"},
      {Case::never_answers, "peer never answers"},
      {Case::trickles, "peer trickles"},
      {Case::retry_pause, "during the retry pause"},
  };
  for (const auto& one : cases) {
    const Case what = one.first;
    const char* name = one.second;
    SCOPED_TRACE(name);
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    std::atomic<int> asked{0}, opened{0};
    testing_support::WsServer peer([&, what](testing_support::WsConn& c) {
      if (what == Case::handshake_never_answered) return c.hang();
      if (!c.read_upgrade() || !c.accept()) return;
      ++opened;
      if (what == Case::retry_pause) return c.drop();
      testing_support::behave(c, what == Case::never_reads     ? testing_support::Hostile::never_reads
                                 : what == Case::never_answers ? testing_support::Hostile::never_answers
                                                               : testing_support::Hostile::trickles);
    });
    testing_support::LoopbackServer keys;
    keys.server().Get("/api/meeting/deepgram-key", [&](const httplib::Request&, httplib::Response& res) {
      ++asked;
      if (what == Case::key_never_answers) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return released; });
      }
      const nlohmann::json reply = what == Case::retry_pause
                                       ? nlohmann::json{{"mode", "proxy"}, {"proxy_url", peer.url("/relay")}, {"capture_metered", true}}
                                       : nlohmann::json{{"key", "k"}};
      res.set_content(reply.dump(), "application/json");
    });
    keys.start();
    service_client::configure(keys.url());
    deepgram_ws::configure(deepgram_ws::Settings{peer.url()});
    testing_support::LogCapture log;

    arm(*mem);
    const std::string id = start();
    switch (what) {
      case Case::key_never_answers:
        ASSERT_TRUE(eventually([&] { return asked == 1; }));
        break;
      case Case::handshake_never_answered:
        ASSERT_TRUE(eventually([&] { return peer.connections() == 1; }));
        break;
      case Case::never_reads:
        ASSERT_TRUE(eventually([&] { return opened == 1; }));
        // more audio than the sockets between us hold: the stream's send gets stuck
        for (int i = 0; i < 200; ++i) play(block(80'000, 0.1f));
        break;
      case Case::never_answers:
      case Case::trickles:
        ASSERT_TRUE(eventually([&] { return opened == 1; }));
        play(block(16'000, 0.1f));
        break;
      case Case::retry_pause:
        ASSERT_TRUE(eventually([&] { return !log.lines_with("[deepgram_ws] Stream ended").empty(); }));
        break;
    }
    const auto began = std::chrono::steady_clock::now();
    auto stopping = std::async(std::launch::async, [&] { return meeting_capture::stop_capture_matching(id); });
    const bool ended = stopping.wait_for(10s) == std::future_status::ready;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    std::printf("[stop time] meeting, %s: %lld ms\n", name, static_cast<long long>(took.count()));
    ASSERT_TRUE(ended) << "the stop waited on the live stream";
    auto r = stopping.get();
    EXPECT_TRUE(r) << r.error();
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
    service_client::configure(std::nullopt);
    deepgram_ws::configure(std::nullopt);
  }
}

// The commands as a page reaches them.
TEST_F(Capture, CommandsAnswerAsThePagesExpect) {
  const command_types::Caller main{"main"}, other{"overlay"};
  EXPECT_EQ(lib::call("list_output_devices", nlohmann::json::object(), main).value().dump(),
            R"([{"name":"System audio","index":0}])");
  EXPECT_EQ(lib::call("stop_meeting_capture", {{"captureId", nullptr}}, main).error(), "No active meeting capture");
  auto id = lib::call("start_meeting_capture", {{"deviceIndex", nullptr}, {"email", "a@b.c"}, {"token", "t"}}, main);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(lib::call("is_meeting_capturing_cmd", nlohmann::json::object(), main).value(), true);
  EXPECT_EQ(lib::call("is_meeting_capturing_cmd", nlohmann::json::object(), other).value(), false);
  EXPECT_EQ(lib::call("verify_capture_ready", {{"captureId", *id}}, main).value(), nullptr);
  auto stopped = lib::call("stop_meeting_capture", {{"captureId", *id}}, main);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ((*stopped)["meeting_id"], *id);
  EXPECT_TRUE((*stopped)["candidate_wav_path"].is_string());
  EXPECT_EQ(lib::call("verify_capture_ready", {{"captureId", *id}}, main).error(), meeting_capture::STOPPED_DURING_STARTUP);

  auto mic = lib::call("start_session_mic_recording", nlohmann::json::object(), main);
  ASSERT_TRUE(mic) << mic.error();
  auto mic_stopped = lib::call("stop_session_mic_recording", nlohmann::json::object(), main);
  ASSERT_TRUE(mic_stopped) << mic_stopped.error();
  EXPECT_EQ((*mic_stopped)["wav_path"], *mic);
}

}  // namespace
