// Screen analysis: displays, the JPEG ladder, and the request to the service.

#include "interviews/screen_capture.hpp"

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <jpeglib.h>

#include <fmt/format.h>

#include "core/config.hpp"
#include "core/debug_log.hpp"
#include "interviews/interview_assist.hpp"
#include "core/json_read.hpp"
#include "interviews/lanczos.hpp"
#include "core/macos.hpp"
#include "core/service_client.hpp"
#include "core/text.hpp"

namespace screen_capture {
namespace {

using debug_log::log;

// Held just long enough to copy or replace SETTINGS, so a request keeps the timeout it read even
// if configure() runs meanwhile.
std::mutex SETTINGS_MU;
std::optional<Settings> SETTINGS;

// ---- libjpeg, kept to plain C around its jump buffer ---------------------------------------------------

struct JpegError {
  // Must stay the first member: jpeg_fail gets only a pointer to the manager and casts it back to
  // the whole JpegError.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpeg_fail(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegError*>(cinfo->err);
  e->mgr.format_message(cinfo, e->message);
  // libjpeg requires error_exit not to return, so control goes back to the setjmp in encode_raw,
  // which must still be on the stack.
  std::longjmp(e->jump, 1);
}

// Answers false with the library's message on failure. Nothing with a destructor lives in this frame, so
// the long jump back into it skips no clean-up.
bool encode_raw(const os::Image& image, int quality, unsigned char** out, unsigned long* size, char* error) {
  jpeg_compress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  // Set after jpeg_std_error, which fills in every handler, including a default error_exit that
  // ends the process.
  err.mgr.error_exit = jpeg_fail;
  err.message[0] = '\0';
  // Armed before the first library call that can fail; a jump lands here with a nonzero value and
  // takes the failure branch.
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::snprintf(error, JMSG_LENGTH_MAX, "%s", err.message);
    return false;
  }
  jpeg_create_compress(&cinfo);
  // Given a null pointer and size 0, the library allocates the output with malloc and enlarges it
  // as needed; the final address and length are stored by jpeg_finish_compress.
  jpeg_mem_dest(&cinfo, out, size);
  cinfo.image_width = image.width;
  cinfo.image_height = image.height;
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBA;  // the fourth byte is skipped
  // The defaults depend on in_color_space, so that is set first; they also reset the quantisation
  // tables, so the quality comes after.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = std::size_t(image.width) * 4;
  // jpeg_write_scanlines advances next_scanline itself, which both ends the loop and picks the
  // next row.
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.rgba.data() + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  // Progress relies on decode reporting a length of at least 1 for whatever byte it meets.
  for (std::size_t i = 0; i < s.size(); i += text::decode(s, i).length) ++n;
  return n;
}

// The first up-to-n bytes of the text, ending on a whole character.
std::string_view head_bytes(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  std::size_t end = 0;
  while (end < n) {
    const std::size_t len = text::decode(s, end).length;
    // A character that would cross the limit is left out whole: with n = 200 and a three-byte
    // character starting at byte 199, the result is 199 bytes.
    if (end + len > n) break;
    end += len;
  }
  return s.substr(0, end);
}

}  // namespace

nlohmann::ordered_json to_json(const MonitorInfo& m) {
  nlohmann::ordered_json j;
  j["id"] = m.id;
  j["name"] = m.name;
  j["width"] = m.width;
  j["height"] = m.height;
  j["is_primary"] = m.is_primary;
  return j;
}

std::expected<std::vector<MonitorInfo>, std::string> list_monitors() {
  auto all = os::backend().screens.monitors();
  if (!all) return std::unexpected(fmt::format("Failed to enumerate monitors: {}", all.error()));
  std::vector<MonitorInfo> out;
  for (const auto& m : *all) out.push_back({m.id, fmt::format("Display {}", m.id), m.width, m.height, m.primary});
  return out;
}

std::optional<os::Monitor> choose_monitor(const std::vector<os::Monitor>& monitors, std::uint32_t id) {
  for (const auto& m : monitors) {
    if (m.id == id) return m;
  }
  // An id that matches no display is not an error: a request naming a display that has gone gets
  // the primary one instead.
  for (const auto& m : monitors) {
    if (m.primary) return m;
  }
  if (monitors.empty()) return std::nullopt;
  return monitors.front();
}

std::expected<std::string, std::string> encode_jpeg(const os::Image& image, int quality) {
  // encode_raw walks the rows by pointer with no bounds check, so the size must match exactly: 2 ×
  // 3 pixels need 24 bytes. Widening before the multiplication keeps large pictures from wrapping
  // at 32 bits.
  if (image.width == 0 || image.height == 0 || image.rgba.size() != std::size_t(image.width) * image.height * 4)
    return std::unexpected(std::string("JPEG encoding failed: the picture is empty or its size does not match"));
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  char error[JMSG_LENGTH_MAX] = {};
  const bool ok = encode_raw(image, quality, &buffer, &size, error);
  std::string out;
  if (ok && buffer) out.assign(reinterpret_cast<const char*>(buffer), size);
  // Paired with the library's malloc, hence free and not delete; the bytes were copied into out
  // before this.
  std::free(buffer);
  if (!ok) return std::unexpected(fmt::format("JPEG encoding failed: {}", error));
  return out;
}

std::uint32_t scaled_height(std::uint32_t width, std::uint32_t height, std::uint32_t to_width) {
  // 1920 × 1080 at width 1280 gives 720. A 5000 × 1 strip at 640 gives 0.128, which rounds to 0
  // and is raised to 1. The width must not be 0; encode_screen_jpeg calls this only for pictures
  // wider than the rung.
  const float h = std::round(static_cast<float>(to_width) / static_cast<float>(width) * static_cast<float>(height));
  return h < 1.f ? 1u : static_cast<std::uint32_t>(h);
}

std::expected<EncodedScreenshot, std::string> encode_screen_jpeg(const os::Image& image) {
  std::optional<EncodedScreenshot> smallest;
  bool tried_original = false;
  for (const std::uint32_t w : WIDTH_LADDER) {
    const bool shrink = image.width > w;
    // A picture 1000 wide is encoded unscaled at the 1280 rung, skipped at 1120, and resized from
    // 960 down.
    if (!shrink && tried_original) continue;  // the same picture again: the same bytes, over the budget
    os::Image resized;
    if (shrink) resized = lanczos::resize(image, w, scaled_height(image.width, image.height, w));
    // Refers to one or the other without copying pixels; resized lives until the end of this rung,
    // which is as long as the reference is used.
    const os::Image& picture = shrink ? resized : image;
    tried_original = tried_original || !shrink;
    for (const int q : QUALITY_LADDER) {
      // An encoding failure ends the whole search, even when an earlier rung has left a usable
      // smallest.
      auto jpeg = encode_jpeg(picture, q);
      if (!jpeg) return std::unexpected(jpeg.error());
      if (jpeg->size() <= JPEG_BUDGET) return EncodedScreenshot{std::move(*jpeg), picture.width, q};
      if (!smallest || jpeg->size() < smallest->jpeg.size()) smallest = EncodedScreenshot{std::move(*jpeg), picture.width, q};
    }
  }
  if (!smallest) return std::unexpected(std::string("JPEG encoding failed: nothing to encode"));
  // This result is over JPEG_BUDGET, and the caller sends it all the same.
  return std::move(*smallest);
}

// The limit counts characters, not bytes: three two-byte letters cut to n = 2 leave 4 bytes.
std::string truncate_chars(std::string_view s, std::size_t n) {
  std::size_t end = 0, count = 0;
  while (end < s.size() && count < n) {
    end += text::decode(s, end).length;
    ++count;
  }
  return std::string(s.substr(0, end));
}

std::string request_body(std::string_view jpeg, std::string_view prompt, const Profile& p) {
  std::string image;
  text::append_base64(image, jpeg);
  // keys in ascending order, as every body the back end builds
  nlohmann::ordered_json body;
  body["about_me"] = truncate_chars(p.about_me, ABOUT_ME_CAP);
  body["image_base64"] = std::move(image);
  body["job_description"] = truncate_chars(p.job_description, JOB_DESCRIPTION_CAP);
  body["mode"] = p.mode;
  body["prompt"] = truncate_chars(prompt, PROMPT_CAP);
  body["resume"] = truncate_chars(p.resume, RESUME_CAP);
  // Invalid UTF-8 in the texts becomes the replacement character; the default handler would throw,
  // and the caller builds the body outside its try block.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::size_t estimated_body(std::size_t jpeg_bytes, std::string_view prompt, const Profile& p) {
  // Base64 turns each started group of 3 bytes into 4 characters, so 45,000 bytes make 60,000;
  // with every text at its cap the estimate is 67,548. Multi-byte characters and JSON escapes are
  // not counted, so the real body can be larger.
  return std::min(chars(prompt), PROMPT_CAP) + 4 * ((jpeg_bytes + 2) / 3) + std::min(chars(p.about_me), ABOUT_ME_CAP) +
         std::min(chars(p.resume), RESUME_CAP) + std::min(chars(p.job_description), JOB_DESCRIPTION_CAP) +
         BODY_OVERHEAD;
}

std::expected<std::string, std::string> read_reply(long status, std::string_view body) {
  auto doc = json_read::Doc::parse(body);
  if (!doc)
    return std::unexpected(
        fmt::format("VPS returned non-JSON (status {}): {} — body: {}", status, doc.error(), head_bytes(body, 200)));
  const auto root = doc->root();
  if (root.is_object()) {
    // Checked before the answer, so a reply holding both counts as a failure. An error that is
    // null or not a string is passed over.
    if (auto e = root.find("error"); e && e->is_string()) return std::unexpected(fmt::format("VPS error: {}", e->string()));
  }
  log("[screen] received answer from VPS");
  if (root.is_object()) {
    if (auto a = root.find("answer"); a && a->is_string()) return std::string(text::trim(a->string()));
  }
  return std::unexpected(std::string("No answer field in VPS response"));
}

Settings settings() {
  std::lock_guard lock(SETTINGS_MU);
  if (SETTINGS) return *SETTINGS;
  return Settings{};
}

void configure(std::optional<Settings> s) {
  std::lock_guard lock(SETTINGS_MU);
  SETTINGS = std::move(s);
}

std::expected<std::string, std::string> capture_and_analyze_screen(const AnalyzeRequest& r) {
  // Read before the capture and the encoding, so the request carries the session that was current
  // when the call began.
  const std::string session_id = interview_assist::server_session_id();
  if (auto ok = macos::require_screen(); !ok) return std::unexpected(ok.error());
  if (r.email.empty() || r.token.empty()) return std::unexpected(std::string("Missing credentials — not signed in"));

  auto& screens = os::backend().screens;
  auto monitors = screens.monitors();
  if (!monitors) return std::unexpected(fmt::format("Monitor enumeration failed: {}", monitors.error()));
  auto monitor = choose_monitor(*monitors, r.monitor_id);
  if (!monitor) return std::unexpected(std::string("No monitors available to capture"));
  log(fmt::format("[screen] capturing monitor id={} primary={} ({}x{})", monitor->id, monitor->primary, monitor->width,
                  monitor->height));
  auto picture = screens.capture(monitor->id);
  if (!picture) return std::unexpected(fmt::format("Screen capture failed: {}", picture.error()));
  auto shot = encode_screen_jpeg(*picture);
  if (!shot) return std::unexpected(shot.error());
  picture->rgba = {};  // the capture's megabytes are not needed during the request

  const std::string prompt = r.prompt.value_or("");
  // Copies just the four fields the request needs, so the later steps work on one consistent
  // snapshot of the configuration.
  const Profile profile = config::read_without_tokens([](const config::Config& c) {
    return Profile{c.interview_profile.about_me, c.interview_profile.resume, c.last_job_description,
                   c.interview_answer_mode};
  });
  const std::size_t estimate = estimated_body(shot->jpeg.size(), prompt, profile);
  const Settings s = settings();
  net::Request req = service_client::json_post("/api/copilot/screen-analyze",
                                               service_client::Identity{r.email, r.token, session_id},
                                               request_body(shot->jpeg, prompt, profile));
  req.timeout = s.timeout;
  log(fmt::format("[screen] encoded {}KB JPEG (q{}, width={}), json_body={} bytes, estimated={} bytes, budget={} bytes",
                  shot->jpeg.size() / 1024, shot->quality, shot->width, req.body.size(), estimate, BODY_BUDGET));
  if (req.body.size() > BODY_BUDGET)
    log(fmt::format("[screen] WARN json body exceeds budget by {} bytes", req.body.size() - BODY_BUDGET));

  // Each analysis makes its own client: they are rare, and two may run at once.
  std::expected<net::Response, net::Error> reply = std::unexpected(net::Error{net::ErrorKind::other, ""});
  // Sending can fail by exception or by returned error; both end up under the same message prefix.
  try {
    reply = service_client::send(req, net::ClientOptions{.timeout = s.timeout});
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("VPS request failed: {}", e.what()));
  }
  if (!reply) return std::unexpected(fmt::format("VPS request failed: {}", reply.error().message));
  log(fmt::format("[screen] VPS status={} body_len={}", reply->status, reply->body.size()));
  // The status is not tested here: an error reply in JSON still yields the service's own message.
  return read_reply(reply->status, reply->body);
}

}  // namespace screen_capture
