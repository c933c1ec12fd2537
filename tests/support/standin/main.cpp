// standin: loopback stand-ins of the remote services, for page checks and local runs.
//
//   standin [--port N] [--service-port N] [--public-key KEY] [--access-ttl SECONDS] [--allow-origin ORIGIN]...
//           [--user EMAIL:PASSWORD[:FULL NAME]]... [--lifetime SECONDS] [--transcript TEXT] [--state FILE]
//           [--meeting-transcribe-delay SECONDS] [--live-recognise-delay SECONDS]
//           [--speech-port N] [--interview-port N] [--google-port N] [--google-client ID:SECRET]
//   standin --help
//
// Serves the hosted sign-in service and its tables (hosted_auth_standin.hpp) and the service API
// (service_standin.hpp) on one port, or the service API on a port of its own with --service-port (so
// the two origins of the application description can both be loopback stand-ins), and the streaming
// speech endpoint of the live meeting transcript on a WebSocket port of its own (--speech-port), and the
// live interview endpoint on another (--interview-port), and Google's consent page, token endpoint and
// Calendar events on another (--google-port; google_standin.hpp), for the OAuth client --google-client.
// --transcript makes transcription a scripted reply for tests. Listens on 127.0.0.1 only (port 0, the
// default, lets the system choose), prints one line per service, "hosted_auth http://127.0.0.1:<port>",
// "service_api http://127.0.0.1:<port>", "live_speech ws://127.0.0.1:<port>" and
// "live_interview ws://127.0.0.1:<port>", and serves until
// SIGTERM or SIGINT, or until --lifetime seconds have passed (so a stand-in whose starter died does not
// stay behind). No mail leaves the machine: each one is printed as "mail <kind> for <address>: <link>" (the link of a sign-up confirms it).
// Everything is kept in memory only, unless --state names a file to keep users, sessions and rows in
// (and Google's tokens in google.json beside it).

#include <signal.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "support/google_standin.hpp"
#include "support/hosted_auth_standin.hpp"
#include "support/service_standin.hpp"
#include "support/ws_server.hpp"

namespace {

constexpr const char* kUsage =
    "usage: standin [--port N] [--service-port N] [--public-key KEY] [--access-ttl SECONDS] [--allow-origin ORIGIN]...\n"
    "               [--user EMAIL:PASSWORD[:FULL NAME]]... [--lifetime SECONDS] [--transcript TEXT] [--state FILE]\n"
    "               [--speech-port N] [--interview-port N] [--google-port N] [--google-client ID:SECRET]\n"
    "               [--meeting-transcribe-delay SECONDS] [--live-recognise-delay SECONDS]\n"
    "\n"
    "Loopback stand-in of the hosted sign-in service and the service API, on 127.0.0.1 only.\n"
    "  --port N             port of the sign-in service (0, the default: the system chooses)\n"
    "  --service-port N     serve the service API on a port of its own (default: beside sign-in)\n"
    "  --speech-port N      port of the streaming speech endpoint (WebSocket; default: the system chooses)\n"
    "  --interview-port N   port of the live interview endpoint (WebSocket; default: the system chooses)\n"
    "  --google-port N      port of Google's consent page, token endpoint and Calendar API (default: the system chooses)\n"
    "  --google-client ID:SECRET  the OAuth client the Google stand-in accepts (default: any)\n"
    "  --public-key KEY     the apikey every sign-in and table call must carry\n"
    "  --access-ttl SECONDS lifetime of an access token (default 3600)\n"
    "  --allow-origin ORIGIN  answer CORS for this origin too (loopback pages always are)\n"
    "  --user EMAIL:PASSWORD[:FULL NAME]  a confirmed user to start with\n"
    "  --lifetime SECONDS   stop after this long (default: serve until SIGTERM or SIGINT)\n"
    "  --transcript TEXT    transcription answers TEXT for any audible WAV (no recogniser)\n"
    "  --meeting-transcribe-delay SECONDS  a meeting's transcription answers no sooner than this (a slow\n"
    "                       service, as a long meeting's is; default 0)\n"
    "  --live-recognise-delay SECONDS  each utterance of the live transcript is recognised this long after\n"
    "                       its end (a busy service; the client's pings are answered meanwhile; default 0)\n"
    "  --state FILE         keep users, sessions and rows in FILE across runs, and Google's tokens in\n"
    "                       google.json beside it (default: memory only); delete both to start empty\n"
    "  --help               this text\n"
    "\n"
    "Prints \"hosted_auth <origin>\", \"service_api <origin>\", \"live_speech <origin>\" and \"live_interview <origin>\"\n"
    "once listening.\n"
    "No mail is sent: each one is printed as \"mail <kind> for <address>: <link>\"; open a sign-up's link\n"
    "to confirm the address.\n";

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "standin: " << why << "\n" << kUsage;
  std::exit(2);
}

int number(const std::string& flag, const char* value) {
  char* end = nullptr;
  long v = std::strtol(value, &end, 10);
  if (!*value || *end || v < 0 || v > 1'000'000) usage(flag + " wants a whole number");
  return static_cast<int>(v);
}

}  // namespace

int main(int argc, char** argv) {
  testing_support::HostedAuthOptions options;
  testing_support::ServiceOptions service_options;
  std::vector<std::string> users;
  int port = 0;
  int service_port = -1;
  int speech_port = 0;
  int interview_port = 0;
  int google_port = 0;
  testing_support::GoogleOptions google_options;  // any client, unless --google-client names one
  int lifetime = 0;
  std::string state_file;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (i + 1 >= argc) usage(flag + " wants a value");
    const char* value = argv[++i];
    if (flag == "--port") port = number(flag, value);
    else if (flag == "--service-port") service_port = number(flag, value);
    else if (flag == "--speech-port") speech_port = number(flag, value);
    else if (flag == "--interview-port") interview_port = number(flag, value);
    else if (flag == "--google-port") google_port = number(flag, value);
    else if (flag == "--google-client") {
      const std::string client = value;
      const auto colon = client.find(':');
      if (colon == std::string::npos) usage("--google-client wants ID:SECRET");
      google_options.client_id = client.substr(0, colon);
      google_options.client_secret = client.substr(colon + 1);
    }
    else if (flag == "--public-key") options.public_key = value;
    else if (flag == "--access-ttl") options.access_ttl_seconds = number(flag, value);
    else if (flag == "--allow-origin") options.allowed_origins.emplace_back(value);
    else if (flag == "--user") users.emplace_back(value);
    else if (flag == "--lifetime") lifetime = number(flag, value);
    else if (flag == "--transcript") service_options.transcript = value;
    else if (flag == "--meeting-transcribe-delay") service_options.meeting_transcribe_delay = std::chrono::seconds(number(flag, value));
    else if (flag == "--live-recognise-delay") service_options.live_recognise_delay = std::chrono::seconds(number(flag, value));
    else if (flag == "--state") state_file = value;
    else usage("unknown option " + flag);
  }

  // A peer that goes away mid-answer is an error of that write, as for any server, never the end of the
  // whole stand-in (which a journey would only see as its ports closing)
  signal(SIGPIPE, SIG_IGN);
  // the signals are taken by sigwait below, never by the server's threads
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  httplib::Server server;
  httplib::Server service_server;
  httplib::Server google_server;
  // cpp-httplib turns on SO_REUSEPORT, with which a second stand-in would share a taken port and answer
  // half the calls: only SO_REUSEADDR (a port in TIME_WAIT is free again), so a taken port is refused.
  auto own_port = [](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  };
  server.set_socket_options(own_port);
  service_server.set_socket_options(own_port);
  google_server.set_socket_options(own_port);
  auto listen_on = [](httplib::Server& s, int p) {
    int bound = p ? (s.bind_to_port("127.0.0.1", p) ? p : -1) : s.bind_to_any_port("127.0.0.1");
    if (bound <= 0) std::cerr << "standin: cannot listen on 127.0.0.1:" << p << " (is port " << p << " taken?)\n";
    return bound;
  };
  int bound = listen_on(server, port);
  if (bound <= 0) return 1;
  std::string origin = "http://127.0.0.1:" + std::to_string(bound);
  std::string service_origin = origin;
  if (service_port >= 0) {
    int sbound = listen_on(service_server, service_port);
    if (sbound <= 0) return 1;
    service_origin = "http://127.0.0.1:" + std::to_string(sbound);
  }
  const int gbound = listen_on(google_server, google_port);
  if (gbound <= 0) return 1;
  const std::string google_origin = "http://127.0.0.1:" + std::to_string(gbound);
  testing_support::GoogleStandIn google(google_options);
  google.mount(google_server);
  // the hosted sign-in's Google path goes through the same consent page
  options.google_origin = google_origin;
  options.google_redeem = [&google](const std::string& code, const std::string& redirect, const std::string& verifier) {
    return google.redeem(code, redirect, verifier);
  };
  options.on_mail = [](const std::string& to, const std::string& kind, const std::string& link) {
    std::cout << "mail " << kind << " for " << to << ": " << link << std::endl;
  };
  testing_support::HostedAuthStandIn auth(options);
  if (!state_file.empty()) {
    if (auto kept = auth.keep_in(state_file); !kept) {
      std::cerr << "standin: " << kept.error() << " (delete it to start empty)\n";
      return 1;
    }
    // Google's tokens beside it: a calendar connected before a restart still answers after it
    const std::string google_file = (std::filesystem::path(state_file).parent_path() / "google.json").string();
    if (auto kept = google.keep_in(google_file); !kept) {
      std::cerr << "standin: " << kept.error() << " (delete it to start empty)\n";
      return 1;
    }
  }
  auth.mount(server, origin);
  testing_support::ServiceStandIn service(auth, service_options);
  if (service_port >= 0) service.mount_alone(service_server);
  else service.mount(server);
  for (const std::string& u : users) {
    auto c1 = u.find(':');
    if (c1 == std::string::npos) usage("--user wants EMAIL:PASSWORD[:FULL NAME]");
    auto c2 = u.find(':', c1 + 1);
    auth.add_user(u.substr(0, c1), u.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1),
                  c2 == std::string::npos ? "" : u.substr(c2 + 1));
  }

  std::optional<testing_support::WsServer> speech;
  try {
    speech.emplace([&service](testing_support::WsConn& c) { service.serve_stream(c); }, std::nullopt, speech_port);
  } catch (const std::exception& e) {
    std::cerr << "standin: cannot listen on 127.0.0.1:" << speech_port << " for the streaming speech endpoint ("
              << e.what() << ")\n";
    return 1;
  }
  std::optional<testing_support::WsServer> interview;
  try {
    interview.emplace([&service](testing_support::WsConn& c) { service.serve_interview(c); }, std::nullopt,
                      interview_port);
  } catch (const std::exception& e) {
    std::cerr << "standin: cannot listen on 127.0.0.1:" << interview_port << " for the live interview endpoint ("
              << e.what() << ")\n";
    return 1;
  }

  std::thread serving([&] { server.listen_after_bind(); });
  std::thread serving_google([&] { google_server.listen_after_bind(); });
  std::thread serving_service;
  if (service_port >= 0) serving_service = std::thread([&] { service_server.listen_after_bind(); });
  std::cout << "hosted_auth " << origin << "\nservice_api " << service_origin << "\nlive_speech "
            << speech->url() << "\nlive_interview " << interview->url() << "\ngoogle " << google_origin << std::endl;

  int sig = 0;
  if (lifetime > 0) {
    // The wait ends early with EINTR now and then (seen when a recogniser child exits): wait out the rest.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      timespec limit{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
      sig = sigtimedwait(&stop, nullptr, &limit);
      if (sig >= 0 || errno != EINTR) break;
    }
  } else {
    sigwait(&stop, &sig);
  }
  // said, so that a program that meets closed ports afterwards can be told why
  if (sig <= 0) std::cerr << "standin: its lifetime of " << lifetime << " s is over: ending\n";
  else std::cerr << "standin: ending on " << (sig == SIGTERM ? "SIGTERM" : "SIGINT") << "\n";
  interview.reset();
  speech.reset();
  server.stop();
  service_server.stop();
  google_server.stop();
  serving.join();
  serving_google.join();
  if (serving_service.joinable()) serving_service.join();
  return 0;
}
