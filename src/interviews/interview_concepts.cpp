// Concept cards: the copilot keeps the interview's recent transcript chunks and, when enough new words
// have come and enough time has passed, asks /api/interview/concepts for cards on the terms in them. Only
// terms not shown yet in this interview reach the page. The worker is a pass every 2 s on the timer
// service; a pass that sends a request hands it to the pool and the next pass is due 2 s after it ends,
// so no request overlaps another.

#include "interviews/interview_concepts.hpp"

#include "core/config.hpp"
#include "core/debug_log.hpp"
#include "core/events.hpp"
#include "core/exec.hpp"
#include "core/json_read.hpp"
#include "shell/shell.hpp"
#include "core/speech_metrics.hpp"
#include "testing_hooks.hpp"
#include "core/text.hpp"
#include "core/timers.hpp"
#include "core/timing.hpp"
#include "interviews/interview_answers.hpp"
#include "interviews/interview_assist.hpp"
#include "interviews/interview_copilot.hpp"
#include "interviews/interview_questions.hpp"

#include <atomic>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include <unordered_set>

namespace copilot_ai {

namespace {

using Ordered = nlohmann::ordered_json;
namespace ia = interview_assist;

// Locks are taken one at a time and never held across the request.
struct {
  std::mutex mu;
  std::deque<std::string> chunks;  // trimmed, never empty, oldest first
} RECENT_CHUNKS;

struct {
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> at;  // the start of the last request
} LAST_EXTRACT;

struct {
  std::mutex mu;
  std::vector<std::string> terms;  // every card shown this interview, trimmed, as the reply wrote it
  // the same terms lower-cased, made once per term: a filter that lowered every known term for every
  // card took seconds once an interview had shown a few thousand cards
  std::unordered_set<std::string> folded;
} KNOWN_TERMS;

std::atomic<bool> REQUEST_IN_FLIGHT{false};

// The words in the recent chunks no concepts request has taken yet.
std::atomic<std::uint64_t> WORDS_SINCE_EXTRACT{0};
// Extraction is on: from an interview start to its end.
std::atomic<bool> CONCEPTS_ACTIVE{false};
// Seconds added to the spacing of requests: 30 after a failed one, 0 after a success and at each start.
std::atomic<std::uint64_t> EXTRACT_BACKOFF_SECS{0};
// The worker has been started (once per process, by the first interview start).
std::atomic<bool> CONCEPTS_WORKER_STARTED{false};

using debug_log::log;

const json_read::Record<ConceptCard>& card_record() {
  static const json_read::Record<ConceptCard> r{"ConceptCard",
                                                {
                                                    json_read::field("term", &ConceptCard::term),
                                                    json_read::field("definition", &ConceptCard::definition),
                                                    json_read::field("bullets", &ConceptCard::bullets).or_default(),
                                                }};
  return r;
}

const json_read::Record<ConceptsResp>& reply_record() {
  static const json_read::Record<ConceptsResp> r{
      "ConceptsResp",
      {
          json_read::field("concepts", &ConceptsResp::concepts, json_read::list(card_record())).or_default(),
          json_read::field("suggested_questions", &ConceptsResp::suggested_questions).or_default(),
      }};
  return r;
}

// What one request needs, gathered by the pass under the locks, one at a time.
struct Extract {
  ia::SessionContext interview;
  std::string window;
  std::vector<std::string> known;
  std::uint64_t words = 0;
  std::uint64_t session = 0;
};

void schedule_pass();

// Steps of a pass up to the request: nothing when this pass sends none.
std::optional<Extract> prepare() {
  if (!CONCEPTS_ACTIVE.load(std::memory_order_acquire)) return std::nullopt;
  if (WORDS_SINCE_EXTRACT.load(std::memory_order_acquire) < CONCEPTS_MIN_WORDS) return std::nullopt;
  const auto now = timing::clock().steady_now();
  {
    std::lock_guard lock(LAST_EXTRACT.mu);
    if (LAST_EXTRACT.at) {
      const auto whole_secs = std::chrono::floor<std::chrono::seconds>(now - *LAST_EXTRACT.at).count();
      const auto spacing = CONCEPTS_SPACING_SECS + EXTRACT_BACKOFF_SECS.load(std::memory_order_acquire);
      if (whole_secs < 0 || static_cast<std::uint64_t>(whole_secs) < spacing) return std::nullopt;
    }
  }
  auto interview = ia::session_context();
  if (!interview) return std::nullopt;
  Extract x{.interview = std::move(*interview), .window = {}, .known = {}, .words = 0, .session = 0};
  {
    std::lock_guard lock(RECENT_CHUNKS.mu);
    x.window = concepts_window(RECENT_CHUNKS.chunks);
  }
  if (x.window.empty()) {
    WORDS_SINCE_EXTRACT.store(0);
    return std::nullopt;
  }
  {
    std::lock_guard lock(KNOWN_TERMS.mu);
    const auto& t = KNOWN_TERMS.terms;
    const auto from = t.size() > KNOWN_TERMS_SENT ? t.size() - KNOWN_TERMS_SENT : 0;
    x.known.assign(t.begin() + static_cast<std::ptrdiff_t>(from), t.end());
  }
  x.words = WORDS_SINCE_EXTRACT.load(std::memory_order_acquire);
  x.session = session_generation();
  {
    std::lock_guard lock(LAST_EXTRACT.mu);
    LAST_EXTRACT.at = now;  // the spacing runs from one request's start to the next one's
  }
  return x;
}

void fetch(const Extract& x) {
  const Ordered body{
      {"company", config::get_last_company()},
      {"job_description", x.interview.job_description},
      {"known_terms", x.known},
      {"language", config::get_interview_answer_language()},
      {"transcript_window", x.window},
  };
  net::Request request = service_client::json_post(
      "/api/interview/concepts",
      service_client::Identity{x.interview.email, config::get_saved_access_token(), x.interview.session_id},
      service_client::compact_json(body));
  request.timeout = ia::answer_service().concepts;

  auto reply = [&]() -> std::expected<ConceptsResp, std::string> {
    auto r = service_client::send(request);  // a new client for each request
    if (!r) return std::unexpected("concepts request failed: " + r.error().message);
    // 401 too: a concepts failure only slows the worker down
    if (r->status < 200 || r->status > 299) return std::unexpected("concepts error: " + net::status_text(r->status));
    auto read = read_concepts_reply(r->body);
    if (!read) return std::unexpected("concepts parse error: " + read.error());
    return read;
  }();
  if (!reply) {
    log(fmt::format("[copilot-ai] concepts fetch failed: {} — backing off {}s", reply.error(), CONCEPTS_BACKOFF_SECS));
    EXTRACT_BACKOFF_SECS.store(CONCEPTS_BACKOFF_SECS, std::memory_order_release);
    return;
  }
  if (session_generation() != x.session || !CONCEPTS_ACTIVE.load(std::memory_order_acquire)) {
    log("[copilot-ai] discarding concepts from a superseded session");
    return;
  }
  EXTRACT_BACKOFF_SECS.store(0, std::memory_order_release);
  // words heard while the request ran count towards the next one
  auto words = WORDS_SINCE_EXTRACT.load(std::memory_order_acquire);
  while (!WORDS_SINCE_EXTRACT.compare_exchange_weak(words, words > x.words ? words - x.words : 0)) {
  }
  auto kept = keep_new_cards(std::move(reply->concepts));
  if (kept.empty() && reply->suggested_questions.empty()) return;
  log(fmt::format("[copilot-ai] concepts update: {} new card(s), {} suggested question(s)", kept.size(),
                  reply->suggested_questions.size()));
  nlohmann::json cards = nlohmann::json::array();
  for (const auto& c : kept) cards.push_back(to_json(c));
  shell::emit(events::INTERVIEW_CONCEPTS_UPDATE,
              nlohmann::json{{"concepts", std::move(cards)}, {"suggestedQuestions", reply->suggested_questions}});
}

void pass() {
  auto x = prepare();
  if (!x) return schedule_pass();
  REQUEST_IN_FLIGHT.store(true);
  exec::post_pool([x = std::move(*x)] {
    fetch(x);
    schedule_pass();  // 2 s after this request ended, as a sleeping worker would
    REQUEST_IN_FLIGHT.store(false);
  });
}

void schedule_pass() { timers::after(CONCEPTS_POLL, pass); }

}  // namespace

std::expected<ConceptsResp, std::string> read_concepts_reply(std::string_view body) {
  return reply_record().read_text(body);
}

nlohmann::json to_json(const ConceptCard& card) {
  return nlohmann::json{{"bullets", card.bullets}, {"definition", card.definition}, {"term", card.term}};
}

std::vector<ConceptCard> keep_new_cards(std::vector<ConceptCard> cards) {
  std::vector<ConceptCard> kept;
  std::lock_guard lock(KNOWN_TERMS.mu);
  for (auto& card : cards) {
    const auto term = text::trim(card.term);
    if (term.empty() || text::trim(card.definition).empty()) continue;
    if (!KNOWN_TERMS.folded.insert(ia::lowered(term)).second) continue;
    KNOWN_TERMS.terms.emplace_back(term);
    kept.push_back(std::move(card));  // as the reply gave it, untrimmed
  }
  return kept;
}

std::string concepts_window(const std::deque<std::string>& chunks) {
  std::size_t total = 0;
  auto first = chunks.end();
  for (auto it = chunks.end(); it != chunks.begin();) {
    --it;
    const auto cost = it->size() + 1;
    if (first != chunks.end() && total + cost > CONCEPTS_WINDOW_BYTES) break;  // the newest always goes
    total += cost;
    first = it;
  }
  std::string out;
  for (auto it = first; it != chunks.end(); ++it) {
    if (!out.empty()) out += '\n';
    out += *it;
  }
  return out;
}

void note_transcript_chunk(std::string_view text) {
  const auto trimmed = text::trim(text);
  if (trimmed.empty()) return;
  {
    std::lock_guard lock(RECENT_CHUNKS.mu);
    RECENT_CHUNKS.chunks.emplace_back(trimmed);
    while (RECENT_CHUNKS.chunks.size() > RECENT_CHUNK_LIMIT) RECENT_CHUNKS.chunks.pop_front();
  }
  WORDS_SINCE_EXTRACT.fetch_add(speech_metrics::count_words(trimmed));
}

void start_session() {
  start_asks();
  {
    std::lock_guard lock(RECENT_CHUNKS.mu);
    RECENT_CHUNKS.chunks.clear();
  }
  {
    std::lock_guard lock(KNOWN_TERMS.mu);
    KNOWN_TERMS.terms.clear();
    KNOWN_TERMS.folded.clear();
  }
  WORDS_SINCE_EXTRACT.store(0);
  EXTRACT_BACKOFF_SECS.store(0, std::memory_order_release);
  {
    std::lock_guard lock(LAST_EXTRACT.mu);
    LAST_EXTRACT.at.reset();
  }
  CONCEPTS_ACTIVE.store(true, std::memory_order_release);
  bool expected = false;
  if (CONCEPTS_WORKER_STARTED.compare_exchange_strong(expected, true)) {
    schedule_pass();
    log("[copilot-ai] concepts worker spawned");
  }
}

void end_session() {
  end_asks();
  CONCEPTS_ACTIVE.store(false, std::memory_order_release);
}

std::vector<std::string> known_terms() {
  std::lock_guard lock(KNOWN_TERMS.mu);
  return KNOWN_TERMS.terms;
}

bool concepts_request_in_flight() { return REQUEST_IN_FLIGHT.load(); }

std::uint64_t words_since_extract() { return WORDS_SINCE_EXTRACT.load(); }

std::uint64_t extract_backoff_secs() { return EXTRACT_BACKOFF_SECS.load(); }

bool concepts_worker_started() { return CONCEPTS_WORKER_STARTED.load(); }

}  // namespace copilot_ai
