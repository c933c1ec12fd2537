#include "core/debug_log.hpp"
#include "app/lib.hpp"
#include "shell/assets.hpp"
#include "shell/gtk_shell.hpp"

int main(int argc, char** argv) {
  // the web UI is a library of its own (zandorvine_web_assets), handed to the core here
  shell::assets::install_embedded(shell::assets::web_ui());
  shell::GtkShell::prepare_process();
  // a crash from here on leaves its line in debug.log
  debug_log::install_crash_handler();
  return lib::run(argc, argv);
}
