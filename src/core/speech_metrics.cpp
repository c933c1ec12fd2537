#include "core/speech_metrics.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>

#include "core/text.hpp"

// A week of a busy user's dictation is megabytes of text, so the counting is one pass over each lowered
// text with byte tables for ASCII; only bytes of other characters are decoded and asked of ICU.

namespace speech_metrics {
namespace {

using json = nlohmann::json;
using u8 = unsigned char;

static_assert(std::endian::native == std::endian::little, "the 8-byte phrase and hash loads assume little-endian");

// ---- UTF-8 --------------------------------------------------------------------------------------------

constexpr char32_t BAD = text::REPLACEMENT;

// The code point at s[i], advancing i; an ill-formed byte reads as U+FFFD and is skipped alone.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const text::CodePoint c = text::decode(s, i);
  i += c.length;
  return c.value;
}

// ---- ASCII byte classes -------------------------------------------------------------------------------

enum : u8 { SPACE = 1, ALNUM = 2, VOWEL = 4, MARK = 8, PHRASE = 16 };

struct Classes {
  std::array<u8, 256> of{};
  constexpr Classes() {
    for (char c : std::string_view("\t\n\v\f\r ")) of[static_cast<u8>(c)] |= SPACE;
    for (int c = '0'; c <= '9'; ++c) of[c] |= ALNUM;
    for (int c = 'a'; c <= 'z'; ++c) of[c] |= ALNUM, of[c - 'a' + 'A'] |= ALNUM;
    for (char c : std::string_view("aeiou")) of[static_cast<u8>(c)] |= VOWEL;
    for (char c : std::string_view(".!?")) of[static_cast<u8>(c)] |= MARK;
  }
};

bool is_alphanumeric(char32_t c) {
  auto cp = static_cast<UChar32>(c);
  return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) ||
         (U_GET_GC_MASK(cp) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

// ---- word lists ---------------------------------------------------------------------------------------

constexpr std::array<std::string_view, 11> FILLERS = {
    "um", "uh", "like", "basically", "actually", "right", "literally", "you know", "sort of", "kind of", "i mean"};

constexpr std::array<std::string_view, 10> HEDGES = {"i think",  "i guess",   "maybe",    "probably", "perhaps",
                                                     "sort of",  "kind of",   "i believe", "it seems", "not sure"};

// The phrases found by substring search, each once, with where its count goes ("sort of" and "kind of"
// count as a filler and as a hedge).
struct Phrase {
  std::string_view text;
  int filler;  // index in FILLERS, or -1
  int hedge;   // index in HEDGES, or -1
};
constexpr std::array<Phrase, 12> PHRASES = {{
    {"you know", 7, -1},
    {"sort of", 8, 5},
    {"kind of", 9, 6},
    {"i mean", 10, -1},
    {"i think", -1, 0},
    {"i guess", -1, 1},
    {"maybe", -1, 2},
    {"probably", -1, 3},
    {"perhaps", -1, 4},
    {"i believe", -1, 7},
    {"it seems", -1, 8},
    {"not sure", -1, 9},
}};

// Counting tallies every occurrence in one pass. That equals the leftmost, non-overlapping count only
// because no phrase can overlap itself (none has a proper prefix that is also its suffix).
constexpr bool overlaps_itself(std::string_view p) {
  for (std::size_t k = 1; k < p.size(); ++k) {
    if (p.substr(0, k) == p.substr(p.size() - k)) return true;
  }
  return false;
}
constexpr bool no_phrase_overlaps_itself() {
  for (const auto& p : PHRASES) {
    if (overlaps_itself(p.text)) return false;
  }
  return true;
}
static_assert(no_phrase_overlaps_itself());

// A phrase as its first eight bytes (a little-endian word and a mask) and the bytes after them.
struct Pattern {
  std::uint64_t word = 0;
  std::uint64_t mask = 0;
  std::string_view rest;
  std::int8_t filler = -1;
  std::int8_t hedge = -1;
};

struct PhraseTable {
  Classes classes;
  std::array<Pattern, PHRASES.size()> patterns{};
  std::array<std::array<std::int8_t, 6>, 256> by_first{};  // pattern indices, -1 ends the list
  // The first two bytes of some phrase, as a bit per little-endian 16-bit value: most letters that
  // start a phrase are not followed by its second byte, and this rules them out with one load.
  std::array<std::uint64_t, 1024> first_two{};
  std::array<std::array<u8, 2>, PHRASES.size() + 1> bigrams{};  // the distinct first two bytes; {0, 0} ends
  constexpr PhraseTable() {
    for (auto& list : by_first) list.fill(-1);
    std::size_t distinct = 0;
    for (const auto& phrase : PHRASES) {
      unsigned v = static_cast<u8>(phrase.text[0]) | (unsigned{static_cast<u8>(phrase.text[1])} << 8);
      if (!((first_two[v >> 6] >> (v & 63)) & 1)) {
        bigrams[distinct++] = {static_cast<u8>(phrase.text[0]), static_cast<u8>(phrase.text[1])};
      }
      first_two[v >> 6] |= std::uint64_t{1} << (v & 63);
    }
    for (std::size_t p = 0; p < PHRASES.size(); ++p) {
      std::string_view t = PHRASES[p].text;
      Pattern& pat = patterns[p];
      for (std::size_t k = 0; k < t.size() && k < 8; ++k) {
        pat.word |= std::uint64_t{static_cast<u8>(t[k])} << (8 * k);
        pat.mask |= std::uint64_t{0xFF} << (8 * k);
      }
      pat.rest = t.size() > 8 ? t.substr(8) : std::string_view();
      pat.filler = static_cast<std::int8_t>(PHRASES[p].filler);
      pat.hedge = static_cast<std::int8_t>(PHRASES[p].hedge);
      u8 first = static_cast<u8>(t[0]);
      classes.of[first] |= PHRASE;
      auto& list = by_first[first];
      std::size_t k = 0;
      while (list[k] >= 0) ++k;
      list[k] = static_cast<std::int8_t>(p);
    }
  }
};
constexpr PhraseTable TABLE;
constexpr std::size_t BIGRAMS = [] {
  std::size_t k = 0;
  while (TABLE.bigrams[k][0] != 0) ++k;
  return k;
}();
constexpr const std::array<u8, 256>& CLASS = TABLE.classes.of;

// ---- lower-casing -------------------------------------------------------------------------------------

// Lowered copies of texts into one reused buffer that always has PAD readable zero bytes past the text,
// so the scanners may load 16 bytes at any position of it, and 16 more one byte further on.
constexpr std::size_t PAD = 32;

class Lowerer {
 public:
  Lowerer() {
    UErrorCode status = U_ZERO_ERROR;
    map_ = ucasemap_open("", 0, &status);  // root locale: the plain Unicode mapping
    if (U_FAILURE(status)) map_ = nullptr;
  }
  ~Lowerer() {
    if (map_) ucasemap_close(map_);
  }
  Lowerer(const Lowerer&) = delete;
  Lowerer& operator=(const Lowerer&) = delete;

  std::string_view lower(std::string_view text) {
    // a lowered character takes at most half as many bytes again as the original
    reserve(text.size() * 2 + 16);
    const u8* in = reinterpret_cast<const u8*>(text.data());
    const std::size_t n = text.size();
    char* out = buf_.get();
    std::size_t i = 0;
    std::size_t o = 0;
    while (i < n) {
      if (i + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, in + i, 8);
        if ((w & 0x8080808080808080ull) == 0) {
          // ASCII: add 0x20 to every byte from 'A' to 'Z'
          std::uint64_t at_least_a = w + 0x3F3F3F3F3F3F3F3Full;
          std::uint64_t beyond_z = w + 0x2525252525252525ull;
          w |= ((at_least_a & ~beyond_z) & 0x8080808080808080ull) >> 2;
          std::memcpy(out + o, &w, 8);
          i += 8;
          o += 8;
          continue;
        }
      }
      u8 b = in[i];
      if (b < 0x80) {
        out[o++] = static_cast<char>(b >= 'A' && b <= 'Z' ? b + 0x20 : b);
        ++i;
        continue;
      }
      char32_t c = next_code_point(text, i);
      // İ lowers to two characters and Σ by its context; ill-formed text is ICU's to mend
      if (c == 0x130 || c == 0x3A3 || c == BAD) return lower_with_icu(text);
      o += text::encode(static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))), out + o);
    }
    return finish(o);
  }

 private:
  void reserve(std::size_t n) {
    if (n + PAD > cap_) {
      cap_ = std::max(n + PAD, cap_ * 2);
      buf_ = std::make_unique<char[]>(cap_);
    }
  }
  std::string_view finish(std::size_t o) {
    std::memset(buf_.get() + o, 0, PAD);
    return {buf_.get(), o};
  }
  std::string_view lower_with_icu(std::string_view text) {
    if (map_ && text.size() <= INT32_MAX / 3) {
      for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        int32_t n = ucasemap_utf8ToLower(map_, buf_.get(), static_cast<int32_t>(cap_ - PAD), text.data(),
                                         static_cast<int32_t>(text.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
          reserve(static_cast<std::size_t>(n));
          continue;
        }
        if (U_SUCCESS(status)) return finish(static_cast<std::size_t>(n));
        break;
      }
    }
    std::size_t o = 0;
    for (char c : text) buf_[o++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
    return finish(o);
  }

  UCaseMap* map_ = nullptr;
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0;
};

// ---- distinct words ----------------------------------------------------------------------------------

// The first n (at most 8) bytes at p; the caller guarantees 8 readable bytes.
inline std::uint64_t load_prefix(const u8* p, std::size_t n) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return n >= 8 ? v : v & ((std::uint64_t{1} << (8 * n)) - 1);
}

// Reads 8 bytes at a time: the word must lie in a Lowerer buffer.
inline std::uint64_t hash_word(const u8* p, std::size_t n) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xC2B2AE3D27D4EB4Full);
  for (std::size_t k = 0; k < n; k += 8) {
    h = (h ^ load_prefix(p + k, n - k)) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  }
  h *= 0x94D049BB133111EBull;
  return h ^ (h >> 29);
}

constexpr std::size_t WHOLE_WORD_FILLERS = 7;

// hash_word of fillers 1 to 7, so a counted word is compared with a filler only when the hashes agree.
struct FillerHashes {
  std::array<std::uint64_t, WHOLE_WORD_FILLERS> of{};
  // 1 + the filler whose hash has these four bits at `shift`, or 0: one load rules out nearly every word.
  std::array<std::uint8_t, 16> by_bits{};
  unsigned shift = 0;
  FillerHashes() {
    for (std::size_t f = 0; f < WHOLE_WORD_FILLERS; ++f) {
      std::array<u8, 24> padded{};
      std::memcpy(padded.data(), FILLERS[f].data(), FILLERS[f].size());
      of[f] = hash_word(padded.data(), FILLERS[f].size());
    }
    // the first shift at which the seven fillers' bits differ (one is found for these seven words)
    for (shift = 0; shift <= 60; ++shift) {
      by_bits.fill(0);
      bool distinct = true;
      for (std::size_t f = 0; f < WHOLE_WORD_FILLERS && distinct; ++f) {
        auto& slot = by_bits[(of[f] >> shift) & 15];
        distinct = slot == 0;
        slot = static_cast<std::uint8_t>(f + 1);
      }
      if (distinct) return;
    }
    std::abort();
  }
  // The filler a word with this hash might be (index in FILLERS), or -1.
  int candidate(std::uint64_t h) const {
    int f = by_bits[(h >> shift) & 15] - 1;
    return f >= 0 && of[static_cast<std::size_t>(f)] == h ? f : -1;
  }
};
const FillerHashes FILLER_HASHES;

// An open-addressing set of words that keeps its own copy of each distinct word. Its store always ends
// in 8 zero bytes, so words in it can be loaded 8 bytes at a time like words in a Lowerer buffer.
class WordSet {
 public:
  WordSet() : slots_(4096), store_(8, 0) {}

  // Inserts the word with this hash_word value.
  void insert(const u8* word, std::size_t n, std::uint64_t h) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.length == EMPTY) {
        s = {h, store_.size() - 8, n};
        store_.insert(store_.end() - 8, word, word + n);
        if (++size_ * 2 > slots_.size()) grow();
        return;
      }
      if (s.hash == h && s.length == n && same(store_.data() + s.offset, word, n)) return;
    }
  }
  std::size_t size() const { return size_; }

  // Adds every word of `other`.
  void merge(const WordSet& other) {
    for (const Slot& s : other.slots_) {
      if (s.length != EMPTY) insert(other.store_.data() + s.offset, s.length, s.hash);
    }
  }

 private:
  static constexpr std::size_t EMPTY = ~std::size_t{0};
  struct Slot {
    std::uint64_t hash = 0;
    std::size_t offset = 0;
    std::size_t length = EMPTY;
  };
  static bool same(const u8* a, const u8* b, std::size_t n) {
    for (std::size_t k = 0; k < n; k += 8) {
      if (load_prefix(a + k, n - k) != load_prefix(b + k, n - k)) return false;
    }
    return true;
  }
  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.length == EMPTY) continue;
      std::size_t i = s.hash & mask;
      while (slots_[i].length != EMPTY) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }
  std::vector<Slot> slots_;
  std::vector<u8> store_;
  std::size_t size_ = 0;
};

// The maximal runs of a, e, i, o and u in a word of a Lowerer buffer (16 bytes readable at each byte).
inline std::uint64_t vowel_runs(const u8* w, std::size_t n) {
  std::uint64_t runs = 0;
#if defined(__SSE2__)
  std::uint32_t carried = 0;  // the last byte of the previous block was a vowel
  for (std::size_t k = 0; k < n; k += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + k));
    __m128i vowel = _mm_cmpeq_epi8(v, _mm_set1_epi8('a'));
    for (char c : {'e', 'i', 'o', 'u'}) vowel = _mm_or_si128(vowel, _mm_cmpeq_epi8(v, _mm_set1_epi8(c)));
    const std::uint32_t within = n - k >= 16 ? 0xFFFFu : (1u << (n - k)) - 1;
    const std::uint32_t m = static_cast<std::uint32_t>(_mm_movemask_epi8(vowel)) & within;
    runs += static_cast<std::uint64_t>(std::popcount(m & ~((m << 1) | carried)));
    carried = (m >> 15) & 1;
  }
#else
  unsigned before = 0;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned vowel = (CLASS[w[i]] & VOWEL) >> 2;
    runs += vowel & ~before;
    before = vowel;
  }
#endif
  return runs;
}

// ---- the pass -----------------------------------------------------------------------------------------

struct Tally {
  std::uint64_t words = 0;
  std::uint64_t syllables = 0;
  std::uint64_t marks = 0;
  std::uint64_t processed = 0;
  std::array<std::uint32_t, FILLERS.size()> filler{};
  std::array<std::uint32_t, HEDGES.size()> hedge{};
  WordSet unique;

  // Every figure of these entries; each one's white-space token count goes to runs (when given).
  void add(std::span<const Entry> entries, std::span<std::uint64_t> runs) {
    Lowerer lowerer;
    for (std::size_t k = 0; k < entries.size(); ++k) {
      const Entry& e = entries[k];
      // texts of a long history lie apart from each other in memory: the next ones are fetched ahead
      if (k + 4 < entries.size()) {
        __builtin_prefetch(entries[k + 4].text.data());
        if (entries[k + 4].style) __builtin_prefetch(entries[k + 4].style->data());
      }
      std::uint64_t n = scan(lowerer.lower(e.text));
      if (k < runs.size()) runs[k] = n;
      if (e.style && *e.style != "spoken") ++processed;
    }
  }

  void merge(Tally& other) {
    words += other.words;
    syllables += other.syllables;
    marks += other.marks;
    processed += other.processed;
    for (std::size_t i = 0; i < filler.size(); ++i) filler[i] += other.filler[i];
    for (std::size_t i = 0; i < hedge.size(); ++i) hedge[i] += other.hedge[i];
    unique.merge(other.unique);
  }

  // One white-space token of a lowered text.
  void token(std::string_view text, std::size_t begin, std::size_t end) {
    const u8* p = reinterpret_cast<const u8*>(text.data());
    // trim characters that are neither alphabetic nor numeric from both ends
    while (begin < end) {
      if (p[begin] < 0x80) {
        if (CLASS[p[begin]] & ALNUM) break;
        ++begin;
      } else {
        std::size_t i = begin;
        if (is_alphanumeric(next_code_point(text, i))) break;
        begin = i;
      }
    }
    while (end > begin) {
      if (p[end - 1] < 0x80) {
        if (CLASS[p[end - 1]] & ALNUM) break;
        --end;
      } else {
        std::size_t start = text::previous_start(text, end);
        std::size_t i = start;
        if (is_alphanumeric(next_code_point(text, i))) break;
        end = start;
      }
    }
    if (begin == end) return;

    ++words;
    const u8* w = p + begin;
    const std::size_t n = end - begin;
    const std::uint64_t runs = vowel_runs(w, n);
    syllables += runs == 0 ? 1 : runs;
    const std::uint64_t h = hash_word(w, n);
    if (int f = FILLER_HASHES.candidate(h); f >= 0) {
      auto filler_word = FILLERS[static_cast<std::size_t>(f)];
      if (n == filler_word.size() && std::memcmp(w, filler_word.data(), n) == 0) ++filler[static_cast<std::size_t>(f)];
    }
    unique.insert(w, n, h);
  }

  // The phrases that start at text[i] (whose byte starts one of them).
  void phrases(std::string_view text, std::size_t i) {
    const u8* p = reinterpret_cast<const u8*>(text.data());
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);  // the Lowerer's zero bytes make this safe near the end
    for (std::int8_t k : TABLE.by_first[p[i]]) {
      if (k < 0) break;
      const Pattern& pat = TABLE.patterns[static_cast<std::size_t>(k)];
      if ((w & pat.mask) != pat.word) continue;
      if (!pat.rest.empty() && (text.size() - i < 8 + pat.rest.size() || text.substr(i + 8, pat.rest.size()) != pat.rest))
        continue;
      if (pat.filler >= 0) ++filler[static_cast<std::size_t>(pat.filler)];
      if (pat.hedge >= 0) ++hedge[static_cast<std::size_t>(pat.hedge)];
    }
  }

  // Every token, mark and phrase of one lowered text (from a Lowerer); answers the number of white-space
  // tokens. The text goes by in blocks of 16 bytes: a block of ASCII is classified with SSE2 compares,
  // a block holding other bytes byte by byte; either way it becomes a bit mask of white space, from which
  // the tokens are cut.
  std::uint64_t scan(std::string_view text) {
    const u8* p = reinterpret_cast<const u8*>(text.data());
    const std::size_t n = text.size();
    std::uint64_t tokens = 0;
    std::uint64_t local_marks = 0;
    bool in_token = false;
    std::size_t start = 0;
    std::size_t carry = 0;  // bytes of a wide space that began in the block before
    for (std::size_t i = 0; i < n; i += 16) {
      const std::size_t len = std::min<std::size_t>(16, n - i);
      const std::uint32_t valid = len == 16 ? 0xFFFFu : (1u << len) - 1;
      std::uint32_t space = 0;
#if defined(__SSE2__)
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const bool ascii = carry == 0 && (_mm_movemask_epi8(v) & valid) == 0;
#else
      const bool ascii = false;
#endif
      if (ascii) {
#if defined(__SSE2__)
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
        const __m128i ranged = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(8)), _mm_cmplt_epi8(v, _mm_set1_epi8(14)));
        space = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_or_si128(ranged, _mm_cmpeq_epi8(v, _mm_set1_epi8(' ')))));
        const __m128i marks_at = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('.')),
                                              _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('!')),
                                                           _mm_cmpeq_epi8(v, _mm_set1_epi8('?'))));
        local_marks += static_cast<std::uint64_t>(
            std::popcount(static_cast<std::uint32_t>(_mm_movemask_epi8(marks_at)) & valid));
        __m128i starts = _mm_setzero_si128();
        for (std::size_t k = 0; k < BIGRAMS; ++k) {
          const auto& two = TABLE.bigrams[k];
          starts = _mm_or_si128(starts, _mm_and_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(two[0]))),
                                                      _mm_cmpeq_epi8(next, _mm_set1_epi8(static_cast<char>(two[1])))));
        }
        for (std::uint32_t at = static_cast<std::uint32_t>(_mm_movemask_epi8(starts)) & valid; at != 0; at &= at - 1) {
          phrases(text, i + static_cast<std::size_t>(std::countr_zero(at)));
        }
#endif
      } else {
        std::size_t j = 0;
        for (; j < carry && j < len; ++j) space |= 1u << j;
        carry -= j;
        while (j < len) {
          const u8 b = p[i + j];
          const u8 c = CLASS[b];
          std::size_t wide = c & SPACE ? 1 : b >= 0x80 ? text::white_space_length(text, i + j) : 0;
          if (wide) {
            for (; wide > 0 && j < len; --wide, ++j) space |= 1u << j;
            carry = wide;
            continue;
          }
          local_marks += (c & MARK) >> 3;
          const unsigned two = b | (unsigned{p[i + j + 1]} << 8);
          if ((TABLE.first_two[two >> 6] >> (two & 63)) & 1) phrases(text, i + j);
          ++j;
        }
      }
      // cut the tokens: a start where a token byte follows a space, an end where a space follows one
      const std::uint32_t token_bytes = ~space & valid;
      const std::uint32_t after_token = (token_bytes << 1) | (in_token ? 1u : 0u);
      const std::uint32_t begins = token_bytes & ~after_token;
      const std::uint32_t ends = ~token_bytes & valid & after_token;
      for (std::uint32_t events = begins | ends; events != 0; events &= events - 1) {
        const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(events));
        if (begins & (events & -events)) {
          start = at;
        } else {
          token(text, start, at);
          ++tokens;
        }
      }
      in_token = (token_bytes >> (len - 1)) & 1;
    }
    if (in_token) {
      token(text, start, n);
      ++tokens;
    }
    marks += local_marks;
    return tokens;
  }
};

// Below this much text per thread, starting one costs more than it saves.
constexpr std::size_t PART_BYTES = 512 * 1024;
constexpr std::size_t MAX_PARTS = 8;
// The pieces threads take in turn.
constexpr std::size_t PIECE_BYTES = 128 * 1024;

double round2(double v) { return std::round(v * 100) / 100; }

json count_table(const auto& names, const auto& counts) {
  json out = json::object();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (counts[i] > 0) out[std::string(names[i])] = counts[i];
  }
  return out;
}

}  // namespace

bool is_white_space(char32_t c) { return text::is_white_space(c); }

std::size_t count_words(std::string_view text) {
  const u8* p = reinterpret_cast<const u8*>(text.data());
  const std::size_t n = text.size();
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < n;) {
    std::size_t space = p[i] < 0x80 ? (CLASS[p[i]] & SPACE ? 1 : 0) : text::white_space_length(text, i);
    if (space) {
      in_word = false;
      i += space;
    } else {
      words += !in_word;
      in_word = true;
      ++i;
    }
  }
  return words;
}

std::string strip_punctuation(std::string_view word) {
  std::size_t begin = 0;
  std::size_t end = word.size();
  while (begin < end) {
    std::size_t i = begin;
    char32_t c = next_code_point(word, i);
    if (c < 0x80 ? (CLASS[c] & ALNUM) != 0 : is_alphanumeric(c)) break;
    begin = i;
  }
  while (end > begin) {
    std::size_t start = text::previous_start(word, end);
    std::size_t i = start;
    char32_t c = next_code_point(word, i);
    if (c < 0x80 ? (CLASS[c] & ALNUM) != 0 : is_alphanumeric(c)) break;
    end = start;
  }
  return std::string(word.substr(begin, end - begin));
}

json compute_speech_intelligence(std::span<const Entry> entries) { return compute_speech_intelligence(entries, {}); }

json compute_speech_intelligence(std::span<const Entry> entries, std::span<std::uint64_t> runs_per_entry) {
  // Megabytes of text are cut into pieces of whole entries, which a few threads take one after another
  // (threads here run at uneven speeds: small pieces keep them all busy to the end). Every figure is a
  // sum or a set union, so the tallies add up to what one pass would count.
  if (runs_per_entry.size() < entries.size()) runs_per_entry = {};
  std::size_t bytes = 0;
  for (const Entry& e : entries) bytes += e.text.size();
  const std::size_t pieces = std::max<std::size_t>(bytes / PIECE_BYTES, 1);
  const std::size_t threads =
      std::clamp<std::size_t>(std::min<std::size_t>(bytes / PART_BYTES, std::thread::hardware_concurrency()), 1,
                              std::min(MAX_PARTS, pieces));
  std::vector<Tally> tallies(threads);
  if (threads == 1) {
    tallies[0].add(entries, runs_per_entry);
  } else {
    // piece p covers entries [starts[p], starts[p + 1])
    std::vector<std::size_t> starts{0};
    std::size_t taken = 0;
    for (std::size_t k = 0; k < entries.size(); ++k) {
      taken += entries[k].text.size();
      if (taken >= bytes * starts.size() / pieces && starts.size() < pieces) starts.push_back(k + 1);
    }
    starts.push_back(entries.size());
    std::atomic<std::size_t> next{0};
    auto work = [&](Tally& tally) {
      for (std::size_t p; (p = next.fetch_add(1)) + 1 < starts.size();) {
        auto slice = entries.subspan(starts[p], starts[p + 1] - starts[p]);
        auto runs = runs_per_entry.empty() ? runs_per_entry : runs_per_entry.subspan(starts[p], slice.size());
        tally.add(slice, runs);
      }
    };
    std::vector<std::jthread> workers;
    for (std::size_t t = 1; t < threads; ++t) workers.emplace_back(work, std::ref(tallies[t]));
    work(tallies[0]);
  }
  const std::size_t parts = threads;
  Tally& tally = tallies[0];
  for (std::size_t part = 1; part < parts; ++part) tally.merge(tallies[part]);
  const std::uint64_t processed = tally.processed;

  const std::uint64_t n = entries.size();
  std::uint32_t filler_total = 0;
  for (auto v : tally.filler) filler_total += v;
  std::uint32_t hedge_total = 0;
  for (auto v : tally.hedge) hedge_total += v;

  const double w = static_cast<double>(tally.words);
  double rate = 0.0, hedge_rate = 0.0, richness = 0.0, grade = 0.0, ease = 0.0, processing_rate = 0.0;
  std::uint64_t sentences = 0;
  std::uint64_t syllables = 0;
  if (n > 0) {
    sentences = tally.marks > 0 ? tally.marks : 1;
    syllables = tally.syllables;
    double words_per_sentence = 0.0, syllables_per_word = 0.0;
    if (tally.words > 0) {
      rate = round2(filler_total / w * 100);
      richness = std::round(static_cast<double>(tally.unique.size()) / w * 100) / 100;
      words_per_sentence = w / static_cast<double>(sentences);
      syllables_per_word = static_cast<double>(tally.syllables) / w;
      hedge_rate = round2(hedge_total / w * 100);
    }
    grade = std::round((words_per_sentence * 0.39 + syllables_per_word * 11.8 + (-15.59)) * 100) / 100;
    ease = std::round((words_per_sentence * (-1.015) + 206.835 + syllables_per_word * (-84.6)) * 100) / 100;
    processing_rate = std::round(static_cast<double>(processed) / static_cast<double>(n) * 100) / 100;
  }

  json out = json::object();
  out["clarity"] = {{"flesch_kincaid_grade", grade},
                    {"flesch_reading_ease", ease},
                    {"total_sentences", sentences},
                    {"total_syllables", syllables}};
  out["confidence"] = {{"hedging_count", hedge_total},
                       {"hedging_rate_per_100", hedge_rate},
                       {"top_hedges", count_table(HEDGES, tally.hedge)}};
  out["filler_words"] = {
      {"breakdown", count_table(FILLERS, tally.filler)}, {"rate_per_100", rate}, {"total", filler_total}};
  out["post_processing"] = {{"processed_entries", processed},
                            {"processing_rate", processing_rate},
                            {"raw_entries", n - processed},
                            {"total_entries", n}};
  out["vocabulary"] = {{"richness", richness},
                       {"total_words", tally.words},
                       {"unique_words", static_cast<std::uint64_t>(tally.unique.size())}};
  return out;
}

}  // namespace speech_metrics
