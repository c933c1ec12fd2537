// What the service answers to an answer, a copilot question or a concepts request: the lines of a
// streamed answer (each read on its own) and the concepts reply, read strictly.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/service_client.hpp"
#include "interviews/interview_concepts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  while (start <= input.size()) {
    auto end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    auto line = service_client::read_answer_line(input.substr(start, end - start));
    // only a "data: " line can carry anything
    if (line.kind != service_client::AnswerLine::Skip && !input.substr(start).starts_with("data: ")) std::abort();
    start = end + 1;
  }
  if (auto reply = copilot_ai::read_concepts_reply(input)) {
    for (const auto& card : reply->concepts) (void)copilot_ai::to_json(card).dump();
  }
  return 0;
}
