#pragma once

namespace lib {
// Process entry: builds the shell and runs its event loop until the process exits.
int run(int argc, char** argv);
}  // namespace lib
