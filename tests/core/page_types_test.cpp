/*
 * Tests the small type language in which the command and event tables declare what the pages
 * receive. Two functions carry it: check reads a type text on its own and returns nothing when the
 * text is good, while matches holds a json value against such a text. The earlier tests run check
 * over the shapes, both tables and some malformed texts, then matches over hand-written pairs. The
 * last two run matches on produced values, so a writer that drifts from its table row fails here.
 */
#include "core/page_types.hpp"

#include <gtest/gtest.h>

#include "commands/commands.hpp"
#include "core/config.hpp"
#include "core/events.hpp"
#include "interviews/interview_session.hpp"
#include "meetings/live_transcript.hpp"
#include "meetings/meeting_capture.hpp"
#include "meetings/meeting_transcription.hpp"
#include "core/platform.hpp"
#include "dictation/transcription.hpp"

using nlohmann::json;

// Every type the tables write reads, and names only shapes that exist (the page contract's writer
// refuses the build otherwise).
TEST(PageTypes, EveryTypeOfTheTablesReads) {
  for (const auto& s : page_types::shapes()) {
    // Compares addresses, not contents: find must return the very entry of the shapes table, so a
    // second shape under a name already taken fails here.
    EXPECT_EQ(page_types::find(s.name), &s) << s.name;
    for (const auto& f : s.fields) EXPECT_EQ(page_types::check(f.type), std::nullopt) << s.name << "." << f.key;
  }
  for (const auto& c : commands::table()) EXPECT_EQ(page_types::check(c.answer), std::nullopt) << c.name;
  for (const auto& e : events::table()) EXPECT_EQ(page_types::check(e.payload), std::nullopt) << e.name;
}

TEST(PageTypes, TextsOutsideTheLanguageAreRefused) {
  // In order: no text, a name no shape has, then an array, a group, a quoted literal and a Record
  // left unclosed, a bar with nothing after it, two types with no bar between, and a Record whose
  // key is not string.
  for (std::string_view bad : {"", "Nothing", "string[", "(string", "\"open", "Record<string, number", "string |",
                               "string number", "Record<number, string>"}) {
    EXPECT_NE(page_types::check(bad), std::nullopt) << bad;
  }
}

TEST(PageTypes, ValuesAreHeldToTheirType) {
  struct Case {
    std::string_view type;
    json value;
    bool fits;
  };
  // Near pairs mark each boundary. [1, "2"] fails number[] at its second element but fits (string
  // | number)[], where the brackets apply to the whole union. Record<string, never> takes only an
  // empty object. audio_path may be missing, yet 3 in it is refused, and one AudioDevice without
  // an index fails the whole array.
  const Case cases[] = {
      {"string", "a", true},
      {"string", 1, false},
      {"number", 1.5, true},
      {"boolean", false, true},
      {"null", nullptr, true},
      {"string | null", nullptr, true},
      {"string | null", false, false},
      {R"("granted" | "denied")", "denied", true},
      {R"("granted" | "denied")", "maybe", false},
      {"number[]", json::array({1, 2}), true},
      {"number[]", json::array({1, "2"}), false},
      {"(string | number)[]", json::array({1, "2"}), true},
      {"Record<string, number>", json{{"a", 1}}, true},
      {"Record<string, number>", json{{"a", "1"}}, false},
      {"Record<string, never>", json::object(), true},
      {"Record<string, never>", json{{"a", 1}}, false},
      {"unknown", json{{"anything", json::array()}}, true},
      // a shape: every field of its type, an optional one may be missing, more keys are allowed
      {"AudioDevice", json{{"name", "Mic"}, {"index", 0}, {"more", true}}, true},
      {"AudioDevice", json{{"name", "Mic"}}, false},
      {"AudioDevice", json{{"name", "Mic"}, {"index", "0"}}, false},
      {"TranscribeResult", json{{"text", "hi"}, {"language", nullptr}}, true},
      {"TranscribeResult", json{{"text", "hi"}, {"language", nullptr}, {"audio_path", 3}}, false},
      {"AudioDevice[]", json::array({json{{"name", "a"}, {"index", 1}}, json{{"name", "b"}}}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(page_types::matches(c.type, c.value), c.fits) << c.type << " " << c.value;
}

// A refused call's neutral answer is one its row declares.
TEST(PageTypes, RefusalAnswersFitTheDeclaredAnswer) {
  for (const auto& c : commands::table()) {
    // Rows refused with an error have no neutral answer to hold against a type.
    if (c.refusal == commands::Refusal::error) continue;
    auto answer = commands::refused_answer(c, "refused");
    // An assertion, not an expectation, because the next line dereferences the answer.
    ASSERT_TRUE(answer.has_value()) << c.name;
    EXPECT_TRUE(page_types::matches(c.answer, *answer)) << c.name << " " << answer->dump();
  }
}

// What the modules write for the pages has the types the tables declare.
TEST(PageTypes, ModuleAnswersHaveTheirDeclaredTypes) {
  // The name must be a row of the table, since the result of find is dereferenced at once; the
  // same holds for payload_of.
  const auto answer_of = [](std::string_view name) { return commands::find(name)->answer; };
  const auto payload_of = [](std::string_view name) { return events::find(name)->payload; };
  namespace mt = meeting_transcription;
  mt::MeetingSummary summary{.meeting_id = "m1", .title = "Standup", .utterances = {{0, "hi", 0.0, 1.0}}};
  // Gives the map one entry, as an empty one would leave no name to check.
  summary.speaker_names["0"] = "Ada";
  struct Case {
    std::string_view what;
    std::string_view type;
    json value;
  };
  // Optional fields are where a writer and its type easily part, so the capture result comes once
  // without and once with its last path. Conversion to json sorts object keys, so the order in
  // which a module writes them is not tested.
  const Case cases[] = {
      {"stop_meeting_capture", answer_of("stop_meeting_capture"),
       json(meeting_capture::to_json(meeting_capture::MeetingCaptureResult{"m1", "/tmp/m1.wav", 2.5, std::nullopt}))},
      {"stop_meeting_capture with a microphone track", answer_of("stop_meeting_capture"),
       json(meeting_capture::to_json(meeting_capture::MeetingCaptureResult{"m1", "/tmp/m1.wav", 2.5, "/tmp/c.wav"}))},
      {"list_output_devices", answer_of("list_output_devices"),
       json(meeting_capture::to_json(meeting_capture::list_output_devices()))},
      {"transcribe", answer_of("transcribe"), json(transcription::to_json({"hello", std::nullopt, "/tmp/a.wav"}))},
      {"stop_interview_assist", answer_of("stop_interview_assist"),
       json(interview_assist::to_json(interview_assist::InterviewStopResult{"s1", std::nullopt, 4.0}))},
      {"transcribe_meeting", answer_of("transcribe_meeting"), json(mt::to_ordered(summary))},
      {"get_history", answer_of("get_history"),
       json::array({json(config::to_ordered(config::HistoryEntry{.time = "t", .display_time = "d", .text = "x",
                                                                 .translated = false}))})},
      {"load_startup_preferences", answer_of("load_startup_preferences"),
       json(config::to_ordered(config::StartupPreferences{}))},
      {"get_interview_profile", answer_of("get_interview_profile"), json(config::to_ordered(config::InterviewProfile{}))},
      {"get_platform_capabilities", answer_of("get_platform_capabilities"),
       json(platform::get_platform_capabilities())},
      {"meeting-transcript-chunk", payload_of("meeting-transcript-chunk"),
       live_transcript::to_json(live_transcript::TranscriptChunk{2, "hello"})},
  };
  for (const auto& c : cases) EXPECT_TRUE(page_types::matches(c.type, c.value)) << c.what << ": " << c.value.dump();
}
