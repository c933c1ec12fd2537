#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "os/os.hpp"
#include "support/eventually.hpp"
#include "support/os_memory.hpp"

namespace {

// Installs the backend before every test, so that no script, failure or record left by one test
// reaches the next.
class OsMemory : public ::testing::Test {
 protected:
  void SetUp() override { mem = &os::install_memory_backend(); }
  // Not owned. It stays usable after a further install_memory_backend(), because that resets the
  // same object in place; tests that reinstall midway depend on this.
  os::MemoryBackend* mem = nullptr;
};

// What a recorder's callbacks see, filled from the facility's audio thread.
struct Captured {
  // Guards the containers below, which the audio thread fills. Take it before reading them, but
  // never hold it across flush(): flush() waits for callbacks that need this same lock.
  std::mutex m;
  std::condition_variable cv;
  std::vector<float> samples;
  // One entry per data callback. It shows where blocks were cut, which samples cannot: {0.5, 0.5}
  // followed by {0.25} gives 2, 1 here and just three values there.
  std::vector<std::size_t> block_sizes;
  std::vector<std::string> errors;
  // A set, so a size of 1 proves that a single thread made every data callback. Error callbacks
  // are not entered.
  std::set<std::thread::id> threads;

  // The callback keeps a pointer to this object, so a Captured must outlive the stream it is given
  // to; tests declare it before the stream for that reason. The samples are copied because a span
  // owns nothing.
  os::DataCallback data() {
    return [this](std::span<const float> s) {
      std::lock_guard lk(m);
      samples.insert(samples.end(), s.begin(), s.end());
      block_sizes.push_back(s.size());
      threads.insert(std::this_thread::get_id());
      cv.notify_all();
    };
  }
  // Errors go to a list of their own, so a Captured cannot tell whether an error came before or
  // after a given block. A test that cares about that order has to record both kinds in one list.
  os::ErrorCallback error() {
    return [this](const std::string& e) {
      std::lock_guard lk(m);
      errors.push_back(e);
      cv.notify_all();
    };
  }
};

// ---------------------------------------------------------------------------------------------------

TEST_F(OsMemory, BackendIsTheInstalledOne) {
  // The comparison is by address: the interface references handed to program code must be the very
  // objects the test scripts, not equal copies of them.
  auto& b = os::backend();
  EXPECT_EQ(&b.mic, static_cast<os::Microphone*>(&mem->mic));
  EXPECT_EQ(&b.keys, static_cast<os::Keys*>(&mem->keys));
  EXPECT_EQ(&b.autostart, static_cast<os::Autostart*>(&mem->autostart));

  // A module that only knows os::backend() reaches the same state the test scripts.
  mem->clipboard.set_text("hello");
  // The last argument caps the size that may be read. Five bytes fit into 100 here; under a cap of
  // 4 the same length is refused as too_large, as ClipboardAndKeyFailures shows.
  EXPECT_EQ(os::backend().clipboard.save(os::Selection::clipboard, 100).value(),
            (os::ClipboardContents{{{"UTF8_STRING", "UTF8_STRING", 8, "hello"}}}));
}

// Changes something in each of several facilities, installs again and looks for every change to be
// gone. A facility that gains new state needs a line in both halves to be covered.
TEST_F(OsMemory, ResetRestoresTheStartingState) {
  mem->clipboard.set_text("x");
  mem->clipboard.tell_fetches(os::MemoryClipboard::Telling::requestors);
  bool reacted = false;
  // The reaction refers to a local of this test, so one that survived the reset would later write
  // to a variable that no longer exists.
  mem->keys.on_send([&](const std::string&) { reacted = true; });
  mem->secrets.put("svc", "acc", "tok");
  mem->secrets.set_locked(true);
  mem->permissions.set(os::Permission::screen, os::Access::denied);
  mem->autostart.set_enabled(true);
  mem->mic.set_devices({});
  ASSERT_TRUE(mem->shortcuts.open());
  mem->session.watch([](std::string_view) {}).value();

  os::install_memory_backend();

  EXPECT_EQ(mem->clipboard.text(), std::nullopt);
  EXPECT_FALSE(mem->clipboard.fetches(0x400001).has_value());
  // Sending must work as usual; it is only the reaction installed above that has to be gone.
  ASSERT_TRUE(mem->keys.send("Control+V"));
  EXPECT_FALSE(reacted);
  EXPECT_EQ(mem->secrets.size(), 0u);
  // has_value() asks about the outer result, so it tells that the store is no longer locked.
  // Whether an entry was found is the inner optional, which size() above already settles.
  EXPECT_TRUE(mem->secrets.read("svc", "acc").has_value());
  EXPECT_EQ(mem->permissions.status(), os::PermissionState{});
  EXPECT_FALSE(mem->autostart.enabled());
  ASSERT_TRUE(mem->mic.default_device().has_value());
  EXPECT_FALSE(mem->shortcuts.is_open());
  EXPECT_EQ(mem->session.watchers(), 0u);
}

// ---------------------------------------------------------------------------------------------------
// Accelerator text

struct ChordCase {
  const char* text;
  const char* canonical;  // nullptr: must not parse
  // Compared only for text that parses; rows that must fail leave it empty.
  const char* keysym = "";
};

// The rows fix the grammar. Modifiers come first, in any order and case, and exactly one key ends
// the text: "V" alone is fine, "Shift" alone or "Control+K+Shift" is not. Canonical text puts
// modifiers in the order Control, Alt, Shift, Super, so "Cmd+Shift+K" becomes "Shift+Super+K".
// Function keys run from F1 to F24, hence the failures for F0 and F25.
TEST(OsChord, ParsesAcceleratorText) {
  const ChordCase cases[] = {
      {"Control+Shift+Space", "Control+Shift+Space", "space"},
      {"ctrl + shift + space", "Control+Shift+Space", "space"},
      {"Control+Shift+H", "Control+Shift+H", "h"},
      {"Alt+k", "Alt+K", "k"},
      {"Option+K", "Alt+K", "k"},
      {"Cmd+Shift+K", "Shift+Super+K", "k"},
      {"Super+Shift+K", "Shift+Super+K", "k"},
      {"CmdOrCtrl+K", "Super+K", "k"},
      {"COMMANDORCONTROL+K", "Super+K", "k"},
      {"Ctrl+Alt+Shift+Super+F8", "Control+Alt+Shift+Super+F8", "F8"},
      {"F24", "F24", "F24"},
      {"Ctrl+7", "Control+7", "7"},
      {"Ctrl+Digit7", "Control+7", "7"},
      {"Ctrl+KeyD", "Control+D", "d"},
      {"Ctrl+Enter", "Control+Enter", "Return"},
      {"Ctrl+ArrowUp", "Control+ArrowUp", "Up"},
      {"Ctrl+PageDown", "Control+PageDown", "Next"},
      {"Ctrl+/", "Control+Slash", "slash"},
      {"Ctrl+-", "Control+Minus", "minus"},
      {"V", "V", "v"},
      // failures
      {"", nullptr},
      {"Control+Shift+", nullptr},
      {"+K", nullptr},
      {"Control++K", nullptr},
      {"Control+K+Shift", nullptr},
      {"K+L", nullptr},
      {"Control+Shift", nullptr},
      {"Shift", nullptr},
      {"Control+Foo", nullptr},
      {"Control+F0", nullptr},
      {"Control+F25", nullptr},
      {"Control+É", nullptr},
      {"Meta+K", nullptr},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows report the same source line.
    SCOPED_TRACE(c.text);
    auto chord = os::parse_chord(c.text);
    if (c.canonical) {
      // A failed ASSERT leaves the whole test, so rows after the first one that breaks here are
      // not tried.
      ASSERT_TRUE(chord.has_value()) << chord.error();
      EXPECT_EQ(chord->text(), c.canonical);
      // The keysym is a different name from the canonical key: ArrowUp gives "Up", Enter gives
      // "Return", PageDown gives "Next", and letters turn to lower case.
      EXPECT_EQ(chord->keysym, c.keysym);
      // The canonical text names the same combination.
      EXPECT_EQ(os::parse_chord(chord->text()).value().id(), chord->id());
    } else {
      ASSERT_FALSE(chord.has_value());
      // The settings screen recognises shortcut failures by this word.
      EXPECT_NE(chord.error().find("hotkey"), std::string::npos) << chord.error();
    }
  }
}

// The id is what a shortcut handler receives, so it must be the same for every spelling of a
// combination and different between combinations. The first half checks the former, the loops
// below the latter.
TEST(OsChord, IdentityFollowsTheCombinationOnly) {
  EXPECT_EQ(os::parse_chord("Ctrl+Shift+Space")->id(), os::parse_chord("Control+Shift+Space")->id());
  EXPECT_EQ(os::parse_chord("Shift+Control+space")->id(), os::parse_chord("Control+Shift+Space")->id());
  EXPECT_EQ(os::parse_chord("Cmd+K")->id(), os::parse_chord("Super+K")->id());

  // Every key under every modifier set gets its own identity.
  std::vector<std::string> keys;
  // The arguments (1, c) build a string holding one character.
  for (char c = 'A'; c <= 'Z'; ++c) keys.emplace_back(1, c);
  for (char c = '0'; c <= '9'; ++c) keys.emplace_back(1, c);
  for (int i = 1; i <= 24; ++i) keys.push_back("F" + std::to_string(i));
  for (const char* k : {"Space", "Enter", "Tab", "Escape", "Backspace", "Delete", "Insert", "Home", "End",
                        "PageUp", "PageDown", "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Minus",
                        "Equal", "Comma", "Period", "Slash", "Backslash", "Semicolon", "Quote", "Backquote",
                        "BracketLeft", "BracketRight"})
    keys.emplace_back(k);
  // Duplicates vanish in a set, so two combinations sharing an id would leave it smaller than
  // count. 26 letters, 10 digits, 24 function keys and 26 named keys make 86, and under 7 prefixes
  // that is 602 ids.
  std::set<std::uint32_t> ids;
  std::size_t count = 0;
  for (const auto& k : keys) {
    // Covers no modifier, each one alone, one pair and all four together, rather than all sixteen
    // subsets.
    for (std::string mods : {"", "Control+", "Alt+", "Shift+", "Super+", "Control+Shift+", "Control+Alt+Shift+Super+"}) {
      auto chord = os::parse_chord(mods + k);
      ASSERT_TRUE(chord.has_value()) << mods + k;
      ids.insert(chord->id());
      ++count;
    }
  }
  EXPECT_EQ(ids.size(), count);
}

// ---------------------------------------------------------------------------------------------------
// Microphone

TEST_F(OsMemory, MicrophoneDeliversPushedBlocksInOrderOnItsOwnThread) {
  auto dev = mem->mic.default_device();
  ASSERT_TRUE(dev.has_value());
  auto fmt = mem->mic.default_format(*dev).value();
  EXPECT_EQ(fmt, (os::AudioFormat{48000, 1, "F32"}));

  Captured cap;
  auto stream = mem->mic.open(*dev, fmt, cap.data(), cap.error());
  ASSERT_TRUE(stream.has_value()) << stream.error();

  // Pushed before start: held, not delivered.
  ASSERT_TRUE(mem->mic.push({1.0f, 2.0f}));
  EXPECT_FALSE(mem->mic.streaming());
  // Has to return even though a block is still held back. Without it the empty list below would
  // prove little, as a block could still be on its way.
  mem->mic.flush();
  {
    std::lock_guard lk(cap.m);
    EXPECT_TRUE(cap.samples.empty());
  }

  ASSERT_TRUE((*stream)->start().has_value());
  EXPECT_TRUE(mem->mic.streaming());
  // Another thread drives the device while this one waits, as a module test does.
  std::thread driver([&] {
    // The values continue the two pushed earlier: i = 0 pushes 3 and 4, i = 49 pushes 101 and 102.
    // Sample number i is therefore i + 1 throughout, and a lost, repeated or swapped block shows
    // up at once.
    for (int i = 0; i < 50; ++i) mem->mic.push({float(3 + 2 * i), float(4 + 2 * i)});
  });
  // Joined before flush(), so that every push has been made by the time flush() waits for
  // delivery.
  driver.join();
  mem->mic.flush();

  std::lock_guard lk(cap.m);
  ASSERT_EQ(cap.samples.size(), 102u);
  for (std::size_t i = 0; i < cap.samples.size(); ++i) EXPECT_EQ(cap.samples[i], float(i + 1));
  // One block from before the start and fifty from the driver: pushes are neither merged nor
  // split.
  EXPECT_EQ(cap.block_sizes.size(), 51u);
  ASSERT_EQ(cap.threads.size(), 1u);
  EXPECT_NE(*cap.threads.begin(), std::this_thread::get_id());
  EXPECT_NE(*cap.threads.begin(), driver.get_id());
  EXPECT_TRUE(cap.errors.empty());
}

// A script waits for the next stream to be opened and is delivered once that stream starts, so it
// can be set before the code under test has opened anything.
TEST_F(OsMemory, MicrophoneScriptPlaysIntoTheNextStreamOnStart) {
  mem->mic.script({{0.5f, 0.5f}, {0.25f}});
  Captured cap;
  auto dev = *mem->mic.default_device();
  // The format is recorded, not applied: the script's second block has one sample although two
  // channels are asked for, and it still arrives as a block of one.
  auto stream = mem->mic.open(dev, {16000, 2, "I16"}, cap.data(), cap.error()).value();
  EXPECT_EQ(mem->mic.last_format(), (os::AudioFormat{16000, 2, "I16"}));
  EXPECT_EQ(mem->mic.last_device(), dev);
  stream->start().value();
  mem->mic.flush();
  {
    std::lock_guard lk(cap.m);
    EXPECT_EQ(cap.block_sizes, (std::vector<std::size_t>{2, 1}));
  }
  // The script was used up by that stream.
  Captured cap2;
  stream.reset();
  auto second = mem->mic.open(dev, {16000, 1, "F32"}, cap2.data(), cap2.error()).value();
  second->start().value();
  mem->mic.flush();
  std::lock_guard lk(cap2.m);
  EXPECT_TRUE(cap2.samples.empty());
  // Counts every stream opened since the install, including the first one, which is gone by now;
  // live() is the count that drops on release.
  EXPECT_EQ(mem->mic.opened(), 2u);
}

TEST_F(OsMemory, MicrophoneDisconnectPausesAndReportsTheDeviceGone) {
  Captured cap;
  auto dev = *mem->mic.default_device();
  auto stream = mem->mic.open(dev, *mem->mic.default_format(dev), cap.data(), cap.error()).value();
  stream->start().value();
  ASSERT_TRUE(mem->mic.push({0.1f}));
  // The block pushed just before must still be delivered, and the error comes once, through the
  // error callback. disconnect() itself only reports that there was a stream to cut off.
  ASSERT_TRUE(mem->mic.disconnect());
  EXPECT_FALSE(mem->mic.push({0.2f}));  // the device is gone: nothing more arrives
  EXPECT_FALSE(mem->mic.streaming());
  mem->mic.flush();

  std::lock_guard lk(cap.m);
  EXPECT_EQ(cap.samples, std::vector<float>{0.1f});
  EXPECT_EQ(cap.errors, std::vector<std::string>{std::string(os::kDeviceGone)});
}

TEST_F(OsMemory, MicrophoneRaisedErrorArrivesAfterEarlierBlocks) {
  // Both callbacks append to this one list, because the order between data and errors is the point
  // of the test.
  std::vector<std::string> order;
  std::mutex m;
  auto dev = *mem->mic.default_device();
  auto stream = mem->mic
                    .open(
                        dev, {48000, 1, "F32"},
                        [&](std::span<const float>) {
                          std::lock_guard lk(m);
                          order.push_back("data");
                        },
                        [&](const std::string& e) {
                          std::lock_guard lk(m);
                          order.push_back(e);
                        })
                    .value();
  stream->start().value();
  mem->mic.push({0.0f});
  mem->mic.raise_error("stream overflow");
  mem->mic.push({0.0f});  // an error alone does not stop the stream
  mem->mic.flush();
  std::lock_guard lk(m);
  EXPECT_EQ(order, (std::vector<std::string>{"data", "stream overflow", "data"}));
}

TEST_F(OsMemory, ReleasedStreamGetsNoMoreCallbacks) {
  std::atomic<int> calls{0};
  auto dev = *mem->mic.default_device();
  // A null error callback is accepted, and so is a null data callback in other tests.
  auto stream = mem->mic.open(dev, {48000, 1, "F32"}, [&](std::span<const float>) { ++calls; }, nullptr).value();
  stream->start().value();
  for (int i = 0; i < 20; ++i) mem->mic.push({0.0f});
  // Does not return while a callback is still running, which is what allows the callback to refer
  // to a local such as calls.
  stream.reset();  // mid-delivery: whatever was not delivered yet is dropped
  // How far the worker got is a matter of timing, so any number from 0 to 20 is right. What is
  // fixed is that the number no longer moves after the release.
  const int seen = calls.load();
  EXPECT_LE(seen, 20);
  EXPECT_FALSE(mem->mic.push({0.0f}));
  EXPECT_EQ(mem->mic.live(), 0u);
  EXPECT_EQ(calls.load(), seen);
}

TEST_F(OsMemory, StreamMayBeReleasedFromItsOwnErrorCallback) {
  // A recorder that drops its stream when the device fails must not deadlock.
  std::unique_ptr<os::InputStream> stream;
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  auto dev = *mem->mic.default_device();
  stream = mem->mic
               .open(dev, {48000, 1, "F32"}, nullptr,
                     [&](const std::string&) {
                       std::lock_guard lk(m);
                       // Runs on the stream's own worker thread, which cannot join itself; the
                       // release has to return here all the same.
                       stream.reset();
                       released = true;
                       cv.notify_all();
                     })
               .value();
  stream->start().value();
  mem->mic.disconnect();
  std::unique_lock lk(m);
  // The predicate also covers a callback that finished before the wait began. The time limit turns
  // a deadlock into a failed test instead of a hang. The stream is looked at only after released
  // was seen under m, since the audio thread is the one that cleared it.
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return released; }));
  EXPECT_EQ(stream, nullptr);
}

TEST_F(OsMemory, NextStreamIsBuiltWhileAStreamReleasedInItsCallbackStillRuns) {
  // The source joins the worker of a stream released from inside its own callback once that callback has
  // returned: building the next stream must not wait for it, as here the callback waits for what the
  // builder holds.
  std::unique_ptr<os::InputStream> stream;
  // Shared with the callback, which may still run after this test has returned.
  struct Shared {
    // Plays the part of a lock that the builder of the next stream holds and the old callback
    // wants.
    std::mutex held;
    std::atomic<bool> released{false};
  };
  auto shared = std::make_shared<Shared>();
  auto dev = *mem->mic.default_device();
  // Taken before the stream starts, so that the callback is certain to block on it whenever it
  // runs.
  std::unique_lock hold(shared->held);
  stream = mem->mic
               .open(dev, {48000, 1, "F32"},
                     [&stream, shared](std::span<const float>) {
                       stream.reset();
                       // Set after the release has returned, so seeing it proves two things:
                       // releasing from inside the callback did not hang, and the worker is now at
                       // or about to reach the lock.
                       shared->released = true;
                       std::lock_guard wait(shared->held);
                     },
                     nullptr)
               .value();
  stream->start().value();
  ASSERT_TRUE(mem->mic.push({0.0f}));
  (void)testing_support::eventually([&] { return shared->released.load(); });
  // The wait's own result is dropped above because this line checks the flag itself and ends the
  // test if the callback never got that far.
  ASSERT_TRUE(shared->released);

  Captured cap;
  // The old callback is still stuck on the mutex this thread holds. An open() that joined its
  // worker here would wait for something only this thread can release, and never return.
  auto next = mem->mic.open(dev, {48000, 1, "F32"}, cap.data(), cap.error()).value();
  // Lets the old callback finish, so its worker can be joined by a later open().
  hold.unlock();
  next->start().value();
  ASSERT_TRUE(mem->mic.push({0.5f}));
  mem->mic.flush();
  auto again = mem->mic.open(dev, {48000, 1, "F32"}, nullptr, nullptr);  // joins the finished worker
  ASSERT_TRUE(again);
  std::lock_guard lk(cap.m);
  EXPECT_EQ(cap.samples, std::vector<float>{0.5f});
}

TEST_F(OsMemory, StreamOpenedFromAnotherThreadIsReachedByTheTest) {
  // The module opens and starts the stream on a worker; the test waits for it and feeds it.
  Captured cap;
  // Written by the recorder thread and released by the test thread, which is why the join has to
  // come between the two.
  std::unique_ptr<os::InputStream> stream;
  std::thread recorder([&] {
    auto& mic = os::backend().mic;
    auto dev = mic.default_device().value();
    stream = mic.open(dev, mic.default_format(dev).value(), cap.data(), cap.error()).value();
    stream->start().value();
  });
  // The stream appears on another thread at an unknown moment. Blocks pushed before it was opened
  // would find nobody to take them and be lost from the count.
  ASSERT_TRUE(mem->mic.wait_until_streaming());
  recorder.join();
  // Several feeders at once: every sample arrives exactly once.
  std::vector<std::thread> feeders;
  // Four threads push 100 blocks of three samples each, 1200 in all. The values are equal because
  // blocks of different feeders may interleave in any order; only the total is fixed.
  for (int t = 0; t < 4; ++t)
    feeders.emplace_back([&] {
      for (int i = 0; i < 100; ++i) mem->mic.push({1.0f, 1.0f, 1.0f});
    });
  for (auto& f : feeders) f.join();
  mem->mic.flush();
  stream.reset();
  std::lock_guard lk(cap.m);
  EXPECT_EQ(cap.samples.size(), 4u * 100u * 3u);
}

TEST_F(OsMemory, MicrophoneDeviceListAndFailures) {
  // The devices differ in the stage at which they fail: usb at none, nameless when asked for its
  // format, broken on open and stuck on start. The last two fields hold the open and the start
  // error.
  os::MemoryInputDevice usb{{"usb-1", "USB Mic", false}, os::AudioFormat{44100, 2, "I16"}, std::nullopt, std::nullopt};
  os::MemoryInputDevice nameless{{"hw-2", std::nullopt, true}, std::unexpected("no config"), std::nullopt, std::nullopt};
  os::MemoryInputDevice broken{{"hw-3", "Broken", false}, os::AudioFormat{}, "build refused", std::nullopt};
  os::MemoryInputDevice stuck{{"hw-4", "Stuck", false}, os::AudioFormat{}, std::nullopt, "start refused"};
  mem->mic.set_devices({usb, nameless, broken, stuck});

  auto list = mem->mic.devices().value();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].name, std::optional<std::string>("USB Mic"));
  EXPECT_EQ(list[1].name, std::nullopt);
  // The default is the entry whose flag is true, not the first in the list.
  EXPECT_EQ(mem->mic.default_device()->id, "hw-2");
  EXPECT_EQ(mem->mic.default_format(list[0])->channels, 2);
  EXPECT_EQ(mem->mic.default_format(list[1]).error(), "no config");

  EXPECT_EQ(mem->mic.open(list[2], {}, nullptr, nullptr).error(), "build refused");
  auto s = mem->mic.open(list[3], {}, nullptr, nullptr);
  // Opening works and only start() fails, so a caller has to check both results. After the failed
  // start the source does not count as streaming.
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->start().error(), "start refused");
  EXPECT_FALSE(mem->mic.streaming());

  // A device that is no longer listed.
  os::InputDevice gone{"usb-9", "Gone", false};
  EXPECT_EQ(mem->mic.default_format(gone).error(), os::kDeviceGone);
  EXPECT_EQ(mem->mic.open(gone, {}, nullptr, nullptr).error(), os::kDeviceGone);

  mem->mic.set_devices({});
  // An empty list simply has no default device, while a list that cannot be read is an error, as
  // set below.
  EXPECT_EQ(mem->mic.default_device(), std::nullopt);
  mem->mic.set_list_error("no audio server");
  EXPECT_EQ(mem->mic.devices().error(), "no audio server");
}

TEST_F(OsMemory, SystemAudioStreamsLikeTheMicrophone) {
  Captured cap;
  mem->system_audio.script({{0.5f, -0.5f}});
  auto stream = mem->system_audio.open({16000, 1, "F32"}, cap.data(), cap.error()).value();
  EXPECT_EQ(mem->system_audio.last_format(), (os::AudioFormat{16000, 1, "F32"}));
  EXPECT_EQ(mem->mic.opened(), 0u);  // sources are separate
  stream->start().value();
  // Arrives behind the script, which was queued when the stream started: 0.5, -0.5, then 0.25.
  mem->system_audio.push({0.25f});
  mem->system_audio.disconnect();
  mem->system_audio.flush();
  {
    std::lock_guard lk(cap.m);
    EXPECT_EQ(cap.samples, (std::vector<float>{0.5f, -0.5f, 0.25f}));
    EXPECT_EQ(cap.errors.size(), 1u);
  }
  stream.reset();

  mem->system_audio.fail_open("Cannot reach the sound server");
  EXPECT_EQ(mem->system_audio.open({16000, 1, "F32"}, nullptr, nullptr).error(), "Cannot reach the sound server");
  // Clears the open failure; otherwise the next open() would be refused before the start failure
  // could be seen.
  mem->system_audio.fail_open(std::nullopt);
  mem->system_audio.fail_start("monitor refused");
  auto s = mem->system_audio.open({16000, 1, "F32"}, nullptr, nullptr).value();
  EXPECT_EQ(s->start().error(), "monitor refused");
}

// ---------------------------------------------------------------------------------------------------
// Clipboard and keys

TEST_F(OsMemory, PasteSequenceIsObservable) {
  auto& b = os::backend();
  const os::ClipboardContents former{{{"image/png", "image/png", 8, "\x89PNG"}, {"text/html", "text/html", 8, "<b>x</b>"}}};
  mem->clipboard.set_contents(former);
  mem->clipboard.tell_fetches(os::MemoryClipboard::Telling::requestors);
  // Runs while the chord is being sent, as a target window reading the clipboard would, so the
  // fetch falls between the write and the restore and is counted for this program's text.
  mem->keys.on_send([&](const std::string&) { mem->clipboard.fetch(0x0400012); });

  // What a paste does: set aside, put, Control+V (the target fetches), bring back.
  auto saved = b.clipboard.save(os::Selection::clipboard, 1000).value();
  EXPECT_EQ(saved, former);
  b.clipboard.write_text("dictated", os::Selection::clipboard, os::Keeping::passing).value();
  EXPECT_EQ(mem->clipboard.keeping(), os::Keeping::passing);
  b.keys.send("Control+V").value();
  // the fetch came from a window of the client whose window 0x0400003 is; not from 0x0600003's
  EXPECT_EQ(b.clipboard.fetches(0x0400003)->by_window, 1u);
  EXPECT_EQ(b.clipboard.fetches(0x0600003)->by_window, 0u);
  // With no window to compare against, the count by window is empty rather than 0, so a caller can
  // tell "unknown" from "none".
  EXPECT_EQ(b.clipboard.fetches(0)->by_window, std::nullopt);
  EXPECT_EQ(b.clipboard.restore(os::Selection::clipboard, saved).value(), os::Restored::done);

  EXPECT_EQ(mem->clipboard.contents(), former);
  EXPECT_EQ(mem->clipboard.keeping(), std::nullopt);
  // Holds just what write_text() was given; neither the test's own set_contents() nor the restore
  // adds to it.
  EXPECT_EQ(mem->clipboard.writes(), (std::vector<std::string>{"dictated"}));
  // The keystroke saw the dictated text on the clipboard.
  EXPECT_EQ(mem->keys.sent(), (std::vector<os::SentChord>{{"Control+V", "dictated"}}));
  // a fetch while the selection is not this program's is not counted
  mem->clipboard.fetch(0x0400012);
  EXPECT_EQ(b.clipboard.fetches(0x0400003)->all, 1u);
}

// What restore() does depends on who wrote last. set_text() stands for a copy made in another
// program, so the first restore backs off and leaves it; after a second write_text() nothing has
// come between and the restore goes through.
TEST_F(OsMemory, ARestoreLeavesACopyMadeSinceTheWrite) {
  auto& b = os::backend();
  b.clipboard.write_text("dictated", os::Selection::clipboard, os::Keeping::passing).value();
  mem->clipboard.set_text("copied meanwhile");
  EXPECT_EQ(b.clipboard.restore(os::Selection::clipboard, {}).value(), os::Restored::left_to_new_owner);
  EXPECT_EQ(mem->clipboard.text(), "copied meanwhile");
  // empty contents give the selection up
  b.clipboard.write_text("dictated", os::Selection::clipboard, os::Keeping::passing).value();
  EXPECT_EQ(b.clipboard.restore(os::Selection::clipboard, {}).value(), os::Restored::done);
  EXPECT_EQ(mem->clipboard.contents(), os::ClipboardContents{});
}

TEST_F(OsMemory, ClipboardAndKeyFailures) {
  EXPECT_EQ(mem->clipboard.save(os::Selection::clipboard, 0).value(), os::ClipboardContents{});  // no owner
  EXPECT_FALSE(mem->clipboard.fetches(0x400001).has_value()) << "fetches are not told unless the test asks";
  mem->clipboard.set_text("12345");
  // Five bytes against a cap of 4: the save is refused as a whole rather than cut short.
  EXPECT_TRUE(mem->clipboard.save(os::Selection::clipboard, 4).error().too_large);

  mem->clipboard.fail_save(os::ClipboardSaveFailure{.detail = "no display"});
  EXPECT_EQ(mem->clipboard.save(os::Selection::clipboard, 100).error().detail, "no display");
  mem->clipboard.fail_write("owner lost");
  EXPECT_EQ(mem->clipboard.write_text("x", os::Selection::clipboard, os::Keeping::lasting).error(), "owner lost");
  // A write that failed leaves no record, so writes() tells what really reached the clipboard.
  EXPECT_TRUE(mem->clipboard.writes().empty());

  // Text that does not parse as a chord is an error of its own, found even with no failure set.
  EXPECT_FALSE(mem->keys.send("Control+Nope").has_value());
  mem->keys.fail("XTest extension missing");
  EXPECT_EQ(mem->keys.send("Control+Z").error(), "XTest extension missing");
  EXPECT_TRUE(mem->keys.sent().empty());
  mem->keys.fail(std::nullopt);
  EXPECT_TRUE(mem->keys.send("ctrl+z").has_value());
  // Recorded in canonical form, so expectations need not follow the spelling the caller used.
  EXPECT_EQ(mem->keys.sent().at(0).chord, "Control+Z");
}

// ---------------------------------------------------------------------------------------------------
// Shortcuts

TEST_F(OsMemory, ShortcutPressesReachTheHandlerOnlyWhileRegistered) {
  auto& sc = os::backend().shortcuts;
  std::mutex m;
  std::vector<std::pair<std::uint32_t, os::KeyState>> events;
  // Called on whichever thread presses the key, here both the presser and the test thread, hence
  // the lock.
  sc.set_handler([&](std::uint32_t id, os::KeyState st) {
    std::lock_guard lk(m);
    events.emplace_back(id, st);
  });
  const auto dictation = os::parse_chord("Control+Shift+Space").value();
  const auto answer = os::parse_chord("Control+Shift+H").value();

  // Nothing can be registered before the display is open.
  auto early = sc.register_chord(dictation);
  ASSERT_FALSE(early.has_value());
  EXPECT_NE(early.error().find("register"), std::string::npos);

  ASSERT_TRUE(sc.open().has_value());
  ASSERT_TRUE(sc.register_chord(dictation).has_value());
  ASSERT_TRUE(sc.register_chord(answer).has_value());
  EXPECT_EQ(mem->shortcuts.registered(), (std::vector<std::string>{"Control+Shift+Space", "Control+Shift+H"}));

  EXPECT_FALSE(mem->shortcuts.press("Control+Shift+K"));  // not grabbed: the handler never hears it
  std::thread presser([&] {
    // Presses match by combination, so "Ctrl" reaches the grab that was registered as "Control".
    EXPECT_TRUE(mem->shortcuts.press("Ctrl+Shift+Space"));
    EXPECT_TRUE(mem->shortcuts.release("Ctrl+Shift+Space"));
  });
  // Joined before the next press, which makes the order of the expected events certain.
  presser.join();
  EXPECT_TRUE(mem->shortcuts.press("Control+Shift+H"));

  ASSERT_TRUE(sc.unregister_chord(dictation).has_value());
  EXPECT_FALSE(mem->shortcuts.press("Control+Shift+Space"));

  std::lock_guard lk(m);
  EXPECT_EQ(events, (std::vector<std::pair<std::uint32_t, os::KeyState>>{{dictation.id(), os::KeyState::pressed},
                                                                         {dictation.id(), os::KeyState::released},
                                                                         {answer.id(), os::KeyState::pressed}}));
  // The log keeps attempts, not successes: the registration refused before open() comes first.
  // Presses are not logged.
  EXPECT_EQ(mem->shortcuts.calls(),
            (std::vector<std::string>{"register Control+Shift+Space", "open", "register Control+Shift+Space",
                                      "register Control+Shift+H", "unregister Control+Shift+Space"}));
}

// A combination taken by another program is refused, and can be registered once it is freed. The
// spelling differs between the two sides on purpose, as the check goes by combination.
TEST_F(OsMemory, ShortcutHeldElsewhereCannotBeRegistered) {
  auto& sc = mem->shortcuts;
  sc.open().value();
  sc.hold_elsewhere("Control+Alt+K");
  auto r = sc.register_chord(os::parse_chord("ctrl+alt+k").value());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("register"), std::string::npos);
  EXPECT_FALSE(sc.is_registered("Control+Alt+K"));
  sc.free_elsewhere("Control+Alt+K");
  EXPECT_TRUE(sc.register_chord(os::parse_chord("ctrl+alt+k").value()).has_value());
  // Registering the same combination twice keeps one grab.
  EXPECT_TRUE(sc.register_chord(os::parse_chord("Control+Alt+K").value()).has_value());
  EXPECT_EQ(sc.registered().size(), 1u);

  sc.fail_unregister("BadAccess");
  EXPECT_EQ(sc.unregister_chord(os::parse_chord("Control+Alt+K").value()).error(), "BadAccess");
  // A failed release leaves the grab in place, so the chord must still be treated as registered.
  EXPECT_TRUE(sc.is_registered("Control+Alt+K"));

  // Closes the display and clears the failure set above, so open() below is a first attempt again;
  // sc still refers to the same object.
  os::install_memory_backend();
  sc.fail_open("cannot open display");
  EXPECT_EQ(sc.open().error(), "cannot open display");
  EXPECT_FALSE(sc.is_open());
}

// ---------------------------------------------------------------------------------------------------
// Foreground, secrets, opener, permissions

TEST_F(OsMemory, ForegroundRemembersAndActivates) {
  auto& fg = os::backend().foreground;
  EXPECT_EQ(fg.frontmost(), std::nullopt);
  mem->foreground.set_frontmost(os::AppInfo{4242, "Editor", "editor"});
  mem->foreground.add_app(os::AppInfo{77, std::nullopt, "terminal"});
  EXPECT_EQ(fg.frontmost()->pid, 4242);

  ASSERT_TRUE(fg.activate(77).has_value());
  EXPECT_EQ(fg.frontmost(), (os::AppInfo{77, std::nullopt, "terminal"}));

  mem->foreground.quit(4242);
  EXPECT_FALSE(fg.activate(4242).has_value());
  // Both apps have quit by now, so there is nothing left to be in front.
  mem->foreground.quit(77);
  EXPECT_EQ(fg.frontmost(), std::nullopt);
  // The refused activation of 4242 leaves no entry.
  EXPECT_EQ(mem->foreground.activations(), std::vector<std::int32_t>{77});
}

TEST_F(OsMemory, SecretsTellNotFoundFromUnavailable) {
  auto& s = os::backend().secrets;
  // Two layers: value() unwraps the result of asking, and the empty optional inside says that no
  // such entry exists.
  EXPECT_EQ(s.read("svc", "acc").value(), std::nullopt);  // not found is no error

  ASSERT_TRUE(s.store("svc", "acc", "token-1").has_value());
  ASSERT_TRUE(s.store("svc", "acc", "token-2").has_value());  // replaces
  EXPECT_EQ(s.read("svc", "acc").value(), std::optional<std::string>("token-2"));
  EXPECT_EQ(s.read("other", "acc").value(), std::nullopt);  // service is part of the key

  // The length is given because these bytes are no valid text; a secret must come back byte for
  // byte.
  const std::string not_utf8("\xff\xfe", 2);
  mem->secrets.put("svc", "raw", not_utf8);
  EXPECT_EQ(s.read("svc", "raw").value(), std::optional<std::string>(not_utf8));

  // While locked, reading, storing and removing all fail with the same text, which keeps "cannot
  // tell" apart from "not there". peek() goes round the lock, for checks by the test.
  mem->secrets.set_locked(true);
  EXPECT_EQ(s.read("svc", "acc").error(), os::MemorySecrets::kLockedText);
  EXPECT_EQ(s.store("svc", "new", "x").error(), os::MemorySecrets::kLockedText);
  EXPECT_EQ(s.remove("svc", "acc").error(), os::MemorySecrets::kLockedText);
  mem->secrets.set_locked(false);
  EXPECT_EQ(mem->secrets.peek("svc", "acc"), std::optional<std::string>("token-2"));  // locking lost nothing
  EXPECT_EQ(mem->secrets.peek("svc", "new"), std::nullopt);

  mem->secrets.fail_store("write refused");
  EXPECT_EQ(s.store("svc", "acc", "token-3").error(), "write refused");
  EXPECT_EQ(s.read("svc", "acc").value(), std::optional<std::string>("token-2"));
  mem->secrets.fail_store(std::nullopt);

  ASSERT_TRUE(s.remove("svc", "acc").has_value());
  ASSERT_TRUE(s.remove("svc", "acc").has_value());  // absent: still success
  EXPECT_EQ(mem->secrets.size(), 1u);
  // Calls are counted even when they fail: six reads with the locked one, four stores with the
  // locked and the refused one, three removes with the locked and the absent one. put() and peek()
  // are the test's own and do not count.
  EXPECT_EQ(mem->secrets.reads(), 6u);
  EXPECT_EQ(mem->secrets.stores(), 4u);
  EXPECT_EQ(mem->secrets.removes(), 3u);
}

TEST_F(OsMemory, OpenerRecordsWhatWasOpened) {
  auto& o = os::backend().opener;
  ASSERT_TRUE(o.open_uri("https://example.test/a?b=c#d").has_value());
  // Recorded as a URI, in which the space becomes %20 and the # becomes %23; left as it is, the #
  // would begin a fragment and cut the file name short.
  ASSERT_TRUE(o.open_path("/tmp/meetings/a b#1.md").has_value());
  ASSERT_TRUE(o.reveal("/tmp/audio/x.wav").has_value());
  EXPECT_EQ(mem->opener.opened(),
            (std::vector<std::string>{"https://example.test/a?b=c#d", "file:///tmp/meetings/a%20b%231.md"}));
  EXPECT_EQ(mem->opener.revealed(), std::vector<std::filesystem::path>{"/tmp/audio/x.wav"});
  mem->opener.fail("no handler for this type");
  EXPECT_EQ(o.open_uri("mailto:x@example.test").error(), "no handler for this type");
  EXPECT_EQ(mem->opener.opened().size(), 2u);
}

// Encoding works on bytes, so ü in UTF-8 becomes two escapes, %C3%BC. Slashes stay, since they
// separate the path's parts.
TEST(OsFileUri, EncodesEverythingButPlainBytes) {
  EXPECT_EQ(os::file_uri("/a/b-c_d.e~f"), "file:///a/b-c_d.e~f");
  EXPECT_EQ(os::file_uri("/x/ü %?;\n"), "file:///x/%C3%BC%20%25%3F%3B%0A");
  const auto rel = os::file_uri("rel/name.txt");
  EXPECT_EQ(rel.rfind("file:///", 0), 0u);
  EXPECT_EQ(rel.substr(rel.size() - 13), "/rel/name.txt");
}

TEST_F(OsMemory, PermissionsAreSettableAndRequestsRecorded) {
  auto& p = os::backend().permissions;
  EXPECT_EQ(p.status(), (os::PermissionState{os::Access::granted, os::Access::granted, os::Access::granted}));
  mem->permissions.set(os::Permission::microphone, os::Access::not_determined);
  mem->permissions.set(os::Permission::screen, os::Access::denied);
  EXPECT_EQ(os::to_text(p.status().microphone), "not_determined");
  EXPECT_EQ(os::to_text(p.status().screen), "denied");
  EXPECT_EQ(os::to_text(p.status().accessibility), "granted");

  // Without a scripted answer a request changes nothing; with one it takes the user's choice.
  EXPECT_EQ(p.request(os::Permission::screen), os::Access::denied);
  // The answer is given in advance. When the request comes it is returned and also becomes the new
  // status.
  mem->permissions.on_request(os::Permission::microphone, os::Access::granted);
  EXPECT_EQ(p.request(os::Permission::microphone), os::Access::granted);
  EXPECT_EQ(p.status().microphone, os::Access::granted);
  EXPECT_EQ(mem->permissions.requests(),
            (std::vector<os::Permission>{os::Permission::screen, os::Permission::microphone}));

  ASSERT_TRUE(p.open_settings(os::Permission::microphone).has_value());
  mem->permissions.fail_open_settings("no settings application");
  EXPECT_EQ(p.open_settings(os::Permission::screen).error(), "no settings application");
  // Only the call that succeeded is listed; the refused one for the screen is not.
  EXPECT_EQ(mem->permissions.settings_opened(), std::vector<os::Permission>{os::Permission::microphone});

  EXPECT_EQ(os::permission_from_text("screen"), os::Permission::screen);
  EXPECT_EQ(os::permission_from_text("accessibility"), os::Permission::accessibility);
  // Names must match exactly, including case.
  EXPECT_EQ(os::permission_from_text("Microphone"), std::nullopt);
  EXPECT_EQ(os::permission_from_text(""), std::nullopt);
}

// ---------------------------------------------------------------------------------------------------
// Screens, session, autostart

TEST_F(OsMemory, ScreensGiveSyntheticImages) {
  auto& sc = os::backend().screens;
  auto mons = sc.monitors().value();
  ASSERT_EQ(mons.size(), 1u);
  EXPECT_TRUE(mons[0].primary);

  mem->screens.set_monitors({{3, "DP-1", 0, 0, 4, 2, false}, {7, "HDMI-1", 4, 0, 3, 3, true}});
  auto img = sc.capture(3).value();
  ASSERT_EQ(img.width, 4u);
  ASSERT_EQ(img.height, 2u);
  // Four bytes per pixel with no padding between rows: 4 x 2 pixels make 32 bytes.
  ASSERT_EQ(img.rgba.size(), 4u * 2u * 4u);
  // Top-left, then the bottom-right pixel.
  EXPECT_EQ((std::vector<std::uint8_t>(img.rgba.begin(), img.rgba.begin() + 4)),
            (std::vector<std::uint8_t>{0, 0, 120, 255}));
  EXPECT_EQ((std::vector<std::uint8_t>(img.rgba.end() - 4, img.rgba.end())),
            (std::vector<std::uint8_t>{255, 255, 120, 255}));

  // Returned as it was given, although monitor 7 is 3 x 3; the image is not scaled to the monitor.
  os::Image given{1, 1, {9, 8, 7, 255}};
  mem->screens.set_image(7, given);
  EXPECT_EQ(sc.capture(7).value(), given);
  EXPECT_FALSE(sc.capture(99).has_value());
  // The capture of the unknown monitor 99 is not recorded.
  EXPECT_EQ(mem->screens.captures(), (std::vector<std::uint32_t>{3, 7}));

  mem->screens.fail_capture("BadMatch");
  EXPECT_EQ(sc.capture(3).error(), "BadMatch");
  mem->screens.fail_monitors("no RandR");
  EXPECT_EQ(sc.monitors().error(), "no RandR");
}

TEST_F(OsMemory, SessionNoticesReachEveryWatcherOnTheFiringThread) {
  auto& se = os::backend().session;
  std::mutex m;
  std::vector<std::string> got;
  std::thread::id where;
  ASSERT_TRUE(se.watch([&](std::string_view reason) {
                  std::lock_guard lk(m);
                  got.emplace_back(reason);
                  where = std::this_thread::get_id();
                }).has_value());
  // fire() returns how many watchers it called.
  EXPECT_EQ(mem->session.fire("wake"), 1u);
  std::thread notifier([&] { mem->session.fire("unlock"); });
  // Read before join(), because a joined std::thread no longer has the id of the thread it ran.
  const auto notifier_id = notifier.get_id();
  notifier.join();
  {
    std::lock_guard lk(m);
    EXPECT_EQ(got, (std::vector<std::string>{"wake", "unlock"}));
    EXPECT_EQ(where, notifier_id);
  }

  mem->session.fail_watch("no system bus");
  EXPECT_EQ(se.watch([](std::string_view) {}).error(), "no system bus");
  // The refused watch() added nobody, so the first watcher is still the only one.
  EXPECT_EQ(mem->session.watchers(), 1u);
}

TEST_F(OsMemory, SessionWatcherMayWatchAgainFromInsideANotice) {
  // Receivers are called outside the facility's lock.
  auto& se = mem->session;
  se.watch([&](std::string_view) { se.watch([](std::string_view) {}).value(); }).value();
  // The watcher added during the notice is not called for that same notice, so the count is 1 here
  // and 2 only afterwards.
  EXPECT_EQ(se.fire("wake"), 1u);
  EXPECT_EQ(se.watchers(), 2u);
}

TEST_F(OsMemory, AutostartFlag) {
  auto& a = os::backend().autostart;
  EXPECT_FALSE(a.is_enabled().value());
  a.enable().value();
  EXPECT_TRUE(a.is_enabled().value());
  mem->autostart.fail("autostart folder not writable");
  EXPECT_EQ(a.disable().error(), "autostart folder not writable");
  EXPECT_EQ(a.is_enabled().error(), "autostart folder not writable");
  // enabled() reads the flag directly and is not touched by the failure, so it can show that the
  // refused disable() changed nothing.
  EXPECT_TRUE(mem->autostart.enabled());
  mem->autostart.fail(std::nullopt);
  a.disable().value();
  EXPECT_FALSE(mem->autostart.enabled());
}

}  // namespace
