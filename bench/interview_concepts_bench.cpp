// The concept cards' term filter: a reply of new cards checked against the terms an interview has shown,
// which grow with every card. Its cost for 2,000 new cards in one reply, against lowering those 2,000
// terms once (the least a filter that compares lower-cased terms does), measured in the same run.
// A filter that lowered every known term again for every card grew with the square of the count.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "interviews/interview_concepts.hpp"
#include "interviews/interview_questions.hpp"

namespace {

namespace ca = copilot_ai;
namespace ia = interview_assist;
using steady = std::chrono::steady_clock;

constexpr std::size_t CARDS = 2000;
constexpr int ROUNDS = 9;

std::vector<ca::ConceptCard> cards(int round) {
  std::vector<ca::ConceptCard> out;
  for (std::size_t k = 0; k < CARDS; ++k) {
    out.push_back(ca::ConceptCard{"Distributed Term " + std::to_string(round) + "-" + std::to_string(k),
                                  "A definition.", {}});
  }
  return out;
}

double ms_since(steady::time_point t0) {
  return std::chrono::duration<double, std::milli>(steady::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::vector<double> filter, lowering;
  for (int round = 0; round < ROUNDS; ++round) {
    ca::start_session();  // no terms known
    auto batch = cards(round);
    std::vector<std::string> terms;
    for (const auto& c : batch) terms.push_back(c.term);

    auto t0 = steady::now();
    const auto kept = ca::keep_new_cards(std::move(batch));
    filter.push_back(ms_since(t0));
    if (kept.size() != CARDS) {
      std::fprintf(stderr, "the filter kept %zu of %zu new cards\n", kept.size(), CARDS);
      return 1;
    }

    t0 = steady::now();
    std::size_t bytes = 0;
    for (const auto& t : terms) bytes += ia::lowered(t).size();
    lowering.push_back(ms_since(t0));
    if (bytes == 0) return 1;
  }
  ca::end_session();
  const double f = median(filter), l = median(lowering);
  std::printf("concept filter, %zu new cards in one reply: %.3f ms (median of %d)\n", CARDS, f, ROUNDS);
  std::printf("lowering their %zu terms once (reference): %.3f ms\n", CARDS, l);
  std::printf("ratio filter / reference: %.1f\n", f / l);
  return 0;
}
