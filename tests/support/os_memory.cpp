/*
 * Stands in for the desktop with in-memory doubles for audio input, clipboard, keys, shortcuts,
 * windows, secrets and the like. Test-side methods set state or make calls fail, the interface
 * methods act on that state and record what was asked, and reset() clears both between tests.
 * Mutexes guard the state, and callbacks run with them released so that they may call back in.
 * Audio alone has threads: a pushed block goes through a stream's queue to its delivery thread and
 * on to the callback. install_memory_backend() resets the one shared backend before installing it.
 */
#include "support/os_memory.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>

#include <fmt/format.h>

namespace os {

// ---------------------------------------------------------------------------------------------------
// Scripted sample sources

namespace {

// One entry of a stream's queue. Notices travel in the same queue as samples, so an error reaches
// its callback after the blocks pushed before it.
struct Item {
  std::vector<float> samples;
  std::optional<std::string> error;  // set: an error notice instead of samples
};

}  // namespace

// The state of one stream, shared by its MemoryStream, the source's list and its delivery thread,
// so it lives until the last of them lets go. Shared::m guards it, except that the delivery thread
// reads the callbacks unlocked.
struct MemorySource::Core {
  DataCallback on_data;
  ErrorCallback on_error;
  std::optional<std::string> start_error;
  std::deque<Item> queue;
  bool started = false;
  // Set by the stream's destructor or by the end of the source; the delivery thread then leaves
  // its loop and whatever is queued is dropped.
  bool closed = false;
  // Set as soon as the device-gone notice is queued: push() refuses from then on, while items
  // queued earlier are still delivered.
  bool disconnected = false;
  bool busy = false;      // a callback is running
  bool finished = false;  // its delivery thread has left its last callback and is ending
};

namespace {

// A started stream's delivery thread. The stream joins it; one released from inside its own callback
// cannot, so the source joins that one once it has finished (see join_finished).
struct Worker {
  // The stream's destructor finds its own thread by comparing this pointer.
  std::shared_ptr<MemorySource::Core> core;
  std::thread thread;
};

}  // namespace

// One mutex and one condition variable for the source and all its streams: streams are few and short.
struct MemorySource::Shared {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Core>> streams;  // live ones (closed ones are pruned)
  std::vector<Worker> workers;                 // delivery threads not yet joined
  bool source_gone = false;                    // the source has ended: no stream starts any more
  // Counts the streams made since the last reset, whether or not they were started.
  std::size_t opened = 0;
  // Blocks waiting for the next stream to be made, which takes them all.
  std::vector<std::vector<float>> script;
  std::optional<AudioFormat> last_format;

  // The caller must hold m, here and in current().
  void prune() {
    std::erase_if(streams, [](const auto& c) { return c->closed; });
  }
  // The newest stream still open, or null. With several open, push(), raise_error() and
  // disconnect() reach just this one.
  std::shared_ptr<Core> current() {
    prune();
    return streams.empty() ? nullptr : streams.back();
  }
};

namespace {

using Shared = MemorySource::Shared;
using Core = MemorySource::Core;

// Body of a delivery thread: it takes one item at a time under the lock and runs the callback
// without it. The shared pointers come by value, so the mutex and the core outlive the stream and
// the source for as long as this runs.
void deliver(std::shared_ptr<Shared> s, std::shared_ptr<Core> c) {
  std::unique_lock lk(s->m);
  for (;;) {
    s->cv.wait(lk, [&] { return c->closed || !c->queue.empty(); });
    if (c->closed) break;
    Item item = std::move(c->queue.front());
    c->queue.pop_front();
    // Covers the time between taking the item and the callback's return. Without it flush() would
    // see an empty queue and return while the callback was still at work.
    c->busy = true;
    // Unlocked so that a callback may push, query the source or release its own stream, all of
    // which take this mutex.
    lk.unlock();
    // The callbacks are only replaced by this thread (below) or after it has been joined.
    if (item.error) {
      if (c->on_error) c->on_error(*item.error);
    } else if (c->on_data) {
      c->on_data(std::span<const float>(item.samples));
    }
    lk.lock();
    c->busy = false;
    s->cv.notify_all();
  }
  // Drop what the callbacks hold as soon as the stream is gone (they may keep a module's state alive).
  c->on_data = nullptr;
  c->on_error = nullptr;
  c->queue.clear();
  // No callback runs after this point, so join_finished() can join the thread and wait only for it
  // to return.
  c->finished = true;
  s->cv.notify_all();
}

class MemoryStream final : public InputStream {
 public:
  MemoryStream(std::shared_ptr<Shared> s, std::shared_ptr<Core> c) : s_(std::move(s)), c_(std::move(c)) {}

  // Closes the stream, then joins the delivery thread if its entry is still listed and this is
  // another thread. After such a join no callback of this stream runs any more, so what the
  // callbacks refer to may be destroyed.
  ~MemoryStream() override {
    std::thread worker;
    {
      std::lock_guard lk(s_->m);
      c_->closed = true;
      c_->queue.clear();
      s_->prune();
      s_->cv.notify_all();
      auto it = std::find_if(s_->workers.begin(), s_->workers.end(), [&](const Worker& w) { return w.core == c_; });
      if (it == s_->workers.end()) {
        // never started, or the ended source has joined its worker already
        c_->on_data = nullptr;
        c_->on_error = nullptr;
      } else if (it->thread.get_id() != std::this_thread::get_id()) {
        // The handle is taken under the lock but joined after it: the delivery thread needs the
        // lock to notice the close and end, so joining inside this block would deadlock.
        worker = std::move(it->thread);
        s_->workers.erase(it);
      }
      // else released from inside its own callback: the worker ends once the callback returns, and the
      // source joins it then.
    }
    if (worker.joinable()) worker.join();
  }

  // Starting twice succeeds without a second thread. Items queued before the start, such as
  // scripted blocks, are delivered once the thread runs.
  std::expected<void, std::string> start() override {
    std::lock_guard lk(s_->m);
    if (s_->source_gone) return std::unexpected(std::string("The in-memory source has ended"));
    if (c_->start_error) return std::unexpected(*c_->start_error);
    if (c_->started) return {};
    c_->started = true;
    // The new thread blocks on the held mutex until its entry is in the list, so a callback that
    // releases the stream at once still finds the entry.
    s_->workers.push_back(Worker{c_, std::thread(deliver, s_, c_)});
    s_->cv.notify_all();
    return {};
  }

 private:
  std::shared_ptr<Shared> s_;
  std::shared_ptr<Core> c_;
};

}  // namespace

MemorySource::MemorySource() : shared_(std::make_shared<Shared>()) {}

MemorySource::~MemorySource() {
  // Streams that outlive their source stop delivering: nothing could reach them any more.
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(shared_->m);
    shared_->source_gone = true;
    for (auto& w : shared_->workers) {
      w.core->closed = true;
      w.core->queue.clear();
      workers.push_back(std::move(w.thread));
    }
    shared_->workers.clear();
    shared_->cv.notify_all();
  }
  // Joined without the lock, which the threads need in order to end. A callback in progress is
  // waited for, so the source must not be destroyed from inside one.
  for (auto& t : workers) t.join();
}

// Collects the threads of streams that were released from inside their own callbacks.
// make_stream() and reset_source() call it, so such threads do not pile up over a long test. The
// joins again happen outside the lock.
void MemorySource::join_finished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lk(shared_->m);
    std::erase_if(shared_->workers, [&](Worker& w) {
      if (!w.core->finished) return false;
      done.push_back(std::move(w.thread));
      return true;
    });
  }
  for (auto& t : done) t.join();
}

// True means that the block is queued, not that it has been delivered; flush() waits for that.
// Samples are accepted before start() too and wait in the queue. With no open stream, or a
// disconnected one, the block is dropped and the answer is false.
bool MemorySource::push(std::vector<float> interleaved) {
  std::lock_guard lk(shared_->m);
  auto c = shared_->current();
  if (!c || c->disconnected) return false;
  c->queue.push_back(Item{std::move(interleaved), std::nullopt});
  shared_->cv.notify_all();
  return true;
}

void MemorySource::script(std::vector<std::vector<float>> blocks) {
  std::lock_guard lk(shared_->m);
  for (auto& b : blocks) shared_->script.push_back(std::move(b));
}

// Sets no flag on the stream, so samples may follow the error. Unlike push() it also works on a
// disconnected stream.
bool MemorySource::raise_error(std::string text) {
  std::lock_guard lk(shared_->m);
  auto c = shared_->current();
  if (!c) return false;
  c->queue.push_back(Item{{}, std::move(text)});
  shared_->cv.notify_all();
  return true;
}

// The flag changes at once but the notice goes to the end of the queue, so the callbacks see the
// blocks pushed earlier and then kDeviceGone. A second call answers false and adds no second
// notice.
bool MemorySource::disconnect() {
  std::lock_guard lk(shared_->m);
  auto c = shared_->current();
  if (!c || c->disconnected) return false;
  c->disconnected = true;
  c->queue.push_back(Item{{}, std::string(kDeviceGone)});
  shared_->cv.notify_all();
  return true;
}

// Returns once no open, started stream has a queued item or a running callback. Streams not yet
// started are passed over, because nothing would drain their queues. Calling this from inside the
// callback of an open stream would wait for that same callback and not return.
void MemorySource::flush() {
  std::unique_lock lk(shared_->m);
  shared_->cv.wait(lk, [&] {
    return std::none_of(shared_->streams.begin(), shared_->streams.end(), [](const auto& c) {
      return !c->closed && c->started && (c->busy || !c->queue.empty());
    });
  });
}

bool MemorySource::wait_until_streaming(std::chrono::milliseconds limit) {
  std::unique_lock lk(shared_->m);
  // start() wakes this wait. The answer is false when the limit passes first.
  return shared_->cv.wait_for(lk, limit, [&] {
    return std::any_of(shared_->streams.begin(), shared_->streams.end(),
                       [](const auto& c) { return !c->closed && c->started && !c->disconnected; });
  });
}

std::size_t MemorySource::opened() const {
  std::lock_guard lk(shared_->m);
  return shared_->opened;
}

// Counts open streams, including those not started; streaming() asks for a started one that is
// still connected.
std::size_t MemorySource::live() const {
  std::lock_guard lk(shared_->m);
  shared_->prune();
  return shared_->streams.size();
}

bool MemorySource::streaming() const {
  std::lock_guard lk(shared_->m);
  return std::any_of(shared_->streams.begin(), shared_->streams.end(),
                     [](const auto& c) { return !c->closed && c->started && !c->disconnected; });
}

std::optional<AudioFormat> MemorySource::last_format() const {
  std::lock_guard lk(shared_->m);
  return shared_->last_format;
}

// Makes the stream for both audio doubles. A start error is only stored in the core here, so
// opening succeeds and the failure shows when start() is called.
std::expected<std::unique_ptr<InputStream>, std::string> MemorySource::make_stream(
    const AudioFormat& format, DataCallback on_data, ErrorCallback on_error, std::optional<std::string> start_error) {
  // Has to come before the lock below, since it takes the same mutex itself.
  join_finished();
  auto core = std::make_shared<Core>();
  core->on_data = std::move(on_data);
  core->on_error = std::move(on_error);
  core->start_error = std::move(start_error);
  std::lock_guard lk(shared_->m);
  // The script is queued before the stream joins the list that push() searches, so scripted blocks
  // are delivered ahead of pushed ones. Clearing it afterwards keeps it from the next stream.
  for (auto& b : shared_->script) core->queue.push_back(Item{std::move(b), std::nullopt});
  shared_->script.clear();
  shared_->prune();
  shared_->streams.push_back(core);
  ++shared_->opened;
  shared_->last_format = format;
  return std::make_unique<MemoryStream>(shared_, core);
}

void MemorySource::reset_source() {
  join_finished();
  std::lock_guard lk(shared_->m);
  // Streams still open are forgotten, not closed: push() and live() no longer see them, but a
  // delivery thread goes on until its stream or the source is destroyed.
  shared_->streams.clear();
  shared_->opened = 0;
  shared_->script.clear();
  shared_->last_format.reset();
  shared_->cv.notify_all();
}

// ---------------------------------------------------------------------------------------------------
// Microphone and system audio

namespace {

std::vector<MemoryInputDevice> default_devices() {
  return {MemoryInputDevice{InputDevice{"memory-mic", "Memory Microphone", true}, AudioFormat{48000, 1, "F32"},
                            std::nullopt, std::nullopt}};
}

}  // namespace

MemoryMicrophone::MemoryMicrophone() : devices_(default_devices()) {}

std::expected<std::vector<InputDevice>, std::string> MemoryMicrophone::devices() {
  std::lock_guard lk(m_);
  // The list error affects this call alone; the default device, its format and open() still answer
  // from devices_.
  if (list_error_) return std::unexpected(*list_error_);
  std::vector<InputDevice> out;
  for (const auto& d : devices_) out.push_back(d.device);
  return out;
}

std::optional<InputDevice> MemoryMicrophone::default_device() {
  std::lock_guard lk(m_);
  for (const auto& d : devices_) {
    if (d.device.is_default) return d.device;
  }
  return std::nullopt;
}

std::expected<AudioFormat, std::string> MemoryMicrophone::default_format(const InputDevice& device) {
  std::lock_guard lk(m_);
  for (const auto& d : devices_) {
    // Matching goes by id, so a device that set_devices() has since removed is reported as gone.
    if (d.device.id == device.id) return d.format;
  }
  return std::unexpected(std::string(kDeviceGone));
}

// Waits for as long as opens are held and looks the device up only afterwards. A test can
// therefore hold an open, take the device away, let go and see kDeviceGone come back.
std::expected<std::unique_ptr<InputStream>, std::string> MemoryMicrophone::open(const InputDevice& device,
                                                                               const AudioFormat& format,
                                                                               DataCallback on_data,
                                                                               ErrorCallback on_error) {
  std::optional<std::string> start_error;
  {
    std::unique_lock lk(m_);
    ++waiting_;
    held_cv_.wait(lk, [&] { return !held_; });
    --waiting_;
    auto it = std::find_if(devices_.begin(), devices_.end(),
                           [&](const auto& d) { return d.device.id == device.id; });
    if (it == devices_.end()) return std::unexpected(std::string(kDeviceGone));
    if (it->open_error) return std::unexpected(*it->open_error);
    start_error = it->start_error;
    // Recorded before the stream starts, so it also names a device whose start will fail. A
    // refused open leaves the earlier value.
    last_device_ = it->device;
  }
  // m_ has been released by now, because make_stream() may wait for old delivery threads and takes
  // the source's own mutex.
  return make_stream(format, std::move(on_data), std::move(on_error), std::move(start_error));
}

void MemoryMicrophone::set_devices(std::vector<MemoryInputDevice> devices) {
  std::lock_guard lk(m_);
  devices_ = std::move(devices);
}

void MemoryMicrophone::set_list_error(std::optional<std::string> error) {
  std::lock_guard lk(m_);
  list_error_ = std::move(error);
}

std::optional<InputDevice> MemoryMicrophone::last_device() const {
  std::lock_guard lk(m_);
  return last_device_;
}

void MemoryMicrophone::hold_opens(bool held) {
  std::lock_guard lk(m_);
  held_ = held;
  held_cv_.notify_all();
}

std::size_t MemoryMicrophone::opens_waiting() const {
  std::lock_guard lk(m_);
  // Calls that were let go may still be counted until they wake, so the count is given only while
  // the hold is on.
  return held_ ? waiting_ : 0;
}

void MemoryMicrophone::reset() {
  reset_source();
  std::lock_guard lk(m_);
  held_ = false;
  // Lets blocked opens go. They get the mutex back only after this function ends, so they look
  // their device up in the default list.
  held_cv_.notify_all();
  devices_ = default_devices();
  list_error_.reset();
  last_device_.reset();
}

std::expected<std::unique_ptr<InputStream>, std::string> MemorySystemAudio::open(const AudioFormat& format,
                                                                                DataCallback on_data,
                                                                                ErrorCallback on_error) {
  std::optional<std::string> start_error;
  {
    std::lock_guard lk(m_);
    if (open_error_) return std::unexpected(*open_error_);
    // Copied into the stream at opening, so a later fail_start() affects only streams opened after
    // it.
    start_error = start_error_;
  }
  return make_stream(format, std::move(on_data), std::move(on_error), std::move(start_error));
}

void MemorySystemAudio::fail_open(std::optional<std::string> error) {
  std::lock_guard lk(m_);
  open_error_ = std::move(error);
}

void MemorySystemAudio::fail_start(std::optional<std::string> error) {
  std::lock_guard lk(m_);
  start_error_ = std::move(error);
}

void MemorySystemAudio::reset() {
  reset_source();
  std::lock_guard lk(m_);
  open_error_.reset();
  start_error_.reset();
}

// ---------------------------------------------------------------------------------------------------
// Clipboard and keys

std::expected<ClipboardContents, ClipboardSaveFailure> MemoryClipboard::save(Selection which, std::size_t cap) {
  std::lock_guard lk(m_);
  if (save_error_) return std::unexpected(*save_error_);
  const auto& c = held(which).contents;
  // Contents whose size equals the cap are still saved; only a larger size is refused.
  if (c.size() > cap)
    return std::unexpected(ClipboardSaveFailure{.too_large = true, .detail = fmt::format("{} bytes", c.size())});
  return c;
}

std::expected<void, std::string> MemoryClipboard::write_text(std::string_view text, Selection which, Keeping keeping) {
  std::lock_guard lk(m_);
  if (write_error_) return std::unexpected(*write_error_);
  auto& h = held(which);
  h.contents = ClipboardContents{.forms = {ClipboardForm{"UTF8_STRING", "UTF8_STRING", 8, std::string(text)}}};
  // Also marks that what the selection holds came from write_text(). restore() and fetch() depend
  // on the mark, and set_contents() clears it as a new owner would.
  h.written = keeping;
  h.writes.emplace_back(text);
  return {};
}

std::expected<Restored, std::string> MemoryClipboard::restore(Selection which, ClipboardContents contents) {
  std::lock_guard lk(m_);
  auto& h = held(which);
  // With nothing written, or the text already restored or replaced through set_contents(), the
  // present contents stay and the ones passed in are dropped.
  if (!h.written) return Restored::left_to_new_owner;
  h.contents = std::move(contents);
  h.written.reset();
  return Restored::done;
}

std::optional<ClipboardFetches> MemoryClipboard::fetches(std::uint64_t window) {
  std::lock_guard lk(m_);
  // The three answers follow telling_: no information at all, the total alone, or the total with
  // the count for one window. A window of 0 also leaves that count unset.
  if (telling_ == Telling::nothing) return std::nullopt;
  ClipboardFetches f{.all = fetched_by_.size()};
  if (telling_ == Telling::requestors && window != 0)
    f.by_window = static_cast<std::uint64_t>(std::count_if(fetched_by_.begin(), fetched_by_.end(), [&](auto r) {
      // Ids match when they agree outside CLIENT_MASK, so a request from a sibling id counts as
      // well. Were the mask 0xff, 0x1203 and 0x12f0 would both reduce to 0x1200 and match.
      return (r & ~CLIENT_MASK) == (window & ~CLIENT_MASK);
    }));
  return f;
}

void MemoryClipboard::set_contents(ClipboardContents contents, Selection which) {
  std::lock_guard lk(m_);
  held(which).contents = std::move(contents);
  held(which).written.reset();
}

void MemoryClipboard::set_text(std::optional<std::string> text, Selection which) {
  ClipboardContents c;
  // Without a text the contents have no forms at all, which differs from a form holding an empty
  // string: text() then answers nullopt and not "".
  if (text) c.forms.push_back({"UTF8_STRING", "UTF8_STRING", 8, std::move(*text)});
  set_contents(std::move(c), which);
}

ClipboardContents MemoryClipboard::contents(Selection which) const {
  std::lock_guard lk(m_);
  return held(which).contents;
}

std::optional<std::string> MemoryClipboard::text(Selection which) const {
  std::lock_guard lk(m_);
  for (const auto& f : held(which).contents.forms)
    if (f.target == "UTF8_STRING") return f.bytes;
  return std::nullopt;
}

std::optional<Keeping> MemoryClipboard::keeping(Selection which) const {
  std::lock_guard lk(m_);
  return held(which).written;
}

std::vector<std::string> MemoryClipboard::writes(Selection which) const {
  std::lock_guard lk(m_);
  return held(which).writes;
}

// Plays another program asking for the selection. It counts only while the written text is still
// there. Both selections share one list, and a new write does not empty it, so counts add up until
// reset().
void MemoryClipboard::fetch(std::uint64_t requestor, Selection which) {
  std::lock_guard lk(m_);
  if (held(which).written) fetched_by_.push_back(requestor);
}

void MemoryClipboard::tell_fetches(Telling telling) {
  std::lock_guard lk(m_);
  telling_ = telling;
}

void MemoryClipboard::fail_save(std::optional<ClipboardSaveFailure> failure) {
  std::lock_guard lk(m_);
  save_error_ = std::move(failure);
}

void MemoryClipboard::fail_write(std::optional<std::string> error) {
  std::lock_guard lk(m_);
  write_error_ = std::move(error);
}

void MemoryClipboard::reset() {
  std::lock_guard lk(m_);
  clipboard_ = {};
  primary_ = {};
  telling_ = Telling::nothing;
  fetched_by_.clear();
  save_error_.reset();
  write_error_.reset();
}

// A chord that does not parse, or a set error, leaves nothing recorded and runs no reaction.
std::expected<void, std::string> MemoryKeys::send(std::string_view chord) {
  auto parsed = parse_chord(chord);
  if (!parsed) return std::unexpected(parsed.error());
  std::function<void(const std::string&)> reaction;
  {
    std::lock_guard lk(m_);
    if (error_) return std::unexpected(*error_);
    // Copies the clipboard's text at the moment of sending, so a test can check what a paste would
    // have inserted even after the clipboard is restored. The clipboard's mutex is taken inside
    // this one, so clipboard code must not call into the keys while holding its own.
    sent_.push_back(SentChord{parsed->text(), clipboard_.text()});
    reaction = reaction_;
  }
  // Runs on a copy and without the lock, so the reaction may send again, read sent() or replace
  // itself.
  if (reaction) reaction(parsed->text());
  return {};
}

std::vector<SentChord> MemoryKeys::sent() const {
  std::lock_guard lk(m_);
  return sent_;
}

void MemoryKeys::fail(std::optional<std::string> error) {
  std::lock_guard lk(m_);
  error_ = std::move(error);
}

void MemoryKeys::on_send(std::function<void(const std::string& chord)> reaction) {
  std::lock_guard lk(m_);
  reaction_ = std::move(reaction);
}

void MemoryKeys::reset() {
  std::lock_guard lk(m_);
  sent_.clear();
  error_.reset();
  reaction_ = nullptr;
}

// ---------------------------------------------------------------------------------------------------
// Shortcuts

std::expected<void, std::string> MemoryShortcuts::open() {
  std::lock_guard lk(m_);
  // Noted before the error is tested, so calls() shows failed attempts too.
  calls_.emplace_back("open");
  if (open_error_) return std::unexpected(*open_error_);
  open_ = true;
  return {};
}

void MemoryShortcuts::set_handler(ShortcutHandler handler) {
  std::lock_guard lk(m_);
  handler_ = std::move(handler);
}

// The tests run in order: not open, then held elsewhere, then a repeat. Registering a chord that
// is already there succeeds and adds no second entry, so one unregister_chord() removes it.
std::expected<void, std::string> MemoryShortcuts::register_chord(const Chord& chord) {
  std::lock_guard lk(m_);
  const auto text = chord.text();
  calls_.push_back("register " + text);
  if (!open_) return std::unexpected(fmt::format("cannot register hotkey {}: not connected to the display", text));
  if (elsewhere_.contains(chord.id()))
    return std::unexpected(fmt::format("hotkey {} is already registered by another application", text));
  const bool have = std::any_of(registered_.begin(), registered_.end(),
                                [&](const Chord& c) { return c.id() == chord.id(); });
  if (!have) registered_.push_back(chord);
  return {};
}

std::expected<void, std::string> MemoryShortcuts::unregister_chord(const Chord& chord) {
  std::lock_guard lk(m_);
  calls_.push_back("unregister " + chord.text());
  // A refused call leaves the chord registered, so it still fires. Without an error, removing a
  // chord that was not there succeeds as well.
  if (unregister_error_) return std::unexpected(*unregister_error_);
  std::erase_if(registered_, [&](const Chord& c) { return c.id() == chord.id(); });
  return {};
}

// Plays a key event. It answers false, with nothing changed, when the chord does not parse, is not
// registered or no handler is set; true means that the handler ran and has returned.
bool MemoryShortcuts::fire(std::string_view chord, KeyState state) {
  auto parsed = parse_chord(chord);
  if (!parsed) return false;
  const auto id = parsed->id();
  ShortcutHandler handler;
  {
    std::lock_guard lk(m_);
    const bool have = std::any_of(registered_.begin(), registered_.end(),
                                  [&](const Chord& c) { return c.id() == id; });
    if (!have || !handler_) return false;
    handler = handler_;
    // Updated before the handler runs, so is_down() called from inside it agrees with the event.
    if (state == KeyState::pressed) down_.insert(id);
    else down_.erase(id);
  }
  // Runs without the lock, so the handler may register and unregister chords.
  handler(id, state);
  return true;
}

bool MemoryShortcuts::press(std::string_view chord) { return fire(chord, KeyState::pressed); }
bool MemoryShortcuts::release(std::string_view chord) { return fire(chord, KeyState::released); }

// The key goes up without the handler hearing of it, so only is_down() and any_down() reveal the
// change.
void MemoryShortcuts::lose_release(std::string_view chord) {
  if (auto parsed = parse_chord(chord)) {
    std::lock_guard lk(m_);
    down_.erase(parsed->id());
  }
}

std::expected<bool, std::string> MemoryShortcuts::is_down(std::uint32_t id) {
  std::lock_guard lk(m_);
  const bool have = std::any_of(registered_.begin(), registered_.end(), [&](const Chord& c) { return c.id() == id; });
  // An unregistered id is an error and not "up", so the caller can tell the two apart.
  if (!have) return std::unexpected(std::string("no such shortcut is registered"));
  return down_.contains(id);
}

std::expected<bool, std::string> MemoryShortcuts::any_down() {
  std::lock_guard lk(m_);
  // Looks at registered chords alone, so an id left in down_ after its chord was unregistered does
  // not count.
  return std::any_of(registered_.begin(), registered_.end(), [&](const Chord& c) { return down_.contains(c.id()); });
}

// Makes later registrations of the chord fail; one already made here stays and still fires. A
// chord that does not parse is ignored.
void MemoryShortcuts::hold_elsewhere(std::string_view chord) {
  if (auto parsed = parse_chord(chord)) {
    std::lock_guard lk(m_);
    elsewhere_.insert(parsed->id());
  }
}

void MemoryShortcuts::free_elsewhere(std::string_view chord) {
  if (auto parsed = parse_chord(chord)) {
    std::lock_guard lk(m_);
    elsewhere_.erase(parsed->id());
  }
}

void MemoryShortcuts::fail_open(std::optional<std::string> error) {
  std::lock_guard lk(m_);
  open_error_ = std::move(error);
}

void MemoryShortcuts::fail_unregister(std::optional<std::string> error) {
  std::lock_guard lk(m_);
  unregister_error_ = std::move(error);
}

bool MemoryShortcuts::is_open() const {
  std::lock_guard lk(m_);
  return open_;
}

bool MemoryShortcuts::is_registered(std::string_view chord) const {
  auto parsed = parse_chord(chord);
  if (!parsed) return false;
  std::lock_guard lk(m_);
  return std::any_of(registered_.begin(), registered_.end(),
                     [&](const Chord& c) { return c.id() == parsed->id(); });
}

std::vector<std::string> MemoryShortcuts::registered() const {
  std::lock_guard lk(m_);
  std::vector<std::string> out;
  for (const auto& c : registered_) out.push_back(c.text());
  return out;
}

std::vector<std::string> MemoryShortcuts::calls() const {
  std::lock_guard lk(m_);
  return calls_;
}

void MemoryShortcuts::reset() {
  std::lock_guard lk(m_);
  open_ = false;
  handler_ = nullptr;
  registered_.clear();
  elsewhere_.clear();
  down_.clear();
  calls_.clear();
  open_error_.reset();
  unregister_error_.reset();
}

// ---------------------------------------------------------------------------------------------------
// Foreground

std::optional<AppInfo> MemoryForeground::frontmost() {
  std::lock_guard lk(m_);
  if (!front_) return std::nullopt;
  auto it = running_.find(*front_);
  // front_ can name an application that has gone, for example when the hook in activate_window()
  // quits the one being activated, so the lookup may find nothing.
  if (it == running_.end()) return std::nullopt;
  return it->second;
}

std::expected<void, std::string> MemoryForeground::activate(std::int32_t pid) {
  std::lock_guard lk(m_);
  if (pid == 0 || !running_.contains(pid)) return std::unexpected(fmt::format("no running application with pid {}", pid));
  front_ = pid;
  activations_.push_back(pid);
  return {};
}

// Puts the application owning the window in front. A hook set by on_next_window_activation() runs
// in the middle of the change, so a test can act in the gap between the request and the new window
// coming forward.
std::expected<void, std::string> MemoryForeground::activate_window(std::uint64_t window) {
  std::unique_lock lk(m_);
  for (const auto& [k, app] : running_) {
    // A window of 0 matches nothing, not even an application whose own window is 0.
    if (window == 0 || app.window != window) continue;
    // Copied because the hook runs unlocked and may erase this entry, after which `k` and `app`
    // would dangle.
    const auto to = k;
    // Taking the hook out makes it run once, and keeps it from running again if it activates a
    // window itself.
    if (auto meanwhile = std::exchange(meanwhile_, nullptr)) {
      // Unless the old window keeps the front, frontmost() answers nullopt while the hook runs.
      if (!old_keeps_front_) front_.reset();
      lk.unlock();
      meanwhile();
      lk.lock();
    }
    front_ = to;
    window_activations_.push_back(window);
    // The loop must end here: the hook may have changed the map, so its iterator can no longer be
    // advanced.
    return {};
  }
  return std::unexpected(fmt::format("no window 0x{:x}", window));
}

void MemoryForeground::set_frontmost(std::optional<AppInfo> app) {
  std::lock_guard lk(m_);
  // Having nothing in front leaves the running applications listed, so they can still be
  // activated.
  if (!app) {
    front_.reset();
    return;
  }
  front_ = key(*app);
  // std::move is only a cast, so key() still reads the full value before the assignment takes it.
  running_[key(*app)] = std::move(*app);
}

void MemoryForeground::add_app(AppInfo app) {
  std::lock_guard lk(m_);
  running_[key(app)] = std::move(app);
}

void MemoryForeground::quit(std::int32_t pid) {
  std::lock_guard lk(m_);
  running_.erase(pid);
  if (front_ == pid) front_.reset();
}

void MemoryForeground::close_window(std::uint64_t window) {
  std::lock_guard lk(m_);
  for (auto it = running_.begin(); it != running_.end(); ++it) {
    if (window == 0 || it->second.window != window) continue;
    if (front_ == it->first) front_.reset();
    // The whole application goes with its window, so activate() fails for it too. The return that
    // follows is needed because the erased iterator must not be advanced.
    running_.erase(it);
    return;
  }
}

std::vector<std::int32_t> MemoryForeground::activations() const {
  std::lock_guard lk(m_);
  return activations_;
}

std::vector<std::uint64_t> MemoryForeground::window_activations() const {
  std::lock_guard lk(m_);
  return window_activations_;
}

void MemoryForeground::on_next_window_activation(std::function<void()> meanwhile, bool old_keeps_front) {
  std::lock_guard lk(m_);
  meanwhile_ = std::move(meanwhile);
  old_keeps_front_ = old_keeps_front;
}

void MemoryForeground::reset() {
  std::lock_guard lk(m_);
  running_.clear();
  front_.reset();
  activations_.clear();
  window_activations_.clear();
  meanwhile_ = nullptr;
}

// ---------------------------------------------------------------------------------------------------
// Secrets

namespace {
std::pair<std::string, std::string> secret_key(std::string_view service, std::string_view account) {
  // The two parts stay separate, so ("ab", "c") and ("a", "bc") are different items, which joined
  // text would confuse.
  return {std::string(service), std::string(account)};
}
}  // namespace

std::expected<std::optional<std::string>, std::string> MemorySecrets::read(std::string_view service,
                                                                           std::string_view account) {
  std::lock_guard lk(m_);
  ++reads_;
  // Counted and noted before the locked test, so refused calls show up in the counters and in
  // calling_threads() as well.
  threads_.insert(std::this_thread::get_id());
  if (locked_) return std::unexpected(std::string(kLockedText));
  auto it = items_.find(secret_key(service, account));
  // A missing item is a success holding nullopt; the error side is kept for a locked store.
  if (it == items_.end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}

std::expected<void, std::string> MemorySecrets::store(std::string_view service, std::string_view account,
                                                      std::string_view data) {
  std::lock_guard lk(m_);
  ++stores_;
  threads_.insert(std::this_thread::get_id());
  // Locked is tested first, so its text wins when a store error is set too.
  if (locked_) return std::unexpected(std::string(kLockedText));
  if (store_error_) return std::unexpected(*store_error_);
  items_[secret_key(service, account)] = std::string(data);
  return {};
}

std::expected<void, std::string> MemorySecrets::remove(std::string_view service, std::string_view account) {
  std::lock_guard lk(m_);
  ++removes_;
  threads_.insert(std::this_thread::get_id());
  if (locked_) return std::unexpected(std::string(kLockedText));
  // Removing an item that is not there also succeeds.
  items_.erase(secret_key(service, account));
  return {};
}

void MemorySecrets::set_locked(bool locked) {
  std::lock_guard lk(m_);
  locked_ = locked;
}

void MemorySecrets::fail_store(std::optional<std::string> error) {
  std::lock_guard lk(m_);
  store_error_ = std::move(error);
}

// Goes round the lock, the store error and the counters, as peek() does for reading, so a test can
// prepare and check items without disturbing what it measures.
void MemorySecrets::put(std::string_view service, std::string_view account, std::string data) {
  std::lock_guard lk(m_);
  items_[secret_key(service, account)] = std::move(data);
}

std::optional<std::string> MemorySecrets::peek(std::string_view service, std::string_view account) const {
  std::lock_guard lk(m_);
  auto it = items_.find(secret_key(service, account));
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::size_t MemorySecrets::size() const {
  std::lock_guard lk(m_);
  return items_.size();
}

std::size_t MemorySecrets::reads() const {
  std::lock_guard lk(m_);
  return reads_;
}

std::size_t MemorySecrets::stores() const {
  std::lock_guard lk(m_);
  return stores_;
}

std::size_t MemorySecrets::removes() const {
  std::lock_guard lk(m_);
  return removes_;
}

std::set<std::thread::id> MemorySecrets::calling_threads() const {
  std::lock_guard lk(m_);
  return threads_;
}

std::optional<std::string> MemorySecrets::manager_name() {
  std::lock_guard lk(m_);
  return manager_name_;
}

void MemorySecrets::set_manager_name(std::optional<std::string> name) {
  std::lock_guard lk(m_);
  manager_name_ = std::move(name);
}

void MemorySecrets::reset() {
  std::lock_guard lk(m_);
  items_.clear();
  manager_name_.reset();
  locked_ = false;
  store_error_.reset();
  reads_ = stores_ = removes_ = 0;
  threads_.clear();
}

// ---------------------------------------------------------------------------------------------------
// Opener

std::expected<void, std::string> MemoryOpener::open_uri(std::string_view uri) {
  std::function<void(const std::string&)> browser;
  {
    std::lock_guard lk(m_);
    // A failing open is not recorded and does not reach the browser hook.
    if (error_) return std::unexpected(*error_);
    opened_.emplace_back(uri);
    browser = browser_;
  }
  // Called on a copy after unlocking, so the hook may open another address or ask for opened().
  if (browser) browser(std::string(uri));
  return {};
}

void MemoryOpener::on_open(std::function<void(const std::string& uri)> browser) {
  std::lock_guard lk(m_);
  browser_ = std::move(browser);
}

std::expected<void, std::string> MemoryOpener::open_path(const std::filesystem::path& path) {
  auto uri = file_uri(path);
  std::lock_guard lk(m_);
  if (error_) return std::unexpected(*error_);
  // Paths go into the same list as addresses, in the order of the calls, but as file URIs and
  // without running the browser hook.
  opened_.push_back(std::move(uri));
  return {};
}

std::expected<void, std::string> MemoryOpener::reveal(const std::filesystem::path& path) {
  std::lock_guard lk(m_);
  if (error_) return std::unexpected(*error_);
  revealed_.push_back(path);
  return {};
}

std::vector<std::string> MemoryOpener::opened() const {
  std::lock_guard lk(m_);
  return opened_;
}

std::vector<std::filesystem::path> MemoryOpener::revealed() const {
  std::lock_guard lk(m_);
  return revealed_;
}

void MemoryOpener::fail(std::optional<std::string> error) {
  std::lock_guard lk(m_);
  error_ = std::move(error);
}

void MemoryOpener::reset() {
  std::lock_guard lk(m_);
  browser_ = nullptr;
  opened_.clear();
  revealed_.clear();
  error_.reset();
}

// ---------------------------------------------------------------------------------------------------
// Permissions

namespace {
// Gives the field itself, so callers can both read and set it. The caller must hold the lock for
// as long as the reference is used.
Access& slot(PermissionState& s, Permission p) {
  switch (p) {
    case Permission::microphone: return s.microphone;
    case Permission::screen: return s.screen;
    case Permission::accessibility: return s.accessibility;
  }
  // Reached only with a value outside the three cases above.
  return s.microphone;
}
}  // namespace

PermissionState MemoryPermissions::status() {
  std::lock_guard lk(m_);
  return state_;
}

Access MemoryPermissions::request(Permission permission) {
  std::lock_guard lk(m_);
  requests_.push_back(permission);
  // A rule set by on_request() plays the user's answer: it changes the state that status() reports
  // and stays for later requests. Without a rule the access remains as it was.
  if (auto it = on_request_.find(permission); it != on_request_.end()) slot(state_, permission) = it->second;
  return slot(state_, permission);
}

std::expected<void, std::string> MemoryPermissions::open_settings(Permission permission) {
  std::lock_guard lk(m_);
  if (settings_error_) return std::unexpected(*settings_error_);
  settings_opened_.push_back(permission);
  return {};
}

void MemoryPermissions::set(Permission permission, Access access) {
  std::lock_guard lk(m_);
  slot(state_, permission) = access;
}

void MemoryPermissions::set_microphone_problem(MicrophoneProblem problem) {
  std::lock_guard lk(m_);
  state_.microphone_problem = problem;
}

void MemoryPermissions::on_request(Permission permission, Access result) {
  std::lock_guard lk(m_);
  on_request_[permission] = result;
}

std::vector<Permission> MemoryPermissions::requests() const {
  std::lock_guard lk(m_);
  return requests_;
}

std::vector<Permission> MemoryPermissions::settings_opened() const {
  std::lock_guard lk(m_);
  return settings_opened_;
}

void MemoryPermissions::fail_open_settings(std::optional<std::string> error) {
  std::lock_guard lk(m_);
  settings_error_ = std::move(error);
}

void MemoryPermissions::reset() {
  std::lock_guard lk(m_);
  state_ = PermissionState{};
  on_request_.clear();
  requests_.clear();
  settings_opened_.clear();
  settings_error_.reset();
}

// ---------------------------------------------------------------------------------------------------
// Screens

namespace {
std::vector<Monitor> default_monitors() { return {Monitor{1, "Memory-1", 0, 0, 1280, 1024, true}}; }
}  // namespace

MemoryScreens::MemoryScreens() : monitors_(default_monitors()) {}

std::expected<std::vector<Monitor>, std::string> MemoryScreens::monitors() {
  std::lock_guard lk(m_);
  if (monitors_error_) return std::unexpected(*monitors_error_);
  return monitors_;
}

std::expected<Image, std::string> MemoryScreens::capture(std::uint32_t monitor_id) {
  std::lock_guard lk(m_);
  if (capture_error_) return std::unexpected(*capture_error_);
  auto it = std::find_if(monitors_.begin(), monitors_.end(), [&](const Monitor& m) { return m.id == monitor_id; });
  if (it == monitors_.end()) return std::unexpected(fmt::format("no monitor with id {}", monitor_id));
  // Only captures that give an image are recorded; a set error or an unknown id has returned
  // already.
  captures_.push_back(monitor_id);
  // A picture given by the test is returned unchanged, even if its size differs from the
  // monitor's.
  if (auto img = images_.find(monitor_id); img != images_.end()) return img->second;
  return synthetic(*it);
}

// Paints a pattern in which a pixel tells its place: red grows from left to right, green from top
// to bottom, and blue depends on the monitor's id. On the default 1280 by 1024 monitor with id 1,
// x = 640 gives red 640 * 255 / 1279 = 127, the last row gives green 255, and blue is 40.
Image MemoryScreens::synthetic(const Monitor& monitor) {
  Image img{monitor.width, monitor.height, {}};
  // Widened first so that the product is computed in std::size_t; the default monitor needs
  // 5242880 bytes.
  img.rgba.resize(std::size_t(monitor.width) * monitor.height * 4);
  // Wraps at 256: id 7 gives 280, kept as 24. Ids that are 32 apart get the same blue.
  const auto blue = static_cast<std::uint8_t>((monitor.id * 40u) & 0xffu);
  std::size_t i = 0;
  for (std::uint32_t y = 0; y < monitor.height; ++y) {
    // A single row would make the divisor zero, so it gets 0; the width is treated likewise below.
    const auto green = static_cast<std::uint8_t>(monitor.height > 1 ? y * 255u / (monitor.height - 1) : 0);
    for (std::uint32_t x = 0; x < monitor.width; ++x) {
      img.rgba[i++] = static_cast<std::uint8_t>(monitor.width > 1 ? x * 255u / (monitor.width - 1) : 0);
      img.rgba[i++] = green;
      img.rgba[i++] = blue;
      img.rgba[i++] = 255;
    }
  }
  return img;
}

void MemoryScreens::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lk(m_);
  monitors_ = std::move(monitors);
}

void MemoryScreens::set_image(std::uint32_t monitor_id, Image image) {
  std::lock_guard lk(m_);
  images_[monitor_id] = std::move(image);
}

void MemoryScreens::fail_monitors(std::optional<std::string> error) {
  std::lock_guard lk(m_);
  monitors_error_ = std::move(error);
}

void MemoryScreens::fail_capture(std::optional<std::string> error) {
  std::lock_guard lk(m_);
  capture_error_ = std::move(error);
}

std::vector<std::uint32_t> MemoryScreens::captures() const {
  std::lock_guard lk(m_);
  return captures_;
}

void MemoryScreens::reset() {
  std::lock_guard lk(m_);
  monitors_ = default_monitors();
  images_.clear();
  monitors_error_.reset();
  capture_error_.reset();
  captures_.clear();
}

// ---------------------------------------------------------------------------------------------------
// Session events

std::expected<void, std::string> MemorySessionEvents::watch(SessionHandler handler) {
  std::lock_guard lk(m_);
  if (error_) return std::unexpected(*error_);
  // Held by shared pointer so that fire() can go on calling a handler from its copy of the list
  // after reset() has emptied this one.
  handlers_.push_back(std::make_shared<SessionHandler>(std::move(handler)));
  return {};
}

std::size_t MemorySessionEvents::fire(std::string_view reason) {
  std::vector<std::shared_ptr<SessionHandler>> handlers;
  {
    std::lock_guard lk(m_);
    // A watcher added from inside a handler is not in this copy and is first called at the next
    // fire().
    handlers = handlers_;
  }
  for (const auto& h : handlers) {
    if (*h) (*h)(reason);
  }
  // Counts an empty handler too, although it was skipped above.
  return handlers.size();
}

std::size_t MemorySessionEvents::watchers() const {
  std::lock_guard lk(m_);
  return handlers_.size();
}

void MemorySessionEvents::fail_watch(std::optional<std::string> error) {
  std::lock_guard lk(m_);
  error_ = std::move(error);
}

void MemorySessionEvents::reset() {
  std::lock_guard lk(m_);
  handlers_.clear();
  error_.reset();
}

// ---------------------------------------------------------------------------------------------------
// Autostart

std::expected<bool, std::string> MemoryAutostart::is_enabled() {
  std::lock_guard lk(m_);
  if (error_) return std::unexpected(*error_);
  return enabled_;
}

std::expected<void, std::string> MemoryAutostart::enable() {
  std::lock_guard lk(m_);
  // A set error leaves the flag as it was, here and in disable().
  if (error_) return std::unexpected(*error_);
  enabled_ = true;
  return {};
}

std::expected<void, std::string> MemoryAutostart::disable() {
  std::lock_guard lk(m_);
  if (error_) return std::unexpected(*error_);
  enabled_ = false;
  return {};
}

// Reads the flag without looking at the error, so a test can check it while is_enabled() fails.
bool MemoryAutostart::enabled() const {
  std::lock_guard lk(m_);
  return enabled_;
}

void MemoryAutostart::set_enabled(bool enabled) {
  std::lock_guard lk(m_);
  enabled_ = enabled;
}

void MemoryAutostart::fail(std::optional<std::string> error) {
  std::lock_guard lk(m_);
  error_ = std::move(error);
}

void MemoryAutostart::reset() {
  std::lock_guard lk(m_);
  enabled_ = false;
  error_.reset();
}

// ---------------------------------------------------------------------------------------------------

void MemoryBackend::reset() {
  // Each double is reset under its own lock, one after another, so calls from other threads could
  // meet a half-reset backend; finish them first.
  mic.reset();
  system_audio.reset();
  clipboard.reset();
  keys.reset();
  shortcuts.reset();
  foreground.reset();
  secrets.reset();
  opener.reset();
  permissions.reset();
  screens.reset();
  session.reset();
  autostart.reset();
}

MemoryBackend& memory_backend() {
  // Built on the first call and shared by the whole process, so state carries over between tests
  // until it is reset.
  static MemoryBackend backend;
  return backend;
}

MemoryBackend& install_memory_backend() {
  auto& b = memory_backend();
  // Reset before installing, so nothing set or recorded by an earlier test is left when the new
  // one starts. References from earlier calls remain good, as it is the same object.
  b.reset();
  install(b.backend());
  return b;
}

}  // namespace os
