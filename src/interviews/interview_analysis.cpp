// The analysis of a finished interview: both recorded tracks transcribed by the service in ten-minute
// chunks, the segments merged in time order, the service's analysis of them answered as it is.
//
// A track is read from disk one chunk at a time (a 48 kHz stereo hour would be hundreds of megabytes
// whole), and only a recording of the meeting library, really inside the meetings folder, is read at all:
// the paths come from a page.

#include "interviews/interview_analysis.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/config.hpp"
#include "meetings/config_meetings.hpp"
#include "core/debug_log.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"
#include "core/service_client.hpp"
#include "core/wav.hpp"

namespace interview_assist {

namespace {

namespace fs = std::filesystem;

// Turns one or two recordings into a single time-ordered transcript and answers with the service's
// analysis of it. analyze_interview_session resolves each path with recording_path and passes it
// to transcribe_track_chunked, which mixes the samples down and posts them through
// transcribe_track_chunk, where read_track_reply parses each answer. The merged segments then go
// out in one last request, whose reply read_analysis_reply turns into a value or an error text.
// Everything runs in sequence on the calling thread, and the first failure ends the run, so a
// partial transcript is never analysed. Only the constant record descriptions are shared between
// calls.
const json_read::Record<AnalyzeSegment>& segment_record() {
  // Built once, on the first call, and kept for the life of the program, so the returned reference
  // stays valid; the language makes that first construction thread-safe.
  static const json_read::Record<AnalyzeSegment> r{"AnalyzeSegment",
                                                   {
                                                       json_read::field("speaker", &AnalyzeSegment::speaker),
                                                       json_read::field("text", &AnalyzeSegment::text),
                                                       json_read::field("start", &AnalyzeSegment::start),
                                                   }};
  return r;
}

// The outer object of a chunk reply, needed only as a target for the record reader;
// read_track_reply moves the list out of it.
struct Resp {
  std::vector<AnalyzeSegment> segments;
};
const json_read::Record<Resp>& resp_record() {
  static const json_read::Record<Resp> r{"Resp",
                                         {json_read::field("segments", &Resp::segments, json_read::list(segment_record()))}};
  return r;
}

// The first n characters (code points) of a text.
std::string_view first_chars(std::string_view s, std::size_t n) {
  // i counts bytes and k counts characters, so the cut never splits a character: two characters of
  // "aéb" are three bytes. A shorter text comes back whole, and the result is a view into s, which
  // must outlive it.
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) i += text::decode(s, i).length;
  return s.substr(0, i);
}

// The page's path, accepted only as a recording of the meeting library, and then by its real path.
std::expected<fs::path, std::string> recording_path(const std::string& given) {
  auto checked = config::validate_meeting_wav_path(given);
  if (!checked) return std::unexpected(checked.error());
  std::error_code ec;
  // canonical follows links and needs the file to exist, so a missing recording already fails
  // here, before a reader is opened.
  fs::path real = fs::canonical(*checked, ec);
  if (ec) return std::unexpected(ec.message());
  return real;
}

// POST one chunk's WAV; its segments.
std::expected<std::vector<AnalyzeSegment>, std::string> transcribe_track_chunk(std::vector<std::uint8_t> wav,
                                                                               std::string_view speaker,
                                                                               std::uint64_t offset,
                                                                               std::string_view email,
                                                                               std::string_view token,
                                                                               std::string_view session_id) {
  net::Request req = service_client::request(
      "POST", "/api/interview/transcribe-track",
      service_client::Identity{std::string(email), std::string(token), std::string(session_id)},
      {{"X-Speaker", std::string(speaker)}, {"X-Offset", std::to_string(offset)}, {"Content-Type", "audio/wav"}});
  req.body.assign(wav.begin(), wav.end());
  wav = {};
  // The limit applies to each chunk, so a long track may take several times as long in total.
  req.timeout = ANALYSIS_LIMIT;
  auto reply = service_client::send(req);  // a new client per chunk
  if (!reply) return std::unexpected("transcribe-track request failed: " + reply.error().message);
  // Expiry is tested before the general status check and its text goes out without a prefix,
  // because callers recognise it by an exact match.
  if (auto expired = service_client::session_expired_for(reply->status)) return std::unexpected(expired->message);
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected("transcribe-track error: " + net::status_text(reply->status));
  }
  auto segments = read_track_reply(reply->body);
  if (!segments) return std::unexpected("transcribe-track parse error: " + segments.error());
  return segments;
}

}  // namespace

std::expected<std::vector<AnalyzeSegment>, std::string> read_track_reply(std::string_view body) {
  auto r = resp_record().read_text(body);
  if (!r) return std::unexpected(r.error());
  return std::move(r->segments);
}

// Streams the track through three stages: piece holds raw interleaved samples, mono their downmix,
// chunk the WAV being filled. Memory therefore depends on the chunk length, not on the length of
// the recording; the caller must pass a chunk_seconds of at least 1. A 25-minute track at the
// default 600 seconds goes out as three requests with offsets 0, 600 and 1200, the last holding
// 300 seconds.
std::expected<std::vector<AnalyzeSegment>, std::string> transcribe_track_chunked(
    const fs::path& path, std::string_view speaker, std::string_view email, std::string_view token,
    std::string_view session_id, std::uint32_t chunk_seconds) {
  auto reader = wav::FileReader::open(path);
  if (!reader) return std::unexpected(fmt::format("Failed to open {}: {}", path.string(), reader.error()));
  const wav::Format format = reader->info().format;
  // A rate of zero would make chunk_samples zero, and take could then never advance.
  if (format.rate == 0) return std::unexpected(fmt::format("Invalid sample rate in {}", path.string()));
  // A channel count of zero is treated as one, since the count is used as a divisor below.
  const std::uint32_t channels = std::max<std::uint32_t>(format.channels, 1);
  // Widened before multiplying, because a high rate with a long chunk can exceed 32 bits: 48000 *
  // 100000 is 4.8 billion.
  const std::uint64_t chunk_samples = std::uint64_t(format.rate) * chunk_seconds;

  std::vector<AnalyzeSegment> segments;
  // Rounded down to whole frames: with six channels the buffer holds 65532 samples instead of
  // 65536.
  std::vector<std::int16_t> piece(65536 - 65536 % channels);
  std::vector<std::int16_t> mono;
  mono.reserve(piece.size() / channels + 1);
  std::optional<wav::MemoryWriter> chunk;
  std::uint64_t in_chunk = 0;
  std::uint64_t sent = 0;
  // The running sum and count live outside the read loop, so a frame split between two reads is
  // completed by the next one.
  std::int32_t group_sum = 0;
  std::uint32_t group_count = 0;

  auto send_chunk = [&]() -> std::expected<void, std::string> {
    auto bytes = chunk->finish();
    chunk.reset();
    in_chunk = 0;
    // The offset is derived from the number of chunks already sent, so sent may only be raised
    // after this call. It is right because every chunk except the last is exactly full: the third
    // goes out with sent = 2, at 1200 seconds by default.
    auto got = transcribe_track_chunk(std::move(bytes), speaker, sent * chunk_seconds, email, token, session_id);
    ++sent;
    if (!got) return std::unexpected(got.error());
    segments.insert(segments.end(), std::make_move_iterator(got->begin()), std::make_move_iterator(got->end()));
    return {};
  };
  // Mono samples into chunks; a full chunk goes out before the next sample is taken.
  auto take = [&](std::span<const std::int16_t> samples) -> std::expected<void, std::string> {
    for (std::size_t at = 0; at < samples.size();) {
      // The writer is created only when a sample is waiting, so a track that ends exactly on a
      // chunk boundary sends no empty chunk afterwards.
      if (!chunk) chunk.emplace(wav::Format{.channels = 1, .rate = format.rate}, std::size_t(chunk_samples));
      // Takes what still fits: with room for 1000 samples and 32768 waiting, 1000 complete this
      // chunk and the other 31768 start the next.
      const std::size_t n = std::min<std::uint64_t>(samples.size() - at, chunk_samples - in_chunk);
      chunk->write(samples.subspan(at, n));
      in_chunk += n;
      at += n;
      if (in_chunk == chunk_samples) {
        if (auto s = send_chunk(); !s) return s;
      }
    }
    return {};
  };

  for (;;) {
    auto got = reader->read(piece);
    if (!got) return std::unexpected(fmt::format("Failed to open {}: {}", path.string(), got.error()));
    if (*got == 0) break;
    mono.clear();
    for (std::size_t i = 0; i < *got; ++i) {
      if (channels == 1) {
        mono.push_back(piece[i]);
        continue;
      }
      group_sum += piece[i];
      if (++group_count == channels) {
        // The divisor is cast to a signed type because an unsigned one would turn a negative sum
        // into a huge positive number. Division drops the fraction towards zero: 1000 and -401
        // give 299. A mean of 16-bit samples fits 16 bits again.
        mono.push_back(static_cast<std::int16_t>(group_sum / static_cast<std::int32_t>(channels)));
        group_sum = 0;
        group_count = 0;
      }
    }
    if (auto s = take(mono); !s) return std::unexpected(s.error());
  }
  if (group_count > 0) {  // a last, incomplete frame counts over the full channel count too
    // For example, a lone left sample of 1000 at the end of a stereo track becomes 500.
    const std::array<std::int16_t, 1> last{static_cast<std::int16_t>(group_sum / static_cast<std::int32_t>(channels))};
    if (auto s = take(last); !s) return std::unexpected(s.error());
  }
  // Sends the shorter remainder. A track without samples never creates a chunk, so it makes no
  // request and yields an empty list, which counts as success.
  if (chunk && in_chunk > 0) {
    if (auto s = send_chunk(); !s) return std::unexpected(s.error());
  }
  debug_log::log(fmt::format("[interview] transcribed {} track: {} chunk(s), {} segment(s) from {}", speaker, sent,
                             segments.size(), path.string()));
  return segments;
}

std::expected<nlohmann::json, std::string> analyze_interview_session(const AnalyzeRequest& r,
                                                                    std::uint32_t chunk_seconds) {
  debug_log::log(fmt::format("[interview] analyze_interview_session interviewer={} candidate={}",
                             r.interviewer_wav_path, r.candidate_wav_path));
  const bool interviewer = !text::trim(r.interviewer_wav_path).empty();
  const bool candidate = !text::trim(r.candidate_wav_path).empty();
  if (!interviewer && !candidate) return std::unexpected(std::string("Missing interview audio paths"));

  std::vector<AnalyzeSegment> segments;
  // The order of this list matters: the sort below relies on the interviewer's segments being
  // appended first. The candidate's path is checked only once the interviewer's track has been
  // transcribed.
  for (const auto& [wanted, given, speaker] :
       {std::tuple{interviewer, &r.interviewer_wav_path, "interviewer"}, std::tuple{candidate, &r.candidate_wav_path, "candidate"}}) {
    if (!wanted) continue;
    auto path = recording_path(*given);
    if (!path) return std::unexpected(fmt::format("Failed to open {}: {}", *given, path.error()));
    auto got = transcribe_track_chunked(*path, speaker, r.email, r.token, r.session_id, chunk_seconds);
    if (!got) return std::unexpected(got.error());
    segments.insert(segments.end(), std::make_move_iterator(got->begin()), std::make_move_iterator(got->end()));
  }
  // Stable: at equal starts the interviewer's segments (appended first) stay first. NaN never orders.
  std::stable_sort(segments.begin(), segments.end(),
                   [](const AnalyzeSegment& a, const AnalyzeSegment& b) { return a.start < b.start; });
  debug_log::log(fmt::format("[interview] analyze: {} total transcript segment(s)", segments.size()));

  nlohmann::json list = nlohmann::json::array();
  for (const auto& s : segments) list.push_back({{"speaker", s.speaker}, {"start", s.start}, {"text", s.text}});
  const nlohmann::json body{{"about_me", r.about_me}, {"job_description", r.job_description}, {"mode", r.mode},
                            {"resume", r.resume},     {"role", r.role},                       {"segments", std::move(list)}};
  net::Request req = service_client::json_post("/api/interview/analyze",
                                               service_client::Identity{r.email, r.token, r.session_id},
                                               service_client::compact_json(body));
  req.timeout = ANALYSIS_LIMIT;
  auto reply = service_client::send(req);
  if (!reply) return std::unexpected("analysis request failed: " + reply.error().message);
  if (auto expired = service_client::session_expired_for(reply->status)) return std::unexpected(expired->message);
  const bool ok = reply->status >= 200 && reply->status <= 299;
  if (!ok) {
    // The excerpt is limited to 500 characters and its control characters are escaped, so a long
    // or multi-line reply cannot flood the log or break up its lines.
    debug_log::log(fmt::format("[interview] analysis status={} body={}", net::status_text(reply->status),
                               debug_log::escape_controls(first_chars(reply->body, 500))));
  }
  return read_analysis_reply(reply->status, reply->body);
}

std::expected<nlohmann::json, std::string> read_analysis_reply(long status, std::string_view body) {
  // The body is parsed before the status is looked at, so a failure status with a body that is not
  // JSON is reported as a parse error, without the status.
  auto doc = json_read::Doc::parse(body);
  if (!doc) return std::unexpected("analysis parse error: " + doc.error());
  if (status >= 200 && status <= 299) return doc->root().to_json();
  // Stays in place when the reply is not an object, has no "error" key or holds something other
  // than a string there; with {"error": "busy"} the message ends in "busy".
  std::string error = "unknown error";
  if (doc->root().is_object()) {
    if (auto e = doc->root().find("error"); e && e->is_string()) error = std::string(e->string());
  }
  return std::unexpected(fmt::format("analysis error {}: {}", net::status_text(status), error));
}

}  // namespace interview_assist
