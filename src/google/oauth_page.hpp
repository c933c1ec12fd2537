#pragma once
// The page both loopback servers send to the browser: the sign-in catcher's landing page and the calendar
// connection's result pages. One self-contained document (both fonts inside as data URLs, so it shows the
// same offline), light or dark as the system prefers, with an optional script of the program's own.

#include <optional>
#include <string>
#include <string_view>

namespace oauth_page {

// & < > " ' as entities (the ampersand first, so the later entities are not escaped again).
std::string escape(std::string_view text);

// The page with the escaped title (document title and heading), tag and message. The script goes in as
// it is: callers pass only fixed scripts of the program, never text that came from outside.
std::string render(std::string_view title, std::string_view tag, std::string_view message,
                   std::optional<std::string_view> script = std::nullopt);

// The embedded WOFF2 files (regular weight): IBM Plex Sans and IBM Plex Serif.
std::string_view sans_font();
std::string_view serif_font();

}  // namespace oauth_page
