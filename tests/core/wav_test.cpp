// WAV bytes as other programs read them: exact header bytes, the float-to-16-bit rule, files written in
// pieces, and headers written by other tools (extra chunks, the extensible format, unfinished files).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "core/wav.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Reads the whole file. One that cannot be opened gives an empty vector, not an error, so a
// comparison of contents is what fails.
Bytes slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart. Tests within one
    // process use the same name, so TearDown() has to clear the folder between them.
    dir = fs::temp_directory_path() / ("zdv-wav-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST(WavHeader, MonoSixteenKilohertzBytes) {
  // 16 kHz mono of 20000 samples: the dictation WAV of one second at 48 kHz plus the appended zeros
  const Bytes expected = {'R', 'I', 'F', 'F', 0x64, 0x9C, 0x00, 0x00, 'W', 'A', 'V', 'E',  //
                          'f', 'm', 't', ' ', 16,   0,    0,    0,    1,   0,   1,   0,    //
                          0x80, 0x3E, 0, 0, 0x00, 0x7D, 0, 0, 2, 0, 16, 0,                  //
                          'd', 'a', 't', 'a', 0x40, 0x9C, 0x00, 0x00};
  // header() takes the data length in bytes, not samples: 20000 * 2 = 40000 = 0x9C40. The RIFF
  // length counts everything after its own 8 bytes, so it is 40000 + 36 = 40036 = 0x9C64. Both are
  // stored low byte first.
  auto h = wav::header({.channels = 1, .rate = 16000}, 40000);
  EXPECT_EQ(Bytes(h.begin(), h.end()), expected);
}

TEST(WavHeader, FieldsFollowRateAndChannels) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
  };
  for (auto c : {Case{8000, 1}, Case{16000, 1}, Case{22050, 2}, Case{44100, 2}, Case{48000, 6}, Case{96000, 1}}) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz × " << c.channels);
    auto h = wav::header({.channels = c.channels, .rate = c.rate}, 1000);
    auto info = wav::parse_header(h);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->format.rate, c.rate);
    EXPECT_EQ(info->format.channels, c.channels);
    // Two bytes per sample for each channel: 48000 Hz with 6 channels gives 576000 bytes a second.
    EXPECT_EQ(info->format.byte_rate(), c.rate * c.channels * 2);
    EXPECT_EQ(info->data_offset, 44u);
    EXPECT_EQ(info->data_bytes, 1000u);
    EXPECT_TRUE(info->finished);
  }
}

TEST(WavSamples, FloatToSixteenBitClampsScalesAndTruncates) {
  struct Case {
    float in;
    std::int16_t out;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The value is clamped to -1..1, multiplied by 32767 and cut towards zero: 0.5 gives 16383.5 and
  // so 16383, 0.0001 gives 3.2767 and so 3. A float therefore never becomes -32768. NaN needs a
  // result of its own, 0, because converting it to an integer is undefined in C++.
  for (auto c : {Case{1.0f, 32767}, Case{-1.0f, -32767}, Case{0.5f, 16383}, Case{-0.5f, -16383}, Case{0.0f, 0},
                 Case{1.5f, 32767}, Case{-7.0f, -32767}, Case{inf, 32767}, Case{-inf, -32767}, Case{nan, 0},
                 Case{0.00003f, 0}, Case{0.0001f, 3}, Case{-0.0001f, -3}, Case{0.99999f, 32766}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(wav::to_i16(c.in), c.out);
  }
}

TEST(WavSamples, IntegerToFloat) {
  // The way back divides by 32768, so the lowest sample is exactly -1 and the highest stays just
  // under 1. A float of 1.0 that is written and read again thus comes back as 0.999969.
  EXPECT_EQ(wav::from_i16(-32768), -1.0f);
  EXPECT_NEAR(wav::from_i16(32767), 0.999969f, 1e-6f);
  EXPECT_EQ(wav::from_i16(0), 0.0f);
  // Unsigned samples have their silence at 32768, which is subtracted before the same division.
  EXPECT_EQ(wav::from_u16(32768), 0.0f);
  EXPECT_EQ(wav::from_u16(0), -1.0f);
  EXPECT_NEAR(wav::from_u16(65535), 0.999969f, 1e-6f);
}

TEST(WavMemory, WritesLittleEndianSamplesAndCompletesTheHeader) {
  wav::MemoryWriter w({.channels = 1, .rate = 16000}, 4);
  const float f[] = {1.0f, -1.0f, 0.5f};
  const std::int16_t i[] = {-32768};
  w.write(std::span<const float>(f));
  w.write(std::span<const std::int16_t>(i));
  EXPECT_EQ(w.samples_written(), 4u);
  Bytes b = w.finish();
  // 44 header bytes and 4 samples of 2 bytes. The RIFF length is then 52 - 8 = 44 and the data
  // length 8.
  ASSERT_EQ(b.size(), 52u);
  EXPECT_EQ(Bytes(b.begin() + 4, b.begin() + 8), (Bytes{44, 0, 0, 0}));
  EXPECT_EQ(Bytes(b.begin() + 40, b.begin() + 44), (Bytes{8, 0, 0, 0}));
  // Low byte first: 32767 is 0x7FFF, -32767 is 0x8001, 16383 is 0x3FFF and -32768 is 0x8000. The
  // last one came in as an integer and is stored as given, while a float of -1 stops at -32767.
  EXPECT_EQ(Bytes(b.begin() + 44, b.end()), (Bytes{0xFF, 0x7F, 0x01, 0x80, 0xFF, 0x3F, 0x00, 0x80}));
  auto back = wav::read(b);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->samples, (std::vector<std::int16_t>{32767, -32767, 16383, -32768}));
}

TEST(WavMemory, EmptyRecordingIsAHeaderAlone) {
  wav::MemoryWriter w({.channels = 1, .rate = 16000});
  // Finishing without a write is allowed and gives the same bytes as header() for a data length of
  // 0.
  Bytes b = w.finish();
  auto h = wav::header({.channels = 1, .rate = 16000}, 0);
  EXPECT_EQ(b, Bytes(h.begin(), h.end()));
}

TEST_F(TempDir, FileWriterThroughASmallBufferMatchesTheMemoryWriter) {
  std::vector<std::int16_t> samples(10007);
  // The subtraction wraps in size_t while k * 37 is below 20000, and the cast keeps the low 16
  // bits, so k = 0 still gives -20000. Later values wrap round the 16-bit range and bring in both
  // signs.
  for (std::size_t k = 0; k < samples.size(); ++k) samples[k] = static_cast<std::int16_t>(k * 37 - 20000);
  // The last argument is the buffer size in bytes. 100 bytes are the room of 50 samples, so the
  // pieces below lie just under, at and just over that size, and one is far larger.
  auto f = wav::FileWriter::create(dir / "a.wav", {.channels = 2, .rate = 16000}, 100);
  ASSERT_TRUE(f) << f.error();
  // pieces of odd sizes across the buffer's edges
  std::span<const std::int16_t> rest(samples);
  for (std::size_t n : {1u, 49u, 50u, 51u, 3000u}) {
    ASSERT_TRUE(f->write(rest.first(n)));
    rest = rest.subspan(n);
  }
  // The pieces above take 3151 samples, so this single write has the remaining 6856.
  ASSERT_TRUE(f->write(rest));
  ASSERT_TRUE(f->finish());

  wav::MemoryWriter m({.channels = 2, .rate = 16000});
  m.write(std::span<const std::int16_t>(samples));
  // The memory writer serves as the reference: how the samples were split into writes must not
  // show in the bytes.
  EXPECT_EQ(slurp(dir / "a.wav"), m.finish());

  auto back = wav::read_file(dir / "a.wav");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->format.channels, 2);
  // 10007 samples are 5003 whole frames and one lone sample, which a reader drops
  EXPECT_EQ(back->samples.size(), 10006u);
  EXPECT_TRUE(std::equal(back->samples.begin(), back->samples.end(), samples.begin()));
}

// What samples_flushed() counts is in the file for another reader; the rest waits in the writer's buffer.
TEST_F(TempDir, FileWriterCountsWhatReachedTheFile) {
  auto f = wav::FileWriter::create(dir / "d.wav", {.channels = 1, .rate = 16000}, 1000);
  ASSERT_TRUE(f) << f.error();
  std::vector<std::int16_t> all;
  // 1 + 498 + 1 + 1 steps over the 500 samples that 1000 bytes have room for, one at a time at the
  // edge. The 0 checks that an empty write succeeds and leaves the counts right.
  for (std::size_t n : {1u, 498u, 1u, 1u, 1200u, 0u, 3000u}) {
    std::vector<std::int16_t> piece(n);
    // Each value follows from its place in the whole stream. 91 is odd, so no value repeats within
    // the 4701 samples, and a lost, doubled or moved one shows.
    for (std::size_t i = 0; i < n; ++i) piece[i] = static_cast<std::int16_t>((all.size() + i) * 91);
    ASSERT_TRUE(f->write(std::span<const std::int16_t>(piece)));
    all.insert(all.end(), piece.begin(), piece.end());
    const std::uint64_t flushed = f->samples_flushed();
    EXPECT_LE(flushed, all.size());
    EXPECT_LE(all.size() - flushed, 500u);  // no more than the buffer's 1000 bytes wait
    if (flushed == 0) continue;  // the header too may wait
    // Read through a second handle while the writer is still open. The size must match the count
    // exactly, with no part of a waiting sample in the file.
    const auto bytes = slurp(dir / "d.wav");
    ASSERT_EQ(bytes.size(), wav::HEADER_BYTES + 2 * flushed) << n;
    for (std::size_t k = 0; k < flushed; ++k) {
      // The shift binds tighter than the or, and the high byte is widened to int before it is
      // shifted, so nothing is lost. The cast then brings back the sign.
      const auto v = static_cast<std::int16_t>(bytes[wav::HEADER_BYTES + 2 * k] | bytes[wav::HEADER_BYTES + 2 * k + 1] << 8);
      ASSERT_EQ(v, all[k]) << k;
    }
  }
  ASSERT_TRUE(f->finish());
  // finish() writes out what was still waiting, so the two counts meet.
  EXPECT_EQ(f->samples_flushed(), all.size());
}

TEST_F(TempDir, FileReaderDeliversInPieces) {
  auto f = wav::FileWriter::create(dir / "b.wav", {.channels = 1, .rate = 16000});
  ASSERT_TRUE(f);
  const float s[] = {0.25f, -0.25f, 1.0f, -1.0f, 0.0f};
  ASSERT_TRUE(f->write(std::span<const float>(s)));
  ASSERT_TRUE(f->finish());
  auto r = wav::FileReader::open(dir / "b.wav");
  ASSERT_TRUE(r) << r.error();
  // Room for two samples while the file has five, so one pass of the loop is not enough. A count
  // of 0 is the end of the data, and a failure would be an error instead of a count.
  std::int16_t piece[2];
  std::vector<std::int16_t> got;
  for (;;) {
    auto n = r->read(piece);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.insert(got.end(), piece, piece + *n);
  }
  // The floats went through the same rule as to_i16(): 0.25 * 32767 = 8191.75 is cut to 8191.
  EXPECT_EQ(got, (std::vector<std::int16_t>{8191, -8191, 32767, -32767, 0}));
}

TEST_F(TempDir, UnfinishedFileReadsAsFarAsItGoes) {
  // a writer that never finished leaves both length fields 0
  {
    // A buffer of 4 bytes has room for two samples, so five samples cannot all wait in it and some
    // reach the file without finish().
    auto f = wav::FileWriter::create(dir / "c.wav", {.channels = 1, .rate = 16000}, 4);
    ASSERT_TRUE(f);
    const std::int16_t s[] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(f->write(std::span<const std::int16_t>(s)));
  }  // destroyed without finish(): what reached the file stays
  auto bytes = slurp(dir / "c.wav");
  EXPECT_EQ(bytes[4], 0);
  EXPECT_EQ(bytes[40], 0);
  auto info = wav::parse_header(bytes);
  ASSERT_TRUE(info);
  // A data length of 0 with bytes behind it counts as unfinished. The reader then takes the data
  // up to the end of the file, where trusting the field would give no samples.
  EXPECT_FALSE(info->finished);
  auto back = wav::read_file(dir / "c.wav");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->samples, (std::vector<std::int16_t>{1, 2, 3, 4}));  // the fifth was still buffered
}

TEST(WavRead, SkipsOtherChunksAndReadsTheExtensibleFormat) {
  Bytes b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  // Appends one chunk: the tag, the body length low byte first, the body, and a zero byte after an
  // odd body. The length does not count that padding, so a reader that steps by the length alone
  // would look for the next tag one byte too early.
  auto add = [&](const char* tag, const Bytes& body) {
    b.insert(b.end(), tag, tag + 4);
    std::uint32_t n = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    b.insert(b.end(), body.begin(), body.end());
    if (n & 1) b.push_back(0);
  };
  add("LIST", {'I', 'N', 'F', 'O', 'x'});  // odd length: padded
  Bytes fmt = {0xFE, 0xFF, 2, 0, 0x44, 0xAC, 0, 0, 0x10, 0xB1, 2, 0, 4, 0, 16, 0, 22, 0, 16, 0, 3, 0, 0, 0,
               1,    0,    0, 0, 0,    0,    0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
  add("fmt ", fmt);
  // One more chunk to skip, this time between the format and the data.
  add("fact", {1, 0, 0, 0});
  add("data", {1, 0, 2, 0, 0xFF, 0xFF, 0x00, 0x80});
  // The RIFF length can only be filled in once all chunks are there. It is 102 - 8 = 94, so the
  // lowest of its four bytes is enough.
  b[4] = static_cast<std::uint8_t>(b.size() - 8);
  auto audio = wav::read(b);
  ASSERT_TRUE(audio) << audio.error();
  EXPECT_EQ(audio->format, (wav::Format{.channels = 2, .rate = 44100, .bits = 16}));
  EXPECT_EQ(audio->samples, (std::vector<std::int16_t>{1, 2, -1, -32768}));
}

TEST(WavRead, RefusesWhatIsNotSixteenBitPcm) {
  auto base = [] {
    auto h = wav::header({.channels = 1, .rate = 16000}, 0);
    return Bytes(h.begin(), h.end());
  };
  struct Case {
    const char* name;
    // Changes one thing in an otherwise valid header, so the error can only come from that change.
    std::function<void(Bytes&)> spoil;
    const char* error;
  };
  // Byte 20 holds the encoding, 22 the channel count and 34 the bits per sample. Cutting at 36
  // keeps the fmt chunk and drops the data chunk. Changing byte 12 spoils the fmt tag, so that
  // chunk is skipped as unknown and the data chunk is met before any format.
  const std::vector<Case> cases = {
      {"too short", [](Bytes& b) { b.resize(8); }, "Not a WAV file: too short"},
      {"not RIFF", [](Bytes& b) { b[0] = 'X'; }, "Not a WAV file: no RIFF header"},
      {"not WAVE", [](Bytes& b) { b[8] = 'X'; }, "Not a WAV file: no WAVE type"},
      {"float samples", [](Bytes& b) { b[20] = 3; }, "Unsupported WAV encoding 3 (only integer PCM)"},
      {"8-bit samples", [](Bytes& b) { b[34] = 8; }, "Unsupported WAV sample size: 8 bits (only 16)"},
      {"no channels", [](Bytes& b) { b[22] = 0; }, "WAV header declares 0 channels"},
      {"no data chunk", [](Bytes& b) { b.resize(36); }, "WAV file has no data chunk"},
      {"data first", [](Bytes& b) { b[12] = 'x'; }, "WAV data chunk before its fmt chunk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = base();
    c.spoil(b);
    auto r = wav::read(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(WavRead, RefusesFormatsWhoseFrameOrByteRateOverflows) {
  // A header with these fields, then 8 bytes of data.
  auto wav_of = [](std::uint16_t channels, std::uint32_t rate) {
    auto h = wav::header({.channels = 1, .rate = 16000}, 8);
    Bytes b(h.begin(), h.end());
    // Only the channel count at 22 and the rate at 24 are replaced. The header's own byte rate and
    // frame size stay those of mono at 16 kHz, so the refusal has to come from multiplying the two
    // new values.
    b[22] = static_cast<std::uint8_t>(channels);
    b[23] = static_cast<std::uint8_t>(channels >> 8);
    for (int i = 0; i < 4; ++i) b[24 + i] = static_cast<std::uint8_t>(rate >> (8 * i));
    b.insert(b.end(), {1, 0, 2, 0, 3, 0, 4, 0});
    return b;
  };
  struct Case {
    std::uint16_t channels;
    std::uint32_t rate;
    const char* error;  // nullptr: read
  };
  // The limits are those of the header fields: 32767 * 2 = 65534 fits 16 bits and 32768 * 2 =
  // 65536 does not; 2147483648 * 2 = 4294967296 is one more than 32 bits hold. The last case has
  // an allowed frame and an allowed rate whose product is too large.
  const Case cases[] = {
      {32767, 16000, nullptr},  // the widest frame a 16-bit field holds: 65534 bytes
      // a frame of 65536 bytes wrapped to 0 and divided by zero
      {32768, 16000,
       "WAV header declares too many channels: 32768 channels of 16-bit samples make a frame of more than 65535 bytes"},
      // wrapped to 2 and kept a partial frame
      {32769, 16000,
       "WAV header declares too many channels: 32769 channels of 16-bit samples make a frame of more than 65535 bytes"},
      {65535, 16000,
       "WAV header declares too many channels: 65535 channels of 16-bit samples make a frame of more than 65535 bytes"},
      {1, 2147483647, nullptr},  // 4294967294 bytes a second still fits
      {1, 2147483648u, "WAV header declares a byte rate over 32 bits: 2147483648 Hz × 2 bytes a frame"},
      {32767, 65540, "WAV header declares a byte rate over 32 bits: 65540 Hz × 65534 bytes a frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels at " << c.rate << " Hz");
    const Bytes b = wav_of(c.channels, c.rate);
    auto info = wav::parse_header(b);
    // Both ways in must agree: a header that parse_header() refuses is refused by read() with the
    // same text.
    auto audio = wav::read(b);
    if (!c.error) {
      ASSERT_TRUE(info) << info.error();
      ASSERT_TRUE(audio) << audio.error();
      EXPECT_EQ(audio->format.channels, c.channels);
      // 8 bytes are less than one frame of many channels: nothing of a partial frame is kept
      EXPECT_EQ(audio->samples.size() % c.channels, 0u);
    } else {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error(), c.error);
      ASSERT_FALSE(audio);
      EXPECT_EQ(audio.error(), c.error);
    }
  }
}

TEST_F(TempDir, OverflowingFormatsAreRefusedByTheFileReaderAndWriter) {
  const auto path = dir / "many.wav";
  {
    auto h = wav::header({.channels = 1, .rate = 16000}, 4);
    // Patched by hand into a valid header, because FileWriter refuses to create such a file, as
    // the end of this test shows.
    h[22] = 0x00;
    h[23] = 0x80;  // 32768 channels
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(h.data()), static_cast<std::streamsize>(h.size()));
    // The length is passed because the literal contains zero bytes.
    out.write("\1\0\2\0", 4);
  }
  auto r = wav::FileReader::open(path);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("too many channels: 32768 channels"), std::string::npos) << r.error();
  // The writer refuses at create(), before it is given a sample: 40000 * 2 = 80000 bytes do not
  // fit the frame size field.
  auto w = wav::FileWriter::create(dir / "out.wav", {.channels = 40000, .rate = 16000});
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().find("too many channels: 40000 channels"), std::string::npos) << w.error();
}

TEST(WavRead, DataLongerThanTheBytesIsCut) {
  wav::MemoryWriter w({.channels = 1, .rate = 16000});
  const std::int16_t s[] = {7, 8, 9};
  w.write(std::span<const std::int16_t>(s));
  Bytes b = w.finish();
  // The header still declares 6 bytes and 5 remain. That makes 2 whole samples, and the shortfall
  // is not an error.
  b.resize(b.size() - 1);  // half of the last sample lost
  auto r = wav::read(b);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->samples, (std::vector<std::int16_t>{7, 8}));
}

TEST_F(TempDir, ErrorsNameTheFile) {
  auto r = wav::FileReader::open(dir / "missing.wav");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("missing.wav"), std::string::npos);
  // create() does not make missing parent folders, and its error carries the system's own reason.
  auto w = wav::FileWriter::create(dir / "no-such-folder" / "x.wav", {});
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().find("No such file or directory"), std::string::npos);
}

}  // namespace

namespace {

// Readers that take only part of a file: the frame count as far as the bytes go, and moves of the
// reading place (past the end: at the end).
TEST(WavFileReaderSeek, FramesAndSeeks) {
  // HOME must be set, since a path cannot be built from the null that getenv() would return.
  const fs::path file = fs::path(getenv("HOME")) / "seek.wav";
  {
    auto w = wav::FileWriter::create(file, {.channels = 2, .rate = 16000});
    ASSERT_TRUE(w);
    std::vector<std::int16_t> s(20);
    // Each sample holds its own index. With two channels frame n starts at sample 2 * n, so
    // seek(3) leads to 6, 7, 8, 9, and the 20 samples make 10 frames.
    for (int i = 0; i < 20; ++i) s[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(i);
    ASSERT_TRUE(w->write(std::span<const std::int16_t>(s)));
    ASSERT_TRUE(w->finish());
  }
  auto r = wav::FileReader::open(file);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->frames(), 10u);
  struct Case {
    std::uint64_t frame;
    std::vector<std::int16_t> want;  // what a read of 4 samples gives from there
  };
  // Going from 3 to 0 checks a move backwards. Frame 9 is the last, so only 2 of the 4 samples
  // come. 10 is the end itself, and ~0ull would overflow if it were turned into a byte offset
  // before being limited to the length.
  const Case cases[] = {{3, {6, 7, 8, 9}}, {0, {0, 1, 2, 3}}, {9, {18, 19}}, {10, {}}, {~0ull, {}}};
  for (const auto& c : cases) {
    ASSERT_TRUE(r->seek(c.frame));
    std::vector<std::int16_t> got(4);
    auto n = r->read(got);
    ASSERT_TRUE(n);
    // read() counts samples, not frames; what it did not fill is cut off before the comparison.
    got.resize(*n);
    EXPECT_EQ(got, c.want) << c.frame;
  }
}

TEST(WavDeclaredFormat, NamesTheFormatOfHeadersTheReaderRefuses) {
  const fs::path dir = fs::path(getenv("HOME"));
  // Four bytes, low byte first. The braces build the string from a list of characters, so zero
  // bytes stay in it.
  auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto header = [&](std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
    // The explicit length 2 keeps the zero byte, which would otherwise end the literal.
    std::string fmt = std::string("\x01\x00", 2) + char(channels) + char(channels >> 8) + u32(rate) +
                      u32(rate * channels * bits / 8) + char(channels * bits / 8) + '\0' + char(bits) + '\0';
    return "RIFF" + u32(36 + 4) + "WAVEfmt " + u32(16) + fmt + "data" + u32(4) + "abcd";
  };
  struct Case {
    std::string bytes;
    std::optional<wav::Format> want;
  };
  // 8 and 24 bits are sizes that the reader refuses, yet the declared format is still given.
  // Without a fmt chunk or a RIFF start there is no format to name, and the result is empty.
  const Case cases[] = {
      {header(1, 16000, 8), wav::Format{1, 16000, 8}},
      {header(2, 48000, 24), wav::Format{2, 48000, 24}},
      {header(1, 16000, 16), wav::Format{1, 16000, 16}},
      {"RIFF....WAVEjunk", std::nullopt},
      {"not a wav", std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const fs::path f = dir / ("declared-" + std::to_string(i) + ".wav");
    std::ofstream(f, std::ios::binary) << cases[i].bytes;
    EXPECT_EQ(wav::declared_format(f), cases[i].want) << i;
  }
  // A missing file gives the same empty result as an unreadable header, with no error text to tell
  // them apart.
  EXPECT_FALSE(wav::declared_format(dir / "missing.wav"));
}

}  // namespace
