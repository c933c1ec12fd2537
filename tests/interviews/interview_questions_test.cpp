// Question and clarification detection: every opening and inner phrase of a question (and where each may
// and may not match), the pending question with its 21-second reset on a manual clock, and the reading
// of the interviewer's reply to a candidate's restatement, with the prompts it yields word for word.
// The phrase lists are written out here again on purpose: a typo in the module's tables must fail.

#include "interviews/interview_questions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/timing.hpp"

namespace {

using namespace std::chrono_literals;
using interview_assist::ClarificationDecision;
namespace ia = interview_assist;

const std::vector<std::string> PREFIXES = {
    "tell me",         "tell us",          "describe",          "explain",          "walk me through",
    "walk us through", "how would you",    "how do you",        "what's your",      "what is your",
    "what are your",   "can you",          "could you",         "have you ever",    "give me an example",
    "give us an example", "why did you",   "why do you",        "what would you",   "where do you see",
    "so tell",         "so describe",      "so walk",           "so how",           "so what",
    "so why",          "let's talk",       "let me ask",        "i'd like to know", "i want to know",
    "take me through", "take us through",  "i'm curious",       "we're curious",    "share with",
    "share a",         "share an",         "how ",              "what ",            "why ",
    "when ",           "where ",           "which ",            "who ",             "do you ",
    "did you ",        "are you ",         "were you ",         "have you ",        "is there",
    "was there",
};

const std::vector<std::string> INNER_PHRASES = {
    " can you ",          " could you ",          " would you ",          " how would you ",
    " how do you ",       " what would you ",     " what do you ",        " why did you ",
    " why do you ",       " tell me ",            " tell us ",            " describe ",
    " explain ",          " walk me through ",    " walk us through ",    " give me an example ",
    " give us an example ", " share an example ", " share with ",         " talk to me about ",
    " talk about ",       " help me understand ", " i'd like you to ",    " i would like you to ",
    " i want you to ",    " question is ",        " my question is ",     " what i'm asking ",
    " what i am asking ", " i'm asking ",         " i am asking ",        " take me through ",
    " take us through ",  " if you could ",
};

const std::vector<std::string> CLARIFICATIONS = {
    "let me see if i understand", "let me make sure i understand", "just to make sure i understand",
    "if i understood correctly",  "if i understand correctly",     "so you mean",
    "so what you're saying",      "so what you are saying",        "are you saying",
    "you're saying that",         "you are saying that",           "just to clarify",
    "to make sure i follow",      "to make sure i'm following",    "to make sure i am following",
    "let me repeat that back",    "so you're asking",              "so you are asking",
    "is that right",              "did i get that right",          "did i understand that right",
    "is that what you're asking", "is that what you are asking",   "you mean like",
};

const std::vector<std::string> AFFIRMATIONS = {
    "yes", "yeah", "yep", "exactly", "correct", "right", "that's right", "that is right", "that's correct",
    "that is correct", "you got it", "that's what i mean", "that is what i mean", "that's what i'm asking",
    "that is what i am asking",
};

const std::vector<std::string> CORRECTIONS = {
    "no", "nope", "not exactly", "not quite", "i mean", "what i mean", "more like", "rather", "instead",
    "i'm asking", "i am asking", "the question is", "my question is", "what i'm asking", "what i am asking",
};

std::string upper(std::string s) {
  for (auto& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(' ');
  const auto e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

// Without ASCII white space at either end.
std::string trimmed_ascii(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\n") - b + 1);
}

std::string typographic(std::string s) {
  for (auto at = s.find('\''); at != std::string::npos; at = s.find('\'', at)) s.replace(at, 1, "\u2019");
  return s;
}

// ---- questions ----------------------------------------------------------------------------------------

TEST(IsQuestion, EveryPrefixOpensAQuestionAndOnlyBlankLessOnesMatchInsideAWord) {
  ASSERT_EQ(PREFIXES.size(), 51u);
  for (const auto& p : PREFIXES) {
    SCOPED_TRACE("'" + p + "'");
    const bool ends_in_blank = p.back() == ' ';
    EXPECT_TRUE(ia::is_question(trimmed(p) + " the last project"));
    // capitals and surrounding Unicode white space do not matter
    EXPECT_TRUE(ia::is_question("\u3000\t" + upper(trimmed(p)) + " The last project\u00a0"));
    // directly followed by letters: only a prefix without a trailing blank still matches
    EXPECT_EQ(ia::is_question(trimmed(p) + "zz tail"), !ends_in_blank);
    // anywhere but at the start it is no prefix
    EXPECT_FALSE(ia::is_question("okay " + trimmed(p) + "zz tail"));
    // one letter short it is no prefix either, unless a shorter prefix covers it ("share a" for "share an")
    const std::string cut = trimmed(p).substr(0, trimmed(p).size() - 1) + "#";
    const bool covered = std::any_of(PREFIXES.begin(), PREFIXES.end(), [&](const std::string& q) { return cut.starts_with(q); });
    EXPECT_EQ(ia::is_question(cut + " tail"), covered) << cut;
  }
}

TEST(IsQuestion, EveryInnerPhraseMatchesAsWholeWordsAnywhere) {
  ASSERT_EQ(INNER_PHRASES.size(), 34u);
  for (const auto& p : INNER_PHRASES) {
    const std::string core = trimmed(p);
    SCOPED_TRACE("'" + core + "'");
    EXPECT_TRUE(ia::is_question("okay" + p + "the cache"));
    EXPECT_TRUE(ia::is_question("okay " + upper(core)));  // at the end: the padding stands in for the blank
    EXPECT_TRUE(ia::is_question(core + " the cache"));  // at the start
    EXPECT_FALSE(ia::is_question("okay" + core + "zz"));  // glued into other words
  }
}

TEST(IsQuestion, Cases) {
  struct Case {
    std::string text;
    bool question;
  };
  const std::vector<Case> cases = {
      {"", false},
      {" \n\u3000", false},
      {"We moved to Postgres?", true},
      {"we moved to postgres ?\u00a0", true},   // ends with "?" once trimmed
      {"?", true},
      {"Tell me about your last role.", true},
      {"how", false},                           // "how " needs a blank and a word after it
      {"how ", false},                          // trimmed to "how"
      {"How it scaled", true},
      {"Is Theresa on the team", true},         // "is there" has no trailing blank
      {"Was thereafter a problem", true},
      {"maybe you could add tests", false},     // "you could" only counts after "if"
      {"and if you could add tests", true},
      {"Well, if you could, add tests", false}, // punctuation is no blank
      {"I worked at a bank for three years.", false},
      {"What\u2019s your background", false},   // a typographic apostrophe matches no phrase with one
      {"What's your background", true},
      {"IS THERE A GAP", true},
      {"\u0130S THERE A GAP", false},           // full lower-casing: the dotted capital I becomes two characters
      {"we should describe", true},             // inner phrase at the very end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    EXPECT_EQ(ia::is_question(c.text), c.question);
  }
}

// ---- the pending question -----------------------------------------------------------------------------

class PendingQuestion : public ::testing::Test {
 protected:
  void SetUp() override {
    timing::install(&clock);
    ia::clear_pending_chunks();
  }
  void TearDown() override {
    ia::clear_pending_chunks();
    timing::install(nullptr);
  }
  timing::ManualClock clock;
};

TEST_F(PendingQuestion, AGapOfTwentyOneWholeSecondsStartsOver) {
  struct Case {
    std::chrono::steady_clock::duration gap;
    std::string joined;
  };
  const std::vector<Case> cases = {
      {0s, "first second"},
      {20s, "first second"},
      {20900ms, "first second"},
      {21s - 1ns, "first second"},  // whole seconds: still 20
      {21s, "second"},
      {21500ms, "second"},
      {10min, "second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::chrono::duration<double>(c.gap).count());
    ia::clear_pending_chunks();
    EXPECT_EQ(ia::append_chunk_with_reset("first"), "first");
    clock.advance(c.gap);
    EXPECT_EQ(ia::append_chunk_with_reset("second"), c.joined);
  }
}

TEST_F(PendingQuestion, ChunksAreTrimmedJoinedWithOneBlankAndEmptyOnesAreNotKept) {
  EXPECT_EQ(ia::append_chunk_with_reset("  So tell me \n"), "So tell me");
  EXPECT_EQ(ia::append_chunk_with_reset("\u3000"), "So tell me");
  EXPECT_EQ(ia::append_chunk_with_reset("about\tyour team "), "So tell me about\tyour team");
  EXPECT_EQ(ia::take_pending_question(), "So tell me about\tyour team");
  EXPECT_EQ(ia::take_pending_question(), std::nullopt);  // taking empties it
  EXPECT_EQ(ia::append_chunk_with_reset(""), "");
  EXPECT_EQ(ia::take_pending_question(), std::nullopt);  // nothing was kept
}

TEST_F(PendingQuestion, AnEmptyAppendStillRestartsTheGap) {
  ia::append_chunk_with_reset("first");
  clock.advance(15s);
  EXPECT_EQ(ia::append_chunk_with_reset(" "), "first");
  clock.advance(15s);  // 30 s since "first", but 15 s since the empty append
  EXPECT_EQ(ia::append_chunk_with_reset("second"), "first second");
  clock.advance(21s);
  EXPECT_EQ(ia::append_chunk_with_reset(""), "");  // the gap empties even when nothing is appended
}

TEST_F(PendingQuestion, ClearingAndTakingForgetTheChunks) {
  ia::append_chunk_with_reset("one");
  ia::clear_pending_chunks();
  EXPECT_EQ(ia::take_pending_question(), std::nullopt);
  EXPECT_EQ(ia::append_chunk_with_reset("two"), "two");
  EXPECT_EQ(ia::take_pending_question(), "two");
  EXPECT_EQ(ia::append_chunk_with_reset("three"), "three");
}

TEST_F(PendingQuestion, AClockBehindTheLastChunkCountsAsNoGap) {
  clock.advance(100s);
  ia::append_chunk_with_reset("first");
  timing::ManualClock earlier;  // a clock that starts again from zero: the gap would be negative
  timing::install(&earlier);
  EXPECT_EQ(ia::append_chunk_with_reset("second"), "first second");
  timing::install(&clock);
}

// ---- clarifications -----------------------------------------------------------------------------------

TEST(CandidateClarification, EveryPhraseMatchesAnywhereInAnyCase) {
  ASSERT_EQ(CLARIFICATIONS.size(), 24u);
  for (const auto& p : CLARIFICATIONS) {
    SCOPED_TRACE("'" + p + "'");
    EXPECT_TRUE(ia::is_candidate_clarification(p));
    EXPECT_TRUE(ia::is_candidate_clarification("  Okay, " + upper(p) + ", the cache layer?\n"));
    EXPECT_TRUE(ia::is_candidate_clarification("x" + p + "y"));  // a plain containment, not whole words
    if (p.find('\'') != std::string::npos) {
      EXPECT_FALSE(ia::is_candidate_clarification(typographic(p)));
    }
  }
  EXPECT_FALSE(ia::is_candidate_clarification(""));
  EXPECT_FALSE(ia::is_candidate_clarification("Tell me about a time you failed"));
  EXPECT_FALSE(ia::is_candidate_clarification("so you\nmean"));  // a line break is not the blank of the phrase
}

class Clarification : public ::testing::Test {
 protected:
  void SetUp() override { ia::clear_pending_clarification(); }
  void TearDown() override { ia::clear_pending_clarification(); }

  static constexpr std::string_view RESTATED = "So what you're saying is: how would I shard the cache?";
  static ClarificationDecision confirmed(std::string_view reply, std::string_view restated = RESTATED) {
    return {ClarificationDecision::Resolved,
            fmt::format("The candidate clarified the interviewer's question as: \"{}\". The interviewer confirmed: "
                        "\"{}\". Answer the clarified interviewer question directly.",
                        restated, reply)};
  }
  static ClarificationDecision corrected(std::string_view reply, std::string_view restated = RESTATED) {
    return {ClarificationDecision::Resolved,
            fmt::format("The candidate clarified the interviewer's question as: \"{}\". The interviewer corrected or "
                        "refined it as: \"{}\". Answer using the corrected interviewer intent.",
                        restated, reply)};
  }
  static ClarificationDecision waits() { return {ClarificationDecision::Wait, {}}; }
  static ClarificationDecision none() { return {ClarificationDecision::NoPending, {}}; }
};

std::string words(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? " w" : "w") + std::to_string(i);
  return out;
}

TEST_F(Clarification, RepliesConfirmCorrectOrWait) {
  struct Case {
    std::string reply;
    std::string kind;  // "confirmed", "corrected" or "wait"
  };
  std::vector<Case> cases = {
      {"Yes", "confirmed"},
      {"  YES that's it\n", "confirmed"},
      {"yes " + words(19), "confirmed"},           // 20 words in all
      {"yes " + words(20), "corrected"},           // 21: too long to confirm, and long enough to correct
      {"yes, exactly", "wait"},                    // a comma is no blank
      {"yes\u00a0please", "wait"},                 // nor is another white space character
      {"nothing", "wait"},                         // "no" must stand alone or before a blank
      {"nope.", "wait"},
      {"That\u2019s right", "wait"},               // a typographic apostrophe matches no affirmation
      {"", "wait"},
      {" \t ", "wait"},
      {"How would you shard it", "corrected"},     // a question corrects, however short
      {"what about writes", "corrected"},
      {"Hmm, partly, the writes, mostly.", "wait"},  // five words
      {"w1 w2 w3 w4 w5", "wait"},
      {"w1 w2 w3 w4 w5 w6", "corrected"},          // six
      {"w1\u3000w2 w3 w4 w5 w6", "corrected"},     // words are split at any white space
      {"correctness matters most here", "wait"},   // an affirmation glued to more letters is none
  };
  for (const auto& a : AFFIRMATIONS) {
    cases.push_back({a, "confirmed"});
    cases.push_back({upper(a) + " and the writes too", "confirmed"});
  }
  for (const auto& c : CORRECTIONS) {
    cases.push_back({c, "corrected"});
    cases.push_back({upper(c) + " the read path", "corrected"});
  }
  ASSERT_EQ(AFFIRMATIONS.size(), 15u);
  ASSERT_EQ(CORRECTIONS.size(), 15u);

  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.reply + "'");
    ia::set_pending_clarification(std::string(" ") + std::string(RESTATED) + "\n");
    const auto d = ia::clarification_decision(c.reply);
    if (c.kind == "wait") {
      EXPECT_EQ(d, waits());
      EXPECT_NE(ia::clarification_decision("yes"), none());  // it was still pending
    } else {
      // the reply enters the prompt trimmed, in its own letter case
      const std::string r = trimmed_ascii(c.reply);
      EXPECT_EQ(d, c.kind == "confirmed" ? confirmed(r) : corrected(r));
      EXPECT_EQ(ia::clarification_decision("yes"), none());  // it was taken
    }
    ia::clear_pending_clarification();
  }
}

TEST_F(Clarification, WithoutARestatementEveryReplyIsOrdinary) {
  const std::vector<std::string> replies = {"yes", "no", "", "How would you shard it?", words(30)};
  for (const auto& reply : replies) {
    EXPECT_EQ(ia::clarification_decision(reply), none()) << reply;
  }
  ia::set_pending_clarification(" \n\u3000");  // an empty restatement changes nothing
  EXPECT_EQ(ia::clarification_decision("yes"), none());
}

TEST_F(Clarification, ANewerRestatementReplacesTheOlderAndClearingDropsIt) {
  ia::set_pending_clarification("so you mean the read path");
  ia::set_pending_clarification("  Are you saying the write path?  ");
  EXPECT_EQ(ia::clarification_decision("Right."), waits());  // "right." is no affirmation
  EXPECT_EQ(ia::clarification_decision(" Right "), confirmed("Right", "Are you saying the write path?"));

  ia::set_pending_clarification("so you mean the read path");
  ia::clear_pending_clarification();
  EXPECT_EQ(ia::clarification_decision("no"), none());

  // a pending restatement keeps through any number of waits
  ia::set_pending_clarification("so you mean the read path");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ia::clarification_decision("hmm"), waits());
  EXPECT_EQ(ia::clarification_decision("No the write path"), corrected("No the write path", "so you mean the read path"));
}

}  // namespace
