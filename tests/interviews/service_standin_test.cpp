// The service API stand-in that make run and the end-to-end checks talk to: the styles a dictation asks for.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <set>
#include <thread>

#include "core/service_client.hpp"
#include "core/config.hpp"
#include "meetings/config_meetings.hpp"
#include "meetings/deepgram_ws.hpp"
#include "interviews/interview_analysis.hpp"
#include "interviews/interview_engine.hpp"
#include "meetings/meeting_transcription.hpp"
#include "interviews/screen_capture.hpp"
#include "core/text.hpp"
#include "core/timing.hpp"
#include "core/wav.hpp"
#include "support/answered.hpp"
#include "support/raw_client.hpp"
#include "support/eventually.hpp"
#include "support/headless_shell.hpp"
#include "support/hosted_auth_standin.hpp"
#include "support/service_standin.hpp"
#include "support/ws_server.hpp"

using nlohmann::json;
using testing_support::apply_style;

namespace {

// Each row is run through apply_style and compared exactly, so spacing, capitals and the closing
// full stop all count. An unknown or empty style must behave as "spoken", which returns the text
// untouched. The written styles drop fillers, collapse spaces, capitalise the first letter and
// close the sentence.
TEST(ServiceStandInStyle, SpokenIsAsHeardAndWrittenStylesAreTidied) {
  struct Case {
    const char* style;
    const char* heard;
    const char* want;
  };
  // The comma rows show what goes with a filler: "Umm, the build, uh, passes" loses the commas
  // that follow "Umm" and "uh" but keeps the one after "build", and "so, um" loses the comma left
  // hanging, giving "So.". Text that is all filler becomes empty rather than a lone full stop.
  const Case cases[] = {
      {"spoken", "um so uh we go forward ten meters", "um so uh we go forward ten meters"},
      {"", "um so uh we go forward", "um so uh we go forward"},            // no header: as heard
      {"shouting", "um so uh we go forward", "um so uh we go forward"},    // a style it does not know
      {"professional", "um so uh we go forward ten meters", "So we go forward ten meters."},
      {"casual", "er you know it was fine", "It was fine."},
      {"technical", "Umm, the build, uh, passes", "The build, passes."},
      {"professional", "do you know the way", "Do you know the way."},   // not a filler there
      {"professional", "it works you know", "It works."},
      {"professional", "Is it done?", "Is it done?"},                     // already ends a sentence
      {"professional", "so, um", "So."},
      {"professional", "um uh", ""},                                      // nothing but fillers
      {"professional", "", ""},
      {"professional", "  go   forward  ", "Go forward."},
      {"professional", "umbrella under erosion", "Umbrella under erosion."},  // words that start like fillers
  };
  // The failure message carries the style and the input, since a table row has no other name to
  // find it by.
  for (const Case& c : cases) {
    EXPECT_EQ(apply_style(c.heard, c.style), c.want) << c.style << ": " << c.heard;
  }
}

// A WAV of 0.1 s of a loud square wave: "sound" for the scripted replies.
std::string loud_wav() {
  // The samples go straight into a byte string because that is what the HTTP client posts as a
  // body.
  std::string data;
  // 1600 samples at 16000 a second make the 0.1 s. The sign flips every 20 samples, so one full
  // wave takes 40 samples and the tone is 400 Hz.
  for (int i = 0; i < 1600; ++i) {
    std::int16_t v = (i / 20) % 2 ? 8000 : -8000;
    // WAV samples are little-endian, low byte first: 8000 is 0x1f40 and goes out as 40 1f, -8000
    // is 0xe0c0 and goes out as c0 e0.
    data += static_cast<char>(v & 0xff);
    data += static_cast<char>((v >> 8) & 0xff);
  }
  // Cuts a number into four bytes, lowest first, as the RIFF sizes and rates need whatever the
  // byte order of the machine.
  auto u32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
  };
  // The format chunk: its length 16, then PCM with one channel, 16000 samples and 32000 bytes a
  // second, 2 bytes a frame and 16 bits a sample. The explicit length 4 on the literals is needed
  // because they contain zero bytes, at which a plain C string would end.
  std::string fmt = u32(16) + std::string("\x01\x00\x01\x00", 4) + u32(16000) + u32(32000) + std::string("\x02\x00\x10\x00", 4);
  // The RIFF size counts all that follows it: 4 for "WAVE", 8 + 16 for the format chunk, 8 for the
  // data header, then the samples. With 3200 bytes of samples that is 3236. The two sizes must
  // agree with the data, or a strict reader refuses the file.
  return "RIFF" + u32(static_cast<std::uint32_t>(4 + 8 + 16 + 8 + data.size())) + "WAVEfmt " + fmt + "data" +
         u32(static_cast<std::uint32_t>(data.size())) + data;
}

// The transcript is scripted, so the words do not depend on a recogniser and the one thing that
// differs between the two requests is the X-Style header.
TEST(ServiceStandInStyle, TranscribeAppliesTheStyleOfTheRequest) {
  testing_support::StandInServer standin({.transcript = "um we go forward"});
  const std::string origin = standin.origin();

  const std::string token = standin.sign_in("ann@example.org", "ann-secret");
  ASSERT_FALSE(token.empty());
  httplib::Client client(origin);
  client.set_read_timeout(60, 0);  // a sanitizer build on a busy machine is slow
  // Both pairs deduce to two C strings, which lets them share one initializer list; a std::string
  // in just one of them would not compile.
  for (auto [style, want] : {std::pair{"spoken", "um we go forward"}, std::pair{"professional", "We go forward."}}) {
    auto r = client.Post("/api/transcribe", {{"X-Email", "ann@example.org"}, {"X-Token", token}, {"X-Style", style}},
                         loud_wav(), "audio/wav");
    // The result tests false when no response came at all. It has to be asserted before the arrow
    // is used, because there is then no response to read.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(json::parse(r->body)["text"], want) << style;
  }
}

// The screen analysis: what the stand-in can honestly read off the picture, its size and brightness.
TEST(ServiceStandInScreen, AnswersThePicturesSizeAndBrightness) {
  // Sent over plain HTTP rather than through the program's own client, so that malformed bodies
  // and mismatched identities can be posted as well.
  testing_support::StandInServer standin;
  const std::string token = standin.sign_in("ann@example.org", "ann-secret");
  ASSERT_FALSE(token.empty());
  // the left half black, the right half white: a mean of about 127.5
  os::Image img{64, 32, std::vector<std::uint8_t>(64 * 32 * 4, 255)};
  // A pixel is 4 bytes at (y * 64 + x) * 4. Just the first three are set to 0, so the pixel turns
  // black while its fourth byte stays at 255.
  for (std::size_t y = 0; y < 32; ++y)
    for (std::size_t x = 0; x < 32; ++x) std::fill_n(&img.rgba[(y * 64 + x) * 4], 3, std::uint8_t{0});
  auto jpeg = screen_capture::encode_jpeg(img, 90);
  ASSERT_TRUE(jpeg);
  std::string b64;
  // The encoder appends to the string it is given, so b64 has to start out empty.
  text::append_base64(b64, *jpeg);

  httplib::Client client(standin.origin());
  client.set_read_timeout(60, 0);  // a sanitizer build on a busy machine is slow
  const httplib::Headers who{{"X-Email", "ann@example.org"}, {"X-Token", token}};
  auto r = client.Post("/api/copilot/screen-analyze", who, json{{"image_base64", b64}, {"prompt", ""}}.dump(),
                       "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  const std::string answer = json::parse(r->body)["answer"];
  // The expected text stops after "12" on purpose. JPEG is lossy and the mean can move a little,
  // so 127, 127.5 and 128 all pass, while an all-black or all-white picture would not.
  EXPECT_TRUE(answer.starts_with("The stand-in received a 64 x 32 picture with a mean brightness of 12")) << answer;
  EXPECT_NE(answer.find("nothing more was read"), std::string::npos);

  // Three bodies from a caller with a good identity, so the 400 can come from the body alone: an
  // image_base64 that is not the encoded picture, a body with no image_base64, and text that is
  // not JSON.
  for (const std::string& body : {json{{"image_base64", "bm90IGEgcGljdHVyZQ=="}}.dump(), json{{"prompt", "x"}}.dump(),
                                  std::string("not json")}) {
    auto bad = client.Post("/api/copilot/screen-analyze", who, body, "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400) << body;
  }
  // The token is genuine but was issued to ann and is sent with bob's address. The picture is the
  // accepted one, so the 401 shows that the address and the token are checked as a pair.
  auto stranger = client.Post("/api/copilot/screen-analyze", {{"X-Email", "bob@example.org"}, {"X-Token", token}},
                              json{{"image_base64", b64}}.dump(), "application/json");
  ASSERT_TRUE(stranger);
  EXPECT_EQ(stranger->status, 401);
}

TEST(ServiceStandInAuth, ConsolidateGoogleTakesTheAccessTokenAlone) {
  testing_support::StandInServer standin({.transcript = "unused"});
  const std::string token = standin.sign_in("ann@example.org", "ann-secret");
  ASSERT_FALSE(token.empty());
  httplib::Client client(standin.origin());
  client.set_read_timeout(60, 0);  // a sanitizer build on a busy machine is slow
  // No X-Email header goes with this request: the address in the reply has to be found from the
  // token, which is what the test is about.
  auto ok = client.Post("/api/auth/consolidate-google", {{"X-Access-Token", token}}, "", "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(json::parse(ok->body)["email"], "ann@example.org");
  EXPECT_EQ(testing_support::answered(client.Post("/api/auth/consolidate-google", {{"X-Access-Token", "nope"}}, "", "application/json")).status, 401);
}

// The recogniser's test recording ("go forward ten meters"), 16 kHz mono 16-bit; nothing when it is not
// installed.
std::optional<std::vector<std::int16_t>> recorded_speech() {
  // Opened as binary because the file is bare samples with no header; its rate and width are known
  // here and cannot be read from it. Callers treat nullopt as a reason to skip, not to fail.
  std::ifstream raw("/usr/share/pocketsphinx/test/data/goforward.raw", std::ios::binary);
  if (!raw) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
  // Two bytes make one sample, and the integer division drops an odd last byte, which keeps the
  // index 2 * i + 1 below within the string.
  std::vector<std::int16_t> speech(bytes.size() / 2);
  for (std::size_t i = 0; i < speech.size(); ++i) {
    // The unsigned casts stop a byte of 0x80 or more from being sign-extended. For the bytes ff 01
    // the result is 0x01ff, or 511; with a signed char the low byte would become -1 and set every
    // bit above it.
    speech[i] = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[2 * i]) | static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
  }
  return speech;
}

// The call's audio as a capture gathers it: half a second of quiet, the words, then a second of quiet.
std::vector<std::int16_t> system_audio_of(const std::vector<std::int16_t>& speech) {
  // The lengths are samples at 16 kHz: 8000 is the half second before the words and 16000 the
  // second after them. Both callers build their audio here, so the live stream and the uploaded
  // file hear the same thing.
  std::vector<std::int16_t> out(8000, 0);
  out.insert(out.end(), speech.begin(), speech.end());
  out.insert(out.end(), 16000, 0);
  return out;
}

// The live transcript of that audio, through the program's own stream to the stand-in's streaming
// endpoint, up to its first chunk; the shell keeps what the live view got.
void stream_live(testing_support::StandInServer& standin, const std::string& token,
                 const std::vector<std::int16_t>& system_audio, testing_support::HeadlessShell& shell) {
  testing_support::WsServer speech_endpoint([&](testing_support::WsConn& c) { standin.service.serve_stream(c); });
  service_client::configure(standin.origin());
  deepgram_ws::configure(deepgram_ws::Settings{speech_endpoint.url()});
  // The transcript belongs to the module and not to one stream, so what an earlier test heard has
  // to be cleared first.
  deepgram_ws::clear_transcript();
  auto buffer = std::make_shared<sample_buffer::SampleBuffer>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The whole recording is in the buffer before the stream starts, so the test does not have to
  // wait for audio to arrive at speaking speed.
  buffer->append(system_audio);
  // The stream blocks until it is stopped, hence the thread of its own. The future is declared
  // after all that the lambda refers to, and a future from std::async waits in its destructor, so
  // an early return cannot leave the thread using dead locals.
  auto running = std::async(std::launch::async, [&] {
    return deepgram_ws::run_deepgram_stream("0b6f3c2e-8a4d-4c1e-9f3a-2d5e7b9c1a04", buffer, stop, "ann@example.org", token);
  });
  // The stop flag must wait for the first chunk, or the stream could end before anything is heard.
  // This is an EXPECT because an ASSERT would return with the flag unset, and the future's
  // destructor would then wait for a stream that nobody had told to stop.
  EXPECT_TRUE(testing_support::eventually([&] { return !shell.events_named("meeting-transcript-chunk").empty(); },
                                          std::chrono::seconds(30)));
  stop->store(true);
  // The result is fetched after the wait succeeds, so a stream that ignores the flag is reported
  // here and not as a hang in get(). A failed ASSERT leaves this helper alone and not the calling
  // test, which is why the callers check the chunks for themselves.
  ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto outcome = running.get();
  EXPECT_TRUE(outcome) << outcome.error();
  // The settings are shared by the whole process. They are withdrawn here because the stream
  // address belongs to a server that goes away when this function returns.
  service_client::configure(std::nullopt);
  deepgram_ws::configure(std::nullopt);
}

// The live meeting transcript against the stand-in, through the program's own stream: the credential
// from the service API, the streaming endpoint hearing a recording of real speech for real.
TEST(ServiceStandInStream, HearsTheMeetingsAudioAndAnswersFinalResults) {
  const auto speech = recorded_speech();
  if (!speech) GTEST_SKIP() << "the recogniser's test recording is not installed";
  testing_support::StandInServer standin;
  const std::string token = standin.sign_in("ann@example.org", "ann-secret");
  ASSERT_FALSE(token.empty());

  // a caller the service does not know gets no key
  service_client::configure(standin.origin());
  // The key request goes to the HTTP origin, so this stream address just has to be set. Nothing
  // connects to it, and stream_live puts the real one in its place.
  deepgram_ws::configure(deepgram_ws::Settings{"ws://127.0.0.1:1"});
  auto stranger = deepgram_ws::fetch_deepgram_key("ann@example.org", "not-a-token");
  // The key must be refused with the status in the message, since that text is all the caller gets
  // to tell a refused sign-in from other failures.
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error(), "Deepgram key request failed: HTTP 401 Unauthorized");

  // The shell has to exist before the stream starts, as the transcript events sent while it runs
  // are read back from it.
  testing_support::HeadlessShell shell;
  stream_live(standin, token, system_audio_of(*speech), shell);
  const auto chunks = shell.events_named("meeting-transcript-chunk");
  // stream_live has waited for the stream to finish, so the count is final: the recording is one
  // utterance and has to give one chunk, with no repeat at the end.
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].payload["speaker"], 1);  // the system audio's number in the upload
  const std::string text = chunks[0].payload["text"];
  // One word of the phrase is enough. The recogniser really works here and may mishear the rest,
  // so the full sentence would be too strict.
  EXPECT_NE(text.find("forward"), std::string::npos) << text;
  // Using at(0) throws when no such event came, which fails the test, where an unchecked index
  // would read past the end. The expected value is a JSON array holding the single number 1.
  EXPECT_EQ(shell.events_named("meeting-speakers").at(0).payload["detected"], json({1}));
}

// One client frame, masked (with a mask of zeros: the bytes stay as they are).
std::string client_frame(unsigned char opcode, const std::string& payload) {
  // The high bit marks the frame as final, so each message is one frame: opcode 2 for audio gives
  // 0x82 and opcode 9 for a ping gives 0x89.
  std::string f(1, static_cast<char>(0x80 | opcode));
  // Payloads under 126 bytes put their length in the second byte, beside the mask bit. Longer ones
  // write 126 there and the length in two bytes, high byte first: 3200 is 0x0c80, so the header
  // begins 82 fe 0c 80. The longer 64-bit form is not written, so a payload must stay at 65535
  // bytes or less.
  if (payload.size() < 126) {
    f += static_cast<char>(0x80 | payload.size());
  } else {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  }
  // The four mask bytes are required from a client. Masking is an exclusive-or, and with zeros
  // that changes nothing, so the payload can follow as it is.
  f += std::string(4, '\0');
  return f + payload;
}

// A real service answers pings while it works: the stand-in's recogniser is held past any keep-alive
// time, and a ping sent behind the audio of a whole utterance is answered all the same.
TEST(ServiceStandInStream, AnswersPingsWhileTheRecogniserWorks) {
  // The ten minutes are not waited for. They are long enough that a pong which comes at all must
  // have been sent while the recogniser was still held.
  testing_support::StandInServer standin({.transcript = "held", .live_recognise_delay = std::chrono::minutes(10)});
  const std::string token = standin.sign_in("ann@example.org", "ann-secret");
  ASSERT_FALSE(token.empty());
  // The service address is needed for the key alone. It is withdrawn straight after the fetch and
  // before the assert, so a failure cannot leave it set for the next test.
  service_client::configure(standin.origin());
  auto creds = deepgram_ws::fetch_deepgram_key("ann@example.org", token);
  service_client::configure(std::nullopt);
  ASSERT_TRUE(creds) << creds.error();
  testing_support::WsServer speech_endpoint([&](testing_support::WsConn& c) { standin.service.serve_stream(c); });

  // A raw socket is used from here on so that the test decides which frames are sent and in which
  // order, and sees the bytes of the pong itself.
  testing_support::RawClient client(speech_endpoint.port());
  ASSERT_TRUE(client.connected());
  // The upgrade is written by hand. The fetched key goes into the Authorization header after the
  // word Token, which is how the stream endpoint learns who is calling.
  ASSERT_TRUE(client.send("GET /v1/listen?encoding=linear16 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\nAuthorization: Token " + creds->key + "\r\n\r\n"));
  std::string got;
  // The reply can arrive in pieces, so reading goes on until the blank line that ends the headers.
  // An empty read means nothing more came and fails the test instead of looping.
  while (got.find("\r\n\r\n") == std::string::npos) {
    const std::string more = client.some();
    ASSERT_FALSE(more.empty()) << "no answer to the upgrade: " << got;
    got += more;
  }
  ASSERT_TRUE(got.starts_with("HTTP/1.1 101")) << got;
  // Only the headers are cut off, up to and including the blank line. Bytes behind them may
  // already belong to the first frame and have to stay for the search below.
  got.erase(0, got.find("\r\n\r\n") + 4);

  // half a second of a loud tone, then a second of quiet: one whole utterance, 100 ms a message
  std::string audio;
  // 24000 samples are 1.5 s: the first 8000 swing between 3000 and -3000, the other 16000 are
  // zero. The quiet is what closes the utterance and gives the recogniser work to be held on.
  for (int i = 0; i < 24000; ++i) {
    const std::int16_t v = i < 8000 ? static_cast<std::int16_t>((i / 20) % 2 ? 3000 : -3000) : 0;
    audio += static_cast<char>(v & 0xff);
    audio += static_cast<char>((v >> 8) & 0xff);
  }
  // 3200 bytes are 1600 samples, or 100 ms, so the 48000 bytes go out as 15 messages.
  for (std::size_t at = 0; at < audio.size(); at += 3200) ASSERT_TRUE(client.send(client_frame(0x2, audio.substr(at, 3200))));
  // The ping goes last, behind all the audio, so a server that recognised speech on its reading
  // thread would not get to it in time.
  ASSERT_TRUE(client.send(client_frame(0x9, "are you there")));
  // the pong, unmasked: 0x8a, its length, the ping's bytes
  const std::string pong = std::string("\x8a\x0d") + "are you there";
  // The pong is looked for anywhere in what has arrived, because other frames may come before it
  // and a read can end in the middle of one.
  while (got.find(pong) == std::string::npos) {
    const std::string more = client.some();
    ASSERT_FALSE(more.empty()) << "the ping was not answered while the recogniser worked; came: " << got.size() << " bytes";
    got += more;
  }
}

// A speaker named in the live view keeps the name in the recap: the screen stores it under the live
// number, and the upload of the same capture numbers that voice the same way.
TEST(ServiceStandInMeeting, ANameGivenLiveLandsOnTheSameVoiceInTheRecap) {
  // Two runs over the same audio have to agree on a number: the live stream says who spoke, then
  // the recorded tracks are transcribed, and the name stored under the live number must land on
  // the words that voice said.
  const auto speech = recorded_speech();
  if (!speech) GTEST_SKIP() << "the recogniser's test recording is not installed";
  testing_support::StandInServer standin;
  const std::string token = standin.sign_in("ann@example.org", "ann-secret");
  ASSERT_FALSE(token.empty());
  const auto system_audio = system_audio_of(*speech);

  testing_support::HeadlessShell shell;
  stream_live(standin, token, system_audio, shell);
  const auto chunks = shell.events_named("meeting-transcript-chunk");
  ASSERT_FALSE(chunks.empty());
  // Speaker numbers come as integers in the events, but rename_speaker and the stored
  // speaker_names use them as text, so the number is converted once here.
  const std::string live_speaker = std::to_string(chunks[0].payload["speaker"].get<int>());

  // the capture's two tracks: the same system audio, and a microphone that heard nothing
  const std::string id = "5b1c9e0a-3f4d-4e8a-9c2b-7d6e5f4a3b21";
  // The tracks are written into the program's own meetings folder under the meeting's id, where
  // the stored record is also looked up by that id further down.
  const auto folder = config::meetings_dir();
  ASSERT_TRUE(folder);
  const auto system_track = *folder / (id + ".wav");
  const auto mic_track = *folder / "candidate-9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d.wav";
  // The microphone track is silence of exactly the same length as the system track, so the two
  // cover the same span and all the words must come from the system side.
  for (const auto& [path, samples] : {std::pair{system_track, system_audio},
                                      std::pair{mic_track, std::vector<std::int16_t>(system_audio.size(), 0)}}) {
    auto w = wav::FileWriter::create(path, {.channels = 1, .rate = 16000});
    ASSERT_TRUE(w) << w.error();
    ASSERT_TRUE(w->write(std::span<const std::int16_t>(samples)));
    ASSERT_TRUE(w->finish());
  }
  service_client::configure(standin.origin());
  meeting_transcription::configure(meeting_transcription::Settings{});
  // The duration is given in seconds, so the sample count is divided by the 16000 samples a second
  // the tracks were written with; the cast keeps the fraction.
  auto r = meeting_transcription::transcribe_meeting({.meeting_id = id,
                                                      .wav_path = system_track.string(),
                                                      .duration_secs = static_cast<double>(system_audio.size()) / 16000,
                                                      .candidate_wav_path = mic_track.string(),
                                                      .email = "ann@example.org",
                                                      .token = token});
  // Both settings are withdrawn before the result is asserted, since a failed ASSERT leaves the
  // test at once and would skip any clean-up after it.
  service_client::configure(std::nullopt);
  meeting_transcription::configure(std::nullopt);
  ASSERT_TRUE(r) << r.error();

  // the name given live, stored as the screen does after the upload
  ASSERT_TRUE(meeting_transcription::rename_speaker(id, live_speaker, "Dana"));
  auto stored = config::get_meeting(id);
  ASSERT_TRUE(stored) << stored.error();
  // Without this flag the loop would pass when no utterance held the word at all. It makes the
  // test fail when there was nothing to compare.
  bool heard = false;
  for (const auto& u : (*stored)["utterances"]) {
    if (u["text"].get<std::string>().find("forward") == std::string::npos) continue;
    heard = true;
    EXPECT_EQ(std::to_string(u["speaker"].get<int>()), live_speaker) << stored->dump();
  }
  EXPECT_TRUE(heard) << stored->dump();
  // The stored name must be the only entry, and the transcript text must use it too: the rename
  // has to reach the readable text and not just the table of names.
  EXPECT_EQ((*stored)["speaker_names"], json({{live_speaker, "Dana"}}));
  EXPECT_NE((*stored)["transcript"].get<std::string>().find("Dana: "), std::string::npos) << (*stored)["transcript"];
}

// The live interview endpoint as the interview engine meets it: the token for a known caller only, then
// the utterance between the markers heard by the recogniser, its words and the turn's end.
// The Interviews screen's first request: a session id for a signed-in caller, a refusal for anyone else.
TEST(ServiceStandInInterview, SessionStartNamesASessionForTheSignedInCaller) {
  testing_support::StandInServer standin;
  const std::string token = standin.sign_in("ann@example.org", "ann-secret");
  ASSERT_FALSE(token.empty());
  httplib::Client client(standin.origin());
  client.set_read_timeout(60, 0);  // a sanitizer build on a busy machine is slow
  // The lambda varies just the address and the token, so the different answers below can only come
  // from those two.
  auto ask = [&](const std::string& email, const std::string& with) {
    return testing_support::answered(client.Post("/api/interview/session-start",
                       httplib::Headers{{"X-Desktop-Protocol", "2"}, {"X-Email", email}, {"X-Token", with}}, "",
                       "text/plain"));
  };
  // The address is written with capitals here and in lower case in the next call; both must be
  // taken as the same user.
  auto first = ask("Ann@Example.org", token);
  auto second = ask("ann@example.org", token);
  ASSERT_EQ(first.status, 200);
  const auto a = json::parse(first.body)["session_id"].get<std::string>();
  EXPECT_TRUE(config::is_uuid_text(a)) << a << ": the interview start takes only a UUID";
  // A second request has to give a new id, not the one handed out before: two interviews of one
  // user must not share a session.
  EXPECT_NE(a, json::parse(second.body)["session_id"].get<std::string>());
  // ann's token with bob's address is refused just like a made-up token, so a valid token alone
  // does not open a session.
  EXPECT_EQ(ask("bob@example.org", token).status, 401);
  auto refused = ask("ann@example.org", "not-a-token");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(json::parse(refused.body)["error"], "Unauthorized");
}

TEST(ServiceStandInInterview, HearsTheMarkedUtteranceThroughTheEngine) {
  std::ifstream raw("/usr/share/pocketsphinx/test/data/goforward.raw", std::ios::binary);  // 16 kHz mono 16-bit
  if (!raw) GTEST_SKIP() << "the recogniser's test recording is not installed";
  // Kept as bytes and not converted to samples, because the feed takes audio as a byte string.
  const std::string speech((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());

  testing_support::StandInServer standin;
  testing_support::WsServer endpoint([&](testing_support::WsConn& c) { standin.service.serve_interview(c); });
  const std::string token = standin.sign_in("ann@example.org", "ann-secret");
  ASSERT_FALSE(token.empty());
  service_client::configure(standin.origin());
  interview_engine::configure(interview_engine::Settings{endpoint.url()});
  testing_support::HeadlessShell shell;

  // The engine's limits run on a clock that never runs ahead of real time, and that stands still from
  // shortly after the end of the utterance (long enough for the engine to send it, well within its flush
  // after the end) until the stand-in has answered: a model answers within moments, a recogniser starved
  // on a busy machine may not, and the engine's flush must not overtake it here.
  timing::ManualClock clock;
  // Installed before an engine is started, so that its waits run on this clock from the beginning.
  timing::install(&clock);
  std::atomic<bool> ended{false};
  // A jthread asks its function to stop and joins it when destroyed. It is declared after the
  // clock and the flag it refers to, so on an early return it has finished before either of them
  // goes away.
  std::jthread pacer([&](std::stop_token stop) {
    // Counts the clock time let through since the end marker, not real time. It is compared with a
    // quarter of the engine's flush limit below.
    auto after_end = std::chrono::milliseconds(0);
    while (!stop.stop_requested()) {
      // The clock moves only while somebody sleeps on it, so no time passes for the engine while
      // it is busy with something else.
      bool move = clock.sleepers() > 0;
      // Once the utterance has ended and no turn is answered yet, the clock may go on just until
      // after_end reaches a quarter of FLUSH_AFTER. As soon as a turn counts as answered this
      // limit falls away and the clock runs again.
      if (ended && standin.service.interview_turns_answered() == 0) move = move && after_end < interview_engine::FLUSH_AFTER / 4;
      if (move) {
        clock.advance(std::chrono::milliseconds(5));
        if (ended) after_end += std::chrono::milliseconds(5);
      }
      // Each round sleeps 10 ms of real time for at most 5 ms on the clock, so the clock runs at
      // no more than half speed.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });

  // Starting must fail at the token request, before any audio can be sent. The session name is the
  // same as in the good start below, so the token makes the difference.
  auto stranger = interview_engine::LiveEngine::start("ann@example.org", "not-a-token", "s-1");
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error(), "gemini token error: 401 Unauthorized");

  auto engine = interview_engine::LiveEngine::start("ann@example.org", token, "s-1");
  ASSERT_TRUE(engine) << engine.error();
  auto feed = (*engine)->feed();
  // as the voice-activity thread feeds it, a chunk every 100 ms: quiet, the first loud chunk before the
  // start marker, the rest of the words, the last quiet chunk before the end marker
  const std::string audio = std::string(16000, '\0') + speech + std::string(3200, '\0');
  // The lead-in is 16000 bytes, half a second, and each chunk is 3200 bytes, so the chunk at
  // offset 16000 is the first with speech. The start marker follows it. The lead-in must stay a
  // multiple of the chunk size and match the number compared below, or the start marker is never
  // sent.
  for (std::size_t at = 0; at < audio.size(); at += 3200) {
    feed.audio(audio.substr(at, 3200));
    if (at == 16000) feed.activity_start();
  }
  // Set before the end marker is sent, so that the pacer cannot move the clock on without limit
  // between the marker and the flag.
  ended = true;
  feed.activity_end();
  const auto heard = (*engine)->take_transcript(std::chrono::seconds(60));
  ASSERT_TRUE(heard);
  EXPECT_NE(heard->find("forward"), std::string::npos) << *heard;
  (*engine)->stop();
  // The pacer stops after the engine and not before it: anything in the engine that sleeps on the
  // manual clock while shutting down would not wake if the clock no longer moved. The clock is
  // taken out of use once the pacer has been joined.
  pacer.request_stop();
  pacer.join();
  timing::install(nullptr);
  service_client::configure(std::nullopt);
  interview_engine::configure(std::nullopt);
}

}  // namespace

namespace {

// The stand-in summary: made from the transcript alone, every field filled from what was said.
TEST(ServiceStandInMeeting, SummaryComesFromTheTranscript) {
  auto s = testing_support::summarize(
      "hello everyone thanks for joining today. we agreed to ship on friday. we will write the notes! todo: book a room");
  EXPECT_EQ(s["success"], true);
  EXPECT_EQ(s["title"], "Hello everyone thanks for joining today");
  EXPECT_EQ(s["summary"], "Hello everyone thanks for joining today. We agreed to ship on friday.");
  EXPECT_EQ(s["key_decisions"], json({"We agreed to ship on friday."}));
  EXPECT_EQ(s["action_items"], json({"We will write the notes.", "Todo: book a room."}));
  EXPECT_EQ(s["suggested_speaker_names"], json::object());
  // An empty transcript still gives a complete reply with a placeholder title and empty fields, so
  // a caller can read the same keys in either case.
  auto empty = testing_support::summarize("");
  EXPECT_EQ(empty["title"], "Untitled Meeting");
  EXPECT_EQ(empty["summary"], "");
  EXPECT_EQ(empty["key_decisions"], json::array());
}

// Runs a fixed command (no shell), true when it exits with 0.
bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// A two-channel meeting: espeak-ng speech on channel 0 at the start, other speech on channel 1 three seconds
// later; the stand-in hears each channel on its own and answers both speakers with their times.
TEST(ServiceStandInMeeting, TwoChannelSpeechComesBackAsTwoSpeakers) {
  if (!std::filesystem::exists("/usr/bin/espeak-ng")) GTEST_SKIP() << "espeak-ng is not installed";
  const auto dir = std::filesystem::path(getenv("HOME"));
  const std::string a = (dir / "a.wav").string(), b = (dir / "b.wav").string(), mix = (dir / "mix.wav").string();
  // The single quotes keep the spoken sentence together as one argument; without them espeak-ng
  // would get each word on its own.
  ASSERT_TRUE(run("espeak-ng -w " + a + " 'good morning everyone we agreed to ship the release on friday'"));
  ASSERT_TRUE(run("espeak-ng -w " + b + " 'thank you that sounds good to me'"));
  const std::string a16 = (dir / "a16.wav").string(), b16 = (dir / "b16.wav").string();
  // Both voices are brought to 16 kHz, mono and 16 bits. The pad values are seconds of silence
  // before and after: this voice starts at once and gets 4 s behind it, the other waits 5 s. The
  // -D option turns dithering off, so the added silence stays pure zeros.
  ASSERT_TRUE(run("sox -q -D " + a + " -r 16000 -c 1 -b 16 " + a16 + " pad 0 4"));
  ASSERT_TRUE(run("sox -q -D " + b + " -r 16000 -c 1 -b 16 " + b16 + " pad 5 0"));
  // Merging puts the first file on channel 0 and the second on channel 1, so the order of the two
  // names decides which speaker number each voice must come back with.
  ASSERT_TRUE(run("sox -q -D -M " + a16 + " " + b16 + " " + mix));
  std::ifstream in(mix, std::ios::binary);
  const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Byte 22 of a WAV header is the low byte of the channel count. This catches a failed merge here
  // and not later as a puzzling speaker mismatch.
  ASSERT_EQ(body[22], 2);

  testing_support::StandInServer standin;
  const std::string origin = standin.origin();
  const std::string token = standin.sign_in("ann@example.org", "ann-secret");
  ASSERT_FALSE(token.empty());
  httplib::Client client(origin);
  client.set_read_timeout(60, 0);

  // The X-Dual-Channel header announces that each channel of the body is a speaker of its own.
  auto r = client.Post("/api/meeting/transcribe",
                       {{"X-Email", "ann@example.org"}, {"X-Token", token}, {"X-Dual-Channel", "true"}}, body, "audio/wav");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto reply = json::parse(r->body);
  EXPECT_EQ(reply["success"], true);
  EXPECT_FALSE(reply["text"].get<std::string>().empty());
  std::set<int> speakers;
  // Starts below zero so that a first utterance at exactly 0 s passes the order check.
  double last_start = -1;
  for (const auto& u : reply["utterances"]) {
    speakers.insert(u["speaker"].get<int>());
    EXPECT_GE(u["start"].get<double>(), last_start);  // in time order
    last_start = u["start"].get<double>();
    EXPECT_LT(u["start"].get<double>(), u["end"].get<double>());
    // channel 0 speaks in the first four seconds, channel 1 only after five
    if (u["speaker"] == 1) {
      // The second voice has 5 s of silence in front of it. The limit of 4.5 leaves half a second
      // for a recogniser that places the start of a segment a little before the sound.
      EXPECT_GT(u["start"].get<double>(), 4.5) << u.dump();
    } else {
      EXPECT_LT(u["start"].get<double>(), 4.5) << u.dump();
    }
  }
  // Both numbers must turn up and no third one. The set also guards the loop above, which would
  // pass on an empty list.
  EXPECT_EQ(speakers, (std::set<int>{0, 1})) << reply.dump();

  // the summary knows the caller from its body; a stranger is answered 401
  auto sum = client.Post("/api/meeting/summarize",
                         json{{"capture_id", "c"}, {"email", "Ann@example.org"}, {"token", token},
                              {"transcript", reply["text"]}}.dump(), "application/json");
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->status, 200);
  EXPECT_EQ(json::parse(sum->body)["success"], true);
  sum = client.Post("/api/meeting/summarize",
                    json{{"capture_id", "c"}, {"email", "bob@example.org"}, {"token", token}, {"transcript", "x"}}.dump(),
                    "application/json");
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->status, 401);
}

}  // namespace

namespace {

// A whole meeting through the stand-in as make run serves it: the two tracks spoken with espeak-ng, mixed,
// uploaded, heard per channel and summarised; the stored record has both speakers and a summary.
TEST(ServiceStandInMeeting, AMeetingIsTranscribedAndSummarisedEndToEnd) {
  if (!std::filesystem::exists("/usr/bin/espeak-ng")) GTEST_SKIP() << "espeak-ng is not installed";
  // The id is also the name of the system track, and of the two record files expected at the end.
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const auto folder = config::meetings_dir();
  ASSERT_TRUE(folder);
  const auto dir = std::filesystem::path(getenv("HOME"));
  const std::string mine = (dir / "mine.wav").string(), theirs = (dir / "theirs.wav").string();
  ASSERT_TRUE(run("espeak-ng -w " + mine + " 'we agreed to ship the release on friday'"));
  ASSERT_TRUE(run("espeak-ng -w " + theirs + " 'thank you that sounds good to me'"));
  const auto system_track = *folder / (id + ".wav");
  const auto mic_track = *folder / "candidate-7c9e6679-7425-40de-944b-e07fc1f90ae7.wav";
  // The tracks are made straight in the meetings folder. The microphone speaks first and the
  // system audio only after 5 s, so the voices do not overlap and each can be told by its track.
  ASSERT_TRUE(run("sox -q -D " + mine + " -r 16000 -c 1 -b 16 " + mic_track.string() + " pad 0 4"));
  ASSERT_TRUE(run("sox -q -D " + theirs + " -r 16000 -c 1 -b 16 " + system_track.string() + " pad 5 0"));

  testing_support::StandInServer standin;
  const std::string origin = standin.origin();
  const std::string token = standin.sign_in("ann@example.org", "ann-secret");
  ASSERT_FALSE(token.empty());

  service_client::configure(origin);
  meeting_transcription::configure(meeting_transcription::Settings{});
  // One call does the mixing, the upload, the summary and the storing. It is given paths and an
  // identity, while the service address comes from the configuration set just before, so that has
  // to be in place first.
  auto r = meeting_transcription::transcribe_meeting({.meeting_id = id,
                                                      .wav_path = system_track.string(),
                                                      .duration_secs = 7,
                                                      .candidate_wav_path = mic_track.string(),
                                                      .email = "ann@example.org",
                                                      .token = token});
  service_client::configure(std::nullopt);
  meeting_transcription::configure(std::nullopt);
  ASSERT_TRUE(r) << r.error();
  // A failed summary is reported inside an otherwise successful result, so asserting the result
  // alone would not show it.
  EXPECT_FALSE(r->summary_error) << *r->summary_error;
  EXPECT_FALSE(r->transcript.empty());
  EXPECT_NE(r->title, "Untitled Meeting");
  EXPECT_FALSE(r->summary.empty());
  // The microphone is speaker 0 and the system audio speaker 1. Both must be present, which shows
  // that neither track was lost in the mixing.
  std::set<std::uint32_t> speakers;
  for (const auto& u : r->utterances) speakers.insert(u.speaker);
  EXPECT_EQ(speakers, (std::set<std::uint32_t>{0, 1}));
  EXPECT_EQ(r->language, (std::vector<std::string>{"en"}));
  // The record is stored in two forms, JSON and Markdown, and the folder's index has to exist as
  // well.
  EXPECT_TRUE(std::filesystem::exists(*folder / (id + ".json")));
  EXPECT_TRUE(std::filesystem::exists(*folder / (id + ".md")));
  EXPECT_TRUE(std::filesystem::exists(*folder / "index.json"));
}

}  // namespace

namespace {

// The analysis the stand-in writes: counts and quotes of the transcript, nothing graded.
TEST(ServiceStandInInterview, TheRecapQuotesAndCountsWithoutGrading) {
  // The first question is answered in two segments, which must be joined into one answer. The
  // second question is followed by nothing but the interviewer's own "Take your time.", which is
  // neither a new question nor an answer, so that question stays unanswered.
  const json segments = json::parse(R"([
    {"speaker":"interviewer","text":"Tell me about your last project?","start":0},
    {"speaker":"candidate","text":"Um I built the billing service","start":3},
    {"speaker":"candidate","text":"in Go","start":6},
    {"speaker":"interviewer","text":"Thanks. Why do you want this role?","start":9},
    {"speaker":"interviewer","text":"Take your time.","start":12}])");
  const json r = testing_support::recap(segments);
  EXPECT_EQ(r["verdict"], "mixed");
  EXPECT_EQ(r["score"], 50) << "one of two questions answered";
  EXPECT_EQ(r["empty"], false);
  ASSERT_EQ(r["per_question"].size(), 2u);
  EXPECT_EQ(r["per_question"][0]["question"], "Tell me about your last project?");
  EXPECT_EQ(r["per_question"][0]["candidate_answer_summary"], "Um I built the billing service in Go");
  EXPECT_EQ(r["per_question"][1]["candidate_answer_summary"], "");
  EXPECT_EQ(r["speaking_metrics"]["filler_words"], 1);
  // The joined answer has 8 words, and the average is taken over the answered questions alone: 8 /
  // 1, not 8 / 2. The interviewer's lines have 6, 7 and 3 words, 16 in all, so the candidate's
  // share of the talk is 8 of 24.
  EXPECT_EQ(r["speaking_metrics"]["avg_answer_words"], 8.0);
  EXPECT_DOUBLE_EQ(r["speaking_metrics"]["candidate_talk_ratio"].get<double>(), 8.0 / 24.0);
  // The segments must come back unchanged, since everything else in the recap is derived from
  // them.
  EXPECT_EQ(r["transcript"], segments);
  EXPECT_NE(r["summary"].get<std::string>().find("no model"), std::string::npos);
  // A question with no word from the candidate counts as an empty interview, although something
  // was said in it.
  EXPECT_EQ(testing_support::recap(json::array({{{"speaker", "interviewer"}, {"text", "Hello?"}, {"start", 0}}}))["empty"],
            true);
}

// What the recogniser gives: no punctuation, a question split at its pauses. The figures count what was
// sent and agree with each other: the questions heard, the answers, the words per answer, the score.
TEST(ServiceStandInInterview, TheRecapCountsTheQuestionsOfARecognisedTrack) {
  struct Case {
    const char* name;
    const char* segments;
    std::size_t questions, answers;
    double avg_answer_words;
    // Held as JSON and not as a number because "nothing was asked" is expected as null, which is
    // not the same as a score of 0.
    json score;
  };
  // Without punctuation a question has to be known by its words and its place. In the first row
  // two interviewer segments in a row make one question and the 9 words after it one answer. In
  // the last row the greeting and the thanks ask nothing, so the candidate's words count as no
  // answer and the average is 0.
  const Case cases[] = {
      {"a question the recogniser split, answered",
       R"([{"speaker":"interviewer","text":"tell me about a project","start":0},
           {"speaker":"interviewer","text":"you led","start":2},
           {"speaker":"candidate","text":"i led the move to the new billing system","start":4}])",
       1, 1, 9.0, 100},
      {"two questions, the second unanswered",
       R"([{"speaker":"interviewer","text":"what did you learn from it","start":0},
           {"speaker":"candidate","text":"to test early","start":3},
           {"speaker":"interviewer","text":"and how would you do it again","start":6}])",
       2, 1, 3.0, 50},
      {"a question asked inside a sentence",
       R"([{"speaker":"interviewer","text":"so could you walk me through it","start":0},
           {"speaker":"candidate","text":"sure","start":3}])",
       1, 1, 1.0, 100},
      {"nothing asked: words before any question are no answer",
       R"([{"speaker":"candidate","text":"hello there","start":0},
           {"speaker":"interviewer","text":"thanks for coming in today","start":2},
           {"speaker":"candidate","text":"thank you","start":4}])",
       0, 0, 0.0, json()},
  };
  for (const auto& c : cases) {
    // Adds the row's name to each failure inside the loop body.
    SCOPED_TRACE(c.name);
    const json r = testing_support::recap(json::parse(c.segments));
    EXPECT_EQ(r["per_question"].size(), c.questions);
    std::size_t answered = 0;
    // Adds 1 for each question whose answer summary is not empty. The count is taken from the list
    // itself, so it can be checked against the figures reported elsewhere in the recap.
    for (const auto& q : r["per_question"]) answered += !q["candidate_answer_summary"].get<std::string>().empty();
    EXPECT_EQ(answered, c.answers);
    EXPECT_DOUBLE_EQ(r["speaking_metrics"]["avg_answer_words"].get<double>(), c.avg_answer_words);
    EXPECT_EQ(r["score"], c.score);
    const std::string summary = r["summary"];
    // The sentence shown to the user is checked against the same two counts, so the text cannot
    // drift from the figures.
    EXPECT_NE(summary.find(std::to_string(c.questions) + " question(s) heard, " + std::to_string(c.answers) + " answered"),
              std::string::npos)
        << summary;
  }
}

// An interview's analysis through the program against the stand-in: a session id from it, two spoken
// tracks in the meetings folder, each heard by the recogniser and merged, the recap written from them.
TEST(ServiceStandInInterview, AnInterviewIsAnalysedThroughTheProgram) {
  if (!std::filesystem::exists("/usr/bin/espeak-ng")) GTEST_SKIP() << "espeak-ng is not installed";
  testing_support::StandInServer standin;
  const std::string token = standin.sign_in("ann@example.org", "ann-secret");
  ASSERT_FALSE(token.empty());
  httplib::Client client(standin.origin());
  client.set_read_timeout(60, 0);  // a sanitizer build on a busy machine is slow
  auto started = client.Post("/api/interview/session-start", {{"X-Email", "ann@example.org"}, {"X-Token", token}}, "",
                             "application/json");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200);
  const std::string session = json::parse(started->body)["session_id"];
  EXPECT_TRUE(config::is_uuid_text(session));

  const auto dir = *config::meetings_dir();
  const std::string id = "33333333-3333-4333-8333-333333333333";
  const std::string raw_q = (dir / "q.wav").string(), raw_a = (dir / "a.wav").string();
  ASSERT_TRUE(run("espeak-ng -w " + raw_q + " 'tell me about your last project'"));
  ASSERT_TRUE(run("espeak-ng -w " + raw_a + " 'i built the billing service'"));
  // The question starts at once and the answer after 3 s of silence in its own track. The two are
  // merged by their times, so this padding is what puts the candidate last.
  ASSERT_TRUE(run("sox -q -D " + raw_q + " -r 16000 -c 1 -b 16 " + (dir / (id + ".wav")).string() + " pad 0 4"));
  ASSERT_TRUE(run("sox -q -D " + raw_a + " -r 16000 -c 1 -b 16 " + (dir / ("candidate-" + id + ".wav")).string() +
                  " pad 3 0"));
  service_client::configure(standin.origin());
  // The analysis works from the recorded tracks, so the live address only needs a value and
  // nothing has to answer there.
  interview_engine::configure(interview_engine::Settings{"ws://127.0.0.1:1"});
  auto r = interview_assist::analyze_interview_session({.interviewer_wav_path = (dir / (id + ".wav")).string(),
                                                        .candidate_wav_path = (dir / ("candidate-" + id + ".wav")).string(),
                                                        .role = "Engineer",
                                                        .job_description = "",
                                                        .about_me = "",
                                                        .resume = "",
                                                        .mode = "technical",
                                                        .email = "ann@example.org",
                                                        .token = token,
                                                        .session_id = session});
  ASSERT_TRUE(r) << r.error();
  const json& transcript = (*r)["transcript"];
  // At least two and not exactly two, as the recogniser may split a sentence at a pause. For the
  // same reason only the first and the last entry are checked for their speaker.
  ASSERT_GE(transcript.size(), 2u) << r->dump();
  EXPECT_EQ(transcript.front()["speaker"], "interviewer");
  EXPECT_EQ(transcript.back()["speaker"], "candidate");
  EXPECT_GT(transcript.back()["start"].get<double>(), 2.5) << "the candidate's padding is heard as time";
  EXPECT_EQ((*r)["empty"], false);

  // another caller's token, or a session the stand-in never made, is refused
  auto stranger = interview_assist::analyze_interview_session({.interviewer_wav_path = (dir / (id + ".wav")).string(),
                                                               .candidate_wav_path = "",
                                                               .role = "",
                                                               .job_description = "",
                                                               .about_me = "",
                                                               .resume = "",
                                                               .mode = "",
                                                               .email = "ann@example.org",
                                                               .token = token,
                                                               .session_id = "44444444-4444-4444-8444-444444444444"});
  // Withdrawn before the refusal is asserted, so the settings do not outlive a failing test.
  service_client::configure(std::nullopt);
  interview_engine::configure(std::nullopt);
  ASSERT_FALSE(stranger);
  // The address and the token are good, so the refusal is about the session: 403 for an unknown
  // one, where a bad identity is answered with 401. The message names the step that failed.
  EXPECT_EQ(stranger.error(), "transcribe-track error: 403 Forbidden");
}

}  // namespace

namespace {

// ---- what the Meetings screen asks of the service and the hosted tables ---------------------------------

// A 16 kHz 16-bit WAV of `seconds` of a quiet ramp, with this many channels and rate.
std::string clip_wav(double seconds, int channels = 1, std::uint32_t rate = 16000) {
  // Unlike loud_wav this takes the channels and the rate as arguments, so the tests can also make
  // well-formed files that the service must turn down.
  auto u32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
  };
  auto u16 = [](unsigned v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
  // The fraction of a frame is dropped: 1.5 s at 16000 gives 24000 frames and 0.25 s gives 4000.
  // Zero seconds gives a correct header with no samples behind it.
  const auto frames = static_cast<std::uint32_t>(seconds * rate);
  std::string data;
  // A frame holds one sample per channel, so the loop writes frames times channels. The values
  // climb from 0 to 199 and start again.
  for (std::uint32_t i = 0; i < frames * static_cast<std::uint32_t>(channels); ++i) data += u16(i % 200);
  // The sizes depend on the channels: two of them at 16 kHz give 4 bytes a frame and 64000 bytes a
  // second. They have to be right even in the files meant to be refused, so that the refusal is
  // for the channels or the rate and not for a broken header.
  const std::string fmt = u32(16) + u16(1) + u16(static_cast<unsigned>(channels)) + u32(rate) +
                          u32(rate * 2 * static_cast<std::uint32_t>(channels)) + u16(2u * static_cast<unsigned>(channels)) + u16(16);
  return "RIFF" + u32(static_cast<std::uint32_t>(4 + 8 + 16 + 8 + data.size())) + "WAVEfmt " + fmt + "data" +
         u32(static_cast<std::uint32_t>(data.size())) + data;
}

std::string b64(const std::string& bytes) {
  std::string out;
  text::append_base64(out, bytes);
  return out;
}

TEST(ServiceStandInWriteups, AreCountedFromTheStoredMeeting) {
  // The record mixes good and odd entries. Speaker 1 has an empty name and falls back to "Speaker
  // 1". The turn whose speaker is text and the turn of blanks are left out of all the counts. With
  // turns present the transcript field is not used.
  const json meeting = {
      {"summary", "We planned the launch."},
      {"key_decisions", {"Ship on Friday."}},
      {"action_items", {"Book the room.", 3}},
      {"speakers", {{"0", "Dana"}, {"1", ""}}},
      {"transcript", "ignored when there are turns"},
      {"utterances",
       {{{"speaker", 0}, {"text", "we ship on friday"}, {"start", 0.0}, {"end", 4.0}},
        {{"speaker", 1}, {"text", "is the room booked?"}, {"start", 5.0}, {"end", 75.5}},
        {{"speaker", 0}, {"text", "not yet"}, {"start", 76.0}, {"end", 77.0}},
        {{"speaker", "2"}, {"text", "a turn whose speaker is no number"}},
        {{"speaker", 1}, {"text", "   "}, {"start", 80.0}, {"end", 90.0}}}},
  };
  const json made = testing_support::meeting_writeups(meeting);
  // Dana has two turns with 4 + 2 words and 4 + 1 seconds, so 6 words and 0:05. Speaker 1 has 4
  // words in 70.5 s, shown as 1:10 with the half second dropped. Times are minutes and seconds, so
  // the turn at 76 s is listed at 1:16.
  EXPECT_EQ(made["detailed_notes"],
            "## Who spoke\n| Speaker | Turns | Words | Time |\n|---|---|---|---|\n"
            "| Dana | 2 | 6 | 0:05 |\n| Speaker 1 | 1 | 4 | 1:10 |\n"
            "## Turns\n- 0:00 **Dana**: we ship on friday\n- 0:05 **Speaker 1**: is the room booked?\n"
            "- 1:16 **Dana**: not yet\n");
  // The shares are of words and not of time: 6 of 10 and 4 of 10, although Speaker 1 talked far
  // longer. The longest turn goes by time, which is why it names the other speaker.
  EXPECT_EQ(made["coaching_sentiment"],
            "## Share of the words\n- **Dana**: 60% (6 of 10 words)\n- **Speaker 1**: 40% (4 of 10 words)\n"
            "## Longest turn\n**Speaker 1**, 1:10 from 0:05\n"
            "## Questions\n- **Speaker 1**: is the room booked?\n"
            "*Counted from the stored transcript by the stand-in: figures, not advice.*\n");

  // a transcript without turns: notes of it, nothing to count for coaching
  const json plain = testing_support::meeting_writeups({{"transcript", "hello there"}, {"utterances", "no list"}});
  EXPECT_EQ(plain, json({{"detailed_notes", "## Transcript\nhello there\n"}}));
  // nothing said: nothing written (the screen says there is nothing to add)
  EXPECT_EQ(testing_support::meeting_writeups({{"transcript", "  "}, {"summary", "Stored, but shown above."}}),
            json::object());
  // a long meeting lists its first twenty turns
  json long_one = {{"utterances", json::array()}};
  // 23 turns start 10 s apart with the speakers taking turns. Turn 19 is the twentieth, so it
  // starts at 190 s, or 3:10, and belongs to speaker 1; the remaining three are only counted.
  for (int i = 0; i < 23; ++i) long_one["utterances"].push_back({{"speaker", i % 2}, {"text", "turn " + std::to_string(i)}, {"start", i * 10.0}, {"end", i * 10.0 + 5}});
  const std::string listed = testing_support::meeting_writeups(long_one)["detailed_notes"];
  EXPECT_NE(listed.find("- 3:10 **Speaker 1**: turn 19\n- and 3 more turns\n"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("turn 20"), std::string::npos);
  EXPECT_EQ(testing_support::meeting_writeups(json::object()), json::object());
}

class MeetingRequests : public ::testing::Test {
 protected:
  MeetingRequests() : standin({.writeup_delay = std::chrono::milliseconds(300)}), client(standin.origin()) {
    client.set_read_timeout(60, 0);  // a sanitizer build on a busy machine is slow
    // These hold the two users' tokens. ASSERT cannot be used in a constructor, so checking that
    // they are not empty is left to the tests.
    ann = standin.sign_in("ann@example.org", "ann-secret");
    bob = standin.sign_in("bob@example.org", "bob-secret");
  }
  // The headers are taken by value, so a caller can pass extra ones in place and gets them back
  // with the identity added.
  static httplib::Headers as(const std::string& token, httplib::Headers more = {}) {
    more.emplace("Authorization", "Bearer " + token);
    return more;
  }
  static httplib::Headers service_as(const std::string& email, const std::string& token, httplib::Headers more = {}) {
    more.emplace("X-Email", email);
    more.emplace("X-Token", token);
    return more;
  }
  json rows(const std::string& token, const std::string& query) {
    auto r = client.Get(("/rest/v1/" + query).c_str(), as(token));
    // An EXPECT because a function that returns a value cannot hold an ASSERT. With no answer it
    // returns a null JSON value, and the comparison in the test then fails as well.
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    return r ? json::parse(r->body) : json();
  }
  int process(const std::string& email, const std::string& token, const json& body) {
    auto r = client.Post("/api/meeting/process-async", service_as(email, token), body.dump(), "application/json");
    // -1 is no HTTP status, so a missing answer can never match an expected one.
    return r ? r->status : -1;
  }
  // Waits (generously) until the query answers this many rows.
  json wait_rows(const std::string& token, const std::string& query, std::size_t count) {
    // Holds the answer of the latest try. When the wait runs out the caller gets the rows that
    // were there and can print them, so the outcome of the wait itself is not needed.
    json got;
    testing_support::eventually([&] {
      got = rows(token, query);
      return got.size() == count;
    });
    return got;
  }

  testing_support::StandInServer standin;
  httplib::Client client;
  std::string ann, bob;
};

TEST_F(MeetingRequests, ProcessingWritesTheWriteupsALittleLaterForTheOwnerOnly) {
  ASSERT_FALSE(ann.empty());
  ASSERT_FALSE(bob.empty());
  // the screen's upload: the row comes back with a UUID of the stand-in's making
  const json row = {{"title", "Launch"}, {"transcript", "we ship on friday"}, {"speakers", {{"0", "Dana"}}},
                    {"utterances", {{{"speaker", 0}, {"text", "we ship on friday"}, {"start", 0.0}, {"end", 2.0}}}},
                    {"summary", "Shipping."}, {"source", "app"}, {"source_local_id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                    {"processing_status", "pending"}};
  // The Prefer header asks for the inserted row in the reply. Without it the test would not learn
  // the id, which the screen does not choose.
  auto inserted = client.Post("/rest/v1/meetings?select=id", as(ann, {{"Prefer", "return=representation"}}),
                              row.dump(), "application/json");
  ASSERT_TRUE(inserted);
  ASSERT_EQ(inserted->status, 201) << inserted->body;
  const json id = json::parse(inserted->body).at(0).at("id");
  ASSERT_TRUE(id.is_string());
  // 36 is the length of a UUID written out with its four hyphens.
  EXPECT_EQ(id.get<std::string>().size(), 36u);

  struct Refused {
    const char* what;
    std::string email, token;
    json body;
    int status;
  };
  // The statuses keep three questions apart: 401 when the address and the token do not belong
  // together, 404 when the caller has no such meeting, 400 when the body names none. Another
  // user's meeting gets the same 404 as one that does not exist, so the answer does not tell that
  // it is there.
  const Refused refused[] = {
      {"no identity", "ann@example.org", "not-a-token", {{"meeting_id", id}}, 401},
      {"another user's identity", "ann@example.org", bob, {{"meeting_id", id}}, 401},
      {"another user's meeting", "bob@example.org", bob, {{"meeting_id", id}}, 404},
      {"no such meeting", "ann@example.org", ann, {{"meeting_id", "7c9e6679-7425-40de-944b-e07fc1f90ae7"}}, 404},
      {"no meeting id", "ann@example.org", ann, json::object(), 400},
      {"an empty meeting id", "ann@example.org", ann, {{"meeting_id", ""}}, 400},
      {"not an object", "ann@example.org", ann, json::array({id}), 400},
  };
  for (const Refused& r : refused) EXPECT_EQ(process(r.email, r.token, r.body), r.status) << r.what;
  // After all the refusals the row must still be pending: a refused request may not start the
  // work.
  EXPECT_EQ(rows(ann, "meetings?select=processing_status")[0]["processing_status"], "pending");

  // asked twice (the recap's "Try again"): one writing
  ASSERT_EQ(process("ann@example.org", ann, {{"meeting_id", id}}), 202);
  // The second request comes while the first is still being held, and spells the address with a
  // capital. It is accepted like the first but must not lead to a second set of write-ups.
  ASSERT_EQ(process("Ann@example.org", ann, {{"meeting_id", id}}), 202);
  // The state changes as soon as the request is accepted, while the texts follow after the delay,
  // so a reader can tell work in progress from work not asked for.
  EXPECT_EQ(rows(ann, "meetings?select=processing_status")[0]["processing_status"], "processing");
  EXPECT_EQ(rows(ann, "meeting_outputs?meeting_id=eq." + id.get<std::string>()), json::array());  // not yet

  const std::string outputs = "meeting_outputs?select=mode,result&meeting_id=eq." + id.get<std::string>() +
                              "&order=created_at.asc";
  // Sorted by creation time, the detailed notes have to come before the coaching text. The one
  // turn has 4 words and lasts 2 s, which gives the 0:02 in the table row.
  json written = wait_rows(ann, outputs, 2);
  ASSERT_EQ(written.size(), 2u) << written.dump();
  EXPECT_EQ(written[0]["mode"], "detailed_notes");
  EXPECT_NE(written[0]["result"].get<std::string>().find("| Dana | 1 | 4 | 0:02 |"), std::string::npos) << written[0];
  EXPECT_EQ(written[1]["mode"], "coaching_sentiment");
  EXPECT_EQ(wait_rows(ann, "meetings?processing_status=eq.completed", 1).size(), 1u);
  // Nothing may be pending before the finished count is read, or a second writing still on its way
  // would be missed.
  ASSERT_TRUE(testing_support::eventually([&] { return standin.service.writeups_pending() == 0; }));
  EXPECT_EQ(standin.service.writeups_finished(), 1u);
  EXPECT_EQ(rows(ann, outputs).size(), 2u);  // the second request did not write again
  EXPECT_EQ(rows(bob, outputs), json::array());  // another user reads none of them

  httplib::Client hooks(standin.origin());
  hooks.set_read_timeout(60, 0);  // a sanitizer build on a busy machine is slow
  const json seen = json::parse(testing_support::answered(hooks.Get("/_standin/meeting-requests")).body);
  // Both accepted requests are in the log even though they led to one writing, and none of the
  // seven refused ones is.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], json({{"path", "/api/meeting/process-async"}, {"meeting_id", id}}));
}

TEST_F(MeetingRequests, ADeletedMeetingGetsNoWriteups) {
  auto inserted = client.Post("/rest/v1/meetings", as(ann, {{"Prefer", "return=representation"}}),
                              json{{"transcript", "hello there"}}.dump(), "application/json");
  ASSERT_TRUE(inserted && inserted->status == 201);
  const std::string id = json::parse(inserted->body).at(0).at("id");
  ASSERT_EQ(process("ann@example.org", ann, {{"meeting_id", id}}), 202);
  // The meeting is removed while its write-ups are still held back, so the job finds its row gone
  // when it comes to write.
  auto gone = client.Delete(("/rest/v1/meetings?id=eq." + id).c_str(), as(ann));
  ASSERT_TRUE(gone && gone->status == 204);
  // An empty table proves something only once the job has run. The test therefore waits for it to
  // count as finished, which it must do even though it had nothing to write to.
  ASSERT_TRUE(testing_support::eventually([&] { return standin.service.writeups_finished() == 1; }));
  EXPECT_EQ(rows(ann, "meeting_outputs"), json::array());
}

// The coach profile and the meetings rows are each user's own: another user's filter by id reaches nothing.
TEST_F(MeetingRequests, CoachProfileAndMeetingRowsArePerUser) {
  auto made = client.Post("/rest/v1/kestrove_accounts", as(ann), json{{"profession", "Engineer"}, {"about_me", "x"}}.dump(),
                          "application/json");
  ASSERT_TRUE(made && made->status == 201);
  // A column that was never given comes back as null and not left out. The row was posted without
  // an owner, which is taken from the token, as the other user's empty answer shows.
  const json mine = rows(ann, "kestrove_accounts?select=profession,about_me,last_meeting_role");
  EXPECT_EQ(mine, json::parse(R"([{"profession":"Engineer","about_me":"x","last_meeting_role":null}])"));
  EXPECT_EQ(rows(bob, "kestrove_accounts"), json::array());

  auto patch = client.Patch("/rest/v1/kestrove_accounts?user_id=eq." + rows(ann, "kestrove_accounts")[0]["user_id"].get<std::string>(),
                            as(bob), json{{"last_meeting_role", "taken over"}}.dump(), "application/json");
  ASSERT_TRUE(patch);
  // This one has no filter: the token alone settles which row is changed.
  patch = client.Patch("/rest/v1/kestrove_accounts", as(ann), json{{"last_meeting_role", "Pitching"}}.dump(),
                       "application/json");
  ASSERT_TRUE(patch);
  EXPECT_EQ(rows(ann, "kestrove_accounts")[0]["last_meeting_role"], "Pitching");

  auto meeting = client.Post("/rest/v1/meetings", as(ann, {{"Prefer", "return=representation"}}),
                             json{{"title", "Mine"}}.dump(), "application/json");
  ASSERT_TRUE(meeting && meeting->status == 201);
  const std::string id = json::parse(meeting->body).at(0).at("id");
  // The other user knows the right id and still reaches nothing. Asking for the changed rows back
  // makes that visible, since the request itself is not refused but answers with an empty list.
  auto theirs = client.Patch(("/rest/v1/meetings?id=eq." + id).c_str(), as(bob, {{"Prefer", "return=representation"}}),
                             json{{"title", "Theirs"}}.dump(), "application/json");
  ASSERT_TRUE(theirs);
  EXPECT_EQ(json::parse(theirs->body), json::array());
  EXPECT_EQ(rows(ann, "meetings?select=title")[0]["title"], "Mine");
}

TEST_F(MeetingRequests, VoiceMatchingChecksTheClipsAndRecognisesNoOne) {
  const std::string meeting = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // An empty meeting id leaves the header out altogether, which is how the table below asks for
  // the missing header. The reply is parsed without exceptions, so a body that is not JSON gives a
  // failed comparison and does not end the test.
  auto embed = [&](const std::string& token, const std::string& meeting_id, const std::string& body) {
    httplib::Headers h = service_as("ann@example.org", token);
    if (!meeting_id.empty()) h.emplace("X-Meeting-Id", meeting_id);
    auto r = client.Post("/api/meeting/speaker-embed", h, body, "application/json");
    return r ? std::pair{r->status, json::parse(r->body, nullptr, false)} : std::pair{-1, json()};
  };
  const std::string mono = b64(clip_wav(1.5)), mono_short = b64(clip_wav(0.25));
  // The id and the audio are taken as JSON values, so that a row can also pass an id as text or a
  // negative one.
  auto clip = [](json id, json audio) { return json{{"speaker_id", id}, {"audio_b64", audio}}; };
  auto speakers = [](json list) { return json{{"speakers", list}}.dump(); };

  struct Refused {
    const char* what;
    std::string token_of;  // "ann" or "stranger"
    std::string meeting_id;
    std::string body;
    int status;
  };
  // Each row departs from an accepted request in one point, so the status can be put down to that
  // point. The audio rows go deeper step by step: not base64, base64 but no WAV, a WAV with two
  // channels, a wrong rate, and a correct header with no samples.
  const Refused refused[] = {
      {"a stranger", "stranger", meeting, speakers({clip(0, mono)}), 401},
      {"no meeting id", "ann", "", speakers({clip(0, mono)}), 400},
      {"a meeting id that is no id", "ann", "../etc", speakers({clip(0, mono)}), 400},
      {"no JSON", "ann", meeting, "speakers", 400},
      {"no list", "ann", meeting, json{{"speakers", "all"}}.dump(), 400},
      {"an empty list", "ann", meeting, speakers(json::array()), 400},
      {"a speaker id as text", "ann", meeting, speakers({clip("0", mono)}), 400},
      {"a negative speaker id", "ann", meeting, speakers({clip(-1, mono)}), 400},
      {"no audio", "ann", meeting, speakers({json{{"speaker_id", 0}}}), 400},
      {"two clips of one speaker", "ann", meeting, speakers({clip(1, mono), clip(1, mono_short)}), 400},
      {"audio that is no base64", "ann", meeting, speakers({clip(0, "not*base64")}), 400},
      {"base64 that is no WAV", "ann", meeting, speakers({clip(0, b64("RIFF but not really a wave file at all, sorry"))}), 400},
      {"the two-channel mix", "ann", meeting, speakers({clip(0, b64(clip_wav(1, 2)))}), 400},
      {"another rate", "ann", meeting, speakers({clip(0, b64(clip_wav(1, 1, 44100)))}), 400},
      {"an empty recording", "ann", meeting, speakers({clip(0, b64(clip_wav(0)))}), 400},
  };
  for (const Refused& r : refused) {
    // The table names whose token to use, and any name other than "ann" sends a token that was
    // never issued.
    auto [status, body] = embed(r.token_of == "ann" ? ann : "stranger", r.meeting_id, r.body);
    EXPECT_EQ(status, r.status) << r.what << ": " << body.dump();
    if (r.status == 400) {
      EXPECT_EQ(body["success"], false) << r.what;
    }
  }

  // The ids do not have to follow each other, and a quarter of a second is long enough to be
  // accepted. The reply keeps the order in which the clips were sent.
  auto [status, answer] = embed(ann, meeting, speakers({clip(0, mono), clip(2, mono_short)}));
  ASSERT_EQ(status, 200) << answer.dump();
  // Each speaker gets a complete entry with nothing recognised: no name, confidence 0, an empty
  // embedding. The keys are present all the same, so the screen can read them without checking.
  EXPECT_EQ(answer, json::parse(R"({"success":true,"speakers":[
      {"speaker_id":0,"name":null,"suggested_name":null,"confidence":0,"profile_id":null,"embedding":[]},
      {"speaker_id":2,"name":null,"suggested_name":null,"confidence":0,"profile_id":null,"embedding":[]}]})"));
  const json seen = json::parse(testing_support::answered(client.Get("/_standin/meeting-requests")).body);
  ASSERT_EQ(seen.size(), 1u);  // refused requests are not kept
  // The lengths are worked out from the audio that arrived: 24000 frames at 16000 a second are 1.5
  // s and 4000 are 0.25 s. Both are exact as binary fractions, so they can be compared for
  // equality.
  EXPECT_EQ(seen[0], json::parse(R"({"path":"/api/meeting/speaker-embed","meeting_id":")" + meeting +
                                 R"(","speakers":[{"speaker_id":0,"seconds":1.5},{"speaker_id":2,"seconds":0.25}]})"));
}

}  // namespace
