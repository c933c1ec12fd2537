// Speech metrics: the worked examples as whole objects, then one figure per case.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <unicode/ucasemap.h>

#include "core/speech_metrics.hpp"

namespace {

using nlohmann::json;
using speech_metrics::Entry;

// Checks how transcript entries turn into word, filler, hedge, syllable and readability figures.
// Fixed examples and a table of single figures go through compute, while reference works out the
// same result step by step, so that random and very large inputs can be compared with it as dumped
// text. Smaller tests pin the two helpers that reference itself leans on, strip_punctuation and
// is_white_space, along with count_words. The random tests use fixed seeds, and the tests share no
// changing state, so they can run in any order.
json compute(const std::vector<Entry>& entries) { return speech_metrics::compute_speech_intelligence(entries); }

// Whole objects are compared as compact text: that pins key order and whether a figure is an integer
// or a float (30.0 against 30).
TEST(SpeechMetrics, WorkedExampleOneEntry) {
  // Ten words and two end marks give 5 words per sentence. "like" has two vowel runs (i, e) and
  // the other nine words one each, so 11 syllables, or 1.1 per word. The grade is 0.39 * 5 + 11.8
  // * 1.1 - 15.59 = -0.66.
  auto out = compute({{"Um, I think this is, like, really good. You know?", "professional"}});
  EXPECT_EQ(out.dump(),
            R"({"clarity":{"flesch_kincaid_grade":-0.66,"flesch_reading_ease":108.7,"total_sentences":2,)"
            R"("total_syllables":11},"confidence":{"hedging_count":1,"hedging_rate_per_100":10.0,)"
            R"("top_hedges":{"i think":1}},"filler_words":{"breakdown":{"like":1,"um":1,"you know":1},)"
            R"("rate_per_100":30.0,"total":3},"post_processing":{"processed_entries":1,"processing_rate":1.0,)"
            R"("raw_entries":0,"total_entries":1},"vocabulary":{"richness":1.0,"total_words":10,"unique_words":10}})");
}

// Figures are pooled over the entries, not averaged per entry: 7 + 3 words, 10 + 2 syllables, one
// mark each. "sort of" is both a filler and a hedge, so it adds to both totals. The entry without
// a style is the raw one, hence a processing rate of 0.5.
TEST(SpeechMetrics, WorkedExampleTwoEntries) {
  auto out = compute({{"Maybe we should, um, sort of wait.", std::nullopt}, {"It seems fine!", "casual"}});
  EXPECT_EQ(out.dump(),
            R"({"clarity":{"flesch_kincaid_grade":0.52,"flesch_reading_ease":100.24,"total_sentences":2,)"
            R"("total_syllables":12},"confidence":{"hedging_count":3,"hedging_rate_per_100":30.0,)"
            R"("top_hedges":{"it seems":1,"maybe":1,"sort of":1}},"filler_words":{"breakdown":{"sort of":1,"um":1},)"
            R"("rate_per_100":20.0,"total":2},"post_processing":{"processed_entries":1,"processing_rate":0.5,)"
            R"("raw_entries":1,"total_entries":2},"vocabulary":{"richness":1.0,"total_words":10,"unique_words":10}})");
}

// With no entries there is not even the one sentence that a single empty text gets, and the
// readability constants do not show through: both scores are 0.0. The rates stay floats and the
// counts integers.
TEST(SpeechMetrics, EmptyListIsAllZeroWithNoSentence) {
  EXPECT_EQ(compute({}).dump(),
            R"({"clarity":{"flesch_kincaid_grade":0.0,"flesch_reading_ease":0.0,"total_sentences":0,)"
            R"("total_syllables":0},"confidence":{"hedging_count":0,"hedging_rate_per_100":0.0,"top_hedges":{}},)"
            R"("filler_words":{"breakdown":{},"rate_per_100":0.0,"total":0},"post_processing":{"processed_entries":0,)"
            R"("processing_rate":0.0,"raw_entries":0,"total_entries":0},"vocabulary":{"richness":0.0,"total_words":0,)"
            R"("unique_words":0}})");
}

// With no words both ratios are 0, so only the constants of the formulas remain, 206.835 being
// rounded to 206.84. The three dots still count as three marks, and the empty second entry adds
// none.
TEST(SpeechMetrics, EntriesWithoutCountedWordsGiveTheBareConstants) {
  auto out = compute({{"  ...  ", std::nullopt}, {"", std::nullopt}});
  EXPECT_EQ(out["clarity"].dump(),
            R"({"flesch_kincaid_grade":-15.59,"flesch_reading_ease":206.84,"total_sentences":3,"total_syllables":0})");
  EXPECT_EQ(out["vocabulary"].dump(), R"({"richness":0.0,"total_words":0,"unique_words":0})");
  EXPECT_EQ(out["post_processing"]["total_entries"], 2);
  EXPECT_EQ(out["filler_words"]["rate_per_100"].dump(), "0.0");

  // A text without any mark still counts as one sentence, so the total is 1 here and not 0.
  auto empty_text = compute({{"", std::nullopt}});
  EXPECT_EQ(empty_text["clarity"].dump(),
            R"({"flesch_kincaid_grade":-15.59,"flesch_reading_ease":206.84,"total_sentences":1,"total_syllables":0})");
}

// One row of the table: the input and the single figure, or sub-object, looked up in its result.
struct Case {
  const char* name;
  std::vector<Entry> entries;
  const char* pointer;  // JSON pointer into the result
  json expected;
};

class SpeechFigure : public testing::TestWithParam<Case> {};

// Dumped text is compared because json's own equality takes 1 and 1.0 as equal. A pointer that
// finds nothing makes at() throw, which fails the case; a mismatch prints the whole result.
TEST_P(SpeechFigure, Is) {
  const Case& c = GetParam();
  auto out = compute(c.entries);
  EXPECT_EQ(out.at(json::json_pointer(c.pointer)).dump(), c.expected.dump()) << out.dump();
}

// An entry with {} as its second member has no style and so counts as raw. Rates are per 100 words
// and rounded to two decimals: one filler in seven words is 14.2857, so 14.29, and three hedges in
// four words give 75.0. In the last case 7 words, 2 sentences and 21 syllables give 3.5 and 3, so
// the grade is 1.365 + 35.4 - 15.59 = 21.175, shown as 21.18.
const std::vector<Case> CASES = {
    // sentences
    {"no_mark_is_one_sentence", {{"no marks here at all", {}}}, "/clarity/total_sentences", 1},
    {"three_dots_are_three_marks", {{"wait... what", {}}}, "/clarity/total_sentences", 3},
    {"decimal_point_is_a_mark", {{"it costs 3.5 dollars", {}}}, "/clarity/total_sentences", 1},
    {"marks_add_across_entries", {{"One. Two!", {}}, {"Three?", {}}}, "/clarity/total_sentences", 3},
    // whole-word fillers
    {"likely_is_no_filler", {{"Likely", {}}}, "/filler_words/total", 0},
    {"like_inside_text", {{"I like it", {}}}, "/filler_words/breakdown", {{"like", 1}}},
    {"capital_filler_with_comma", {{"Like, RIGHT.", {}}}, "/filler_words/breakdown", {{"like", 1}, {"right", 1}}},
    {"hyphenated_is_no_filler", {{"um-hmm", {}}}, "/filler_words/total", 0},
    {"quoted_filler_counts", {{"\"basically\" (actually) literally!", {}}},
     "/filler_words/breakdown",
     {{"actually", 1}, {"basically", 1}, {"literally", 1}}},
    {"um_and_uh", {{"um uh um", {}}}, "/filler_words/breakdown", {{"uh", 1}, {"um", 2}}},
    // phrase fillers and hedges: substring, no word boundary
    {"i_mean_inside_hi_meant", {{"hi meant", {}}}, "/filler_words/breakdown", {{"i mean", 1}}},
    {"phrase_split_by_two_spaces", {{"you  know", {}}}, "/filler_words/total", 0},
    {"phrase_split_by_line_break", {{"you\nknow", {}}}, "/filler_words/total", 0},
    {"phrase_counts_each_occurrence", {{"You know, you know", {}}}, "/filler_words/breakdown", {{"you know", 2}}},
    {"maybe_inside_a_longer_word", {{"maybes", {}}}, "/confidence/top_hedges", {{"maybe", 1}}},
    {"adjacent_phrases", {{"maybemaybe", {}}}, "/confidence/top_hedges", {{"maybe", 2}}},
    {"kind_of_counts_in_both_lists", {{"kind of", {}}}, "/filler_words/breakdown", {{"kind of", 1}}},
    {"kind_of_hedge_side", {{"kind of", {}}}, "/confidence/top_hedges", {{"kind of", 1}}},
    {"every_hedge",
     {{"I think I guess maybe probably perhaps sort of kind of I believe it seems not sure", {}}},
     "/confidence/hedging_count",
     10},
    {"hedge_rate", {{"Probably. Perhaps not sure", {}}}, "/confidence/hedging_rate_per_100", 75.0},
    {"filler_rate_two_decimals", {{"um a b c d e f", {}}}, "/filler_words/rate_per_100", 14.29},
    // syllables
    {"rhythm_one_syllable", {{"rhythm", {}}}, "/clarity/total_syllables", 1},
    {"beautiful_three", {{"beautiful", {}}}, "/clarity/total_syllables", 3},
    {"queue_one", {{"queue", {}}}, "/clarity/total_syllables", 1},
    {"number_word_one", {{"2024", {}}}, "/clarity/total_syllables", 1},
    {"capital_vowels_lowered_first", {{"AREA", {}}}, "/clarity/total_syllables", 2},
    // vocabulary
    {"case_is_folded", {{"Good good", {}}}, "/vocabulary/unique_words", 1},
    {"trailing_stop_is_trimmed", {{"good good.", {}}}, "/vocabulary/unique_words", 1},
    {"unicode_case_is_folded", {{"ÉCOLE école Ωmega ωmega", {}}}, "/vocabulary/unique_words", 2},
    {"richness_two_decimals", {{"a a a b b c", {}}}, "/vocabulary/richness", 0.5},
    {"richness_rounds", {{"a a b", {}}}, "/vocabulary/richness", 0.67},
    {"words_across_entries", {{"one two", {}}, {"two three", {}}}, "/vocabulary/unique_words", 3},
    {"punctuation_tokens_are_not_words", {{"— ... ¿ good", {}}}, "/vocabulary/total_words", 1},
    {"unicode_white_space_splits",
     {{"a\u00a0b\u3000c\u2028d\u0085e\u202ff", {}}},
     "/vocabulary/total_words",
     6},
    {"other_separators_do_not_split", {{"a\u200bb a\x1f" "b", {}}}, "/vocabulary/total_words", 2},
    {"long_phrase_at_the_very_end", {{"I believe", {}}}, "/confidence/top_hedges", {{"i believe", 1}}},
    {"long_phrase_cut_short", {{"I believ", {}}}, "/confidence/hedging_count", 0},
    {"phrase_after_a_long_ascii_run", {{"ABCDEFGHIJKLMNOPQRSTUVWXYZ maybe", {}}}, "/confidence/top_hedges", {{"maybe", 1}}},
    {"capital_dotted_i_lowers_with_its_dot", {{"\u0130 MEAN", {}}}, "/filler_words/total", 0},
    {"final_sigma_words_are_one", {{"\u039f\u0394\u039f\u03a3 \u03bf\u03b4\u03bf\u03c2", {}}}, "/vocabulary/unique_words", 1},
    {"non_ascii_then_ascii_capitals", {{"\u00c9T\u00c9 \u00e9t\u00e9 KELVIN \u212a", {}}}, "/vocabulary/unique_words", 3},
    // post-processing
    {"spoken_and_absent_are_raw", {{"a", "spoken"}, {"b", {}}}, "/post_processing/processed_entries", 0},
    {"empty_style_is_processed", {{"a", ""}}, "/post_processing/processed_entries", 1},
    {"style_compared_exactly", {{"a", "Spoken"}}, "/post_processing/processed_entries", 1},
    {"processing_rate_rounds", {{"a", "casual"}, {"b", {}}, {"c", {}}}, "/post_processing/processing_rate", 0.33},
    {"raw_entries", {{"a", "casual"}, {"b", {}}, {"c", {}}}, "/post_processing/raw_entries", 2},
    // readability
    {"long_words_hard_reading",
     {{"The committee deliberated extensively. Everybody agreed eventually.", {}}},
     "/clarity",
     {{"flesch_kincaid_grade", 21.18}, {"flesch_reading_ease", -50.52}, {"total_sentences", 2},
      {"total_syllables", 21}}},
};

// The case name becomes part of the test name, so it must be unique in the table and hold only
// letters, digits and underscores, or GoogleTest refuses it.
INSTANTIATE_TEST_SUITE_P(Cases, SpeechFigure, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(StripPunctuation, TrimsOnlyTheEnds) {
  struct Row {
    std::string_view in;
    std::string_view out;
  };
  // Letters and digits of any script end the trim, and so does a number sign such as one half;
  // marks inside a word stay, as in "don't". A token of marks alone becomes empty, which is how it
  // drops out of the word count. An ill-formed byte at an end is trimmed like punctuation.
  const Row rows[] = {
      {"Like,", "Like"},          {"(x)", "x"},           {"--", ""},
      {"", ""},                   {"don't", "don't"},     {"\"quoted\"", "quoted"},
      {"\u201cqu\u00e9?\u201d", "qu\u00e9"},               {"\u00bfQu\u00e9?", "Qu\u00e9"},
      {"\u00bd!", "\u00bd"},      {"#1", "1"},            {"e-mail.", "e-mail"},
      {"\u0661\u0662", "\u0661\u0662"},                    {"...\u65e5\u672c...", "\u65e5\u672c"},
      {"\u2014\u2014", ""},       {"a", "a"},             {"\xff" "a\xff", "a"},
  };
  for (const auto& r : rows) EXPECT_EQ(speech_metrics::strip_punctuation(r.in), r.out) << r.in;
}

TEST(CountWords, RunsOfNonWhiteSpace) {
  struct Row {
    std::string_view text;
    std::size_t words;
  };
  // Runs are counted before any trimming, so "..." is one here although it adds nothing to
  // total_words. White space at the ends or repeated adds no run, and U+200B does not split.
  const Row rows[] = {{"", 0},         {"   ", 0},          {"one", 1},           {" one  two ", 2},
                      {"a\tb\nc\rd", 4}, {"...", 1},        {"a\u00a0b", 2},      {"a\u2003b\u205fc", 3},
                      {"a\u200bb", 1}, {"don't stop", 2}, {"\u1680x\u1680", 1}};
  for (const auto& r : rows) EXPECT_EQ(speech_metrics::count_words(r.text), r.words) << r.text;
}

// The rules written out plainly (ICU lowering of whole texts, a decoded split, substring searches that
// resume after each match), to compare the single-pass counting with on random texts.
json reference(const std::vector<Entry>& entries) {
  // ICU functions return at once when the status they are given already holds a failure, so it
  // must start as U_ZERO_ERROR.
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", 0, &status);
  // These are compared with whole trimmed words, while the two lists below are searched for as
  // substrings of the text. "sort of" and "kind of" stand in both phrase lists on purpose of the
  // expected counts: one occurrence adds to each side.
  const std::vector<std::string> fillers = {"um", "uh", "like", "basically", "actually", "right", "literally"};
  const std::vector<std::string> filler_phrases = {"you know", "sort of", "kind of", "i mean"};
  const std::vector<std::string> hedges = {"i think", "i guess", "maybe", "probably", "perhaps",
                                           "sort of", "kind of", "i believe", "it seems", "not sure"};
  // A key is created only when something was counted, so no entry with a zero ever appears in the
  // output.
  std::map<std::string, std::uint32_t> breakdown, top_hedges;
  std::set<std::string> unique;
  std::uint64_t words = 0, syllables = 0, marks = 0, processed = 0;
  // Matches do not overlap, because the search goes on behind the last one: "maybemaybe" gives 2.
  // The phrase must not be empty, or the position would never advance.
  auto count = [](const std::string& text, const std::string& phrase) {
    std::uint32_t n = 0;
    for (auto at = text.find(phrase); at != std::string::npos; at = text.find(phrase, at + phrase.size())) ++n;
    return n;
  };
  for (const auto& e : entries) {
    // Lowering can lengthen UTF-8: U+0130 goes from two bytes to three, an i and a combining dot.
    // The buffer leaves room for that and is cut to the length ICU returns.
    std::string lowered(e.text.size() * 3 + 8, '\0');
    // Reset for each entry, so that a status left by one text cannot stop the lowering of the
    // next.
    status = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map, lowered.data(), static_cast<int32_t>(lowered.size()), e.text.data(),
                                     static_cast<int32_t>(e.text.size()), &status);
    lowered.resize(static_cast<std::size_t>(n));
    std::vector<std::string> tokens;
    std::string current;
    // Splits at white space by code point. The lead byte alone decides the length, so the text
    // must be well-formed UTF-8. For U+00A0, bytes C2 A0, the length is 2 and c becomes (2 << 6) |
    // 0x20 = 0xA0, which ends the token.
    for (std::size_t i = 0; i < lowered.size();) {
      std::size_t len = 1;
      auto b = static_cast<unsigned char>(lowered[i]);
      char32_t c = b;
      if (b >= 0xF0) len = 4, c = b & 0x07;
      else if (b >= 0xE0) len = 3, c = b & 0x0F;
      else if (b >= 0xC0) len = 2, c = b & 0x1F;
      for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(lowered[i + k]) & 0x3F);
      if (speech_metrics::is_white_space(c)) {
        if (!current.empty()) tokens.push_back(current);
        current.clear();
      } else {
        current += lowered.substr(i, len);
      }
      i += len;
    }
    // The last token has no white space behind it to push it.
    if (!current.empty()) tokens.push_back(current);
    for (const auto& t : tokens) {
      // Trimming comes before counting, so "good" and "good." are one unique word and a token of
      // marks alone is no word at all.
      std::string w = speech_metrics::strip_punctuation(t);
      if (w.empty()) continue;
      ++words;
      unique.insert(w);
      std::uint64_t runs = 0;
      bool in = false;
      // Counts where a run of vowels starts: "beautiful" has eau, i and u, so 3. The letter y is
      // not a vowel here, nor is any accented letter, whose bytes match none of the five.
      for (char ch : w) {
        bool v = std::string_view("aeiou").find(ch) != std::string_view::npos;
        runs += v && !in;
        in = v;
      }
      // A word without vowels, such as "rhythm" or "2024", still has one syllable.
      syllables += std::max<std::uint64_t>(runs, 1);
      for (const auto& f : fillers)
        if (w == f) ++breakdown[f];
    }
    // Marks are counted over the whole text, not per token, so the point in "3.5" is one and "..."
    // is three. A byte of a longer UTF-8 character can never equal one of them.
    for (char ch : lowered) marks += ch == '.' || ch == '!' || ch == '?';
    // Searching the untokenized text lets a phrase match inside words, as "i mean" does in "hi
    // meant", but not across two spaces or a line break.
    for (const auto& f : filler_phrases)
      if (auto k = count(lowered, f)) breakdown[f] += k;
    for (const auto& h : hedges)
      if (auto k = count(lowered, h)) top_hedges[h] += k;
    // A style that is present but empty counts as processed; only an absent one or exactly
    // "spoken" is raw.
    if (e.style && *e.style != "spoken") ++processed;
  }
  ucasemap_close(map);
  std::uint32_t f = 0, h = 0;
  for (auto& [k, v] : breakdown) f += v;
  for (auto& [k, v] : top_hedges) h += v;
  double w = static_cast<double>(words);
  // At least one sentence, which also keeps the division below from being by zero. For an empty
  // list this would differ from compute's 0, and the processing rate would be 0 / 0, so reference
  // is meant for one entry or more.
  std::uint64_t s = std::max<std::uint64_t>(marks, 1);
  double wps = words ? w / static_cast<double>(s) : 0, spw = words ? static_cast<double>(syllables) / w : 0;
  auto r2 = [](double v) { return std::round(v * 100) / 100; };
  // The result is compared as text, so counts must stay integers and rates floats, with 0.0 rather
  // than 0 when there are no words. The order of the terms in the two readability sums matters
  // too: a difference in the last bit near a half can change the rounded figure.
  return {
      {"clarity",
       {{"flesch_kincaid_grade", std::round((wps * 0.39 + spw * 11.8 + (-15.59)) * 100) / 100},
        {"flesch_reading_ease", std::round((wps * (-1.015) + 206.835 + spw * (-84.6)) * 100) / 100},
        {"total_sentences", s},
        {"total_syllables", syllables}}},
      {"confidence",
       {{"hedging_count", h}, {"hedging_rate_per_100", words ? r2(h / w * 100) : 0.0}, {"top_hedges", top_hedges}}},
      {"filler_words", {{"breakdown", breakdown}, {"rate_per_100", words ? r2(f / w * 100) : 0.0}, {"total", f}}},
      {"post_processing",
       {{"processed_entries", processed},
        {"processing_rate", std::round(static_cast<double>(processed) / static_cast<double>(entries.size()) * 100) / 100},
        {"raw_entries", entries.size() - processed},
        {"total_entries", entries.size()}}},
      {"vocabulary",
       {{"richness", words ? std::round(static_cast<double>(unique.size()) / w * 100) / 100 : 0.0},
        {"total_words", words},
        {"unique_words", unique.size()}}},
  };
}

TEST(SpeechMetrics, SinglePassAgreesWithThePlainRules) {
  // Pieces are joined with nothing between them, so phrases also form across joins ("I" and "
  // mean") and words run together. Among them are characters that look like separators but do not
  // split, such as U+200B and \x1f, and letters whose lowering changes their length or depends on
  // their neighbours.
  const std::vector<std::string> pieces = {
      "You", " ", "know", "I", " mean", "MAYBE", "maybe", "Sort", " of", "kind of", "probably", "perhaps",
      "I believe", "It seems", "not sure", "i think", "I GUESS", "um", "Uh,", "like", "LIKE!", "right?",
      "basically", "actually", "literally", "...", ".", "!", "?", "\u00a0", "\u2003", "\u3000", "\n", "\t",
      "\r", "\v", "\f", "\x1f", "\x08", "\u0085", "\u2028", "\u202f", "\u205f", "\u1680", "\u200b",
      "  ", "\u0130", "\u03a3", "\u039f\u0394\u039f\u03a3", "caf\u00e9", "\u00c9COLE", "\u212a", "\u2014",
      "\u2019s", "(", ")", "\"", "2024", "3.5", "rhythm", "queue", "beautiful", "ABCDEFGHIJKLMNOP", "hi meant",
      "\u65e5\u672c", "\U0001F600", "a", "e", "y", "x"};
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  // Zero is included, so some texts may be empty.
  std::uniform_int_distribution<int> length(0, 60);
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> texts;
    for (int e = 0; e < 25; ++e) {
      std::string t;
      for (int k = length(rng); k > 0; --k) t += pieces[pick(rng)];
      texts.push_back(t);
    }
    // Built only once texts is complete, so no entry can point into a vector that still grows.
    std::vector<Entry> entries;
    for (std::size_t e = 0; e < texts.size(); ++e) {
      // Entries 0, 3, ... 24 get a style, 9 of 25, so the processing rate is 0.36 in each round.
      entries.push_back({texts[e], e % 3 == 0 ? std::optional<std::string_view>("casual") : std::nullopt});
    }
    ASSERT_EQ(compute(entries).dump(), reference(entries).dump()) << "round " << round;
  }
}

TEST(SpeechMetrics, ManyMegabytesAddUpLikeOnePass) {
  // enough text to be shared out to several threads
  std::mt19937 rng(11);
  // Phrases arise only from neighbours here, such as "you" and "know", or "i mean" out of "hi
  // meant?".
  const std::vector<std::string> words = {"Um,", "you", "know", "maybe", "I", "mean", "sort", "of", "caf\u00e9",
                                          "\u00c9T\u00c9", "right.", "Probably!", "it", "seems", "hi", "meant?"};
  std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
  std::vector<std::string> texts;
  std::size_t bytes = 0;
  while (bytes < 1'600'000) {
    std::string t;
    // Every seventh word is followed by a no-break space, which splits words but breaks a phrase:
    // "you", U+00A0, "know" is two words and no filler.
    for (int k = 0; k < 40; ++k) t += words[pick(rng)] + (k % 7 == 6 ? "\u00a0" : " ");
    // A word of its own for each text, so the count of unique words comes out right only if the
    // words of all texts are brought together. The last of the 40 words ends in a plain space, so
    // this one stands apart.
    t += "unique" + std::to_string(texts.size());
    // The size must be read before the text is moved from.
    bytes += t.size();
    texts.push_back(std::move(t));
  }
  std::vector<Entry> entries;
  for (std::size_t e = 0; e < texts.size(); ++e) {
    entries.push_back({texts[e], e % 5 == 0 ? std::optional<std::string_view>("technical") : std::nullopt});
  }
  // One slot per entry, in the same order; each is checked below against count_words on that text
  // alone.
  std::vector<std::uint64_t> runs(entries.size());
  auto out = speech_metrics::compute_speech_intelligence(entries, runs);
  EXPECT_EQ(out.dump(), reference(entries).dump());
  for (std::size_t e = 0; e < texts.size(); ++e) ASSERT_EQ(runs[e], speech_metrics::count_words(texts[e])) << e;
}

TEST(CountWords, WhiteSpaceIsExactlyTheUnicodeSet) {
  // every code point between two letters: it splits them exactly when it is White_Space
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates have no well-formed UTF-8 encoding.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string text = "a";
    // Encoded by hand, so the test depends on no other encoder. U+2003 takes three bytes: 0xE0 |
    // 2, then 0x80 | 0, then 0x80 | 3, so E2 80 83. NUL is appended like any other character.
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else if (c < 0x800) {
      text += static_cast<char>(0xC0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      text += static_cast<char>(0xE0 | (c >> 12));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      text += static_cast<char>(0xF0 | (c >> 18));
      text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
    text += "b";
    // This holds count_words to is_white_space; it does not itself settle which code points belong
    // to the set. The cast is there to print the code point as a hex number.
    ASSERT_EQ(speech_metrics::count_words(text), speech_metrics::is_white_space(c) ? 2u : 1u) << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(SpeechMetrics, RunsPerEntryAreTheWordCounts) {
  std::vector<Entry> entries = {{"", {}}, {" one  two\u00a0three ", {}}, {"... !", {}}};
  // Filled with 99 so that a slot left unwritten shows up, above all that of the empty text, which
  // must become 0.
  std::vector<std::uint64_t> runs(entries.size(), 99);
  speech_metrics::compute_speech_intelligence(entries, runs);
  // "... !" has two runs though neither is a counted word: these figures follow count_words, not
  // total_words.
  EXPECT_EQ(runs, (std::vector<std::uint64_t>{0, 3, 2}));
}

}  // namespace
