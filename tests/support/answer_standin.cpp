/*
 * Builds replies by plain string work on the request's JSON and serves them over HTTP. A route
 * handler checks the caller, parses the body, and hands the object to a composing function; the
 * finished text or JSON then goes out as one body or as a paced event stream. The composing
 * functions keep no state and read text fields through text_of, so an absent field acts as empty
 * text instead of raising an error. The glossary is constant, so handlers running on several
 * server threads share nothing that needs a lock here, though caller_ok itself must bear
 * concurrent calls.
 */
#include "support/answer_standin.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

namespace testing_support {

using nlohmann::json;

namespace {

// A missing key, a null and a number all come back as an empty string. The type is checked before
// get, which would otherwise throw on a value that is not a string.
std::string text_of(const json& request, const char* key) {
  auto it = request.find(key);
  return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Works byte by byte and keeps the length. The cast to unsigned char matters because std::tolower
// is undefined for negative values, which a signed char gives for bytes above 127.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Shrinks a view from both ends and copies once at the end, so the result owns its bytes and may
// outlive the argument. Text made of whitespace alone becomes empty.
std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The first sentence of a text, at most about 160 bytes (cut at a blank).
std::string first_sentence(const std::string& text) {
  std::string t = trimmed(text);
  auto end = t.find_first_of(".!?\n");
  // A closing mark stays with the sentence, a line break does not: "Hi! Bye" has its mark at 2 and
  // keeps 3 bytes, "Hi!", while "Hi\nBye" keeps 2, "Hi".
  if (end != std::string::npos) t = t.substr(0, end + (t[end] == '\n' ? 0 : 1));
  if (t.size() > 160) {
    // The search runs backwards from index 160, so at most 160 bytes are kept before the blank and
    // ellipsis are added. Text without a blank in that range is cut at 160 exactly.
    auto cut = t.rfind(' ', 160);
    t = t.substr(0, cut == std::string::npos ? 160 : cut) + " …";
  }
  return trimmed(t);
}

// Blank lines are dropped and each kept line is trimmed, which also removes the carriage return
// that getline leaves on CRLF text. Callers can therefore take back() as the last line that says
// something, once they have checked for an empty result.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (auto t = trimmed(line); !t.empty()) out.push_back(t);
  }
  return out;
}

// Builds the lower-cased word set that standin_meeting_answer compares. "How does Redis cache
// keys?" gives cache, does, keys and redis; "How" has only 3 bytes and is left out. Being a set,
// it counts a repeated word once.
std::set<std::string> words_of(const std::string& text) {
  std::set<std::string> out;
  std::string word;
  // The added blank ends the last word; without it, text that stops on a letter or digit would
  // lose that word, since words are stored only when a separator follows.
  for (char c : text + " ") {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      if (word.size() > 3) out.insert(word);  // short words say little
      word.clear();
    }
  }
  return out;
}

// Pieces of a few words each, so the page shows the answer growing.
std::vector<std::string> pieces_of(const std::string& text) {
  std::vector<std::string> out;
  std::string piece;
  int words = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    piece += text[i];
    // The blank stays at the end of its piece, so joining the pieces gives back the exact text.
    // "one two three four" becomes "one two three " and "four", the rest being pushed after the
    // loop. Blanks are what is counted, so two in a row count twice.
    if (text[i] == ' ' && ++words == 3) {
      out.push_back(piece);
      piece.clear();
      words = 0;
    }
  }
  if (!piece.empty()) out.push_back(piece);
  return out;
}

void stream_answer(httplib::Response& res, const std::string& answer, std::chrono::milliseconds pause) {
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  // The provider runs after the route handler has returned, so it holds its own pieces and pause;
  // a reference to answer would dangle by then. One call sends the whole stream, which is why the
  // offset argument is ignored.
  res.set_chunked_content_provider("text/event-stream", [pieces = pieces_of(answer), pause](size_t, httplib::DataSink& sink) {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      // The pause falls between pieces, not before the first: 10 pieces at 60 ms take about 540
      // ms, and the first is written at once.
      if (i > 0) std::this_thread::sleep_for(pause);
      // dump escapes quotes and line breaks inside the piece, so the event stays on one data line.
      // The empty line after it is what ends a server-sent event.
      const std::string line = "data: " + json{{"delta", pieces[i]}}.dump() + "\n\n";
      // A failed write means the client can no longer be reached; returning false stops the stream
      // without sleeping through the remaining pieces.
      if (!sink.write(line.data(), line.size())) return false;
    }
    const std::string done = "data: {\"done\":true}\n\n";
    sink.write(done.data(), done.size());
    sink.done();
    return true;
  });
}

void send_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// Parsing runs with exceptions off, so malformed input shows up as a discarded value. Valid JSON
// that is not an object, such as [1] or "x", is refused too, because the composing functions look
// fields up by key. The handlers turn the empty result into a 400.
std::optional<json> body_of(const httplib::Request& req) {
  auto j = json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// The views point at string literals, which live as long as the program, so entries can be
// constexpr and copied freely. An entry built from a temporary string would dangle.
struct GlossaryEntry {
  std::string_view term;
  std::string_view definition;
  std::array<std::string_view, 2> bullets;
};

// A small glossary of technical terms that come up in interviews; plain textbook definitions.
constexpr std::array<GlossaryEntry, 24> GLOSSARY{{
    {"API", "Application programming interface: the contract through which one program uses another.",
     {"Defines requests, responses and errors", "Versioned so callers keep working"}},
    {"REST", "An architectural style for web APIs built on resources, URLs and the HTTP methods.",
     {"Stateless requests", "Resources named by URLs"}},
    {"GraphQL", "A query language for APIs where the client asks for exactly the fields it needs.",
     {"One endpoint, typed schema", "Avoids over- and under-fetching"}},
    {"microservices", "An architecture that splits an application into small, separately deployed services.",
     {"Each service owns its data", "Independent releases, more operational work"}},
    {"Kubernetes", "A system that schedules and runs containers across a cluster of machines.",
     {"Pods, deployments, services", "Restarts and scales workloads"}},
    {"Docker", "A tool that packages an application and its dependencies into a container image.",
     {"Same image in every environment", "Layers are cached"}},
    {"CI/CD", "Continuous integration and delivery: every change is built, tested and shipped automatically.",
     {"Short feedback loop", "Small, frequent releases"}},
    {"PostgreSQL", "An open-source relational database with transactions, SQL and rich indexing.",
     {"ACID transactions", "Extensions such as full-text search"}},
    {"Redis", "An in-memory key-value store often used as a cache or message broker.",
     {"Very low latency", "Data structures such as lists and sets"}},
    {"Kafka", "A distributed log for streaming events between producers and consumers.",
     {"Partitions for scale", "Consumers track their own offsets"}},
    {"cache", "A fast store that keeps recent results so they need not be computed or fetched again.",
     {"Invalidation is the hard part", "Measured by its hit rate"}},
    {"load balancer", "A component that spreads incoming requests over several servers.",
     {"Health checks remove bad servers", "Round robin or least connections"}},
    {"OAuth", "An authorization protocol that lets an application act for a user without their password.",
     {"Access and refresh tokens", "Scopes limit what is allowed"}},
    {"TypeScript", "JavaScript with static types, checked at build time.",
     {"Catches type errors early", "Compiles to plain JavaScript"}},
    {"React", "A JavaScript library for building user interfaces from components.",
     {"Declarative rendering", "State and props drive the view"}},
    {"mutex", "A lock that lets only one thread at a time into a critical section.",
     {"Protects shared data", "Hold it briefly to avoid contention"}},
    {"deadlock", "A state where threads wait on each other forever, each holding what another needs.",
     {"Avoided by a fixed lock order", "Timeouts help detect it"}},
    {"race condition", "A fault where the result depends on the timing of concurrent operations.",
     {"Found with sanitizers and stress tests", "Fixed with locks or atomics"}},
    {"idempotency", "The property that repeating an operation has the same effect as doing it once.",
     {"Makes retries safe", "Often done with request keys"}},
    {"sharding", "Splitting a dataset across several databases by a key.",
     {"Scales writes", "Cross-shard queries get harder"}},
    {"latency", "The time one operation takes from request to response.",
     {"Watch the high percentiles", "Differs from throughput"}},
    {"throughput", "How many operations a system completes per unit of time.",
     {"Limited by the slowest stage", "Traded against latency"}},
    {"unit test", "An automated test of one small piece of code in isolation.",
     {"Fast and repeatable", "Documents expected behaviour"}},
    {"SQL", "Structured Query Language, used to read and change data in relational databases.",
     {"Declarative queries", "Joins combine tables"}},
}};

// Does the text (lower-cased) hold the term as whole words?
bool mentions(const std::string& text, const std::string& term) {
  // A rejected hit moves the search on by one byte instead of ending it. Looking for "sql" in
  // "postgresql and sql", the hit at 7 follows an "e" and fails; the one at 15 follows a blank and
  // ends the text, so it counts. The term must be lower-cased like the text and must not be empty.
  for (std::size_t at = text.find(term); at != std::string::npos; at = text.find(term, at + 1)) {
    const bool start_ok = at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1]));
    const std::size_t end = at + term.size();
    const bool end_ok = end >= text.size() || !std::isalnum(static_cast<unsigned char>(text[end]));
    if (start_ok && end_ok) return true;
  }
  return false;
}

}  // namespace

std::string standin_interview_answer(const json& request) {
  const std::string question = trimmed(text_of(request, "question"));
  const std::string about = first_sentence(text_of(request, "about_me"));
  // Only the exact value "es" selects Spanish; "ES", "es-MX" or no language at all gets the
  // English text.
  const bool es = text_of(request, "language") == "es";
  if (es) {
    return "Respuesta genérica del simulador (sin modelo de lenguaje), para adaptar. Situación: ante \"" + question +
           "\", parte de tu experiencia" + (about.empty() ? "" : ": \"" + about + "\"") +
           ". Acción: cuenta qué hiciste tú, paso a paso. Resultado: cierra con un resultado medible y lo que "
           "aprendiste.";
  }
  return "A generic frame from the stand-in (no language model), to adapt. Situation: for \"" + question +
         "\", start from your own background" + (about.empty() ? "" : ": \"" + about + "\"") +
         ". Action: say what you did yourself, step by step. Result: end with a measurable outcome and what you "
         "learned.";
}

std::string standin_ask_answer(const json& request) {
  const std::string question = trimmed(text_of(request, "question"));
  // The last non-blank line is taken as the newest, so the window must arrive with the oldest line
  // first.
  const auto lines = lines_of(text_of(request, "transcript_window"));
  std::string answer = "A generic pointer from the stand-in (no language model). On \"" + question + "\": ";
  if (lines.empty()) {
    answer += "nothing has been said yet, so answer from your own experience.";
  } else {
    answer += "the latest thing said was \"" + first_sentence(lines.back()) +
              "\"; tie your reply to it and keep it short.";
  }
  return answer;
}

std::string standin_meeting_answer(const json& request) {
  const std::string question = trimmed(text_of(request, "question"));
  const auto asked = words_of(question);
  std::string best;
  std::size_t best_shared = 0;
  // Each line scores one point per distinct word it shares with the question. For "When is the
  // Kafka migration?" the line "Kafka migration starts Monday" scores 2, through kafka and
  // migration.
  for (const auto& line : lines_of(text_of(request, "meeting_context"))) {
    std::size_t shared = 0;
    for (const auto& w : words_of(line)) shared += asked.count(w);
    // The strict comparison keeps the earliest line on a tie and never picks one that scores 0. An
    // empty best afterwards therefore means that no line shared a word, which is also the case
    // when the question has only short words.
    if (shared > best_shared) {
      best_shared = shared;
      best = line;
    }
  }
  std::string answer = "A generic answer from the stand-in (no language model). On \"" + question + "\": ";
  if (best.empty()) return answer + "nothing in the meeting so far touches on it; ask for the details.";
  return answer + "the closest thing said was \"" + first_sentence(best) + "\"; start from there.";
}

json standin_concepts(const json& request) {
  const std::string window = lower(text_of(request, "transcript_window"));
  std::set<std::string> known;
  if (auto it = request.find("known_terms"); it != request.end() && it->is_array()) {
    for (const auto& k : *it) {
      // Known terms get the same lower-casing as the glossary terms below, so " Redis " leaves out
      // "Redis". Entries that are not strings are skipped without failing the request.
      if (k.is_string()) known.insert(lower(trimmed(k.get<std::string>())));
    }
  }
  // Both start as explicit arrays, so a transcript without matches yields [] and not null.
  json concepts = json::array();
  json questions = json::array();
  // Results follow glossary order, not the order of speech. With "We use SQL behind an API" and
  // nothing known, API comes before SQL.
  for (const auto& entry : GLOSSARY) {
    const std::string term = lower(std::string(entry.term));
    if (known.count(term) || !mentions(window, term)) continue;
    concepts.push_back(json{{"term", entry.term},
                            {"definition", entry.definition},
                            {"bullets", json::array({entry.bullets[0], entry.bullets[1]})}});
    // Only the first two concepts found get a question, however many are listed.
    if (questions.size() < 2) {
      questions.push_back("How does the team use " + std::string(entry.term) + " today?");
    }
  }
  return json{{"concepts", concepts}, {"suggested_questions", questions}};
}

void mount_answers(httplib::Server& server, std::function<bool(const httplib::Request&)> caller_ok,
                   AnswerStandInOptions options) {
  // Copied out so the handlers capture a value; options is gone once this function returns, while
  // the handlers live as long as the server.
  const auto pause = options.pause;
  server.Post("/api/interview/answer", [caller_ok, pause](const httplib::Request& req, httplib::Response& res) {
    // The caller is checked before the body is parsed, so an unauthorized request with a broken
    // body gets 401, not 400. Every route here keeps this order.
    if (!caller_ok(req)) return send_json(res, 401, json{{"error", "Unauthorized"}});
    auto body = body_of(req);
    if (!body) return send_json(res, 400, json{{"error", "Invalid request"}});
    stream_answer(res, standin_interview_answer(*body), pause);
  });
  server.Post("/api/interview/ask", [caller_ok, pause](const httplib::Request& req, httplib::Response& res) {
    if (!caller_ok(req)) return send_json(res, 401, json{{"error", "Unauthorized"}});
    auto body = body_of(req);
    if (!body) return send_json(res, 400, json{{"error", "Invalid request"}});
    stream_answer(res, standin_ask_answer(*body), pause);
  });
  server.Post("/api/meeting/answer", [caller_ok](const httplib::Request& req, httplib::Response& res) {
    if (!caller_ok(req)) return send_json(res, 401, json{{"error", "Unauthorized"}});
    auto body = body_of(req);
    if (!body) return send_json(res, 400, json{{"error", "Invalid request"}});
    send_json(res, 200, json{{"answer", standin_meeting_answer(*body)}});
  });
  server.Post("/api/interview/concepts", [caller_ok](const httplib::Request& req, httplib::Response& res) {
    if (!caller_ok(req)) return send_json(res, 401, json{{"error", "Unauthorized"}});
    auto body = body_of(req);
    if (!body) return send_json(res, 400, json{{"error", "Invalid request"}});
    send_json(res, 200, standin_concepts(*body));
  });
}

}  // namespace testing_support
