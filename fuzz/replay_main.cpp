// The harnesses' own main in the test build (g++, with the sanitizers): each file named on the command line
// goes through LLVMFuzzerTestOneInput once, as libFuzzer does when it is given files. `make test` replays
// the seed corpora and the kept crash reproducers this way, without a second (clang) build tree; `make fuzz`
// still links libFuzzer's own main for fuzzing proper.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Only some harnesses have one.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  int replayed = 0;
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "replay: cannot read %s\n", argv[i]);
      return 1;
    }
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "replay: %s (%zu bytes)\n", argv[i], bytes.size());
    // libFuzzer never hands a null pointer, not even for an empty input
    static const std::uint8_t empty = 0;
    LLVMFuzzerTestOneInput(bytes.empty() ? &empty : bytes.data(), bytes.size());
    ++replayed;
  }
  std::fprintf(stderr, "replay: %d input(s), no fault\n", replayed);
  return 0;
}
