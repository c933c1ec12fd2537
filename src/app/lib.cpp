#include "app/lib.hpp"

#include <exception>
#include <future>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "core/app_manifest.hpp"
#include "dictation/audio.hpp"
#include "commands/commands.hpp"
#include "core/config.hpp"
#include "core/debug_log.hpp"
#include "core/events.hpp"
#include "core/exec.hpp"
#include "dictation/hotkey.hpp"
#include "interviews/interview_force.hpp"
#include "interviews/interview_session.hpp"
#include "meetings/meeting_capture.hpp"
#include "meetings/meeting_transcription.hpp"
#include "os/linux.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/session.hpp"
#include "core/session_watch.hpp"
#include "shell/assets.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/icons.hpp"
#include "shell/shell.hpp"
#include "shell/single_instance.hpp"
#include "shell/updater.hpp"
#include "core/timing.hpp"
#include "core/tray.hpp"

namespace lib {

// ---- dispatch -----------------------------------------------------------------------------------------

namespace {

using commands::Access;
using commands::Command;
using commands::Mode;
using commands::Refusal;

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

// Arguments, window check, body: the whole of one call, on the thread its mode chose.
Result run_call(const Command& c, const json& raw_args, const Caller& caller) {
  if (auto ok = commands::read_args(c, raw_args); !ok) return std::unexpected(ok.error());
  commands::Args args(c, raw_args);
  if (auto ok = commands::run_before_check(c, args); !ok) return std::unexpected(ok.error());
  if (auto ok = commands::check_window(c, caller); !ok) {
    if (c.after_refusal) c.after_refusal(ok.error());
    return commands::refused_answer(c, ok.error());
  }
  if (!c.handler) return std::unexpected(commands::unavailable_text(c.name));

  switch (c.mode) {
    case Mode::task_main_thread: {
      try {
        return shell::on_main([&] { return commands::run_handler(c, args, caller); }).get();
      } catch (...) {
        return std::unexpected(fmt::format("The main thread did not answer {}: {}", c.name,
                                           describe(std::current_exception())));
      }
    }
    case Mode::task_blocking: {
      try {
        return commands::run_handler(c, args, caller);
      } catch (...) {
        auto why = describe(std::current_exception());
        if (c.job_failure_prefix.empty()) return std::unexpected("task failed: " + why);
        return std::unexpected(fmt::format("{}{}", c.job_failure_prefix, why));
      }
    }
    default: {
      try {
        return commands::run_handler(c, args, caller);
      } catch (...) {
        return std::unexpected(fmt::format("{} failed: {}", c.name, describe(std::current_exception())));
      }
    }
  }
}

// A memory command where the call arrives: the same checks as run_call, then the answer from memory, or
// nothing when the body must run on the serial thread after all (the checks passed; they run there again).
std::optional<Result> peek_call(const Command& c, const json& raw_args, const Caller& caller) {
  if (auto ok = commands::read_args(c, raw_args); !ok) return std::unexpected(ok.error());
  commands::Args args(c, raw_args);
  if (auto ok = commands::check_window(c, caller); !ok) return commands::refused_answer(c, ok.error());
  if (!c.peek) return std::nullopt;
  try {
    return commands::run_peek(c, args, caller);
  } catch (...) {
    return std::unexpected(fmt::format("{} failed: {}", c.name, describe(std::current_exception())));
  }
}

}  // namespace

void dispatch(std::string_view name, json args, Caller caller, Reply reply) {
  const Command* c = commands::find(name);
  if (!c) {
    reply(std::unexpected(fmt::format("command {} not found", name)));
    return;
  }
  dispatch_command(*c, std::move(args), std::move(caller), std::move(reply));
}

namespace {

struct HeldCalls {
  std::mutex mu;
  std::atomic<bool> holding{false};  // written under mu; read without it on every call
  std::vector<std::function<void()>> calls;
};

HeldCalls& held_calls() {
  static HeldCalls h;
  return h;
}

void dispatch_now(const Command* c, json args, Caller caller, Reply reply);

}  // namespace

void hold_calls() {
  std::lock_guard lock(held_calls().mu);
  held_calls().holding.store(true, std::memory_order_release);
}

void release_calls() {
  auto& h = held_calls();
  for (;;) {
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lock(h.mu);
      if (h.calls.empty()) {
        h.holding.store(false, std::memory_order_release);
        return;
      }
      batch.swap(h.calls);
    }
    for (auto& call : batch) call();
  }
}

void dispatch_command(const commands::Command& command, json args, Caller caller, Reply reply) {
  const Command* c = &command;
  if (auto& h = held_calls(); h.holding.load(std::memory_order_acquire)) {
    std::lock_guard lock(h.mu);
    if (h.holding.load(std::memory_order_relaxed)) {
      h.calls.push_back([c, args = std::move(args), caller = std::move(caller), reply = std::move(reply)]() mutable {
        dispatch_now(c, std::move(args), std::move(caller), std::move(reply));
      });
      return;
    }
  }
  dispatch_now(c, std::move(args), std::move(caller), std::move(reply));
}

namespace {

void dispatch_now(const Command* c, json args, Caller caller, Reply reply) {
  if (c->mode == Mode::memory && !exec::serial_busy()) {
    if (auto answer = peek_call(*c, args, caller)) {
      reply(std::move(*answer));
      return;
    }
  }
  auto job = [c, args = std::move(args), caller = std::move(caller), reply = std::move(reply)] {
    reply(run_call(*c, args, caller));
  };
  if (c->mode == Mode::inline_serial || c->mode == Mode::memory) {
    exec::post_serial(std::move(job));
  } else {
    exec::post_pool(std::move(job));
  }
}

}  // namespace

Result call(std::string_view name, json args, Caller caller) {
  auto done = std::make_shared<std::promise<Result>>();
  auto fut = done->get_future();
  dispatch(name, std::move(args), std::move(caller), [done](Result r) { done->set_value(std::move(r)); });
  return fut.get();
}

// ---- start-up -----------------------------------------------------------------------------------------

shell::WindowSpec overlay_window() {
  return {.label = "overlay",
          .page = "overlay.html",
          .title = "Zandorvine Overlay",
          // the window is the pill itself (hotkey::OVERLAY_*): nothing around it to show black
          .width = hotkey::OVERLAY_WIDTH,
          .height = hotkey::OVERLAY_HEIGHT,
          .resizable = false,
          .decorations = false,
          .transparent = true,
          .always_on_top = true,
          .visible = false,
          .focus = false,
          .focusable = false,
          .shadow = false,
          .skip_taskbar = true,
          .shape_radius = hotkey::OVERLAY_HEIGHT / 2,
          // most starts dictate later or never: the first press's show loads the page (the press's
          // states wait in the window's queue until it is ready)
          .load_on_show = true};
}

shell::WindowSpec oauth_hint_window() {
  return {.label = "oauth_hint",
          .page = "index.html?oauth-hint=1",
          .title = "Zandorvine Sign-in",
          .width = 320,
          .height = 420,
          .x = -10000,
          .y = -10000,
          .resizable = false,
          .decorations = false,
          .transparent = true,
          .always_on_top = true,
          .visible = false,
          .focus = false,
          .shadow = false,
          .load_on_show = true};
}

namespace {

// The start-up work that may wait on the secret store (reading the settings resolves their tokens, which
// may take up to the store's limit): run in order, each job on a thread of its own that waits for the
// one before, so the main thread never waits for it.
struct StartupWork {
  Session threads;
  std::mutex mu;
  std::shared_future<void> last;
};

StartupWork& startup_work() {
  static StartupWork w;
  return w;
}

void after_start(std::function<void()> job) {
  auto& w = startup_work();
  std::lock_guard lock(w.mu);
  auto before = w.last;
  auto done = std::make_shared<std::promise<void>>();
  w.last = done->get_future().share();
  auto ok = w.threads.spawn([before, done, job](std::stop_token) {
    if (before.valid()) before.wait();
    job();
    done->set_value();
  });
  if (!ok) {
    debug_log::log("[startup] failed to spawn thread: " + ok.error());
    if (before.valid()) before.wait();
    job();
    done->set_value();
  }
}

}  // namespace

void settle_startup_work() {
  std::shared_future<void> last;
  {
    auto& w = startup_work();
    std::lock_guard lock(w.mu);
    last = w.last;
  }
  if (last.valid()) last.wait();
}

SetupSteps default_setup_steps() {
  SetupSteps s;
  // The retention read by the first read_config step, for the pruning step after it (both run in order
  // off the main thread).
  auto retention = std::make_shared<std::uint32_t>(config::Config{}.audio_retention_days);
  s.migrate_appdata = [] {
    config::migrate_appdata();
    after_start([] { config::tidy_app_folder(); });
  };
  s.read_config = [retention] {
    after_start([retention] { *retention = config::get_audio_retention_days(); });
  };
  s.prune_audio_dir = [retention] {
    after_start([retention] { config::prune_audio_dir(*retention); });
    // the tracks a crash or an unfinished processing left in the meetings folder
    after_start([] { (void)meeting_transcription::remove_leftover_tracks(); });
  };
  s.hotkey_init = [] {
    hotkey::init();
    // the shortcut's first dictation finds the microphone readied, its first words kept
    after_start([] { audio::prepare(); });
  };
  s.session_watch_init = [] {
    // a wake hands a running meeting capture to its own recovery first
    hotkey::set_meeting_wake_recovery(&meeting_capture::recover_after_wake);
    // and an interview riding on a capture ends when that capture fails or a wake stops it
    meeting_capture::set_interview_capture_failed(&interview_assist::capture_failed);
    // the answer shortcut forces an answer in the running interview
    hotkey::set_force_answer(&interview_assist::do_force_interview_answer);
    session_watch::init([](std::string_view reason) {
      debug_log::log(fmt::format("[session_watch] {}", reason));
      hotkey::self_heal(reason);
    });
  };
  s.setup_tray = [] {
    auto dir = shell::resource_dir();
    return tray::setup_tray(dir ? std::optional(dir->string()) : std::nullopt, shell::default_window_icon());
  };
  s.start_meters = start_meters;
  return s;
}

std::expected<void, std::string> setup(const SetupSteps& steps) {
  auto step = [](const std::function<void()>& f) {
    if (f) f();
  };
  step(steps.migrate_appdata);
  step(steps.read_config);
  step(steps.prune_audio_dir);
  step(steps.hotkey_init);
  step(steps.session_watch_init);
  if (steps.setup_tray) {
    if (auto ok = steps.setup_tray(); !ok) return std::unexpected("Failed to set up system tray: " + ok.error());
  }
  auto& host = shell::windows();
  if (!host.window("main")) return std::unexpected(std::string("the window \"main\" does not exist"));
  (void)host.hide_on_close("main");
  if (auto ok = host.create_window(overlay_window()); !ok) return ok;
  (void)host.hide_window("overlay");
  if (auto ok = host.create_window(copilot_window()); !ok) return ok;
  step(steps.read_config);
  if (auto ok = host.create_window(oauth_hint_window()); !ok) return ok;
  step(steps.start_meters);
  return {};
}

float meter_value(float level) { return std::min(level * 3.3f, 1.0f); }

void meter_loop(const std::function<bool(std::stop_token)>& wait_active, const std::function<float()>& level,
                std::chrono::milliseconds period, std::string_view event, std::stop_token stop) {
  // nothing records most of the day: asleep on the flag until it rises, not waking every period
  while (wait_active(stop)) {
    shell::emit(event, meter_value(level()));
    timing::clock().sleep_for(period, stop);
  }
}

namespace {
Session& meters() {
  static Session s;
  return s;
}
}  // namespace

void start_meters() {
  auto spawn = [](std::function<void(std::stop_token)> fn) {
    if (auto ok = meters().spawn(std::move(fn)); !ok) {
      debug_log::log("[startup] failed to spawn thread");
      std::abort();
    }
  };
  spawn([](std::stop_token stop) {
    meter_loop(audio::wait_recording, audio::volume_level, std::chrono::milliseconds(33), events::OVERLAY_VOLUME,
               stop);
  });
  spawn([](std::stop_token stop) {
    meter_loop(meeting_capture::wait_capturing, meeting_capture::meeting_volume_level,
               std::chrono::milliseconds(100), events::MEETING_VOLUME, stop);
  });
}

void stop_meters() { meters().stop(); }

namespace {

const app_manifest::AppManifest* build_description() {
  // The description and the asset table are built on a thread with an 8 MiB stack, not the main one.
  struct Job {
    const app_manifest::AppManifest* manifest = nullptr;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        j->manifest = &app_manifest::manifest();
        (void)shell::assets::embedded();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  if (!job.manifest) {
    std::fputs("building the application description failed\n", stderr);
    std::exit(101);
  }
  return job.manifest;
}

}  // namespace

int run(int argc, char** argv) {
  const auto* manifest = build_description();
  if (!shell::GtkShell::init_toolkit(argc, argv)) {
    debug_log::log("[startup] running the application failed: the X display cannot be opened");
    return 1;
  }

  shell::SingleInstance::Role role = shell::SingleInstance::Role::alone;
  std::string note;
  std::unique_ptr<shell::SingleInstance> instance;
  if (auto folder = paths::app_folder()) {
    instance = shell::SingleInstance::claim(*folder, [] { tray::show_main_window(); }, role, note);
  } else {
    note = "the application folder is unknown";
  }
  if (role == shell::SingleInstance::Role::secondary) {
    debug_log::log(note.empty() ? "[startup] Zandorvine is running already; its main window was brought forward"
                                : "[startup] Zandorvine is running already: " + note);
    return 0;
  }
  if (!note.empty()) debug_log::log("[startup] running without the single-instance guard: " + note);

  os::install(os::linux_backend());
  // The shell includes no module: it gets the dispatcher, the events table and the update gate here.
  shell::updater::set_update_gate({.installing = [] { return platform::update_installing(); },
                                   .end_install = [] { return platform::end_update_install(); }});
  shell::GtkShell gtk(*manifest, {.dispatch = dispatch,
                                  .event_windows = [](std::string_view event) {
                                    const events::Event* e = events::find(event);
                                    return e ? e->windows : std::vector<std::string_view>{};
                                  }});
  shell::install(&gtk);
  if (instance) instance->attach();
  gtk.set_before_restart([&instance] {
    if (instance) instance->release();
  });

  // Building the other windows, the tray and the shortcut takes the main thread for tens of
  // milliseconds, which held up the main page while it loaded: setup runs once that page is ready, and
  // the calls a page makes before then wait for it.
  hold_calls();
  if (auto ok = gtk.create_main_window(); !ok) {
    debug_log::log("[startup] running the application failed: " + ok.error());
    shell::install(nullptr);
    return 101;
  }
  gtk.when_main_ready([&gtk] {
    auto ok = setup(default_setup_steps());
    release_calls();
    if (!ok) {
      debug_log::log("[startup] setup failed: " + ok.error());
      gtk.exit(101);
    }
  });
  const int code = gtk.run();
  // The meters end while the shell they speak to is still there (they only post to it).
  stop_meters();
  shell::install(nullptr);
  // The timer service and the command threads are not joined here: a timer's work or a command body may
  // be waiting for the main loop, which has ended, or for an upload or a meeting start that takes minutes,
  // and nobody waits for an answer any more. Letting static destructors run under them would pull the
  // clock and the log away from running code. Nothing is left to save: leave at once.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace lib
